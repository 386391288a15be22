#pragma once
// Reading one frame from a stream once its first byte has arrived. The caller
// waits for that byte without a deadline (a client may be silent between
// frames) and puts its own time-out around the rest.
#include <algorithm>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kx_proto/frame.hpp"
#include "kx_proto/result.hpp"

namespace kx_proto::pipe::wire {

enum class IoErrorKind : std::uint8_t {
    InvalidData,    // a bad frame; `frame` says which
    UnexpectedEof,  // the stream ended inside a frame
    Other,          // the stream's own failure; `message` holds its text
};

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::optional<frame::FrameError> frame;
    std::string message;

    static IoError bad_frame(frame::FrameError e) { return {IoErrorKind::InvalidData, e, {}}; }
    static IoError unexpected_eof() { return {IoErrorKind::UnexpectedEof, std::nullopt, "unexpected end of file"}; }
    static IoError other(std::string message) { return {IoErrorKind::Other, std::nullopt, std::move(message)}; }

    // The frame error's text when it carries one, else the message.
    std::string text() const { return frame ? frame->text() : message; }

    friend bool operator==(const IoError&, const IoError&) = default;
};

struct InFrame {
    std::uint8_t kind = 0;
    std::vector<std::uint8_t> payload;
};

// A stream half that fills the whole buffer or fails; an end of stream before
// the buffer is full is IoError::unexpected_eof().
template <class S>
concept ExactReader = requires(S& s, std::span<std::uint8_t> buf) {
    { s.read_exact(buf) } -> std::same_as<Result<void, IoError>>;
};

// The length field from its four bytes (little-endian), or BadLength.
inline Result<std::uint32_t, frame::FrameError> frame_length(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2,
                                                             std::uint8_t b3) {
    std::uint32_t n = std::uint32_t{b0} | std::uint32_t{b1} << 8 | std::uint32_t{b2} << 16 | std::uint32_t{b3} << 24;
    if (n == 0 || n > frame::FRAME_LIMIT) return Err(frame::FrameError::bad_length(n));
    return n;
}

inline Result<void, frame::FrameError> check_kind(std::uint8_t kind, std::span<const std::uint8_t> allowed) {
    if (std::find(allowed.begin(), allowed.end(), kind) == allowed.end())
        return Err(frame::FrameError::bad_kind(kind));
    return {};
}

// Reads the rest of a frame whose first byte (the lowest of the length) was
// already read: the length is checked before the kind is read, the kind
// before the payload, and the payload buffer is allocated only after both
// checks, so a hostile length never costs memory. A refused frame leaves the
// stream mid-frame; the caller ends the connection.
template <ExactReader S>
Result<InFrame, IoError> read_rest(S& stream, std::uint8_t first, std::span<const std::uint8_t> allowed) {
    std::uint8_t head[3];
    if (auto r = stream.read_exact(std::span(head)); !r) return Err(std::move(r.error()));
    auto length = frame_length(first, head[0], head[1], head[2]);
    if (!length) return Err(IoError::bad_frame(length.error()));

    std::uint8_t kind = 0;
    if (auto r = stream.read_exact(std::span(&kind, 1)); !r) return Err(std::move(r.error()));
    if (auto k = check_kind(kind, allowed); !k) return Err(IoError::bad_frame(k.error()));

    InFrame out{kind, std::vector<std::uint8_t>(*length - 1)};
    if (!out.payload.empty()) {
        if (auto r = stream.read_exact(std::span(out.payload)); !r) return Err(std::move(r.error()));
    }
    return out;
}

}  // namespace kx_proto::pipe::wire
