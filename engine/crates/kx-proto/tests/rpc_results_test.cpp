/*
 * Converts RPC result records to json Values and compares their compact text, so member order and
 * number formatting are pinned exactly. Members always come out in key order. An empty optional is
 * either left out or written as null, as each record's own to_value decides. Float fields are
 * widened to double before writing, so 0.1f shows its full double digits, and non-finite values
 * are written as null. Enumerations write snake_case wire names while debug_name returns the
 * enumerator name.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kx_proto/json/writer.hpp"
#include "kx_proto/rpc/response.hpp"
#include "kx_proto/rpc/results.hpp"

using kx_proto::json::to_compact;
using kx_proto::json::Value;
using namespace kx_proto::rpc;

TEST(Results, AbsentOptionalsAreLeftOutOrNullAsEachRecordSays) {
    // The four numbers fill underrun_frames, dropped_frames, resyncs and device_xruns in that
    // order. The five empty optionals are fill_frames, state, target_frames, ppm and drift_ppm.
    DiagDevice dev{"wasapi:render:x", "Speakers", 1, 2, 3, 4, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                   std::nullopt};
    // With every optional empty, only fill_frames is written, as null; the other four are left
    // out.
    EXPECT_EQ(to_compact(dev.to_value()),
              R"({"device_xruns":4,"dropped_frames":2,"fill_frames":null,"key":"wasapi:render:x","name":"Speakers",)"
              R"("resyncs":3,"underrun_frames":1})");
    dev.fill_frames = 480;
    dev.state = "running";
    dev.target_frames = 512;
    dev.ppm = 10.0;
    // A NaN still sets the optional, so drift_ppm appears, but its non-finite value is written as
    // null.
    dev.drift_ppm = std::numeric_limits<double>::quiet_NaN();
    // ppm keeps its ".0", so a whole double is still written as a floating-point number, unlike
    // the integer counters.
    EXPECT_EQ(to_compact(dev.to_value()),
              R"({"device_xruns":4,"drift_ppm":null,"dropped_frames":2,"fill_frames":480,"key":"wasapi:render:x",)"
              R"("name":"Speakers","ppm":10.0,"resyncs":3,"state":"running","target_frames":512,"underrun_frames":1})");

    // DiagPortSecond leaves out all of its empty optionals, unlike DiagDevice, which writes
    // fill_frames as null.
    DiagPortSecond port{"vin:0", 0, 0, 0, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(to_compact(port.to_value()),
              R"({"device_xruns":0,"dropped_frames":0,"key":"vin:0","resyncs":0,"underrun_frames":0})");

    // A default DiagMarkResult writes note as null rather than omitting it.
    DiagMarkResult mark;
    mark.history_s = 30;
    // DiagSecond takes age_s, xruns, master_stalls, internal_clock and then its ports list,
    // matching the members in the expected text.
    mark.history.push_back(DiagSecond{2, 1, 0, true, {port}});
    Value v = mark.to_value();
    EXPECT_TRUE(v.at("note").is_null());
    EXPECT_EQ(to_compact(v.at("history")),
              R"([{"age_s":2,"internal_clock":true,"master_stalls":0,"ports":[{"device_xruns":0,"dropped_frames":0,)"
              R"("key":"vin:0","resyncs":0,"underrun_frames":0}],"xruns":1}])");

    // The empty second member is omitted, leaving only the outcome's wire name.
    EXPECT_EQ(to_compact(VirtualApplyResult{ApplyOutcome::ElevationDeclined, std::nullopt}.to_value()),
              R"({"outcome":"elevation_declined"})");
    // The error key appears only once it is set; when it is, it sorts ahead of id.
    EXPECT_EQ(to_compact(HotkeyResult{5, true, std::nullopt}.to_value()), R"({"id":5,"ok":true})");
    EXPECT_EQ(to_compact(HotkeyResult{6, false, "taken by another program"}.to_value()),
              R"({"error":"taken by another program","id":6,"ok":false})");
}

TEST(Results, DiagSnapshotMembersComeOutInKeyOrder) {
    DiagSnapshot s;
    s.window_s = 10.0;
    s.audio_cpu_percent = 12.5;
    // The float 0.1f is widened to double on writing, which is why the expected text shows
    // 0.10000000149011612 below.
    s.gain_reduction.push_back(DiagGain{"strip", 3, 0.1f});
    std::string text = to_compact(s.to_value());
    // rfind at position 0 checks that the text starts with this prefix. Members that were never
    // set, such as block_frames, default to 0.
    EXPECT_EQ(text.rfind(R"({"audio_cpu_percent":12.5,"block_frames":0,"cycle_us_max":0,)", 0), 0u) << text;
    EXPECT_NE(text.find(R"("gain_reduction":[{"db":0.10000000149011612,"id":3,"kind":"strip"}])"), std::string::npos);
    EXPECT_NE(text.find(R"("window_s":10.0)"), std::string::npos);
}

TEST(Results, ProfileLevelsAreWidenedFloats) {
    ProfileInfo p;
    p.name = "Evening";
    p.file = "evening.kxprofile.json";
    p.saved_at = "2024-05-01T10:00:00Z";
    p.levels = {0.5f, 0.1f, std::numeric_limits<float>::infinity()};
    // The free to_value over a span writes an array with one object per ProfileInfo, here a single
    // entry.
    Value v = to_value(std::span<const ProfileInfo>(&p, 1));
    ASSERT_TRUE(v.is_array());
    // Each float level is widened to double, and infinity becomes null.
    EXPECT_EQ(to_compact(v[0].at("levels")), "[0.5,0.10000000149011612,null]");
    // invalid is left out while empty and written once it holds text.
    EXPECT_FALSE(v[0].contains("invalid"));
    p.invalid = "unreadable";
    EXPECT_EQ(p.to_value().at("invalid"), "unreadable");
}

TEST(Results, SmallRecordsAndEnumerations) {
    EXPECT_EQ(to_compact(RevResult{42}.to_value()), R"({"rev":42})");
    EXPECT_EQ(to_compact(StripAddResult{3}.to_value()), R"({"strip_id":3})");
    EXPECT_EQ(to_compact(BusAddResult{4}.to_value()), R"({"bus_id":4})");
    EXPECT_EQ(to_compact(HelloResult{1, "0.3.2", Value::object()}.to_value()),
              R"({"engine_version":"0.3.2","protocol":1,"state":{}})");
    // settings nests the StartupSettings pair as an object, next to the run_value wire name.
    EXPECT_EQ(to_compact(SettingsSetResult{{true, false}, RunValueOutcome::SkippedDevBuild}.to_value()),
              R"({"run_value":"skipped_dev_build","settings":{"autostart":true,"open_mixer_on_start":false}})");
    EXPECT_EQ(debug_name(RunValueOutcome::SkippedDevBuild), "SkippedDevBuild");
    EXPECT_EQ(wire_name(ApplyOutcome::Applied), "applied");

    // The record is built from a Failed or an Ok alternative. to_value writes a status of "failed"
    // or "ok" beside that alternative's fields, with error or suggestion holding the given Value
    // unchanged.
    VoiceCaptureResult failed{VoiceCaptureResult::Failed{48000, 2.5f, Value::parse(R"({"code":"too_short"})")}};
    EXPECT_EQ(to_compact(failed.to_value()),
              R"({"error":{"code":"too_short"},"sample_rate":48000,"seconds":2.5,"status":"failed"})");
    VoiceCaptureResult ok{VoiceCaptureResult::Ok{48000, 5.0f, Value::object()}};
    EXPECT_EQ(to_compact(ok.to_value()), R"({"sample_rate":48000,"seconds":5.0,"status":"ok","suggestion":{}})");

    // A method without a result record answers with an empty object.
    EXPECT_EQ(Response::ok(9, Value::object()).to_json(), R"({"id":9,"result":{}})");
}
