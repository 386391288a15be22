/*
 * Checks how RecorderSettings::from_value reads the recorder section of a settings document. Each
 * test parses a JSON literal with J, passes it to from_value, then compares the fields and the
 * ordered warnings list. Bad or unknown input never fails the read: each member falls back to its
 * default and adds one warning. The last test works the other way, building the record with make
 * from a live selection and writing it with to_value.
 */
#include <gtest/gtest.h>

#include "kx_config/files/recorder_settings.hpp"
#include "kx_proto/json/reader.hpp"

using namespace kx_config::files;
using kx_proto::json::Value;
using kx_proto::recorder::RecorderMode;
using kx_proto::recorder::RecorderTap;
using kx_proto::state::Target;

namespace {
// Dereferences the parse result without a check, so every literal passed here must be well-formed
// JSON; the tests probe bad values, never bad syntax.
Value J(std::string_view text) { return *kx_proto::json::parse(text); }
using Warnings = std::vector<std::string>;
}  // namespace

// A number, a string, null and an array each give exactly one warning and otherwise a fully
// default record.
TEST(RecorderSettingsFile, AnythingButAnObjectResetsToTheDefaults) {
    for (const char* text : {"7", "\"x\"", "null", "[]"}) {
        const auto r = RecorderSettings::from_value(J(text));
        EXPECT_EQ(r.warnings, Warnings{"recorder: not an object; recorder settings reset"}) << text;
        RecorderSettings defaults;
        // Copying the warnings into the defaults lets the equality cover every other field, and
        // shows that == also compares warnings.
        defaults.warnings = r.warnings;
        EXPECT_EQ(r, defaults) << text;
    }
    // An empty object gives a default record with no warnings, so a missing member is silent while
    // a wrong one is reported.
    EXPECT_EQ(RecorderSettings::from_value(J("{}")), RecorderSettings{});
}

// JSON null asks for the default folder without a warning. A number, a relative path and a path
// with a '..' part each fall back to the default with their own message, and a valid absolute path
// is kept exactly.
TEST(RecorderSettingsFile, FolderIsCheckedByItsText) {
    struct Case { const char* folder; std::optional<std::string> kept; Warnings warnings; };
    const Case cases[] = {
        {"null", std::nullopt, {}},
        {R"("/Users/you/Music")", "/Users/you/Music", {}},
        {"5", std::nullopt, {"recorder.folder: not a string; using the default folder"}},
        {R"("Music/Takes")", std::nullopt,
         {"recorder.folder: folder must be an absolute path, like /Users/you/Music/Recordings; using the default "
          "folder"}},
        {R"("/a/../b")", std::nullopt, {"recorder.folder: folder must not contain '.' or '..'; using the default folder"}},
    };
    for (const auto& c : cases) {
        // Wraps each case as the only member, e.g. {"folder":5}.
        const auto r = RecorderSettings::from_value(J(std::string(R"({"folder":)") + c.folder + "}"));
        EXPECT_EQ(r.folder, c.kept) << c.folder;
        EXPECT_EQ(r.warnings, c.warnings) << c.folder;
    }
}

