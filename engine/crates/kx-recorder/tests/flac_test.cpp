// FLAC take files: layout of the header, the encoder's counters and
// STREAMINFO, and every file checked with the reference tools.
#include "kx_recorder/flac.hpp"

#include <gtest/gtest.h>

#include "flac_tools.hpp"
#include "kx_test/alloc_hook.hpp"
#include "kx_test/temp_dir.hpp"

namespace kx_recorder::flac {
namespace {

using testing::Signal;

// Reads `bytes` bytes as one big-endian number starting at `pos`. For example, bytes 00 00 22 give
// 34. FLAC block lengths and STREAMINFO fields are big-endian.
std::uint32_t be(const std::vector<std::uint8_t>& b, std::size_t pos, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | b[pos + std::size_t(i)];
    return v;
}
// Little-endian 32-bit read, used for the vendor-comment lengths and the entry count, which FLAC
// stores little-endian.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t pos) {
    return b[pos] | std::uint32_t(b[pos + 1]) << 8 | std::uint32_t(b[pos + 2]) << 16 | std::uint32_t(b[pos + 3]) << 24;
}

TEST(FlacHeader, LaysOutSignatureStreamInfoAndExactlyThreeComments) {
    const Tags tags{std::string(kVendor), "Lead Vox", "2025-12-31T23:59:59+01:00", "pre"};
    const auto h = header(48000, 2, tags);
    // Length of the comment block body: the 4-byte vendor length plus the vendor text, a 4-byte
    // entry count, then each entry with its own 4-byte length. The entries are "TITLE=Lead Vox"
    // (14), the DATE entry (30) and the tap entry (18).
    const std::size_t L = 4 + kVendor.size() + 4 + (4 + 14) + (4 + 30) + (4 + 18);
    // 46 = 4 signature bytes + 4-byte STREAMINFO block header + 34 bytes of STREAMINFO + 4-byte
    // comment block header.
    ASSERT_EQ(h.size(), 46 + L);
    EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "fLaC");
    // The last-block flag is clear and the type is 0 (STREAMINFO). Byte 42 below, 0x84, is the
    // last-block flag plus type 4 for the comment block.
    EXPECT_EQ(h[4], 0x00);
    EXPECT_EQ(be(h, 5, 3), 34u);
    // Minimum and maximum block size, both 0x1000 = 4096 frames.
    EXPECT_EQ((std::vector<std::uint8_t>(h.begin() + 8, h.begin() + 12)), (std::vector<std::uint8_t>{0x10, 0x00, 0x10, 0x00}));
    EXPECT_EQ(be(h, 12, 3), 0u);  // frame sizes unknown
    EXPECT_EQ(be(h, 15, 3), 0u);
    EXPECT_EQ(h[42], 0x84);
    EXPECT_EQ(be(h, 43, 3), L);

    // The header carries STREAMINFO with zero totals and a zero digest. Only finish fills these
    // in.
    const auto info = StreamInfo::parse(std::span<const std::uint8_t, 34>(h.data() + 8, 34));
    EXPECT_EQ(info.sample_rate, 48000u);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.total_samples, 0u);
    EXPECT_EQ(info.md5, (std::array<std::uint8_t, 16>{}));

    std::size_t pos = 46;
    ASSERT_EQ(le32(h, pos), kVendor.size());
    EXPECT_EQ(std::string(h.begin() + 50, h.begin() + 50 + std::ptrdiff_t(kVendor.size())), "Lumentaris 0.3.2");
    pos += 4 + kVendor.size();
    EXPECT_EQ(le32(h, pos), 3u);
    pos += 4;
    for (const char* want : {"TITLE=Lead Vox", "DATE=2025-12-31T23:59:59+01:00", "LUMENTARIS_TAP=pre"}) {
        const std::uint32_t len = le32(h, pos);
        EXPECT_EQ(std::string(h.begin() + std::ptrdiff_t(pos + 4), h.begin() + std::ptrdiff_t(pos + 4 + len)), want);
        pos += 4 + len;
    }
    // Compares the read position against the buffer size once all three entries have been walked,
    // so nothing may remain after the last one.
    EXPECT_EQ(pos, h.size());  // no padding: frames follow at once
}

TEST(FlacHeader, PacksChannelsAndBitDepth) {
    for (std::uint16_t ch : {1, 2, 8}) {
        const auto h = header(96000, ch, testing::test_tags());
        // sample rate (20) | channels - 1 (3) | bits - 1 (5) starting at byte 18.
        const std::uint32_t packed = be(h, 18, 4);
        EXPECT_EQ(packed >> 12, 96000u);
        EXPECT_EQ((packed >> 9) & 7u, ch - 1u);
        EXPECT_EQ((packed >> 4) & 31u, 23u);
    }
}

