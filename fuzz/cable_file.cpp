// The cable file as the audio-server plug-in reads it: any bytes scan
// without a crash to live entries only (slot in range, a name), and what the
// scan finds, written back the way the engine writes the file, scans to the
// same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lumentaris_cables/cable.hpp"
#include "lumentaris_cables/config.hpp"

namespace {

std::string engine_text(const std::vector<lumentaris_cables::Entry>& entries) {
    if (entries.empty()) return "[]\n";
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ',';
        out += "\n  {\"index\": " + std::to_string(entries[i].index) + ", \"name\": \"";
        for (char c : entries[i].name) {
            if (c == '\\' || c == '"') out += '\\';
            out += c;
        }
        out += "\"}";
    }
    return out + "\n]\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lumentaris_cables;
    const auto entries = scan_configuration(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& e : entries)
        if (e.index >= cable_count || e.name.empty()) std::abort();
    if (!(scan_configuration(engine_text(entries)) == entries)) std::abort();
    return 0;
}
