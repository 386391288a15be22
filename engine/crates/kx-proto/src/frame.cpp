/*
 * Builds length-prefixed frames and formats the errors that framing can report. A frame is a
 * four-byte little-endian length, one kind byte, then the payload; the length counts the kind byte
 * plus the payload. FrameError::text gives a readable message, and debug gives a variant-style
 * form of the same kind and value.
 */
#include "kx_proto/frame.hpp"

namespace kx_proto::frame {

std::string FrameError::text() const {
    switch (kind) {
        case Kind::BadLength:
            return "frame length " + std::to_string(value) + " outside 1..=" + std::to_string(FRAME_LIMIT);
        case Kind::BadKind: {
            // Only the low byte of value is printed, as two lowercase hex digits: a value of 0x1f
            // gives 'frame kind 0x1f not allowed'.
            static constexpr char hex[] = "0123456789abcdef";
            std::string s = "frame kind 0x";
            s.push_back(hex[(value >> 4) & 0xF]);
            s.push_back(hex[value & 0xF]);
            return s + " not allowed";
        }
        case Kind::TooLarge:
            return "payload of " + std::to_string(value) + " bytes exceeds the frame limit";
    }
    return {};
}

std::string FrameError::debug() const {
    switch (kind) {
        case Kind::BadLength: return "BadLength(" + std::to_string(value) + ")";
        case Kind::BadKind: return "BadKind(" + std::to_string(value) + ")";
        case Kind::TooLarge: return "TooLarge(" + std::to_string(value) + ")";
    }
    return {};
}

Result<std::vector<std::uint8_t>, FrameError> frame(std::uint8_t kind, std::span<const std::uint8_t> payload) {
    // Rejecting sizes at or above FRAME_LIMIT keeps the length, the payload size plus one, within
    // 1..=FRAME_LIMIT. A 3-byte payload gives length 4, written 04 00 00 00, then the kind byte
    // and the payload, 8 bytes in all.
    if (payload.size() >= FRAME_LIMIT) return Err(FrameError::too_large(payload.size()));
    auto length = static_cast<std::uint32_t>(payload.size() + 1);
    std::vector<std::uint8_t> out;
    out.reserve(payload.size() + 5);
    out.push_back(static_cast<std::uint8_t>(length));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length >> 16));
    out.push_back(static_cast<std::uint8_t>(length >> 24));
    out.push_back(kind);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Result<std::vector<std::uint8_t>, FrameError> frame(std::uint8_t kind, std::string_view payload) {
    // Reinterprets the string's bytes unchanged as the payload.
    return frame(kind, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

}  // namespace kx_proto::frame
