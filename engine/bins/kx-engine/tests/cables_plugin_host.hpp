#pragma once
// The cable plug-in as the audio server runs it, for tests on the engine
// side: an instance of the plug-in's core on a cable file of the test's
// choosing, initialised with a host whose announcements reach the test.
// Plain types only, so that this header goes beside the engine's CoreAudio
// headers (the plug-in's own interface declares the same names).
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cables_e2e {

struct PublishedDevice {
    std::string uid;
    std::string name;
};

class PluginHost {
public:
    // `on_change` runs on the plug-in's watcher thread after each
    // announcement of a changed device list.
    PluginHost(std::filesystem::path cable_file, std::chrono::milliseconds watch_period,
               std::function<void()> on_change);
    ~PluginHost();

    // Initialize through the driver interface table: reads the cable file
    // and starts the watcher. False when the plug-in refuses.
    bool initialize();
    // The plug-in's device list, read through the interface table as the
    // server reads it: each device's UID and name.
    std::vector<PublishedDevice> devices() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace cables_e2e
