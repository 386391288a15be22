// The cable methods through a real controller, with the lifecycle worker
// writing a temporary cable file and the simulated audio system listing a
// cable device for every slot that file names.
#include <regex>

#include "control_fixture.hpp"
#include "kx_engine/cables/platform.hpp"
#include "kx_engine/control/cable_coord.hpp"
#include "kx_engine/control/devices.hpp"
#include "kx_platform/coreaudio/sim.hpp"
#include "kx_test/files.hpp"

using namespace control_test;
namespace fs = std::filesystem;
namespace mac = kx_engine::cables::mac;
namespace sim = kx_platform::coreaudio::sim;
namespace platform = kx_engine::cables::platform;

namespace {

// A cable slot's loop-back device as the plug-in publishes it.
sim::DeviceSpec cable_device(std::uint8_t slot) {
    return {.uid = platform::device_uid(slot),
            .name = "Lumentaris Cable " + std::to_string(slot + 1),
            .input_buffers = {2},
            .output_buffers = {2}};
}

// Plays the audio server: the simulated device list follows the slots of
// the cable file, or, once pinned, a fixed list; the worker sees them
// through the real lookup, the controller through its device list. Without
// `mirror` the devices stay out of the simulated list and only the worker
// sees the file's slots, so the device list never shows a cable on its own.
struct Server {
    fs::path file;
    bool mirror = true;
    std::mutex m;
    std::optional<mac::Slots> pinned;
    std::map<std::uint8_t, AudioObjectID> listed;

    // The worker's probe, on its thread.
    std::optional<mac::Slots> look() {
        std::lock_guard g(m);
        const mac::Slots slots = pinned ? *pinned : file_slots();
        if (!mirror) return slots;
        follow(slots);
        return mac::visible_slots();
    }
    // From now on the audio system lists `slots`, whatever the file says.
    void pin(mac::Slots slots) {
        std::lock_guard g(m);
        pinned = slots;
        if (mirror) follow(slots);
    }

private:
    mac::Slots file_slots() const {
        mac::Slots s;
        const std::string text = kx_test::slurp(file);
        static const std::regex index(R"("index": (\d+))");
        for (std::sregex_iterator it(text.begin(), text.end(), index), end; it != end; ++it)
            s.insert(static_cast<std::uint8_t>(std::stoi((*it)[1])));
        return s;
    }
    void follow(const mac::Slots& slots) {
        for (auto it = listed.begin(); it != listed.end();) {
            if (slots.contains(it->first)) {
                ++it;
                continue;
            }
            sim::remove_device(it->second);
            it = listed.erase(it);
        }
        for (std::uint8_t slot : slots)
            if (!listed.contains(slot)) listed.emplace(slot, sim::add_device(cable_device(slot)));
    }
};

struct CableRig {
    Harness h;
    fs::path folder = h.dir / "Application Support";
    fs::path bundle = h.dir / "LumentarisCables.driver";
    std::shared_ptr<Server> server = std::make_shared<Server>();

    void start(bool worker = true) {
        fs::create_directories(folder);
        fs::create_directories(bundle / "Contents");
        kx_test::spit(bundle / "Contents" / "Info.plist",
                      "<key>CFBundleShortVersionString</key>\n\t<string>0.3.2</string>\n");
        server->file = folder / "cables.json";
        mac::Options o;
        o.cable_file = server->file;
        o.bundle = bundle;
        o.settle = 300ms;
        o.poll = 5ms;
        o.probe = [s = server] { return s->look(); };
        h.start(!worker, false, std::nullopt, mac::startup(!worker, o));
    }
    ~CableRig() {
        if (h.c) h.c->cables().shutdown(5000ms);
    }

    ctl::CableCoord& coord() { return h.c->cables(); }
    // Ticks the controller until `done` holds (the worker runs on its own).
    template <class F>
    bool until(F done) {
        return h.until(std::move(done));
    }
    const kx_proto::cables::VirtualUsbInfo& usb() { return h.c->state().virtual_usb; }
};

}  // namespace

TEST(ControlCables, WithoutAWorkerOnlyTheStateAnswers) {
    CableRig rig;
    rig.start(false);
    auto list = rig.h.request("cable.list");
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)["cables"], Value::array());
    EXPECT_EQ(rig.usb().status, kx_proto::cables::VirtualUsbStatus::Unavailable);
    for (const auto& [method, params] : std::vector<std::pair<const char*, Value>>{
             {"cable.add", Value::object()},
             {"virtual_usb.refresh", Value::object()},
             {"cable.retry", Value{{"id", "00000000-0000-4000-8000-000000000001"}}}}) {
        auto a = rig.h.request(method, params);
        ASSERT_FALSE(a) << method;
        EXPECT_EQ(a.error().code, rpc::ErrorCode::DriverUnavailable) << method;
        EXPECT_EQ(a.error().message, "virtual cables are not available in this engine") << method;
    }
}

