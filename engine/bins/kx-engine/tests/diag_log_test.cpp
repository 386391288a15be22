/*
 * Covers RotatingFile, format_line and the Logger. RotatingFile is a size-capped engine.log with
 * numbered older copies, and the Logger hands lines to a writer thread through a bounded queue.
 * CollectSink keeps each write in memory and can stall the writer inside one write. That lets a
 * test fill the queue while the writer is stuck, then release it and check what reached the sink.
 * Each file test works in its own temporary folder, which is removed when the test ends.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "kx_engine/diag/log.hpp"
#include "kx_engine/diag/rotating_file.hpp"
#include "kx_engine/ipc.hpp"

namespace diag = kx_engine::diag;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// mkdtemp replaces the XXXXXX in place, so the template must be a writable string. Removal passes
// an error_code so a failure does not throw from the destructor.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "kx-diag-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

diag::RotatingFile open_log(const fs::path& folder, std::uint64_t max, std::uint64_t keep) {
    auto r = diag::RotatingFile::open(folder, max, keep);
    EXPECT_TRUE(r) << r.error().message();
    return std::move(*r);
}

// Collects what the writer thread writes; can hold the writer inside a
// write until released, like a stalled disk.
struct Collected {
    std::mutex m;
    std::vector<std::string> lines;
    bool hold = false;
    std::promise<void> entered;
    std::shared_future<void> release;
};

class CollectSink final : public diag::LineSink {
public:
    explicit CollectSink(std::shared_ptr<Collected> c) : c_(std::move(c)) {}
    // The line is recorded under the lock before any stall, so the stalled line is already
    // counted. The wait happens outside the lock.
    kx_proto::Result<void, std::error_code> write_all(std::string_view bytes) override {
        bool hold;
        {
            std::lock_guard lk(c_->m);
            c_->lines.emplace_back(bytes);
            hold = std::exchange(c_->hold, false);
        }
        if (hold) {
            c_->entered.set_value();
            c_->release.wait();
        }
        return {};
    }

private:
    std::shared_ptr<Collected> c_;
};

// The message part of a formatted line.
std::string message_of(const std::string& line) {
    auto colon = line.find(": ");
    return line.substr(colon + 2, line.size() - colon - 3);
}

}  // namespace

TEST(RotatingFile, RenamesTheChainWhenTheNextLineWouldPassTheLimit) {
    TempDir d;
    put(d.path / "engine.1.log", "one");
    put(d.path / "engine.2.log", "two");
    put(d.path / "engine.log", std::string(90, 'x'));
    auto f = open_log(d.path, 100, 3);
    EXPECT_EQ(f.size(), 90u);

    ASSERT_TRUE(f.write_all("0123456789"));  // exactly 100: no rotation yet
    ASSERT_TRUE(f.write_all("a line\n"));
    EXPECT_EQ(slurp(d.path / "engine.2.log"), "one");
    EXPECT_EQ(slurp(d.path / "engine.1.log"), std::string(90, 'x') + "0123456789");
    EXPECT_EQ(slurp(d.path / "engine.log"), "a line\n");
    EXPECT_FALSE(fs::exists(d.path / "engine.3.log"));
    EXPECT_EQ(f.size(), 7u);
}

// Keep 10 allows engine.log plus engine.1 to engine.9. Every copy shifts up one, and copy 9, which
// would become engine.10, is dropped.
TEST(RotatingFile, FullLogWithNineCopiesShiftsEveryCopyAndDropsTheOldest) {
    TempDir d;
    const std::uint64_t limit = 5 * 1024 * 1024;
    put(d.path / "engine.log", std::string(limit, 'L'));
    for (int i = 1; i <= 9; ++i) put(d.path / ("engine." + std::to_string(i) + ".log"), "copy " + std::to_string(i));
    auto f = open_log(d.path, limit, 10);

    ASSERT_TRUE(f.write_all("first line after rotation\n"));
    EXPECT_EQ(fs::file_size(d.path / "engine.1.log"), limit);
    for (int i = 2; i <= 9; ++i)
        EXPECT_EQ(slurp(d.path / ("engine." + std::to_string(i) + ".log")), "copy " + std::to_string(i - 1));
    EXPECT_FALSE(fs::exists(d.path / "engine.10.log"));
    EXPECT_EQ(slurp(d.path / "engine.log"), "first line after rotation\n");
}

// With a single file there is nowhere to rename. The 9 bytes plus 4 more would pass 10, so
// engine.log is emptied before "abc\n".
TEST(RotatingFile, KeepOneTruncatesInPlace) {
    TempDir d;
    auto f = open_log(d.path, 10, 0);  // raised to 1
    ASSERT_TRUE(f.write_all("12345678\n"));
    ASSERT_TRUE(f.write_all("abc\n"));
    EXPECT_EQ(slurp(d.path / "engine.log"), "abc\n");
    EXPECT_FALSE(fs::exists(d.path / "engine.1.log"));
}

// An empty file takes a line longer than the limit whole. Only the next write, which passes the
// limit, rotates.
TEST(RotatingFile, EmptyFileTakesALongLineWholeAndRotatesBeforeTheNext) {
    TempDir d;
    auto f = open_log(d.path, 10, 2);
    const std::string longer(25, 'z');
    ASSERT_TRUE(f.write_all(longer));
    EXPECT_EQ(slurp(d.path / "engine.log"), longer);
    ASSERT_TRUE(f.write_all("x"));
    EXPECT_EQ(slurp(d.path / "engine.1.log"), longer);
    EXPECT_EQ(slurp(d.path / "engine.log"), "x");
}

// Only names with a dashed date of exact length between "engine." and ".log" are deleted. Numbered
// copies and near misses stay.
TEST(RotatingFile, OpeningCreatesTheFolderAndDeletesOnlyDatedFiles) {
    TempDir d;
    const fs::path folder = d.path / "Library" / "Logs" / "Lumentaris";
    fs::create_directories(folder);
    for (const char* name : {"engine.2024-01-31.log", "engine.3.log", "engine.2024_01_31.log", "engine.2024-01-3.log"})
        put(folder / name, "old");
    auto f = open_log(folder, 100, 10);
    EXPECT_FALSE(fs::exists(folder / "engine.2024-01-31.log"));
    EXPECT_TRUE(fs::exists(folder / "engine.3.log"));
    EXPECT_TRUE(fs::exists(folder / "engine.2024_01_31.log"));  // no dash at the twelfth place
    EXPECT_TRUE(fs::exists(folder / "engine.2024-01-3.log"));   // 20 characters
    EXPECT_TRUE(fs::exists(folder / "engine.log"));

    TempDir other;
    put(other.path / "file", "");
    // The folder cannot be created under a regular file, so open fails.
    EXPECT_FALSE(diag::RotatingFile::open(other.path / "file" / "logs", 100, 10));
}

TEST(RotatingFile, AnUnrenamableLogIsTruncatedWithAOneTimeNote) {
    TempDir d;
    // A non-empty folder in the place of the first copy defeats both the
    // rename and the copy.
    fs::create_directories(d.path / "engine.1.log" / "blocker");
    // 17 bytes fit under 20. "next\n" would pass it, the rename fails, and the file is truncated
    // with the note written first. The size counts the note.
    auto f = open_log(d.path, 20, 2);
    ASSERT_TRUE(f.write_all("0123456789012345\n"));
    ASSERT_TRUE(f.write_all("next\n"));
    const std::string note =
        "log rotation: engine.log is held open by another program, so it cannot be renamed; rotated by truncating "
        "it (and could not be copied; its content was dropped)\n";
    EXPECT_EQ(slurp(d.path / "engine.log"), note + "next\n");
    EXPECT_EQ(f.size(), note.size() + 5);

    // note + 5 + 13 bytes would pass 20, so it rotates again, and the note is written only the
    // first time.
    ASSERT_TRUE(f.write_all("a third line\n"));  // rotates again, without the note
    EXPECT_EQ(slurp(d.path / "engine.log"), "a third line\n");
}

// The layout is a UTC stamp with microseconds and Z, the level, the module, ": ", the message and
// a newline.
TEST(LogLines, LayoutIsStampLevelModuleMessage) {
    std::chrono::system_clock::time_point at{std::chrono::microseconds(1'781'300'203'000'123LL)};
    EXPECT_EQ(diag::format_line(at, diag::Level::Info, "kx_engine::main", "kx-engine stopped"),
              "2026-06-12T21:36:43.000123Z INFO kx_engine::main: kx-engine stopped\n");
    // The stamp is 27 characters and a space, so index 28 starts at the level.
    EXPECT_EQ(diag::format_line(at, diag::Level::Debug, "m", "x").substr(28), "DEBUG m: x\n");
}

TEST(Logger, ABlockedWriterNeverBlocksALogCall) {
    auto c = std::make_shared<Collected>();
    std::promise<void> release;
    c->hold = true;
    c->release = release.get_future().share();
    auto entered = c->entered.get_future();
    diag::Logger logger(std::make_unique<CollectSink>(c), 16);

    logger.log(diag::Level::Info, "t", "line 0");
    ASSERT_EQ(entered.wait_for(10s), std::future_status::ready);  // the writer is now stuck in the disk

    // Another thread (the control loop, say) keeps logging: every call returns.
    auto burst = std::async(std::launch::async, [&] {
        for (int i = 1; i <= 1000; ++i) logger.log(diag::Level::Info, "t", "line " + std::to_string(i));
    });
    ASSERT_EQ(burst.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(logger.dropped_total(), 1000u - 16u);

    release.set_value();
    logger.stop();
    std::vector<std::string> got;
    for (const auto& l : c->lines) got.push_back(message_of(l));
    ASSERT_EQ(got.size(), 1u + 16u + 1u);
    for (int i = 0; i <= 16; ++i) EXPECT_EQ(got[std::size_t(i)], "line " + std::to_string(i));
    EXPECT_EQ(got.back(), "log queue full: 984 lines dropped");
    EXPECT_NE(c->lines.back().find(" WARN kx_engine::diag: "), std::string::npos);
}

// Destroying the guard writes out every queued line: 4 × 500 + 1 = 2001. ipc_log gives the ipc
// layer's log calls their place in the same queue.
TEST(Logger, ReleasingTheGuardWritesOutEveryQueuedLine) {
    auto c = std::make_shared<Collected>();
    {
        auto guard = diag::install(std::make_unique<CollectSink>(c), 100000);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < 500; ++i)
                    diag::info("kx_engine::test", std::to_string(t) + ":" + std::to_string(i));
            });
        for (auto& th : threads) th.join();
        diag::ipc_log()(kx_engine::ipc::Level::Warn, "kx_engine::ipc", "engine pipe reclaimed");
    }
    ASSERT_EQ(c->lines.size(), 2001u);
    // Each thread's lines keep their order.
    std::vector<int> next(4, 0);
    // Threads may interleave, but each thread's numbers must rise one by one. The first character
    // is the single-digit thread index.
    for (std::size_t i = 0; i + 1 < c->lines.size(); ++i) {
        auto m = message_of(c->lines[i]);
        int t = m[0] - '0';
        EXPECT_EQ(m, std::to_string(t) + ":" + std::to_string(next[std::size_t(t)]++));
    }
    EXPECT_NE(c->lines.back().find(" WARN kx_engine::ipc: engine pipe reclaimed\n"), std::string::npos);

    // With no logger installed, lines go nowhere and nothing fails.
    diag::info("kx_engine::test", "dropped");
    EXPECT_EQ(c->lines.size(), 2001u);
}

// A 200-byte limit with keep 5 rotates several times over ten lines. engine.log plus four copies
// are read oldest first, and every line must be in one of them.
TEST(Logger, FileSinkRotatesThroughTheWriter) {
    TempDir d;
    {
        auto guard = diag::install(std::make_unique<diag::FileSink>(open_log(d.path, 200, 5)));
        for (int i = 0; i < 10; ++i) diag::warn("kx_engine::test", "line " + std::to_string(i));
    }
    std::string all = slurp(d.path / "engine.4.log") + slurp(d.path / "engine.3.log") + slurp(d.path / "engine.2.log") + slurp(d.path / "engine.1.log") + slurp(d.path / "engine.log");
    for (int i = 0; i < 10; ++i) EXPECT_NE(all.find("kx_engine::test: line " + std::to_string(i) + "\n"), std::string::npos);
    EXPECT_LE(fs::file_size(d.path / "engine.log"), 200u);
}
