#include "kx_engine/cables/model.hpp"

#include <uuid/uuid.h>

namespace kx_engine::cables::model {

std::optional<std::uint8_t> pick_slot(const std::set<std::uint8_t>& used,
                                      const std::set<std::string>& referenced) {
    std::optional<std::uint8_t> first_free;
    for (std::uint8_t s = 0; s < kSlotCount; ++s) {
        if (used.contains(s)) continue;
        if (!first_free) first_free = s;
        const std::string n = std::to_string(s);
        if (!referenced.contains("vin:" + n) && !referenced.contains("vout:" + n)) return s;
    }
    // A slot the mix still names is better than none: the old device is gone.
    return first_free;
}

std::string serial_for(std::string_view id) {
    unsigned __int128 v = 0;
    uuid_t bytes;
    // uuid_parse wants exactly the 36-character form, terminated.
    if (id.size() == 36 && uuid_parse(std::string(id).c_str(), bytes) == 0)
        for (unsigned char b : bytes) v = (v << 8) | b;

    static constexpr char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string out(12, '0');
    for (int i = 11; i >= 0; --i) {  // exactly the 12 lowest base-36 digits: V modulo 36^12
        out[static_cast<std::size_t>(i)] = digits[static_cast<unsigned>(v % 36)];
        v /= 36;
    }
    return out;
}

}  // namespace kx_engine::cables::model
