// The converter's output, pinned: a few seconds of multi-tone plus noise
// through every shape the ports use (fixed input or output, planar or
// interleaved, 1 to 8 channels, nominal ratios from 0.46 to 2.18, the
// relative ratio held, gliding like the drift correction or jumping every
// chunk). tests/data/sinc_golden.bin holds, per case, a hash of every output
// sample and a sample of the output itself (the first 512 frames whole, then
// every 53rd frame). Rewrite it with KX_WRITE_GOLDEN=1 only when the sound
// is meant to change.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "kx_audio_io/sinc.hpp"

using kx_audio_io::sinc::Converter;
using kx_audio_io::sinc::Fixed;

namespace {

const std::string kGoldenPath = std::string(KX_SOURCE_DIR) + "/engine/crates/kx-audio-io/tests/data/sinc_golden.bin";
constexpr std::uint32_t kMagic = 0x53474b31;  // "1KGS"
constexpr std::size_t kHeadFrames = 512;
constexpr std::size_t kStride = 53;

enum class Drive { Hold, Glide, Jump };
enum class Feed { Planar, Interleaved };

struct Case {
    const char* name;
    std::size_t channels;
    double nominal;
    Fixed fixed;
    Feed feed;
    Drive drive;
    double relative;   // held value, or the glide's depth
    std::size_t chunks;  // converter calls
};

// 2,000 chunks of 64 frames = 2.7 s at 48 kHz.
const Case kCases[] = {
    {"mono unity held", 1, 1.0, Fixed::Input, Feed::Interleaved, Drive::Hold, 1.0, 2000},
    {"mono unity gliding 0.94..1.06", 1, 1.0, Fixed::Input, Feed::Interleaved, Drive::Glide, 0.06, 2000},
    {"mono 1.06 output side", 1, 1.0, Fixed::Output, Feed::Planar, Drive::Hold, 1.06, 2000},
    {"stereo 44.1 to 48 drifting", 2, 48000.0 / 44100.0, Fixed::Input, Feed::Interleaved, Drive::Glide, 0.002, 2000},
    {"stereo 48 to 44.1 gliding", 2, 44100.0 / 48000.0, Fixed::Output, Feed::Planar, Drive::Glide, 0.06, 2000},
    {"stereo unity 0.94", 2, 1.0, Fixed::Input, Feed::Planar, Drive::Hold, 0.94, 2000},
    {"three channels 96 to 48 jumping", 3, 0.5, Fixed::Input, Feed::Interleaved, Drive::Jump, 0.05, 2000},
    {"six channels 96 to 44.1 at 1.06", 6, 44100.0 / 96000.0, Fixed::Output, Feed::Planar, Drive::Hold, 1.06, 1000},
    {"eight channels unity gliding", 8, 1.0, Fixed::Input, Feed::Interleaved, Drive::Glide, 0.06, 1000},
    {"eight channels 44.1 to 96 jumping", 8, 96000.0 / 44100.0, Fixed::Output, Feed::Planar, Drive::Jump, 0.05, 1000},
};

// Deterministic everywhere: no library distribution is involved.
struct Lcg {
    std::uint32_t s;
    float next() {
        s = s * 1664525u + 1013904223u;
        return static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
    }
};

// Three tones across the band (a different set per channel) and white noise
// 40 dB down: the whole pass band and the transition band are exercised.
struct Signal {
    std::size_t channels;
    std::vector<Lcg> noise;
    std::uint64_t n = 0;

