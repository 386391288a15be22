#pragma once
// The errors of the profile store, each with its fixed display text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

namespace kx_config::profiles {

inline constexpr std::size_t kMaxNameChars = 64;
inline constexpr std::size_t kMaxProfiles = 256;

struct ProfileError {
    enum class Kind : std::uint8_t {
        InvalidName,
        NoSuchProfile,
        AlreadyExists,
        TooMany,
        Unusable,      // carries `text`: why the file cannot be used
        NewerVersion,
        AccessFailed,  // carries `error`: the system error
    };

    Kind kind = Kind::InvalidName;
    std::string text;
    std::error_code error;

    static ProfileError of(Kind k) { return {k, {}, {}}; }
    static ProfileError unusable(std::string why) { return {Kind::Unusable, std::move(why), {}}; }
    static ProfileError access_failed(std::error_code ec) { return {Kind::AccessFailed, {}, ec}; }

    // "a profile name must be 1..64 visible characters, ..." and so on.
    std::string display() const;

    friend bool operator==(const ProfileError&, const ProfileError&) = default;
};

}  // namespace kx_config::profiles
