// The cable lifecycle worker against a fake device list: requests in,
// status updates out, the cable file in between.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "kx_engine/cables/mac.hpp"
#include "kx_engine/cables/model.hpp"
#include "kx_proto/json/writer.hpp"
#include "kx_test/files.hpp"
#include "kx_test/temp_dir.hpp"

namespace fs = std::filesystem;
using kx_config::files::CableConfig;
using kx_engine::cables::mac::Options;
using kx_engine::cables::mac::Slots;
using kx_engine::cables::platform::CableEndpoints;
using kx_engine::cables::worker::Handle;
using kx_engine::cables::worker::Input;
using kx_engine::cables::worker::Request;
using kx_engine::cables::worker::Update;
using kx_proto::cables::CableAttachment;
using kx_proto::cables::CableErrorKind;
using kx_proto::cables::CableInfo;
using kx_proto::cables::CableRetry;
using kx_proto::cables::CableState;
using kx_proto::cables::VirtualUsbInfo;
using kx_proto::cables::VirtualUsbStatus;
using namespace std::chrono_literals;

// Readable failures: the records as the state shows them.
namespace kx_proto::cables {
// GoogleTest finds these PrintTo overloads by argument-dependent lookup in the records' own
// namespace, so a failed EXPECT_EQ prints each record as compact JSON instead of raw bytes.
void PrintTo(const CableInfo& c, std::ostream* os) { *os << kx_proto::json::to_compact(c.to_value()); }
void PrintTo(const VirtualUsbInfo& v, std::ostream* os) { *os << kx_proto::json::to_compact(v.to_value()); }
}  // namespace kx_proto::cables

namespace {

// The audio system as the worker sees it. By default it lists exactly the
// slots of the cable file (a plug-in that reacts at once); a test can pin
// the list, make it unreadable, hold the worker inside a look, or fail.
struct Devices {
    // The cable file that look() reads when mirroring; Rig's constructor sets it.
    fs::path file;
    // Guards mirror and pinned, which the test thread changes through pin() while the worker
    // thread reads them in look().
    std::mutex lock;
    // Stays true until pin() is first called; after that the cable file is never read again.
    bool mirror = true;
    // An empty optional here stands for a device list that cannot be read; look() passes it
    // straight to the worker.
    std::optional<Slots> pinned;
    std::atomic<bool> hold{false};
    std::atomic<bool> fail{false};
    // Counts every call, including one that then throws, because the increment comes before the
    // fail check.
    std::atomic<int> looks{0};

    // Runs on the worker thread. It waits while hold is set, and does so before taking the lock,
    // so the test can still call pin() or clear hold. It then returns either the pinned list or
    // the slots named in the cable file. For example, a file holding entries with "index": 4 and
    // "index": 0 gives Slots {4, 0}.
    std::optional<Slots> look() {
        ++looks;
        if (fail) throw std::runtime_error("lookup failed");
        while (hold) std::this_thread::sleep_for(1ms);
        std::lock_guard g(lock);
        if (!mirror) return pinned;
        Slots s;
        const std::string text = kx_test::slurp(file);
        // The pattern expects exactly one space after the colon, which matches the layout the
        // worker writes in the expected texts below.
        static const std::regex index(R"("index": (\d+))");
        for (std::sregex_iterator it(text.begin(), text.end(), index), end; it != end; ++it)
            s.insert(static_cast<std::uint8_t>(std::stoi((*it)[1])));
        return s;
    }
    void pin(std::optional<Slots> s) {
        std::lock_guard g(lock);
        mirror = false;
        pinned = std::move(s);
    }
};

// Gives each test its own temporary directory, holding the folder for the cable file and a plug-in
// bundle with a version. A handle still held when the Rig goes is shut down.
struct Rig {
    kx_test::TempDir dir;
    fs::path folder = dir / "Application Support";
    fs::path file = folder / "cables.json";
    fs::path bundle = dir / "LumentarisCables.driver";
    // Shared because the probe lambda holds its own copy. The Devices object therefore lives as
    // long as the worker's options do, which the handle-dropping test observes.
    std::shared_ptr<Devices> devices = std::make_shared<Devices>();
    // Empty until start(). Tests that shut the worker down themselves move the handle out and
    // reset this, so the destructor does not repeat the shutdown.
    std::optional<Handle> handle;

