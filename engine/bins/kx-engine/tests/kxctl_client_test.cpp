/*
 * Runs the kxctl script as a child process against a test pipe server that plays the engine, and
 * checks what the script sends, what it prints and its exit status. Kxctl spawns the script with
 * stdout and stderr on pipes drained by background reads, and with an environment where single
 * variables can be overridden. Its finish method waits for the exit within a time limit and
 * collects both outputs. Each client test first answers the script's hello through answer_hello,
 * then the request under test, and only then calls finish, since the script waits for those
 * answers. The socket test also covers how the script finds the socket path and how it reports
 * usage errors.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <future>

#include "../../../crates/kx-proto/tests/pipe_server_harness.hpp"
#include "kx_proto/json/reader.hpp"
#include "kx_proto/pipe/connection.hpp"
#include "kx_proto/rpc/call.hpp"
#include "kx_proto/rpc/response.hpp"

// The process environment, copied into each child with the overrides applied.
extern char** environ;

namespace {

using kx_pipe_test::Harness;
using kx_proto::json::Value;
namespace rpc = kx_proto::rpc;
using namespace std::chrono_literals;

// KX_SOURCE_DIR comes from the build, so the script is run from the source tree.
const std::string KXCTL = std::string(KX_SOURCE_DIR) + "/scripts/kxctl";

// How long a started kxctl may take to make its first contact or to finish:
// starting Python alone took seconds on a loaded machine. Every wait ends as
// soon as its event comes.
constexpr auto PROCESS_PATIENCE = 60'000ms;

// Dereferences the parse result, so it is only for text known to be valid JSON.
Value json(std::string_view text) { return *kx_proto::json::parse(text); }

// Reads until end of file or an error other than an interrupted read, then closes the descriptor.
// Each pipe gets its own reading thread, so the child never blocks on a full pipe.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, std::size_t(n));
    }
    ::close(fd);
    return out;
}

struct Finished {
    int status = -1;  // exit status; -1 when killed or not waited for
    std::string out, err;
};

// scripts/kxctl run as a user runs it, in a child process whose output is
// collected while the test plays the engine.
class Kxctl {
public:
    // Builds pipes for the child's stdout and stderr, spawns the script directly and starts one
    // reader per pipe. The child gets the write ends as descriptors 1 and 2 and does not keep the
    // read ends. The parent closes its write ends, so each reader sees end of file once the child
    // exits.
    explicit Kxctl(std::vector<std::string> args, std::vector<std::string> env_overrides = {}) {
        int out[2], err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addclose(&fa, err[0]);
        std::vector<std::string> argv_s = {KXCTL};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_s;
        // Keeps each inherited variable unless an override has the same name. Both sides are
        // compared up to and including the '=', so "TMPDIR=/t" drops an inherited "TMPDIR=/x" but
        // not "TMPDIRS=/x".
        for (char** e = environ; *e != nullptr; ++e) {
            std::string_view var(*e);
            bool replaced = false;
            for (const auto& o : env_overrides)
                replaced = replaced || var.substr(0, var.find('=') + 1) == o.substr(0, o.find('=') + 1);
            if (!replaced) env_s.emplace_back(var);
        }
        // Overrides go after the kept variables.
        env_s.insert(env_s.end(), env_overrides.begin(), env_overrides.end());
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        int rc = ::posix_spawn(&pid_, KXCTL.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        ::close(err[1]);
        // On a failed spawn no child holds the write ends, so the readers end at once and finish
        // returns status -1 with empty outputs.
        if (rc != 0) pid_ = -1;
        out_ = std::async(std::launch::async, read_all, out[0]);
        err_ = std::async(std::launch::async, read_all, err[0]);
    }
    // A child that finish did not reap is killed and reaped here, so a failed assertion leaves no
    // process behind.
    ~Kxctl() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Waits for the exit (killing the child after `within`).
    Finished finish(std::chrono::milliseconds within = PROCESS_PATIENCE) {
        // Polls every 5 ms without blocking. A normal exit records the exit code, while death by a
        // signal or a kill at the deadline leaves status at -1.
        Finished f;
        auto end = std::chrono::steady_clock::now() + within;
        int st = 0;
        while (pid_ > 0) {
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                if (WIFEXITED(st)) f.status = WEXITSTATUS(st);
                break;
            }
            if (std::chrono::steady_clock::now() > end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        // Read only once the child is gone, when its ends of the pipes are closed.
        f.out = out_.get();
        f.err = err_.get();
        return f;
    }

private:
    pid_t pid_ = -1;
    std::future<std::string> out_, err_;
};

// What the fake engine answers to each hello; the hello command prints it indented.
const char* HELLO_RESULT = R"({"engine_version":"0.3.2","protocol":1,"state":{"rev":3}})";

// The client's first request.
std::optional<kx_proto::pipe::server::Incoming> first_call(Harness& h) { return h.next_call(PROCESS_PATIENCE); }

// Answers the client's hello like the engine and checks what it sent.
void answer_hello(Harness& h) {
    // Waits with PROCESS_PATIENCE because this is the script's first contact and its start can be
    // slow.
    auto in = first_call(h);
    ASSERT_TRUE(in) << "no hello";
    // get yields null when the call is not a hello; the assertion then prints the method that came
    // instead.
    const auto* hello = in->call.get<rpc::Call::Hello>();
    ASSERT_NE(hello, nullptr) << in->call.method();
    EXPECT_EQ(hello->params.protocol, 1u);
    EXPECT_EQ(hello->params.client, "kxctl");
    EXPECT_EQ(hello->params.client_version, "0.3.2");
    in->reply.send(json(HELLO_RESULT));
}

class KxctlClient : public ::testing::Test {
protected:
    // Each test starts a fresh harness before it runs.
    void SetUp() override { h.start(); }
    Harness h;
    std::string sock() const { return h.config.socket_path; }
};

}  // namespace

TEST_F(KxctlClient, MethodsAndStateArePrintedAsIndentedJson) {
    struct Case {
        std::vector<std::string> args;
        std::string method;       // what the engine sees after hello ("" when nothing)
        std::string result;       // the engine's answer
        std::string printed;
    };
    const std::vector<Case> cases = {
        {{"ping"}, "ping", R"({"rev":5})", "{\n  \"rev\": 5\n}\n"},
        {{"call", "profile.list"}, "profile.list", R"({"profiles":[]})", "{\n  \"profiles\": []\n}\n"},
        {{"state"}, "get_state", R"({"rev":3,"strips":{}})", "{\n  \"rev\": 3,\n  \"strips\": {}\n}\n"},
        {{"hello"}, "", "",
         "{\n  \"engine_version\": \"0.3.2\",\n  \"protocol\": 1,\n  \"state\": {\n    \"rev\": 3\n  }\n}\n"},
    };
    for (const auto& c : cases) {
        // The same harness serves every case in turn, one kxctl at a time.
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = {"--socket", sock()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Kxctl run(args);
        answer_hello(h);
        // The hello command sends nothing after hello, so its case has no method to answer.
        if (!c.method.empty()) h.answer_next(c.method, json(c.result));
        Finished f = run.finish();
        EXPECT_EQ(f.status, 0) << f.err;
        // Results are printed as JSON indented by two spaces, with a final newline.
        EXPECT_EQ(f.out, c.printed);
        EXPECT_EQ(f.err, "");
    }
}

TEST_F(KxctlClient, ParametersAndPatchOperationsReachTheEngineDecoded) {
    Kxctl patch({"--socket", sock(), "patch",
                 R"([{"op":"replace","path":"/strips/1/mute","value":true},{"op":"replace","path":"/strips/1/gain_db","value":-3.5}])"});
    answer_hello(h);
    auto in = h.next_call();
    ASSERT_TRUE(in);
    const auto* p = in->call.get<rpc::Call::Patch>();
    ASSERT_NE(p, nullptr) << in->call.method();
    // The patch text arrives as two decoded operations.
    ASSERT_EQ(p->params.ops.size(), 2u);
    in->reply.send(json(R"({"rev":4})"));
    Finished f = patch.finish();
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.out, "{\n  \"rev\": 4\n}\n");

    // Bare method with parameters; non-ASCII text travels escaped and intact.
    Kxctl save({"--socket", sock(), "profile.save", R"({"name":"Büro ☕"})"});
    answer_hello(h);
    in = h.next_call();
    ASSERT_TRUE(in);
    EXPECT_EQ(in->call.method(), "profile.save");
    const auto* saved = in->call.get<rpc::Call::ProfileSave>();
    ASSERT_NE(saved, nullptr);
    // The expected bytes are the UTF-8 form of the name given on the command line, so the name
    // arrived unchanged.
    EXPECT_EQ(saved->params.name, "B\xC3\xBCro \xE2\x98\x95");
    in->reply.send(Value::object());
    f = save.finish();
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.out, "{}\n");
}

TEST_F(KxctlClient, AnErrorAnswerGoesToStandardErrorWithStatus1) {
    Kxctl run({"--socket", sock(), "patch", R"([{"op":"replace","path":"/strips/1/gain_db","value":-99.0}])"});
    answer_hello(h);
    auto in = h.next_call();
    ASSERT_TRUE(in);
    in->reply.send(kx_proto::Err(
        rpc::RpcError::invalid_value("/strips/1/gain_db", "-99.0 out of range -60..12")));
    Finished f = run.finish();
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.out, "");
    // An error answer prints one line to stderr, "kxctl: <code>: <message>" followed by the path
    // in parentheses, and nothing to stdout.
    EXPECT_EQ(f.err, "kxctl: invalid_value: -99.0 out of range -60..12 (at /strips/1/gain_db)\n");

    // A hello that the engine refuses ends the command the same way.
    Kxctl refused({"--socket", sock(), "ping"});
    in = first_call(h);
    ASSERT_TRUE(in);
    // The first call is answered with an error instead of a hello result.
    in->reply.send(kx_proto::Err(rpc::RpcError::make(rpc::ErrorCode::Busy, "the engine is stopping")));
    f = refused.finish();
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.err, "kxctl: busy: the engine is stopping\n");
}

TEST_F(KxctlClient, WatchPrintsEachEventOnItsOwnLineUntilTheEngineStops) {
    Kxctl run({"--socket", sock(), "watch"});
    answer_hello(h);
    // A notice, a state delta and another notice are sent in that order; the script prints each as
    // compact JSON on its own line.
    h.broadcast("first notice");
    rpc::Event delta{rpc::StateDelta{7, {}}};
    h.events->send(kx_proto::pipe::server::event_frame(delta));
    h.broadcast("second notice");
    // A stopping engine still sends a client past hello what it owes it.
    h.stop();
    // Stopping the harness after the events still delivers them before the connection closes, and
    // the script then exits with status 0.
    Finished f = run.finish();
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.out,
              "{\"event\":\"notice\",\"data\":{\"level\":\"info\",\"code\":\"xrun\",\"message\":\"first notice\"}}\n"
              "{\"event\":\"state_delta\",\"data\":{\"rev\":7,\"ops\":[]}}\n"
              "{\"event\":\"notice\",\"data\":{\"level\":\"info\",\"code\":\"xrun\",\"message\":\"second notice\"}}\n");
}

TEST(KxctlSocket, TheSocketIsFoundAsTheEngineFindsItAndUsageErrorsExitWith2) {
    kx_test::TempDir tmp;
    // Where the engine would listen with this TMPDIR (the per-user runtime
    // folder wins when it is there and private).
    const char* old = std::getenv("TMPDIR");
    // TMPDIR is changed only around Identity::current and restored at once, so the test process
    // keeps its own value; the children get the new value through env.
    std::string saved = old ? old : "";
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    auto id = kx_proto::pipe::unix::Identity::current();
    if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
    ASSERT_TRUE(id);
    // Letters and digits only, and unique per test process.
    const std::string tag = "T" + std::to_string(::getpid());
    const std::string tagged = *id->pipe_name_tagged(tag);
    const std::string env = "TMPDIR=" + tmp.path().string();

    Finished none = Kxctl({"ping"}, {env}).finish();
    EXPECT_EQ(none.status, 1);
    // rfind(..., 0) == 0 is a starts-with check: without --socket, the script tries the default
    // pipe name for this TMPDIR and fails to connect.
    EXPECT_EQ(none.err.rfind("kxctl: cannot connect to " + id->pipe_name() + ": ", 0), 0u) << none.err;
    // Where it looked is this TMPDIR's: an engine of scripts/run has its own.
    EXPECT_NE(none.err.find("\n(an engine started by scripts/run: give the socket it printed, with --socket)\n"),
              std::string::npos)
        << none.err;
    const std::string given = (tmp.path() / "none.sock").string();
    Finished missing = Kxctl({"--socket", given, "ping"}, {env}).finish();
    EXPECT_EQ(missing.status, 1);
    // A socket given with --socket that does not exist ends with the system's error text.
    EXPECT_EQ(missing.err, "kxctl: cannot connect to " + given + ": No such file or directory\n");

    Harness h;
    h.config.socket_path = tagged;
    h.start();
    // --tag makes the script look for the same tagged name computed above, where the harness now
    // listens.
    Kxctl run({"--tag", tag, "ping"}, {env});
    answer_hello(h);
    h.answer_next("ping", json(R"({"rev":1})"));
    Finished f = run.finish();
    EXPECT_EQ(f.status, 0) << f.err;

    struct Usage {
        std::vector<std::string> args;
        std::string err_contains;
    };
    const std::vector<Usage> usage = {
        {{"patch", "not json"}, "kxctl: OPS is not valid JSON"},
        {{"ping", "{"}, "kxctl: PARAMS is not valid JSON"},
        {{"--tag", "no/slash", "ping"}, "a tag is 1 to 16 ASCII letters or digits"},
        {{"state", "extra"}, "state takes no arguments"},
        {{}, "usage: kxctl"},
    };
    // Each malformed command line exits with status 2 and names the problem on stderr.
    for (const auto& u : usage) {
        Finished bad = Kxctl(u.args, {env}).finish();
        EXPECT_EQ(bad.status, 2) << u.err_contains;
        EXPECT_NE(bad.err.find(u.err_contains), std::string::npos) << bad.err;
    }

    // No command at all: the usage and the commands there are, not a
    // complaint about arguments that most commands do not take.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--socket", tagged}}) {
        // Runs once with no arguments and once with only --socket, so neither names a command.
        Finished bare = Kxctl(args, {env}).finish();
        EXPECT_EQ(bare.status, 2);
        EXPECT_EQ(bare.out, "");
        // Stderr must start with the usage and list every command, each after a closing bracket,
        // and must never say an argument is required.
        EXPECT_EQ(bare.err.rfind("usage: kxctl ", 0), 0u) << bare.err;
        for (const char* command : {"] hello ", "] state ", "] call METHOD [PARAMS-JSON] ", "] METHOD [PARAMS-JSON] ",
                                    "] patch OPS-JSON ", "] watch "})
            EXPECT_NE(bare.err.find(command), std::string::npos) << command << "\n" << bare.err;
        EXPECT_EQ(bare.err.find("required"), std::string::npos) << bare.err;
    }
}
