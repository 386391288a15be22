/*
 * Tests device keys and the Source and Device records. DeviceKeyKind::parse splits a key into a
 * tag, an id text and a virtual slot, and refuses any prefix or character outside what it accepts.
 * validate_device_key reports a refusal at the caller's path. Source validation checks the device
 * key, then the channel count, then each channel's range and repeats in list order. Its reader
 * accepts the object or positional form. The enum readers accept a name or a single-key object,
 * and the device records write sorted trees in which some empty optionals are omitted and others
 * are written as null.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kx_proto/json/reader.hpp"
#include "kx_proto/json/writer.hpp"
#include "kx_proto/state/device.hpp"
#include "kx_proto/state/source.hpp"

#include "test_util.hpp"

using namespace kx_proto;
using namespace kx_proto::state;
using Tag = DeviceKeyKind::Tag;

namespace {
using kx_proto::testing::J;
using kx_proto::testing::check_text;

// One expected parse result: an empty tag means the key must be refused. id and slot keep their
// defaults for kinds that do not use them.
struct KeyCase {
    std::string key;
    std::optional<Tag> tag;  // none: refused
    std::string_view id = {};
    std::uint8_t slot = 0;
};
}  // namespace

TEST(DeviceKey, ClassificationTable) {
    // 5 prefix bytes plus 507 make 512, and the next case adds one byte to show that 512 is the
    // longest key accepted.
    const std::string longest = "asio:" + std::string(507, 'x');  // 512 bytes
    // Prefixes are lowercase only. A wasapi key needs render, capture or loopback and a non-empty
    // id. vin and vout slots run 0..29 in plain decimal, with no leading zero or sign. App ids
    // refuse uppercase, including non-ASCII uppercase. Slash, backslash, tab, DEL, C1 controls and
    // NUL are refused where the cases show.
    const KeyCase cases[] = {
        {"wasapi:render:{0.0.0.000}", Tag::Render, "{0.0.0.000}"},
        {"wasapi:render:", std::nullopt},
        {"wasapi:capture:mic 1", Tag::Capture, "mic 1"},
        {"wasapi:capture:", std::nullopt},
        {"wasapi:loopback:x", Tag::Loopback, "x"},
        {"wasapi:loopback:", std::nullopt},
        {"wasapi:other:x", std::nullopt},
        {"WASAPI:render:x", std::nullopt},
        {"vin:0", Tag::VirtualIn, {}, 0},
        {"vin:9", Tag::VirtualIn, {}, 9},
        {"vin:10", Tag::VirtualIn, {}, 10},
        {"vin:29", Tag::VirtualIn, {}, 29},
        {"vin:30", std::nullopt},
        {"vin:05", std::nullopt},
        {"vin:00", std::nullopt},
        {"vin:+1", std::nullopt},
        {"vin:1a", std::nullopt},
        {"vin:123", std::nullopt},
        {"vin:", std::nullopt},
        {"vout:3", Tag::VirtualOut, {}, 3},
        {"vout:29", Tag::VirtualOut, {}, 29},
        {"vout:30", std::nullopt},
        {"app:discord", Tag::App, "discord"},
        {"app:my game.exe", Tag::App, "my game.exe"},
        {"app:Discord", std::nullopt},
        {"app:\xc3\x89t\xc3\xa9", std::nullopt},  // capital E with acute
        {"app:\xc3\xa9t\xc3\xa9", Tag::App, "\xc3\xa9t\xc3\xa9"},
        {"app:a\\b", std::nullopt},
        {"app:", std::nullopt},
        {"APP:discord", std::nullopt},
        {"asio:", std::nullopt},
        {"asio:Focusrite USB", Tag::Asio, "Focusrite USB"},
        {"asio:a/b", std::nullopt},
        {"wasapi:render:a/b", std::nullopt},
        {"wasapi:render:a\tb", std::nullopt},
        {"wasapi:render:a\x7f", std::nullopt},
        {"wasapi:render:a\xc2\x85", std::nullopt},  // U+0085, a C1 control
        {std::string("asio:a\0b", 8), std::nullopt},
        {"", std::nullopt},
        {"usb:1", std::nullopt},
        {longest, Tag::Asio, std::string_view(longest).substr(5)},
        {longest + "x", std::nullopt},
    };
    for (const auto& c : cases) {
        auto k = DeviceKeyKind::parse(c.key);
        // Only accepted keys go on to compare tag, id and slot. Slot stays 0 for non-virtual
        // kinds, and id stays empty for virtual ones.
        ASSERT_EQ(k.has_value(), c.tag.has_value()) << c.key;
        if (!k) continue;
        EXPECT_EQ(k->tag, *c.tag) << c.key;
        EXPECT_EQ(k->id, c.id) << c.key;
        EXPECT_EQ(k->slot, c.slot) << c.key;
    }
}

TEST(DeviceKey, ValidationReportsAtTheCallersPath) {
    EXPECT_TRUE(validate_device_key("vout:0", "/engine/master"));
    auto e = validate_device_key("vout:30", "/engine/master");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code, rpc::ErrorCode::InvalidValue);
    // The message names no key text, only the path the caller supplied.
    EXPECT_EQ(check_text(e), "invalid device key at /engine/master");
}

TEST(SourceRecord, ValidationOrderAndMessages) {
    struct Case {
        std::string device;
        std::vector<std::uint16_t> channels;
        const char* expected;
    };
    // The device key is checked before the channels, so "vin:30" with no channels reports the key.
    // Then the count must be 1..8. The list is walked once for range, 0..63, and for repeats,
    // reporting whichever fault comes first.
    const Case cases[] = {
        {"vin:0", {0, 63}, "ok"},
        {"vin:0", {0, 1, 2, 3, 4, 5, 6, 7}, "ok"},
        {"vin:0", {}, "1..8 source channels required at /strips/1/source/channels"},
        {"vin:0", {0, 1, 2, 3, 4, 5, 6, 7, 8}, "1..8 source channels required at /strips/1/source/channels"},
        {"vin:0", {0, 0}, "duplicate source channel at /strips/1/source/channels"},
        {"vin:0", {64}, "source channel index out of range at /strips/1/source/channels"},
        // the list is walked in order: 70 is out of range before 1 repeats
        {"vin:0", {1, 70, 1}, "source channel index out of range at /strips/1/source/channels"},
        {"vin:0", {70, 70}, "source channel index out of range at /strips/1/source/channels"},
        {"vin:30", {}, "invalid device key at /strips/1/source/device"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_text(Source{c.device, c.channels}.validate("/strips/1/source")), c.expected)
            << c.device << " " << c.channels.size();
}

TEST(SourceRecord, ReaderTakesExactlyDeviceAndChannels) {
    struct Case {
        const char* text;
        const char* error;  // "ok" when it reads
    };
    const Case cases[] = {
        {R"({"device":"vin:1","channels":[0,1]})", "ok"},
        {R"({"channels":[0,1],"device":"vin:1"})", "ok"},
        {R"(["vin:1",[0,1]])", "ok"},
        {R"({"device":"vin:1"})", "missing field `channels`"},
        {R"({"device":"vin:1","channels":[0],"gain":1})", "unknown field `gain`, expected `device` or `channels`"},
        {R"(["vin:1"])", "invalid length 1, expected struct Source with 2 elements"},
        {R"(["vin:1",[0],1])", "invalid length 3, expected fewer elements in array"},
        {R"({"device":"vin:1","channels":[65536]})", "invalid value: integer `65536`, expected u16"},
        {R"({"device":"vin:1","channels":[1.0]})", "invalid type: floating point `1.0`, expected u16"},
        {R"({"device":"vin:1","channels":[-1]})", "invalid value: integer `-1`, expected u16"},
    };
    for (const auto& c : cases) {
        auto r = Source::from_value(J(c.text));
        // Reading accepts either key order in the object form and rejects unknown keys. The array
        // must have exactly two elements, and channels must be integers that fit in a u16.
        EXPECT_EQ(r ? std::string("ok") : r.error().message, c.error) << c.text;
    }
    auto s = Source::from_value(J(R"(["vin:1",[3,2]])"));
    // The positional form keeps the channel order as given; reading does not sort.
    EXPECT_EQ(*s, (Source{"vin:1", {3, 2}}));
    // reading accepts 9 channels; the count is the validator's business
    EXPECT_TRUE(Source::from_value(J(R"({"device":"x","channels":[0,1,2,3,4,5,6,7,8]})")));
}

TEST(SourceRecord, WritersKeepSortedTreeAndFieldOrderFile) {
    Source s{"app:chat", {1, 0}};
    // The value tree sorts keys, putting channels before device, while to_pretty keeps field order
    // with device first. Both read back to the same Source.
    EXPECT_EQ(json::to_compact(s.to_value()), R"({"channels":[1,0],"device":"app:chat"})");
    EXPECT_EQ(s.to_pretty(), "{\n  \"device\": \"app:chat\",\n  \"channels\": [\n    1,\n    0\n  ]\n}");
    EXPECT_EQ(*Source::from_value(*json::parse(s.to_pretty())), s);
    EXPECT_EQ(*Source::from_value(s.to_value()), s);
}

TEST(DeviceRecords, EnumReadersAcceptNameOrSingleKeyObject) {
    // Either a plain string or an object with a single key set to null is accepted; the name is
    // case-sensitive. A non-null value, an empty object or a number is refused.
    EXPECT_EQ(*read_device_mode(J(R"("shared")")), DeviceMode::Shared);
    EXPECT_EQ(*read_device_mode(J(R"({"exclusive":null})")), DeviceMode::Exclusive);
    EXPECT_EQ(read_device_mode(J(R"("Exclusive")")).error().message,
              "unknown variant `Exclusive`, expected `shared` or `exclusive`");
    EXPECT_FALSE(read_device_mode(J(R"({"exclusive":1})")));
    EXPECT_FALSE(read_device_mode(J(R"({})")));
    EXPECT_FALSE(read_device_mode(J("1")));
    std::string out;
    // Writing uses the plain string form, not the single-key object.
    write_pretty(out, DeviceMode::Exclusive);
    EXPECT_EQ(out, "\"exclusive\"");
}

TEST(DeviceRecords, ValueTreeForms) {
    Device d{"Speakers", Direction::Output, DeviceKind::Wasapi, 2, 48000, std::nullopt, std::nullopt,
             DeviceState::Missing, std::nullopt};
    // The empty mode, period_frames and stream members are left out until they are set below.
    EXPECT_EQ(json::to_compact(d.to_value()),
              R"({"channels":2,"direction":"output","kind":"wasapi","name":"Speakers","sample_rate":48000,"state":"missing"})");
    d.mode = DeviceMode::Exclusive;
    d.period_frames = 128;
    d.stream = StreamState::Idle;
    EXPECT_EQ(json::to_compact(d.to_value()),
              R"({"channels":2,"direction":"output","kind":"wasapi","mode":"exclusive","name":"Speakers",)"
              R"("period_frames":128,"sample_rate":48000,"state":"missing","stream":"idle"})");

    EngineInfo e{"0.3.2", 48000, 256, "internal", ClockKind::Internal, EngineStatus::Starting, 0.7f, 0, true};
    // cpu_load is widened from float to double, which is why 0.7f appears as 0.699999988079071.
    EXPECT_EQ(json::to_compact(e.to_value()),
              R"({"block_frames":256,"clock":"internal","cpu_load":0.699999988079071,"latency_catch_up":true,)"
              R"("master":"internal","sample_rate":48000,"status":"starting","version":"0.3.2","xruns":0})");

    DriverInfo drv{true, false, std::nullopt, 2, "busy"};
    // DriverInfo writes an empty version as null rather than omitting it, as ProfilesInfo does
    // with current.
    EXPECT_EQ(json::to_compact(drv.to_value()),
              R"({"attach_policy":2,"attached":false,"error":"busy","present":true,"version":null})");
    ProfilesInfo p{std::nullopt, true, 3};
    EXPECT_EQ(json::to_compact(p.to_value()), R"({"current":null,"modified":true,"unlisted":3})");
    StartupSettings st{true, false};
    EXPECT_EQ(json::to_compact(st.to_value()), R"({"autostart":true,"open_mixer_on_start":false})");
    // debug() formats as "Name { field: value, ... }" in field order.
    EXPECT_EQ(st.debug(), "StartupSettings { autostart: true, open_mixer_on_start: false }");
}
