// The cables in the device list through a real controller on the simulated
// CoreAudio devices: while the cable worker runs, a live cable whose two
// devices are listed appears under "vin:"/"vout:", takes its endpoint slot
// and is opened through its own device; a cable whose devices vanish is
// reported lost; without the worker nothing of this happens.
#include <gtest/gtest.h>

#include "control_fixture.hpp"
#include "kx_engine/cables/platform.hpp"
#include "kx_engine/control/cable_coord.hpp"
#include "kx_engine/control/devices.hpp"
#include "kx_platform/coreaudio/sim.hpp"

using namespace control_test;
namespace sim = kx_platform::coreaudio::sim;
namespace platform = kx_engine::cables::platform;
namespace worker = kx_engine::cables::worker;

namespace {

struct Worker final : ctl::CableWorker {};

sim::DeviceSpec cable_device(std::uint8_t slot, std::uint32_t inputs, std::uint32_t outputs) {
    return {.uid = platform::device_uid(slot),
            .name = "Lumentaris Cable " + std::to_string(slot + 1),
            .input_buffers = {inputs},
            .output_buffers = {outputs}};
}

// What the cable coordination would hand the device list: set by the test.
struct Cables {
    std::map<std::uint8_t, platform::CableEndpoints> live;
    std::map<std::uint8_t, std::string> names;
    std::set<std::uint8_t> seen;
    std::vector<std::uint8_t> lost;

    ctl::CableLink link() {
        ctl::CableLink l;
        l.endpoints = [this] { return live; };
        l.names = [this] { return names; };
        // Seen and lost as the coordination counts them.
        l.listed = [this](ctl::Control&, const std::vector<std::string>& uids) {
            const auto shown = [&uids](const std::string& uid) {
                return std::find(uids.begin(), uids.end(), uid) != uids.end();
            };
            for (const auto& [slot, ends] : live) {
                if (shown(ends.render_uid) && shown(ends.capture_uid))
                    seen.insert(slot);
                else if (seen.contains(slot))
                    lost.push_back(slot);
            }
        };
        return l;
    }
};

struct ControlCableDevices : ::testing::Test {
    void TearDown() override {
        h.c.reset();
        sim::reset();
    }

    void start(bool worker) {
        devices = std::make_shared<ctl::AudioDevices>();
        devices->cables = cables.link();
        ctl::Seams s;
        ctl::plug_audio_devices(s, devices);
        ctl::CableStart start;
        if (worker) start = [](std::vector<kx_config::files::CableConfig>) { return std::make_unique<Worker>(); };
        h.start(std::move(s), false, std::move(start));
    }
    // The device side and the cable coordination wired to each other as the
    // program wires them, with a worker the test scripts.
    template <class Script>
    std::shared_ptr<ctl::CableCoord> start_coordinated(Script& script) {
        devices = std::make_shared<ctl::AudioDevices>();
        ctl::Seams s;
        ctl::plug_audio_devices(s, devices);
        auto coord = ctl::CableCoord::plug(s, ctl::CableCoord::device_hooks(devices));
        devices->cables = ctl::CableCoord::link(coord);
        h.start(std::move(s), false, coord->start(script.startup(), {}));
        return coord;
    }
    void refresh() { devices->refresh_devices(*h.c, nullptr); }
    const st::Devices& listed() { return h.c->state().devices; }

    Harness h;
    Cables cables;
    std::shared_ptr<ctl::AudioDevices> devices;
};

}  // namespace

