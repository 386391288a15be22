#pragma once
// The FLAC frame encoder: one block of interleaved integer samples in, one
// complete frame (header, subframes, CRC-16) out, into memory. It keeps no
// stream state between frames, so a take file can be written frame by frame
// with nothing held back.
//
// Subframes: constant, verbatim, fixed predictors (orders 0..4, order chosen
// by estimated bits) and LPC (orders up to 10, quantised coefficients of up
// to 15 bits, Tukey(0.4) window); residuals in partitioned Rice coding with
// parameters up to 14 and escaped partitions; samples sharing low zero bits
// are shifted first. For two channels, left/right, left/side, right/side or
// mid/side is chosen per frame by the estimated size of each pairing.
//
// Any thread; one encoder belongs to one thread. All scratch is sized at
// creation: `encode` allocates only when `out` must grow.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kx_proto/result.hpp"

namespace kx_recorder::flac {

// What the encoder may use.
struct FrameSettings {
    bool stereo_decorrelation = true;  // left/side, right/side, mid/side allowed
    bool constant = true;              // constant subframes
    bool fixed = true;                 // fixed-predictor subframes
    bool lpc = true;                   // LPC subframes
    unsigned max_fixed_order = 4;      // 0..4
    unsigned max_lpc_order = 10;       // 1..32
    unsigned lpc_precision = 15;       // quantised coefficient bits, 5..15
    float tukey_alpha = 0.4f;          // window of the autocorrelation
    unsigned max_rice_parameter = 14;  // 0..14 (4-bit Rice parameters)
    unsigned max_partition_order = 8;  // partitions = 2^order at most

    // The take files' settings, and the same with fixed predictors off.
    static FrameSettings main();
    static FrameSettings fallback();
};

// The stream the frames belong to.
struct StreamDesc {
    std::uint32_t sample_rate = 0;   // 1..655350 Hz
    std::uint16_t channels = 0;      // 1..8
    std::uint32_t bits_per_sample = 24;  // 4..24
    std::uint32_t block_frames = 4096;   // the fixed block size, 16..65535
};

class FrameEncoder {
public:
    // Refuses settings or a stream description it cannot encode, with a
    // lower-case sentence naming the problem.
    static kx_proto::Result<FrameEncoder, std::string> create(const StreamDesc& stream, const FrameSettings& settings);

    FrameEncoder(FrameEncoder&&) noexcept;
    FrameEncoder& operator=(FrameEncoder&&) noexcept;
    ~FrameEncoder();

    // Encodes `interleaved` (frames x channels samples, each within the
    // bit depth) as the frame numbered `number`. `out` is replaced by the
    // frame's bytes. Fails for 0 frames, more than the block size, or a
    // sample outside the bit depth.
    kx_proto::Result<void, std::string> encode(std::span<const std::int32_t> interleaved, std::uint64_t number,
                                               std::vector<std::uint8_t>& out);

    const StreamDesc& stream() const;
    const FrameSettings& settings() const;

    struct Impl;

private:
    explicit FrameEncoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The frame header's CRC-8 (polynomial 0x07) and the frame's CRC-16
// (polynomial 0x8005), both starting at 0.
std::uint8_t crc8(std::span<const std::uint8_t> bytes, std::uint8_t crc = 0);
std::uint16_t crc16(std::span<const std::uint8_t> bytes, std::uint16_t crc = 0);

}  // namespace kx_recorder::flac
