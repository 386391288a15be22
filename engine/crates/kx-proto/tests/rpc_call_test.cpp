/*
 * Exercises Call::parse, which turns a method name plus a JSON params value into a typed call or
 * an RpcError. The tests compare that error's compact JSON as text. The outcome and parsed helpers
 * run the parse with optional params text, where a null pointer means params are absent. The
 * invalid_params and invalid_value builders produce the expected error JSON, so each case fits on
 * one line. The tests cover exact method-name matching, how unknown names are cut and escaped,
 * which forms of empty params are accepted, the patch ops limit, range checks run after decoding,
 * cable and recorder-folder validation, and parsing the params of a decoded request envelope.
 */
#include <gtest/gtest.h>

#include <string>

#include "kx_proto/rpc.hpp"

using kx_proto::json::Value;
using kx_proto::rpc::Call;

namespace {

// Passed as params to mean the params are missing altogether. The helpers map it to a default
// Value, which differs from the JSON text "null".
constexpr const char* kAbsent = nullptr;

// "ok", or the error's compact JSON form.
std::string outcome(std::string_view method, const char* params_json) {
    Value v = params_json ? Value::parse(params_json) : Value();
    auto r = Call::parse(method, std::move(v));
    // On failure, returns the error's JSON so expected errors can be compared as strings.
    if (!r) return r.error().to_json();
    // On success, also checks that the call reports the method name it was parsed from.
    EXPECT_EQ(r->method(), method);
    return "ok";
}

// Returns the call for tests that inspect its payload. On failure it records a test failure and
// returns a Ping call so the caller still gets a value.
Call parsed(std::string_view method, const char* params_json) {
    auto r = Call::parse(method, params_json ? Value::parse(params_json) : Value());
    EXPECT_TRUE(r) << method << " " << (params_json ? params_json : "") << ": " << r.error().to_json();
    return r ? std::move(*r) : Call{Call::Ping{}};
}

// The message is inserted without escaping, so callers pre-escape quotes, as the case with a
// string "x" does.
std::string invalid_params(std::string_view message) {
    return R"({"code":"invalid_params","message":")" + std::string(message) + R"("})";
}
// Like invalid_params, but also carries the JSON pointer path, placed after the message.
std::string invalid_value(std::string_view message, std::string_view path) {
    return R"({"code":"invalid_value","message":")" + std::string(message) + R"(","path":")" + std::string(path) +
           R"("})";
}

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Joins n copies of op with commas inside brackets; n of 0 gives "[]".
std::string ops_array(std::size_t n, const char* op) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::string(op);
    return s + "]";
}

constexpr const char* kCableId = "0f8fad5b-d9cb-469f-a165-70867728950e";

}  // namespace

// Names compare byte for byte. A case change, a leading or trailing space, or a trailing NUL byte
// (the five-byte view) each give UnknownMethod, and that error has no path.
TEST(CallParse, MethodNamesMatchExactly) {
    for (std::string_view name : {std::string_view("Ping"), std::string_view("PING"), std::string_view(" ping"),
                                  std::string_view("ping "), std::string_view("ping\0", 5)}) {
        auto r = Call::parse(name, Value());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, kx_proto::rpc::ErrorCode::UnknownMethod);
        EXPECT_FALSE(r.error().path);
    }
    EXPECT_EQ(Call::parse("", Value()).error().message, R"(unknown method "")");
    EXPECT_EQ(Call::parse("Ping", Value()).error().message, R"(unknown method "Ping")");
    // The params of an unknown method are not looked at.
    EXPECT_EQ(Call::parse("nope", Value::parse("[1,2,3]")).error().message, R"(unknown method "nope")");
}

TEST(CallParse, UnknownMethodNameIsCutAt64CharactersAndEscaped) {
    const std::string a64(64, 'a');
    EXPECT_EQ(Call::parse(std::string(70, 'a'), Value()).error().message, "unknown method \"" + a64 + "\"");
    EXPECT_EQ(Call::parse(a64, Value()).error().message, "unknown method \"" + a64 + "\"");
    const std::string e64 = repeat("\xC3\xA9", 64);  // 64 two-byte characters
    EXPECT_EQ(Call::parse(e64 + "\xC3\xA9z", Value()).error().message, "unknown method \"" + e64 + "\"");
    EXPECT_EQ(Call::parse(std::string("a\"b\\c\td\re\nf") + std::string(1, '\0') + "g\x01h\xC2\xA0i\xE2\x80\x8Bj k",
                          Value())
                  .error()
                  .message,
              R"(unknown method "a\"b\\c\td\re\nf\0g\u{1}h\u{a0}i\u{200b}j k")");
    // Escapes do not count towards the 64 characters.
    EXPECT_EQ(Call::parse(repeat("\n", 70), Value()).error().message, "unknown method \"" + repeat("\\n", 64) + "\"");
}