TEST_F(ControlCableDevices, ALiveCableWithListedDevicesBecomesTwoEndpoints) {
    sim::add_device({.uid = "spk", .name = "Spk", .output_buffers = {2}});
    struct Case {
        std::uint8_t slot;
        std::uint32_t inputs, outputs;
        std::uint16_t channels;  // both sides
    };
    const std::vector<Case> cases = {{0, 2, 2, 2}, {1, 1, 8, 1}, {3, 8, 8, 2}};
    for (const Case& k : cases) {
        sim::add_device(cable_device(k.slot, k.inputs, k.outputs));
        cables.live.emplace(k.slot, platform::CableEndpoints::for_slot(k.slot));
    }
    cables.names = {{0, "Chat"}, {1, "Game"}};  // slot 3 has no configured name
    cables.live.emplace(4, platform::CableEndpoints::for_slot(4));  // its device is not there
    sim::add_device(cable_device(20, 2, 2));
    cables.live.emplace(20, platform::CableEndpoints::for_slot(20));  // beyond the endpoint slots
    start(true);

    const st::VirtualEndpoints& ve = h.c->state().virtual_endpoints;
    for (const Case& k : cases) {
        const std::string slot = std::to_string(k.slot);
        const std::string name =
            cables.names.contains(k.slot) ? cables.names[k.slot] : "Cable " + std::to_string(k.slot + 1);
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
        EXPECT_EQ(devices->streams().at("vin:" + slot), (ctl::CableStream{uid, ctl::StreamKind::Input}));
        EXPECT_EQ(devices->streams().at("vout:" + slot), (ctl::CableStream{uid, ctl::StreamKind::Output}));
        for (const auto* row : {&ve.render, &ve.capture}) {
            EXPECT_EQ((*row)[k.slot], (st::VEndpoint{true, k.channels, name})) << slot;
        }
    }
    // Only the cables' slots are enabled; slot 2 was never a cable.
    EXPECT_FALSE(ve.render[2].enabled);
    EXPECT_FALSE(ve.capture[2].enabled);
    EXPECT_EQ(devices->streams().size(), 2 * cases.size());
    for (const char* key : {"vin:4", "vout:4", "vin:20", "vout:20"}) EXPECT_FALSE(listed().contains(key)) << key;

    const st::DriverInfo& driver = h.c->state().driver;
    EXPECT_TRUE(driver.present);
    EXPECT_TRUE(driver.attached);
    EXPECT_FALSE(driver.error);
    // Slot 20's devices are listed, so it counts as seen; slot 4's are not.
    EXPECT_EQ(cables.seen, (std::set<std::uint8_t>{0, 1, 3, 20}));
    EXPECT_TRUE(cables.lost.empty());

    // The cable status record's version names the driver.
    h.c->state_for_edit().virtual_usb.version = "0.3.2";
    refresh();
    EXPECT_EQ(h.c->state().driver.version, "usbip-win2 0.3.2");

    // A strip on the cable's input side opens the cable's own device.
    auto spec = devices->stream_config(*h.c, "vin:0");
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->uid, platform::device_uid(0));
    EXPECT_EQ(spec->kind, ctl::StreamKind::Input);
    const Value spk = Value{{"device", "wasapi:render:spk"}, {"first_channel", 0}};
    ASSERT_TRUE(h.request("bus.set_outputs", Value{{"bus_id", 1}, {"outputs", {spk}}}));
    ASSERT_TRUE(h.request("strip.add", Value{{"source", Value{{"device", "vin:0"}, {"channels", {0, 1}}}}}));
    EXPECT_EQ(listed().at("vin:0").state, st::DeviceState::Active);
    EXPECT_TRUE(devices->has_device_thread("vin:0"));
    EXPECT_TRUE(devices->last_failures().empty());
}

TEST_F(ControlCableDevices, ACableWhoseDevicesGoAwayIsReportedLost) {
    const auto id = sim::add_device(cable_device(0, 2, 2));
    cables.live.emplace(0, platform::CableEndpoints::for_slot(0));
    cables.live.emplace(1, platform::CableEndpoints::for_slot(1));  // never listed
    start(true);
    ASSERT_TRUE(listed().contains("vin:0"));
    EXPECT_EQ(cables.seen, (std::set<std::uint8_t>{0}));

    sim::remove_device(id);
    refresh();
    EXPECT_EQ(cables.lost, (std::vector<std::uint8_t>{0}));
    for (const char* key : {"vin:0", "vout:0"}) EXPECT_FALSE(listed().contains(key)) << key;
    EXPECT_TRUE(devices->streams().empty());
    const st::DriverInfo& driver = h.c->state().driver;
    EXPECT_FALSE(driver.present);
    EXPECT_FALSE(driver.attached);
    EXPECT_EQ(driver.error, "driver_missing");
    EXPECT_FALSE(h.c->state().virtual_endpoints.render[0].enabled);
}

TEST_F(ControlCableDevices, WithoutTheWorkerCablesLeaveTheListAlone) {
    sim::add_device(cable_device(0, 2, 2));
    cables.live.emplace(0, platform::CableEndpoints::for_slot(0));
    start(false);
    const st::VirtualEndpoints endpoints = h.c->state().virtual_endpoints;
    const st::DriverInfo driver = h.c->state().driver;
    refresh();

    for (const char* key : {"vin:0", "vout:0"}) EXPECT_FALSE(listed().contains(key)) << key;
    EXPECT_TRUE(listed().contains("wasapi:capture:" + platform::device_uid(0)));  // an ordinary device then
    EXPECT_TRUE(devices->streams().empty());
    EXPECT_EQ(h.c->state().virtual_endpoints, endpoints);
    EXPECT_EQ(h.c->state().driver, driver);
    EXPECT_TRUE(cables.seen.empty());
    EXPECT_TRUE(cables.lost.empty());
    EXPECT_FALSE(devices->stream_config(*h.c, "vin:0"));
}

