#pragma once
// Golden traces: the output of a processor or a whole graph, block by block,
// recorded once into a small file and compared exactly on every later run, so
// that an optimisation that changes a single bit of the sound is caught.
//
// A trace holds, per block and channel, the frame count and a 64-bit hash of
// the samples' bit patterns, and for the blocks the caller marks the first 64
// samples themselves (what a tolerance comparison reads). Setting
// KX_GOLDEN_WRITE=1 in the environment rewrites the files instead of checking.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace kx_golden {

inline constexpr std::size_t kHeadFrames = 64;

struct Record {
    std::uint32_t frames = 0;
    std::uint64_t hash = 0;
    std::vector<float> head;  // empty unless the block was kept
};

class Trace {
public:
    // Appends one block of one channel; keep stores its first samples too.
    void add(const float* x, std::size_t n, bool keep) {
        Record r;
        r.frames = static_cast<std::uint32_t>(n);
        std::uint64_t h = 1469598103934665603ull;
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t bits;
            std::memcpy(&bits, &x[i], sizeof bits);
            for (int b = 0; b < 4; ++b) {
                h ^= (bits >> (8 * b)) & 0xFFu;
                h *= 1099511628211ull;
            }
        }
        r.hash = h;
        if (keep) r.head.assign(x, x + std::min(n, kHeadFrames));
        records.push_back(std::move(r));
    }
    // Flags and other bytes, as floats.
    void add_bytes(const std::uint8_t* x, std::size_t n) {
        std::vector<float> v(x, x + n);
        add(v.data(), n, false);
    }

    std::vector<Record> records;
};

inline bool save(const Trace& t, const std::string& path) {
    std::ofstream f(path, std::ios::binary);
    const std::uint32_t magic = 0x31474B58;  // "XKG1"
    const std::uint64_t count = t.records.size();
    f.write(reinterpret_cast<const char*>(&magic), sizeof magic);
    f.write(reinterpret_cast<const char*>(&count), sizeof count);
    for (const Record& r : t.records) {
        const std::uint32_t kept = static_cast<std::uint32_t>(r.head.size());
        f.write(reinterpret_cast<const char*>(&r.frames), sizeof r.frames);
        f.write(reinterpret_cast<const char*>(&r.hash), sizeof r.hash);
        f.write(reinterpret_cast<const char*>(&kept), sizeof kept);
        f.write(reinterpret_cast<const char*>(r.head.data()), static_cast<std::streamsize>(kept * sizeof(float)));
    }
    return static_cast<bool>(f);
}

inline bool load(Trace& t, const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::uint32_t magic = 0;
    std::uint64_t count = 0;
    f.read(reinterpret_cast<char*>(&magic), sizeof magic);
    f.read(reinterpret_cast<char*>(&count), sizeof count);
    if (!f || magic != 0x31474B58 || count > (1u << 24)) return false;
    t.records.resize(count);
    for (Record& r : t.records) {
        std::uint32_t kept = 0;
        f.read(reinterpret_cast<char*>(&r.frames), sizeof r.frames);
        f.read(reinterpret_cast<char*>(&r.hash), sizeof r.hash);
        f.read(reinterpret_cast<char*>(&kept), sizeof kept);
        if (!f || kept > kHeadFrames) return false;
        r.head.resize(kept);
        f.read(reinterpret_cast<char*>(r.head.data()), static_cast<std::streamsize>(kept * sizeof(float)));
    }
    return static_cast<bool>(f);
}

// Compares a trace with its golden file (tests/data/<name>.golden under the
// crate folder), or writes the file when KX_GOLDEN_WRITE is set. With
// relative > 0 only the kept samples are compared, each within relative times
// the block's largest kept magnitude: for outputs whose summation order had
// to change.
inline void check(const Trace& got, const std::string& crate_dir, const std::string& name, double relative = 0.0) {
    const std::string path = crate_dir + "/tests/data/" + name + ".golden";
    if (const char* w = std::getenv("KX_GOLDEN_WRITE"); w && std::string(w) == "1") {
        ASSERT_TRUE(save(got, path)) << path;
        return;
    }
    Trace want;
    ASSERT_TRUE(load(want, path)) << "missing or damaged golden file " << path;
    ASSERT_EQ(got.records.size(), want.records.size()) << name;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < want.records.size(); ++i) {
        const Record& a = got.records[i];
        const Record& b = want.records[i];
        ASSERT_EQ(a.frames, b.frames) << name << " record " << i;
        if (relative <= 0.0) {
            ASSERT_EQ(a.hash, b.hash) << name << ": record " << i << " differs";
            continue;
        }
        ASSERT_EQ(a.head.size(), b.head.size()) << name << " record " << i;
        float scale = 0.0f;
        for (float v : b.head) scale = std::max(scale, std::fabs(v));
        for (std::size_t k = 0; k < b.head.size(); ++k)
            ASSERT_LE(std::fabs(a.head[k] - b.head[k]), relative * scale)
                << name << ": record " << i << " sample " << k;
        kept += b.head.size();
    }
    if (relative > 0.0) {
        EXPECT_GT(kept, 0u) << name;
    }
}

// Block lengths that visit short, odd, long and single-frame blocks.
inline std::size_t block_length(std::size_t block) {
    static constexpr std::size_t kLengths[] = {64, 128, 512, 37, 256, 1, 480, 1000, 17, 64};
    return kLengths[block % std::size(kLengths)];
}

}  // namespace kx_golden
