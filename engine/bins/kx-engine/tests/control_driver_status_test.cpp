// The virtual driver's status in the state and its notice, through a real
// controller.
#include <gtest/gtest.h>

#include "control_fixture.hpp"
#include "kx_engine/cables/mac.hpp"
#include "kx_test/files.hpp"

namespace {

using namespace control_test;

std::vector<Value> notices_of(std::vector<Value> events, std::string_view code) {
    std::vector<Value> out;
    for (auto& e : events)
        if (e["event"] == "notice" && e["data"]["code"] == code) out.push_back(std::move(e));
    return out;
}

// A controller without the cable worker (as under "--null-audio"), or
// with the real worker over a plug-in bundle and a cable file in the test's
// folder, on a device list that always matches the file.
void start(Harness& h, bool with_worker) {
    if (!with_worker) return h.start();
    namespace fs = std::filesystem;
    namespace mac = kx_engine::cables::mac;
    const fs::path folder = h.dir / "Application Support";
    const fs::path bundle = h.dir / "LumentarisCables.driver";
    fs::create_directories(folder);
    fs::create_directories(bundle / "Contents");
    kx_test::spit(bundle / "Contents" / "Info.plist", "<key>CFBundleShortVersionString</key>\n\t<string>0.3.2</string>\n");
    mac::Options o;
    o.cable_file = folder / "cables.json";
    o.bundle = bundle;
    o.settle = 300ms;
    o.poll = 5ms;
    o.probe = [] { return std::optional<mac::Slots>(mac::Slots{}); };
    h.start(false, false, std::nullopt, mac::startup(false, o));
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
    ASSERT_TRUE(h.c->cable_worker_running());
    // The driver record is the cable side's while its worker runs: what its
    // first report published stays, whatever the timer and the console do.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (h.c->state().virtual_usb.status == kx_proto::cables::VirtualUsbStatus::Checking &&
           std::chrono::steady_clock::now() < give_up) {
        h.c->tick();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_NE(h.c->state().virtual_usb.status, kx_proto::cables::VirtualUsbStatus::Checking);
    const st::DriverInfo published = h.c->state().driver;
    for (int i = 0; i < 10; ++i) {
        h.now += 6s;
        h.c->tick();
    }
    h.c->session_change(1, 1000);
    EXPECT_EQ(h.c->state().driver, published);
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
