#pragma once
// The engine's one logger. Every thread hands its formatted lines to a
// bounded queue; the log writer thread alone writes them, to the rotating
// log file or to standard error, so no log call ever waits for the disk.
// The audio thread and the I/O callbacks never log.
//
//   auto guard = diag::install(std::make_unique<diag::FileSink>(std::move(file)));
//   diag::log(diag::Level::Info, "kx_engine::main", "kx-engine 0.3.2 starting (session 501)");
//   ...  // releasing `guard` last writes out every queued line
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "kx_engine/diag/rotating_file.hpp"
#include "kx_proto/result.hpp"

namespace kx_engine::ipc {
enum class Level;
}

namespace kx_engine::diag {

enum class Level { Error, Warn, Info, Debug };
std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG"

// One line as written: UTC time stamp with microseconds, level, module
// path, message, line break:
// "2026-12-12T21:56:43.000123Z INFO kx_engine::main: kx-engine stopped\n".
std::string format_line(std::chrono::system_clock::time_point at, Level level, std::string_view module,
                        std::string_view text);

// Where the writer thread puts the lines. Log writer thread only.
class LineSink {
public:
    virtual ~LineSink() = default;
    virtual kx_proto::Result<void, std::error_code> write_all(std::string_view bytes) = 0;
};

class FileSink final : public LineSink {
public:
    explicit FileSink(RotatingFile file) : file_(std::move(file)) {}
    kx_proto::Result<void, std::error_code> write_all(std::string_view bytes) override {
        return file_.write_all(bytes);
    }

private:
    RotatingFile file_;
};

// Standard error ("--log-stderr").
class StderrSink final : public LineSink {
public:
    kx_proto::Result<void, std::error_code> write_all(std::string_view bytes) override;
};

// The queue and its writer thread. A full queue drops the new line and
// counts it; the writer reports the count once it catches up.
class Logger {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    static constexpr std::size_t DEFAULT_CAPACITY = 8192;

    // Starts the log writer thread.
    explicit Logger(std::unique_ptr<LineSink> sink, std::size_t capacity = DEFAULT_CAPACITY, Clock now = {});
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    ~Logger();  // stop()

    // Any thread except the audio thread: formats and queues one line.
    void log(Level level, std::string_view module, std::string_view text);
    // Any thread but the log writer: returns once every line queued before
    // the call is written (at once when the writer has ended).
    void flush();
    // Main thread: writes out every line queued so far and joins the writer;
    // later lines are dropped.
    void stop();
    // Lines dropped so far because the queue was full.
    std::uint64_t dropped_total() const;

private:
    void run();
    void write_line(std::string_view line);

    std::unique_ptr<LineSink> sink_;
    std::size_t capacity_;
    Clock now_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::condition_variable written_cv_;
    std::deque<std::string> queue_;
    std::uint64_t queued_total_ = 0;   // lines ever queued
    std::uint64_t written_total_ = 0;  // of those, handed to the sink
    bool writer_ended_ = false;
    std::uint64_t dropped_pending_ = 0;  // not yet reported
    std::uint64_t dropped_total_ = 0;
    bool stopping_ = false;
    bool write_failed_ = false;  // writer thread: the first failure is told on standard error
    std::thread thread_;
};

// Holds the process logger; releasing it (last, at shut-down) writes out
// every queued line and stops the writer.
class Guard {
public:
    Guard() = default;
    explicit Guard(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}
    Guard(Guard&& o) noexcept = default;
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

private:
    std::shared_ptr<Logger> logger_;
};

// Main thread at start-up: makes `sink` the destination of every log line.
// Without an installed logger, lines are dropped (the engine runs without a
// log when its file cannot be opened).
[[nodiscard]] Guard install(std::unique_ptr<LineSink> sink, std::size_t capacity = Logger::DEFAULT_CAPACITY);

// Any thread except the audio thread.
void log(Level level, std::string_view module, std::string_view text);
inline void error(std::string_view module, std::string_view text) { log(Level::Error, module, text); }
inline void warn(std::string_view module, std::string_view text) { log(Level::Warn, module, text); }
inline void info(std::string_view module, std::string_view text) { log(Level::Info, module, text); }
inline void debug(std::string_view module, std::string_view text) { log(Level::Debug, module, text); }
// Any thread but the log writer: waits until every line logged so far is
// written, so that a message written straight to standard error after it
// comes after them.
void flush();

// The IPC wiring's log function (`kx_engine::ipc::LogFn`), feeding this
// logger.
std::function<void(ipc::Level, std::string_view, std::string_view)> ipc_log();

}  // namespace kx_engine::diag