TEST(ControlCables, AddRenameAndRemoveGoThroughTheWorkerAndTheSettings) {
    CableRig rig;
    rig.start();
    EXPECT_EQ(rig.usb().status, kx_proto::cables::VirtualUsbStatus::Checking);
    ASSERT_TRUE(rig.until([&] { return rig.usb().status == kx_proto::cables::VirtualUsbStatus::Ready; }));

    auto added = rig.h.request("cable.add", Value{{"name", "Chat"}});
    ASSERT_TRUE(added) << added.error().display();
    EXPECT_EQ((*added)["name"], "Chat");
    EXPECT_EQ((*added)["slot"], 0);
    const std::string id = (*added)["id"].get<std::string>();
    ASSERT_EQ(rig.usb().cables.size(), 1u);
    EXPECT_EQ(rig.usb().cables[0].state, kx_proto::cables::CableState::Creating);
    EXPECT_TRUE(rig.usb().cables[0].queued);

    // settings.json follows 200 ms later.
    rig.h.now += 200ms;
    rig.h.c->autosave(false);
    EXPECT_NE(kx_test::slurp(rig.h.dir / "settings.json").find("\"Chat\""), std::string::npos);

    // The worker writes the file, sees the device and reports it active.
    ASSERT_TRUE(rig.until([&] {
        return !rig.usb().cables.empty() && rig.usb().cables[0].state == kx_proto::cables::CableState::Active;
    })) << rig.usb().to_value().dump();
    EXPECT_NE(kx_test::slurp(rig.server->file).find("\"index\": 0"), std::string::npos);
    ASSERT_EQ(rig.coord().endpoints().size(), 1u);

    // The same name again changes nothing.
    const auto rev = rig.h.c->state().rev;
    ASSERT_TRUE(rig.h.request("cable.rename", Value{{"id", id}, {"name", "Chat"}}));
    EXPECT_EQ(rig.h.c->state().rev, rev);
    auto taken = rig.h.request("cable.add", Value{{"name", "chat"}});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().path, "/name");

    // Removing: "removing" at once, gone from the settings once the worker
    // has released the slot and finished.
    ASSERT_TRUE(rig.h.request("cable.remove", Value{{"id", id}}));
    EXPECT_EQ(rig.usb().cables[0].state, kx_proto::cables::CableState::Removing);
    ASSERT_TRUE(rig.until([&] { return rig.usb().cables.empty(); })) << rig.usb().to_value().dump();
    EXPECT_TRUE(rig.h.c->settings().cables.empty());
    EXPECT_TRUE(rig.coord().endpoints().empty());
    EXPECT_EQ(kx_test::slurp(rig.server->file).find("\"index\""), std::string::npos);
}

TEST(ControlCables, ALostCableDeviceDropsTheSlotAndTellsTheWorker) {
    CableRig rig;
    rig.start();
    ASSERT_TRUE(rig.until([&] { return rig.usb().status == kx_proto::cables::VirtualUsbStatus::Ready; }));
    ASSERT_TRUE(rig.h.request("cable.add", Value{{"name", "Game"}}));
    ASSERT_TRUE(rig.until([&] { return rig.coord().endpoints().size() == 1; }));
    // The device list has shown the cable's device, so its slot counts as seen.
    ASSERT_TRUE(rig.h.c->state().devices.contains("vin:0"));
    EXPECT_EQ(rig.coord().seen_slots(), std::set<std::uint8_t>{0});

    rig.server->pin(mac::Slots{});  // the device is gone from the list
    rig.coord().cable_lost(*rig.h.c, 0);
    EXPECT_TRUE(rig.coord().seen_slots().empty());
    EXPECT_TRUE(rig.h.logged(ctl::Level::Warn,
                             "cable slot 0: endpoints lost; mapping dropped until it is bound again"));
    EXPECT_TRUE(rig.coord().endpoints().empty());
    EXPECT_FALSE(rig.h.c->state().devices.contains("vin:0"));
    ASSERT_TRUE(rig.until([&] {
        return !rig.usb().cables.empty() && rig.usb().cables[0].state == kx_proto::cables::CableState::Error;
    })) << rig.usb().to_value().dump();

    // A slot that is not mapped is not lost twice, neither directly nor
    // through the device list.
    rig.coord().cable_lost(*rig.h.c, 0);
    rig.coord().devices_listed(*rig.h.c, {"other"});
    EXPECT_EQ(rig.h.count_logged("cable slot 0: endpoints lost; mapping dropped until it is bound again"), 1u);
}

