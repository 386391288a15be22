/*
 * Unit tests for the cable helpers in kx_proto::cables. They cover the checks on cable ids,
 * serials and names, the visibility table the name check relies on, case-blind name comparison,
 * the not-found error and the JSON form of cable and virtual USB status records. Each id or name
 * check returns an expected-like result whose error is a whole RpcError built with invalid_value
 * at the path the caller passes in. The tests therefore compare entire error values, not messages
 * alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kx_proto/cables.hpp"
#include "kx_proto/json/writer.hpp"
#include "kx_proto/unicode.hpp"

namespace {

namespace c = kx_proto::cables;
using kx_proto::rpc::ErrorCode;

// Concatenates n copies of s; n of zero or less gives an empty string. Used to build names whose
// size is counted in characters rather than bytes.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Only the exact 8-4-4-4-12 form of lower-case hex digits passes. Upper case, a missing or extra
// character, a misplaced hyphen and a non-hex letter are each refused.
TEST(CableId, OnlyTheLowerCaseHyphenatedFormPasses) {
    const std::string good = "0f8e2c1a-9b3d-4e5f-a6b7-c8d9e0f1a2b3";
    struct Case {
        std::string id;
        bool ok;
    };
    const Case cases[] = {
        {good, true},
        {"0F8E2C1A-9B3D-4E5F-A6B7-C8D9E0F1A2B3", false},
        {good.substr(1), false},
        {good + "0", false},
        {"0f8e2c1a9-b3d-4e5f-a6b7-c8d9e0f1a2b3", false},  // "-" at 9, not 8
        {"0f8e2c1a-9b3d-4e5f-a6b7-c8d9e0f1a2g3", false},
        {"", false},
    };
    for (const Case& k : cases) {
        auto r = c::validate_cable_id(k.id, "/id");
        EXPECT_EQ(bool(r), k.ok) << k.id;
        // Every refusal is the same RpcError whatever the fault, placed at the path given as the
        // second argument.
        if (!r) {
            EXPECT_EQ(r.error(), kx_proto::rpc::RpcError::invalid_value("/id", "not a cable id"));
        }
    }
}

// A serial is exactly twelve characters, each a digit or an upper-case letter. Eleven or thirteen
// characters, a lower-case letter or a hyphen all fail.
TEST(CableSerial, TwelveDigitsOrUpperCaseLetters) {
    EXPECT_TRUE(c::valid_cable_serial("AB12CD34EF56"));
    EXPECT_TRUE(c::valid_cable_serial("000000000000"));
    EXPECT_FALSE(c::valid_cable_serial("AB12CD34EF5a"));
    EXPECT_FALSE(c::valid_cable_serial("AB12CD34EF5"));
    EXPECT_FALSE(c::valid_cable_serial("AB12CD34EF567"));
    EXPECT_FALSE(c::valid_cable_serial("AB12CD34EF5-"));
}

// Each case expects only the first fault found, in this order: empty after trimming, longer than
// 63 characters, leading or trailing white space, no visible character, then any control or
// invisible character inside.
TEST(CableName, FaultsAreReportedInTheirFixedOrder) {
    const std::string kEnter = "enter a name";
    const std::string kLong = "at most 63 characters";
    const std::string kTrim = "no leading or trailing white space";
    const std::string kVisible = "the name needs a letter, digit, punctuation mark or symbol";
    const std::string kInvisible = "control and invisible characters are not allowed";
    struct Case {
        const char* what;
        std::string name;
        std::string message;  // empty: accepted
    };
    // Length is counted in characters, not bytes: 63 two-byte characters pass and 64 ASCII ones
    // fail. The length check sees the untrimmed text, so a leading space plus 63 letters reports
    // the length rather than the white space. A braille blank or a combining accent is allowed
    // next to a visible character but cannot make a name visible on its own.
    const Case cases[] = {
        {"plain", "Game Audio", ""},
        {"empty", "", kEnter},
        {"100 spaces", repeat(" ", 100), kEnter},
        {"ideographic spaces only", repeat("\u3000", 70), kEnter},
        {"63 two-byte characters", repeat("\u00E9", 63), ""},
        {"64 characters", repeat("a", 64), kLong},
        {"64 characters with a leading space", " " + repeat("a", 63), kLong},
        {"leading space", " Cable", kTrim},
        {"trailing no-break space", "Cable\u00A0", kTrim},
        {"zero-width space only", "\u200B", kVisible},
        {"braille blank only", "\u2800", kVisible},
        {"lone combining accent", "\u0301", kVisible},
        {"e with combining accent", "e\u0301", ""},
        {"braille blank beside a letter", "a\u2800", ""},
        {"zero-width space between letters", "a\u200Bb", kInvisible},
        {"tab inside", "a\tb", kInvisible},
        {"private use", "a\uE000", kInvisible},
        {"tag character", "a\U000E0041", kInvisible},
        {"hangul filler", "a\u3164", kInvisible},
        {"emoji", "\U0001F3A7 Mic", ""},
    };
    for (const Case& k : cases) {
        auto r = c::validate_cable_name(k.name, "/cables/2/name");
        if (k.message.empty()) {
            // The streamed message is only evaluated when r is false, so r.error() is read only
            // when it holds an error.
            EXPECT_TRUE(r) << k.what << ": " << r.error();
        } else {
            // ASSERT_FALSE ends the test at a wrongly accepted name, so r.error() on the next line
            // is never read from a success.
            ASSERT_FALSE(r) << k.what;
            EXPECT_EQ(r.error(), kx_proto::rpc::RpcError::invalid_value("/cables/2/name", k.message)) << k.what;
        }
    }
}

// Spot checks at the edges of the table: U+2800 and U+0301 fail while U+2801 passes. 0x323AF
// passes but 0x323B0 does not, and neither 0x10FFFF nor 0x110000, which lies past the Unicode
// range, passes.
TEST(CableName, VisibleSpotChecks) {
    EXPECT_TRUE(c::visible(U'!'));
    EXPECT_TRUE(c::visible(0xA1));
    EXPECT_TRUE(c::visible(0x2801));
    EXPECT_TRUE(c::visible(0x323AF));
    EXPECT_FALSE(c::visible(0xAD));
    EXPECT_FALSE(c::visible(U' '));
    EXPECT_FALSE(c::visible(0x2800));
    EXPECT_FALSE(c::visible(0x301));
    EXPECT_FALSE(c::visible(0x323B0));
    EXPECT_FALSE(c::visible(0x10FFFF));
    EXPECT_FALSE(c::visible(0x110000));
}

// The checked-in table must match the linked ICU's Unicode 15.0 data
// (scripts/gen-visible-table regenerates it).
TEST(CableName, VisibleTableMatchesTheUnicodeCategories) {
    namespace u = kx_proto::unicode;
    // Walks every code point and compares visible() with the ICU major category. A point must be
    // visible exactly when it is a letter, number, punctuation mark or symbol, with U+2800 taken
    // out.
    std::size_t ranges = 0;
    bool inside = false;
    std::vector<char32_t> mismatches;
    for (char32_t ch = 0; ch <= 0x10FFFF; ++ch) {
        const u::Major m = u::major_category(ch);
        const bool lnps = m == u::Major::Letter || m == u::Major::Number || m == u::Major::Punctuation ||
                          m == u::Major::Symbol;
        // ranges counts runs of consecutive letter, number, punctuation or symbol points, adding
        // one each time a run starts. A change in the linked category data therefore shows up in
        // the count even if the table were regenerated to match.
        if (lnps && !inside) ++ranges;
        inside = lnps;
        // Only the first ten mismatches are kept, which bounds memory when the table and the data
        // disagree widely.
        if (c::visible(ch) != (lnps && ch != 0x2800) && mismatches.size() < 10) mismatches.push_back(ch);
    }
    EXPECT_EQ(ranges, 769u);
    // The streamed message is only evaluated when mismatches is not empty, so front() is only
    // reached when a first mismatch exists.
    EXPECT_TRUE(mismatches.empty()) << "first mismatch U+" << std::hex << unsigned(mismatches.front());
}

// The comparison ignores letter case using the full mapping, so one character can match two. It
// does no normalisation, and white space stays significant.
TEST(CableName, SameNameIgnoresLetterCaseOnly) {
    EXPECT_TRUE(c::same_cable_name("Game Audio", "GAME audio"));
    EXPECT_TRUE(c::same_cable_name("\u00C9cran", "\u00E9CRAN"));
    EXPECT_TRUE(c::same_cable_name("\u0130", "i\u0307"));  // full lower-case mapping
    EXPECT_FALSE(c::same_cable_name("Game Audio", "Game Audio "));
    EXPECT_FALSE(c::same_cable_name("e\u0301", "\u00E9"));  // no normalisation
}

// The not-found error carries the id in its message, has code NotFound and points at /id.
TEST(CableName, UnknownCableIsNotFoundAtTheIdPath) {
    const auto e = c::unknown_cable("0f8e2c1a-9b3d-4e5f-a6b7-c8d9e0f1a2b3");
    EXPECT_EQ(e.code, ErrorCode::NotFound);
    EXPECT_EQ(e.message, "no cable 0f8e2c1a-9b3d-4e5f-a6b7-c8d9e0f1a2b3");
    EXPECT_EQ(e.path, std::optional<std::string>("/id"));
}

// A cable with every required field set and every optional one left unset, used as the base for
// the record tests.
c::CableInfo bare_cable() {
    c::CableInfo cable;
    cable.id = "0f8e2c1a-9b3d-4e5f-a6b7-c8d9e0f1a2b3";
    cable.name = "Game";
    cable.serial = "AB12CD34EF56";
    cable.slot = 3;
    cable.state = c::CableState::Active;
    cable.attachment = c::CableAttachment::Attached;
    return cable;
}

// Keys come out in alphabetical order. Optional fields left unset appear as null, and queued is
// written as false when it is not set.
TEST(CableRecords, AbsentFieldsAreWrittenAsNull) {
    EXPECT_EQ(kx_proto::json::to_compact(bare_cable().to_value()),
              R"({"attachment":"attached","bus_id":null,"error":null,"id":"0f8e2c1a-9b3d-4e5f-a6b7-c8d9e0f1a2b3",)"
              R"("name":"Game","port":null,"queued":false,"serial":"AB12CD34EF56","slot":3,"state":"active",)"
              R"("warning":null})");
}

// Fills every optional field of a cable, nests it in a VirtualUsbInfo and checks the whole compact
// text. Unset fields of the info itself, such as detail, reason and waiting_for, still appear as
// null.
TEST(CableRecords, StatusRecordWritesEveryFieldAndNestedCables) {
    c::CableInfo failed = bare_cable();
    failed.state = c::CableState::Error;
    failed.bus_id = "1-2";
    failed.port = 4;
    failed.error = c::CableError{c::CableErrorKind::PnpRemovalTimeout, "device did not go away", c::CableRetry::Remove};
    failed.warning = c::CableWarning::RenameWindowsFailed;
    failed.queued = true;

    c::VirtualUsbInfo info;
    info.status = c::VirtualUsbStatus::DriverPackagesInstalled;
    info.version = "0.3.2";
    info.problem_code = 7;
    info.host = c::CableHostStatus::Running;
    info.max_cables = 30;
    info.cables = {failed};
    EXPECT_EQ(kx_proto::json::to_compact(info.to_value()),
              R"({"cables":[{"attachment":"attached","bus_id":"1-2","error":{"kind":"pnp_removal_timeout",)"
              R"("message":"device did not go away","retry":"remove"},"id":"0f8e2c1a-9b3d-4e5f-a6b7-c8d9e0f1a2b3",)"
              R"("name":"Game","port":4,"queued":true,"serial":"AB12CD34EF56","slot":3,"state":"error",)"
              R"("warning":"rename_windows_failed"}],"detail":null,"host":"running","max_cables":30,)"
              R"("problem_code":7,"reason":null,"status":"driver_packages_installed","version":"0.3.2",)"
              R"("waiting_for":null})");
    // An empty cable list is written as an empty array, not as null and not left out.
    EXPECT_EQ(kx_proto::json::to_compact(c::CableListResult{{}}.to_value()), R"({"cables":[]})");

    // Equality is deep: changing only the retry of the nested cable's error makes the two copies
    // differ.
    c::VirtualUsbInfo changed = info;
    EXPECT_EQ(changed, info);
    changed.cables[0].error->retry = c::CableRetry::Attach;
    EXPECT_NE(changed, info);
}

// wire_name gives the snake_case text each enumerator has on the wire.
TEST(CableRecords, EnumerationTextsFollowTheirValues) {
    EXPECT_EQ(c::wire_name(c::VirtualUsbStatus::UnsupportedVersion), "unsupported_version");
    EXPECT_EQ(c::wire_name(c::CableHostStatus::Failed), "failed");
    EXPECT_EQ(c::wire_name(c::CableState::Removing), "removing");
    EXPECT_EQ(c::wire_name(c::CableAttachment::Detaching), "detaching");
    EXPECT_EQ(c::wire_name(c::CableErrorKind::AttachTimeout), "attach_timeout");
    EXPECT_EQ(c::wire_name(c::CableErrorKind::DriverNotReady), "driver_not_ready");
    EXPECT_EQ(c::wire_name(c::CableErrorKind::Disconnected), "disconnected");
}

}  // namespace
