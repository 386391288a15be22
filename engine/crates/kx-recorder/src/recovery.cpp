/*
 * Repairs interrupted takes at startup. Each journal is read, every file it lists is reopened by
 * id and checked to be the same file under the same name before flac::repair runs on it, and the
 * journal is then unlinked, or renamed aside when it cannot be read. recover_all handles the
 * pending journals in number order and then the main one. RecoveryTask runs that pass on its own
 * thread and hands the result back through a shared State, which the thread fills before it sets
 * done.
 */
#include "kx_recorder/recovery.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <variant>

#include "kx_recorder/fd.hpp"
#include "kx_recorder/folder.hpp"
#include "kx_recorder/repair.hpp"

namespace kx_recorder::journal {
using kx_proto::Err;

namespace {

// Undoes id_of's byte order: bytes 34 12 00 00 00 00 00 00 give 0x1234.
std::uint64_t file_number(const std::array<std::uint8_t, 16>& id) {
    std::uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = (n << 8) | id[static_cast<std::size_t>(i)];
    return n;
}

// Repairs one file of the journal: the skip reason, or the samples kept.
std::variant<std::string, std::uint64_t> repair_one(const folder::Folder& dir, const JournalFile& file) {
    const auto id = decode_id(file.id);
    if (!id) return std::string("file id mismatch");  // checked when read; kept for safety
    const std::uint64_t number = file_number(*id);

    auto opened = dir.open_by_id(number);
    if (!opened) return "not found by id: " + opened.error().message;
    const Fd fd = std::move(*opened);

    struct ::stat st{};
    if (::fstat(fd.get(), &st) != 0) return IoError::from_errno(errno).message;

    // The id's last eight bytes must be zero, as id_of writes them, and both volume and inode must
    // match.
    bool same = volume_of(st) == file.volume && static_cast<std::uint64_t>(st.st_ino) == number;
    for (std::size_t i = 8; i < 16; ++i) same = same && (*id)[i] == 0;
    if (!same) return std::string("file id mismatch");
    // The file must still be the one the take named: a file renamed since,
    // or a name now given to another file, is left alone.
    if (!dir.has_entry(file.name, number)) return std::string("file name mismatch");

    // Only a file that passed every identity check is repaired; a file that turns out not to be
    // this engine's recording is skipped, not changed.
    auto repaired = flac::repair(fd.get());
    if (!repaired) return repaired.error().message;
    if (std::holds_alternative<flac::NotOurs>(*repaired)) return std::string("not a recording of this engine");
    (void)::fsync(fd.get());
    return std::get<flac::Repaired>(*repaired).samples;
}

}  // namespace

// When nothing is at the path, returns before setting kind; recover_all drops results whose kind
// is Nothing.
Recovery recover(const std::filesystem::path& path, std::chrono::system_clock::time_point now) {
    Recovery out;
    out.journal = path;
    struct ::stat st{};
    if (::stat(path.c_str(), &st) != 0) return out;

    // An unreadable journal is moved to its corrupt name so the next start does not meet it again.
    auto journal = read_journal(path);
    if (!journal) {
        out.kind = Recovery::Kind::Invalid;
        out.renamed_to = corrupt_path(path, now);
        (void)std::rename(path.c_str(), out.renamed_to.c_str());
        return out;
    }

    out.kind = Recovery::Kind::Done;
    auto dir = folder::Folder::reopen(journal->folder);
    if (!dir) {
        for (const auto& f : journal->files) out.skipped.push_back({f.name, dir.error().message});
        // The folder may come back (a drive plugged in again): the journal
        // stays so that the next start can still repair the take.
        out.journal_kept = true;
        return out;
    }
    // Each file is handled on its own, so one skipped file does not stop the rest; the journal is
    // unlinked after the loop even when some files were skipped.
    for (const auto& f : journal->files) {
        auto result = repair_one(*dir, f);
        if (auto* samples = std::get_if<std::uint64_t>(&result)) {
            out.repaired.push_back({f.name, *samples});
        } else {
            out.skipped.push_back({f.name, std::get<std::string>(std::move(result))});
        }
    }
    (void)::unlink(path.c_str());
    return out;
}

Recovery recover(const std::filesystem::path& path) { return recover(path, std::chrono::system_clock::now()); }

// Pending journals go first, lowest number first, and the main path last, so the newest journal is
// handled after the older ones.
std::vector<Recovery> recover_all(const std::filesystem::path& path, std::chrono::system_clock::time_point now) {
    std::vector<std::filesystem::path> journals = pending_journals(path);
    journals.push_back(path);
    std::vector<Recovery> out;
    for (const auto& j : journals) {
        Recovery r = recover(j, now);
        if (r.kind != Recovery::Kind::Nothing) out.push_back(std::move(r));
    }
    return out;
}

// result is set only when recover_all returns and failure only when it throws; done is stored with
// release after both, pairing with the acquire load in finished.
struct RecoveryTask::State {
    std::atomic<bool> done{false};
    std::optional<std::vector<Recovery>> result;
    std::string failure;
};

// Joins its own thread before taking over the other one, because move-assigning into a joinable
// std::thread calls std::terminate.
RecoveryTask& RecoveryTask::operator=(RecoveryTask&& o) noexcept {
    if (this != &o) {
        if (thread_.joinable()) thread_.join();
        state_ = std::move(o.state_);
        thread_ = std::move(o.thread_);
    }
    return *this;
}

RecoveryTask::~RecoveryTask() {
    if (thread_.joinable()) thread_.join();
}

bool RecoveryTask::finished() const { return state_ && state_->done.load(std::memory_order_acquire); }

// Moving state_ out means a second join reports that no recovery was started; a missing result
// with no failure text is reported as "panicked".
kx_proto::Result<std::vector<Recovery>, std::string> RecoveryTask::join() {
    if (thread_.joinable()) thread_.join();
    if (!state_) return Err(std::string("no recovery was started"));
    const std::shared_ptr<State> state = std::move(state_);
    if (!state->result) return Err(state->failure.empty() ? std::string("panicked") : state->failure);
    return std::move(*state->result);
}

// Returns an empty optional when neither the main journal nor any pending one exists. The thread
// holds its own shared_ptr to State, so the State lives on while the task is moved.
kx_proto::Result<std::optional<RecoveryTask>, std::string> start_recovery(const std::filesystem::path& path) {
    struct ::stat st{};
    if (::stat(path.c_str(), &st) != 0 && pending_journals(path).empty()) return std::optional<RecoveryTask>{};
    RecoveryTask task;
    task.state_ = std::make_shared<RecoveryTask::State>();
    try {
        task.thread_ = std::thread([state = task.state_, path] {
            ::pthread_setname_np(::pthread_self(), "rec-recovery");
            try {
                // Every exception is caught here, because one escaping a std::thread body would
                // call std::terminate.
                state->result = recover_all(path, std::chrono::system_clock::now());
            } catch (const std::exception& e) {
                state->failure = e.what();
            } catch (...) {
                state->failure = "panicked";
            }
            state->done.store(true, std::memory_order_release);
        });
    } catch (const std::system_error& e) {
        // std::thread reports a failure to start its thread as std::system_error.
        return Err(e.code().message());
    }
    return std::optional<RecoveryTask>(std::move(task));
}

}  // namespace kx_recorder::journal
