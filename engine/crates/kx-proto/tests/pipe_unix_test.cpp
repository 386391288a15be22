/*
 * Tests the Unix-socket layer of the pipe server: the private socket folder and its naming rules,
 * and binding that reclaims a dead socket but refuses live or foreign ones. It also covers the
 * acceptor's clean-up of its own file and the peer credential check. Tests use real files in
 * temporary folders and real sockets, and compare outcomes and exact error texts.
 * leave_stale_socket makes a socket file with no listener by binding and then letting the Listener
 * close; that is the state bind_socket treats as reclaimable.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <pwd.h>

#include <cstring>
#include <fstream>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "kx_proto/pipe/server.hpp"
#include "kx_proto/pipe/unix.hpp"
#include "kx_test/temp_dir.hpp"

namespace pu = kx_proto::pipe::unix;
namespace ps = kx_proto::pipe::server;

namespace {

// The effective user id, passed as the expected owner in every check.
const std::uint32_t UID = ::geteuid();

// Returns a connected descriptor, or -1 after closing the socket when connect fails.
int connect_to(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The copy leaves the last byte of sun_path as the zero from a{}, so a path that is too long
    // is cut off but stays terminated.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A socket file with nobody accepting on it, as a crashed engine leaves it.
void leave_stale_socket(const std::string& path, mode_t mode = 0600) {
    auto out = pu::bind_socket(path, UID);
    ASSERT_TRUE(std::holds_alternative<pu::Listener>(out));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}  // the listener closes here; the file stays

// Turns a bind outcome into a string that can be compared; anything that is neither Taken nor
// BindFailed counts as bound.
std::string message_of(const pu::BindOutcome& o) {
    if (auto* t = std::get_if<pu::Taken>(&o)) return "taken: " + t->message;
    if (auto* f = std::get_if<pu::BindFailed>(&o)) return "failed: " + f->message;
    return "bound";
}

}  // namespace

TEST(SocketIdentity, CreatesPrivateFolderAndRefusesUnsafeOnes) {
    kx_test::TempDir tmp;
    // The folder is created with mode 0700. An existing 0700 folder is accepted, while a more open
    // mode or a non-directory is refused with its own message.
    auto id = pu::Identity::in_temp_folder(tmp.path());
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(id->socket_folder, tmp / "lumentaris");
    EXPECT_EQ(id->user_id, UID);
    EXPECT_EQ(id->session_id, UID);
    struct stat st{};
    ASSERT_EQ(::lstat((tmp / "lumentaris").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // An existing private folder is taken as it is.
    EXPECT_TRUE(pu::Identity::in_temp_folder(tmp.path()));

    const std::string folder = (tmp / "lumentaris").string();
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    auto open = pu::Identity::in_temp_folder(tmp.path());
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error(), folder + " is mode 0755, which lets other accounts in");

    kx_test::TempDir other;
    std::ofstream(other / "lumentaris") << "x";
    auto file = pu::Identity::in_temp_folder(other.path());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), (other / "lumentaris").string() + " exists and is not a directory");
}

TEST(SocketIdentity, NamesAndTags) {
    pu::Identity id{"/tmp/x/lumentaris", 501, 501};
    EXPECT_EQ(id.pipe_name(), "/tmp/x/lumentaris/kx-engine-501.sock");
    EXPECT_EQ(*id.pipe_name_tagged(std::nullopt), "/tmp/x/lumentaris/kx-engine-501.sock");
    EXPECT_EQ(*id.pipe_name_tagged("ab12"), "/tmp/x/lumentaris/kx-engine-501-tab12.sock");
    // Sixteen characters is the longest tag allowed; empty tags, punctuation, 17 characters and
    // non-ASCII all fail with the same message.
    EXPECT_TRUE(id.pipe_name_tagged(std::string(16, 'Z')));
    for (std::string bad : {std::string(), std::string("a-b"), std::string(17, 'a'), std::string("\xC3\xA9")}) {
        auto r = id.pipe_name_tagged(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "socket tag must be 1..16 ASCII letters or digits");
    }

    // "/kx-engine-501.sock" is 19 bytes: a folder of 84 bytes makes 103.
    std::string folder84 = "/" + std::string(83, 'd');
    pu::Identity fits{folder84, 501, 501};
    ASSERT_TRUE(fits.pipe_name_tagged(std::nullopt));
    EXPECT_EQ(fits.pipe_name_tagged(std::nullopt)->size(), 103u);
    pu::Identity over{folder84 + "d", 501, 501};
    auto r = over.pipe_name_tagged(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "socket path is 104 bytes, over the 103 a Unix socket allows: " + over.pipe_name());

    // Bytes that are not UTF-8 show as replacement characters.
    pu::Identity odd{std::string("/tmp/\xFF"), 7, 7};
    // The 0xFF byte is not UTF-8, so it becomes EF BF BD, which is U+FFFD encoded in UTF-8.
    EXPECT_EQ(odd.pipe_name(), "/tmp/\xEF\xBF\xBD/kx-engine-7.sock");
}

TEST(SocketBinding, StaleSocketIsReclaimedLiveOneIsBusyOtherFilesAreNeverTouched) {
    kx_test::TempDir tmp;
    const std::string path = (tmp / "e.sock").string();

    // The inspection reports false while nothing is at the path, and true once a socket file with
    // no listener is there.
    EXPECT_FALSE(*pu::inspect_socket(path, UID));
    leave_stale_socket(path);
    EXPECT_TRUE(*pu::inspect_socket(path, UID));
    // Binding over the stale file reclaims it and leaves it at mode 0600.
    auto first = pu::bind_socket(path, UID);
    ASSERT_TRUE(std::holds_alternative<pu::Listener>(first)) << message_of(first);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The first listener answers the probe: the second engine backs off and
    // leaves the file alone.
    EXPECT_EQ(message_of(pu::bind_socket(path, UID)), "taken: " + path + " is already served");
    struct stat after{};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // The inode is unchanged: the refused second bind neither removed nor replaced the live socket
    // file.
    EXPECT_EQ(after.st_ino, st.st_ino);

    const std::string plain = (tmp / "plain").string();
    std::ofstream(plain) << "keep me";
    EXPECT_EQ(message_of(pu::bind_socket(plain, UID)), "taken: " + plain + " is not a socket");
    // Files that are not sockets are reported as taken and kept.
    EXPECT_TRUE(std::filesystem::exists(plain));
    ASSERT_EQ(::mkdir((tmp / "dir").c_str(), 0700), 0);
    EXPECT_EQ(message_of(pu::bind_socket((tmp / "dir").string(), UID)), "taken: " + (tmp / "dir").string() + " is not a socket");

    const std::string open = (tmp / "open.sock").string();
    leave_stale_socket(open, 0666);
    EXPECT_EQ(message_of(pu::bind_socket(open, UID)),
              "taken: " + open + " is mode 0666, which lets other accounts in");
    // With a different expected uid, the owner message comes before the mode message, so ownership
    // is checked first.
    EXPECT_EQ(message_of(pu::bind_socket(open, UID + 1)), "taken: " + open + " is owned by another account");
}

TEST(SocketBinding, AcceptorRemovesOnlyTheFileItBound) {
    kx_test::TempDir tmp;
    auto id = pu::Identity::in_temp_folder(tmp.path());
    ASSERT_TRUE(id);
    ps::ServerConfig cfg = ps::ServerConfig::make(*id);
    auto loop = kx_proto::pipe::rt::Loop::create();
    auto [stop_tx, stop_rx] = kx_proto::pipe::rt::flag(loop);
    std::vector<std::string> notices;
    pu::NoticeFn notice = [&](ps::ServerNotice n) {
        notices.push_back(std::visit([](auto& k) { return std::string(typeid(k).name()); }, n.kind));
    };

    // Runs one acceptor on a fresh io_context. The posted stop runs once the coroutine suspends in
    // accept, so accept returns after binding without any client.
    auto bind_with_acceptor = [&](bool replace_file) {
        asio::io_context ctx;
        loop->attach(ctx);
        auto acc = std::make_unique<pu::Acceptor>(cfg);
        bool done = false;
        auto body = [&]() -> asio::awaitable<void> {
            // Bind, then stop waiting for a client at once.
            asio::post(ctx, [&] { stop_tx.set(true); });
            co_await acc->accept(cfg, notice, stop_rx);
            done = true;
        };
        asio::co_spawn(ctx, body(), asio::detached);
        ctx.run();
        EXPECT_TRUE(done);
        EXPECT_TRUE(acc->bound());
        EXPECT_TRUE(std::filesystem::exists(cfg.socket_path));
        if (replace_file) {
            ::unlink(cfg.socket_path.c_str());
            leave_stale_socket(cfg.socket_path);  // another process's file now
        }
        // Destroying the acceptor removes the socket file only while it is the file it bound;
        // replacing it first shows the new file is left in place.
        acc.reset();
        loop->detach();
        // Clears the stop flag so the second run waits again.
        stop_tx.set(false);
    };

    bind_with_acceptor(false);
    EXPECT_FALSE(std::filesystem::exists(cfg.socket_path));
    bind_with_acceptor(true);
    EXPECT_TRUE(std::filesystem::exists(cfg.socket_path));
}

TEST(PeerCheck, SameUserIsAdmittedWithItsProcessId) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // socketpair gives a peer in this same process, so the pid read back is this process's own.
    auto c = pu::verify_client(sv[0], UID);
    EXPECT_FALSE(c.refusal);
    EXPECT_EQ(c.pid, std::uint32_t(::getpid()));
    auto other = pu::verify_client(sv[0], UID + 1);
    EXPECT_EQ(other.refusal, "peer runs as another user");
    ::close(sv[0]);
    ::close(sv[1]);
    // An invalid descriptor yields a refusal that starts with "cannot read peer uid: ".
    EXPECT_EQ(pu::verify_client(-1, UID).refusal.value_or("").rfind("cannot read peer uid: ", 0), 0u);
}

TEST(PeerCheck, PeerOfAnotherUserIsRefusedEvenWhenTheModeLetsItIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    kx_test::TempDir tmp;
    // Opening the folder and the socket to everyone leaves the peer check as the only thing that
    // can refuse the other user.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
    const std::string path = (tmp / "e.sock").string();
    auto bound = pu::bind_socket(path, UID);
    ASSERT_TRUE(std::holds_alternative<pu::Listener>(bound));
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    int lfd = std::get<pu::Listener>(bound).fd();

    pid_t child = ::fork();
    if (child == 0) {
        // The child drops to nobody and connects. It exits 0 only if read sees end of file from
        // the server side, 2 if setuid fails, and 3 otherwise.
        if (::setuid(nobody->pw_uid) != 0) ::_exit(2);
        int fd = connect_to(path);
        char b;
        ::_exit(fd >= 0 && ::read(fd, &b, 1) == 0 ? 0 : 3);
    }
    int conn = ::accept(lfd, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    // The pid is reported even for a refused peer.
    auto check = pu::verify_client(conn, UID);
    EXPECT_EQ(check.refusal, "peer runs as another user");
    EXPECT_EQ(check.pid, std::uint32_t(child));
    ::close(conn);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child exits 0 only once its read sees the close of conn.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
