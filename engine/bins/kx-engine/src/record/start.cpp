// Starting a take: the checks, the files, the journal, the rings, the tap
// and the writer, in the order that leaves the disk tidy when a step fails.
#include <unistd.h>

#include <numeric>

#include "kx_config/clock.hpp"
#include "kx_engine/record/recorder.hpp"
#include "kx_proto/recorder_names.hpp"
#include "kx_recorder/journal.hpp"

namespace kx_engine::record {

namespace rpc = kx_proto::rpc;
namespace rec = kx_proto::recorder;
namespace folder_ns = kx_recorder::folder;
namespace writer = kx_recorder::writer;
using kx_engine::ipc::Level;
using kx_proto::Err;

namespace {

// Pairs an RPC error with an optional recorder error code; the busy refusals pass no code.
StartError refuse(rpc::ErrorCode code, std::string message, std::optional<RecorderErrorCode> rec_code) {
    return StartError{rpc::RpcError::make(code, std::move(message)), rec_code};
}

// Joins names as "a, b, c"; an empty list gives an empty string.
std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

// The meter sampler's view of the running take's levels.
class SharedLevels final : public kx_engine::ipc::TakeLevels {
public:
    explicit SharedLevels(std::shared_ptr<writer::Shared> shared) : shared_(std::move(shared)) {}
    // The channel index is dropped; the sampler groups consecutive calls by file index.
    void read_levels(const std::function<void(std::size_t, float, float)>& fn) override {
        shared_->read_levels([&](std::size_t file, std::size_t, float peak, float rms) { fn(file, peak, rms); });
    }

private:
    std::shared_ptr<writer::Shared> shared_;
};

}  // namespace

// Checks that `s` is well-formed UTF-8. It rejects bad lead or continuation bytes, truncated
// sequences, overlong forms, surrogates and values above U+10FFFF. For example, C0 80 decodes to
// 0, below the two-byte minimum of 0x80, and ED A0 80 decodes to U+D800, a surrogate.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        char32_t v = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            v = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            v = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            v = c & 0x07;
        } else {
            return false;
        }
        // A lead byte whose sequence would run past the end fails here, before any continuation
        // byte is read.
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            v = (v << 6) | (b & 0x3F);
        }
        // This is the smallest value each length may encode; the table is indexed by `len`.
        static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (v < least[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

Recorder::Recorder(RecorderOptions o)
    : journal_path_(kx_recorder::journal::journal_path(o.config_dir)),
      levels_(std::move(o.levels)),
      drive_kind_(std::move(o.drive_kind)),
      free_space_(std::move(o.free_space)),
      now_(std::move(o.now)),
      log_(std::move(o.log)) {
    // Each hook left unset gets the real clock, drive query, free-space query or level holder, so
    // later code calls them unchecked.
    if (!now_) now_ = [] { return Clock::now(); };
    if (!drive_kind_) drive_kind_ = folder_ns::drive_type;
    if (!free_space_) free_space_ = folder_ns::free_bytes;
    if (!levels_) levels_ = std::make_shared<kx_engine::ipc::RecorderLevels>();
    // The default folder is the one given, or a folder under the config folder for null-audio
    // runs, or the platform default. The null-audio path is used only if it is valid UTF-8.
    if (o.default_folder) {
        default_folder_ = *o.default_folder;
    } else if (o.null_audio) {
        // A path that is not text cannot be shown to the user or stored.
        const std::string p = (o.config_dir / folder_ns::kDefaultFolderName).string();
        if (valid_utf8(p)) default_folder_ = p;
    } else {
        default_folder_ = folder_ns::default_folder();
    }
    // Setting the next check time to now lets the first `idle_check` run at once.
    next_idle_check_ = now_();
}

Recorder::~Recorder() {
    // A take still running at destruction is ended by its writer's own
    // destructor (told to end now); the journal stays for the repair.
    set_levels(nullptr);
}

void Recorder::log(Level level, std::string_view line) const {
    if (log_) log_(level, line);
}

void Recorder::set_levels(std::shared_ptr<writer::Shared> shared) {
    std::shared_ptr<kx_engine::ipc::TakeLevels> next;
    // The new view is built before locking, so the lock covers only the swap.
    if (shared) next = std::make_shared<SharedLevels>(std::move(shared));
    std::lock_guard lock(levels_->m);
    levels_->take.swap(next);
    // `next` (the old take's view) is released outside the lock below.
}

// The FLAC tags hold the vendor, title, start date and tap, written as "pre" or "post".
kx_recorder::flac::Tags tags(std::string_view title, std::string_view date, RecorderTap tap) {
    return kx_recorder::flac::Tags{std::string(kx_recorder::flac::kVendor), std::string(title), std::string(date),
                                   tap == RecorderTap::Pre ? "pre" : "post"};
}

// Reports a folder failure as an I/O error that carries the folder's own recorder code.
StartError folder_error(const folder_ns::FolderError& e) {
    return refuse(rpc::ErrorCode::IoError, e.message, e.code());
}

// Finishes files made for a take that will not run. Each file with a matching line and an open
// descriptor gets a FLAC header written from offset 0, then an fsync. Every file is closed, and
// its name is returned for the error message.
std::vector<std::string> finish_empty(std::uint32_t sample_rate, const std::vector<Line>& lines,
                                      std::vector<kx_recorder::naming::Created> files, RecorderTap tap,
                                      std::string_view started_at) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto& f = files[i];
        if (i < lines.size() && f.fd.valid()) {
            const Line& line = lines[i];
            const auto bytes = kx_recorder::flac::header(sample_rate, line.channels,
                                                         tags(line.display_name, started_at, tap));
            std::size_t done = 0;
            while (done < bytes.size()) {
                // `pwrite` at `done` writes the remaining bytes at the right offset after a short
                // write, whatever the descriptor's position is.
                const ssize_t n = ::pwrite(f.fd.get(), bytes.data() + done, bytes.size() - done, off_t(done));
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            (void)::fsync(f.fd.get());
        }
        f.fd.close();
        names.push_back(std::move(f.name));
    }
    return names;
}

// Runs the numbered steps in order. A failure before the files exist leaves nothing on disk. A
// failure after it leaves the created files as header-only FLACs, and a writer failure also
// removes the journal. `take_` is set last.
kx_proto::Result<std::unique_ptr<RecRt>, StartError> Recorder::start(kx_proto::state::EngineState& state,
                                                                      bool audio_runs) {
    rec::RecorderInfo& info = state.recorder;
    // 1-3: one take at a time, never during the repair, only with audio.
    if (info.status == rec::RecorderStatus::Recording || info.status == rec::RecorderStatus::Stopping || take_)
        return Err(refuse(rpc::ErrorCode::Busy, "a recording is already running", std::nullopt));
    if (recovery_)
        return Err(refuse(rpc::ErrorCode::Busy, "the files of the last take are being repaired; try again in a moment",
                          std::nullopt));
    if (!audio_runs) return Err(refuse(rpc::ErrorCode::Busy, "audio is not running", RecorderErrorCode::AudioStopped));

    // 4: the selection.
    if (auto checked = state.check_recorder_selection(); !checked)
        return Err(StartError{std::move(checked.error().error), checked.error().code});

    // 5-6: the rate and the folder.
    const std::uint32_t rate = state.engine.sample_rate;
    if (!info.folder)
        return Err(refuse(rpc::ErrorCode::IoError, "the Documents folder cannot be found",
                          RecorderErrorCode::FolderUnavailable));
    const std::string& chosen = *info.folder;
    // The result starts as an error and is replaced by one of the two branches below.
    kx_proto::Result<folder_ns::Folder, folder_ns::FolderError> opened = Err(folder_ns::FolderError{});
    if (info.folder_default) {
        // The default folder is created when missing. A chosen folder is never created: its drive
        // is checked and it is reopened.
        if (auto made = folder_ns::create_default(chosen); !made)
            return Err(refuse(rpc::ErrorCode::IoError, chosen + " cannot be created (" + made.error().message() + ")",
                              RecorderErrorCode::FolderUnavailable));
        opened = folder_ns::Folder::open(chosen);
    } else {
        if (auto drive = folder_ns::check_drive(chosen, drive_kind_); !drive) return Err(folder_error(drive.error()));
        opened = folder_ns::Folder::reopen(chosen);
    }
    if (!opened) return Err(folder_error(opened.error()));
    folder_ns::Folder folder = std::move(*opened);
    // The path as opened is kept; it is the one given to the journal and the writer, and it
    // replaces `info.folder` at step 19.
    const std::string real = folder.path();

    // 7: room for a take; an unreadable count does not stand in the way.
    if (auto free = free_space_(real); free && *free < kMinFreeBytes)
        return Err(refuse(rpc::ErrorCode::IoError, "less than 200 MB free on the recording drive",
                          RecorderErrorCode::DiskFull));

    // 8-9: the lines and the files.
    const rec::RecorderSelection& sel = info.selection;
    std::vector<Line> lines;
    for (const Target& t : sel.sources) {
        const auto channels = state.line_channels(t);
        const auto name = state.line_name(t);
        // A source whose channel count or name cannot be found is skipped, and no error is
        // reported.
        if (!channels || !name) continue;
        lines.push_back(Line{t, *channels, rec::sanitize_line_name(*name, rec::fallback_line_name(t)),
                             std::string(*name)});
    }
    std::vector<Line> files;
    if (sel.mode != rec::RecorderMode::Combined) files = lines;
    // With two sources, `Separate` gives two files, `Combined` gives only "Mix", and any other
    // mode gives both lines plus "Mix".
    if (sel.mode != rec::RecorderMode::Separate) files.push_back(Line{std::nullopt, 2, "Mix", "Mix"});

    // 10-11: the names and the files on disk.
    const rec::LocalTime local = kx_config::clock::local_time();
    const std::string stamp = local.file_stamp();
    const std::string started_at = local.rfc3339();
    std::vector<std::string> file_names;
    for (const Line& f : files) file_names.push_back(f.file_name);
    // On failure the error carries the files already made, which `finish_empty` finishes and names
    // in the message.
    auto created = kx_recorder::naming::create_take_files(folder, stamp, file_names);
    if (!created) {
        auto& e = created.error();
        std::string message = e.message;
        const auto names = finish_empty(rate, files, std::move(e.created), sel.tap, started_at);
        if (!names.empty()) message += " (created as empty files: " + join(names) + ")";
        return Err(refuse(rpc::ErrorCode::IoError, std::move(message), e.code));
    }
    std::vector<kx_recorder::naming::Created> made = std::move(*created);

    // 12: the journal that lets a crash be repaired. A journal still there
    // belongs to an earlier take that was not repaired (its folder could not
    // be reached): it moves aside for the next start's repair rather than
    // being overwritten.
    {
        std::vector<kx_recorder::journal::OpenTakeFile> open;
        for (const auto& m : made) open.push_back({m.name, m.fd.get()});
        const auto write_journal = [&]() -> kx_proto::Result<void, std::error_code> {
            // The new journal is built before the old one is moved aside, so a failure to build it
            // leaves any old journal where it was.
            auto journal = kx_recorder::journal::Journal::make(real, started_at, open);
            if (!journal) return Err(journal.error());
            auto aside = kx_recorder::journal::set_aside(journal_path_);
            if (!aside) return Err(aside.error());
            if (*aside) log(Level::Warn, "recorder journal of an unrepaired take kept as " + (*aside)->string());
            return journal->write(journal_path_);
        };
        // A journal failure ends the start with the created files finished as empty.
        if (auto written = write_journal(); !written) {
            const std::string why = written.error().message();
            const auto names = finish_empty(rate, files, std::move(made), sel.tap, started_at);
            return Err(refuse(rpc::ErrorCode::IoError,
                              "the recorder journal cannot be written (" + why + "); created as empty files: " +
                                  join(names),
                              RecorderErrorCode::IoError));
        }
    }

    // 13-14: the rings and the tap.
    const std::size_t total_channels =
        std::accumulate(files.begin(), files.end(), std::size_t(0),
                        [](std::size_t n, const Line& f) { return n + f.channels; });
    // The rings are sized from the rate and the total channel count. For example, a stereo strip
    // and a mono bus in `Separate` mode give 3 channels.
    const auto [sample_room, block_room] = kx_mixer::record::ring_sizes(rate, total_channels);
    auto [sample_tx, sample_rx] = kx_audio_io::ring::make_samples(sample_room);
    auto [block_tx, block_rx] = kx_audio_io::ring::make<kx_mixer::record::RecBlock>(block_room);
    std::vector<kx_mixer::record::RecLineSpec> specs;
    for (const Line& l : lines) {
        // Entries in `lines` always have a source, since only "Mix" has none and it is only in
        // `files`.
        specs.push_back({l.source->is_bus() ? kx_mixer::record::kLineBus : kx_mixer::record::kLineStrip,
                         l.source->id, l.channels, sel.mode != rec::RecorderMode::Combined});
    }
    // The tap receives the line specs, whether to make a mix (any mode but `Separate`) and whether
    // to tap before the faders (`Pre`).
    auto tap = std::make_unique<RecRt>(std::move(specs), sel.mode != rec::RecorderMode::Separate,
                                       sel.tap == RecorderTap::Pre, std::move(sample_tx), std::move(block_tx));

    // 15-16: the writer.
    writer::WriterConfig config;
    config.fat = folder.is_fat();
    config.fat_limit = writer::kFatFileLimit;
    for (std::size_t i = 0; i < made.size(); ++i) {
        // `made[i]` is paired with `files[i]`, because the names passed to `create_take_files`
        // were taken from `files` in order.
        config.files.push_back(writer::WriterFile{std::move(made[i].name), std::move(made[i].fd), files[i].channels,
                                                  tags(files[i].display_name, started_at, sel.tap)});
    }
    config.samples = std::move(sample_rx);
    config.blocks = std::move(block_rx);
    // The lambda captures a copy of the query and the path, so the writer can check space on its
    // own.
    config.free_space = [fs = free_space_, real] { return fs(real); };
    // The frame limit is `rate` times `kTakeFrameSeconds`; for example, at 48000 Hz it is 48000
    // frames per second of that limit.
    config.frame_limit = std::uint64_t(rate) * kTakeFrameSeconds;
    config.sample_rate = rate;
    std::vector<rec::RecorderFile> records;
    for (std::size_t i = 0; i < config.files.size(); ++i) {
        rec::RecorderFile r;
        r.name = config.files[i].name;
        r.source = files[i].source;
        r.channels = files[i].channels;
        records.push_back(std::move(r));
    }
    auto spawned = writer::Writer::spawn(std::move(config));
    if (!spawned) {
        std::error_code ignored;
        // With no writer there is no take to repair, so the journal written at step 12 is removed;
        // an error while removing it is ignored.
        std::filesystem::remove(journal_path_, ignored);
        return Err(refuse(rpc::ErrorCode::IoError, std::move(spawned.error()), RecorderErrorCode::IoError));
    }
    auto [shared, writer_handle] = std::move(*spawned);

    // 17-18: the meters and the log.
    set_levels(shared);
    log(Level::Info, "recording started: " + std::to_string(files.size()) + " files, " +
                         std::to_string(total_channels) + " channels at " + std::to_string(rate) + " Hz, tap " +
                         std::string(rec::debug_name(sel.tap)));

    // 19: the state.
    rec::RecorderTake take;
    take.started_at = started_at;
    take.sample_rate = rate;
    take.mode = sel.mode;
    take.tap = sel.tap;
    take.files = std::move(records);
    info.take = std::move(take);
    info.status = rec::RecorderStatus::Recording;
    info.last_error.reset();
    info.folder = real;
    info.folder_error.reset();

    // 20: the take.
    const Instant now = now_();
    std::vector<std::optional<Target>> sources;
    for (const Line& f : files) sources.push_back(f.source);
    const std::size_t n_files = files.size();
    // `take_` is set last, so an earlier return leaves no take behind to block the next `start` or
    // `idle_check`.
    take_ = std::unique_ptr<Take>(new Take{std::move(folder), std::move(sources), std::vector<bool>(n_files, false),
                                           now + kPublishEvery, std::nullopt, std::nullopt, std::nullopt, 0,
                                           std::move(shared), std::move(writer_handle), nullptr, rate, false,
                                           std::nullopt});
    return tap;
}

}  // namespace kx_engine::record