// Each method here accepts absent params, null, an empty object or an empty array. Any key is
// refused, and the message names the first key in code-point order: "a", although "b" comes first
// in the text. A non-empty array and a scalar fail with length and type messages.
TEST(CallParse, MethodsWithoutParameters) {
    for (const char* m : {"get_state", "ping", "diag.snapshot", "profile.list", "meters.unsubscribe",
                          "engine.shutdown", "engine.restart_audio", "eq.presets", "virtual_usb.status",
                          "virtual_usb.refresh", "cable.list", "recorder.start", "recorder.stop"}) {
        SCOPED_TRACE(m);
        for (const char* ok : {kAbsent, "null", "{}", "[]"}) EXPECT_EQ(outcome(m, ok), "ok");
        EXPECT_EQ(outcome(m, R"({"b":1,"a":2})"), invalid_params("unknown field `a`, there are no fields"));
        EXPECT_EQ(outcome(m, "[1]"), invalid_params("invalid length 1, expected fewer elements in array"));
        EXPECT_EQ(outcome(m, "5"), invalid_params("invalid type: integer `5`, expected struct Empty"));
        EXPECT_EQ(outcome(m, R"("x")"), invalid_params(R"(invalid type: string \"x\", expected struct Empty)"));
    }
}

// The limit counts the elements of the ops array in the object form before any element is decoded.
// So 1025 zeros, which are not valid ops, still get limit_exceeded rather than a decode error,
// while exactly 1024 ops pass.
TEST(CallParse, PatchOpsLimitAppliesToTheObjectFormBeforeDecoding) {
    const std::string limit = R"({"code":"limit_exceeded","message":"at most 1024 ops per patch"})";
    const char* op = R"({"op":"replace","path":"/strips/1/mute","value":true})";
    EXPECT_EQ(outcome("patch", (R"({"ops":)" + ops_array(1025, "0") + "}").c_str()), limit);
    EXPECT_EQ(outcome("patch", (R"({"ops":)" + ops_array(1025, op) + "}").c_str()), limit);
    EXPECT_EQ(outcome("patch", (R"({"ops":)" + ops_array(1024, op) + "}").c_str()), "ok");
    // The array form passes; the state model's own limit applies later.
    auto c = parsed("patch", ("[" + ops_array(1025, op) + "]").c_str());
    ASSERT_TRUE(c.get<Call::Patch>());
    EXPECT_EQ(c.get<Call::Patch>()->params.ops.size(), 1025u);
    // An empty ops list is accepted, null ops is not, and the positional form needs its one
    // element.
    EXPECT_EQ(outcome("patch", R"({"ops":[]})"), "ok");
    EXPECT_EQ(outcome("patch", R"({"ops":null})"), invalid_params("invalid type: null, expected a sequence"));
    EXPECT_EQ(outcome("patch", "[]"), invalid_params("invalid length 0, expected struct PatchParams with 1 element"));
}

// The note limit counts characters: 200 two-byte characters pass while 201 ASCII ones fail. Faults
// found in range checks come back as invalid_value with a path. Faults found while decoding, such
// as a negative strip id, come back as invalid_params without one.
TEST(CallParse, RangeChecksAfterDecoding) {
    const std::string note200 = R"({"note":")" + std::string(200, 'n') + R"("})";
    const std::string note201 = R"({"note":")" + std::string(201, 'n') + R"("})";
    const std::string wide200 = R"({"note":")" + repeat("\xC3\xA9", 200) + R"("})";
    EXPECT_EQ(outcome("diag.mark", note200.c_str()), "ok");
    EXPECT_EQ(outcome("diag.mark", wide200.c_str()), "ok");
    EXPECT_EQ(outcome("diag.mark", note201.c_str()), invalid_value("at most 200 characters", "/note"));
    EXPECT_EQ(outcome("diag.mark", R"({"note":null})"), "ok");
    EXPECT_EQ(outcome("diag.mark", kAbsent), "ok");

    const std::string seconds = invalid_value("seconds must be 3..10", "/seconds");
    EXPECT_EQ(outcome("voice.capture", R"({"strip_id":1,"seconds":3})"), "ok");
    EXPECT_EQ(outcome("voice.capture", R"({"strip_id":1,"seconds":10})"), "ok");
    EXPECT_EQ(outcome("voice.capture", R"({"strip_id":1,"seconds":2})"), seconds);
    EXPECT_EQ(outcome("voice.capture", R"({"strip_id":1,"seconds":11})"), seconds);
    EXPECT_EQ(outcome("voice.capture", R"({"strip_id":1})"), invalid_params("missing field `seconds`"));
    EXPECT_EQ(outcome("voice.capture", R"({"strip_id":-1,"seconds":5})"),
              invalid_params("invalid value: integer `-1`, expected u32"));

    // Only 15, 30 and 60 pass, including in the one-element positional form.
    const std::string rate = invalid_value("rate_hz must be 15, 30 or 60", "/rate_hz");
    for (const char* ok : {R"({"rate_hz":15})", R"({"rate_hz":30})", R"({"rate_hz":60})", "[30]"})
        EXPECT_EQ(outcome("meters.subscribe", ok), "ok");
    for (const char* bad : {R"({"rate_hz":0})", R"({"rate_hz":20})", R"({"rate_hz":120})"})
        EXPECT_EQ(outcome("meters.subscribe", bad), rate);
}

