/*
 * Tests kx_config::clock's local time conversions under fixed POSIX TZ strings, and the
 * fixed-width text forms of LocalTime. ZoneGuard sets the process-wide TZ for one scope and
 * restores it afterwards, so no case leaves its zone behind for later tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "kx_config/clock.hpp"

using namespace kx_config::clock;
using std::chrono::seconds;
using std::chrono::system_clock;

namespace {

// Runs the conversions of one test in a given POSIX time zone.
class ZoneGuard {
public:
    // Keeps the previous TZ so the destructor can restore it, or unset TZ when there was none.
    explicit ZoneGuard(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ZoneGuard() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

system_clock::time_point at_unix(long long s) { return system_clock::time_point(seconds(s)); }

}  // namespace

TEST(LocalClock, OffsetFollowsTheZone) {
    struct Case { const char* tz; int offset; };
    // POSIX TZ offsets count west as positive, so "IST-5:30" is UTC+5:30, or 330 minutes. "FAR-15"
    // and "WEST15" lie fifteen hours out, yet they expect ±840, so offsets are held at fourteen
    // hours.
    const Case cases[] = {{"UTC0", 0}, {"IST-5:30", 330}, {"NST3:30", -210}, {"FAR-15", 840}, {"WEST15", -840}};
    for (const auto& c : cases) {
        ZoneGuard zone(c.tz);
        EXPECT_EQ(local_time_at(at_unix(1700000000)).offset_minutes, c.offset) << c.tz;
    }
}

TEST(LocalClock, FieldsOfAKnownInstant) {
    ZoneGuard zone("IST-5:30");
    // 08:05:09 UTC plus 5:30 gives 13:35:09 local time on the same day.
    const auto t = local_time_at(at_unix(1796976309));  // 2026-12-11T08:05:09Z
    EXPECT_EQ(t.year, 2026);
    EXPECT_EQ(t.month, 12);
    EXPECT_EQ(t.day, 11);
    EXPECT_EQ(t.hour, 13);
    EXPECT_EQ(t.minute, 35);
    EXPECT_EQ(t.second, 9);
}

TEST(LocalClock, ClockBefore1970GivesTheEpochInLocalTime) {
    ZoneGuard zone("NST3:30");
    // Three days before the epoch. The expected fields are the epoch itself shifted by -3:30,
    // which is 20:30 the evening before.
    const auto t = local_time_at(at_unix(-86400 * 3));
    EXPECT_EQ(t.year, 1969);
    EXPECT_EQ(t.month, 12);
    EXPECT_EQ(t.day, 31);
    EXPECT_EQ(t.hour, 20);
    EXPECT_EQ(t.minute, 30);
    EXPECT_EQ(t.second, 0);
    EXPECT_EQ(t.offset_minutes, -210);
}

TEST(LocalClock, BrokenDownFieldsAreClampedToTheCalendar) {
    std::tm zero{};
    // An all-zero tm has tm_year 0 and tm_mon 0, which give year 1900 and month 1.
    auto t = from_broken_down(zero);
    EXPECT_EQ(t.year, 1900);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.day, 1);  // raised from 0
    EXPECT_EQ(t.hour, 0);
    EXPECT_EQ(t.offset_minutes, 0);

    std::tm odd{};
    // Each field one past its range is clamped to its top value, and an out-of-range year comes
    // back as 0.
    odd.tm_year = 70000 - 1900;
    odd.tm_mon = 12;
    odd.tm_mday = 32;
    odd.tm_hour = 24;
    odd.tm_min = 60;
    odd.tm_sec = 60;  // a leap second
    // -(210 * 60 + 59) seconds is -210 minutes and 59 seconds, and the 59 seconds are dropped.
    odd.tm_gmtoff = -(210 * 60 + 59);
    t = from_broken_down(odd);
    EXPECT_EQ(t.year, 0);
    EXPECT_EQ(t.month, 12);
    EXPECT_EQ(t.day, 31);
    EXPECT_EQ(t.hour, 23);
    EXPECT_EQ(t.minute, 59);
    EXPECT_EQ(t.second, 59);
    EXPECT_EQ(t.offset_minutes, -210);  // whole minutes toward zero

    odd.tm_year = -1901;
    odd.tm_mon = -3;
    // 15 hours, or 900 minutes, is held at 840 as in the zone cases. tm_year -1901 is year -1,
    // which also gives 0.
    odd.tm_gmtoff = 15 * 3600;
    t = from_broken_down(odd);
    EXPECT_EQ(t.year, 0);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.offset_minutes, 840);
}

TEST(LocalClock, TextFormsHaveFixedWidths) {
    // The fields in order are year, offset minutes, month, day, hour, minute and second.
    kx_proto::recorder::LocalTime t{2025, -330, 3, 7, 9, 5, 1};
    EXPECT_EQ(t.file_stamp(), "2025-03-07 09-05-01");
    EXPECT_EQ(t.rfc3339(), "2025-03-07T09:05:01-05:30");
    t.offset_minutes = 0;
    EXPECT_EQ(t.rfc3339(), "2025-03-07T09:05:01Z");
    t.offset_minutes = 840;
    EXPECT_EQ(t.rfc3339(), "2025-03-07T09:05:01+14:00");
}