    Rig() {
        fs::create_directories(folder);
        fs::create_directories(bundle / "Contents");
        // The version string sits inside whitespace and a line break. The first test expects it
        // back as "0.3.2", so the worker has to trim it.
        kx_test::spit(bundle / "Contents" / "Info.plist",
                      "<key>CFBundleShortVersionString</key>\n\t<string> 0.3.2\n</string>\n");
        devices->file = file;
    }
    ~Rig() {
        // The five-second bound keeps a stuck worker from hanging teardown forever.
        if (handle) std::move(*handle).shutdown(5000ms);
    }

    // The tests shorten settle when a slot is meant never to appear, so the enumeration timeout
    // comes quickly. poll spaces the probe's looks.
    Options options(std::chrono::milliseconds settle = 300ms) {
        Options o;
        o.cable_file = file;
        o.bundle = bundle;
        o.settle = settle;
        o.poll = 5ms;
        // Captures the shared pointer by value, so the probe keeps the Devices alive, not the Rig.
        o.probe = [d = devices] { return d->look(); };
        return o;
    }
    // ASSERT_TRUE in a void helper only leaves this function. handle then stays empty.
    void start(std::vector<CableConfig> cables, std::chrono::milliseconds settle = 300ms) {
        auto spawned = kx_engine::cables::mac::spawn(std::move(cables), options(settle));
        ASSERT_TRUE(spawned);
        handle.emplace(std::move(*spawned));
    }

    // Polls try_update every millisecond until the deadline. A nullopt result is how tests assert
    // that nothing more was sent, as with next(50ms).
    std::optional<Update> next(std::chrono::milliseconds within = 5000ms) {
        const auto end = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < end) {
            if (auto u = handle->try_update()) return u;
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    }
    // When the next update is missing or of another kind, this records a failure but still returns
    // an empty Status, so the calling test keeps running.
    Update::Status status() {
        auto u = next();
        EXPECT_TRUE(u && std::holds_alternative<Update::Status>(u->v)) << "expected a status update";
        return u && std::holds_alternative<Update::Status>(u->v) ? std::get<Update::Status>(std::move(u->v))
                                                                 : Update::Status{};
    }
    std::string text() { return kx_test::slurp(file); }
};

// The id is a fixed prefix with n appended, so cable(1, …) ends in "…000000000001". The name
// defaults to "Cable n", and the serial is derived from the id by serial_for.
CableConfig cable(int n, std::uint8_t slot, std::string name = "") {
    std::string id = "00000000-0000-4000-8000-00000000000" + std::to_string(n);
    return {id, name.empty() ? "Cable " + std::to_string(n) : name, kx_engine::cables::model::serial_for(id), slot};
}

// Builds the record the worker is expected to publish for a configured cable. The defaulted error
// argument covers cables that are not failing.
CableInfo shown(const CableConfig& c, CableState state, CableAttachment attachment,
                std::optional<kx_proto::cables::CableError> error = std::nullopt) {
    CableInfo i;
    i.id = c.id;
    i.name = c.name;
    i.serial = c.serial;
    i.slot = c.slot;
    i.state = state;
    i.attachment = attachment;
    i.error = std::move(error);
    return i;
}
// A healthy cable: Active and Attached, with no error.
CableInfo active(const CableConfig& c) { return shown(c, CableState::Active, CableAttachment::Attached); }
// A failed cable is Detached and offers an Attach retry, whatever the error kind.
CableInfo failed(const CableConfig& c, CableErrorKind kind, const char* message) {
    return shown(c, CableState::Error, CableAttachment::Detached,
                 kx_proto::cables::CableError{kind, message, CableRetry::Attach});
}

}  // namespace

// The file keeps the configured order (slot 4, then slot 0) and escapes the quotes in the name.
// The endpoints map is ordered by slot, and each identifier ends in the slot number plus one.
TEST(CableWorker, StartWritesTheCablesAndReportsThemActive) {
    Rig rig;
    const CableConfig four = cable(1, 4, "Four \"x\""), zero = cable(2, 0);
    rig.start({four, zero});
    Update::Status s = rig.status();

    VirtualUsbInfo want;
    want.status = VirtualUsbStatus::Ready;
    want.version = "0.3.2";
    want.max_cables = 30;
    want.cables = {active(four), active(zero)};
    EXPECT_EQ(s.info, want);
    EXPECT_EQ(s.endpoints, (std::map<std::uint8_t, CableEndpoints>{
                               {0, {"dev.pellmor.lumentaris.cable.1", "dev.pellmor.lumentaris.cable.1"}},
                               {4, {"dev.pellmor.lumentaris.cable.5", "dev.pellmor.lumentaris.cable.5"}}}));
    // Two-space indent, index before name, one entry per line and a final newline.
    EXPECT_EQ(rig.text(), "[\n  {\"index\": 4, \"name\": \"Four \\\"x\\\"\"},\n  {\"index\": 0, \"name\": \"Cable 2\"}\n]\n");

    // Reads each thread's comm entry under /proc, which ends in a newline, to find the worker
    // thread by its name.
    bool named = false;
    for (const auto& task : fs::directory_iterator("/proc/self/task"))
        named = named || kx_test::slurp(task.path() / "comm") == "cable-lifecycle\n";
    EXPECT_TRUE(named) << "no thread called cable-lifecycle";
}

