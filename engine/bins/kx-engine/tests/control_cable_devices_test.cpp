// The cables in the device list through a real controller and the real
// cable worker on the simulated CoreAudio devices: while the cable worker runs, a live cable whose two
// devices are listed appears under "vin:"/"vout:", takes its endpoint slot
// and is opened through its own device; a cable whose devices vanish is
// reported lost; without the worker nothing of this happens.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "control_fixture.hpp"
#include "kx_engine/cables/mac.hpp"
#include "kx_engine/cables/model.hpp"
#include "kx_engine/cables/platform.hpp"
#include "kx_engine/control/cable_coord.hpp"
#include "kx_engine/control/devices.hpp"
#include "kx_platform/coreaudio/sim.hpp"
#include "kx_test/files.hpp"

using namespace control_test;
namespace sim = kx_platform::coreaudio::sim;
namespace platform = kx_engine::cables::platform;
namespace worker = kx_engine::cables::worker;
namespace mac = kx_engine::cables::mac;

namespace {

sim::DeviceSpec cable_device(std::uint8_t slot, std::uint32_t inputs, std::uint32_t outputs) {
    return {.uid = platform::device_uid(slot),
            .name = "Lumentaris Cable " + std::to_string(slot + 1),
            .input_buffers = {inputs},
            .output_buffers = {outputs}};
}

// A cable as settings.json configures it, its id and serial from the slot.
kx_config::files::CableConfig configured(std::uint8_t slot, std::string name) {
    std::string id = std::to_string(slot + 1);
    id = "00000000-0000-4000-8000-" + std::string(12 - id.size(), '0') + id;
    std::string serial = kx_engine::cables::model::serial_for(id);
    return {std::move(id), std::move(name), std::move(serial), slot};
}

struct ControlCableDevices : ::testing::Test {
    void TearDown() override {
        // The worker looks at the simulated devices from its own thread:
        // it ends before they go.
        if (h.c && real_worker) h.c->cables().shutdown(5000ms);
        h.c.reset();
        sim::reset();
    }