    explicit Signal(std::size_t ch) : channels(ch) {
        for (std::size_t c = 0; c < ch; ++c) noise.push_back({static_cast<std::uint32_t>(17 + 31 * c)});
    }
    float at(std::size_t c) {
        const double t = static_cast<double>(n);
        const double f0 = 0.0043 + 0.0011 * static_cast<double>(c);  // cycles per frame
        const double s = 0.25 * std::sin(2.0 * std::numbers::pi * f0 * t) +
                         0.12 * std::sin(2.0 * std::numbers::pi * (0.137 + 0.013 * static_cast<double>(c)) * t) +
                         0.06 * std::sin(2.0 * std::numbers::pi * (0.41 + 0.005 * static_cast<double>(c)) * t);
        return static_cast<float>(s) + 0.01f * noise[c].next();
    }
};

double relative_at(const Case& k, std::size_t chunk, Lcg& rng) {
    switch (k.drive) {
        case Drive::Hold: return k.relative;
        case Drive::Glide: return 1.0 + k.relative * std::sin(2.0 * std::numbers::pi * static_cast<double>(chunk) / 700.0);
        case Drive::Jump: return 1.0 + k.relative * 2.0 * static_cast<double>(rng.next());
    }
    return 1.0;
}

struct Recording {
    std::uint64_t hash = 1469598103934665603ull;  // FNV-1a over every output sample's bits
    std::vector<float> kept;                      // the pinned sample, frame by frame, channels inner
};

Recording run_case(const Case& k) {
    auto c = Converter::create(k.channels, k.nominal, k.fixed);
    EXPECT_TRUE(c);
    if (!c) return {};
    Signal sig(k.channels);
    Lcg rng{99};
    std::vector<float> planar(k.channels * c->input_frames_max()), inter(k.channels * c->input_frames_max());
    std::vector<const float*> in(k.channels);
    std::vector<float> out(k.channels * c->output_frames_max());
    std::vector<float*> outp(k.channels);
    for (std::size_t ch = 0; ch < k.channels; ++ch) {
        in[ch] = &planar[ch * c->input_frames_max()];
        outp[ch] = &out[ch * c->output_frames_max()];
    }
    Recording r;
    std::size_t frame = 0;
    for (std::size_t chunk = 0; chunk < k.chunks; ++chunk) {
        c->set_relative_ratio(relative_at(k, chunk, rng));
        const std::size_t need = c->input_frames_next();
        for (std::size_t i = 0; i < need; ++i, ++sig.n)
            for (std::size_t ch = 0; ch < k.channels; ++ch) {
                const float v = sig.at(ch);
                planar[ch * c->input_frames_max() + i] = v;
                inter[i * k.channels + ch] = v;
            }
        const auto got = k.feed == Feed::Planar ? c->process(in.data(), need, outp.data())
                                                : c->process_interleaved(inter.data(), need, outp.data());
        EXPECT_TRUE(got);
        if (!got) return r;
        for (std::size_t m = 0; m < *got; ++m, ++frame) {
            const bool keep = frame < kHeadFrames || frame % kStride == 0;
            for (std::size_t ch = 0; ch < k.channels; ++ch) {
                const float v = outp[ch][m];
                std::uint32_t bits;
                std::memcpy(&bits, &v, sizeof bits);
                for (int b = 0; b < 4; ++b) r.hash = (r.hash ^ ((bits >> (8 * b)) & 0xffu)) * 1099511628211ull;
                if (keep) r.kept.push_back(v);
            }
        }
    }
    return r;
}

template <class T>
void put(std::ofstream& f, T v) {
    f.write(reinterpret_cast<const char*>(&v), sizeof v);
}
template <class T>
bool get(std::ifstream& f, T& v) {
    return static_cast<bool>(f.read(reinterpret_cast<char*>(&v), sizeof v));
}

}  // namespace

TEST(SincGolden, OutputMatchesTheRecordedRuns) {
    std::vector<Recording> runs;
    for (const Case& k : kCases) runs.push_back(run_case(k));

    if (std::getenv("KX_WRITE_GOLDEN")) {
        std::ofstream f(kGoldenPath, std::ios::binary | std::ios::trunc);
        ASSERT_TRUE(f) << kGoldenPath;
        put(f, kMagic);
        put(f, static_cast<std::uint32_t>(runs.size()));
        for (const Recording& r : runs) {
            put(f, r.hash);
            put(f, static_cast<std::uint64_t>(r.kept.size()));
            f.write(reinterpret_cast<const char*>(r.kept.data()), static_cast<std::streamsize>(r.kept.size() * 4));
        }
        GTEST_SKIP() << "wrote " << kGoldenPath;
    }

    std::ifstream f(kGoldenPath, std::ios::binary);
    ASSERT_TRUE(f) << kGoldenPath;
    std::uint32_t magic = 0, count = 0;
    ASSERT_TRUE(get(f, magic) && get(f, count));
    ASSERT_EQ(magic, kMagic);
    ASSERT_EQ(count, runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(kCases[i].name);
        std::uint64_t hash = 0, n = 0;
        ASSERT_TRUE(get(f, hash) && get(f, n));
        std::vector<float> want(n);
        ASSERT_TRUE(f.read(reinterpret_cast<char*>(want.data()), static_cast<std::streamsize>(n * 4)));
        ASSERT_EQ(runs[i].kept.size(), want.size());
        std::size_t differ = 0;
        for (std::size_t j = 0; j < want.size(); ++j)
            if (std::memcmp(&runs[i].kept[j], &want[j], 4) != 0 && differ++ < 5)
                ADD_FAILURE() << "sample " << j << ": " << runs[i].kept[j] << " instead of " << want[j];
        EXPECT_EQ(differ, 0u);
        EXPECT_EQ(runs[i].hash, hash);
    }
}
