/*
 * Finds or creates a private per-user folder for the engine's Unix socket, derives the socket's
 * name, and binds, listens and accepts on it. Identity picks and checks the folder. bind_socket
 * probes any file already at the path, clears it if no server answers, and creates a mode-0600
 * listening socket. Acceptor binds lazily from accept, retrying on later calls until a bind
 * succeeds, and reports each state change once through notice. On destruction it removes the
 * socket file only if it is still the file it created. verify_client refuses peers whose effective
 * uid differs from the server's.
 */
#include "kx_proto/pipe/unix.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kx_platform/unistd/confstr.hpp"
#include "kx_proto/pipe/rt/flag.hpp"
#include "kx_proto/pipe/server.hpp"

namespace kx_proto::pipe::unix {
namespace {

constexpr int LISTEN_BACKLOG = 16;
constexpr std::string_view TAG_MESSAGE = "socket tag must be 1..16 ASCII letters or digits";

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

std::string octal_mode(mode_t mode) {
    char buf[16];
    // Keeps the permission, setuid, setgid and sticky bits as four octal digits, e.g. 0755.
    std::snprintf(buf, sizeof buf, "%04o", unsigned(mode & 07777));
    return buf;
}

// Length of the well-formed UTF-8 sequence at `i`, or 0.
std::size_t utf8_len(std::string_view s, std::size_t i) {
    // b reads without bounds checks; the length test before the loop keeps every continuation read
    // inside s.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    if (c < 0x80) return 1;
    // Lead byte 110xxxxx gives 2, 1110xxxx gives 3 and 11110xxx gives 4. A stray continuation byte
    // or a byte of 0xF8 and up gives 0.
    std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    // The mask keeps the lead byte's payload bits: 0x1F for 2 bytes, 0x0F for 3 and 0x07 for 4.
    char32_t cp = c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (b(k) & 0x3F);
    }
    static constexpr char32_t min_for_len[5] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values past U+10FFFF, and encoded
    // surrogates.
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_len(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Text of a path; bytes that are not UTF-8 become replacement characters.
std::string path_text(const std::filesystem::path& p) {
    std::string_view raw = p.native();
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        std::size_t n = utf8_len(raw, i);
        if (n == 0) {
            // Each bad byte becomes one U+FFFD, and decoding resumes at the very next byte.
            out += "\xEF\xBF\xBD";
            i += 1;
        } else {
            out.append(raw.substr(i, n));
            i += n;
        }
    }
    return out;
}

// The per-user temporary folder the system reports, if it is usable.
std::optional<std::filesystem::path> system_user_temp() {
    char buf[1024] = {};
    // confstr counts the terminating NUL and returns 0 on failure. So n < 2 means failure or an
    // empty answer, and n > sizeof buf means the text was cut off.
    std::size_t n = kx_platform::unistd::confstr(_CS_DARWIN_USER_TEMP_DIR, buf, sizeof buf);
    if (n < 2 || n > sizeof buf) return std::nullopt;
    std::string_view text(buf, n - 1);
    if (!valid_utf8(text)) return std::nullopt;
    return std::filesystem::path(std::string(text));
}

std::filesystem::path standard_temp() {
    // An empty TMPDIR counts as unset.
    if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') return t;
    return "/tmp";
}

bool fill_address(sockaddr_un& addr, const std::string& path) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The >= leaves room for a terminating NUL, which the memset has already written.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

}  // namespace

Result<Identity, std::string> Identity::current() {
    auto temp = system_user_temp();
    return in_temp_folder(temp ? *temp : standard_temp());
}

Result<Identity, std::string> Identity::in_temp_folder(const std::filesystem::path& temp) {
    const std::uint32_t uid = ::geteuid();
    std::filesystem::path folder = temp / "lumentaris";
    const std::string f = folder.string();
    // A folder made here starts at mode 0700 or less, since the umask only clears bits, so it
    // needs no further checks.
    if (::mkdir(f.c_str(), 0700) == 0) return Identity{folder, uid, uid};
    int e = errno;
    if (e != EEXIST) return Err(errno_text(e));

    struct stat st{};
    // lstat does not follow a symlink at the name, so a link fails the directory test.
    if (::lstat(f.c_str(), &st) != 0) return Err(errno_text(errno));
    if (!S_ISDIR(st.st_mode)) return Err(f + " exists and is not a directory");
    if (st.st_uid != uid)
        return Err(f + " is owned by uid " + std::to_string(st.st_uid) + ", not " + std::to_string(uid));
    // Any group or other bit refuses the folder, read-only ones included.
    if ((st.st_mode & 077) != 0) return Err(f + " is mode " + octal_mode(st.st_mode) + ", which lets other accounts in");
    return Identity{folder, uid, uid};
}

std::string Identity::pipe_name() const {
    return path_text(socket_folder / ("kx-engine-" + std::to_string(user_id) + ".sock"));
}

Result<std::string, std::string> Identity::pipe_name_tagged(std::optional<std::string_view> tag) const {
    std::string path;
    if (tag) {
        // A tag must be 1 to 16 ASCII letters or digits; "dev2" gives kx-engine-<uid>-tdev2.sock.
        bool ok = !tag->empty() && tag->size() <= 16;
        for (char c : *tag) {
            ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
        }
        if (!ok) return Err(std::string(TAG_MESSAGE));
        path = path_text(socket_folder / ("kx-engine-" + std::to_string(user_id) + "-t" + std::string(*tag) + ".sock"));
    } else {
        path = pipe_name();
    }
    // The limit applies to the UTF-8 text after replacement characters, which can be longer than
    // the raw bytes.
    if (path.size() > MAX_SOCKET_PATH) {
        return Err("socket path is " + std::to_string(path.size()) + " bytes, over the " +
                   std::to_string(MAX_SOCKET_PATH) + " a Unix socket allows: " + path);
    }
    return path;
}

// Returns false when nothing exists at path and true for a socket owned by user_id with no group
// or other bits. Anything else is an error, so bind_socket never unlinks a file it does not
// recognise.
Result<bool, std::string> inspect_socket(const std::string& path, std::uint32_t user_id) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        int e = errno;
        if (e == ENOENT) return false;
        return Err("cannot stat " + path + ": " + errno_text(e));
    }
    if (!S_ISSOCK(st.st_mode)) return Err(path + " is not a socket");
    if (st.st_uid != user_id) return Err(path + " is owned by another account");
    if ((st.st_mode & 077) != 0)
        return Err(path + " is mode " + octal_mode(st.st_mode) + ", which lets other accounts in");
    return true;
}