TEST(FlacTakeEncoder, RefusesChannelCountsAndRatesFlacCannotCarry) {
    // Zero or more than eight channels, or a rate of 0, make create fail. The error text names the
    // rejected count.
    EXPECT_FALSE(FlacTakeEncoder::create(0, 48000));
    EXPECT_FALSE(FlacTakeEncoder::create(9, 48000));
    EXPECT_FALSE(FlacTakeEncoder::create(2, 0));
    auto bad = FlacTakeEncoder::create(9, 48000);
    EXPECT_EQ(bad.error(), "9 channels; a FLAC stream has 1 to 8");
    EXPECT_TRUE(FlacTakeEncoder::create(8, 96000));
}

TEST(FlacTakeEncoder, CountsFramesAndSamplesOfATenThousandFrameTake) {
    auto enc = FlacTakeEncoder::create(2, 48000);
    ASSERT_TRUE(enc);
    const auto pcm = testing::make_signal(Signal::Tones, 2, 48000, 10000);
    std::vector<std::uint8_t> out;
    std::vector<std::size_t> frame_sizes;
    std::size_t pos = 0;
    while (pos < pcm.size()) {
        // The append is capped by room(), so each call fills at most the rest of the current
        // block. A block is encoded as soon as it is full.
        const std::size_t take = std::min(enc->room(), pcm.size() - pos);
        enc->append(std::span(pcm.data() + pos, take));
        pos += take;
        if (enc->block_full()) {
            const std::size_t before = out.size();
            ASSERT_TRUE(enc->encode_pending(out));
            frame_sizes.push_back(out.size() - before);
        }
    }
    // 10000 frames at 4096 per block: two full blocks (8192) are encoded in the loop, leaving
    // 10000 - 8192 = 1808 pending for finish to write as a third, shorter frame.
    EXPECT_EQ(enc->pending_frames(), 1808u);
    const std::size_t before = out.size();
    auto body = enc->finish(out);
    ASSERT_TRUE(body);
    frame_sizes.push_back(out.size() - before);
    ASSERT_EQ(frame_sizes.size(), 3u);
    // frame_number counts frames written (3). total_samples counts frames per channel (10000), not
    // interleaved values.
    EXPECT_EQ(enc->frame_number(), 3u);
    EXPECT_EQ(enc->total_samples(), 10000u);

    const auto info = StreamInfo::parse(*body);
    EXPECT_EQ(info.total_samples, 10000u);
    // The STREAMINFO frame-size bounds must equal the smallest and largest byte counts that
    // actually reached the sink.
    EXPECT_EQ(info.min_frame_bytes, *std::min_element(frame_sizes.begin(), frame_sizes.end()));
    EXPECT_EQ(info.max_frame_bytes, *std::max_element(frame_sizes.begin(), frame_sizes.end()));
    EXPECT_EQ((std::vector<std::uint8_t>(body->begin(), body->begin() + 4)), (std::vector<std::uint8_t>{0x10, 0, 0x10, 0}));
}

