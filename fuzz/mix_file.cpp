// state.json and profile files (one record, in its object and positional
// forms): reading never crashes, and whatever is accepted is written back
// (both written forms) to text that reads to an equal mix.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kx_config/files/mix.hpp"
#include "kx_config/files/write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kx_config::files;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto first = parse_mix(bytes);
    if (!first) {
        if (first.error().empty()) std::abort();
        return 0;
    }
    if (first->newer) return 0;
    const Mix& mix = first->mix;

    auto field_order = parse_mix(to_field_order_json(mix));
    if (!field_order || field_order->newer || !(field_order->mix == mix)) std::abort();

    auto saved = parse_mix(to_file_json(mix, WallClock::time_point{}));
    if (!saved || saved->newer) std::abort();
    Mix again = saved->mix;
    again.saved_at = mix.saved_at;
    if (!(again == mix)) std::abort();
    return 0;
}
