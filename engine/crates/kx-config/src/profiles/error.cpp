/*
 * Turns a ProfileError into a readable message, with one fixed text per Kind. The limits
 * kMaxNameChars and kMaxProfiles are filled in where relevant. Unusable appends the stored text,
 * and AccessFailed appends the error_code's message and number.
 */
#include "kx_config/profiles/error.hpp"

namespace kx_config::profiles {

std::string ProfileError::display() const {
    switch (kind) {
        case Kind::InvalidName:
            return "a profile name must be 1.." + std::to_string(kMaxNameChars) +
                   " visible characters, without invisible or control characters";
        case Kind::NoSuchProfile:
            return "there is no profile with this name";
        case Kind::AlreadyExists:
            return "a profile with this name exists already";
        case Kind::TooMany:
            return "at most " + std::to_string(kMaxProfiles) + " profiles can be saved; delete one first";
        case Kind::Unusable:
            return "the profile file cannot be used: " + text;
        case Kind::NewerVersion:
            return "this profile was saved by a newer version of Lumentaris and is not overwritten";
        case Kind::AccessFailed:
            return "the profile file could not be accessed: " + error.message() + " (os error " +
                   std::to_string(error.value()) + ")";
    }
    // Reached only when kind holds a value outside the enumerators above; the message is then
    // empty.
    return {};
}

}  // namespace kx_config::profiles