namespace {

// A cable worker whose updates the test sends; what the controller tells it
// stays in reach.
struct Scripted {
    std::optional<kx_engine::cables::Sender<worker::Update>> updates;
    std::optional<kx_engine::cables::Receiver<worker::Input>> inputs;

    kx_engine::cables::mac::Startup startup() {
        return [this](std::vector<kx_config::files::CableConfig>)
                   -> kx_proto::Result<std::optional<worker::Handle>, std::string> {
            auto [in_tx, in_rx] = kx_engine::cables::channel<worker::Input>();
            auto [up_tx, up_rx] = kx_engine::cables::channel<worker::Update>();
            updates.emplace(std::move(up_tx));
            inputs.emplace(std::move(in_rx));
            return std::optional<worker::Handle>(worker::Handle(std::move(in_tx), std::move(up_rx), std::thread()));
        };
    }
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
    auto coord = start_coordinated(script);
    ASSERT_TRUE(h.c->cable_worker_running());
    EXPECT_FALSE(listed().contains("vin:0"));

    // The worker reports the cable: the list shows it at once.
    script.endpoints({{0, platform::CableEndpoints::for_slot(0)}});
    h.c->tick();
    ASSERT_TRUE(listed().contains("vin:0"));
    EXPECT_EQ(listed().at("vout:0").name, "Cable 1 (Lumentaris)");  // no configured cable in that slot
    EXPECT_TRUE(devices->streams().contains("vout:0"));
    EXPECT_EQ(coord->seen_slots(), (std::set<std::uint8_t>{0}));

    // Its device goes away: the slot is given up and the worker told.
    sim::remove_device(id);
    devices->devices_changed(*h.c);
    EXPECT_TRUE(h.logged(ctl::Level::Warn, "cable slot 0: endpoints lost; mapping dropped until it is bound again"));
    EXPECT_TRUE(coord->endpoints().empty());
    EXPECT_TRUE(coord->seen_slots().empty());
    EXPECT_FALSE(listed().contains("vin:0"));
    auto told = script.inputs->try_recv();
    ASSERT_TRUE(told);
    const auto* gone = std::get_if<worker::Input::DeviceGone>(&told->v);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->slot, 0u);
}

TEST_F(ControlCableDevices, ACableThatAppearsUnderAStripIsOpenedThatTickAndReleasedOnRequest) {
    sim::add_device(cable_device(0, 2, 2));
    Scripted script;
    auto coord = start_coordinated(script);
    ASSERT_TRUE(h.request("strip.add", Value{{"source", Value{{"device", "vin:0"}, {"channels", {0, 1}}}}}));
    EXPECT_EQ(listed().at("vin:0").state, st::DeviceState::Missing);
    EXPECT_FALSE(devices->has_device_thread("vin:0"));

    script.endpoints({{0, platform::CableEndpoints::for_slot(0)}});
    h.c->tick();
    EXPECT_EQ(listed().at("vin:0").state, st::DeviceState::Active);
    EXPECT_TRUE(devices->has_device_thread("vin:0"));
    EXPECT_TRUE(devices->lost().empty());

    script.updates->send(worker::Update{worker::Update::Release{"00000000-0000-4000-8000-000000000001", 0}});
    h.c->tick();
    EXPECT_FALSE(devices->has_device_thread("vin:0"));
    EXPECT_TRUE(coord->endpoints().empty());
    EXPECT_EQ(listed().at("vin:0").state, st::DeviceState::Missing);
    EXPECT_TRUE(devices->streams().empty());
}

TEST_F(ControlCableDevices, ACableNameThatWouldBreakTheSavedMixLeavesTheSlotItsDefaultLabel) {
    // Render slots are labelled "Input N" by default, capture slots "Output N".
    const std::vector<std::pair<std::uint8_t, std::string>> named = {
        {0, "Input 2"}, {1, "Output 3"}, {2, "Chat (Lumentaris)"}, {3, "Podcast"}};
    kx_config::files::Settings settings;
    std::map<std::uint8_t, platform::CableEndpoints> live;
    for (const auto& [slot, name] : named) {
        sim::add_device(cable_device(slot, 2, 2));
        live.emplace(slot, platform::CableEndpoints::for_slot(slot));
        const std::string n = std::to_string(slot + 1);
        settings.cables.push_back({"00000000-0000-4000-8000-00000000000" + n, name, "SERIAL00000" + n, slot});
    }
    kx_test::spit(h.dir / "settings.json", settings.to_value().dump(2));
    Scripted script;
    auto coord = start_coordinated(script);
    ASSERT_EQ(coord->registry().configured().size(), named.size());
    script.endpoints(live);
    h.c->tick();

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
    Scripted script;
    auto coord = start_coordinated(script);
    script.endpoints({{0, platform::CableEndpoints::for_slot(0)}});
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