TEST(FlacTakeEncoder, EmptyTakeFinishesWithZerosAndTheDigestOfNothing) {
    auto enc = FlacTakeEncoder::create(2, 44100);
    ASSERT_TRUE(enc);
    std::vector<std::uint8_t> out;
    // Encoding with nothing pending succeeds and writes nothing. finish then writes no frame, and
    // the STREAMINFO it returns holds zero counts and a fixed 16-byte digest.
    ASSERT_TRUE(enc->encode_pending(out));  // nothing pending: nothing written
    auto body = enc->finish(out);
    ASSERT_TRUE(body);
    EXPECT_TRUE(out.empty());
    const auto info = StreamInfo::parse(*body);
    EXPECT_EQ(info.total_samples, 0u);
    EXPECT_EQ(info.min_frame_bytes, 0u);
    EXPECT_EQ(info.max_frame_bytes, 0u);
    const std::array<std::uint8_t, 16> empty_md5{0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                                 0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
    EXPECT_EQ(info.md5, empty_md5);

    kx_test::TempDir dir;
    std::vector<std::uint8_t> file = header(44100, 2, testing::test_tags());
    // STREAMINFO starts at byte 8, after the signature and its block header. The body is copied
    // over the zeroed placeholder so the lone header becomes a complete file that flac must
    // accept.
    std::copy(body->begin(), body->end(), file.begin() + 8);
    testing::write_bytes(dir / "empty.flac", file);
    const auto t = testing::run("flac -s -t " + testing::quote(dir / "empty.flac"));
    EXPECT_EQ(t.status, 0) << t.output;
}

TEST(FlacTakeEncoder, ProgressCarriesTheLastCountsWithoutDigest) {
    auto enc = FlacTakeEncoder::create(1, 48000);
    ASSERT_TRUE(enc);
    const auto pcm = testing::make_signal(Signal::Tones, 1, 48000, 4096);
    enc->append(pcm);
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(enc->encode_pending(out));
    // progress reports counts after the one full 4096-frame mono block, with min and max frame
    // size both equal to that single frame. The digest stays zero because only finish computes it.
    const StreamInfo p = enc->progress();
    EXPECT_EQ(p.total_samples, 4096u);
    EXPECT_EQ(p.min_frame_bytes, out.size());
    EXPECT_EQ(p.max_frame_bytes, out.size());
    EXPECT_EQ(p.md5, (std::array<std::uint8_t, 16>{}));
}

struct Case {
    std::uint16_t channels;
    std::uint32_t rate;
    Signal signal;
    std::size_t frames;
};

// Gives readable labels for the trace of each case below.
std::string name_of(Signal s) {
    switch (s) {
        case Signal::Silence: return "silence";
        case Signal::Square: return "square";
        case Signal::Noise: return "noise";
        case Signal::Same: return "left-equals-right";
        case Signal::Opposite: return "left-equals-minus-right";
        case Signal::Tones: return "tones";
        case Signal::Bursts: return "bursts";
    }
    return "?";
}

// Every file passes the reference decoder's test, carries the MD5 of the raw
// PCM, and decodes to exactly the samples given.
TEST(FlacTakeFiles, ReferenceToolsAcceptAndDecodeExactly) {
    // 7 signals × channel counts 1, 2, 3 and 8 at 48 kHz with 10000 frames, then two other rates
    // with three signals each at 9000 frames, then lengths at block edges.
    std::vector<Case> cases;
    for (Signal s : {Signal::Silence, Signal::Square, Signal::Noise, Signal::Same, Signal::Opposite, Signal::Tones,
                     Signal::Bursts})
        for (std::uint16_t ch : {1, 2, 3, 8}) cases.push_back({ch, 48000, s, 10000});
    for (std::uint32_t rate : {44100u, 96000u})
        for (Signal s : {Signal::Tones, Signal::Noise, Signal::Opposite}) cases.push_back({2, rate, s, 9000});
    cases.push_back({2, 48000, Signal::Tones, 4096});  // exactly one full block
    cases.push_back({1, 48000, Signal::Tones, 1});     // a last block of one frame
    cases.push_back({2, 48000, Signal::Noise, 4097});
    // 141 frames here, numbered up to 140, which is past the 127 that the variable-length frame
    // number holds in one byte.
    cases.push_back({1, 44100, Signal::Silence, 140 * 4096 + 5});  // frame numbers past one byte

    kx_test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " ch, " + std::to_string(c.rate) + " Hz, " + name_of(c.signal));
        const auto pcm = testing::make_signal(c.signal, c.channels, c.rate, c.frames);
        const auto file = testing::take_file(c.channels, c.rate, pcm);
        // One path is reused for every case, and each write replaces the file from the previous
        // case.
        const auto path = dir / "take.flac";
        testing::write_bytes(path, file);
        // The raw PCM is written as 3-byte little-endian signed samples. The FLAC MD5 is taken
        // over that form, so md5sum of this file must equal the digest in STREAMINFO.
        testing::write_bytes(dir / "take.pcm", testing::pcm24(pcm));

        const auto t = testing::run("flac -s -t " + testing::quote(path));
        EXPECT_EQ(t.status, 0) << t.output;
        const auto md5 = testing::run("metaflac --show-md5sum " + testing::quote(path));
        EXPECT_EQ(md5.output.substr(0, 32), testing::md5sum_of(dir / "take.pcm"));
        const auto samples = testing::run("metaflac --show-total-samples " + testing::quote(path));
        // metaflac prints the count followed by a newline.
        EXPECT_EQ(samples.output, std::to_string(c.frames) + "\n");
        std::string log;
        const auto decoded = testing::decode(path, &log);
        EXPECT_TRUE(decoded == pcm) << log;
    }
}

