/*
 * Records which take files a recording holds open, each by name, volume and an inode-derived id,
 * in a JSON journal beside the config, and reads such a journal back under size, type and content
 * checks. Journal::make stats each open descriptor, then to_ordered_value, to_text and write
 * serialise the result; read_journal opens, bounds, parses and then checks it. set_aside moves an
 * existing journal to the first free ".pending-N" name, pending_journals lists those names in
 * numeric order, and corrupt_path names the place an unreadable journal is moved to.
 */
#include "kx_recorder/journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <type_traits>

#include "kx_config/files/write.hpp"
#include "kx_proto/json/de.hpp"
#include "kx_proto/json/reader.hpp"
#include "kx_proto/json/writer.hpp"

namespace kx_recorder::journal {
namespace json = kx_proto::json;
using kx_proto::Err;

namespace {

// The order of these names is the index the read_struct callbacks switch on; the last field of
// each list is handled by the default case, so a new field must go before it or get its own case.
constexpr std::array<json::FieldDesc, 4> kJournalFields{{{"version"}, {"folder"}, {"started_at"}, {"files"}}};
constexpr std::array<json::FieldDesc, 3> kFileFields{{{"name"}, {"volume"}, {"id"}}};

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kPendingSuffix = ".pending-";

// Accepts both letter cases, though id_of only writes lowercase; any other character gives -1,
// which decode_id treats as a bad id.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads one entry of the "files" array; index 2, the id, falls to the default case.
json::De<JournalFile> read_file(const json::Value& v) {
    JournalFile f;
    auto st = json::read_struct(v, {"JournalFile", kFileFields}, [&](std::size_t i, const json::Value& e) -> json::DeStatus {
        switch (i) {
            case 0: return json::assign(f.name, json::read_string(e));
            case 1: return json::assign(f.volume, json::read_u64(e));
            default: return json::assign(f.id, json::read_string(e));
        }
    });
    if (!st) return Err(std::move(st.error()));
    return f;
}

// Applied by Journal::check to every listed name; rejecting '/', ':' and '\\' anywhere keeps the
// name a single entry inside the take folder.
kx_proto::Result<void, std::string> check_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameBytes) return Err(std::string("file name must be 1..512 bytes"));
    if (name.find_first_of("/:\\") != std::string_view::npos)
        return Err(std::string("file name holds a path separator"));
    if (!name.ends_with(".flac")) return Err(std::string("file name does not end with .flac"));
    return {};
}

}  // namespace

std::filesystem::path journal_path(const std::filesystem::path& config_folder) {
    return config_folder / kJournalFileName;
}

// Recovery compares this value with the volume stored in the journal, so both the writing side and
// the checking side must derive it through this one function.
std::uint64_t volume_of(const struct ::stat& st) {
    using Dev = decltype(st.st_dev);
    if constexpr (std::is_signed_v<Dev> && sizeof(Dev) == 4) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(st.st_dev));
    } else {
        return static_cast<std::uint64_t>(st.st_dev);
    }
}

// Writes the inode's eight bytes least significant first as 16 lowercase hex digits, then pads
// with 16 zeros to 32 digits. For inode 0x1234 the id is "3412" followed by 28 zeros; recovery
// reverses the byte order to get the inode back and requires the padding bytes to be zero.
std::string id_of(std::uint64_t inode) {
    std::string out;
    out.reserve(32);
    for (int i = 0; i < 8; ++i) {
        const auto byte = static_cast<unsigned>((inode >> (8 * i)) & 0xFF);
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xF]);
    }
    out.append(16, '0');
    return out;
}

