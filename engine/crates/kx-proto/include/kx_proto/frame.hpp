#pragma once
// Frames of the control socket: a 32-bit little-endian length that counts the
// kind byte and the payload, the kind byte, then the payload.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kx_proto/result.hpp"

namespace kx_proto::frame {

// Largest value of the length field; the payload is one byte shorter.
inline constexpr std::uint32_t FRAME_LIMIT = 1048576;
inline constexpr std::size_t MAX_PAYLOAD = FRAME_LIMIT - 1;

inline constexpr std::uint8_t KIND_JSON = 1;
inline constexpr std::uint8_t KIND_METER = 2;

struct FrameError {
    enum class Kind : std::uint8_t { BadLength, BadKind, TooLarge };

    Kind kind;
    std::uint64_t value;  // the length field, the kind byte or the payload size

    static FrameError bad_length(std::uint32_t length) { return {Kind::BadLength, length}; }
    static FrameError bad_kind(std::uint8_t kind) { return {Kind::BadKind, kind}; }
    static FrameError too_large(std::size_t payload_bytes) { return {Kind::TooLarge, payload_bytes}; }

    // "frame length 0 outside 1..=1048576", "frame kind 0x02 not allowed",
    // "payload of 1048576 bytes exceeds the frame limit"
    std::string text() const;
    // "BadLength(0)", "BadKind(2)", "TooLarge(1048576)"
    std::string debug() const;

    friend bool operator==(const FrameError&, const FrameError&) = default;
};

// One frame in a new buffer of exactly payload + 5 bytes. The kind is written
// as given; only a payload of FRAME_LIMIT bytes or more is refused.
Result<std::vector<std::uint8_t>, FrameError> frame(std::uint8_t kind, std::span<const std::uint8_t> payload);
Result<std::vector<std::uint8_t>, FrameError> frame(std::uint8_t kind, std::string_view payload);

}  // namespace kx_proto::frame
