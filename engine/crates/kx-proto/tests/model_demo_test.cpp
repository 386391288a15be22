/*
 * Checks the demo engine state from model::demo_state, which every test here builds afresh without
 * sharing anything. The tests cover four things. Each call must give an equal but separate value.
 * Its JSON form must carry the expected record counts and key layout, and must read back through
 * the record readers after a trip through text. The mix must hang together: strips read input
 * devices, buses feed distinct output devices, and hotkeys name existing strips. A table of chosen
 * field values pins the rest.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kx_proto/json/reader.hpp"
#include "kx_proto/json/writer.hpp"
#include "kx_proto/model.hpp"

using namespace kx_proto;
using namespace kx_proto::state;

// Proves each call returns its own value. Renaming strip 1 and dropping bus 6 in a leaves b with
// "SM7B" and six buses, and a later call still equals b.
TEST(DemoState, EveryCallBuildsAnEqualIndependentState) {
    EngineState a = model::demo_state();
    const EngineState b = model::demo_state();
    EXPECT_EQ(a, b);
    a.strips.at(1).name = "Changed";
    a.buses.erase(6);
    EXPECT_EQ(b.strips.at(1).name, "SM7B");
    EXPECT_EQ(b.buses.size(), 6u);
    EXPECT_EQ(model::demo_state(), b);
}

// Fixes the demo's shape: 17 devices, 8 strips, 6 buses, one hotkey and revision 1.
TEST(DemoState, JsonFormHasTheTabledCounts) {
    const json::Value v = model::demo_state().to_json();
    EXPECT_EQ(v.at("rev"), 1u);
    EXPECT_EQ(v.at("devices").size(), 17u);
    EXPECT_EQ(v.at("strips").size(), 8u);
    EXPECT_EQ(v.at("buses").size(), 6u);
    ASSERT_EQ(v.at("matrix").size(), 8u);
    // Matrix rows are JSON objects keyed by bus id as text. Every one of the eight rows must hold
    // all six buses, listed "1" through "6".
    for (const auto& [strip, row] : v.at("matrix").items()) {
        std::vector<std::string> buses;
        for (const auto& [bus, _] : row.items()) buses.push_back(bus);
        EXPECT_EQ(buses, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"})) << strip;
    }
    EXPECT_EQ(v.at("hotkeys").size(), 1u);
    // The expected text also fixes the key order the compact writer gives, which here is
    // alphabetical at each level: "action" first and "target" before "type".
    EXPECT_EQ(json::to_compact(v.at("hotkeys")),
              R"([{"action":{"target":{"strip":1},"type":"toggle_mute"},"id":1,"keys":"Ctrl+Alt+M","status":"ok"}])");
}

TEST(DemoState, JsonFormReadsBackThroughTheRecordReaders) {
    const EngineState s = model::demo_state();
    // Through text, as a client or a mix file would carry it.
    const json::Value v = *json::parse(json::to_compact(s.to_json()));
    // Each part is read by its own reader and compared with the matching in-memory field. The
    // error message is shown if a reader refuses.
    auto strips = read_strips(v.at("strips"));
    ASSERT_TRUE(strips) << strips.error().message;
    EXPECT_EQ(*strips, s.strips);
    auto buses = read_buses(v.at("buses"));
    ASSERT_TRUE(buses) << buses.error().message;
    EXPECT_EQ(*buses, s.buses);
    auto matrix = read_matrix(v.at("matrix"));
    ASSERT_TRUE(matrix) << matrix.error().message;
    EXPECT_EQ(*matrix, s.matrix);
    auto hotkeys = read_hotkeys(v.at("hotkeys"));
    ASSERT_TRUE(hotkeys) << hotkeys.error().message;
    EXPECT_EQ(*hotkeys, s.hotkeys);
    auto ducking = Ducking::from_value(v.at("ducking"));
    ASSERT_TRUE(ducking) << ducking.error().message;
    EXPECT_EQ(*ducking, s.ducking);
    auto endpoints = VirtualEndpoints::from_value(v.at("virtual_endpoints"));
    ASSERT_TRUE(endpoints) << endpoints.error().message;
    EXPECT_EQ(*endpoints, s.virtual_endpoints);

    // The field-order file text of the mix parts reads back too.
    std::string text;
    // write_pretty appends the strips in field order to text.
    write_pretty(text, s.strips);
    EXPECT_EQ(*read_strips(*json::parse(text)), s.strips);
    // The pretty form prints the float -0.15f as its short text, and the trailing comma shows that
    // pan is not the last field of its strip.
    EXPECT_NE(text.find("\"pan\": -0.15,"), std::string::npos);
}

TEST(DemoState, IsAConsistentValidMix) {
    const EngineState s = model::demo_state();
    EXPECT_EQ(s.engine.master, "wasapi:render:{0.0.0.00000000}.{3f1c2a4e-7b1d-4c55-9a0e-1c2d3e4f5a61}");
    // The master must be one of the listed devices, not just a well-formed id.
    ASSERT_TRUE(s.devices.contains(s.engine.master));
    EXPECT_EQ(s.devices.at(s.engine.master).name, "Line Out 1\u20132 (Focusrite USB Audio)");

    for (const auto& [id, strip] : s.strips) {
        const std::string path = "/strips/" + std::to_string(id);
        auto c = strip.validate(path);
        EXPECT_TRUE(c) << c.error();
        ASSERT_TRUE(s.devices.contains(strip.source.device)) << path;
        const Device& d = s.devices.at(strip.source.device);
        EXPECT_EQ(d.direction, Direction::Input) << path;
        // Source channel indices count from 0, so each one must be below the device's channel
        // count.
        for (auto ch : strip.source.channels) EXPECT_LT(ch, d.channels) << path;
        // The demo defines only ducking groups 1 and 2. Strips may duck for those, and
        // priority_group is 0 to 2.
        for (auto g : strip.duck_groups) EXPECT_TRUE(g == 1 || g == 2) << path;
        EXPECT_LE(strip.priority_group, 2) << path;
    }
    std::set<std::string> played;
    for (const auto& [id, bus] : s.buses) {
        auto c = bus.validate("/buses/" + std::to_string(id));
        EXPECT_TRUE(c) << c.error();
        for (const auto& out : bus.outputs) {
            ASSERT_TRUE(s.devices.contains(out.device)) << id;
            EXPECT_EQ(s.devices.at(out.device).direction, Direction::Output) << id;
            // insert().second is false for an id already seen, so the check fails if two outputs,
            // on one bus or across buses, play to the same device.
            EXPECT_TRUE(played.insert(out.device).second) << out.device;
        }
    }
    auto dc = s.ducking.validate("/ducking");
    EXPECT_TRUE(dc) << dc.error();
    auto vc = s.virtual_endpoints.validate("/virtual_endpoints");
    EXPECT_TRUE(vc) << vc.error();
    for (const auto& h : s.hotkeys)
        for (const auto& t : model::hotkey_refs(h.action)) EXPECT_TRUE(s.strips.contains(t.id));
}

// Floats are compared exactly because each expected value is the same literal the demo stores,
// rounded to float the same way.
TEST(DemoState, TabledValues) {
    const EngineState s = model::demo_state();
    const Strip& sm7b = s.strips.at(1);
    EXPECT_EQ(sm7b.source, (Source{"wasapi:capture:{0.0.1.00000000}.{5a7e9c1b-2d4f-4e6a-8b0c-1d2e3f4a5b61}", {0}}));
    EXPECT_EQ(sm7b.channels, 1);
    EXPECT_EQ(sm7b.fader_db, 4.0f);
    EXPECT_TRUE(sm7b.eq.enabled && sm7b.comp.enabled && sm7b.gate.enabled);
    EXPECT_EQ(sm7b.priority_group, 2);
    EXPECT_FALSE(sm7b.priority);
    EXPECT_TRUE(s.strips.at(2).mute);
    EXPECT_TRUE(s.strips.at(5).priority);
    EXPECT_EQ(s.strips.at(5).pan, -0.15f);
    EXPECT_EQ(s.strips.at(4).duck_groups, (std::vector<std::uint8_t>{2}));
    EXPECT_FALSE(s.strips.at(4).duck);
    EXPECT_TRUE(s.strips.at(6).duck);
    EXPECT_EQ(s.strips.at(8).pan, 0.1f);
    EXPECT_EQ(s.strips.at(8).source.device, "app:obs64.exe");

    const Bus& chat = s.buses.at(5);
    EXPECT_EQ(chat.name, "B2 Voice Chat");
    EXPECT_EQ(chat.channels, 1);
    EXPECT_EQ(chat.outputs, (std::vector<BusOutput>{{"vout:1", 0}}));
    EXPECT_TRUE(chat.comp.enabled);
    // limit_db is optional. Bus 5 has none, while bus 1 has -1.
    EXPECT_FALSE(chat.limit_db);
    EXPECT_EQ(s.buses.at(1).limit_db, -1.0f);
    EXPECT_TRUE(s.buses.at(3).mute);

    std::vector<std::uint32_t> sm7b_sends;
    for (const auto& [bus, x] : s.matrix.at(1))
        if (x.enabled) sm7b_sends.push_back(bus);
    EXPECT_EQ(sm7b_sends, (std::vector<std::uint32_t>{2, 4, 5, 6}));
    EXPECT_FALSE(s.matrix.at(2).at(1).enabled);
    EXPECT_TRUE(s.matrix.at(8).at(6).enabled);

    // The endpoint arrays index from 0, while the default labels count from 1, so capture[15] is
    // "Output 16".
    EXPECT_EQ(s.virtual_endpoints.render[2], (VEndpoint{true, 8, "Media"}));
    EXPECT_EQ(s.virtual_endpoints.capture[1], (VEndpoint{true, 1, "Chat"}));
    EXPECT_FALSE(s.virtual_endpoints.render[3].enabled);
    EXPECT_EQ(s.virtual_endpoints.capture[15].label, "Output 16");

    const Device& rode = s.devices.at("wasapi:capture:{0.0.1.00000000}.{9d8c7b6a-5e4f-4d3c-2b1a-0f9e8d7c6b52}");
    EXPECT_EQ(rode.name, "Microphone (R\u00D8DE NT-USB Mini)");
    EXPECT_EQ(rode.channels, 1);
    EXPECT_EQ(rode.period_frames, 480u);
    EXPECT_EQ(rode.mode, DeviceMode::Shared);
    EXPECT_EQ(s.devices.at("vin:2").stream, StreamState::Idle);
    // A virtual input has no device mode at all, not a default one.
    EXPECT_FALSE(s.devices.at("vin:2").mode);
    EXPECT_EQ(s.devices.at("app:spotify.exe").kind, DeviceKind::App);

    EXPECT_EQ(s.ducking.groups, (std::vector<DuckGroup>{{1, "Discord"}, {2, "Mic"}}));
    EXPECT_EQ(s.profiles.current, "Streaming \u2013 Evening");
    EXPECT_EQ(s.virtual_usb.max_cables, 30u);
    EXPECT_EQ(s.engine.cpu_load, 0.06f);
    EXPECT_EQ(s.driver.version, "0.1.0");
    EXPECT_TRUE(s.settings.autostart && s.settings.open_mixer_on_start);
    EXPECT_EQ(s.recorder, recorder::RecorderInfo{});
}
