/*
 * Logs asynchronously. Each call stamps a line with UTC time and pushes it onto a bounded queue
 * under m_. One writer thread swaps out the whole queue and writes it to a LineSink without
 * holding the lock, then reports any lines dropped while the queue was full. flush waits for
 * everything queued before it; stop sets stopping_ and joins the thread. install publishes a
 * shared Logger as g_logger, and the Guard it returns unpublishes and stops it; the free log and
 * flush functions use whichever logger is current and do nothing when none is.
 */
#include "kx_engine/diag/log.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <pthread.h>
#include <unistd.h>

#include "kx_engine/ipc.hpp"

namespace kx_engine::diag {
namespace {

constexpr std::string_view MODULE = "kx_engine::diag";

// g_mu guards only the g_logger pointer; each Logger has its own lock for its queue.
std::mutex g_mu;
std::shared_ptr<Logger> g_logger;

// Returns a shared copy, so the logger stays alive for the whole call even if a Guard unpublishes
// it meanwhile.
std::shared_ptr<Logger> current() {
    std::lock_guard lk(g_mu);
    return g_logger;
}

void tell_stderr(const std::string& text) {
    std::string line = "kx-engine: " + text + "\n";
    // Last-resort report straight to descriptor 2; a short or failed write is ignored.
    [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
    }
    return "INFO";
}

std::string format_line(std::chrono::system_clock::time_point at, Level level, std::string_view module,
                        std::string_view text) {
    using namespace std::chrono;
    auto us = duration_cast<microseconds>(at.time_since_epoch()).count();
    // Floors for times before the epoch. Example: -1 µs gives secs 0 and frac -1, which becomes
    // frac 999999 and secs -1, printed as 1969-12-31T23:59:59.999999Z.
    std::time_t secs = std::time_t(us / 1000000);
    long frac = long(us % 1000000);
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    std::string line;
    line.reserve(48 + module.size() + text.size());
    line += stamp;
    line += ' ';
    line += level_name(level);
    line += ' ';
    line += module;
    line += ": ";
    line += text;
    line += '\n';
    return line;
}

// Retries after EINTR and after partial writes; a write that takes zero bytes becomes
// write_zero_error.
kx_proto::Result<void, std::error_code> StderrSink::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(2, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return kx_proto::Err(std::error_code(errno, std::generic_category()));
        }
        if (n == 0) return kx_proto::Err(write_zero_error());
        bytes.remove_prefix(std::size_t(n));
    }
    return {};
}

Logger::Logger(std::unique_ptr<LineSink> sink, std::size_t capacity, Clock now)
    : sink_(std::move(sink)), capacity_(capacity < 1 ? 1 : capacity), now_(std::move(now)) {
    if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
    // The thread captures this; stop joins it before any member is destroyed.
    thread_ = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "log-writer");
        try {
            run();
        } catch (const std::exception& e) {
            tell_stderr(std::string("log writer panicked: ") + e.what());
        } catch (...) {
            tell_stderr("log writer panicked");
        }
        {
            std::lock_guard lk(m_);
            writer_ended_ = true;
        }
        written_cv_.notify_all();
    });
}

Logger::~Logger() { stop(); }

void Logger::log(Level level, std::string_view module, std::string_view text) {
    // Formatting happens before the lock is taken, so the locked section is only the push.
    std::string line = format_line(now_(), level, module, text);
    {
        std::lock_guard lk(m_);
        // After stop, lines are discarded without being counted as dropped.
        if (stopping_) return;
        // A full queue discards the line. It is counted twice: as pending, for the writer's next
        // warning, and in the lifetime total.
        if (queue_.size() >= capacity_) {
            ++dropped_pending_;
            ++dropped_total_;
            return;
        }
        queue_.push_back(std::move(line));
        ++queued_total_;
    }
    cv_.notify_one();
}

