/*
 * Checks the recorder protocol helpers against fixed expectations. It covers sorting of recording
 * sources, folder syntax checks, reading the mode and tap enums from JSON, enum names, and the
 * compact JSON form of the recorder status and result records. Each test builds its inputs
 * directly, calls one helper and compares the result with literal values. The expected JSON
 * strings therefore pin the exact key order, null handling and spelling of the wire format. The
 * tests share no state and may run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kx_proto/json/writer.hpp"
#include "kx_proto/recorder.hpp"

namespace {

namespace r = kx_proto::recorder;
using kx_proto::state::Target;
using kx_proto::json::Value;
using kx_proto::json::to_compact;

// Appends s to an empty string n times, so n of 0 gives an empty string. It builds long folder
// names from multi-byte characters.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// The expected outputs show strips before buses, each kind in ascending id order, and repeated
// targets kept once. In the fourth case, strip 4000000000 still comes first despite its large id,
// bus 0 precedes bus 1, and the second bus 1 is dropped.
TEST(RecorderSources, SortPutsStripsBeforeBusesByIdAndDropsDuplicates) {
    struct Case {
        std::vector<Target> in;
        std::vector<Target> out;
    };
    const Case cases[] = {
        {{Target::bus(2), Target::strip(5), Target::strip(1), Target::strip(5)},
         {Target::strip(1), Target::strip(5), Target::bus(2)}},
        {{}, {}},
        {{Target::bus(9)}, {Target::bus(9)}},
        {{Target::bus(1), Target::strip(4000000000u), Target::bus(1), Target::bus(0)},
         {Target::strip(4000000000u), Target::bus(0), Target::bus(1)}},
        {{Target::strip(3), Target::strip(3), Target::strip(3)}, {Target::strip(3)}},
    };
    // Sorts a copy so that, on failure, the message can print the untouched input as compact JSON.
    for (const Case& c : cases) {
        std::vector<Target> v = c.in;
        r::sort_sources(v);
        EXPECT_EQ(v, c.out) << to_compact(kx_proto::state::to_value(std::span<const Target>(c.in)));
    }
}

// The messages are pinned word for word because clients may show them to users.
TEST(RecorderFolder, SyntaxFaultsInTheirFixedOrder) {
    const std::string kLength = "folder must be 1..1024 characters";
    const std::string kControl = "folder contains control characters";
    const std::string kColon = "folder must not contain ':'";
    const std::string kAbsolute = "folder must be an absolute path, like /Users/you/Music/Recordings";
    const std::string kEmpty = "folder has an empty path component";
    const std::string kDots = "folder must not contain '.' or '..'";
    struct Case {
        std::string folder;
        std::string message;  // empty: accepted
    };
    // Leading and repeated leading slashes count as one root, so "/", "////" and "//Volumes/Takes"
    // pass. Only pieces that are exactly "." or ".." are refused, so "..." and ".hidden" pass. The
    // length limit counts characters, not bytes. When an input breaks several rules, the earlier
    // check wins: "relative/with:colon" is both relative and has a colon, and it reports the
    // colon.
    const Case cases[] = {
        {"/Users/me/Music/Recordings", ""},
        {"/", ""},
        {"////", ""},
        {"//Volumes/Takes", ""},
        {"/a/.../b", ""},
        {"/a/.hidden/b", ""},
        {"/" + repeat("\u00E9", 1023), ""},       // 1024 characters, 2047 bytes
        {"/" + repeat("\u00E9", 1024), kLength},  // 1025 characters
        {"", kLength},
        {"/a\x01z", kControl},
        {"/a\u0085z", kControl},  // a C1 control
        {"relative/with:colon", kColon},
        {"/Volumes/a:b", kColon},
        {"relative/path", kAbsolute},
        {"~/Music", kAbsolute},
        {"/a/b/", kEmpty},
        {"/a//b", kEmpty},
        {"/a/./b", kDots},
        {"/a/b/..", kDots},
        {"/./b//", kDots},  // the first offending piece decides
    };
    for (const Case& c : cases) {
        auto res = r::validate_folder_syntax(c.folder);
        if (c.message.empty()) {
            // gtest evaluates the streamed message only when the expectation fails, so error() is
            // read only from a failed result.
            EXPECT_TRUE(res) << c.folder << ": " << res.error();
        } else {
            // ASSERT stops this test before error() is read from a result that unexpectedly
            // succeeded.
            ASSERT_FALSE(res) << c.folder;
            EXPECT_EQ(res.error(), c.message) << c.folder;
        }
    }
}

// A value is read from either a bare string or a one-key object whose value is null. Matching is
// case-sensitive, so "Both" is refused. Numbers, null, an object with a non-null value and an
// object with two keys all fail. The error texts list the allowed names.
TEST(RecorderEnums, ModeAndTapReadFromTheirNamesOnly) {
    EXPECT_EQ(*r::read_recorder_mode(Value("both")), r::RecorderMode::Both);
    EXPECT_EQ(*r::read_recorder_mode(Value::parse(R"({"combined": null})")), r::RecorderMode::Combined);
    EXPECT_EQ(*r::read_recorder_tap(Value("pre")), r::RecorderTap::Pre);
    EXPECT_EQ(*r::read_recorder_tap(Value::parse(R"({"post": null})")), r::RecorderTap::Post);

    EXPECT_EQ(r::read_recorder_mode(Value("Both")).error().message,
              "unknown variant `Both`, expected one of `separate`, `combined`, `both`");
    EXPECT_EQ(r::read_recorder_tap(Value("x")).error().message, "unknown variant `x`, expected `post` or `pre`");
    EXPECT_FALSE(r::read_recorder_mode(Value(1)));
    EXPECT_FALSE(r::read_recorder_mode(Value(nullptr)));
    EXPECT_FALSE(r::read_recorder_tap(Value::parse(R"({"pre": 1})")));
    EXPECT_FALSE(r::read_recorder_tap(Value::parse(R"({"pre": null, "post": null})")));

    // debug_name gives the capitalised enum name, while wire_name gives the snake_case name used
    // in JSON.
    EXPECT_EQ(r::debug_name(r::RecorderTap::Post), "Post");
    EXPECT_EQ(r::debug_name(r::RecorderStopReason::SampleRateChanged), "SampleRateChanged");
    EXPECT_EQ(r::wire_name(r::RecorderStopReason::EngineExit), "engine_exit");
    EXPECT_EQ(r::wire_name(r::RecorderErrorCode::NoSources), "no_sources");
    EXPECT_EQ(r::wire_name(r::RecorderErrorCode::FileSizeLimit), "file_size_limit");
    EXPECT_EQ(r::wire_name(r::RecorderStatus::Stopping), "stopping");
}

// Only the selection is set. The expected text shows keys in alphabetical order, null for every
// absent optional value, low disk set to false, and defaults of "post" for tap and "idle" for
// status.
TEST(RecorderRecords, IdleStatusWritesEveryKeyWithNulls) {
    r::RecorderInfo info;
    info.selection.sources = {Target::strip(1), Target::bus(2)};
    info.selection.mode = r::RecorderMode::Both;
    EXPECT_EQ(to_compact(info.to_value()),
              R"({"disk":{"free_bytes":null,"low":false,"minutes_left":null},"folder":null,"folder_default":true,)"
              R"("folder_error":null,"last_error":null,"selection":{"mode":"both","sources":[{"strip":1},)"
              R"({"bus":2}],"tap":"post"},"status":"idle","take":null})");
}

TEST(RecorderRecords, EndedTakeWithFilesAndErrors) {
    r::RecorderTake take;
    take.started_at = "2026-03-01T10:15:00+01:00";
    take.sample_rate = 48000;
    take.mode = r::RecorderMode::Both;
    take.tap = r::RecorderTap::Pre;
    take.frames = 480000;
    take.dropped_frames = 64;
    take.gaps = 1;
    take.clipped = true;
    // The file fields are positional in brace order: name, source, channels, bytes, clipped
    // samples, source lost, error. So the first file is 1 channel, 1000 bytes, 2 clipped samples,
    // its source lost and a disk_full error. A file with no source writes "source":null.
    take.files = {
        {"Mic.flac", Target::strip(3), 1, 1000, 2, true, r::RecorderErrorCode::DiskFull},
        {"Mix.flac", std::nullopt, 2, 2000, 0, false, std::nullopt},
    };
    take.stop_reason = r::RecorderStopReason::DiskFull;

    r::RecorderInfo info;
    info.folder = "/Volumes/Takes";
    info.folder_default = false;
    info.folder_error = r::RecorderErrorCode::FolderUnavailable;
    info.status = r::RecorderStatus::Error;
    // The fields are free bytes, minutes left and the low flag. 12345678901 is above the 32-bit
    // range and must come out digit for digit.
    info.disk = {12345678901ull, 7, true};
    info.take = take;
    info.last_error = r::RecorderError{r::RecorderErrorCode::DiskFull, "the recording drive is full"};
    // The selection was left at its default, so the expected text shows mode "separate" with no
    // sources, unlike the take's own mode.
    EXPECT_EQ(to_compact(info.to_value()),
              R"({"disk":{"free_bytes":12345678901,"low":true,"minutes_left":7},"folder":"/Volumes/Takes",)"
              R"("folder_default":false,"folder_error":"folder_unavailable","last_error":{"code":"disk_full",)"
              R"("message":"the recording drive is full"},"selection":{"mode":"separate","sources":[],"tap":"post"},)"
              R"("status":"error","take":{"clipped":true,"dropped_frames":64,"files":[{"bytes":1000,)"
              R"("channels":1,"clipped_samples":2,"error":"disk_full","name":"Mic.flac","source":{"strip":3},)"
              R"("source_lost":true},{"bytes":2000,"channels":2,"clipped_samples":0,"error":null,)"
              R"("name":"Mix.flac","source":null,"source_lost":false}],"frames":480000,"gaps":1,"mode":"both",)"
              R"("sample_rate":48000,"started_at":"2026-03-01T10:15:00+01:00","stop_reason":"disk_full",)"
              R"("tap":"pre"}})");

    // The start result nests the whole take under a single "take" key. The set-folder result holds
    // only "folder".
    EXPECT_EQ(r::RecorderStartResult{take}.to_value(), Value({{"take", take.to_value()}}));
    EXPECT_EQ(to_compact(r::RecorderSetFolderResult{"/Volumes/Takes"}.to_value()), R"({"folder":"/Volumes/Takes"})");
}

}  // namespace