TEST(CallParse, CableMethods) {
    // Unlike the methods without parameters, cable.add refuses absent, null and array params, yet
    // accepts an empty object with no name.
    const std::string not_object = invalid_params("params must be an object");
    EXPECT_EQ(outcome("cable.add", kAbsent), not_object);
    EXPECT_EQ(outcome("cable.add", "null"), not_object);
    EXPECT_EQ(outcome("cable.add", "[]"), not_object);
    auto added = parsed("cable.add", "{}");
    ASSERT_TRUE(added.get<Call::CableAdd>());
    EXPECT_FALSE(added.get<Call::CableAdd>()->params.name);
    EXPECT_EQ(outcome("cable.add", R"({"name":null})"), "ok");
    EXPECT_EQ(outcome("cable.add", R"({"name":"Stream Mix"})"), "ok");
    // A name of only spaces is refused.
    EXPECT_EQ(outcome("cable.add", R"({"name":"  "})"), invalid_value("enter a name", "/name"));

    const std::string id = std::string(R"({"id":")") + kCableId + R"("})";
    EXPECT_EQ(outcome("cable.remove", id.c_str()), "ok");
    EXPECT_EQ(outcome("cable.retry", id.c_str()), "ok");
    // The positional form reports the same "/id" path as the object form.
    EXPECT_EQ(outcome("cable.remove", R"({"id":"nope"})"), invalid_value("not a cable id", "/id"));
    EXPECT_EQ(outcome("cable.retry", R"(["nope"])"), invalid_value("not a cable id", "/id"));
    // The id is judged before the name.
    EXPECT_EQ(outcome("cable.rename", R"({"id":"nope","name":" "})"), invalid_value("not a cable id", "/id"));
    // A valid id with a blank name in the positional form reports the name error at "/name".
    EXPECT_EQ(outcome("cable.rename", (std::string("[\"") + kCableId + R"(", " "])").c_str()),
              invalid_value("enter a name", "/name"));
}

TEST(CallParse, RecorderFolder) {
    // The folder key must be present even though its value may be null. The one-element array form
    // is refused here as a missing field.
    const std::string missing = invalid_params("missing field `folder`");
    for (const char* bad : {kAbsent, "null", "{}", R"(["/Users/me/Music"])", R"({"other":1})"})
        EXPECT_EQ(outcome("recorder.set_folder", bad), missing) << (bad ? bad : "absent");
    // An explicit null folder decodes to an empty optional.
    auto reset = parsed("recorder.set_folder", R"({"folder":null})");
    ASSERT_TRUE(reset.get<Call::RecorderSetFolder>());
    EXPECT_FALSE(reset.get<Call::RecorderSetFolder>()->params.folder);
    EXPECT_EQ(outcome("recorder.set_folder", R"({"folder":"/Users/me/Music"})"), "ok");
    // A relative folder decodes but fails the recorder's folder syntax check, and the error is
    // reported under "/folder".
    EXPECT_EQ(outcome("recorder.set_folder", R"({"folder":"Music"})"),
              invalid_value("folder must be an absolute path, like /Users/you/Music/Recordings", "/folder"));
    EXPECT_EQ(outcome("recorder.set_folder", R"({"folder":5})"),
              invalid_params("invalid type: integer `5`, expected a string"));
}

TEST(CallParse, FromARequestEnvelope) {
    // A key repeated inside params keeps its last value.
    auto req = kx_proto::rpc::Request::decode(R"({"id":3,"method":"strip.remove","params":{"strip_id":"x","strip_id":9}})");
    ASSERT_TRUE(req);
    auto c = Call::parse(req->method, std::move(req->params));
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->get<Call::StripRemove>());
    EXPECT_EQ(c->get<Call::StripRemove>()->params.strip_id, 9u);
}