    // The controller with the configured cables and, with `worker`, the real
    // cable worker on a cable file and plug-in bundle of the test. The worker
    // finds the cables' devices in the simulated device list, plus the slots
    // in `claimed`: cables the plug-in published that the list does not show
    // (yet).
    void start(bool worker) {
        if (!cables.empty()) {
            kx_config::files::Settings settings;
            settings.cables = cables;
            kx_test::spit(h.dir / "settings.json", settings.to_value().dump(2));
        }
        const std::filesystem::path bundle = h.dir / "LumentarisCables.driver";
        std::filesystem::create_directories(bundle / "Contents");
        kx_test::spit(bundle / "Contents" / "Info.plist",
                      "<key>CFBundleShortVersionString</key>\n\t<string>0.3.2</string>\n");
        mac::Options o;
        o.cable_file = h.dir / "cables.json";
        o.bundle = bundle;
        o.settle = 200ms;
        o.poll = 5ms;
        o.probe = [claimed = claimed]() -> std::optional<mac::Slots> {
            auto slots = mac::visible_slots();
            if (slots) slots->insert(claimed.begin(), claimed.end());
            return slots;
        };
        real_worker = worker;
        h.start(false, false, std::nullopt, mac::startup(!worker, std::move(o)));
    }
    // Runs timer steps until the worker's report of exactly these live
    // cables has reached the controller.
    bool live(const std::set<std::uint8_t>& slots) {
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < give_up) {
            h.c->tick();
            std::set<std::uint8_t> now;
            for (const auto& [slot, ends] : h.c->cables().endpoints()) now.insert(slot);
            if (now == slots) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    // Runs timer steps until `done` holds.
    template <class F>
    bool until(F done) {
        return h.until(std::move(done));
    }
    // The coordination gave the cable in `slot` up because its devices went.
    std::size_t lost(std::uint8_t slot) {
        return h.count_logged("cable slot " + std::to_string(slot) +
                              ": endpoints lost; mapping dropped until it is bound again");
    }
    std::size_t any_lost() { return h.count_logged_prefix("cable slot "); }

    void refresh() { h.c->devices().refresh_devices(*h.c, nullptr); }
    ctl::AudioDevices& devices() { return h.c->devices(); }
    const st::Devices& listed() { return h.c->state().devices; }

    Harness h;
    std::vector<kx_config::files::CableConfig> cables;
    mac::Slots claimed;
    bool real_worker = false;
};

}  // namespace

TEST_F(ControlCableDevices, ALiveCableWithListedDevicesBecomesTwoEndpoints) {
    sim::add_device({.uid = "spk", .name = "Spk", .output_buffers = {2}});
    struct Case {
        std::uint8_t slot;
        std::uint32_t inputs, outputs;
        std::uint16_t channels;  // both sides
        const char* name;
    };
    const std::vector<Case> cases = {{0, 2, 2, 2, "Chat"}, {1, 1, 8, 1, "Game"}, {3, 8, 8, 2, "Music"}};
    std::vector<AudioObjectID> ids;
    for (const Case& k : cases) {
        ids.push_back(sim::add_device(cable_device(k.slot, k.inputs, k.outputs)));
        cables.push_back(configured(k.slot, k.name));
    }
    cables.push_back(configured(4, "Away"));  // live, but its device is not listed
    claimed = {4};
    ids.push_back(sim::add_device(cable_device(20, 2, 2)));
    cables.push_back(configured(20, "Far"));  // beyond the endpoint slots
    start(true);
    ASSERT_TRUE(live({0, 1, 3, 4, 20}));

    const st::VirtualEndpoints& ve = h.c->state().virtual_endpoints;
    for (const Case& k : cases) {
        const std::string slot = std::to_string(k.slot);
        const std::string name = k.name;
        for (const auto& [key, dir] : {std::pair{"vin:" + slot, st::Direction::Input},
                                       std::pair{"vout:" + slot, st::Direction::Output}}) {
            ASSERT_TRUE(listed().contains(key)) << key;
            const st::Device& d = listed().at(key);
            EXPECT_EQ(d.name, name + " (Lumentaris)") << key;
            EXPECT_EQ(d.direction, dir) << key;
            EXPECT_EQ(d.kind, st::DeviceKind::Virtual) << key;
            EXPECT_EQ(d.channels, k.channels) << key;
            EXPECT_EQ(d.sample_rate, 48000u) << key;
            EXPECT_EQ(d.state, st::DeviceState::Unused) << key;
            EXPECT_EQ(d.stream, st::StreamState::Idle) << key;
            EXPECT_FALSE(d.mode) << key;
            EXPECT_FALSE(d.period_frames) << key;
        }
        const std::string uid = platform::device_uid(k.slot);
        EXPECT_EQ(devices().streams().at("vin:" + slot), (ctl::CableStream{uid, ctl::StreamKind::Input}));
        EXPECT_EQ(devices().streams().at("vout:" + slot), (ctl::CableStream{uid, ctl::StreamKind::Output}));
        for (const auto* row : {&ve.render, &ve.capture}) {
            EXPECT_EQ((*row)[k.slot], (st::VEndpoint{true, k.channels, name})) << slot;
        }
    }
    // Only the cables' slots are enabled; slot 2 was never a cable.
    EXPECT_FALSE(ve.render[2].enabled);
    EXPECT_FALSE(ve.capture[2].enabled);
    EXPECT_EQ(devices().streams().size(), 2 * cases.size());
    for (const char* key : {"vin:4", "vout:4", "vin:20", "vout:20"}) EXPECT_FALSE(listed().contains(key)) << key;

    const st::DriverInfo& driver = h.c->state().driver;
    EXPECT_TRUE(driver.present);
    EXPECT_TRUE(driver.attached);
    EXPECT_FALSE(driver.error);
    EXPECT_EQ(any_lost(), 0u);

    // The cable status record's version names the driver.
    h.c->state_for_edit().virtual_usb.version = "0.3.2";
    refresh();
    EXPECT_EQ(h.c->state().driver.version, "usbip-win2 0.3.2");

    // A strip on the cable's input side opens the cable's own device.
    auto spec = devices().stream_config(*h.c, "vin:0");
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->uid, platform::device_uid(0));
    EXPECT_EQ(spec->kind, ctl::StreamKind::Input);
    const Value spk = Value{{"device", "wasapi:render:spk"}, {"first_channel", 0}};
    ASSERT_TRUE(h.request("bus.set_outputs", Value{{"bus_id", 1}, {"outputs", {spk}}}));
    ASSERT_TRUE(h.request("strip.add", Value{{"source", Value{{"device", "vin:0"}, {"channels", {0, 1}}}}}));
    EXPECT_EQ(listed().at("vin:0").state, st::DeviceState::Active);
    EXPECT_TRUE(devices().has_device_thread("vin:0"));
    EXPECT_TRUE(devices().last_failures().empty());

