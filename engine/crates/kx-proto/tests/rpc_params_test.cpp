/*
 * Tests the generic params<T> decoder on single parameter records. One test instead goes through
 * Call::parse to reach each method's record. Params come either as an object keyed by field name
 * or as an array holding fields in declaration order; optional trailing fields may be left off the
 * array. Records whose fields are all optional accept absent params, null, {} and []. Decoding
 * faults come back as InvalidParams without a path, with messages naming the expected type,
 * length, missing field or unknown field.
 */
#include <gtest/gtest.h>

#include <string>

#include "kx_proto/rpc/call.hpp"
#include "kx_proto/rpc/params.hpp"
#include "kx_proto/rpc/service_params.hpp"

using kx_proto::json::Value;
using namespace kx_proto::rpc;

namespace {

// A null pointer stands for absent params and becomes a default Value.
template <class T>
kx_proto::Result<T, RpcError> decode(const char* json) {
    return params<T>(json ? Value::parse(json) : Value());
}

// Besides returning the message, checks that each failure is InvalidParams with no path. A
// range-check error of another kind would fail here.
template <class T>
std::string message(const char* json) {
    auto r = decode<T>(json);
    if (r) return "ok";
    EXPECT_EQ(r.error().code, ErrorCode::InvalidParams);
    EXPECT_FALSE(r.error().path);
    return r.error().message;
}

constexpr const char* kSource = R"({"device":"wasapi:capture:mic","channels":[0,1]})";

}  // namespace

TEST(Params, EngineConfigureForms) {
    // The cast makes the braced list deduce const char* for every element, including the null
    // pointer.
    for (const char* empty : {static_cast<const char*>(nullptr), "null", "{}", "[]"}) {
        auto r = decode<EngineConfigureParams>(empty);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, EngineConfigureParams{});
    }
    auto all = decode<EngineConfigureParams>(R"([48000, 256, "internal", true])");
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (EngineConfigureParams{48000, 256, "internal", true}));
    // A null element leaves that field empty, so only the second field is set to 128.
    auto some = decode<EngineConfigureParams>(R"([null, 128])");
    ASSERT_TRUE(some);
    EXPECT_EQ(*some, (EngineConfigureParams{std::nullopt, 128, std::nullopt, std::nullopt}));

    EXPECT_EQ(message<EngineConfigureParams>(R"([48000, 256, "internal", true, 1])"),
              "invalid length 5, expected fewer elements in array");
    // A whole number written as a float is still refused for an integer field.
    EXPECT_EQ(message<EngineConfigureParams>(R"({"sample_rate":48000.0})"),
              "invalid type: floating point `48000.0`, expected u32");
    EXPECT_EQ(message<EngineConfigureParams>(R"({"latency_catch_up":1})"),
              "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(message<EngineConfigureParams>("true"), "invalid type: boolean `true`, expected struct EngineConfigureParams");
}

