// Repair of take files cut off by a crash: the longest run of intact frames
// is kept, the rest cut, STREAMINFO rewritten; files that are not ours are
// left alone.
#include "kx_recorder/repair.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "flac_tools.hpp"
#include "kx_recorder/flac_frame.hpp"
#include "kx_test/temp_dir.hpp"

namespace kx_recorder::flac {
namespace {

using testing::Signal;
using Bytes = std::vector<std::uint8_t>;

// A take as the writer leaves it when the engine dies: header with the
// creation STREAMINFO, then frames, nothing finalised.
struct Take {
    Bytes bytes;
    std::vector<std::size_t> frame_ends;  // file offsets after each frame
    std::vector<std::uint32_t> frame_blocks;
    std::size_t audio_start = 0;
    std::vector<std::int32_t> pcm;
    std::uint16_t channels = 0;
};

Take crashed_take(std::uint16_t channels, Signal s, std::size_t frames, unsigned seed = 1) {
    Take t;
    t.channels = channels;
    t.pcm = testing::make_signal(s, channels, 48000, frames, seed);
    t.bytes = header(48000, channels, testing::test_tags());
    t.audio_start = t.bytes.size();
    auto enc = FlacTakeEncoder::create(channels, 48000);
    for (std::size_t pos = 0; pos < t.pcm.size();) {
        const std::size_t take = std::min(enc->room(), t.pcm.size() - pos);
        enc->append(std::span(t.pcm.data() + pos, take));
        pos += take;
        const std::size_t n = enc->pending_frames();
        if (enc->block_full() || pos == t.pcm.size()) {
            EXPECT_TRUE(enc->encode_pending(t.bytes));
            t.frame_ends.push_back(t.bytes.size());
            t.frame_blocks.push_back(static_cast<std::uint32_t>(n));
        }
    }
    return t;
}

class File {
public:
    File(const std::filesystem::path& p, const Bytes& b) : path_(p) {
        testing::write_bytes(p, b);
        fd_ = Fd(::open(p.c_str(), O_RDWR | O_CLOEXEC));
    }
    int fd() const { return fd_.get(); }
    Bytes bytes() const {
        Bytes b(static_cast<std::size_t>(::lseek(fd_.get(), 0, SEEK_END)));
        EXPECT_EQ(::pread(fd_.get(), b.data(), b.size(), 0), ssize_t(b.size()));
        return b;
    }
    // Replaces the contents by `b`, keeping the descriptor.
    void reset(const Bytes& b, std::size_t n) {
        EXPECT_EQ(::ftruncate(fd_.get(), 0), 0);
        EXPECT_EQ(::pwrite(fd_.get(), b.data(), n, 0), ssize_t(n));
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    Fd fd_;
};

const Repaired* repaired(const kx_proto::Result<RepairOutcome, IoError>& r) {
    if (!r) return nullptr;
    return std::get_if<Repaired>(&*r);
}

StreamInfo info_of(const Bytes& file) {
    return StreamInfo::parse(std::span<const std::uint8_t, kStreamInfoBytes>(file.data() + 8, kStreamInfoBytes));
}

// The reference tools accept the file and it decodes to the first samples
// of the take.
void expect_valid_prefix(const std::filesystem::path& p, const Take& t, std::uint64_t samples) {
    const auto test = testing::run("flac -s -t " + testing::quote(p));
    EXPECT_EQ(test.status, 0) << test.output;
    std::string log;
    const auto decoded = testing::decode(p, &log);
    const std::vector<std::int32_t> want(t.pcm.begin(), t.pcm.begin() + std::ptrdiff_t(samples * t.channels));
    EXPECT_TRUE(decoded == want) << log << " decoded " << decoded.size() << " of " << want.size();
}

// Cuts a three-frame take at every byte offset and repairs each cut.
void check_every_cut(std::uint16_t channels) {
    SCOPED_TRACE(std::to_string(channels) + " channels");
    const Take t = crashed_take(channels, Signal::Same, 2 * 4096 + 1500);
    ASSERT_EQ(t.frame_ends.size(), 3u);
    if (channels == 2) {
        ASSERT_GE(t.bytes[t.audio_start + 3] >> 4, 8) << "no stereo decorrelation";
    }
    kx_test::TempDir dir;

    // The file each number of complete frames must turn into, checked once
    // with the reference tools.
    std::vector<Bytes> reference;
    for (std::size_t k = 0; k <= 3; ++k) {
        const std::size_t end = k == 0 ? t.audio_start : t.frame_ends[k - 1];
        File f(dir / ("ref" + std::to_string(k) + ".flac"), Bytes(t.bytes.begin(), t.bytes.begin() + std::ptrdiff_t(end)));
        const auto r = repair(f.fd());
        const Repaired* rep = repaired(r);
        ASSERT_NE(rep, nullptr) << k;
        std::uint64_t samples = 0;
        for (std::size_t i = 0; i < k; ++i) samples += t.frame_blocks[i];
        EXPECT_EQ(rep->samples, samples);
        EXPECT_EQ(rep->file_length, end);
        EXPECT_EQ(rep->audio_start, t.audio_start);
        reference.push_back(f.bytes());
        expect_valid_prefix(f.path(), t, samples);
    }

    File f(dir / "cut.flac", t.bytes);
    for (std::size_t cut = 0; cut <= t.bytes.size(); ++cut) {
        f.reset(t.bytes, cut);
        const auto r = repair(f.fd());
        ASSERT_TRUE(r) << cut;
        if (cut < t.audio_start) {
            EXPECT_TRUE(std::holds_alternative<NotOurs>(*r)) << cut;
            EXPECT_EQ(f.bytes(), Bytes(t.bytes.begin(), t.bytes.begin() + std::ptrdiff_t(cut))) << cut;
            continue;
        }
        const std::size_t complete = static_cast<std::size_t>(
            std::upper_bound(t.frame_ends.begin(), t.frame_ends.end(), cut) - t.frame_ends.begin());
        const Repaired* rep = repaired(r);
        ASSERT_NE(rep, nullptr) << cut;
        EXPECT_EQ(rep->samples, complete == 3 ? 2 * 4096 + 1500 : 4096 * complete) << cut;
        ASSERT_TRUE(f.bytes() == reference[complete]) << "cut at " << cut << " kept " << rep->samples;
    }
}

// A mono take, and a stereo one whose frames carry a side channel of 25
// bits (left equals right, so side is silent and mid carries the tones).
TEST(Repair, ACutAtEveryByteKeepsExactlyTheCompleteFramesBeforeIt) {
    check_every_cut(1);
    check_every_cut(2);
}

TEST(Repair, FrameZeroFollowedByFrameTwoKeepsOnlyFrameZero) {
    const Take t = crashed_take(2, Signal::Tones, 3 * 4096);
    Bytes file(t.bytes.begin(), t.bytes.begin() + std::ptrdiff_t(t.frame_ends[0]));
    file.insert(file.end(), t.bytes.begin() + std::ptrdiff_t(t.frame_ends[1]), t.bytes.end());
    kx_test::TempDir dir;
    File f(dir / "gap.flac", file);
    const auto r = repair(f.fd());
    const Repaired* rep = repaired(r);
    ASSERT_NE(rep, nullptr);
    EXPECT_EQ(rep->samples, 4096u);
    EXPECT_EQ(rep->file_length, t.frame_ends[0]);
    EXPECT_EQ(f.bytes().size(), t.frame_ends[0]);
    expect_valid_prefix(f.path(), t, 4096);
}

// Noise frames are long enough that some prefix of the payload has a CRC-16
// of zero; the frame must still end at its real end.
TEST(Repair, AZeroCrcInsideAFrameDoesNotSplitIt) {
    for (unsigned seed = 1; seed < 200; ++seed) {
        const Take t = crashed_take(2, Signal::Noise, 2 * 4096 + 100, seed);
        const auto* frame = t.bytes.data() + t.audio_start;
        const std::size_t frame_len = t.frame_ends[0] - t.audio_start;
        std::uint16_t crc = 0;
        std::size_t false_end = 0;
        for (std::size_t p = 0; p + 1 < frame_len; ++p) {
            crc = crc16(std::span(frame + p, 1), crc);
            if (crc == 0 && p + 1 >= 9) {
                false_end = p + 1;
                break;
            }
        }
        if (false_end == 0) continue;
        SCOPED_TRACE("seed " + std::to_string(seed) + ", zero CRC after " + std::to_string(false_end) + " of " +
                     std::to_string(frame_len) + " bytes");
        kx_test::TempDir dir;
        // Cut inside the second frame: the first must come back whole.
        const std::size_t cut = t.frame_ends[0] + 1000;
        File f(dir / "noise.flac", Bytes(t.bytes.begin(), t.bytes.begin() + std::ptrdiff_t(cut)));
        const auto r = repair(f.fd());
        const Repaired* rep = repaired(r);
        ASSERT_NE(rep, nullptr);
        EXPECT_EQ(rep->samples, 4096u);
        EXPECT_EQ(rep->file_length, t.frame_ends[0]);
        EXPECT_EQ(rep->min_frame_bytes, frame_len);
        expect_valid_prefix(f.path(), t, 4096);

        // Cut right at the false end, or one byte later where that byte
        // looks like the start of a header: the torn frame is not kept.
        const std::size_t at = t.audio_start + false_end;
        Bytes torn(t.bytes.begin(), t.bytes.begin() + std::ptrdiff_t(at));
        for (int extra = 0; extra < 2; ++extra) {
            if (extra == 1) torn.push_back(0xFF);
            File g(dir / "torn.flac", torn);
            const auto rt = repair(g.fd());
            const Repaired* none = repaired(rt);
            ASSERT_NE(none, nullptr);
            EXPECT_EQ(none->samples, 0u) << extra;
            EXPECT_EQ(none->file_length, t.audio_start) << extra;
        }
        return;
    }
    FAIL() << "no noise frame with a zero CRC-16 prefix was found";
}

// A power loss can leave the file's length on disk without its last data:
// the file then ends in zero bytes, which count as its end. A frame is still
// kept only where its subframes fill it up to its CRC.
TEST(Repair, ZeroBytesUpToTheEndOfTheFileCountAsItsEnd) {
    const Take t = crashed_take(2, Signal::Tones, 5 * 4096);
    ASSERT_EQ(t.frame_ends.size(), 5u);
    auto prefix = [&](std::size_t n) { return Bytes(t.bytes.begin(), t.bytes.begin() + std::ptrdiff_t(n)); };
    auto zeros = [](Bytes b, std::size_t n) {
        b.insert(b.end(), n, 0);
        return b;
    };
    // Frame 3 torn after 100 bytes, then the two bytes that bring its CRC-16
    // to zero: only its subframes tell that it is not whole.
    Bytes torn_zero_crc = prefix(t.frame_ends[2] + 100);
    const std::uint16_t crc = crc16(std::span(torn_zero_crc.data() + t.frame_ends[2], 100));
    torn_zero_crc.push_back(static_cast<std::uint8_t>(crc >> 8));
    torn_zero_crc.push_back(static_cast<std::uint8_t>(crc));

    struct Case {
        std::string what;
        Bytes bytes;
        std::size_t frames;  // kept
    };
    const Case cases[] = {
        {"frames 0-2 and 512 zero bytes", zeros(prefix(t.frame_ends[2]), 512), 3},
        {"frames 0-2 and more zero bytes than one read window", zeros(prefix(t.frame_ends[2]), 300000), 3},
        {"frames 0-2, frame 3's header torn by zero bytes", zeros(prefix(t.frame_ends[2] + 3), 512), 3},
        {"frames 0-2, frame 3 torn by zero bytes", zeros(prefix(t.frame_ends[2] + 100), 512), 3},
        {"frames 0-2, frame 3 torn where its CRC is zero", zeros(torn_zero_crc, 512), 3},
        {"every frame and zero bytes", zeros(t.bytes, 4096), 5},
        {"no frame, only zero bytes", zeros(prefix(t.audio_start), 512), 0},
    };
    kx_test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        File f(dir / "zeros.flac", c.bytes);
        const auto r = repair(f.fd());
        const Repaired* rep = repaired(r);
        ASSERT_NE(rep, nullptr);
        const std::size_t end = c.frames == 0 ? t.audio_start : t.frame_ends[c.frames - 1];
        EXPECT_EQ(rep->samples, 4096u * c.frames);
        EXPECT_EQ(rep->file_length, end);
        EXPECT_EQ(f.bytes().size(), end);
        expect_valid_prefix(f.path(), t, 4096u * c.frames);
    }
}

TEST(Repair, CutInFrameTenKeepsFramesZeroToNine) {
    const Take t = crashed_take(2, Signal::Silence, 12 * 4096);
    kx_test::TempDir dir;
    const std::size_t cut = (t.frame_ends[9] + t.frame_ends[10]) / 2;
    File f(dir / "ten.flac", Bytes(t.bytes.begin(), t.bytes.begin() + std::ptrdiff_t(cut)));
    const auto r_rep = repair(f.fd());
    const Repaired* rep = repaired(r_rep);
    ASSERT_NE(rep, nullptr);
    EXPECT_EQ(rep->samples, 40960u);
    EXPECT_EQ(rep->file_length, t.frame_ends[9]);
    const StreamInfo info = info_of(f.bytes());
    EXPECT_EQ(info.total_samples, 40960u);
    EXPECT_EQ(info.md5, (std::array<std::uint8_t, 16>{}));
    EXPECT_EQ(info.min_frame_bytes, rep->min_frame_bytes);
    EXPECT_EQ(info.max_frame_bytes, rep->max_frame_bytes);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.sample_rate, 48000u);
    expect_valid_prefix(f.path(), t, 40960);
}

TEST(Repair, AFinalisedTakeKeepsItsDigestAndEveryByte) {
    kx_test::TempDir dir;
    const auto pcm = testing::make_signal(Signal::Tones, 2, 48000, 10000);
    const Bytes done = testing::take_file(2, 48000, pcm);
    File f(dir / "done.flac", done);
    const auto r_rep = repair(f.fd());
    const Repaired* rep = repaired(r_rep);
    ASSERT_NE(rep, nullptr);
    EXPECT_EQ(rep->samples, 10000u);
    EXPECT_EQ(f.bytes(), done);
    const auto md5 = testing::run("metaflac --show-md5sum " + testing::quote(f.path()));
    EXPECT_NE(md5.output.substr(0, 32), std::string(32, '0'));

    // A damaged header cannot vouch for its digest: with a frame size and
    // the digest both wrong, repair mends the size and drops the digest
    // rather than keep one every decoder refuses.
    Bytes damaged = done;
    damaged[8 + 4] ^= 0x01;
    damaged[8 + 20] ^= 0x5A;
    File d(dir / "damaged.flac", damaged);
    const auto r_dmg = repair(d.fd());
    const Repaired* dmg = repaired(r_dmg);
    ASSERT_NE(dmg, nullptr);
    EXPECT_EQ(dmg->samples, 10000u);
    const StreamInfo mended = info_of(d.bytes());
    EXPECT_EQ(mended.min_frame_bytes, info_of(done).min_frame_bytes);
    EXPECT_EQ(mended.md5, (std::array<std::uint8_t, 16>{}));
    const auto test = testing::run("flac -s -t " + testing::quote(d.path()));
    EXPECT_EQ(test.status, 0) << test.output;

    // The same take with the creation STREAMINFO: kept whole, digest zero.
    Take t = crashed_take(2, Signal::Tones, 10000);
    File g(dir / "crashed.flac", t.bytes);
    const auto r_all = repair(g.fd());
    const Repaired* all = repaired(r_all);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->samples, 10000u);
    EXPECT_EQ(all->file_length, t.bytes.size());
    expect_valid_prefix(g.path(), t, 10000);
}