Listener& Listener::operator=(Listener&& o) noexcept {
    if (this != &o) {
        // The own descriptor is closed first, and o is left at -1 so its destructor closes
        // nothing.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
}

BindOutcome bind_socket(const std::string& path, std::uint32_t user_id) {
    sockaddr_un addr{};
    if (!fill_address(addr, path)) return BindFailed{"cannot bind " + path + ": " + errno_text(ENAMETOOLONG)};

    auto usable = inspect_socket(path, user_id);
    if (!usable) return Taken{std::move(usable.error())};
    if (*usable) {
        // A successful connect means a live server owns the name. A failure means the file was
        // left behind, so it is unlinked; ENOENT is tolerated in case another process removed it
        // first.
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool answered = probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        if (probe >= 0) ::close(probe);
        if (answered) return Taken{path + " is already served"};
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return BindFailed{"cannot clear stale " + path + ": " + errno_text(errno)};
    }

    // From here the Listener owns the descriptor, so every early return closes it.
    Listener l(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (l.fd() < 0) return BindFailed{"cannot bind " + path + ": " + errno_text(errno)};
    if (::bind(l.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        // EADDRINUSE here means another process bound the name between the unlink and this bind.
        if (e == EADDRINUSE) return Taken{path + " was taken while binding"};
        return BindFailed{"cannot bind " + path + ": " + errno_text(e)};
    }
    // bind creates the file under the umask. chmod narrows it to owner read and write, which
    // inspect_socket requires on later runs.
    if (::chmod(path.c_str(), 0600) != 0) {
        // The file stays; the next attempt clears it as stale.
        return BindFailed{"cannot chmod " + path + ": " + errno_text(errno)};
    }
    if (::listen(l.fd(), LISTEN_BACKLOG) != 0) return BindFailed{"cannot bind " + path + ": " + errno_text(errno)};
    return l;
}

PeerCheck verify_client(int fd, std::uint32_t user_id) {
    // The kernel's record of the peer, taken when it connected: its process
    // id (for reports) and its effective user id (the check).
    ucred cred{};
    socklen_t len = sizeof cred;
    // A short option length is treated like a failed call.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        return {0, "cannot read peer uid: " + errno_text(errno)};
    }
    // A non-positive pid is reported as 0.
    PeerCheck out{cred.pid > 0 ? std::uint32_t(cred.pid) : 0u, std::nullopt};
    if (cred.uid != user_id) out.refusal = "peer runs as another user";
    return out;
}

Acceptor::Acceptor(const server::ServerConfig& config)
    : socket_path_(config.socket_path), user_id_(config.identity.user_id) {}

Acceptor::~Acceptor() {
    // The listener closes before the unlink, so no client can connect to a socket whose file is
    // already gone.
    listener_.reset();
    if (!bound_file_) return;
    // Remove only the file we bound: another process may have put its own
    // socket here since.
    struct stat st{};
    // The file is matched by device and inode rather than by name.
    if (::stat(socket_path_.c_str(), &st) == 0 && st.st_dev == bound_file_->dev && st.st_ino == bound_file_->ino) {
        ::unlink(socket_path_.c_str());
    }
}

asio::awaitable<Accepted> Acceptor::accept(const server::ServerConfig& config, const NoticeFn& notice,
                                           const rt::FlagRx& shutdown) {
    using server::ServerNotice;
    auto ex = co_await asio::this_coro::executor;
    // Binding happens inside accept. Each failed bind pauses and returns monostate, and the
    // caller's loop calls accept again.
    if (!listener_) {
        BindOutcome outcome = bind_socket(socket_path_, user_id_);
        if (auto* l = std::get_if<Listener>(&outcome)) {
            struct stat st{};
            // If this stat fails nothing is recorded, and the destructor then leaves the file in
            // place.
            if (::stat(socket_path_.c_str(), &st) == 0) bound_file_ = FileId{st.st_dev, st.st_ino};
            listener_.emplace(ex);
            std::error_code ec;
            listener_->assign(asio::local::stream_protocol(), l->release(), ec);
            if (ec) {
                listener_.reset();
                notice(ServerNotice{ServerNotice::Error{"cannot bind " + socket_path_ + ": " + ec.message()}});
                co_await pipe::sleep_or_shutdown(std::chrono::seconds(1), shutdown);
                co_return std::monostate{};
            }
            // After a run of taken names the bind is a reclaim, not a first
            // listen, even when it is this server's first bind.
            if (taken_announced_) {
                taken_announced_ = false;
                listening_announced_ = true;
                notice(ServerNotice{ServerNotice::Reclaimed{}});
            }
            if (!listening_announced_) {
                listening_announced_ = true;
                notice(ServerNotice{ServerNotice::Listening{socket_path_}});
            }
        } else if (auto* t = std::get_if<Taken>(&outcome)) {
            // Only the first Taken in a run is reported. The flag also makes the eventual
            // successful bind report Reclaimed instead of Listening.
            if (!taken_announced_) {
                taken_announced_ = true;
                notice(ServerNotice{ServerNotice::Error{t->message}});
                notice(ServerNotice{ServerNotice::Busy{}});
            }
            co_await pipe::sleep_or_shutdown(config.bind_retry, shutdown);
            co_return std::monostate{};
        } else {
            notice(ServerNotice{ServerNotice::Error{std::get<BindFailed>(outcome).message}});
            co_await pipe::sleep_or_shutdown(std::chrono::seconds(1), shutdown);
            co_return std::monostate{};
        }
    }

    // Checked before attaching, since a flag raised earlier would not wake the canceller attached
    // below.
    if (shutdown.raised()) co_return std::monostate{};
    rt::Canceller cancel;
    // While attached, raising shutdown emits terminal cancellation on the slot bound to
    // async_accept. The attachment ends when the coroutine returns.
    rt::Attachment halt = shutdown.attach(cancel);
    auto [ec, sock] = co_await listener_->async_accept(
        asio::bind_cancellation_slot(cancel.slot(), rt::tuple_awaitable));
    if (cancel.stopped()) co_return std::monostate{};  // a client accepted just now is closed unseen
    if (ec) co_return AcceptError{ec.message()};
    co_return std::move(sock);
}

}  // namespace kx_proto::pipe::unix
