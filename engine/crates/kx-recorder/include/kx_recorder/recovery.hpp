#pragma once
// Recovery of a take that a crash cut off: the journal it left names the
// take's folder and files; `recover` finds each file by identity, repairs it
// and removes the journal. It runs once per start on the "rec-recovery"
// thread (`start_recovery`), opens its own descriptors and shares nothing
// with the controller until its result is joined.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kx_proto/result.hpp"
#include "kx_recorder/journal.hpp"

namespace kx_recorder::journal {

struct RepairedFile {
    std::string name;
    std::uint64_t samples = 0;  // per channel, kept by the repair
    friend bool operator==(const RepairedFile&, const RepairedFile&) = default;
};

struct SkippedFile {
    std::string name;
    std::string reason;
    friend bool operator==(const SkippedFile&, const SkippedFile&) = default;
};

// The result of one recovery.
struct Recovery {
    enum class Kind : std::uint8_t {
        Nothing,  // no journal was found
        Invalid,  // the journal failed a check and was renamed to `renamed_to`
        Done,     // the files were repaired or skipped
    };
    Kind kind = Kind::Nothing;
    std::filesystem::path journal;  // the journal this result is of
    std::filesystem::path renamed_to;
    std::vector<RepairedFile> repaired;  // journal order
    std::vector<SkippedFile> skipped;    // journal order
    // The take's folder could not be reached, so every file was skipped and
    // the journal stays for the next start (an unplugged drive comes back).
    bool journal_kept = false;

    friend bool operator==(const Recovery&, const Recovery&) = default;
};

// Repairs the take that the journal at `path` names. Never fails as a whole:
// every problem ends in Invalid or in a skipped file. `now` names a renamed
// journal.
Recovery recover(const std::filesystem::path& path, std::chrono::system_clock::time_point now);
Recovery recover(const std::filesystem::path& path);

// Recovers every journal waiting beside `path` (set aside while a new take
// needed the name, by number) and then the one at `path`; journals that
// were not there give no result.
std::vector<Recovery> recover_all(const std::filesystem::path& path, std::chrono::system_clock::time_point now);

// The "rec-recovery" thread and its result.
class RecoveryTask {
public:
    RecoveryTask() = default;
    RecoveryTask(RecoveryTask&&) noexcept = default;
    RecoveryTask& operator=(RecoveryTask&&) noexcept;
    RecoveryTask(const RecoveryTask&) = delete;
    RecoveryTask& operator=(const RecoveryTask&) = delete;
    // Joins a thread still running.
    ~RecoveryTask();

    // Main thread: true once the thread has produced its result (or failed).
    bool finished() const;
    // Main thread: waits for the thread and takes its results (one per
    // journal, as `recover_all` gives them); the error is the failure text
    // of a thread that threw ("panicked"). Call once.
    kx_proto::Result<std::vector<Recovery>, std::string> join();

private:
    friend kx_proto::Result<std::optional<RecoveryTask>, std::string> start_recovery(
        const std::filesystem::path& path);
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// Starts "rec-recovery" on the journal at `path` and those set aside beside
// it. No task (and no thread) when there is none; the error is the system's
// text when the thread cannot be started, and the journals then stay for
// the next start.
kx_proto::Result<std::optional<RecoveryTask>, std::string> start_recovery(const std::filesystem::path& path);

}  // namespace kx_recorder::journal
