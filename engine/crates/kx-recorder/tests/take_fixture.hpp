/*
 * Builds a writer take for tests around a WriterCore that the test drives by hand. The constructor
 * opens or receives the output files, and make() creates the sample and descriptor rings. make()
 * keeps the producer ends and hands the consumer ends, the files and the options to
 * WriterCore::make. The test then plays the audio side with audio(), gap() and end(), which place
 * blocks on a timeline that next_ carries on from. It calls pump() and tick() on core() itself.
 */
#pragma once
// A small take for writer tests: files in a temporary folder, the two rings
// with the test as the audio side, and helpers that queue blocks the way the
// tap does (samples first, then the descriptor).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kx_audio_io/ring.hpp"
#include "kx_mixer/record.hpp"
#include "kx_recorder/flac.hpp"
#include "kx_recorder/writer.hpp"
#include "kx_test/temp_dir.hpp"

namespace kx_recorder::writer::testing {

namespace record = kx_mixer::record;

// Sample of file f, channel c, at take frame t.
using Signal = std::function<float(std::size_t f, std::size_t c, std::uint64_t t)>;

// A deterministic signal that differs per file, channel and frame and stays
// well inside full scale.
inline float ramp_signal(std::size_t f, std::size_t c, std::uint64_t t) {
    // Example: f=0, c=0, t=1 gives 37 % 20001 = 37 and k = -9963, a sample of about -0.608; k
    // stays in [-10000, 10000], so every sample lies within about ±0.61.
    const auto k = static_cast<std::int64_t>((t * 37 + c * 1009 + f * 7919) % 20001) - 10000;
    return static_cast<float>(k) / 16384.0f;
}

// Full-band noise from a hash of the position: barely compressible, so files
// grow quickly.
inline float noise_signal(std::size_t f, std::size_t c, std::uint64_t t) {
    std::uint64_t x = t * 16 + c * 2 + f + 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    // Keeps the low 24 bits of the mixed value and centres them, so samples fall in [-1, 1) in
    // steps of 2^-23.
    return static_cast<float>(static_cast<std::int64_t>(x % 16777216u) - 8388608) / 8388608.0f;
}

inline flac::Tags test_tags(std::string title) {
    return {std::string(flac::kVendor), std::move(title), "2026-12-12T22:05:09+01:00", "post"};
}

struct TakeOptions {
    std::uint32_t rate = 48000;
    // 86400 seconds' worth of frames at 48 kHz.
    std::uint64_t frame_limit = 48000ull * 86400;
    bool fat = false;
    std::uint64_t fat_limit = kFatFileLimit;
    // Always reports 2^40 bytes free, so free space never limits a take unless the test passes its
    // own function.
    FreeSpaceFn free_space = [] { return kx_proto::Result<std::uint64_t, std::error_code>(1ull << 40); };
    std::size_t ring_seconds = 4;
    std::optional<std::filesystem::path> folder;  // where the files go; the fixture's own by default
};

class Take {
public:
    // Opens one new file per entry of channels, named "take 0.flac", "take 1.flac" and so on, in
    // the given folder or the fixture's own; the entry is that file's channel count.
    explicit Take(std::vector<std::uint16_t> channels, TakeOptions opt = {}) : channels_(std::move(channels)) {
        if (opt.folder) folder_ = *opt.folder;
        std::vector<WriterFile> files;
        for (std::size_t i = 0; i < channels_.size(); ++i) {
            const std::string name = "take " + std::to_string(i) + ".flac";
            names_.push_back(name);
            files.push_back({name, open_new(folder_ / name), channels_[i], test_tags("Line " + std::to_string(i))});
        }
        make(std::move(files), std::move(opt));
    }
    // Files given by the test (a descriptor on /dev/full, say).
    struct OwnFiles {};
    // Channel counts and names are read from the given files; folder_ still points at the
    // fixture's folder, so path() and file_size() only match files the test created there.
    Take(OwnFiles, std::vector<WriterFile> files, TakeOptions opt = {}) {
        for (const auto& f : files) {
            channels_.push_back(f.channels);
            names_.push_back(f.name);
        }
        make(std::move(files), std::move(opt));
    }

    static Fd open_new(const std::filesystem::path& p) {
        // O_CREAT with O_EXCL fails if the file already exists; EXPECT is used because a fatal
        // gtest assertion cannot sit in a function that returns a value, so the caller gets the
        // invalid descriptor.
        Fd fd(::open(p.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644));
        EXPECT_TRUE(fd.valid()) << p;
        return fd;
    }

