#pragma once
// A recorder in a temporary configuration folder with a recording folder
// beside it, on a clock the test moves, with an injected free-space query
// and a fake audio side that feeds a take's tap as the audio thread would.
// Files are checked with the reference FLAC tools.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kx_config/files/settings.hpp"
#include "kx_engine/control/control.hpp"
#include "kx_engine/record/recorder.hpp"
#include "kx_mixer/buffers.hpp"
#include "kx_test/files.hpp"
#include "kx_test/process.hpp"
#include "kx_test/temp_dir.hpp"

namespace record_test {

namespace fs = std::filesystem;
namespace rec = kx_proto::recorder;
namespace rpc = kx_proto::rpc;
namespace st = kx_proto::state;
namespace audio = kx_engine::audio;
using kx_engine::ipc::Level;
using kx_engine::record::Effects;
using kx_engine::record::LogFn;
using kx_engine::record::Instant;
using kx_engine::record::RecRt;
using namespace std::chrono_literals;

using kx_test::quote;
using kx_test::run;
using kx_test::Run;


// `flac -t` passes.
inline bool flac_ok(const fs::path& file, std::string* out = nullptr) {
    const Run r = run("flac -s -t " + quote(file));
    if (out) *out = r.output;
    return r.status == 0;
}

// The file decoded by the reference decoder: interleaved 24-bit samples.
inline std::vector<std::int32_t> decode(const fs::path& file) {
    const fs::path raw = file.string() + ".raw";
    const Run r = run("flac -s -d -f --force-raw-format --endian=little --sign=signed -o " + quote(raw) + " " +
                      quote(file));
    std::vector<std::int32_t> out;
    if (r.status != 0) return out;
    const std::string bytes = kx_test::slurp(raw);
    for (std::size_t i = 0; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t u = std::uint8_t(bytes[i]) | std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 |
                                std::uint32_t(std::uint8_t(bytes[i + 2])) << 16;
        out.push_back(static_cast<std::int32_t>(u << 8) >> 8);
    }
    fs::remove(raw);
    return out;
}

// The known signal of a line's channel: a 24-bit value per frame that a
// 32-bit float carries exactly.
inline std::int32_t signal(std::uint32_t line_id, std::size_t channel, std::uint64_t frame) {
    const std::int64_t v = std::int64_t((frame * (37 + 11 * channel) + line_id * 100003) % 4000001) - 2000000;
    return static_cast<std::int32_t>(v);
}

// The audio thread's part of a take: taps every line of the tap with its
// known signal and completes blocks.
struct FakeAudio {
    // Feeds `frames` frames in blocks of `block`, starting at the signal's
    // frame `from`; every line's source has `channels[line]` channels.
    static void feed(RecRt& tap, std::uint64_t from, std::size_t frames, std::size_t block = 512) {
        kx_mixer::buffers::Planar src(8, kx_mixer::buffers::kMaxFrames);
        const kx_mixer::record::GainRamp unity;
        std::size_t done = 0;
        while (done < frames) {
            const std::size_t n = std::min(block, frames - done);
            tap.begin_block(n);
            for (std::size_t l = 0; l < tap.lines().size(); ++l) {
                const auto& line = tap.lines()[l];
                for (std::size_t c = 0; c < line.channels; ++c)
                    for (std::size_t i = 0; i < n; ++i)
                        src.channel(c)[i] = float(signal(line.id, c, from + done + i)) / 8388608.0f;
                tap.tap(l, src, line.channels, std::nullopt, n);
                tap.mix(src, line.channels, std::nullopt, n);
            }
            tap.finish(n, unity);
            done += n;
        }
    }
};

class Rig {
public:
    Rig() {
        fs::create_directories(takes);
        takes = fs::canonical(takes);
        state = kx_engine::control::initial_state(kx_config::files::Settings{});
        state.engine.sample_rate = 48000;
        state.strips.emplace(1u, st::Strip::make("Vox", st::Source{"wasapi:capture:mic", {0}}, "#FF0000"));
        state.strips.emplace(2u, st::Strip::make("Keys", st::Source{"wasapi:capture:line", {0, 1}}, "#00FF00"));
        state.strips.emplace(3u, st::Strip::make("Gtr", st::Source{"wasapi:capture:line", {1}}, "#0000FF"));
        state.buses.emplace(1u, st::Bus::make("A1", 2));
        make();
    }

    void make(std::optional<std::optional<std::string>> default_folder = std::nullopt) {
        kx_engine::record::RecorderOptions o;
        o.config_dir = dir.path();
        o.drive_kind = [this](std::string_view) { return drive.load(); };
        o.free_space = [this](std::string_view path) -> kx_proto::Result<std::uint64_t, std::error_code> {
            {
                std::lock_guard l(m);
                asked.emplace_back(path);
            }
            if (free_fails.load()) return kx_proto::Err(std::make_error_code(std::errc::io_error));
            return free.load();
        };
        o.levels = levels;
        o.now = [this] { return now; };
        o.log = [this](Level level, std::string_view line) {
            std::lock_guard l(m);
            log.emplace_back(level, std::string(line));
        };
        o.default_folder = default_folder ? *default_folder : std::optional<std::string>(takes.string());
        recorder = std::make_unique<kx_engine::record::Recorder>(std::move(o));
        recorder->init_state(state.recorder, takes.string());
    }

    void select(std::vector<st::Target> sources, rec::RecorderMode mode) {
        state.recorder.selection.sources = std::move(sources);
        state.recorder.selection.mode = mode;
    }

    // Starts a take; the tap is the fake audio thread's.
    std::unique_ptr<RecRt> start() {
        auto r = recorder->start(state, true);
        EXPECT_TRUE(r) << (r ? "" : r.error().error.message);
        if (!r) return nullptr;
        return std::move(*r);
    }

    // Polls until the take has ended (the writer runs on its own thread);
    // the effects of every poll, in order.
    Effects finish() {
        Effects all;
        for (int i = 0; i < 20000 && recorder->has_take(); ++i) {
            Effects e = recorder->poll(state);
            for (auto& x : e) all.push_back(std::move(x));
            if (recorder->has_take()) std::this_thread::sleep_for(1ms);
        }
        EXPECT_FALSE(recorder->has_take()) << "the take did not end";
        return all;
    }

    // The notices among effects.
    static std::vector<rpc::Notice> notices(const Effects& effects) {
        std::vector<rpc::Notice> out;
        for (const auto& e : effects)
            if (const auto* n = e.as_notice()) out.push_back(*n);
        return out;
    }

    fs::path file(std::size_t i) const { return takes / state.recorder.take->files.at(i).name; }

    bool logged(Level level, std::string_view line) {
        std::lock_guard l(m);
        for (const auto& [lv, text] : log)
            if (lv == level && text == line) return true;
        return false;
    }

    kx_test::TempDir dir;
    fs::path takes = dir / "takes";
    Instant now = Instant{} + 1000s;
    std::atomic<std::uint64_t> free{std::uint64_t(500) << 30};
    std::atomic<bool> free_fails{false};
    std::atomic<kx_recorder::folder::DriveKind> drive{kx_recorder::folder::DriveKind::Local};
    std::shared_ptr<kx_engine::ipc::RecorderLevels> levels = std::make_shared<kx_engine::ipc::RecorderLevels>();
    std::mutex m;
    std::vector<std::string> asked;
    std::vector<std::pair<Level, std::string>> log;
    st::EngineState state;
    std::unique_ptr<kx_engine::record::Recorder> recorder;
};

}  // namespace record_test