TEST(RecorderSettingsFile, SourcesAreFilteredSortedAndCut) {
    // The list holds bus 1, a bare string, strips 20 down to 2 (19 entries) and strip -1. The
    // string and the negative index are the two invalid entries, which leaves 20 targets.
    std::string list = R"([{"bus":1},"strip",)";
    for (int id = 20; id >= 2; --id) list += R"({"strip":)" + std::to_string(id) + "},";
    list += R"({"strip":-1}])";  // 20 valid targets, 2 invalid
    auto r = RecorderSettings::from_value(J(R"({"sources":)" + list + "}"));
    // The drop warning comes before the cut warning. Once sorted, strips 2..20 come before bus 1,
    // and keeping the first 16 leaves strips 2..17.
    EXPECT_EQ(r.warnings, (Warnings{"recorder.sources: 2 invalid entries dropped", "recorder.sources: cut to 16 lines"}));
    ASSERT_EQ(r.sources.size(), 16u);
    EXPECT_EQ(r.sources.front(), Target::strip(2));
    EXPECT_EQ(r.sources.back(), Target::strip(17));  // the bus sorts after every strip and is cut

    // The duplicate strip 3 is merged and the bus moves after the strip, both without a warning;
    // only dropping and cutting are reported.
    r = RecorderSettings::from_value(J(R"({"sources":[{"bus":4},{"strip":3},{"strip":3}]})"));
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_EQ(r.sources, (std::vector<Target>{Target::strip(3), Target::bus(4)}));

    // Unlike folder, null is not accepted here: null, an object and a number all leave the list
    // empty with the same warning.
    for (const char* bad : {"null", "{}", "3"}) {
        r = RecorderSettings::from_value(J(std::string(R"({"sources":)") + bad + "}"));
        EXPECT_EQ(r.warnings, Warnings{"recorder.sources: not a list; nothing ticked"}) << bad;
        EXPECT_TRUE(r.sources.empty());
    }
    // An entry with both keys, one with an unknown key and a strip index of 4294967296, one past
    // the unsigned 32-bit range, each count as invalid, giving 3.
    r = RecorderSettings::from_value(J(R"({"sources":[{"strip":1,"bus":2},{"lane":1},{"strip":4294967296}]})"));
    EXPECT_EQ(r.warnings, Warnings{"recorder.sources: 3 invalid entries dropped"});
}

// Mode names match only in lower case, so "Both" falls back to separate. Tap accepts an object
// whose single key names the value, as in {"pre":null}, while a bare null falls back to post. Each
// fallback adds its own warning.
TEST(RecorderSettingsFile, ModeAndTap) {
    auto r = RecorderSettings::from_value(J(R"({"mode":"both","tap":{"pre":null}})"));
    EXPECT_EQ(r.mode, RecorderMode::Both);
    EXPECT_EQ(r.tap, RecorderTap::Pre);
    EXPECT_TRUE(r.warnings.empty());

    r = RecorderSettings::from_value(J(R"({"mode":"Both","tap":null})"));
    EXPECT_EQ(r.mode, RecorderMode::Separate);
    EXPECT_EQ(r.tap, RecorderTap::Post);
    EXPECT_EQ(r.warnings, (Warnings{"recorder.mode: unknown; using \"separate\"", "recorder.tap: unknown; using \"post\""}));
}

// The members are given out of order, yet unknown members are reported first, ordered by their
// bytes so "Alpha\"" precedes "zeta". Then come folder, sources, mode and tap. The unknown name is
// quoted with its own quote escaped.
TEST(RecorderSettingsFile, WarningsComeInAFixedOrder) {
    const auto r = RecorderSettings::from_value(
        J(R"({"tap":1,"zeta":0,"mode":2,"sources":5,"folder":false,"Alpha\"":0})"));
    EXPECT_EQ(r.warnings, (Warnings{
                              "recorder: unknown member \"Alpha\\\"\" ignored",
                              "recorder: unknown member \"zeta\" ignored",
                              "recorder.folder: not a string; using the default folder",
                              "recorder.sources: not a list; nothing ticked",
                              "recorder.mode: unknown; using \"separate\"",
                              "recorder.tap: unknown; using \"post\"",
                          }));
}

// A record made from a live selection has no warnings, and selection() returns the same targets,
// mode and tap in the same order.
TEST(RecorderSettingsFile, MadeFromTheLiveSelectionAndWrittenWithoutWarnings) {
    kx_proto::recorder::RecorderSelection sel{{Target::strip(1), Target::bus(2)}, RecorderMode::Combined,
                                              RecorderTap::Pre};
    const auto r = RecorderSettings::make(std::nullopt, sel);
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_EQ(r.selection(), sel);
    // An absent folder is written as null rather than left out.
    EXPECT_EQ(r.to_value(), J(R"({"folder":null,"sources":[{"strip":1},{"bus":2}],"mode":"combined","tap":"pre"})"));

    // Warnings are never written. The rejected folder becomes null, the missing sources become an
    // empty list and the tap becomes post, while the valid mode survives.
    auto read = RecorderSettings::from_value(J(R"({"folder":7,"mode":"both"})"));
    EXPECT_FALSE(read.warnings.empty());
    EXPECT_EQ(read.to_value(), J(R"({"folder":null,"sources":[],"mode":"both","tap":"post"})"));
}
