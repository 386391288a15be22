// settings.json as a user or another program may leave it: reading never
// crashes, and whatever is accepted is written back (both written forms)
// to text that reads to an equal record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kx_config/files/load.hpp"
#include "kx_config/files/settings.hpp"
#include "kx_config/files/write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kx_config::files;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto first = parse_settings(bytes);
    if (first.kind == ParseOutcome<Settings>::Kind::Failed && first.message.empty()) std::abort();
    if (!first.usable()) return 0;
    // The recorder section's warnings describe the read, not the record,
    // and are never written.
    Settings rec = *first.value;
    rec.recorder.warnings.clear();

    auto field_order = parse_settings(to_field_order_json(rec));
    if (field_order.kind != ParseOutcome<Settings>::Kind::Current) std::abort();
    if (!field_order.value->recorder.warnings.empty() || !(*field_order.value == rec)) std::abort();

    // The saved form stamps its own time; everything else must survive.
    auto saved = parse_settings(to_file_json(rec, WallClock::time_point{}));
    if (saved.kind != ParseOutcome<Settings>::Kind::Current) std::abort();
    Settings again = *saved.value;
    again.saved_at = rec.saved_at;
    if (!(again == rec)) std::abort();
    return 0;
}
