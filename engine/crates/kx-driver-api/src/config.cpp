#include "kx_driver_api/config.hpp"

namespace kx_driver_api::config {

std::string default_label(std::uint8_t slot) {
    if (slot < 16) return "Input " + std::to_string(slot + 1);
    return "Output " + std::to_string(slot - 15);
}

std::string effective_label(std::uint8_t slot, std::string_view label) {
    // Earlier versions gave every slot one of these generic labels, which
    // left a row of identical device names; they stand for "no label set".
    if (label == "Virtual Input" || label == "Virtual Output" || label == "KX Virtual Audio")
        return default_label(slot);
    return std::string(label);
}

std::string LabelError::display() const {
    switch (kind) {
        case Kind::Empty: return "label is empty";
        case Kind::TooLong:
            return "label has " + std::to_string(value) + " UTF-16 units, maximum is " +
                   std::to_string(max_label_units);
        case Kind::ControlOrNoncharacter:
            return "label contains a control or noncharacter at position " + std::to_string(value);
        case Kind::UnpairedSurrogate:
            return "label contains an unpaired surrogate at position " + std::to_string(value);
        case Kind::NotNulTerminated: return "label is not NUL-terminated within 64 units";
    }
    return "label is empty";
}

std::ostream& operator<<(std::ostream& os, const LabelError& e) { return os << e.display(); }

}  // namespace kx_driver_api::config
