/*
 * Exercises the Bus mixer record. Bus::make gives a new bus's defaults. validate and
 * validate_outputs stop at the first fault and report it at a JSON-pointer path built on the
 * prefix the caller passes. A Bus reads from either an object or a fixed-length positional array.
 * The id-keyed maps read by read_buses and read_matrix accept only plain decimal u32 keys. The
 * pretty writer keeps declared field order and numeric id order, and its text reads back to equal
 * records.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "kx_proto/json/reader.hpp"
#include "kx_proto/json/writer.hpp"
#include "kx_proto/state/bus.hpp"

#include "test_util.hpp"

using namespace kx_proto;
using namespace kx_proto::state;

namespace {
using kx_proto::testing::J;
using kx_proto::testing::read_text;

// Renders a Check as "ok" or as "code: message at path", using "-" when the error has no path, so
// a whole expected outcome fits in one string.
std::string check_text(const Check& c) {
    if (c) return "ok";
    return std::string(rpc::wire_name(c.error().code)) + ": " + c.error().message + " at " +
           c.error().path.value_or("-");
}


// A valid stereo bus with two outputs and a -1 dB limiter; each validation case starts from a
// fresh copy and edits it.
Bus sample_bus() {
    Bus b = Bus::make("A1 Monitors", 2);
    b.outputs = {{"vout:0", 0}, {"vout:1", 1}};
    b.limit_db = -1.0f;
    return b;
}
}  // namespace

TEST(BusMake, GivesTheDefaultsOfANewBus) {
    const Bus b = Bus::make("Bus 3", 6);
    EXPECT_EQ(b.name, "Bus 3");
    EXPECT_EQ(b.channels, 6);
    EXPECT_EQ(b.fader_db, 0.0f);
    EXPECT_FALSE(b.mute);
    EXPECT_FALSE(b.mono);
    EXPECT_EQ(b.balance, 0.0f);
    EXPECT_TRUE(b.outputs.empty());
    EXPECT_FALSE(b.limit_db);
    EXPECT_EQ(b.eq, Eq{});
    EXPECT_EQ(b.comp, Comp{});
    // The defaults pass validation under any path prefix, which makes make a valid starting
    // record.
    EXPECT_EQ(check_text(b.validate("/buses/1")), "ok");
}

TEST(BusValidation, FirstFaultInFixedOrder) {
    struct Case {
        const char* what;
        std::function<void(Bus&)> edit;
        const char* expected;
    };
    // Captured by copy in the "fader infinite" lambda below, whose message prints the value as
    // "-inf", just as NaN prints as "NaN".
    const float inf = INFINITY;
    // Together the cases give the fixed check order: name, channels, fader_db, limit_db, balance,
    // outputs, eq, comp. Each multi-edit case breaks one field and a later one, so only the
    // earlier check's message appears. Channels must be one of 1, 2, 4, 6 or 8, so 3 fails like 0.
    // Both ends of the ranges are inclusive: limit 0 and fader 12 pass.
    const Case cases[] = {
        {"sample", [](Bus&) {}, "ok"},
        {"no limiter", [](Bus& b) { b.limit_db.reset(); }, "ok"},
        {"limit 0 and fader 12 are inside", [](Bus& b) { b.limit_db = 0.0f, b.fader_db = 12.0f; }, "ok"},
        {"empty name before everything",
         [](Bus& b) {
             // Channels 3 and fader 99 are also faults here, but the name check runs first and
             // alone is reported.
             b.name = "";
             b.channels = 3;
             b.fader_db = 99;
         },
         "invalid_value: name must be 1..32 characters at /buses/4/name"},
        {"channels 3", [](Bus& b) { b.channels = 3; }, "invalid_value: channels must be 1, 2, 4, 6 or 8 at /buses/4/channels"},
        {"channels 0", [](Bus& b) { b.channels = 0; }, "invalid_value: channels must be 1, 2, 4, 6 or 8 at /buses/4/channels"},
        {"fader 12.5", [](Bus& b) { b.fader_db = 12.5f; }, "invalid_value: 12.5 out of range -120..12 at /buses/4/fader_db"},
        {"fader infinite", [=](Bus& b) { b.fader_db = -inf; }, "invalid_value: -inf out of range -120..12 at /buses/4/fader_db"},
        {"limit before balance",
         [](Bus& b) {
             // The bad limit is reported before the bad balance, because limit_db is checked
             // before balance.
             b.limit_db = 0.5f;
             b.balance = 2;
         },
         "invalid_value: 0.5 out of range -60..0 at /buses/4/limit_db"},
        {"balance NaN", [](Bus& b) { b.balance = NAN; }, "invalid_value: NaN out of range -1..1 at /buses/4/balance"},
        {"outputs before eq",
         [](Bus& b) {
             // Output 1 now repeats output 0's device, and the fault is reported at the later
             // entry's index. The eq fault added next goes unreported because outputs are checked
             // first.
             b.outputs[1].device = "vout:0";
             b.eq.bands[0].q = 0;
         },
         "invalid_value: device listed twice at /buses/4/outputs/1/device"},
        {"eq before comp",
         [](Bus& b) {
             // An eq fault path includes the band index. q's allowed range is 0.1..18, while the
             // comp ratio's is 1..20.
             b.eq.bands[2].q = 0;
             b.comp.ratio = 0;
         },
         "invalid_value: 0 out of range 0.1..18 at /buses/4/eq/bands/2/q"},
        {"comp", [](Bus& b) { b.comp.ratio = 0; }, "invalid_value: 0 out of range 1..20 at /buses/4/comp/ratio"},
    };
    for (const auto& c : cases) {
        Bus b = sample_bus();
        c.edit(b);
        // The prefix passed here, "/buses/4", starts every path in the expected messages.
        EXPECT_EQ(check_text(b.validate("/buses/4")), c.expected) << c.what;
    }
}

// validate_outputs checks the list length against its own path first. It then walks the entries in
// order and reports the first faulty one. Device keys are checked only for form; nothing looks up
// whether the device exists.
TEST(BusOutputs, ListChecksInOrderWithoutLookingAtDevices) {
    struct Case {
        const char* what;
        std::vector<BusOutput> outputs;
        const char* expected;
    };
    // Eight outputs is the cap, and 63 is the highest first_channel accepted, since 64 fails. The
    // nine-entry case reports the count even though entry 0 is also bad, because the count is
    // checked before any entry. In the last case entry 0's channel fault wins over entry 1's bad
    // key.
    const Case cases[] = {
        {"empty", {}, "ok"},
        {"eight", {{"vout:0", 0}, {"vout:1", 0}, {"vout:2", 0}, {"vout:3", 0}, {"vout:4", 0}, {"vout:5", 0},
                   {"vout:6", 0}, {"vout:7", 63}}, "ok"},
        {"nine, with bad entries too",
         {{"bad", 99}, {"vout:1", 0}, {"vout:2", 0}, {"vout:3", 0}, {"vout:4", 0}, {"vout:5", 0}, {"vout:6", 0},
          {"vout:7", 0}, {"vout:8", 0}},
         "limit_exceeded: at most 8 outputs per bus at /outputs"},
        {"bad key", {{"vout:0", 0}, {"speakers", 0}}, "invalid_value: invalid device key at /outputs/1/device"},
        {"listed twice", {{"vout:0", 0}, {"vout:1", 0}, {"vout:0", 0}}, "invalid_value: device listed twice at /outputs/2/device"},
        {"first channel 64", {{"vout:0", 64}}, "invalid_value: first_channel out of range at /outputs/0/first_channel"},
        {"first entry's fault wins", {{"vout:0", 64}, {"nope", 0}},
         "invalid_value: first_channel out of range at /outputs/0/first_channel"},
    };
    for (const auto& c : cases) EXPECT_EQ(check_text(validate_outputs(c.outputs, "/outputs")), c.expected) << c.what;
}

TEST(BusJson, ObjectAndPositionalForms) {
    const Bus b = sample_bus();
    const json::Value v = b.to_value();
    // limit_db is written as a float even when it holds a whole number.
    EXPECT_TRUE(v.at("limit_db").is_number_float());
    EXPECT_EQ(json::to_compact(v.at("outputs")), R"([{"device":"vout:0","first_channel":0},{"device":"vout:1","first_channel":1}])");
    auto back = Bus::from_value(v);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, b);

    json::Value no_limit = v;
    no_limit.erase("limit_db");
    no_limit["colour"] = "#FFFFFF";  // unknown keys are dropped
    auto r = Bus::from_value(no_limit);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->limit_db);
    json::Value null_limit = v;
    null_limit["limit_db"] = nullptr;
    EXPECT_FALSE(Bus::from_value(null_limit)->limit_db);
    // An unset limiter writes limit_db as null rather than leaving it out. On reading, a missing
    // key and a null both give an empty optional.
    EXPECT_TRUE(Bus::make("x", 2).to_value().at("limit_db").is_null());

    json::Value no_mute = v;
    no_mute.erase("mute");
    // mute has no default, so dropping it fails the read, unlike limit_db.
    EXPECT_EQ(read_text(Bus::from_value(no_mute)), "missing field `mute`");

    // The positional form lists fields in declaration order. The eighth slot is limit_db, given
    // null here, so the bus read back has no limiter.
    json::Value arr = json::Value::array({v["name"], v["channels"], v["fader_db"], v["mute"], v["mono"],
                                          v["balance"], v["outputs"], nullptr, v["eq"], v["comp"]});
    auto pos = Bus::from_value(arr);
    ASSERT_TRUE(pos) << pos.error().message;
    Bus expected = b;
    expected.limit_db.reset();
    EXPECT_EQ(*pos, expected);
    json::Value short_arr = arr;
    short_arr.erase(short_arr.size() - 1);
    // Exactly 10 elements are required: a short array names the expected count, and a long array
    // gets a different message.
    EXPECT_EQ(read_text(Bus::from_value(short_arr)), "invalid length 9, expected struct Bus with 10 elements");
    json::Value long_arr = arr;
    long_arr.push_back(1);
    EXPECT_EQ(read_text(Bus::from_value(long_arr)), "invalid length 11, expected fewer elements in array");
}

// Crosspoint and BusOutput also accept an object or a two-element array, but unlike Bus they
// reject unknown keys in the object form.
TEST(BusJson, CrosspointAndOutputRefuseUnknownKeysAndWrongLengths) {
    EXPECT_EQ(*Crosspoint::from_value(J(R"({"enabled":true,"gain_db":-6})")), (Crosspoint{true, -6.0f}));
    EXPECT_EQ(*Crosspoint::from_value(J("[false, 1.5]")), (Crosspoint{false, 1.5f}));
    EXPECT_EQ(*BusOutput::from_value(J(R"(["vout:1", 2])")), (BusOutput{"vout:1", 2}));
    struct Case {
        const char* text;
        bool crosspoint;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"enabled":true,"gain_db":0,"x":1})", true, "unknown field `x`, expected `enabled` or `gain_db`"},
        {R"({"enabled":true})", true, "missing field `gain_db`"},
        {"[true]", true, "invalid length 1, expected struct Crosspoint with 2 elements"},
        {"[true, 0, 1]", true, "invalid length 3, expected fewer elements in array"},
        {R"({"device":"vout:0","first_channel":0,"x":1})", false,
         "unknown field `x`, expected `device` or `first_channel`"},
        {R"({"device":"vout:0","first_channel":-1})", false, "invalid value: integer `-1`, expected u16"},
        {R"(["vout:0"])", false, "invalid length 1, expected struct BusOutput with 2 elements"},
    };
    // first_channel is read as u16, so a negative value fails while reading, before any validation
    // runs.
    for (const auto& c : cases) {
        const auto v = J(c.text);
        EXPECT_EQ(c.crosspoint ? read_text(Crosspoint::from_value(v)) : read_text(BusOutput::from_value(v)), c.expected)
            << c.text;
    }
}

TEST(BusJson, MapsKeyedByIdsAcceptOnlyPlainDecimalU32Keys) {
    // Row keys map to column maps of Crosspoints, and a Crosspoint may be an object or an array.
    // 4294967295, the largest u32, is accepted as a key.
    auto m = read_matrix(J(R"({"1": {"1": {"enabled": true, "gain_db": 0.0}, "2": {"enabled": false, "gain_db": -6.0}},
                               "10": {}, "4294967295": {"0": [true, 3]}})"));
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->size(), 3u);
    EXPECT_EQ(m->at(1).at(2), (Crosspoint{false, -6.0f}));
    EXPECT_TRUE(m->at(10).empty());
    EXPECT_EQ(m->at(4294967295u).at(0), (Crosspoint{true, 3.0f}));
    // Writing back always uses the object form for each Crosspoint; strict_equal checks the whole
    // tree.
    EXPECT_TRUE(json::strict_equal(to_value(*m), J(R"({"1": {"1": {"enabled": true, "gain_db": 0.0},
        "2": {"enabled": false, "gain_db": -6.0}}, "10": {}, "4294967295": {"0": {"enabled": true, "gain_db": 3.0}}})")));

    // Each key must be refused as a row key, as a column key and as a bus map key. The list covers
    // a leading zero, a sign, a value past u32, fraction or exponent notation, surrounding spaces,
    // the empty key and letters.
    for (const char* key : {"01", "-1", "+1", "4294967296", "1.0", "1e2", " 1", "1 ", "", "a"}) {
        const std::string good = R"("2": {"1": {"enabled": true, "gain_db": 0}})";
        const std::string bad_row = "{" + good + R"(, ")" + key + R"(": {}})";
        EXPECT_FALSE(read_matrix(J(bad_row))) << "row key " << key;
        const std::string bad_col = R"({"3": {")" + std::string(key) + R"(": {"enabled": true, "gain_db": 0}}})";
        EXPECT_FALSE(read_matrix(J(bad_col))) << "bus key " << key;
        const std::string bad_bus = R"({")" + std::string(key) + R"(": )" + json::to_compact(sample_bus().to_value()) + "}";
        EXPECT_FALSE(read_buses(J(bad_bus))) << "bus map key " << key;
    }
    EXPECT_EQ(read_text(read_buses(J(R"({"01": {}})"))), "invalid value: string \"01\", expected u32");
    // A matrix must be a JSON object; an array is refused by type.
    EXPECT_EQ(read_text(read_matrix(J("[]"))), "invalid type: sequence, expected a map");

    // A Buses map round-trips through to_value and read_buses unchanged.
    Buses buses{{2, sample_bus()}, {10, Bus::make("B", 1)}};
    auto back = read_buses(to_value(buses));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, buses);
}

TEST(BusJson, PrettyTextKeepsFieldOrderAndNumericIdOrder) {
    Buses buses{{10, Bus::make("Ten", 2)}, {2, sample_bus()}};
    std::string text;
    // Ids are ordered numerically, so "2" comes before "10" even though "10" sorts first as text.
    write_pretty(text, buses);
    EXPECT_LT(text.find("\"2\": {"), text.find("\"10\": {"));
    const std::string bus2 = sample_bus().to_pretty();
    // Bus fields are written in declaration order, ending with comp.
    for (const char* k : {"name", "channels", "fader_db", "mute", "mono", "balance", "outputs", "limit_db", "eq"})
        EXPECT_LT(bus2.find("\"" + std::string(k) + "\""), bus2.find("\"comp\"")) << k;
    EXPECT_LT(bus2.find("\"name\""), bus2.find("\"channels\""));
    EXPECT_LT(bus2.find("\"outputs\""), bus2.find("\"limit_db\""));
    // The limiter keeps its ".0" and is followed by a comma, since eq and comp come after it.
    EXPECT_NE(bus2.find("\"limit_db\": -1.0,"), std::string::npos) << bus2;
    EXPECT_NE(Bus::make("x", 2).to_pretty().find("\"limit_db\": null,"), std::string::npos);
    EXPECT_NE(Bus::make("x", 2).to_pretty().find("\"outputs\": [],"), std::string::npos);

    // Both texts read back to the same records.
    auto back = read_buses(J(text));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, buses);
    // Row 1 holds a 0.7f crosspoint and an empty one, and row 3 is empty.
    Matrix m{{1, {{1, {true, 0.7f}}, {2, {}}}}, {3, {}}};
    std::string mtext;
    write_pretty(mtext, m);
    // The pretty writer prints the float as "0.7" rather than its widened double digits, so the
    // text reads back to the identical float.
    EXPECT_NE(mtext.find("0.7"), std::string::npos);
    EXPECT_EQ(mtext.find("0.699"), std::string::npos);
    EXPECT_EQ(*read_matrix(J(mtext)), m);
}
