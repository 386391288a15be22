/*
 * Exercises EngineState's structural edits against a fixed table of ten devices: source checks,
 * adding and removing strips and buses, bus outputs, and device and engine configuration. The
 * helpers build a state directly, with its devices, strips, buses and a full matrix, so each test
 * starts from a known shape. text() serialises the whole state to compact JSON, which lets a test
 * prove that a refused edit left it byte-identical. verdict() turns any result into "ok" or the
 * error's display text, so tables of cases can pin both the message and which check fires first.
 * The last test runs an edit inside mutate and checks the patch ops it yields.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kx_proto/json/writer.hpp"
#include "kx_proto/rpc/params.hpp"
#include "kx_proto/state/engine_state.hpp"

using namespace kx_proto;
using namespace kx_proto::state;

namespace {

// Every field the tests vary comes from the arguments, and the sample rate is fixed at 48000; all
// other fields keep Device's defaults.
Device dev(std::string name, Direction dir, DeviceKind kind, std::uint16_t channels) {
    Device d;
    d.name = std::move(name);
    d.direction = dir;
    d.kind = kind;
    d.channels = channels;
    d.sample_rate = 48000;
    return d;
}

// A few devices of every kind, no strips, no buses.
EngineState devices_only() {
    // The keys cover each kind and direction the checks tell apart. There are capture inputs of 2
    // and 4 channels, two render outputs, a loopback that counts as an input, one virtual input
    // and one virtual output, an app input, and an 8-channel "asio" input and output. The expected
    // error messages below depend on these keys and channel counts.
    EngineState s;
    s.engine.sample_rate = 48000;
    s.engine.block_frames = 256;
    s.devices.emplace("wasapi:capture:mic", dev("Desk Mic", Direction::Input, DeviceKind::Wasapi, 2));
    s.devices.emplace("wasapi:capture:quad", dev("Quad In", Direction::Input, DeviceKind::Wasapi, 4));
    s.devices.emplace("wasapi:render:spk", dev("Speakers", Direction::Output, DeviceKind::Wasapi, 2));
    s.devices.emplace("wasapi:render:hp", dev("Headphones", Direction::Output, DeviceKind::Wasapi, 2));
    s.devices.emplace("wasapi:loopback:spk", dev("Speakers (loop)", Direction::Input, DeviceKind::Wasapi, 2));
    s.devices.emplace("vin:3", dev("Input 4", Direction::Input, DeviceKind::Virtual, 2));
    s.devices.emplace("vout:0", dev("Output 1", Direction::Output, DeviceKind::Virtual, 2));
    s.devices.emplace("app:game", dev("Game", Direction::Input, DeviceKind::App, 2));
    s.devices.emplace("asio:card", dev("Card", Direction::Input, DeviceKind::Asio, 8));
    s.devices.emplace("asio:card-out", dev("Card Out", Direction::Output, DeviceKind::Asio, 8));
    return s;
}

// Uses both channels of the 2-channel mic, a source that every check accepts.
Source mic_source() { return Source{"wasapi:capture:mic", {0, 1}}; }

// Leaving the name out makes add_strip derive one from the source device, as
// DefaultNamesComeFromTheDeviceFiltered shows.
rpc::StripAddParams strip_params(Source source, std::optional<std::string> name = std::nullopt) {
    return rpc::StripAddParams{std::move(source), std::move(name)};
}

// Leaving the name out makes add_bus name the bus "Bus <id>", as
// AddBus.ChecksCountThenChannelsThenName shows.
rpc::BusAddParams bus_params(std::uint16_t channels, std::optional<std::string> name = std::nullopt) {
    return rpc::BusAddParams{channels, std::move(name)};
}

// A state with strips and buses at the given ids, built through the edits.
EngineState mix(std::vector<std::uint32_t> strip_ids, std::vector<std::uint32_t> bus_ids) {
    // Strips and buses are inserted directly rather than through add_strip or add_bus, so ids can
    // have gaps or sit at the uint32 maximum, which the id-allocation tests need.
    EngineState s = devices_only();
    for (auto id : strip_ids) {
        // Every strip uses the mic source and the colour that add_strip gives non-virtual, non-app
        // keys, so it matches what the edits would produce.
        s.strips.emplace(id, Strip::make("Strip " + std::to_string(id), mic_source(), "#A9B7D0"));
        s.matrix.emplace(id, MatrixRow{});
    }
    for (auto id : bus_ids) {
        s.buses.emplace(id, Bus::make("Bus " + std::to_string(id), 2));
        // The loop extends only rows that already exist, which is why all strips are inserted
        // before any bus: a strip added later would lack these columns.
        for (auto& [strip, row] : s.matrix) row.emplace(id, Crosspoint{});
    }
    return s;
}

// Comparing two of these strings checks that nothing at all changed in the state.
std::string text(const EngineState& s) { return json::to_compact(s.to_json()); }

template <class R>
std::string verdict(const R& r) {
    // Any result with a boolean test and error().display() fits, so success and refusal share one
    // column of expected text.
    return r ? std::string("ok") : r.error().display();
}

// The label is "F<id>" and the status is Ok; the removal tests look only at the id and the action.
Hotkey hotkey(std::uint32_t id, HotkeyAction action) { return Hotkey{id, "F" + std::to_string(id), action, HotkeyStatus::Ok}; }

}  // namespace

// ---- Sources, devices and the engine ----

TEST(CheckSource, AcceptsOrRefusesByPresenceDirectionAndChannels) {
    // The cases show the order of the checks. A vin key missing from the table is accepted with no
    // further checks, even with channel 63. A listed device must exist and be an input (the
    // loopback qualifies). Every listed channel must fit the device's count, so {1, 0, 5, 9} on
    // the 2-channel mic gets the channel-count message.
    EngineState s = devices_only();
    struct Case {
        Source source;
        const char* expected;
    } cases[] = {
        {{"vin:5", {0, 63}}, "ok"},  // absent virtual input: no further checks
        {{"vin:3", {0, 1}}, "ok"},
        {{"vin:3", {2}}, "InvalidValue: device has 2 channels at /source/channels"},
        {{"wasapi:capture:gone", {0}}, "NotFound: no such device at /source/device"},
        {{"wasapi:render:spk", {0, 1}}, "InvalidValue: strip sources must be input devices at /source/device"},
        {{"wasapi:capture:mic", {1, 0, 5, 9}}, "InvalidValue: device has 2 channels at /source/channels"},
        {{"wasapi:capture:mic", {}}, nullptr},  // the record's own check decides
        {{"bad key", {0}}, nullptr},
    };
    // A null expectation marks a source that check_source hands to Source::validate. The expected
    // text is therefore taken from validate("/source") itself, after asserting that validate does
    // refuse it.
    for (const auto& c : cases) {
        const auto r = s.check_source(c.source);
        if (c.expected) {
            EXPECT_EQ(verdict(r), c.expected) << c.source.device;
        } else {
            const auto own = c.source.validate("/source");
            ASSERT_FALSE(own);
            EXPECT_EQ(verdict(r), own.error().display()) << c.source.device;
        }
    }
}

// The strip's channel count follows the length of the source's channel list: 4, then 1. Pan is
// reset to 0 when moving to four channels but stays at -0.5 for a single channel, so centring
// happens only past stereo.
TEST(SetStripSource, CopiesTheSourceAndCentresPanPastStereo) {
    EngineState s = mix({1}, {});
    s.strips.at(1).pan = -0.5f;
    ASSERT_TRUE(s.set_strip_source(1, Source{"wasapi:capture:quad", {3, 2, 1, 0}}));
    EXPECT_EQ(s.strips.at(1).channels, 4);
    EXPECT_EQ(s.strips.at(1).pan, 0.0f);
    EXPECT_EQ(s.strips.at(1).source, (Source{"wasapi:capture:quad", {3, 2, 1, 0}}));

    s.strips.at(1).pan = -0.5f;
    // The overload taking StripSetSourceParams applies the same rules as the one taking an id and
    // a source.
    ASSERT_TRUE(s.set_strip_source(rpc::StripSetSourceParams{1, Source{"wasapi:capture:mic", {1}}}));
    EXPECT_EQ(s.strips.at(1).channels, 1);
    EXPECT_EQ(s.strips.at(1).pan, -0.5f);

    // The strip lookup comes first: a missing strip 7 is reported even though the source "bad"
    // would also fail.
    EXPECT_EQ(verdict(s.set_strip_source(7, Source{"bad", {}})), "NotFound: no such strip at /strips/7");
}

// Each case asks for Exclusive mode. A malformed key fails as InvalidValue and an unlisted
// well-formed key as NotFound, both before the period of 15 is looked at. Only render and capture
// keys pass the kind check, and the period bounds 16 and 4096 are inclusive.
TEST(ConfigureDevice, ChecksKeyPresenceKindAndPeriodInOrder) {
    struct Case {
        const char* key;
        std::optional<std::uint32_t> period;
        const char* expected;
    } cases[] = {
        {"wasapi:render:spk", 16, "ok"},
        {"wasapi:capture:mic", 4096, "ok"},
        {"wasapi:render:spk", 15, "InvalidValue: period_frames must be 16..4096 at /period_frames"},
        {"wasapi:render:spk", 4097, "InvalidValue: period_frames must be 16..4096 at /period_frames"},
        {"nonsense", 15, "InvalidValue: invalid device key at /device"},
        {"wasapi:render:gone", 15, "NotFound: no such device at /device"},
        {"wasapi:loopback:spk", 256,
         "InvalidValue: only hardware WASAPI render/capture devices can be configured at /device"},
        {"vin:3", 256, "InvalidValue: only hardware WASAPI render/capture devices can be configured at /device"},
        {"app:game", 256, "InvalidValue: only hardware WASAPI render/capture devices can be configured at /device"},
        {"asio:card", 256, "InvalidValue: only hardware WASAPI render/capture devices can be configured at /device"},
    };
    for (const auto& c : cases) {
        // A fresh state is built per case because the accepted cases change the device.
        EngineState s = devices_only();
        EXPECT_EQ(verdict(s.configure_device(c.key, DeviceMode::Exclusive, c.period)), c.expected) << c.key;
    }
}

// With no period, period_frames keeps its old 480 while the mode changes; a period that is given
// replaces the old one.
TEST(ConfigureDevice, WithoutAPeriodKeepsTheOldOne) {
    EngineState s = devices_only();
    s.devices.at("wasapi:render:spk").period_frames = 480;
    ASSERT_TRUE(s.configure_device(rpc::DeviceConfigureParams{"wasapi:render:spk", DeviceMode::Exclusive, {}}));
    EXPECT_EQ(s.devices.at("wasapi:render:spk").mode, DeviceMode::Exclusive);
    EXPECT_EQ(s.devices.at("wasapi:render:spk").period_frames, 480u);
    ASSERT_TRUE(s.configure_device("wasapi:render:spk", DeviceMode::Shared, 128));
    EXPECT_EQ(s.devices.at("wasapi:render:spk").mode, DeviceMode::Shared);
    EXPECT_EQ(s.devices.at("wasapi:render:spk").period_frames, 128u);
}

// A refusal must leave the serialised state unchanged, so a valid value passed alongside a bad
// one, such as 44100 with block 2049, is not applied either. In the second case both values are
// bad and sample_rate is reported, so it is checked before block_frames.
TEST(ConfigureEngine, ChecksOnlyGivenValuesAndAppliesAllOrNothing) {
    using P = rpc::EngineConfigureParams;
    struct Case {
        P params;
        const char* expected;
    } cases[] = {
        {P{44100, 2049, {}, {}}, "InvalidValue: block_frames must be 64..2048 at /block_frames"},
        {P{44000, 4, {}, {}}, "InvalidValue: sample_rate must be 44100, 48000 or 96000 at /sample_rate"},
        {P{{}, 63, {}, {}}, "InvalidValue: block_frames must be 64..2048 at /block_frames"},
        {P{{}, {}, std::string(""), {}}, "InvalidValue: invalid device key at /master"},
        {P{{}, {}, std::string("vin:3"), {}},
         "InvalidValue: master must be a hardware device or \"internal\" at /master"},
        {P{{}, {}, std::string("wasapi:loopback:none"), {}},
         "InvalidValue: master must be a hardware device or \"internal\" at /master"},
        {P{{}, {}, std::string("wasapi:render:gone"), {}}, "NotFound: no such device at /master"},
        {P{{}, {}, std::string("asio:nothere"), {}}, "NotFound: no such device at /master"},
    };
    // For master, an empty key is refused as malformed. vin:3 and an absent loopback key are
    // refused as not hardware before any lookup, so kind comes before presence, and unlisted
    // render or asio keys give NotFound.
    for (const auto& c : cases) {
        EngineState s = devices_only();
        const std::string before = text(s);
        EXPECT_EQ(verdict(s.configure_engine(c.params)), c.expected);
        EXPECT_EQ(text(s), before);
    }

    EngineState s = devices_only();
    const std::string before = text(s);
    // A parameter set with nothing in it succeeds and changes nothing.
    ASSERT_TRUE(s.configure_engine(P{}));
    EXPECT_EQ(text(s), before);

    // The asio card here is an input device yet is accepted as master, so master needs only to be
    // hardware, not an output.
    ASSERT_TRUE(s.configure_engine(P{96000, 64, std::string("asio:card"), true}));
    EXPECT_EQ(s.engine.sample_rate, 96000u);
    EXPECT_EQ(s.engine.block_frames, 64u);
    EXPECT_EQ(s.engine.master, "asio:card");
    EXPECT_TRUE(s.engine.latency_catch_up);

    // Values left out keep what the previous call set, here 96000 and catch-up on. "internal" is
    // accepted even though it is not a device key.
    ASSERT_TRUE(s.configure_engine({}, 2048, std::string_view("internal"), {}));
    EXPECT_EQ(s.engine.sample_rate, 96000u);
    EXPECT_EQ(s.engine.block_frames, 2048u);
    EXPECT_EQ(s.engine.master, "internal");
    EXPECT_TRUE(s.engine.latency_catch_up);
}

// ---- Strips ----

TEST(AddStrip, TakesTheGreatestIdPlusOneAndReusesTheTopIdAfterRemoval) {
    // Ids come from the greatest existing id plus one, never from a gap. {1, 2, 5} gives 6.
    // Removing 6 makes 5 the top again, so 6 comes back. Removing 2 leaves a gap that is never
    // filled, so the next id is 7. An empty table starts at 1.
    EngineState s = mix({1, 2, 5}, {});
    auto r = s.add_strip(strip_params(mic_source()));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 6u);
    ASSERT_TRUE(s.remove_strip(6));
    EXPECT_EQ(*s.add_strip(strip_params(mic_source())), 6u);
    ASSERT_TRUE(s.remove_strip(2));
    EXPECT_EQ(*s.add_strip(strip_params(mic_source())), 7u);

    EngineState empty = devices_only();
    EXPECT_EQ(*empty.add_strip(strip_params(mic_source())), 1u);
}

TEST(AddStrip, RefusesWhenNoGreaterIdIsLeft) {
    constexpr auto top = std::numeric_limits<std::uint32_t>::max();
    // When uint32 max is already taken there is no greater id. The add then fails with
    // LimitExceeded and no path, and the state is left as it was, top strip included.
    EngineState s = mix({1, top}, {});
    const std::string before = text(s);
    auto r = s.add_strip(strip_params(mic_source()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, rpc::ErrorCode::LimitExceeded);
    EXPECT_EQ(r.error().path, std::nullopt);
    EXPECT_EQ(text(s), before);
    EXPECT_EQ(s.strips.at(top).name, "Strip 4294967295");
}

// With all 64 strips present, the count limit is reported even though the source key is malformed,
// so the count is checked first.
TEST(AddStrip, CountComesBeforeTheSource) {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i = 1; i <= 64; ++i) ids.push_back(i);
    EngineState s = mix(ids, {});
    EXPECT_EQ(verdict(s.add_strip(strip_params(Source{"bad key", {}}))), "LimitExceeded: at most 64 strips");
}

TEST(AddStrip, DefaultNamesComeFromTheDeviceFiltered) {
    struct Case {
        const char* device_name;  // nullptr: device not listed
        const char* expected;
    } cases[] = {
        {"Desk\x07Mic", "DeskMic"},
        {"Desk \xC2\x85Mic\x7F", "Desk Mic"},  // U+0085 and U+007F are control characters too
        {"0123456789012345678901234567890123456789", "01234567890123456789012345678901"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",  // 34 characters, cut by characters, not bytes
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
         "\xC3\xA9\xC3\xA9"},
        {" Mic ", " Mic "},
        {"   ", "Input"},
        {"\x01\x02", "Input"},
        {"", "Input"},
        {nullptr, "Input"},
    };
    // Each case renames the mic. The null case removes the mic and uses an absent virtual input,
    // which check_source accepts with no device to name it from. The rules shown: control
    // characters are dropped, the result is cut to 32 characters (counted as characters, not
    // bytes), surrounding spaces are kept, and an empty or all-space result becomes "Input".
    for (const auto& c : cases) {
        EngineState s = devices_only();
        if (c.device_name)
            s.devices.at("wasapi:capture:mic").name = c.device_name;
        else
            s.devices.erase("wasapi:capture:mic");
        const Source src = c.device_name ? mic_source() : Source{"vin:7", {0}};
        // The name default_strip_name gives must be the same one add_strip stores.
        EXPECT_EQ(s.default_strip_name(src), c.expected);
        auto r = s.add_strip(strip_params(src));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(s.strips.at(*r).name, c.expected);
    }
}

// A given name is checked for length 1..32 and for control characters, and a refusal leaves the
// state intact. An accepted name is stored exactly as given, surrounding spaces included.
TEST(AddStrip, AGivenNameIsCheckedAndUsedUnchanged) {
    EngineState s = devices_only();
    const std::string before = text(s);
    EXPECT_EQ(verdict(s.add_strip(strip_params(mic_source(), ""))),
              "InvalidValue: name must be 1..32 characters at /name");
    EXPECT_EQ(verdict(s.add_strip(strip_params(mic_source(), "A\tB"))),
              "InvalidValue: name contains control characters at /name");
    EXPECT_EQ(text(s), before);
    auto r = s.add_strip(strip_params(mic_source(), " Voice "));
    ASSERT_TRUE(r);
    EXPECT_EQ(s.strips.at(*r).name, " Voice ");
}

// The colour depends only on the kind of the key. Every vin key gets one colour, even vin:9, which
// is not in the table. App keys get a second colour, and every other kind a third.
TEST(AddStrip, ColourFollowsTheKindOfTheSourceKey) {
    struct Case {
        Source source;
        const char* color;
    } cases[] = {
        {{"vin:3", {0}}, "#5FD9CB"},
        {{"vin:9", {0}}, "#5FD9CB"},
        {{"app:game", {0, 1}}, "#F0A8C6"},
        {{"wasapi:capture:mic", {0}}, "#A9B7D0"},
        {{"wasapi:loopback:spk", {0}}, "#A9B7D0"},
        {{"asio:card", {7}}, "#A9B7D0"},
    };
    for (const auto& c : cases) {
        EngineState s = devices_only();
        auto r = s.add_strip(strip_params(c.source));
        ASSERT_TRUE(r) << c.source.device << ": " << r.error();
        const Strip& st = s.strips.at(*r);
        EXPECT_EQ(st.color, c.color) << c.source.device;
        // The whole strip must equal Strip::make with its name, source and colour, so add_strip
        // sets no other field.
        EXPECT_EQ(st, Strip::make(st.name, c.source, c.color));
    }
}

// With no buses the new row is empty. With buses 1 and 3 it gets an off crosspoint at 0.0 for
// each, and validate_mix accepts the result.
TEST(AddStrip, GetsAMatrixRowOverEveryBus) {
    EngineState none = mix({}, {});
    auto r = none.add_strip(strip_params(mic_source()));
    ASSERT_TRUE(r);
    EXPECT_TRUE(none.matrix.at(*r).empty());

    EngineState two = mix({4}, {1, 3});
    r = two.add_strip(strip_params(mic_source()));
    ASSERT_TRUE(r);
    EXPECT_EQ(two.matrix.at(*r), (MatrixRow{{1, Crosspoint{false, 0.0f}}, {3, Crosspoint{false, 0.0f}}}));
    EXPECT_TRUE(two.validate_mix()) << two.validate_mix().error();
}

TEST(RemoveStrip, DropsItsRowHotKeysAndRecorderEntries) {
    using A = HotkeyAction;
    // Hotkeys 1, 3 and 5 name strip 3, either as a target or as the strip side of a crosspoint, so
    // they go. Hotkey 2 targets bus 3 and stays, as do ToggleSolo{1} and MuteAll. From the
    // recorder selection, only strip 3 is dropped.
    EngineState s = mix({1, 3}, {1, 2});
    s.hotkeys = {
        hotkey(1, A::ToggleMute{Target::strip(3)}),
        hotkey(2, A::ToggleMute{Target::bus(3)}),  // a bus with the same id stays
        hotkey(3, A::ToggleCrosspoint{3, 1}),
        hotkey(4, A::ToggleSolo{1}),
        hotkey(5, A::FaderStep{Target::strip(3), 2.0f}),
        hotkey(6, A::MuteAll{}),
    };
    s.recorder.selection.sources = {Target::strip(1), Target::strip(3), Target::bus(1)};
    ASSERT_TRUE(s.remove_strip(3));
    EXPECT_FALSE(s.strips.contains(3));
    EXPECT_FALSE(s.matrix.contains(3));
    std::vector<std::uint32_t> kept;
    for (const auto& h : s.hotkeys) kept.push_back(h.id);
    EXPECT_EQ(kept, (std::vector<std::uint32_t>{2, 4, 6}));
    EXPECT_EQ(s.recorder.selection.sources, (std::vector<Target>{Target::strip(1), Target::bus(1)}));

    // Removing the strip a second time fails with NotFound and changes nothing.
    const std::string before = text(s);
    EXPECT_EQ(verdict(s.remove_strip(3)), "NotFound: no such strip at /strips/3");
    EXPECT_EQ(text(s), before);
}

// ---- Buses ----

TEST(AddBus, TakesTheGreatestIdPlusOne) {
    // Bus ids are allocated the way strip ids are: top id plus one, gaps never filled, and a
    // LimitExceeded refusal with no change when uint32 max is taken.
    EngineState s = mix({}, {});
    EXPECT_EQ(*s.add_bus(bus_params(2)), 1u);
    EngineState t = mix({}, {1, 5});
    EXPECT_EQ(*t.add_bus(bus_params(2)), 6u);
    ASSERT_TRUE(t.remove_bus(6));
    EXPECT_EQ(*t.add_bus(bus_params(2)), 6u);
    ASSERT_TRUE(t.remove_bus(1));
    EXPECT_EQ(*t.add_bus(bus_params(2)), 7u);

    EngineState top = mix({}, {std::numeric_limits<std::uint32_t>::max()});
    const std::string before = text(top);
    auto r = top.add_bus(bus_params(2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, rpc::ErrorCode::LimitExceeded);
    EXPECT_EQ(text(top), before);
}

// A full table of 32 buses refuses even a 3-channel request. After that, channels (1, 2, 4, 6 or
// 8) are checked before the name: the empty name is reported only once the channel count is valid.
// Neither refusal adds a bus.
TEST(AddBus, ChecksCountThenChannelsThenName) {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i = 1; i <= 32; ++i) ids.push_back(i);
    EngineState full = mix({}, ids);
    EXPECT_EQ(verdict(full.add_bus(bus_params(3))), "LimitExceeded: at most 32 buses");

    EngineState s = mix({}, {6});
    EXPECT_EQ(verdict(s.add_bus(bus_params(3, ""))), "InvalidValue: channels must be 1, 2, 4, 6 or 8 at /channels");
    EXPECT_EQ(verdict(s.add_bus(bus_params(8, ""))), "InvalidValue: name must be 1..32 characters at /name");
    EXPECT_EQ(s.buses.size(), 1u);

    auto r = s.add_bus(bus_params(8));
    ASSERT_TRUE(r);
    EXPECT_EQ(s.buses.at(7), Bus::make("Bus 7", 8));
    r = s.add_bus(bus_params(1, "Stream"));
    ASSERT_TRUE(r);
    EXPECT_EQ(s.buses.at(8), Bus::make("Stream", 1));
}

TEST(AddBus, AddsAnOffCrosspointToEveryRow) {
    // A new bus starts off at 0.0 in every existing row and leaves strip 2's -6.0 crosspoint
    // untouched. With no strips there are no rows, so the matrix stays empty.
    EngineState s = mix({1, 2, 9}, {1});
    s.matrix.at(2).at(1) = Crosspoint{true, -6.0f};
    auto r = s.add_bus(bus_params(2));
    ASSERT_TRUE(r);
    for (const auto& [strip, row] : s.matrix) EXPECT_EQ(row.at(*r), (Crosspoint{false, 0.0f})) << strip;
    EXPECT_EQ(s.matrix.at(2).at(1), (Crosspoint{true, -6.0f}));

    EngineState none = mix({}, {});
    ASSERT_TRUE(none.add_bus(bus_params(2)));
    EXPECT_TRUE(none.matrix.empty());
}

TEST(RemoveBus, DropsColumnsAndEveryHotKeyNamingTheBus) {
    using A = HotkeyAction;
    // Removing bus 2 removes hotkeys 2, 4 and 6: crosspoint {1, 2} by its bus side, plus the mute
    // and fader step on bus 2. Strip 2's mute, crosspoint {2, 1} and bus 1's mute stay. Every row
    // loses its bus-2 column, leaving one.
    EngineState s = mix({1, 2}, {1, 2});
    s.hotkeys = {
        hotkey(1, A::ToggleMute{Target::strip(2)}),  // a strip with the same id stays
        hotkey(2, A::ToggleCrosspoint{1, 2}),
        hotkey(3, A::SetMute{Target::bus(1), true}),
        hotkey(4, A::ToggleMute{Target::bus(2)}),
        hotkey(5, A::ToggleCrosspoint{2, 1}),
        hotkey(6, A::FaderStep{Target::bus(2), -3.0f}),
    };
    s.recorder.selection.sources = {Target::strip(2), Target::bus(2), Target::bus(1)};
    ASSERT_TRUE(s.remove_bus(2));
    EXPECT_FALSE(s.buses.contains(2));
    for (const auto& [strip, row] : s.matrix) EXPECT_EQ(row.size(), 1u);
    std::vector<std::uint32_t> kept;
    for (const auto& h : s.hotkeys) kept.push_back(h.id);
    EXPECT_EQ(kept, (std::vector<std::uint32_t>{1, 3, 5}));
    EXPECT_EQ(s.recorder.selection.sources, (std::vector<Target>{Target::strip(2), Target::bus(1)}));

    const std::string before = text(s);
    EXPECT_EQ(verdict(s.remove_bus(2)), "NotFound: no such bus at /buses/2");
    EXPECT_EQ(text(s), before);
}

TEST(SetBusOutputs, ChecksTheListBeforeAnyDeviceThenEachEntry) {
    using P = rpc::BusSetOutputsParams;
    // Every case starts with bus 4 feeding vout:0. The checks that cover the whole list run before
    // any device lookup: bus presence, at most 8 entries, then a repeated device. A first_channel
    // of 64 is refused even beside an unlisted device, which is why entry 1's error wins over
    // entry 0's missing device. After that, each entry's device must exist, be an output, have
    // first_channel below its channel count, and not be fed already by another bus.
    const std::vector<BusOutput> nine(9, BusOutput{"wasapi:render:spk", 0});
    struct Case {
        P params;
        const char* expected;
    } cases[] = {
        {P{9, nine}, "NotFound: no such bus at /buses/9"},
        {P{2, nine}, "LimitExceeded: at most 8 outputs per bus at /outputs"},
        {P{2, {{"wasapi:render:spk", 0}, {"wasapi:render:hp", 0}, {"wasapi:render:spk", 0}}},
         "InvalidValue: device listed twice at /outputs/2/device"},
        {P{2, {{"wasapi:render:spk", 64}}}, "InvalidValue: first_channel out of range at /outputs/0/first_channel"},
        {P{2, {{"wasapi:render:gone", 0}, {"wasapi:render:hp", 64}}},
         "InvalidValue: first_channel out of range at /outputs/1/first_channel"},
        {P{2, {{"wasapi:render:gone", 0}}}, "NotFound: no such device at /outputs/0/device"},
        {P{2, {{"wasapi:render:hp", 0}, {"wasapi:capture:mic", 0}}},
         "InvalidValue: bus outputs must be output devices at /outputs/1/device"},
        {P{2, {{"wasapi:render:spk", 2}}}, "InvalidValue: device has 2 channels at /outputs/0/first_channel"},
        {P{2, {{"vout:0", 0}}}, "InvalidValue: device is already fed by bus 4 at /outputs/0/device"},
    };
    for (const auto& c : cases) {
        EngineState s = mix({1}, {2, 4});
        s.buses.at(4).outputs = {{"vout:0", 0}};
        const std::string before = text(s);
        EXPECT_EQ(verdict(s.set_bus_outputs(c.params)), c.expected);
        // Every refusal must leave the state byte-identical.
        EXPECT_EQ(text(s), before);
    }
}

TEST(SetBusOutputs, ReplacesTheListInOrder) {
    // first_channel is compared only with the device's channel count, never with the bus width. An
    // 8-channel bus may start at 0 on a 2-channel device, a 2-channel bus at 1 on headphones, and
    // the 8-channel asio output accepts 7.
    EngineState s = mix({}, {2, 4});
    s.buses.at(4).outputs = {{"vout:0", 0}};
    s.buses.at(2).channels = 8;
    // The bus being set does not block itself; an 8-channel bus may start a
    // 2-channel device at 0.
    ASSERT_TRUE(s.set_bus_outputs({4, {{"wasapi:render:hp", 1}, {"vout:0", 0}}}));
    EXPECT_EQ(s.buses.at(4).outputs, (std::vector<BusOutput>{{"wasapi:render:hp", 1}, {"vout:0", 0}}));
    ASSERT_TRUE(s.set_bus_outputs({2, {{"wasapi:render:spk", 0}, {"asio:card-out", 7}}}));
    EXPECT_EQ(s.buses.at(2).outputs, (std::vector<BusOutput>{{"wasapi:render:spk", 0}, {"asio:card-out", 7}}));

    // With the device table cleared, an empty list is still accepted, so clearing the outputs
    // looks up no device.
    s.devices.clear();
    ASSERT_TRUE(s.set_bus_outputs({4, {}}));
    EXPECT_TRUE(s.buses.at(4).outputs.empty());
}

TEST(StructuralEdits, ARefusedEditLeavesTheStateByteIdentical) {
    EngineState base = mix({1, 2}, {1, 2});
    base.buses.at(1).outputs = {{"wasapi:render:spk", 0}};
    base.hotkeys = {hotkey(1, HotkeyAction::ToggleMute{Target::strip(1)})};
    base.recorder.selection.sources = {Target::strip(1)};
    // The refusals, in order: a render device as a strip source, a 33-character name, missing
    // strip 5, channel 2 on the 2-channel mic, 5 bus channels, missing bus 7, an output list that
    // includes the device bus 1 already feeds, period 8, and an app key as master.
    const std::vector<std::function<bool(EngineState&)>> refused = {
        [](EngineState& s) { return bool(s.add_strip(strip_params(Source{"wasapi:render:spk", {0}}))); },
        [](EngineState& s) { return bool(s.add_strip(strip_params(mic_source(), std::string(33, 'x')))); },
        [](EngineState& s) { return bool(s.remove_strip(5)); },
        [](EngineState& s) { return bool(s.set_strip_source(1, Source{"wasapi:capture:mic", {2}})); },
        [](EngineState& s) { return bool(s.add_bus(bus_params(5))); },
        [](EngineState& s) { return bool(s.remove_bus(7)); },
        [](EngineState& s) { return bool(s.set_bus_outputs({2, {{"wasapi:render:hp", 0}, {"wasapi:render:spk", 0}}})); },
        [](EngineState& s) { return bool(s.configure_device("wasapi:render:spk", DeviceMode::Exclusive, 8)); },
        [](EngineState& s) { return bool(s.configure_engine(48000, 128, std::string_view("app:x"), true)); },
    };
    for (std::size_t i = 0; i < refused.size(); ++i) {
        // Each edit gets its own copy of the base state, so one edit's effects cannot hide
        // another's.
        EngineState s = base;
        EXPECT_FALSE(refused[i](s)) << i;
        EXPECT_EQ(text(s), text(base)) << i;
    }
}

TEST(StructuralEdits, RunInsideMutateAsOneDelta) {
    EngineState s = mix({1}, {1});
    // Inside mutate, add_bus returns the new id (2, one above bus 1) as the value. Its changes
    // come back as two ops: the new bus, then its column in strip 1's row.
    auto r = s.mutate([](EngineState& st) { return st.add_bus(bus_params(2, "Stream")); });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->value, 2u);
    ASSERT_EQ(r->ops.size(), 2u) << patch::ops_to_json(r->ops);
    EXPECT_EQ(r->ops[0].path, "/buses/2");
    EXPECT_EQ(r->ops[1].path, "/matrix/1/2");
}
