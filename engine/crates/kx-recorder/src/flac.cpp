/*
 * Builds the FLAC header of a take and turns blocks of interleaved integer samples into FLAC
 * frames. header lays out the signature, a STREAMINFO block and a Vorbis comment block.
 * FlacTakeEncoder gathers samples with append, and encode_pending turns the buffered block into
 * one frame. It tries the main encoder first and falls back when that frame is too large. It then
 * feeds the MD5 digest and tracks frame sizes and the sample total. finish flushes the rest and
 * returns the final STREAMINFO body; progress gives the same figures without the digest.
 */
#include "kx_recorder/flac.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace kx_recorder::flac {

namespace {

void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Vorbis comment lengths and counts are little-endian, unlike the big-endian metadata around them.
void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_text(std::vector<std::uint8_t>& out, std::string_view s) {
    put_le32(out, static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

// Fields sit big-endian at fixed offsets: block sizes at 0 and 2, 24-bit frame sizes at 4 and 7,
// then one 64-bit word, then the digest from 18. The word holds a 20-bit rate, 3-bit channel count
// minus one, 5-bit depth minus one and a 36-bit sample total. Example: 48000 Hz stereo puts 48000
// in the top 20 bits and 1 in the channel field. The masks drop any bits that do not fit a field.
StreamInfoBody StreamInfo::body() const {
    StreamInfoBody b{};
    auto at = [&](std::size_t pos, std::uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) b[pos++] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    at(0, kBlockFrames, 2);
    at(2, kBlockFrames, 2);
    at(4, min_frame_bytes & 0xFFFFFFu, 3);
    at(7, max_frame_bytes & 0xFFFFFFu, 3);
    const std::uint64_t packed = (std::uint64_t(sample_rate & 0xFFFFFu) << 44) |
                                 (std::uint64_t((channels - 1u) & 7u) << 41) |
                                 (std::uint64_t(kBitsPerSample - 1) << 36) | (total_samples & 0xFFFFFFFFFull);
    at(10, packed, 8);
    std::copy(md5.begin(), md5.end(), b.begin() + 18);
    return b;
}

// Reads back only the frame sizes, rate, channels, sample total and digest; the block sizes and
// bit depth are not returned.
StreamInfo StreamInfo::parse(std::span<const std::uint8_t, kStreamInfoBytes> b) {
    auto be = [&](std::size_t pos, int bytes) {
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = (v << 8) | b[pos + std::size_t(i)];
        return v;
    };
    StreamInfo s;
    s.min_frame_bytes = static_cast<std::uint32_t>(be(4, 3));
    s.max_frame_bytes = static_cast<std::uint32_t>(be(7, 3));
    const std::uint64_t packed = be(10, 8);
    s.sample_rate = static_cast<std::uint32_t>(packed >> 44);
    s.channels = static_cast<std::uint16_t>(((packed >> 41) & 7u) + 1u);
    s.total_samples = packed & 0xFFFFFFFFFull;
    std::copy(b.begin() + 18, b.end(), s.md5.begin());
    return s;
}

// The comment block holds the vendor string and exactly three fields, each written as a length
// followed by its text.
std::vector<std::uint8_t> header(std::uint32_t sample_rate, std::uint16_t channels, const Tags& tags) {
    std::vector<std::uint8_t> comments;
    put_text(comments, tags.vendor);
    put_le32(comments, 3);
    put_text(comments, "TITLE=" + tags.title);
    put_text(comments, "DATE=" + tags.date);
    put_text(comments, "LUMENTARIS_TAP=" + tags.tap);

    // The 0x00 after the signature opens a STREAMINFO block that is not the last one. Its body
    // therefore begins at byte 8, the offset rewrite_stream_info writes to.
    std::vector<std::uint8_t> out{'f', 'L', 'a', 'C', 0x00};
    // 46 bytes come before the comments: the 4-byte signature, two 4-byte block headers and the
    // 34-byte STREAMINFO body.
    out.reserve(46 + comments.size());
    put_be(out, kStreamInfoBytes, 3);
    // Only the rate and channel count are set here. Frame sizes, sample total and digest keep
    // StreamInfo's defaults until the body is rewritten.
    StreamInfo si;
    si.sample_rate = sample_rate;
    si.channels = channels;
    const StreamInfoBody body = si.body();
    out.insert(out.end(), body.begin(), body.end());
    // 0x84 marks the last metadata block (high bit) with type 4, the Vorbis comment.
    out.push_back(0x84);
    put_be(out, comments.size(), 3);
    out.insert(out.end(), comments.begin(), comments.end());
    return out;
}

// Both encoders share one stream description; FrameSettings::fallback differs from main only by
// turning fixed predictors off. An encoder's error text is returned as it is, and an MD5 digest
// that is not ready rejects the whole encoder.
kx_proto::Result<FlacTakeEncoder, std::string> FlacTakeEncoder::create(std::uint16_t channels,
                                                                       std::uint32_t sample_rate) {
    StreamDesc desc{sample_rate, channels, kBitsPerSample, kBlockFrames};
    auto main = FrameEncoder::create(desc, FrameSettings::main());
    if (!main) return kx_proto::Err(std::move(main.error()));
    auto fallback = FrameEncoder::create(desc, FrameSettings::fallback());
    if (!fallback) return kx_proto::Err(std::move(fallback.error()));
    FlacTakeEncoder enc(channels, sample_rate, std::move(*main), std::move(*fallback));
    if (!enc.md5_.ok()) return kx_proto::Err(std::string("the MD5 digest is not available"));
    return enc;
}

FlacTakeEncoder::FlacTakeEncoder(std::uint16_t channels, std::uint32_t sample_rate, FrameEncoder main,
                                 FrameEncoder fallback)
    : channels_(channels),
      sample_rate_(sample_rate),
      block_(std::size_t(kBlockFrames) * channels),
      frames_(std::move(main)),
      fallback_(std::move(fallback)) {
    // A frame never exceeds the fallback threshold by much: verbatim
    // subframes of 25 bits plus headers.
    sink_.reserve(std::size_t(kBlockFrames) * channels * 4 + 64);
    bytes_.reserve(std::size_t(kBlockFrames) * channels * 3);
}

// The caller keeps each append within room(). This is only asserted, so an oversized span in a
// release build writes past the block.
void FlacTakeEncoder::append(std::span<const std::int32_t> interleaved) {
    assert(interleaved.size() <= room());
    std::copy(interleaved.begin(), interleaved.end(), block_.begin() + std::ptrdiff_t(fill_));
    fill_ += interleaved.size();
}

// An empty buffer writes nothing. Otherwise the buffered samples, full or partial, become one
// frame numbered frame_number_.
kx_proto::Result<void, std::string> FlacTakeEncoder::encode_pending(std::vector<std::uint8_t>& out) {
    if (fill_ == 0) return {};
    const std::span<const std::int32_t> block(block_.data(), fill_);
    const std::size_t n = fill_ / channels_;
    if (auto r = frames_.encode(block, frame_number_, sink_); !r) return r;
    // The bound is verbatim samples plus 8 bits per channel and 256 bits of headers. Example: 4096
    // stereo frames of 24 bits give (98304 + 8) x 2 + 256 = 196880 bits, 24610 bytes. A larger
    // main frame is encoded again into sink_ by the fallback.
    const std::uint64_t limit_bits = (std::uint64_t(n) * kBitsPerSample + 8) * channels_ + 256;
    if (std::uint64_t(sink_.size()) * 8 > limit_bits) {
        if (auto r = fallback_.encode(block, frame_number_, sink_); !r) return r;
    }
    const auto size = static_cast<std::uint32_t>(sink_.size());
    out.insert(out.end(), sink_.begin(), sink_.end());
    // Frame 0 sets the minimum outright, since min_frame_ has no earlier value to compare with.
    min_frame_ = frame_number_ == 0 ? size : std::min(min_frame_, size);
    max_frame_ = std::max(max_frame_, size);

    // The digest sees each sample as its low three bytes, least significant first, in interleaved
    // order.
    bytes_.resize(fill_ * 3);
    std::uint8_t* p = bytes_.data();
    for (std::size_t i = 0; i < fill_; ++i) {
        const auto v = static_cast<std::uint32_t>(block_[i]);
        *p++ = static_cast<std::uint8_t>(v);
        *p++ = static_cast<std::uint8_t>(v >> 8);
        *p++ = static_cast<std::uint8_t>(v >> 16);
    }
    md5_.update(bytes_);
    if (!md5_.ok()) return kx_proto::Err(std::string("the MD5 digest failed"));

    // The counters move only after the frame and the digest have both succeeded. On an error the
    // block stays buffered and the frame number stays the same.
    total_samples_ += n;
    frame_number_ += 1;
    fill_ = 0;
    return {};
}

// Encodes whatever is still buffered, then closes the digest. A failure from either step is
// returned as text.
kx_proto::Result<StreamInfoBody, std::string> FlacTakeEncoder::finish(std::vector<std::uint8_t>& out) {
    if (auto r = encode_pending(out); !r) return kx_proto::Err(std::move(r.error()));
    StreamInfo si = progress();
    si.md5 = md5_.finish();
    if (!md5_.ok()) return kx_proto::Err(std::string("the MD5 digest failed"));
    return si.body();
}

// The STREAMINFO figures so far; the MD5 field keeps its default because the digest is only closed
// by finish.
StreamInfo FlacTakeEncoder::progress() const {
    StreamInfo si;
    si.sample_rate = sample_rate_;
    si.channels = channels_;
    si.min_frame_bytes = min_frame_;
    si.max_frame_bytes = max_frame_;
    si.total_samples = total_samples_;
    return si;
}

}  // namespace kx_recorder::flac
