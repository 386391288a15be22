#pragma once
// Labels of the virtual endpoint slots. Slots are numbered 0 to 31 for
// labelling: render slot i is i, capture slot i is i + 16.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace kx_driver_api::config {

// The largest label length the driver accepts, in UTF-16 code units; the
// driver's buffer holds one more unit for the terminating NUL.
inline constexpr std::size_t max_label_units = 63;

// "Input 1".."Input 16" for slots 0..15, "Output 1".."Output 16" for 16..31.
std::string default_label(std::uint8_t slot);

// The slot's default label in place of the generic labels of earlier
// versions ("Virtual Input", "Virtual Output", "KX Virtual Audio", compared
// byte for byte); any other label, the empty one included, unchanged.
std::string effective_label(std::uint8_t slot, std::string_view label);

// Why the driver refuses a label. `value` is the unit count for TooLong and
// the 0-based UTF-16 position for ControlOrNoncharacter and
// UnpairedSurrogate; it is 0 for the other kinds.
struct LabelError {
    enum class Kind : std::uint8_t {
        Empty,
        TooLong,
        ControlOrNoncharacter,
        UnpairedSurrogate,
        NotNulTerminated,
    };

    Kind kind;
    std::size_t value = 0;

    static LabelError empty() { return {Kind::Empty, 0}; }
    static LabelError too_long(std::size_t units) { return {Kind::TooLong, units}; }
    static LabelError control_or_noncharacter(std::size_t position) {
        return {Kind::ControlOrNoncharacter, position};
    }
    static LabelError unpaired_surrogate(std::size_t position) {
        return {Kind::UnpairedSurrogate, position};
    }
    static LabelError not_nul_terminated() { return {Kind::NotNulTerminated, 0}; }

    // "label is empty", "label has 64 UTF-16 units, maximum is 63", ...
    std::string display() const;

    friend bool operator==(const LabelError&, const LabelError&) = default;
};

std::ostream& operator<<(std::ostream& os, const LabelError& e);

}  // namespace kx_driver_api::config
