// The cable file: the tolerant scanner, the capped read, how the entries
// become live slots, and the watcher that announces changed device lists.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>

#include "fixture.hpp"
#include "lumentaris_cables/plugin.hpp"

using namespace cables_test;
using lumentaris_cables::default_entries;
using lumentaris_cables::Entry;
using lumentaris_cables::read_configuration;
using lumentaris_cables::scan_configuration;
using Entries = std::vector<Entry>;
using Step = lumentaris_cables::Driver::WatchStep;

namespace lumentaris_cables {
void PrintTo(const Entry& e, std::ostream* os) { *os << "(" << e.index << ", \"" << e.name << "\")"; }
}  // namespace lumentaris_cables

namespace {

// Sets the file's modification time to `seconds` (and some nanoseconds) so
// that each change is seen as one, however fast the test runs.
void set_mtime(const std::filesystem::path& file, long seconds, long nanoseconds = 0) {
    timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// The engine's way of writing the file: a temporary file beside it, renamed
// over it, so that a reader finds the old version or the new one and never
// one half written. The time is set before the rename, so that the version
// carries it from the moment it is there.
void replace(const std::filesystem::path& file, std::string_view text, long seconds, long nanoseconds = 0) {
    const std::filesystem::path next = file.string() + ".new";
    kx_test::spit(next, text);
    set_mtime(next, seconds, nanoseconds);
    std::filesystem::rename(next, file);
}

std::vector<AudioObjectID> live(Instance& p) { return p.api.ids(1, fourcc("dev#")); }

}  // namespace

TEST(CableFile, ScannerReadsTheEnginesFileAndToleratesTheRest) {
    const std::optional<Entries> defaults;  // none: the default entries
    struct Case {
        const char* what;
        std::string text;
        std::optional<Entries> want;
    };
    const Case cases[] = {
        {"engine file", engine_file({{0, "Desk"}, {3, "Stream"}}), Entries{{0, "Desk"}, {3, "Stream"}}},
        {"engine order kept", engine_file({{4, "B"}, {0, "A"}}), Entries{{4, "B"}, {0, "A"}}},
        {"empty list", "[]\n", Entries{}},
        {"empty text", "", defaults},
        {"no array", "{\"index\": 1, \"name\": \"x\"}", defaults},
        {"index 30 dropped", "[{\"index\": 30, \"name\": \"x\"}]", Entries{}},
        {"empty name dropped", "[{\"index\": 2, \"name\": \"\"}]", Entries{}},
        {"duplicates both listed", "[{\"index\": 2, \"name\": \"a\"}, {\"index\": 2, \"name\": \"b\"}]",
         Entries{{2, "a"}, {2, "b"}}},
        {"name before index", "[{\"name\": \"N\", \"index\": 4}]", Entries{{4, "N"}}},
        {"other keys skipped", "[{\"id\": 9, \"serial\": \"7\", \"index\": 1, \"x\": [5], \"name\": \"A\"}]",
         Entries{{1, "A"}}},
        {"quoted index is none", "[{\"index\": \"5\", \"name\": \"Q\"}]", Entries{}},
        {"keys compared exactly", "[{\"INDEX\": 1, \"Name\": \"x\"}]", Entries{}},
        {"leading zeros", "[{\"index\": 007, \"name\": \"Seven\"}]", Entries{{7, "Seven"}}},
        {"index too large", "[{\"index\": 18446744073709551616, \"name\": \"x\"}]", Entries{}},
        {"largest index dropped", "[{\"index\": 18446744073709551615, \"name\": \"x\"}]", Entries{}},
        {"later name wins", "[{\"index\": 1, \"name\": \"a\", \"name\": \"b\"}]", Entries{{1, "b"}}},
        {"blanks around colons", "[{\"index\"\t :\r\n 2 , \"name\" \f: \"x\"}]", Entries{{2, "x"}}},
        {"escapes taken as they are", "[{\"index\": 0, \"name\": \"a\\\\b\\\"c\\n\"}]", Entries{{0, "a\\b\"cn"}}},
        {"UTF-8 kept", "[{\"index\": 0, \"name\": \"K\xC3\xBC\xE2\x82\xAC\"}]", Entries{{0, "K\xC3\xBC\xE2\x82\xAC"}}},
        {"cut inside a string", "[{\"index\": 1, \"name\": \"abc", defaults},
        {"cut after a backslash", "[{\"index\": 1, \"name\": \"a\\", defaults},
        {"cut inside the first object", "[{\"index\": 1, \"name\": \"A\"", defaults},
        {"cut inside the second object", "[{\"index\": 1, \"name\": \"A\"}, {\"index\": 2, \"name\": ",
         Entries{{1, "A"}}},
        {"only a bracket", "[", Entries{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(scan_configuration(c.text), c.want.value_or(default_entries()));
    }
}

TEST(CableFile, UnreadableFilesGiveTheDefaults) {
    kx_test::TempDir dir;
    EXPECT_EQ(read_configuration(dir / "missing.json"), default_entries());
    EXPECT_EQ(read_configuration(dir.path()), default_entries());  // a folder
    kx_test::spit(dir / "empty.json", "");
    EXPECT_EQ(read_configuration(dir / "empty.json"), default_entries());
    kx_test::spit(dir / "latin1.json", "[{\"index\": 3, \"name\": \"K\xFC\"}]");
    EXPECT_EQ(read_configuration(dir / "latin1.json"), default_entries());
    // A FIFO is not waited on.
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    EXPECT_EQ(read_configuration(dir / "fifo.json"), default_entries());
}

TEST(CableFile, ReadsUpToOneMebibyteAndRefusesMore) {
    kx_test::TempDir dir;
    std::string text = engine_file({{5, "Five"}});
    text.resize(1u << 20, ' ');
    kx_test::spit(dir / "cap.json", text);
    EXPECT_EQ(read_configuration(dir / "cap.json"), (Entries{{5, "Five"}}));
    text.push_back(' ');
    kx_test::spit(dir / "over.json", text);
    EXPECT_EQ(read_configuration(dir / "over.json"), default_entries());
}

TEST(CableFile, EntriesDecideWhichSlotsAreLiveAndTheirNames) {
    Instance p;
    EXPECT_EQ(live(p), std::vector<AudioObjectID>{});  // nothing before the first read
    p.load(engine_file({{0, "Desk"}, {3, "Stream"}}));
    EXPECT_EQ(live(p), (std::vector<AudioObjectID>{16, 28}));
    EXPECT_EQ(p.api.string(16, fourcc("lnam")), "Desk");
    EXPECT_EQ(p.api.string(28, fourcc("lnam")), "Stream");

    p.load("[]\n");  // nothing live, every name kept
    EXPECT_EQ(live(p), std::vector<AudioObjectID>{});
    EXPECT_EQ(p.api.string(16, fourcc("lnam")), "Desk");
    EXPECT_EQ(p.api.string(28, fourcc("lnam")), "Stream");

    p.load("[{\"index\": 2, \"name\": \"first\"}, {\"index\": 2, \"name\": \"second\"}]");
    EXPECT_EQ(live(p), std::vector<AudioObjectID>{24});
    EXPECT_EQ(p.api.string(24, fourcc("lnam")), "first");

    p.load("[{\"index\": 31, \"name\": \"far\"}]");
    EXPECT_EQ(live(p), std::vector<AudioObjectID>{});

    std::filesystem::remove(p.file);
    p.driver->load_configuration();
    EXPECT_EQ(live(p), (std::vector<AudioObjectID>{16, 20}));
    EXPECT_EQ(p.api.string(16, fourcc("lnam")), "Lumentaris Cable 1");
    EXPECT_EQ(p.api.string(20, fourcc("lnam")), "Lumentaris Cable 2");
}

TEST(CableWatcher, AnnouncesOnlyAChangedLiveSet) {
    Instance p;
    RecordingHost host;
    p.driver->set_host(host.ref());
    auto step = [&] { return p.driver->check_configuration(lumentaris_cables::plugin::announce_device_list); };

    kx_test::spit(p.file, engine_file({{0, "A"}, {1, "B"}}));
    set_mtime(p.file, 1'700'000'000);
    p.driver->load_configuration();
    EXPECT_EQ(step(), Step::unchanged);  // the watcher goes on from the read applied

    set_mtime(p.file, 1'700'000'000, 1);  // touched: a nanosecond counts
    EXPECT_EQ(step(), Step::reloaded);

    kx_test::spit(p.file, engine_file({{0, "A2"}, {1, "B"}}));  // a rename
    set_mtime(p.file, 1'700'000'001);
    EXPECT_EQ(step(), Step::reloaded);
    EXPECT_EQ(p.api.string(16, fourcc("lnam")), "A2");
    EXPECT_TRUE(host.taken().empty());

    kx_test::spit(p.file, engine_file({{0, "A2"}, {3, "D"}}));
    set_mtime(p.file, 1'700'000'001);  // same stamp: not looked at
    EXPECT_EQ(step(), Step::unchanged);
    EXPECT_EQ(live(p), (std::vector<AudioObjectID>{16, 20}));
    set_mtime(p.file, 1'700'000'002);
    EXPECT_EQ(step(), Step::announced);
    EXPECT_EQ(live(p), (std::vector<AudioObjectID>{16, 28}));

    std::vector<Announcement> calls = host.taken();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].object, 1u);
    ASSERT_EQ(calls[0].addresses.size(), 2u);
    EXPECT_EQ(calls[0].addresses[0].mSelector, fourcc("dev#"));
    EXPECT_EQ(calls[0].addresses[1].mSelector, fourcc("ownd"));
    EXPECT_EQ(calls[1].object, 2u);
    ASSERT_EQ(calls[1].addresses.size(), 1u);
    EXPECT_EQ(calls[1].addresses[0].mSelector, fourcc("bdv#"));
    for (const Announcement& a : calls) {
        for (const AudioObjectPropertyAddress& addr : a.addresses) {
            EXPECT_EQ(addr.mScope, kAudioObjectPropertyScopeGlobal);
            EXPECT_EQ(addr.mElement, kAudioObjectPropertyElementMain);
        }
    }

    // A deleted file reads as missing: the two defaults, announced.
    std::filesystem::remove(p.file);
    EXPECT_EQ(step(), Step::announced);
    EXPECT_EQ(live(p), (std::vector<AudioObjectID>{16, 20}));
    EXPECT_EQ(host.taken().size(), 4u);

    // Without a host nothing is told, and nothing fails.
    p.driver->set_host(nullptr);
    kx_test::spit(p.file, "[]\n");
    EXPECT_EQ(step(), Step::announced);
    EXPECT_EQ(host.taken().size(), 4u);
}

// Initialised with `host` on a file that lists cable 2, read at a fixed time.
void watch_cable_two(Instance& p, RecordingHost& host) {
    kx_test::spit(p.file, engine_file({{2, "Two"}}));
    set_mtime(p.file, 1'700'000'000);
    ASSERT_EQ(p.api.table().Initialize(p.api.ref, host.ref()), 0);
    EXPECT_EQ(live(p), std::vector<AudioObjectID>{24});
}

TEST(CableWatcher, InitializeReadsTheFileAndWatchesItOnItsOwnThread) {
    Instance p(std::chrono::milliseconds(5));
    RecordingHost host;
    watch_cable_two(p, host);

    // A cable renamed: reloaded without an announcement.
    replace(p.file, engine_file({{2, "Renamed"}}), 1'700'000'001);
    for (int i = 0; i < 2000 && p.api.string(24, fourcc("lnam")) != "Renamed"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(p.api.string(24, fourcc("lnam")), "Renamed");

    replace(p.file, engine_file({{2, "Renamed"}, {7, "Seven"}}), 1'700'000'002);
    ASSERT_TRUE(host.wait_for_calls(2, 5000));
    EXPECT_EQ(live(p), (std::vector<AudioObjectID>{24, 44}));
    std::vector<Announcement> calls = host.taken();
    ASSERT_EQ(calls.size(), 2u);  // the rename announced nothing
    EXPECT_EQ(calls[0].object, 1u);
    EXPECT_EQ(calls[1].object, 2u);

    // A second Initialize starts no second watcher but takes the new host.
    RecordingHost second;
    ASSERT_EQ(p.api.table().Initialize(p.api.ref, second.ref()), 0);
    replace(p.file, "[]\n", 1'700'000'003);
    ASSERT_TRUE(second.wait_for_calls(2, 5000));
    EXPECT_EQ(host.taken().size(), 2u);
    EXPECT_EQ(second.taken().size(), 2u);
    // The instance stops its watcher when it goes; the hosts outlive it.
    p.driver.reset();
}

// Initialize reads and applies the file, then starts the watcher. A version
// put in place between the two steps is a change to the read applied, so
// the watcher's next look applies it. Without a look of its own in between
// (a watch period of an hour), the test's look is that next look.
TEST(CableWatcher, AVersionPutInPlaceBeforeTheWatcherStartsIsApplied) {
    RecordingHost host;
    Instance p(std::chrono::hours(1));
    p.driver->set_host(host.ref());
    replace(p.file, engine_file({{2, "Two"}}), 1'700'000'000);
    p.driver->load_configuration();
    EXPECT_EQ(live(p), std::vector<AudioObjectID>{24});

    replace(p.file, engine_file({{2, "Two"}, {4, "Four"}}), 1'700'000'001);
    p.driver->watch_configuration(lumentaris_cables::plugin::announce_device_list);
    EXPECT_EQ(p.driver->check_configuration(lumentaris_cables::plugin::announce_device_list), Step::announced);
    EXPECT_EQ(live(p), (std::vector<AudioObjectID>{24, 32}));
    EXPECT_EQ(p.api.string(32, fourcc("lnam")), "Four");
    EXPECT_EQ(host.taken().size(), 2u);
}

// Coarse file times can give a rewritten file the time of the one it
// replaced: a new file put in place, or the same file rewritten to another
// length, is still seen. Looked at step by step, so that the rewrite in
// place is never read half written.
TEST(CableWatcher, ARewriteThatKeepsTheModificationTimeIsSeen) {
    RecordingHost host;
    Instance p;
    p.driver->set_host(host.ref());
    auto step = [&] { return p.driver->check_configuration(lumentaris_cables::plugin::announce_device_list); };
    kx_test::spit(p.file, engine_file({{2, "Two"}}));
    set_mtime(p.file, 1'700'000'000);
    EXPECT_EQ(step(), Step::announced);
    EXPECT_EQ(live(p), std::vector<AudioObjectID>{24});

    // The engine's atomic replace: same length, same time, another file.
    const std::filesystem::path next = p.dir / "cables.json.tmp";
    kx_test::spit(next, engine_file({{5, "Two"}}));
    set_mtime(next, 1'700'000'000);
    ASSERT_EQ(std::filesystem::file_size(next), std::filesystem::file_size(p.file));
    std::filesystem::rename(next, p.file);
    EXPECT_EQ(step(), Step::announced);
    EXPECT_EQ(live(p), std::vector<AudioObjectID>{36});

    // Rewritten in place: the same file and time, another length.
    kx_test::spit(p.file, engine_file({{5, "Two"}, {6, "Six"}}));
    set_mtime(p.file, 1'700'000'000);
    EXPECT_EQ(step(), Step::announced);
    EXPECT_EQ(live(p), (std::vector<AudioObjectID>{36, 40}));
    EXPECT_EQ(host.taken().size(), 6u);
}

namespace {
// The watcher's wall clock in the tests below: file times and reads at
// chosen instants.
std::atomic<std::int64_t> clock_ns{0};
std::chrono::system_clock::time_point test_clock() {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(clock_ns.load())));
}
}  // namespace

// A rename frees an inode that the next temporary file can take: device,
// inode, size and a coarse time then all repeat for another version. While
// the file is recent the watcher compares what it says as well.
TEST(CableWatcher, ARepeatedStampIsCheckedAgainstTheContentWhileTheFileIsRecent) {
    constexpr long file_s = 1'700'000'000, file_ns = 500'000'000;
    constexpr std::int64_t file_time = file_s * 1'000'000'000LL + file_ns;
    constexpr std::int64_t granularity = std::chrono::nanoseconds(lumentaris_cables::file_time_granularity).count();
    struct Case {
        const char* what;
        std::int64_t read_after_ns;  // when the last version is read, after its file time
        bool seen;
    };
    const Case cases[] = {
        {"read at the file's time", 0, true},
        {"read within the granularity", granularity / 2, true},
        {"read one granularity after", granularity, true},
        {"file time after the read", -granularity, true},
        {"read just over one granularity after", granularity + 1, false},
        {"read an hour after", 3600'000'000'000LL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingHost host;
        Instance p(std::chrono::milliseconds(1000), &test_clock);
        p.driver->set_host(host.ref());
        auto step = [&] { return p.driver->check_configuration(lumentaris_cables::plugin::announce_device_list); };

        clock_ns = file_time + c.read_after_ns;
        kx_test::spit(p.file, engine_file({{11, "R941"}}));
        set_mtime(p.file, file_s, file_ns);
        const std::string stamp = lumentaris_cables::configuration_stamp(p.file);
        EXPECT_EQ(step(), Step::announced);
        EXPECT_EQ(p.api.string(60, fourcc("lnam")), "R941");

        // Another version under the very same stamp.
        kx_test::spit(p.file, engine_file({{11, "R999"}}));
        set_mtime(p.file, file_s, file_ns);
        ASSERT_EQ(lumentaris_cables::configuration_stamp(p.file), stamp);
        EXPECT_EQ(step(), c.seen ? Step::reloaded : Step::unchanged);
        EXPECT_EQ(p.api.string(60, fourcc("lnam")), c.seen ? "R999" : "R941");
        EXPECT_EQ(step(), Step::unchanged);
        EXPECT_EQ(host.taken().size(), 2u);

        // A recent file is compared until a read finds it older than the
        // granularity; from then on its stamp alone decides, as a later
        // rewrite gets a later time.
        if (c.seen) {
            clock_ns = file_time + granularity + 1;
            EXPECT_EQ(step(), Step::unchanged);
            kx_test::spit(p.file, engine_file({{11, "R000"}}));
            set_mtime(p.file, file_s, file_ns);
            EXPECT_EQ(step(), Step::unchanged);
            EXPECT_EQ(p.api.string(60, fourcc("lnam")), "R999");
        }
    }
}

// The burst that left the watcher on an old version: the engine's atomic
// replace a thousand times over while the watcher looks every millisecond.
// Each version gets the time that a file system with whole-second times
// would give it; the freed inodes are taken again as they come. It must end
// on the last version.
TEST(CableWatcher, ABurstOfAtomicRewritesEndsOnTheLastVersion) {
    RecordingHost host;  // outlives the instance and its watcher
    Instance p(std::chrono::milliseconds(1));
    watch_cable_two(p, host);
    const std::filesystem::path next = p.dir / "cables.json.4242.new";
    for (int k = 0; k < 1000; ++k) {
        char name[8];
        std::snprintf(name, sizeof name, "R%03d", k);
        kx_test::spit(next, engine_file({{11, name}}));
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        set_mtime(next, long(std::chrono::floor<std::chrono::seconds>(now).count()));
        std::filesystem::rename(next, p.file);
    }
    // The watcher must get there; the wait ends as soon as it does.
    for (int i = 0; i < 10'000 && p.api.string(60, fourcc("lnam")) != "R999"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(p.api.string(60, fourcc("lnam")), "R999");
    EXPECT_EQ(live(p), std::vector<AudioObjectID>{60});
}
