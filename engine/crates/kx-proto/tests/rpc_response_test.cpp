/*
 * Checks the exact wire text of RPC replies and pushed events. A Response writes the id first and
 * then either a result or an error. An Event wraps its payload under "event" and "data". A Notice
 * writes level, code and message, then an optional context. Each NoticeCode index must map to its
 * snake_case wire string, and debug_name gives the enumerator name instead.
 */
#include <gtest/gtest.h>

#include <string>

#include "kx_proto/rpc/response.hpp"

using kx_proto::json::Value;
using namespace kx_proto::rpc;
using kx_proto::patch::JsonPatchOp;

TEST(ResponseJson, ResultOrErrorAfterTheId) {
    // An empty object result stays `{}` and a default-constructed Value writes as null, so the
    // result key is present in both cases.
    EXPECT_EQ(Response::ok(7, Value::object()).to_json(), R"({"id":7,"result":{}})");
    EXPECT_EQ(Response::ok(7, Value()).to_json(), R"({"id":7,"result":null})");
    // 4294967295 is the largest u32, and it comes out unchanged. The parsed result is written with
    // its keys sorted ("a" before "rev") rather than in the order they were parsed.
    EXPECT_EQ(Response::ok(4294967295u, Value::parse(R"({"rev":3,"a":0.1})")).to_json(),
              R"({"id":4294967295,"result":{"a":0.1,"rev":3}})");
    // An error always carries code and message. The path key is added after message only when the
    // error was built with one, as invalid_value is below.
    EXPECT_EQ(Response::failed(2, RpcError::invalid_params("missing field `folder`")).to_json(),
              R"({"id":2,"error":{"code":"invalid_params","message":"missing field `folder`"}})");
    EXPECT_EQ(Response::failed(2, RpcError::invalid_value("/note", "at most 200 characters")).to_json(),
              R"({"id":2,"error":{"code":"invalid_value","message":"at most 200 characters","path":"/note"}})");
}

TEST(EventJson, StateDeltaKeepsRevBeforeOps) {
    // Inside data, rev comes before ops even though "ops" sorts first, so StateDelta keeps a fixed
    // field order rather than key order.
    Event e{StateDelta{12, {JsonPatchOp::replace("/strips/1/mute", true), JsonPatchOp::remove("/buses/2")}}};
    EXPECT_EQ(e.to_json(),
              R"({"event":"state_delta","data":{"rev":12,"ops":[{"op":"replace","path":"/strips/1/mute","value":true},)"
              R"({"op":"remove","path":"/buses/2"}]}})");
    // A default StateDelta still writes rev 0 and an empty ops array rather than omitting them.
    EXPECT_EQ(StateDelta{}.to_json(), R"({"rev":0,"ops":[]})");
}

TEST(EventJson, NoticeContextIsSortedAndOneEntryPerKey) {
    // With no with() calls the notice has no context member at all in its text.
    Notice plain{NoticeLevel::Warn, NoticeCode::Xrun, "Audio dropped out."};
    EXPECT_EQ(Event{plain}.to_json(),
              R"({"event":"notice","data":{"level":"warn","code":"xrun","message":"Audio dropped out."}})");

    std::string device = "wasapi:render:x";
    // A repeated with() on the same key keeps the last value, so "reason" ends as "second".
    // Context keys are written sorted, device before reason, whatever the order they were added.
    // Quotes inside the message are escaped.
    auto n = Notice{NoticeLevel::Info, NoticeCode::DeviceLost, "The \"USB\" device was unplugged."}
                 .with("reason", "first")
                 .with("device", device)
                 .with("reason", std::string("second"));
    EXPECT_EQ(n.to_json(),
              R"({"level":"info","code":"device_lost","message":"The \"USB\" device was unplugged.",)"
              R"("context":{"device":"wasapi:render:x","reason":"second"}})");
    // The const form leaves the original alone.
    auto copy = plain.with("file", "a.flac");
    EXPECT_FALSE(plain.context);
    ASSERT_TRUE(copy.context);
    EXPECT_EQ(copy.context->size(), 1u);
}

TEST(EventJson, EveryCodeAndLevelHasItsWireString) {
    const char* wires[] = {"device_lost", "device_restored", "master_fallback", "driver_missing", "driver_busy",
                           "driver_access_denied", "driver_preempted", "driver_version_mismatch", "driver_detached",
                           "hotkey_conflict", "config_recovered", "config_newer_version", "config_rejected",
                           "config_migrated", "engine_shutdown", "audio_restarted", "xrun", "problem_marked",
                           "recorder_stopped", "recorder_file_error", "recorder_disk_low", "recorder_overrun",
                           "recorder_recovered"};
    // Ties the table length to NOTICE_CODE_COUNT, so a code added without a wire string here fails
    // to compile.
    static_assert(std::size(wires) == NOTICE_CODE_COUNT);
    for (std::size_t i = 0; i < NOTICE_CODE_COUNT; ++i) {
        // Casting the loop index assumes NoticeCode values run 0..NOTICE_CODE_COUNT-1 in the same
        // order as the wires table.
        Notice n{NoticeLevel::Error, static_cast<NoticeCode>(i), ""};
        EXPECT_EQ(n.to_json(), std::string(R"({"level":"error","code":")") + wires[i] + R"(","message":""})");
    }
    // debug_name returns the CamelCase enumerator name, unlike the snake_case wire string.
    EXPECT_EQ(debug_name(NoticeCode::DriverVersionMismatch), "DriverVersionMismatch");
    EXPECT_EQ(debug_name(NoticeCode::Xrun), "Xrun");
    EXPECT_EQ(wire_name(NoticeLevel::Info), "info");
    EXPECT_EQ(wire_name(NoticeLevel::Warn), "warn");
    EXPECT_EQ(wire_name(NoticeLevel::Error), "error");
}
