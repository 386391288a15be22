/*
 * Checks `migrate`, which reads the whole-number schema_version of a parsed JSON tree, steps the
 * tree up to version 5 and reports whether anything changed. The helpers build version-1 or
 * version-2 documents around one bus or band and pull that piece back out, so each case compares
 * only the rewritten fragment. From version 1, a bus limiter is replaced by limit_db, and from
 * version 2, an equaliser band's kind becomes type with gain_db bounded. Files at 3 or 4 only have
 * their version raised.
 */
#include <gtest/gtest.h>

#include "kx_config/files/migrate.hpp"
#include "kx_proto/json/reader.hpp"

using namespace kx_config::files;
using kx_proto::json::Value;

namespace {
// Parses `text` and dereferences the result without a check, so callers pass only valid JSON.
Value J(std::string_view text) { return *kx_proto::json::parse(text); }

// The bus "1" of a version-1 mix after migrating it all the way.
Value bus_after(std::string_view bus) {
    // Wraps `bus` as the whole of bus "1" in an otherwise empty version-1 document.
    auto r = migrate(J(R"({"schema_version":1,"buses":{"1":)" + std::string(bus) + "}}"));
    EXPECT_TRUE(r);
    return r->tree["buses"]["1"];
}

// The first band of strip "1" of a version-2 mix after migrating it.
Value band_after(std::string_view band) {
    auto r = migrate(J(R"({"schema_version":2,"strips":{"1":{"eq":{"bands":[)" + std::string(band) + "]}}}}"));
    EXPECT_TRUE(r);
    return r->tree["strips"]["1"]["eq"]["bands"][0];
}

// Returns the migration error text, or "ok" on success, so each expectation compares one string.
std::string error_of(std::string_view text) {
    auto r = migrate(J(text));
    return r ? "ok" : r.error();
}
}  // namespace

// Only a non-negative integer counts as a version. Text, a fractional 2.0, a negative number or a
// non-object document all report it missing, while 0 is read but has no step.
TEST(Migrations, VersionTextsDecideWhetherAFileCanBeMigrated) {
    EXPECT_EQ(error_of(R"({"kind":"kx-mix"})"), "missing schema_version");
    EXPECT_EQ(error_of(R"({"schema_version":"5"})"), "missing schema_version");
    EXPECT_EQ(error_of(R"({"schema_version":2.0})"), "missing schema_version");
    EXPECT_EQ(error_of(R"({"schema_version":-1})"), "missing schema_version");
    EXPECT_EQ(error_of(R"([5])"), "missing schema_version");
    EXPECT_EQ(error_of(R"({"schema_version":0})"), "no migration from v0");
}

// A tree already at 5 comes back equal to the input with `migrated` false.
TEST(Migrations, CurrentFileIsUnchangedAndOlderFilesEndAtTheCurrentVersion) {
    const Value current = J(R"({"schema_version":5,"buses":{"1":{"limiter":{}}}})");
    auto r = migrate(current);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->migrated);
    EXPECT_EQ(r->tree, current);

    // settings pass every step untouched apart from the version
    const Value settings = J(R"({"schema_version":1,"kind":"kx-settings","engine":{"sample_rate":48000}})");
    r = migrate(settings);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->migrated);
    Value expected = settings;
    // The expected version is the unsigned 5, matching the integer kind the migration writes.
    expected["schema_version"] = 5u;
    EXPECT_EQ(r->tree, expected);
    EXPECT_TRUE(r->tree["schema_version"].is_number_unsigned());

    // Mixes at 3 and 4 keep an old-style limiter and band kind untouched, which shows those
    // rewrites belong only to the earlier steps.
    for (int v : {3, 4}) {
        const Value mix = J(R"({"schema_version":)" + std::to_string(v) +
                            R"(,"buses":{"1":{"limiter":{"enabled":true}}},"strips":{"1":{"eq":{"bands":[{"kind":"x"}]}}}})");
        r = migrate(mix);
        ASSERT_TRUE(r);
        expected = mix;
        expected["schema_version"] = 5u;
        EXPECT_EQ(r->tree, expected) << v;
    }
}