namespace {

namespace worker = kx_engine::cables::worker;

// A worker that the test scripts: its updates come from the test and what
// the controller sends it stays in reach.
struct Scripted : ScriptedWorker {
    void status(std::optional<std::string> version, std::map<std::uint8_t, kx_engine::cables::platform::CableEndpoints> e) {
        kx_proto::cables::VirtualUsbInfo info;
        info.status = kx_proto::cables::VirtualUsbStatus::Ready;
        info.max_cables = 30;
        info.version = std::move(version);
        updates->send(worker::Update{worker::Update::Status{std::move(info), std::move(e)}});
    }
};

}  // namespace

TEST(ControlCables, OnlyChangedEndpointsRefreshTheDevicesAndAReturningSourceIsReopened) {
    Harness h;
    Scripted script;
    h.start(false, true, std::nullopt, script.startup());
    ctl::CableCoord& coord = h.c->cables();
    ASSERT_TRUE(coord.has_worker());
    ASSERT_TRUE(h.request("strip.add", Value{{"source", {{"device", "vin:0"}, {"channels", {0, 1}}}}}));
    ASSERT_EQ(h.c->plan().inputs, std::vector<std::string>{"vin:0"});
    const auto reconnected = [&h] {
        std::lock_guard l(h.log_m);
        std::vector<std::string> lines;
        for (const auto& [level, line] : h.log)
            if (line.find(" reconnected (") != std::string::npos) lines.push_back(line);
        return lines;
    };
    const auto listed_cable = [&h](const std::string& key) {
        auto it = h.c->state().devices.find(key);
        return it != h.c->state().devices.end() && it->second.kind == st::DeviceKind::Virtual &&
               it->second.state != st::DeviceState::Missing;
    };

    // The cable's device appears while a strip uses it: listed and reopened
    // this tick.
    sim::add_device(cable_device(0));
    script.status("0.3.2", {{0, kx_engine::cables::platform::CableEndpoints::for_slot(0)}});
    h.c->tick();
    EXPECT_TRUE(listed_cable("vin:0"));
    EXPECT_TRUE(listed_cable("vout:0"));
    ASSERT_EQ(reconnected().size(), 1u);
    EXPECT_TRUE(reconnected()[0].starts_with("vin:0 reconnected (")) << reconnected()[0];
    EXPECT_EQ(h.c->state().devices.at("vin:0").state, st::DeviceState::Active);
    EXPECT_EQ(h.c->state().virtual_usb.version, "0.3.2");
    // Its stream state follows in the once-a-second step.
    h.now += 1s;
    h.c->tick();
    EXPECT_EQ(h.c->state().devices.at("vin:0").stream, st::StreamState::Running);

    // The same endpoints with a changed record: published, nothing else. A
    // device that arrives meanwhile stays unlisted, as no refresh runs.
    sim::add_device({.uid = "extra", .name = "Extra", .output_buffers = {2}});
    const auto rev = h.c->state().rev;
    script.status("0.3.3", {{0, kx_engine::cables::platform::CableEndpoints::for_slot(0)}});
    h.c->tick();
    EXPECT_EQ(h.c->state().virtual_usb.version, "0.3.3");
    EXPECT_EQ(h.c->state().rev, rev + 1);
    EXPECT_FALSE(h.c->state().devices.contains("wasapi:render:extra"));
    EXPECT_EQ(reconnected().size(), 1u);
    EXPECT_FALSE(h.c->devices().reopen_at());

    // A release drops both keys' ports and is answered. The cable's output
    // feeds a bus first, so that both keys have ports to drop.
    ASSERT_TRUE(h.request("bus.set_outputs",
                          Value{{"bus_id", 1}, {"outputs", {{{"device", "vout:0"}, {"first_channel", 0}}}}}));
    ASSERT_EQ(h.c->plan().outputs, std::vector<std::string>{"vout:0"});
    ASSERT_TRUE(h.c->devices().has_device_thread("vin:0"));
    ASSERT_TRUE(h.c->devices().has_device_thread("vout:0"));
    h.sent().clear();
    script.updates->send(worker::Update{worker::Update::Release{"00000000-0000-4000-8000-000000000001", 0}});
    h.c->tick();
    using Emptied = std::vector<std::pair<std::uint32_t, std::size_t>>;  // tag, port
    Emptied emptied;
    for (const ctl::Msg& m : h.sent()) {
        const bool in = m.tag == ctl::Msg::in_port && m.in.kind == kx_engine::audio::PortKind::none;
        const bool out = m.tag == ctl::Msg::out_port && m.out.kind == kx_engine::audio::PortKind::none;
        if (in || out) emptied.emplace_back(m.tag, m.index);
    }
    EXPECT_EQ(emptied, (Emptied{{ctl::Msg::in_port, 0}, {ctl::Msg::out_port, 0}}));
    EXPECT_FALSE(h.c->devices().has_device_thread("vin:0"));
    EXPECT_FALSE(h.c->devices().has_device_thread("vout:0"));
    EXPECT_TRUE(coord.endpoints().empty());
    auto answered = script.inputs->try_recv();
    ASSERT_TRUE(answered);
    const auto* r = std::get_if<worker::Input::Released>(&answered->v);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, "00000000-0000-4000-8000-000000000001");
    // What the mix still names stays as a missing placeholder; the cable is
    // no longer listed.
    EXPECT_FALSE(listed_cable("vin:0"));
    EXPECT_FALSE(listed_cable("vout:0"));
    EXPECT_EQ(h.c->state().devices.at("vin:0").state, st::DeviceState::Missing);
}

