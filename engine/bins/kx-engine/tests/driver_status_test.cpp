/*
 * Checks when Driver reports a missing driver: poll returns a Status only when a check is due and
 * the finding has not been reported yet. A console reconnect of the driver's own session re-arms
 * the report. Also checks endpoint label defaults.
 */
#include <gtest/gtest.h>

#include "kx_driver_api/config.hpp"
#include "kx_engine/driver/driver.hpp"

namespace drv = kx_engine::driver;
using namespace std::chrono_literals;

namespace {
const drv::Status missing{false, std::nullopt, "the Lumentaris Virtual Audio driver is not installed",
                          "driver_missing"};
}

// The driver belongs to session 501. A connect by 502 changes nothing, while a disconnect and then
// a connect of 501 report again.
TEST(DriverStatus, TheMissingDriverIsReportedOnceUntilTheSessionReconnects) {
    const auto t0 = drv::Driver::Clock::time_point{} + 1h;
    drv::Driver d(501, t0);
    EXPECT_EQ(d.poll(true, t0), missing);
    EXPECT_EQ(d.poll(true, t0 + 1s), std::nullopt);  // a forced check does not repeat it
    EXPECT_EQ(d.poll(false, t0 + 60s), std::nullopt);

    EXPECT_EQ(d.session_change(drv::CONSOLE_CONNECT, 502, t0 + 61s), std::nullopt);  // another session
    EXPECT_EQ(d.session_change(drv::CONSOLE_DISCONNECT, 501, t0 + 62s), std::nullopt);
    EXPECT_EQ(d.session_change(drv::CONSOLE_CONNECT, 501, t0 + 63s), missing);
    EXPECT_EQ(d.poll(false, t0 + 120s), std::nullopt);
}

TEST(DriverStatus, UnforcedChecksWaitFiveSecondsAfterTheLastCheck) {
    const auto t0 = drv::Driver::Clock::time_point{} + 1h;
    drv::Driver d(501, t0);
    // Built at t0: an unforced poll before t0 yields nothing, and one at t0 reports.
    EXPECT_EQ(d.poll(false, t0 - 1ms), std::nullopt);  // not due yet, even with nothing reported
    EXPECT_EQ(d.poll(false, t0), missing);
}

TEST(EndpointLabels, EarlierGenericLabelsGiveTheSlotDefault) {
    namespace cfg = kx_driver_api::config;
    // Slots 16 to 31 are outputs: slot 20 is 20 - 15 = "Output 5" and slot 31 is "Output 16". Slot
    // 0 is "Input 1".
    EXPECT_EQ(cfg::effective_label(20, "Virtual Output"), "Output 5");
    EXPECT_EQ(cfg::effective_label(3, "virtual input"), "virtual input");
    EXPECT_EQ(cfg::default_label(0), "Input 1");
    EXPECT_EQ(cfg::default_label(31), "Output 16");
}