TEST(Params, RequiredAndOptionalFields) {
    // source is required and name is optional. A null name decodes equal to an omitted name.
    EXPECT_EQ(message<StripAddParams>(R"({"name":"Mic"})"), "missing field `source`");
    auto one = decode<StripAddParams>((std::string("[") + kSource + "]").c_str());
    ASSERT_TRUE(one);
    EXPECT_FALSE(one->name);
    auto null_name = decode<StripAddParams>((std::string(R"({"name":null,"source":)") + kSource + "}").c_str());
    ASSERT_TRUE(null_name);
    EXPECT_EQ(*null_name, *one);

    // channels is u16, so 65535 fits and 65536 is out of range.
    EXPECT_EQ(message<BusAddParams>(R"({"channels":65535})"), "ok");
    EXPECT_EQ(message<BusAddParams>(R"({"channels":65536})"), "invalid value: integer `65536`, expected u16");

    EXPECT_EQ(message<DeviceConfigureParams>(R"({"device":"wasapi:render:x"})"), "missing field `mode`");
    EXPECT_EQ(message<DeviceConfigureParams>(R"({"device":"wasapi:render:x","mode":"loud"})"),
              "unknown variant `loud`, expected `shared` or `exclusive`");
    // Two elements fill device and mode, leaving period_frames empty.
    auto dev = decode<DeviceConfigureParams>(R"(["wasapi:render:x", "exclusive"])");
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->mode, kx_proto::state::DeviceMode::Exclusive);
    EXPECT_FALSE(dev->period_frames);

    // HelloParams has no optional tail, so its array form needs all three elements.
    EXPECT_EQ(message<HelloParams>(R"([1, "kx-app"])"), "invalid length 2, expected struct HelloParams with 3 elements");
    EXPECT_EQ(message<HelloParams>(R"({"protocol":"1","client":"a","client_version":"b"})"),
              R"(invalid type: string "1", expected u32)");
    EXPECT_EQ(message<HelloParams>(R"({"client":"a"})"), "missing field `protocol`");

    const char* slot = R"({"enabled":true,"channels":2,"label":"Game"})";
    EXPECT_EQ(message<VirtualApplyParams>((std::string(R"({"render":[)") + slot + "]}").c_str()), "missing field `capture`");
    // The third element, 7, becomes attach_policy, and the empty second array is the capture list.
    auto va = decode<VirtualApplyParams>((std::string("[[") + slot + "], [], 7]").c_str());
    ASSERT_TRUE(va);
    EXPECT_EQ(va->attach_policy, 7u);
    EXPECT_EQ(va->render.size(), 1u);

    EXPECT_EQ(message<StripRemoveParams>(R"("3")"), R"(invalid type: string "3", expected struct StripRemoveParams)");

    EXPECT_EQ(message<BusSetOutputsParams>(R"({"bus_id":1})"), "missing field `outputs`");
    EXPECT_EQ(message<BusSetOutputsParams>(R"({"outputs":[]})"), "missing field `bus_id`");
    // In the positional form, bus_id comes first and outputs second.
    auto outs = decode<BusSetOutputsParams>(R"([2, [{"device":"wasapi:render:x","first_channel":2}]])");
    ASSERT_TRUE(outs);
    EXPECT_EQ(outs->outputs.size(), 1u);
    EXPECT_EQ(outs->outputs[0].first_channel, 2);
    EXPECT_EQ(message<BusSetOutputsParams>(R"({"bus_id":1,"outputs":[]})"), "ok");
}