void Logger::flush() {
    std::unique_lock lk(m_);
    // Snapshotting queued_total_ means flush waits only for lines queued before the call, not for
    // later ones.
    const std::uint64_t target = queued_total_;
    written_cv_.wait(lk, [&] { return written_total_ >= target || writer_ended_; });
}

void Logger::stop() {
    {
        std::lock_guard lk(m_);
        stopping_ = true;
    }
    cv_.notify_one();
    // The joinable check makes a second stop, such as the one from the destructor, do nothing.
    if (thread_.joinable()) thread_.join();
}

std::uint64_t Logger::dropped_total() const {
    std::lock_guard lk(m_);
    return dropped_total_;
}

void Logger::run() {
    std::deque<std::string> batch;
    std::unique_lock lk(m_);
    for (;;) {
        // Wakes for new lines, a pending drop count or stop. On stop the queue is still drained
        // before returning.
        cv_.wait(lk, [&] { return !queue_.empty() || dropped_pending_ > 0 || stopping_; });
        if (queue_.empty() && dropped_pending_ == 0 && stopping_) return;
        // Takes the whole queue in one swap and leaves the empty, just-cleared batch in its place.
        batch.swap(queue_);
        std::uint64_t dropped = std::exchange(dropped_pending_, 0);
        lk.unlock();
        // The lost lines came after those of the batch, which were queued
        // first, so the count follows them.
        for (const auto& line : batch) write_line(line);
        const std::uint64_t written = batch.size();
        batch.clear();
        if (dropped > 0)
            write_line(format_line(now_(), Level::Warn, MODULE,
                                   "log queue full: " + std::to_string(dropped) + " lines dropped"));
        lk.lock();
        // Only batch lines count toward written_total_; the drop warning is not counted, which
        // matches queued_total_.
        written_total_ += written;
        written_cv_.notify_all();
    }
}

void Logger::write_line(std::string_view line) {
    auto r = sink_->write_all(line);
    // Only the first failure is reported, so a broken sink does not flood stderr; lines that fail
    // later are lost.
    if (!r && !write_failed_) {
        write_failed_ = true;
        tell_stderr("log write failed: " + r.error().message());
    }
}

// Moving the current logger into old makes old's destructor unpublish and stop it before o's
// logger is taken.
Guard& Guard::operator=(Guard&& o) noexcept {
    if (this != &o) {
        Guard old(std::move(*this));
        logger_ = std::move(o.logger_);
    }
    return *this;
}

Guard::~Guard() {
    if (!logger_) return;
    {
        std::lock_guard lk(g_mu);
        // Unpublishes only if the global still points to this logger, so a later install stays in
        // place.
        if (g_logger == logger_) g_logger.reset();
    }
    // Stopped outside g_mu, so joining the writer never blocks threads calling current().
    logger_->stop();
}

Guard install(std::unique_ptr<LineSink> sink, std::size_t capacity) {
    auto logger = std::make_shared<Logger>(std::move(sink), capacity);
    std::lock_guard lk(g_mu);
    // A new install replaces the global; the earlier Guard still owns and stops its own logger.
    g_logger = logger;
    return Guard(std::move(logger));
}

void log(Level level, std::string_view module, std::string_view text) {
    if (auto l = current()) l->log(level, module, text);
}

void flush() {
    if (auto l = current()) l->flush();
}

std::function<void(ipc::Level, std::string_view, std::string_view)> ipc_log() {
    return [](ipc::Level level, std::string_view module, std::string_view text) {
        // Levels map one to one; a value outside the listed cases falls back to Info.
        Level l = Level::Info;
        switch (level) {
            case ipc::Level::Error: l = Level::Error; break;
            case ipc::Level::Warn: l = Level::Warn; break;
            case ipc::Level::Info: l = Level::Info; break;
            case ipc::Level::Debug: l = Level::Debug; break;
        }
        log(l, module, text);
    };
}

}  // namespace kx_engine::diag
