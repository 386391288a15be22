#pragma once
// The two error types of the device layer: AudioError for opening and
// setting up, RtError for the real-time stream calls (plain values, safe to
// make and copy on the audio thread).
#include <cstdint>
#include <string>

namespace kx_audio_io::coreaudio {

// Hardware status codes the device layer tells apart.
inline constexpr std::int32_t kStatusBadDevice = 0x21646576;  // '!dev'
inline constexpr std::int32_t kStatusNotRunning = 0x73746F70;  // 'stop'
inline constexpr std::int32_t kStatusHogged = 0x21686F67;      // '!hog'

struct RtError {
    enum class Kind : std::uint32_t { Invalidated = 0, WrongDirection = 1, OsStatus = 2, TooManyFrames = 3 };
    Kind kind = Kind::Invalidated;
    std::int32_t status = 0;  // OsStatus only

    static constexpr RtError invalidated() { return {Kind::Invalidated, 0}; }
    static constexpr RtError wrong_direction() { return {Kind::WrongDirection, 0}; }
    static constexpr RtError os_status(std::int32_t s) { return {Kind::OsStatus, s}; }
    static constexpr RtError too_many_frames() { return {Kind::TooManyFrames, 0}; }

    // Display text; allocates, so never on the audio thread.
    std::string message() const;
    friend bool operator==(const RtError&, const RtError&) = default;
};

struct AudioError {
    enum class Kind { Invalidated, InUse, Unsupported, Other };
    Kind kind = Kind::Other;
    std::string text;  // Unsupported and Other only

    static AudioError invalidated() { return {Kind::Invalidated, {}}; }
    static AudioError in_use() { return {Kind::InUse, {}}; }
    static AudioError unsupported(std::string t) { return {Kind::Unsupported, std::move(t)}; }
    static AudioError other(std::string t) { return {Kind::Other, std::move(t)}; }
    // '!dev' and 'stop' are Invalidated, '!hog' InUse, anything else Other "OSStatus {}".
    static AudioError from_status(std::int32_t status);
    static AudioError from(const RtError& e);

    std::string message() const;
    friend bool operator==(const AudioError&, const AudioError&) = default;
};

}  // namespace kx_audio_io::coreaudio
