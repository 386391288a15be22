#pragma once
// FLAC take files: the file header (signature, STREAMINFO, VORBIS_COMMENT),
// the per-file encoder that turns blocks of 24-bit samples into frames and
// keeps the MD5 and frame statistics, and the STREAMINFO body written at the
// end of a take. Nothing here touches the disk.
//
// Layout of a take file:
//   0        "fLaC"
//   4        0x00, 34           STREAMINFO header (not last)
//   8        34 bytes           STREAMINFO body
//   42       0x84, L            VORBIS_COMMENT header (last block)
//   46       L bytes            vendor "Lumentaris 0.3.2"; TITLE, DATE, LUMENTARIS_TAP
//   46 + L   frames 0, 1, 2, ...  (4096 frames per block; the last 1..4096)
//
// Writer thread: one encoder per file, used by that thread only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kx_proto/result.hpp"
#include "kx_recorder/flac_frame.hpp"
#include "kx_recorder/md5.hpp"

namespace kx_recorder::flac {

// Frames per channel in every block but the last.
inline constexpr std::uint32_t kBlockFrames = 4096;
inline constexpr std::uint32_t kBitsPerSample = 24;
inline constexpr std::uint16_t kMaxChannels = 8;
// Byte offset of the STREAMINFO body in a take file.
inline constexpr std::uint64_t kStreamInfoOffset = 8;
inline constexpr std::size_t kStreamInfoBytes = 34;
// "fLaC" plus the STREAMINFO block: a file shorter than this has no header.
inline constexpr std::uint64_t kStreamInfoEnd = kStreamInfoOffset + kStreamInfoBytes;
// The vendor string of every file this engine writes.
inline constexpr std::string_view kVendor = "Lumentaris 0.3.2";

using StreamInfoBody = std::array<std::uint8_t, kStreamInfoBytes>;

// The VORBIS_COMMENT contents of one file.
struct Tags {
    std::string vendor;  // "Lumentaris 0.3.2"
    std::string title;   // the line's display name, or "Mix"
    std::string date;    // the take's start, RFC 3339 local time
    std::string tap;     // "pre" or "post"

    friend bool operator==(const Tags&, const Tags&) = default;
};

// The values a STREAMINFO body carries; block sizes are always 4096 and
// bits per sample always 24.
struct StreamInfo {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;          // 1..8
    std::uint32_t min_frame_bytes = 0;   // 0 = unknown
    std::uint32_t max_frame_bytes = 0;   // 0 = unknown
    std::uint64_t total_samples = 0;     // per channel; 0 = unknown
    std::array<std::uint8_t, 16> md5{};  // all zeros = not computed

    // The 34-byte body, big-endian bit fields as the FLAC standard has them.
    StreamInfoBody body() const;
    // Reads the fields back from a body (block sizes and bit depth are not kept).
    static StreamInfo parse(std::span<const std::uint8_t, kStreamInfoBytes> body);

    friend bool operator==(const StreamInfo&, const StreamInfo&) = default;
};

// The bytes from "fLaC" to the end of the VORBIS_COMMENT block, with the
// STREAMINFO of a file that holds no audio yet (sizes, totals and MD5 zero).
std::vector<std::uint8_t> header(std::uint32_t sample_rate, std::uint16_t channels, const Tags& tags);

// Encodes one take file's audio. Every buffer is sized at creation; encoding
// a block allocates only when `out` has to grow.
class FlacTakeEncoder {
public:
    // Checks the channel count (1..8) and the rate (1..655350 Hz, as
    // STREAMINFO and the frame header can carry it); the error is the frame
    // encoder's description of the problem.
    static kx_proto::Result<FlacTakeEncoder, std::string> create(std::uint16_t channels, std::uint32_t sample_rate);

    // The block buffer: interleaved 24-bit samples waiting to be encoded.
    // `push` and `append` must not overfill it (room() samples are left);
    // call `encode_pending` whenever `block_full()`.
    void push(std::int32_t sample) { block_[fill_++] = sample; }
    void append(std::span<const std::int32_t> interleaved);
    std::size_t room() const { return block_.size() - fill_; }
    std::size_t pending_frames() const { return fill_ / channels_; }
    bool block_full() const { return fill_ == block_.size(); }

    // Encodes the block buffer (1..4096 frames) as one frame and appends its
    // bytes to `out`; nothing for an empty buffer. The block is fed to the
    // MD5 and the counters advance.
    kx_proto::Result<void, std::string> encode_pending(std::vector<std::uint8_t>& out);

    // Encodes what is left, finalises the MD5 and returns the STREAMINFO
    // body to write at byte offset 8. The encoder is spent afterwards.
    kx_proto::Result<StreamInfoBody, std::string> finish(std::vector<std::uint8_t>& out);

    std::uint16_t channels() const { return channels_; }
    std::uint32_t sample_rate() const { return sample_rate_; }
    std::uint64_t frame_number() const { return frame_number_; }
    // Samples per channel encoded so far.
    std::uint64_t total_samples() const { return total_samples_; }
    std::uint32_t min_frame_bytes() const { return min_frame_; }
    std::uint32_t max_frame_bytes() const { return max_frame_; }
    // STREAMINFO of what has been encoded so far, MD5 all zeros: what a file
    // that fails during the take keeps.
    StreamInfo progress() const;

private:
    FlacTakeEncoder(std::uint16_t channels, std::uint32_t sample_rate, FrameEncoder main, FrameEncoder fallback);

    std::uint16_t channels_;
    std::uint32_t sample_rate_;
    std::vector<std::int32_t> block_;  // interleaved, 4096 x channels
    std::size_t fill_ = 0;
    FrameEncoder frames_;              // main settings
    FrameEncoder fallback_;            // fixed predictors off
    std::vector<std::uint8_t> sink_;   // one encoded frame
    std::vector<std::uint8_t> bytes_;  // the block as 3-byte little-endian samples
    Md5 md5_;
    std::uint64_t frame_number_ = 0;
    std::uint64_t total_samples_ = 0;
    std::uint32_t min_frame_ = 0;
    std::uint32_t max_frame_ = 0;
};

}  // namespace kx_recorder::flac