    // Every cable whose devices the list showed counts as seen, slot 20's
    // too; slot 4's never were: when all the cable devices go, exactly the
    // seen ones are lost.
    EXPECT_EQ(h.c->cables().seen_slots(), (std::set<std::uint8_t>{0, 1, 3, 20}));
    for (const AudioObjectID id : ids) sim::remove_device(id);
    refresh();
    for (const std::uint8_t slot : {0, 1, 3, 20}) EXPECT_EQ(lost(slot), 1u) << int(slot);
    EXPECT_EQ(any_lost(), 4u);
    EXPECT_TRUE(h.c->cables().seen_slots().empty());
}

TEST_F(ControlCableDevices, ACableWhoseDevicesGoAwayIsReportedLost) {
    const auto id = sim::add_device(cable_device(0, 2, 2));
    cables = {configured(0, "Chat"), configured(1, "Game")};
    claimed = {1};  // never listed
    start(true);
    ASSERT_TRUE(live({0, 1}));
    ASSERT_TRUE(listed().contains("vin:0"));

    // Only slot 0 was seen, so only slot 0 is lost.
    EXPECT_EQ(h.c->cables().seen_slots(), (std::set<std::uint8_t>{0}));
    sim::remove_device(id);
    refresh();
    EXPECT_EQ(lost(0), 1u);
    EXPECT_EQ(any_lost(), 1u);
    for (const char* key : {"vin:0", "vout:0"}) EXPECT_FALSE(listed().contains(key)) << key;
    EXPECT_TRUE(devices().streams().empty());
    const st::DriverInfo& driver = h.c->state().driver;
    EXPECT_FALSE(driver.present);
    EXPECT_FALSE(driver.attached);
    EXPECT_EQ(driver.error, "driver_missing");
    EXPECT_FALSE(h.c->state().virtual_endpoints.render[0].enabled);
}

TEST_F(ControlCableDevices, WithoutTheWorkerCablesLeaveTheListAlone) {
    sim::add_device(cable_device(0, 2, 2));
    cables = {configured(0, "Chat")};
    start(false);
    const st::VirtualEndpoints endpoints = h.c->state().virtual_endpoints;
    const st::DriverInfo driver = h.c->state().driver;
    refresh();

    for (const char* key : {"vin:0", "vout:0"}) EXPECT_FALSE(listed().contains(key)) << key;
    EXPECT_TRUE(listed().contains("wasapi:capture:" + platform::device_uid(0)));  // an ordinary device then
    EXPECT_TRUE(devices().streams().empty());
    EXPECT_EQ(h.c->state().virtual_endpoints, endpoints);
    EXPECT_EQ(h.c->state().driver, driver);
    EXPECT_TRUE(h.c->cables().endpoints().empty());
    EXPECT_EQ(any_lost(), 0u);
    EXPECT_TRUE(h.c->cables().seen_slots().empty());
    EXPECT_FALSE(devices().stream_config(*h.c, "vin:0"));
}

namespace {

// A cable worker whose updates the test sends; what the controller tells it
// stays in reach. Only for a cable the real worker cannot report: one that
// no configured cable names.
struct Scripted : ScriptedWorker {
    void endpoints(std::map<std::uint8_t, platform::CableEndpoints> e) {
        kx_proto::cables::VirtualUsbInfo info;
        info.status = kx_proto::cables::VirtualUsbStatus::Ready;
        info.max_cables = 30;
        updates->send(worker::Update{worker::Update::Status{std::move(info), std::move(e)}});
    }
};

}  // namespace

TEST_F(ControlCableDevices, TheCoordinatorsCablesReachTheListAndALostOneGivesItsSlotUp) {
    const auto id = sim::add_device(cable_device(0, 2, 2));
    Scripted script;
    h.start(false, false, std::nullopt, script.startup());
    ASSERT_TRUE(h.c->cable_worker_running());
    EXPECT_FALSE(listed().contains("vin:0"));

    // The worker reports the cable: the list shows it at once.
    script.endpoints({{0, platform::CableEndpoints::for_slot(0)}});
    h.c->tick();
    ASSERT_TRUE(listed().contains("vin:0"));
    EXPECT_EQ(listed().at("vout:0").name, "Cable 1 (Lumentaris)");  // no configured cable in that slot
    EXPECT_TRUE(devices().streams().contains("vout:0"));
    EXPECT_EQ(any_lost(), 0u);
    EXPECT_EQ(h.c->cables().seen_slots(), (std::set<std::uint8_t>{0}));

    // Its device goes away: the cable was seen, so the slot is given up and
    // the worker told.
    sim::remove_device(id);
    devices().devices_changed(*h.c);
    EXPECT_EQ(lost(0), 1u);
    EXPECT_TRUE(h.c->cables().seen_slots().empty());
    EXPECT_TRUE(h.c->cables().endpoints().empty());
    EXPECT_FALSE(listed().contains("vin:0"));
    auto told = script.inputs->try_recv();
    ASSERT_TRUE(told);
    const auto* gone = std::get_if<worker::Input::DeviceGone>(&told->v);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->slot, 0u);
}