// With a 60-second settle, the test would take a minute if the pass waited out its timeout. It
// ends at once because the empty pinned list already equals the empty set of written slots.
TEST(CableWorker, APassWhoseDevicesAlreadyMatchEndsAfterOneLook) {
    Rig rig;
    rig.devices->pin(Slots{});
    rig.start({}, 60'000ms);
    Update::Status s = rig.status();
    EXPECT_EQ(s.info.status, VirtualUsbStatus::Ready);
    EXPECT_TRUE(s.info.cables.empty());
    EXPECT_EQ(rig.text(), "[]\n");
    // One look for the installation check, one after writing.
    EXPECT_EQ(rig.devices->looks.load(), 2);
}

// Each request below leads to exactly one status update, which the test reads before sending the
// next request.
TEST(CableWorker, AddRenameAndRetryRewriteTheFile) {
    Rig rig;
    const CableConfig one = cable(1, 3);
    rig.start({});
    rig.status();

    rig.handle->request(Request{Request::Add{one}});
    EXPECT_EQ(rig.status().info.cables, std::vector<CableInfo>{active(one)});

    rig.handle->request(Request{Request::Rename{one.id, "Renamed"}});
    CableConfig renamed = one;
    renamed.name = "Renamed";
    EXPECT_EQ(rig.status().info.cables, std::vector<CableInfo>{active(renamed)});
    EXPECT_EQ(rig.text(), "[\n  {\"index\": 3, \"name\": \"Renamed\"}\n]\n");

    // The device goes away: failed until a retry looks again.
    rig.handle->send(Input{Input::DeviceGone{3}});
    // The lost cable has no endpoints. The Retry that follows looks again, and the mirrored file
    // still lists slot 3, so the cable comes back active.
    Update::Status gone = rig.status();
    EXPECT_EQ(gone.info.cables, std::vector<CableInfo>{failed(renamed, CableErrorKind::Disconnected,
                                                               "the cable's Core Audio device went away")});
    EXPECT_TRUE(gone.endpoints.empty());
    rig.handle->request(Request{Request::Retry{one.id}});
    Update::Status back = rig.status();
    EXPECT_EQ(back.info.cables, std::vector<CableInfo>{active(renamed)});
    EXPECT_EQ(back.endpoints.size(), 1u);

    // A lost slot that no cable has still publishes.
    rig.handle->send(Input{Input::DeviceGone{9}});
    // The published status is unchanged, but it is still sent.
    EXPECT_EQ(rig.status().info.cables, std::vector<CableInfo>{active(renamed)});
}

// Removing an active cable runs in this order: a Removing/Detaching status, then a Release for its
// slot, then a wait for Input::Released, then a status without the cable, then Removed. The file
// changes only at that last stage.
TEST(CableWorker, AnActiveCableIsRemovedOnlyAfterTheControllerReleasedIt) {
    Rig rig;
    const CableConfig one = cable(1, 0), two = cable(2, 1);
    rig.start({one, two});
    rig.status();

    rig.handle->request(Request{Request::Remove{one.id}});
    Update::Status removing = rig.status();
    EXPECT_EQ(removing.info.cables[0], shown(one, CableState::Removing, CableAttachment::Detaching));
    // Cable one is already Removing, so only cable two still counts here.
    EXPECT_EQ(removing.endpoints.size(), 1u);  // only active cables have endpoints
    auto release = rig.next();
    ASSERT_TRUE(release && std::holds_alternative<Update::Release>(release->v));
    EXPECT_EQ(std::get<Update::Release>(release->v).id, one.id);
    EXPECT_EQ(std::get<Update::Release>(release->v).slot, 0);
    // The file still lists it until the slot is released.
    EXPECT_NE(rig.text().find("\"index\": 0"), std::string::npos);
    // While the worker waits for Released, it sends nothing more.
    EXPECT_FALSE(rig.next(50ms));

    rig.handle->send(Input{Input::Released{one.id}});
    EXPECT_EQ(rig.status().info.cables, std::vector<CableInfo>{active(two)});
    auto removed = rig.next();
    ASSERT_TRUE(removed && std::holds_alternative<Update::Removed>(removed->v));
    EXPECT_EQ(std::get<Update::Removed>(removed->v).id, one.id);
    EXPECT_EQ(rig.text(), "[\n  {\"index\": 1, \"name\": \"Cable 2\"}\n]\n");
}

// Slot 5 is never listed, so with a 30 ms settle cable one times out. A failed cable gets no
// Release: the Removing status is followed directly by the status without it.
TEST(CableWorker, AFailedCableIsDroppedAtOnceAndUnknownIdsChangeNothing) {
    Rig rig;
    const CableConfig one = cable(1, 5), two = cable(2, 6);
    rig.devices->pin(Slots{6});  // slot 5 never shows up
    rig.start({one, two}, 30ms);
    Update::Status first = rig.status();
    EXPECT_EQ(first.info.cables, (std::vector<CableInfo>{failed(one, CableErrorKind::EnumerationTimeout,
                                                                "the cable did not appear in Core Audio"),
                                                         active(two)}));

    // An id that no cable has produces no update at all.
    rig.handle->request(Request{Request::Remove{"00000000-0000-4000-8000-0000000000ff"}});
    rig.handle->request(Request{Request::Remove{one.id}});
    // No trace of the unknown id: the next update is the removal's.
    Update::Status removing = rig.status();
    CableInfo want = failed(one, CableErrorKind::EnumerationTimeout, "the cable did not appear in Core Audio");
    want.state = CableState::Removing;
    want.attachment = CableAttachment::Detaching;
    EXPECT_EQ(removing.info.cables[0], want);
    Update::Status after = rig.status();
    EXPECT_EQ(after.info.cables, std::vector<CableInfo>{active(two)});
    auto removed = rig.next();
    ASSERT_TRUE(removed && std::holds_alternative<Update::Removed>(removed->v));
    EXPECT_EQ(std::get<Update::Removed>(removed->v).id, one.id);
    EXPECT_EQ(rig.text(), "[\n  {\"index\": 6, \"name\": \"Cable 2\"}\n]\n");
}

// Each block uses a fresh Rig, so the three failures do not affect one another.
TEST(CableWorker, ReportsAMissingPluginAnUnwritableFileAndAnUnreadableDeviceList) {
    const CableConfig one = cable(1, 0);
    {
        Rig rig;
        // Without the bundle the worker writes no file, and every cable fails as DriverNotReady.
        fs::remove_all(rig.bundle);
        rig.start({one});
        Update::Status s = rig.status();
        EXPECT_EQ(s.info.status, VirtualUsbStatus::NotInstalled);
        EXPECT_EQ(s.info.version, std::nullopt);
        EXPECT_EQ(s.info.cables, std::vector<CableInfo>{failed(one, CableErrorKind::DriverNotReady,
                                                                "the Virtual Cables plug-in is not installed")});
        EXPECT_FALSE(fs::exists(rig.file));

        // Installing the plug-in and asking again brings the cable up.
        fs::create_directories(rig.bundle / "Contents");
        // This plist has no key element, yet the worker reads its version as "9".
        kx_test::spit(rig.bundle / "Contents" / "Info.plist", "CFBundleShortVersionString<string>9</string>");
        rig.handle->request(Request{Request::Refresh{}});
        Update::Status again = rig.status();
        EXPECT_EQ(again.info.status, VirtualUsbStatus::Ready);
        EXPECT_EQ(again.info.version, "9");
        EXPECT_EQ(again.info.cables, std::vector<CableInfo>{active(one)});
    }
    {
        Rig rig;
        // When the folder is missing, the write fails with the system's message for a missing
        // path. The status stays Ready and the failure goes into detail; the worker does not
        // create the folder.
        fs::remove_all(rig.folder);
        rig.start({one});
        Update::Status s = rig.status();
        EXPECT_EQ(s.info.status, VirtualUsbStatus::Ready);
        EXPECT_EQ(s.info.detail, rig.file.string() + ": No such file or directory");
        EXPECT_EQ(s.info.cables, std::vector<CableInfo>{failed(one, CableErrorKind::AttachFailed,
                                                                "the cable configuration could not be written")});
        EXPECT_FALSE(fs::exists(rig.folder));

        // Once written, the detail goes.
        fs::create_directories(rig.folder);
        rig.handle->request(Request{Request::Refresh{}});
        Update::Status again = rig.status();
        EXPECT_EQ(again.info.detail, std::nullopt);
        EXPECT_EQ(again.info.cables, std::vector<CableInfo>{active(one)});
    }
    {
        Rig rig;
        // An unreadable device list makes the status Broken with reason "not_started". The file is
        // still written, and the cable times out.
        rig.devices->pin(std::nullopt);
        rig.start({one}, 20ms);
        Update::Status s = rig.status();
        EXPECT_EQ(s.info.status, VirtualUsbStatus::Broken);
        EXPECT_EQ(s.info.reason, "not_started");
        EXPECT_EQ(s.info.cables, std::vector<CableInfo>{failed(one, CableErrorKind::EnumerationTimeout,
                                                                "the cable did not appear in Core Audio")});
        EXPECT_EQ(rig.text(), "[\n  {\"index\": 0, \"name\": \"Cable 1\"}\n]\n");
    }
}

// Once shutdown reports success, the file holds the empty list. The moved-from handle then ignores
// requests, yields no updates and refuses a second shutdown.
TEST(CableWorker, ShutdownWritesTheEmptyListAndIsAcknowledged) {
    Rig rig;
    rig.start({cable(1, 2)});
    rig.status();
    // Moving the handle out of the Rig keeps its destructor from shutting the worker down a second
    // time.
    Handle h = std::move(*rig.handle);
    rig.handle.reset();
    EXPECT_TRUE(std::move(h).shutdown(5000ms));
    EXPECT_EQ(rig.text(), "[]\n");
    // The handle is spent: nothing more to say or hear.
    h.request(Request{Request::Refresh{}});
    EXPECT_FALSE(h.try_update());
    EXPECT_FALSE(std::move(h).shutdown(10ms));
}

TEST(CableWorker, ShutdownGivesUpOnABusyOrFailedWorker) {
    {
        Rig rig;
        // With hold set, the worker never leaves its first look, so the 30 ms shutdown times out.
        rig.devices->hold = true;  // the worker is stuck inside a look
        rig.start({cable(1, 2)});
        Handle h = std::move(*rig.handle);
        rig.handle.reset();
        EXPECT_FALSE(std::move(h).shutdown(30ms));
        // The worker carries on unjoined; once let go it handles the
        // shut-down that is still queued and leaves the empty list.
        rig.devices->hold = false;
        // Waits up to about five seconds for the queued shutdown to empty the file.
        for (int i = 0; i < 5000 && rig.text() != "[]\n"; ++i) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(rig.text(), "[]\n");
    }
    {
        Rig rig;
        // look() throws, which ends the worker thread. Shutdown then reports failure soon after,
        // well before its own time-out.
        rig.devices->fail = true;  // the worker's thread ends on a failure
        rig.start({cable(1, 2)});
        Handle h = std::move(*rig.handle);
        rig.handle.reset();
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(std::move(h).shutdown(60'000ms));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 30'000ms);  // not the whole time-out
    }
}

// Dropping the handle without a shutdown ends the thread but leaves the file as it was.
TEST(CableWorker, DroppingTheHandleEndsTheWorkerAndKeepsTheFile) {
    Rig rig;
    rig.start({cable(1, 2)});
    rig.status();
    // Watches the Devices without owning it, so the probe's copy is the only one left once the
    // Rig's reference is reset.
    std::weak_ptr<Devices> probe_owner = rig.devices;
    rig.devices.reset();
    rig.handle.reset();
    // The thread ends and frees its probe, which held the last reference.
    for (int i = 0; i < 5000 && !probe_owner.expired(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(probe_owner.expired());
    EXPECT_EQ(rig.text(), "[\n  {\"index\": 2, \"name\": \"Cable 1\"}\n]\n");
}

TEST(CableWorker, StartupRunsNoWorkerUnderNullAudio) {
    Rig rig;
    // startup returns a callable that takes the cables. In its result, the outer value succeeds
    // while the inner optional is empty, meaning no worker was run, no look was made and no file
    // was written.
    auto none = kx_engine::cables::mac::startup(true, rig.options())({cable(1, 2)});
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(rig.devices->looks.load(), 0);
    EXPECT_FALSE(fs::exists(rig.file));

    // With the flag false, the same call spawns a worker whose handle the Rig then owns.
    auto some = kx_engine::cables::mac::startup(false, rig.options())({cable(1, 2)});
    ASSERT_TRUE(some);
    ASSERT_TRUE(some->has_value());
    rig.handle.emplace(std::move(**some));
    EXPECT_EQ(rig.status().info.cables.size(), 1u);
    EXPECT_EQ(rig.text(), "[\n  {\"index\": 2, \"name\": \"Cable 1\"}\n]\n");
}
