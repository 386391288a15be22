// A process killed at any moment while it saves leaves every file whole: the
// old version or the new one, never a torn mix.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include "kx_config/files/mix.hpp"
#include "kx_config/files/write.hpp"
#include "kx_config/profiles/store.hpp"
#include "kx_proto/model.hpp"
#include "kx_test/temp_dir.hpp"
#include "kx_test/files.hpp"

namespace fs = std::filesystem;
using namespace kx_config;

namespace {

using kx_test::slurp;

// Saves the versions in turn, forever, telling the parent after each round.
[[noreturn]] void save_forever(const fs::path& dir, const std::vector<files::Mix>& versions, int progress) {
    // Each round writes state.json and saves the same profile "Podcast" into a store under
    // dir/profiles, so a kill can land in either kind of save.
    const profiles::ProfileStore store(dir / "profiles");
    for (std::size_t i = 0;; ++i) {
        // Cycling by i modulo the count makes each round write a different version from the one
        // before.
        const files::Mix& m = versions[i % versions.size()];
        (void)files::write_atomic(dir / "state.json", files::to_file_json(m));
        (void)store.save("Podcast", m, true, {});
        // Sends one byte per finished round. If the parent is gone the write fails, and _exit ends
        // the child without running exit handlers inherited from the test process.
        const char one = 1;
        if (::write(progress, &one, 1) != 1) ::_exit(1);
    }
}

}  // namespace

TEST(KillWhileSaving, EveryFileLeftIsOneOfTheVersionsWritten) {
    kx_test::TempDir dir;
    std::vector<files::Mix> versions;
    files::Mix base = files::Mix::from_state(kx_proto::model::demo_state());
    for (int v = 0; v < 4; ++v) {
        // The versions differ only in strip 1: fader 0, -10, -20 and -30 dB, and names "version 0"
        // to "version 3".
        base.strips.at(1).fader_db = -10.0f * static_cast<float>(v);
        base.strips.at(1).name = "version " + std::to_string(v);
        versions.push_back(base);
    }
    // Works on a copy and clears saved_at and name, so only the mix content decides the match.
    auto is_version = [&](files::Mix m) {
        m.saved_at.clear();
        m.name.reset();
        for (const auto& v : versions)
            if (v == m) return true;
        return false;
    };

    constexpr int kRounds = 10;
    // A fixed seed repeats the same round counts and sleeps on every run.
    std::mt19937 rng(12345);
    int kills = 0;
    for (int round = 0; round < kRounds; ++round) {
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            save_forever(dir.path(), versions, pipe_fds[1]);
        }
        ::close(pipe_fds[1]);
        // Let the child finish a few rounds, then kill it somewhere inside
        // the next one.
        const int rounds = std::uniform_int_distribution<int>(1, 2)(rng);
        char sink[3];
        // Asks for one or two bytes. A pipe read may return fewer, so this waits for at least one
        // finished round, and it fails on end of file if the child is already gone.
        ASSERT_EQ(::read(pipe_fds[0], sink, static_cast<std::size_t>(rounds)) > 0, true);
        ::usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(0, 3000)(rng)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(pipe_fds[0]);
        // Only a death by SIGKILL counts, so the final check fails if the child ever stopped on
        // its own before being killed.
        kills += WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;

        SCOPED_TRACE("round " + std::to_string(round));
        const std::string state_text = slurp(dir / "state.json");
        auto parsed_state = files::parse_mix(state_text);
        ASSERT_TRUE(parsed_state) << parsed_state.error();
        EXPECT_TRUE(is_version(parsed_state->mix));

        // A fresh store reads the folder the way the next start would.
        const profiles::ProfileStore store(dir / "profiles");
        const auto listing = store.list({});
        ASSERT_EQ(listing.summaries.size(), 1u);
        // gtest evaluates the streamed message only on failure, so invalid is dereferenced only
        // when it holds a reason.
        EXPECT_FALSE(listing.summaries[0].invalid) << *listing.summaries[0].invalid;
        auto loaded = store.load("Podcast");
        ASSERT_TRUE(loaded) << loaded.error().display();
        EXPECT_TRUE(is_version(*loaded));
    }
    EXPECT_EQ(kills, kRounds);
}