// Needs exactly 32 hex digits; each pair becomes one byte in order, so bytes 0..7 hold the inode
// least significant first, as id_of laid them out.
std::optional<std::array<std::uint8_t, 16>> decode_id(std::string_view id) {
    if (id.size() != 32) return std::nullopt;
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < 16; ++i) {
        const int hi = hex_value(id[2 * i]);
        const int lo = hex_value(id[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
}

json::OrderedValue JournalFile::to_ordered_value() const {
    json::OrderedValue o = json::OrderedValue::object();
    o["name"] = name;
    o["volume"] = volume;
    o["id"] = id;
    return o;
}

// Stats each descriptor in turn; the first failing fstat ends the call with its errno and no
// journal is returned.
kx_proto::Result<Journal, std::error_code> Journal::make(std::string folder, std::string started_at,
                                                         std::span<const OpenTakeFile> files) {
    Journal j;
    j.folder = std::move(folder);
    j.started_at = std::move(started_at);
    for (const auto& f : files) {
        struct ::stat st{};
        if (::fstat(f.fd, &st) != 0) return Err(std::error_code(errno, std::generic_category()));
        j.files.push_back({f.name, volume_of(st), id_of(static_cast<std::uint64_t>(st.st_ino))});
    }
    return j;
}

json::OrderedValue Journal::to_ordered_value() const {
    json::OrderedValue o = json::OrderedValue::object();
    o["version"] = version;
    o["folder"] = folder;
    o["started_at"] = started_at;
    json::OrderedValue list = json::OrderedValue::array();
    for (const auto& f : files) list.push_back(f.to_ordered_value());
    o["files"] = std::move(list);
    return o;
}

// The trailing newline ends the pretty text with a line break.
std::string Journal::to_text() const { return json::to_pretty(to_ordered_value()) + "\n"; }

// The whole text is built before write_atomic gets it, so a failure while serialising writes
// nothing.
kx_proto::Result<void, std::error_code> Journal::write(const std::filesystem::path& path) const {
    return kx_config::files::write_atomic(path, to_text());
}

kx_proto::Result<Journal, std::string> Journal::parse(std::string_view text) {
    // Refusing duplicate keys makes a journal holding, say, two "files" keys an error instead of
    // letting one copy silently win.
    auto tree = json::parse(text, {.duplicates = json::DuplicateKeys::Refuse});
    if (!tree) return Err(tree.error().text());
    Journal j;
    auto st = json::read_struct(*tree, {"Journal", kJournalFields}, [&](std::size_t i, const json::Value& e) -> json::DeStatus {
        switch (i) {
            case 0: return json::assign(j.version, json::read_u32(e));
            case 1: return json::assign(j.folder, json::read_string(e));
            case 2: return json::assign(j.started_at, json::read_string(e));
            default: return json::assign(j.files, json::read_seq(e, read_file));
        }
    });
    if (!st) return Err(std::move(st.error().message));
    return j;
}

// Parsing only checks types; this enforces version 1, 1 to kMaxJournalFiles entries, the name
// rules and the id shape, and stops at the first bad file.
kx_proto::Result<void, std::string> Journal::check() const {
    if (version != 1) return Err("unsupported journal version " + std::to_string(version));
    if (files.empty() || files.size() > kMaxJournalFiles)
        return Err(std::to_string(files.size()) + " files, not 1..17");
    for (const auto& f : files) {
        auto named = check_name(f.name);
        if (!named) return Err(std::move(named.error()));
        if (!decode_id(f.id)) return Err("file id is not 32 hex digits: " + f.id);
    }
    return {};
}

kx_proto::Result<Journal, std::string> read_journal(const std::filesystem::path& path) {
    // Never block on a FIFO planted at the path; a non-regular file is no journal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Err(std::error_code(errno, std::generic_category()).message());
    // Closes the descriptor on every return path after a successful open.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct ::stat st{};
    if (::fstat(fd, &st) != 0) return Err(std::error_code(errno, std::generic_category()).message());
    // A directory, device or FIFO at the path is refused here, before any read.
    if (!S_ISREG(st.st_mode)) return Err(std::string("not a regular file"));
    if (static_cast<std::uint64_t>(st.st_size) > kMaxJournalBytes)
        return Err("journal of " + std::to_string(st.st_size) + " bytes is over the limit");
    // The file may grow after the status was read: read one byte past the cap
    // to tell.
    std::string text(kMaxJournalBytes + 1, '\0');
    std::size_t got = 0;
    // Reads until the buffer is full or end of file; a read interrupted by a signal is retried.
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(std::error_code(errno, std::generic_category()).message());
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Only a file that grew after fstat can get here: reading kMaxJournalBytes + 1 bytes proves it
    // is over the limit.
    if (got > kMaxJournalBytes) return Err(std::string("journal grew over the limit while read"));
    text.resize(got);
    auto j = Journal::parse(text);
    if (!j) return Err(std::move(j.error()));
    auto ok = j->check();
    if (!ok) return Err(std::move(ok.error()));
    return std::move(*j);
}

// The suffix is the Unix time in seconds, so one journal set aside twice in the same second gets
// the same name both times.
std::filesystem::path corrupt_path(const std::filesystem::path& journal, std::chrono::system_clock::time_point now) {
    return kx_config::files::with_suffix(journal,
                                         ".corrupt-" + std::to_string(kx_config::files::unix_seconds(now)));
}

std::filesystem::path pending_path(const std::filesystem::path& journal, std::uint32_t n) {
    return kx_config::files::with_suffix(journal, std::string(kPendingSuffix) + std::to_string(n));
}

// Returns the set-aside journals in numeric order, so ".pending-2" comes before ".pending-10". A
// directory error ends the scan quietly and returns what was found until then.
std::vector<std::filesystem::path> pending_journals(const std::filesystem::path& journal) {
    const std::string prefix = journal.filename().string() + std::string(kPendingSuffix);
    std::vector<std::pair<std::uint32_t, std::filesystem::path>> found;
    std::error_code ec;
    const std::filesystem::path folder = journal.has_parent_path() ? journal.parent_path() : ".";
    // The error_code forms of the iterator never throw; any error ends the loop.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        const std::string_view digits = std::string_view(name).substr(prefix.size());
        std::uint32_t n = 0;
        const auto [at, err] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // A name is kept only if everything after the prefix is a nonzero decimal that fits in 32
        // bits with no leading zero, so ".pending-07", ".pending-0" and ".pending-3x" are skipped;
        // digits[0] is read only after from_chars succeeded, which means at least one digit is
        // there.
        if (err != std::errc() || at != digits.data() + digits.size() || n == 0 || digits[0] == '0') continue;
        found.emplace_back(n, it->path());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::filesystem::path> out;
    for (auto& [n, p] : found) out.push_back(std::move(p));
    return out;
}

// Moves the current journal to the lowest unused pending name and returns that name; returns an
// empty optional when nothing is at the path or what is there is not a regular file.
kx_proto::Result<std::optional<std::filesystem::path>, std::error_code> set_aside(
    const std::filesystem::path& journal) {
    const auto errno_error = [] { return std::error_code(errno, std::generic_category()); };
    struct ::stat st{};
    // lstat does not follow a symlink, so a link at the journal path counts as not a regular file.
    if (::lstat(journal.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<std::filesystem::path>{};
        return Err(errno_error());
    }
    // Only a file can be a journal; anything else there stays for the
    // journal's own write to fail on.
    if (!S_ISREG(st.st_mode)) return std::optional<std::filesystem::path>{};
    // The counter wraps to 0 after the largest 32-bit value, which ends the loop.
    for (std::uint32_t n = 1; n != 0; ++n) {
        const std::filesystem::path to = pending_path(journal, n);
        // A taken name moves on to the next number; any lstat error other than "not found" ends
        // the call.
        if (::lstat(to.c_str(), &st) == 0) continue;
        if (errno != ENOENT) return Err(errno_error());
        if (std::rename(journal.c_str(), to.c_str()) != 0) return Err(errno_error());
        return std::optional<std::filesystem::path>(to);
    }
    // Reached only when every pending number from 1 upward is taken.
    return Err(std::make_error_code(std::errc::file_exists));
}

}  // namespace kx_recorder::journal
