/*
 * Turns real-time stream errors and OSStatus codes into the port-level AudioError and gives both
 * kinds readable messages. Bad-device and not-running statuses count as an invalidated device, the
 * hogged status counts as in use, and any other status keeps its number in the text.
 */
#include "kx_audio_io/coreaudio_error.hpp"

namespace kx_audio_io::coreaudio {

namespace {
constexpr const char* kWrongDirection = "call does not match the stream direction";
constexpr const char* kTooManyFrames = "more frames than the buffer can take";
std::string status_text(std::int32_t s) { return "OSStatus " + std::to_string(s); }
}  // namespace

std::string RtError::message() const {
    switch (kind) {
        case Kind::Invalidated: return "device invalidated";
        case Kind::WrongDirection: return kWrongDirection;
        case Kind::OsStatus: return status_text(status);
        case Kind::TooManyFrames: return kTooManyFrames;
    }
    return {};
}

AudioError AudioError::from_status(std::int32_t status) {
    if (status == kStatusBadDevice || status == kStatusNotRunning) return invalidated();
    if (status == kStatusHogged) return in_use();
    return other(status_text(status));
}

AudioError AudioError::from(const RtError& e) {
    switch (e.kind) {
        case RtError::Kind::Invalidated: return invalidated();
        case RtError::Kind::WrongDirection: return unsupported(kWrongDirection);
        // Here only the hogged status is singled out. Unlike from_status, an OsStatus error with a
        // bad-device or not-running status stays as other.
        case RtError::Kind::OsStatus: return e.status == kStatusHogged ? in_use() : other(status_text(e.status));
        case RtError::Kind::TooManyFrames: return other(kTooManyFrames);
    }
    return other({});
}

std::string AudioError::message() const {
    switch (kind) {
        case Kind::Invalidated: return "device invalidated";
        case Kind::InUse: return "device in use by another application";
        case Kind::Unsupported: return "unsupported: " + text;
        case Kind::Other: return text;
    }
    return {};
}

}  // namespace kx_audio_io::coreaudio