TEST(Repair, LeavesFilesThatAreNotOursUntouched) {
    const Take t = crashed_take(2, Signal::Tones, 5000);
    auto with = [&](auto change) {
        Bytes b = t.bytes;
        change(b);
        return b;
    };
    struct Case {
        std::string what;
        Bytes bytes;
    };
    Tags foreign = testing::test_tags();
    foreign.vendor = "reference libFLAC 1.4.2 20221022";
    Bytes other = header(48000, 2, foreign);
    other.insert(other.end(), t.bytes.begin() + std::ptrdiff_t(t.audio_start), t.bytes.end());
    const Case cases[] = {
        {"empty", {}},
        {"shorter than STREAMINFO", Bytes(t.bytes.begin(), t.bytes.begin() + 41)},
        {"no signature", with([](Bytes& b) { b[0] = 'F'; })},
        {"first block not STREAMINFO", with([](Bytes& b) { b[4] = 0x01; })},
        {"16 bits per sample", with([](Bytes& b) { b[8 + 12] &= 0xFE; b[8 + 13] = (b[8 + 13] & 0x0F) | 0xF0; })},
        {"another block size", with([](Bytes& b) { b[8] = 0x08; })},
        {"comment block runs past the data", with([](Bytes& b) { b[43] = 0x7F; })},
        // Vendor length at 46, the 16-byte vendor, the comment count at 66,
        // the first comment's length at 70.
        {"more comments than the block holds", with([](Bytes& b) { b[69] = 0x08; })},
        {"a comment longer than the block", with([](Bytes& b) { b[73] = 0x01; })},
        {"a second STREAMINFO before the comments",
         with([](Bytes& b) { b.insert(b.begin() + 42, {0x00, 0x00, 0x00, 0x00}); })},
        {"no comment block", with([](Bytes& b) { b[4] = 0x80; })},
        {"another vendor", other},
    };
    kx_test::TempDir dir;
    for (const Case& c : cases) {
        File f(dir / "x.flac", c.bytes);
        const auto r = repair(f.fd());
        ASSERT_TRUE(r) << c.what;
        EXPECT_TRUE(std::holds_alternative<NotOurs>(*r)) << c.what;
        EXPECT_EQ(f.bytes(), c.bytes) << c.what;
    }
}