// Digital silence is one constant subframe per channel; noise cannot be
// predicted and goes verbatim; a smooth signal is predicted.
TEST(FlacFrameEncoder, PicksTheSubframeKindThatFitsTheSignal) {
    // Encodes one 4096-frame mono block as frame 0 and returns the type code of its first
    // subframe.
    auto first_subframe_type = [](Signal s, const FrameSettings& settings) {
        auto enc = FrameEncoder::create(StreamDesc{48000, 1, 24, 4096}, settings);
        const auto pcm = testing::make_signal(s, 1, 48000, 4096);
        std::vector<std::uint8_t> out;
        EXPECT_TRUE(enc->encode(pcm, 0, out));
        // sync(2) codes(1) channels(1) number(1) crc8(1): the subframe follows.
        return (out[6] >> 1) & 0x3F;
    };
    EXPECT_EQ(first_subframe_type(Signal::Silence, FrameSettings::main()), 0);
    EXPECT_EQ(first_subframe_type(Signal::Noise, FrameSettings::main()), 1);
    const unsigned tones = first_subframe_type(Signal::Tones, FrameSettings::main());
    // Any type of 8 or more is a predictor (fixed or LPC), never constant or verbatim.
    EXPECT_TRUE(tones >= 8) << tones;
    EXPECT_GE(first_subframe_type(Signal::Tones, FrameSettings::fallback()), 32);  // LPC: fixed is off
}

TEST(FlacFrameEncoder, RefusesBlocksOutsideTheStreamAndSamplesBeyondTheBitDepth) {
    auto enc = FrameEncoder::create(StreamDesc{48000, 2, 24, 4096}, FrameSettings::main());
    ASSERT_TRUE(enc);
    std::vector<std::uint8_t> out;
    // Refused in turn: an empty block, 3 values (not a whole number of 2-channel frames), 4097
    // frames (more than the 4096 block), and 8388608, one past the 24-bit range. The two range
    // ends themselves are accepted.
    EXPECT_FALSE(enc->encode(std::vector<std::int32_t>{}, 0, out));
    EXPECT_FALSE(enc->encode(std::vector<std::int32_t>(3), 0, out));
    EXPECT_FALSE(enc->encode(std::vector<std::int32_t>(2 * 4097), 0, out));
    EXPECT_FALSE(enc->encode(std::vector<std::int32_t>{8388608, 0}, 0, out));
    EXPECT_TRUE(enc->encode(std::vector<std::int32_t>{8388607, -8388608}, 0, out));
}

// Samples that share low zero bits (16-bit audio carried in 24 bits) cost
// no more than the 16-bit audio itself, and still decode exactly.
TEST(FlacTakeFiles, SixteenBitAudioInTwentyFourBitsKeepsItsSize) {
    auto pcm = testing::make_signal(Signal::Noise, 2, 48000, 8192);
    // Shifting right by 8 then multiplying by 256 clears the low 8 bits, leaving 16-bit values in
    // 24-bit words.
    for (auto& s : pcm) s = (s >> 8) * 256;
    const auto file = testing::take_file(2, 48000, pcm);
    const std::size_t header_bytes = header(48000, 2, testing::test_tags()).size();
    // 8192 frames × 2 channels × 2 bytes = 32768 bytes of 16-bit PCM, plus 200 bytes of slack for
    // frame overhead. Noise is stored verbatim, so staying under this needs the shared zero bits
    // dropped.
    EXPECT_LT(file.size() - header_bytes, 8192u * 2 * 2 + 200);
    kx_test::TempDir dir;
    testing::write_bytes(dir / "t.flac", file);
    EXPECT_TRUE(testing::decode(dir / "t.flac") == pcm);
}

}  // namespace
}  // namespace kx_recorder::flac

namespace kx_recorder::flac {
namespace {

// Every buffer is sized when the encoder is made: encoding a full block or
// a short last one into a sink with room allocates nothing.
TEST(FlacTakeEncoder, EncodesWithoutAllocating) {
    for (std::uint16_t ch : {1, 2, 3}) {
        auto enc = FlacTakeEncoder::create(ch, 48000);
        ASSERT_TRUE(enc);
        const auto pcm = testing::make_signal(testing::Signal::Tones, ch, 48000, 4096 + 1000);
        std::vector<std::uint8_t> out;
        // Reserving a large sink first keeps growth of the output vector from counting as an
        // encoder allocation inside the scope.
        out.reserve(1 << 20);
        enc->append(std::span(pcm.data(), 4096 * ch));
        {
            // NoAllocScope counts allocations made while it lives. Both the full block and the
            // 1000-frame short block are encoded inside it.
            kx_test::NoAllocScope scope;
            ASSERT_TRUE(enc->encode_pending(out));
            enc->append(std::span(pcm.data() + 4096 * ch, 1000 * ch));
            ASSERT_TRUE(enc->encode_pending(out));
            EXPECT_EQ(scope.count(), 0u) << ch << " channels";
        }
    }
}

}  // namespace
}  // namespace kx_recorder::flac
