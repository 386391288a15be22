#pragma once
// A plug-in instance of the core that reads a cable file in a temporary
// folder, driven through the same interface table as the loaded plug-in.
#include <memory>

#include "kx_test/files.hpp"
#include "kx_test/temp_dir.hpp"
#include "lumentaris_cables/driver.hpp"
#include "support.hpp"

namespace cables_test {

struct Instance {
    kx_test::TempDir dir;
    std::filesystem::path file = dir / "cables.json";
    std::unique_ptr<lumentaris_cables::Driver> driver;
    Api api;

    explicit Instance(std::chrono::milliseconds watch_period = std::chrono::milliseconds(1000),
                      lumentaris_cables::Options::Clock clock = lumentaris_cables::Options{}.clock)
        : driver(std::make_unique<lumentaris_cables::Driver>(lumentaris_cables::Options{file, watch_period, clock})),
          api{driver->ref()} {}

    // Writes the cable file and reads it into the slots.
    void load(std::string_view text) {
        kx_test::spit(file, text);
        driver->load_configuration();
    }
};

// The engine's form of the cable file for the given (slot, name) pairs.
inline std::string engine_file(std::initializer_list<std::pair<int, std::string>> cables) {
    if (cables.size() == 0) return "[]\n";
    std::string s = "[";
    bool first = true;
    for (auto& [slot, name] : cables) {
        s += first ? "\n  " : ",\n  ";
        first = false;
        s += "{\"index\": " + std::to_string(slot) + ", \"name\": \"" + name + "\"}";
    }
    return s + "\n]\n";
}

}  // namespace cables_test