TEST(Repair, ReportsAnIoErrorOfTheFile) {
    kx_test::TempDir dir;
    const Take t = crashed_take(1, Signal::Tones, 5000);
    testing::write_bytes(dir / "ro.flac", t.bytes);
    Fd ro(::open((dir / "ro.flac").c_str(), O_RDONLY | O_CLOEXEC));
    const auto r = repair(ro.get());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().code, 0);
    const auto bad = repair(-1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, EBADF);
}

TEST(RewriteStreamInfo, OnlyWritesIntoAFileThatHasItsHeader) {
    kx_test::TempDir dir;
    StreamInfo si;
    si.sample_rate = 48000;
    si.channels = 2;
    si.total_samples = 5;
    const StreamInfoBody body = si.body();

    for (const Bytes& never : {Bytes{}, Bytes{'f', 'L', 'a', 'C', 0, 0, 0, 34}}) {
        File f(dir / "never.flac", never);
        const auto r = rewrite_stream_info(f.fd(), body);
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
        EXPECT_EQ(f.bytes(), never);
    }
    const Bytes h = header(48000, 2, testing::test_tags());
    File f(dir / "ok.flac", h);
    const auto r = rewrite_stream_info(f.fd(), body);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_EQ(info_of(f.bytes()).total_samples, 5u);
    EXPECT_EQ(f.bytes().size(), h.size());
}