TEST_F(ControlCableDevices, ACableThatAppearsUnderAStripIsOpenedThatTickAndReleasedOnRequest) {
    sim::add_device(cable_device(0, 2, 2));
    cables = {configured(0, "Chat")};
    start(true);
    // Before the worker's first report reaches the controller.
    ASSERT_TRUE(h.request("strip.add", Value{{"source", Value{{"device", "vin:0"}, {"channels", {0, 1}}}}}));
    EXPECT_EQ(listed().at("vin:0").state, st::DeviceState::Missing);
    EXPECT_FALSE(devices().has_device_thread("vin:0"));

    ASSERT_TRUE(live({0}));
    EXPECT_EQ(listed().at("vin:0").state, st::DeviceState::Active);
    EXPECT_TRUE(devices().has_device_thread("vin:0"));
    EXPECT_TRUE(devices().lost().empty());

    // Removing the cable: the worker asks for the slot before it drops the
    // cable from the file.
    ASSERT_TRUE(h.request("cable.remove", Value{{"id", cables[0].id}}));
    ASSERT_TRUE(until([&] { return !devices().has_device_thread("vin:0"); }));
    EXPECT_TRUE(h.c->cables().endpoints().empty());
    EXPECT_EQ(listed().at("vin:0").state, st::DeviceState::Missing);
    EXPECT_TRUE(devices().streams().empty());
    // Told the slot is free, the worker finishes the removal.
    EXPECT_TRUE(until([&] { return h.c->cables().registry().configured().empty(); }));
}

TEST_F(ControlCableDevices, ACableNameThatWouldBreakTheSavedMixLeavesTheSlotItsDefaultLabel) {
    // Render slots are labelled "Input N" by default, capture slots "Output N".
    const std::vector<std::pair<std::uint8_t, std::string>> named = {
        {0, "Input 2"}, {1, "Output 3"}, {2, "Chat (Lumentaris)"}, {3, "Podcast"}};
    for (const auto& [slot, name] : named) {
        sim::add_device(cable_device(slot, 2, 2));
        cables.push_back(configured(slot, name));
    }
    start(true);
    ASSERT_EQ(h.c->cables().registry().configured().size(), named.size());
    ASSERT_TRUE(live({0, 1, 2, 3}));

    const st::VirtualEndpoints& ve = h.c->state().virtual_endpoints;
    struct Row {
        std::uint8_t slot;
        std::string render, capture;
    };
    for (const Row& r : std::vector<Row>{{0, "Input 1", "Input 2"},
                                         {1, "Output 3", "Output 2"},
                                         {2, "Input 3", "Output 3"},
                                         {3, "Podcast", "Podcast"}}) {
        EXPECT_TRUE(ve.render[r.slot].enabled) << int(r.slot);
        EXPECT_EQ(ve.render[r.slot].label, r.render) << int(r.slot);
        EXPECT_EQ(ve.capture[r.slot].label, r.capture) << int(r.slot);
    }
    // The cable keeps its name everywhere else.
    EXPECT_EQ(listed().at("vin:2").name, "Chat (Lumentaris) (Lumentaris)");
    EXPECT_EQ(listed().at("vout:0").name, "Input 2 (Lumentaris)");

    // The mix as it would be saved passes the check of the next start.
    EXPECT_TRUE(ctl::validate_mix_file(kx_config::files::Mix::from_state(h.c->state())));
}

TEST_F(ControlCableDevices, CableStreamStatesFollowInTheOnceASecondStep) {
    sim::add_device(cable_device(0, 2, 2));
    cables = {configured(0, "Chat")};
    start(true);
    ASSERT_TRUE(live({0}));  // at the start's instant
    h.now += 700ms;
    h.c->tick();
    ASSERT_TRUE(h.request("strip.add", Value{{"source", Value{{"device", "vin:0"}, {"channels", {0, 1}}}}}));
    ASSERT_EQ(listed().at("vin:0").state, st::DeviceState::Active);
    EXPECT_EQ(listed().at("vin:0").stream, st::StreamState::Idle);

    // A second after the engine started, whatever the cable poll did before.
    h.now += 300ms;
    h.c->tick();
    EXPECT_EQ(listed().at("vin:0").stream, st::StreamState::Running);
    EXPECT_EQ(listed().at("vout:0").stream, st::StreamState::Idle);
}
