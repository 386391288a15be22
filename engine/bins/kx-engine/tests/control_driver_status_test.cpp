// The virtual driver's status in the state and its notice, through a real
// controller.
#include <gtest/gtest.h>

#include "control_fixture.hpp"
#include "kx_engine/control/diagnostics.hpp"

namespace {

using namespace control_test;

struct Worker final : ctl::CableWorker {};

std::vector<Value> notices_of(std::vector<Value> events, std::string_view code) {
    std::vector<Value> out;
    for (auto& e : events)
        if (e["event"] == "notice" && e["data"]["code"] == code) out.push_back(std::move(e));
    return out;
}

void start(Harness& h, bool with_worker) {
    ctl::Seams s;
    ctl::plug_diagnostics(s);
    if (!with_worker) return h.start(std::move(s));
    h.start(std::move(s), false, [](std::vector<kx_config::files::CableConfig>) {
        return std::unique_ptr<ctl::CableWorker>(new Worker);
    });
}

TEST(ControlDriverStatus, WithoutTheCableWorkerTheMissingDriverIsAnnouncedOnce) {
    Harness h;
    start(h, false);
    const st::DriverInfo& d = h.c->state().driver;
    EXPECT_FALSE(d.present);
    EXPECT_FALSE(d.attached);
    EXPECT_FALSE(d.version);
    EXPECT_EQ(d.error, "driver_missing");

    for (int i = 0; i < 100; ++i) {
        h.now += i % 10 == 0 ? 1s : 10ms;
        h.c->tick();
    }
    auto missing = notices_of(h.events_sent(), "driver_missing");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0]["data"]["level"], "info");
    EXPECT_EQ(missing[0]["data"]["message"], "the Lumentaris Virtual Audio driver is not installed");
    EXPECT_FALSE(missing[0]["data"].contains("context") && !missing[0]["data"]["context"].is_null());
}

TEST(ControlDriverStatus, AConsoleConnectOfTheEnginesSessionAnnouncesItAgain) {
    Harness h;
    start(h, false);
    h.events_sent();
    h.c->session_change(1, 4242);  // another session
    h.c->session_change(2, 1000);  // a disconnect reports nothing
    EXPECT_TRUE(notices_of(h.events_sent(), "driver_missing").empty());
    EXPECT_TRUE(h.logged(ctl::Level::Info, "console disconnected from session 1000"));
    h.c->session_change(1, 1000);
    EXPECT_EQ(notices_of(h.events_sent(), "driver_missing").size(), 1u);
}

TEST(ControlDriverStatus, WhileTheCableWorkerRunsTheHolderIsNeverAsked) {
    Harness h;
    start(h, true);
    const st::DriverInfo initial = ctl::initial_state(kx_config::files::Settings{}).driver;
    for (int i = 0; i < 10; ++i) {
        h.now += 6s;
        h.c->tick();
    }
    h.c->session_change(1, 1000);
    EXPECT_EQ(h.c->state().driver, initial);
    EXPECT_TRUE(notices_of(h.events_sent(), "driver_missing").empty());
    h.c->session_change(2, 1000);  // logged all the same
    EXPECT_TRUE(h.logged(ctl::Level::Info, "console disconnected from session 1000"));
}

TEST(ControlDriverStatus, AStatusWritesTheDriverRecordAndItsNotice) {
    Harness h;
    h.start();
    h.c->on_driver(kx_engine::driver::Status{true, std::array<std::uint16_t, 4>{1, 2, 0, 5}, "busy", "driver_busy"});
    EXPECT_EQ(h.c->state().driver.version, "1.2.0.5");
    EXPECT_TRUE(h.c->state().driver.present);
    EXPECT_FALSE(h.c->state().driver.attached);
    EXPECT_EQ(h.c->state().driver.error, "driver_busy");
    // A status without a version keeps the one there is.
    h.c->on_driver(kx_engine::driver::Status{false, std::nullopt, "gone", "driver_missing"});
    EXPECT_EQ(h.c->state().driver.version, "1.2.0.5");
    EXPECT_FALSE(h.c->state().driver.present);
    auto ev = h.events_sent();
    ASSERT_EQ(notices_of(ev, "driver_busy").size(), 1u);
    EXPECT_EQ(notices_of(ev, "driver_busy")[0]["data"]["message"], "busy");
}

}  // namespace