// Header bytes of a real frame with one field changed and the CRC-8 fixed.
TEST(ParseHeader, AcceptsOnlyHeadersOfThisStream) {
    auto frame_header = [](std::uint16_t ch, std::uint64_t number, std::size_t frames) {
        auto enc = FrameEncoder::create(StreamDesc{48000, ch, 24, 4096}, FrameSettings::main());
        std::vector<std::int32_t> pcm(frames * ch, 5);
        Bytes out;
        EXPECT_TRUE(enc->encode(pcm, number, out));
        return out;
    };
    auto refit = [](Bytes b, std::size_t crc_at) {
        b[crc_at] = crc8(std::span(b.data(), crc_at));
        return b;
    };
    {
        const Bytes b = frame_header(2, 0, 4096);
        const FrameHeader h = parse_header(b.data(), b.size(), 48000, 2);
        ASSERT_TRUE(h.valid);
        EXPECT_EQ(h.length, 6u);
        EXPECT_EQ(h.number, 0u);
        EXPECT_EQ(h.block_size, 4096u);
        EXPECT_FALSE(parse_header(b.data(), 5, 48000, 2).valid);
        EXPECT_FALSE(parse_header(b.data(), b.size(), 44100, 2).valid);
        EXPECT_FALSE(parse_header(b.data(), b.size(), 48000, 1).valid);
        Bytes ms = b;
        ms[3] = static_cast<std::uint8_t>(10 << 4 | (ms[3] & 0x0F));
        EXPECT_TRUE(parse_header(refit(ms, 5).data(), b.size(), 48000, 2).valid);  // mid/side
        Bytes rate192 = b;
        rate192[2] = static_cast<std::uint8_t>((rate192[2] & 0xF0) | 3);
        EXPECT_FALSE(parse_header(refit(rate192, 5).data(), b.size(), 48000, 2).valid);
        Bytes bad_crc = b;
        bad_crc[5] ^= 1;
        EXPECT_FALSE(parse_header(bad_crc.data(), b.size(), 48000, 2).valid);
    }
    {
        Bytes mono = frame_header(1, 0, 4096);
        mono[3] = static_cast<std::uint8_t>(1 << 4 | (mono[3] & 0x0F));
        EXPECT_FALSE(parse_header(refit(mono, 5).data(), mono.size(), 48000, 1).valid);
    }
    struct NumberCase {
        std::uint64_t number;
        std::size_t length;
    };
    for (const NumberCase c : {NumberCase{127, 6}, {128, 7}, {2047, 7}, {2048, 8}, {70000, 9}, {(1ull << 31) - 1, 11}}) {
        const Bytes b = frame_header(1, c.number, 1808);
        const FrameHeader h = parse_header(b.data(), b.size(), 48000, 1);
        ASSERT_TRUE(h.valid) << c.number;
        EXPECT_EQ(h.number, c.number);
        EXPECT_EQ(h.block_size, 1808u);
        EXPECT_EQ(h.length, c.length + 2) << c.number;  // two bytes of block size
    }
}

}  // namespace
}  // namespace kx_recorder::flac