TEST(Params, WrongKeysAreReportedInKeyOrderBeforeMissingOnes) {
    // Keys are visited in code-point order; missing fields come last.
    EXPECT_EQ(message<StripRemoveParams>(R"({"zeta":1,"alpha":2})"), "unknown field `alpha`, expected `strip_id`");
    // "client" sorts before "protocol", so the integer client is reported rather than the string
    // protocol.
    EXPECT_EQ(message<HelloParams>(R"({"protocol":"x","client":5})"), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(message<HelloParams>(R"({"client":"a","x":1})"),
              "unknown field `x`, expected one of `protocol`, `client`, `client_version`");
    EXPECT_EQ(message<StripSetSourceParams>("{}"), "missing field `strip_id`");
    EXPECT_EQ(message<StripSetSourceParams>(R"({"strip_id":1})"), "missing field `source`");
    EXPECT_EQ(message<StripSetSourceParams>("[1]"), "invalid length 1, expected struct StripSetSourceParams with 2 elements");
}

TEST(Params, EveryRecordRefusesAnExtraKey) {
    // Each entry adds "zz" to otherwise valid params. Since it sorts after the other keys, those
    // keys decode first and the unknown-field error is the one left. Values such as the cable id
    // "x" would fail their later checks, yet the decoding error comes first.
    const std::pair<std::string_view, std::string> cases[] = {
        {"hello", R"({"protocol":1,"client":"a","client_version":"b","zz":0})"},
        {"patch", R"({"ops":[],"zz":0})"},
        {"strip.add", std::string(R"({"source":)") + kSource + R"(,"zz":0})"},
        {"strip.remove", R"({"strip_id":1,"zz":0})"},
        {"strip.set_source", std::string(R"({"strip_id":1,"source":)") + kSource + R"(,"zz":0})"},
        {"bus.add", R"({"channels":2,"zz":0})"},
        {"bus.remove", R"({"bus_id":1,"zz":0})"},
        {"bus.set_outputs", R"({"bus_id":1,"outputs":[],"zz":0})"},
        {"device.configure", R"({"device":"d","mode":"shared","zz":0})"},
        {"engine.configure", R"({"zz":0})"},
        {"virtual.apply", R"({"render":[],"capture":[],"zz":0})"},
        {"profile.save", R"({"name":"a","zz":0})"},
        {"profile.load", R"({"name":"a","zz":0})"},
        {"profile.delete", R"({"name":"a","zz":0})"},
        {"hotkeys.set", R"({"bindings":[],"zz":0})"},
        {"settings.set", R"({"zz":0})"},
        {"voice.capture", R"({"strip_id":1,"seconds":5,"zz":0})"},
        {"meters.subscribe", R"({"rate_hz":30,"zz":0})"},
        {"diag.mark", R"({"zz":0})"},
        {"cable.add", R"({"zz":0})"},
        {"cable.remove", R"({"id":"x","zz":0})"},
        {"cable.retry", R"({"id":"x","zz":0})"},
        {"cable.rename", R"({"id":"x","name":"y","zz":0})"},
        {"recorder.set_folder", R"({"folder":null,"zz":0})"},
    };
    for (const auto& [method, json] : cases) {
        auto r = Call::parse(method, Value::parse(json));
        ASSERT_FALSE(r) << method;
        EXPECT_EQ(r.error().code, ErrorCode::InvalidParams) << method;
        // rfind at position 0 is a prefix test, because the list of expected names after it
        // differs per record.
        EXPECT_EQ(r.error().message.rfind("unknown field `zz`, expected ", 0), 0u) << r.error().message;
    }
}

TEST(Params, ServiceRecords) {
    // Only name is required, so one element is enough, while an empty array is too short.
    auto name_only = decode<ProfileParams>(R"(["Evening"])");
    ASSERT_TRUE(name_only);
    EXPECT_EQ(*name_only, (ProfileParams{"Evening", std::nullopt, std::nullopt}));
    EXPECT_EQ(message<ProfileParams>("[]"), "invalid length 0, expected struct ProfileParams with 3 elements");
    EXPECT_EQ(message<ProfileParams>(R"({"name":"a","x":1})"),
              "unknown field `x`, expected one of `name`, `overwrite`, `file`");

    auto settings = decode<SettingsSetParams>(R"({"autostart":true})");
    ASSERT_TRUE(settings);
    EXPECT_EQ(*settings, (SettingsSetParams{true, std::nullopt}));
    // Records whose fields are all optional accept an empty array.
    EXPECT_EQ(message<SettingsSetParams>("[]"), "ok");
    EXPECT_EQ(message<kx_proto::cables::CableAddParams>("[]"), "ok");
    EXPECT_EQ(message<DiagMarkParams>("[]"), "ok");
    // The id and the name are both required.
    EXPECT_EQ(message<kx_proto::cables::CableRenameParams>(R"(["x"])"),
              "invalid length 1, expected struct CableRenameParams with 2 elements");
    EXPECT_EQ(message<HotkeysSetParams>("{}"), "missing field `bindings`");
    EXPECT_EQ(message<MetersSubscribeParams>("[]"), "invalid length 0, expected struct MetersSubscribeParams with 1 element");
    EXPECT_EQ(message<VoiceCaptureParams>(R"({"seconds":5})"), "missing field `strip_id`");
}
