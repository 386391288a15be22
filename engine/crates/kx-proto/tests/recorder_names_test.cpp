// Line names made safe for file names, the take file-name pattern and the
// take's time stamps.
#include "kx_proto/recorder_names.hpp"

#include <gtest/gtest.h>

#include "kx_proto/recorder.hpp"

namespace kx_proto::recorder {
namespace {

TEST(SanitizeLineName, CleansNamesForEveryCommonFileSystem) {
    struct Case {
        std::string name;
        std::string want;
    };
    const std::string a63(63, 'a');
    const Case cases[] = {
        {"  Lead   Vox  ", "Lead Vox"},
        {"a\tb", "a_b"},                       // tab is a control character, not white space
        {"Mic: 1/2?", "Mic_ 1_2_"},
        {"\"*<>|\\", "______"},
        {"\xE2\x80\x8B", "_"},                 // U+200B is replaced, not removed
        {"x\xE2\x80\xAEy", "x_y"},             // right-to-left override
        {"x\xE2\x81\xA6y\xEF\xBB\xBF", "x_y_"},  // isolate, byte order mark
        {"a\xC2\x85z", "a_z"},                 // U+0085 is a control character
        {"a\xC2\xA0\xE3\x80\x80z", "a z"},     // no-break and ideographic spaces fold
        {"..Take. .", "Take"},
        {std::string(70, 'a'), std::string(64, 'a')},
        {a63 + "\xF0\x9F\x8E\xB5", a63},       // an astral character counts two units
        {std::string(62, 'a') + ". " + "bbb", std::string(62, 'a')},  // cut at 64, then trimmed
        {"Ünïcödé ✓", "Ünïcödé ✓"},
    };
    for (const Case& c : cases) EXPECT_EQ(sanitize_line_name(c.name, "Strip 1"), c.want) << c.name;
}

TEST(SanitizeLineName, FallsBackWhenNothingUsableIsLeft) {
    EXPECT_EQ(sanitize_line_name("", fallback_line_name(state::Target::strip(7))), "Strip 7");
    EXPECT_EQ(sanitize_line_name(". . ..", fallback_line_name(state::Target::bus(12))), "Bus 12");
    EXPECT_EQ(sanitize_line_name(" \xE2\x80\x83 ", "Bus 3"), "Bus 3");
}

TEST(TakeFileName, NumbersOnlyFromTheSecondName) {
    EXPECT_EQ(file_name("2025-03-07 09-05-01", "Lead Vox", 0), "2025-03-07 09-05-01 Lead Vox.flac");
    EXPECT_EQ(file_name("2025-03-07 09-05-01", "Lead Vox", 1), "2025-03-07 09-05-01 Lead Vox.flac");
    EXPECT_EQ(file_name("2025-03-07 09-05-01", "Mix", 2), "2025-03-07 09-05-01 Mix (2).flac");
    EXPECT_EQ(file_name("2025-03-07 09-05-01", "Mix", 99), "2025-03-07 09-05-01 Mix (99).flac");
}

TEST(TakeStamps, NewYearsEveOneHourEastOfUtc) {
    LocalTime t;
    t.year = 2025;
    t.month = 12;
    t.day = 31;
    t.hour = 23;
    t.minute = 59;
    t.second = 59;
    t.offset_minutes = 60;
    EXPECT_EQ(t.file_stamp(), "2025-12-31 23-59-59");
    EXPECT_EQ(t.rfc3339(), "2025-12-31T23:59:59+01:00");
}

}  // namespace
}  // namespace kx_proto::recorder