    std::size_t total_channels() const {
        std::size_t n = 0;
        for (auto c : channels_) n += c;
        return n;
    }

    // Queues an audio block at `position` (default: where the last one ended).
    void audio(std::uint32_t frames, const Signal& sig = ramp_signal, std::optional<std::uint64_t> position = {}) {
        const std::uint64_t pos = position.value_or(next_);
        std::vector<float> buf;
        // Samples go file by file, channel by channel, each channel's frames in one run: for
        // channels {2, 1} and 3 frames that is file 0 channel 0, file 0 channel 1, then file 1
        // channel 0, three floats each, nine in all.
        buf.reserve(frames * total_channels());
        for (std::size_t f = 0; f < channels_.size(); ++f)
            for (std::size_t c = 0; c < channels_[f]; ++c)
                for (std::uint32_t t = 0; t < frames; ++t) buf.push_back(sig(f, c, pos + t));
        // Samples go in before the descriptor, so the writer never sees a block whose samples are
        // not yet in the ring; a short write fails the test and returns before the descriptor is
        // pushed.
        ASSERT_EQ(samples_.write(buf), buf.size());
        ASSERT_TRUE(blocks_.push(record::RecBlock{pos, frames, record::kBlockAudio}));
        // An explicit position past next_ leaves a hole of frames that were never queued; the next
        // default block follows this one.
        next_ = pos + frames;
    }
    void gap(std::uint32_t frames) {
        ASSERT_TRUE(blocks_.push(record::RecBlock{next_, frames, record::kBlockGap}));
        next_ += frames;
    }
    void end() { ASSERT_TRUE(blocks_.push(record::RecBlock{next_, 0, record::kBlockEnd})); }

    WriterCore& core() { return *core_; }
    const WriterStats& stats() const { return core_->stats(); }
    std::filesystem::path path(std::size_t i) const { return folder_ / names_[i]; }
    const std::filesystem::path& folder() const { return folder_; }
    const std::vector<std::string>& names() const { return names_; }
    std::uint64_t file_size(std::size_t i) const { return std::filesystem::file_size(path(i)); }
    std::size_t samples_waiting() const { return samples_.size(); }
    Clock::time_point start() const { return start_; }

private:
    void make(std::vector<WriterFile> files, TakeOptions opt) {
        // Capacities start from what record::ring_sizes gives for the rate and are scaled up,
        // samples by ring_seconds × 8 and descriptors by 64, so a test can queue many blocks
        // before its first pump.
        const auto [scap, bcap] = record::ring_sizes(opt.rate, 1);
        auto [stx, srx] = kx_audio_io::ring::make_samples(scap * opt.ring_seconds * 8);
        auto [btx, brx] = kx_audio_io::ring::make<record::RecBlock>(bcap * 64);
        samples_ = std::move(stx);
        blocks_ = std::move(btx);
        WriterConfig cfg;
        cfg.fat = opt.fat;
        cfg.fat_limit = opt.fat_limit;
        cfg.files = std::move(files);
        cfg.samples = std::move(srx);
        cfg.blocks = std::move(brx);
        cfg.free_space = std::move(opt.free_space);
        cfg.frame_limit = opt.frame_limit;
        cfg.sample_rate = opt.rate;
        // The core takes start_ as the take's start time; if make fails, the test fails and core_
        // stays null.
        auto core = WriterCore::make(std::move(cfg), start_);
        ASSERT_TRUE(core) << core.error();
        core_ = std::move(*core);
    }

    kx_test::TempDir dir_;
    // Initialised from dir_, which is declared above it and so is already built.
    std::filesystem::path folder_ = dir_.path();
    std::vector<std::uint16_t> channels_;
    std::vector<std::string> names_;
    kx_audio_io::ring::SampleProducer samples_;
    record::BlockProducer blocks_;
    // Members are destroyed in reverse order, so the core goes before dir_ removes the temporary
    // folder.
    std::unique_ptr<WriterCore> core_;
    std::uint64_t next_ = 0;
    // A fixed point 1000 s after the clock's epoch, so tick(start() + Ns) gives exact elapsed
    // times.
    Clock::time_point start_ = Clock::time_point(std::chrono::seconds(1000));
};

}  // namespace kx_recorder::writer::testing