TEST(ControlCables, TheDeviceListAndLostKeysFindALostCable) {
    CableRig rig;
    rig.server->mirror = false;  // the device list shows the cable only when the test lists it
    rig.start();
    ASSERT_TRUE(rig.until([&] { return rig.usb().status == kx_proto::cables::VirtualUsbStatus::Ready; }));
    ASSERT_TRUE(rig.h.request("cable.add", Value{{"name", "Game"}}));
    ASSERT_TRUE(rig.until([&] { return rig.coord().endpoints().size() == 1; }));
    const auto ends = rig.coord().endpoints().at(0);
    const std::string lost_line = "cable slot 0: endpoints lost; mapping dropped until it is bound again";

    // Only both devices listed make the slot seen; a slot never seen is not
    // lost when a later list goes on without it.
    rig.coord().devices_listed(*rig.h.c, {"other"});
    rig.coord().devices_listed(*rig.h.c, {"other"});
    if (ends.render_uid != ends.capture_uid) {
        rig.coord().devices_listed(*rig.h.c, {ends.render_uid});
        rig.coord().devices_listed(*rig.h.c, {"other"});
    }
    EXPECT_EQ(rig.coord().endpoints().size(), 1u);
    EXPECT_EQ(rig.h.count_logged(lost_line), 0u);
    EXPECT_TRUE(rig.coord().seen_slots().empty());
    rig.coord().devices_listed(*rig.h.c, {"other", ends.capture_uid, ends.render_uid});
    EXPECT_EQ(rig.coord().endpoints().size(), 1u);
    EXPECT_EQ(rig.h.count_logged(lost_line), 0u);
    EXPECT_EQ(rig.coord().seen_slots(), std::set<std::uint8_t>{0});

    // Keys that are no live cable's are left to the device handling.
    for (const char* key : {"wasapi:render:x", "vin:", "vin:1", "vout:x0", "vin:256", "vout:0000"})
        EXPECT_FALSE(rig.coord().key_lost(*rig.h.c, key)) << key;
    EXPECT_EQ(rig.coord().endpoints().size(), 1u);

    // Seen, then gone from the list: lost once.
    rig.server->pin(mac::Slots{});
    rig.coord().devices_listed(*rig.h.c, {"other"});
    EXPECT_TRUE(rig.coord().endpoints().empty());
    EXPECT_EQ(rig.h.count_logged(lost_line), 1u);
    EXPECT_TRUE(rig.coord().seen_slots().empty());
    rig.coord().devices_listed(*rig.h.c, {"other"});
    EXPECT_EQ(rig.h.count_logged(lost_line), 1u);
    EXPECT_FALSE(rig.coord().key_lost(*rig.h.c, "vout:0"));
}

TEST(ControlCables, ALostKeyOfALiveCableIsThatCableLost) {
    CableRig rig;
    rig.start();
    ASSERT_TRUE(rig.until([&] { return rig.usb().status == kx_proto::cables::VirtualUsbStatus::Ready; }));
    ASSERT_TRUE(rig.h.request("cable.add", Value{{"name", "Game"}}));
    ASSERT_TRUE(rig.until([&] { return rig.coord().endpoints().size() == 1; }));
    rig.server->pin(mac::Slots{});
    EXPECT_TRUE(rig.coord().key_lost(*rig.h.c, "vin:0"));
    EXPECT_TRUE(rig.coord().endpoints().empty());
    EXPECT_TRUE(rig.h.logged(ctl::Level::Warn, "cable slot 0: endpoints lost; mapping dropped until it is bound again"));
}
