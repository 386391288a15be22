#pragma once
// Who the engine runs as, where its private socket folder is, how the socket
// file is named, bound over a leftover and removed, and how a connecting
// peer is checked. Only the engine's user may reach the socket: the folder
// is 0700, the file 0600, and every peer's user id is compared besides.
#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kx_proto/result.hpp"

namespace kx_proto::pipe::server {
struct ServerConfig;
struct ServerNotice;
}  // namespace kx_proto::pipe::server

namespace kx_proto::pipe::rt {
class FlagRx;
}

namespace kx_proto::pipe::unix {

// A socket path has at most this many bytes: the room of a Unix socket
// address without its terminating zero.
inline constexpr std::size_t MAX_SOCKET_PATH = 103;

struct Identity {
    std::filesystem::path socket_folder;  // "lumentaris" in the per-user temporary folder
    std::uint32_t user_id = 0;            // effective user id; the only user a peer may run as
    std::uint32_t session_id = 0;         // what the start-up line prints as the session

    // Main thread, once at start-up: the folder comes from the system's
    // per-user temporary folder, else TMPDIR, else /tmp.
    static Result<Identity, std::string> current();
    // The same with the temporary folder given (start-up resolves it; tests
    // pass their own folder).
    static Result<Identity, std::string> in_temp_folder(const std::filesystem::path& temp);

    // The folder joined with "kx-engine-{uid}.sock"; the length is not checked.
    std::string pipe_name() const;
    // With a tag "kx-engine-{uid}-t{tag}.sock"; refuses a bad tag and a path
    // over 103 bytes.
    Result<std::string, std::string> pipe_name_tagged(std::optional<std::string_view> tag) const;

    friend bool operator==(const Identity&, const Identity&) = default;
};

// A socket file at `path`: false when there is none; true when it is a socket
// of `user_id` that no other account may use; otherwise why it may not be
// touched.
Result<bool, std::string> inspect_socket(const std::string& path, std::uint32_t user_id);

// A listening socket descriptor, closed when dropped.
class Listener {
public:
    explicit Listener(int fd) : fd_(fd) {}
    Listener(Listener&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Listener& operator=(Listener&& o) noexcept;
    ~Listener();
    int fd() const { return fd_; }
    // Hands the descriptor over; this object no longer closes it.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

struct Taken {
    std::string message;  // the name is served, or a leftover is not safe to reuse
};
struct BindFailed {
    std::string message;  // the system refused an operation
};
using BindOutcome = std::variant<Listener, Taken, BindFailed>;

// Binds a listening socket at `path` with mode 0600. A leftover socket file
// of ours that nobody answers on is removed first; a file that is not such a
// socket is never removed.
BindOutcome bind_socket(const std::string& path, std::uint32_t user_id);

// The peer check of one accepted connection: its process id (0 when
// unknown, for reports only) and, when refused, why.
struct PeerCheck {
    std::uint32_t pid = 0;
    std::optional<std::string> refusal;
};
PeerCheck verify_client(int fd, std::uint32_t user_id);

using Socket = asio::local::stream_protocol::socket;
using NoticeFn = std::function<void(server::ServerNotice)>;

// What one wait for a client gave: nothing (the caller loops), a client, or
// the text of an accept failure.
struct AcceptError {
    std::string message;
};
using Accepted = std::variant<std::monostate, Socket, AcceptError>;

// The server's socket: binds on demand, remembers the file it bound and
// removes that file, and only that file, when dropped. "ipc" thread only.
class Acceptor {
public:
    explicit Acceptor(const server::ServerConfig& config);  // `Acceptor::new`
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;
    ~Acceptor();

    // Binds first when no listener is held (raising Listening, Busy,
    // Reclaimed and Error as due, and sleeping the retry interval or until
    // shut-down after a failure), then waits for a client or shut-down.
    asio::awaitable<Accepted> accept(const server::ServerConfig& config, const NoticeFn& notice,
                                     const rt::FlagRx& shutdown);

    bool bound() const { return listener_.has_value(); }

private:
    struct FileId {
        dev_t dev;
        ino_t ino;
    };
    std::optional<FileId> bound_file_;
    std::string socket_path_;
    std::optional<asio::local::stream_protocol::acceptor> listener_;
    std::uint32_t user_id_;
    bool taken_announced_ = false;
    bool listening_announced_ = false;
};

}  // namespace kx_proto::pipe::unix