// limit_db gets a value only when `enabled` is exactly true and `ceiling_db` is a number. That
// value is clamped to -60..0 and stored as a float, so -75 becomes -60.0 and 3 becomes 0.0; any
// other shape gives null. A non-null limit_db already present wins, a null one is replaced, and
// limiter is removed in every case.
TEST(Migrations, BusLimiterBecomesLimitDb) {
    struct Case { const char* bus; const char* limit_db; };
    const Case cases[] = {
        {R"({"limiter":{"enabled":true,"ceiling_db":-75}})", "-60.0"},
        {R"({"limiter":{"enabled":true,"ceiling_db":3}})", "0.0"},
        {R"({"limiter":{"enabled":true,"ceiling_db":-1.5}})", "-1.5"},
        {R"({"limiter":{"enabled":false,"ceiling_db":-3}})", "null"},
        {R"({"limiter":{"enabled":true}})", "null"},
        {R"({"limiter":{"enabled":1,"ceiling_db":-3}})", "null"},
        {R"({"limiter":{"enabled":true,"ceiling_db":"-3"}})", "null"},
        {R"({"limiter":true})", "null"},
        {R"({"limiter":{"enabled":true,"ceiling_db":-9},"limit_db":-3})", "-3"},
        {R"({"limiter":{"enabled":true,"ceiling_db":-9},"limit_db":null})", "-9.0"},
    };
    for (const auto& c : cases) {
        const Value bus = bus_after(c.bus);
        EXPECT_FALSE(bus.contains("limiter")) << c.bus;
        EXPECT_EQ(bus["limit_db"].dump(), c.limit_db) << c.bus;
        // A dotted expected value marks a number the migration produced, and it must be stored as
        // a float; the kept -3 stays an integer.
        if (std::string(c.limit_db).find('.') != std::string::npos) {
            EXPECT_TRUE(bus["limit_db"].is_number_float()) << c.bus;
        }
    }
    // A bus without a limiter comes through unchanged and gains no limit_db.
    EXPECT_EQ(bus_after(R"({"name":"A1"})"), J(R"({"name":"A1"})"));
}

// low_cut and high_cut map to new type names, and peak keeps its name, overwriting any existing
// type; a non-string kind is moved across as is. A numeric gain_db is clamped to -18..18 as a
// float, so 24 becomes 18.0 and -30 becomes -18.0, while a string gain is left alone.
TEST(Migrations, EqualiserBandKindBecomesTypeAndGainIsLimited) {
    struct Case { const char* band; const char* after; };
    const Case cases[] = {
        {R"({"kind":"low_cut","gain_db":24})", R"({"type":"high_pass_12","gain_db":18.0})"},
        {R"({"kind":"high_cut"})", R"({"type":"low_pass"})"},
        {R"({"kind":"peak","type":"x"})", R"({"type":"peak"})"},
        {R"({"kind":7})", R"({"type":7})"},
        {R"({"type":"shelf"})", R"({"type":"shelf"})"},
        {R"({"gain_db":-30})", R"({"gain_db":-18.0})"},
        {R"({"gain_db":"-30"})", R"({"gain_db":"-30"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(band_after(c.band), J(c.after)) << c.band;
    EXPECT_TRUE(band_after(R"({"gain_db":-30})")["gain_db"].is_number_float());

    // buses are migrated too; shapes that do not fit are skipped
    auto r = migrate(J(R"({"schema_version":2,"buses":{"1":{"eq":{"bands":[1,{"kind":"low_cut"}]}},"2":[],
                          "3":{"eq":{"bands":{}}}},"strips":7})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tree["buses"], J(R"({"1":{"eq":{"bands":[1,{"type":"high_pass_12"}]}},"2":[],"3":{"eq":{"bands":{}}}})"));
    EXPECT_EQ(r->tree["strips"], Value(7));
}
