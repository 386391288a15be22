// The cable methods through a real controller, with the lifecycle worker
// writing a temporary cable file and a device list that mirrors that file.
#include <regex>

#include "control_fixture.hpp"
#include "kx_engine/control/cable_coord.hpp"
#include "kx_test/files.hpp"

using namespace control_test;
namespace fs = std::filesystem;
namespace mac = kx_engine::cables::mac;

namespace {

// The audio system as the worker sees it: the slots of the cable file, or,
// once pinned, a fixed list.
struct Devices {
    fs::path file;
    std::mutex m;
    std::optional<mac::Slots> pinned;
    std::optional<mac::Slots> look() {
        std::lock_guard g(m);
        if (pinned) return pinned;
        mac::Slots s;
        const std::string text = kx_test::slurp(file);
        static const std::regex index(R"("index": (\d+))");
        for (std::sregex_iterator it(text.begin(), text.end(), index), end; it != end; ++it)
            s.insert(static_cast<std::uint8_t>(std::stoi((*it)[1])));
        return s;
    }
};

struct CableRig {
    Harness h;
    fs::path folder = h.dir / "Application Support";
    fs::path bundle = h.dir / "LumentarisCables.driver";
    std::shared_ptr<Devices> devices = std::make_shared<Devices>();
    std::shared_ptr<ctl::CableCoord> coord;

    void start(bool worker = true) {
        fs::create_directories(folder);
        fs::create_directories(bundle / "Contents");
        kx_test::spit(bundle / "Contents" / "Info.plist",
                      "<key>CFBundleShortVersionString</key>\n\t<string>0.3.2</string>\n");
        devices->file = folder / "cables.json";
        mac::Options o;
        o.cable_file = devices->file;
        o.bundle = bundle;
        o.settle = 300ms;
        o.poll = 5ms;
        o.probe = [d = devices] { return d->look(); };
        ctl::Seams seams;
        coord = ctl::CableCoord::plug(seams);
        h.start(std::move(seams), !worker, coord->start(mac::startup(!worker, o), {}));
    }
    ~CableRig() {
        if (coord) coord->shutdown(5000ms);
    }

    // Ticks the controller until `done` holds (the worker runs on its own).
    template <class F>
    bool until(F done) {
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < give_up) {
            h.c->tick();
            if (done()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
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
    EXPECT_NE(kx_test::slurp(rig.devices->file).find("\"index\": 0"), std::string::npos);
    ASSERT_EQ(rig.coord->endpoints().size(), 1u);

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
    EXPECT_TRUE(rig.coord->endpoints().empty());
    EXPECT_EQ(kx_test::slurp(rig.devices->file).find("\"index\""), std::string::npos);
}

TEST(ControlCables, ALostCableDeviceDropsTheSlotAndTellsTheWorker) {
    CableRig rig;
    rig.start();
    ASSERT_TRUE(rig.until([&] { return rig.usb().status == kx_proto::cables::VirtualUsbStatus::Ready; }));
    ASSERT_TRUE(rig.h.request("cable.add", Value{{"name", "Game"}}));
    ASSERT_TRUE(rig.until([&] { return rig.coord->endpoints().size() == 1; }));
    rig.coord->seen_slots().insert(0);

    rig.devices->pinned = mac::Slots{};  // the device is gone from the list
    rig.coord->cable_lost(*rig.h.c, 0);
    EXPECT_TRUE(rig.h.logged(ctl::Level::Warn,
                             "cable slot 0: endpoints lost; mapping dropped until it is bound again"));
    EXPECT_TRUE(rig.coord->endpoints().empty());
    EXPECT_TRUE(rig.coord->seen_slots().empty());
    ASSERT_TRUE(rig.until([&] {
        return !rig.usb().cables.empty() && rig.usb().cables[0].state == kx_proto::cables::CableState::Error;
    })) << rig.usb().to_value().dump();

    // A slot that is not mapped is not lost twice.
    rig.coord->cable_lost(*rig.h.c, 0);
    EXPECT_EQ(rig.h.count_logged("cable slot 0: endpoints lost; mapping dropped until it is bound again"), 1u);
}

namespace {

namespace worker = kx_engine::cables::worker;

// A worker that the test scripts: its updates come from the test and what
// the controller sends it stays in reach.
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
    int refreshes = 0;
    std::vector<std::vector<std::string>> reopened;
    std::vector<std::string> released;
    std::shared_ptr<ctl::CableCoord> coord;

    ctl::Seams seams = h.audio_seams();
    // The device list shows both sides of every slot the worker reports.
    seams.audio.refresh_devices = [&](ctl::Control& c, const std::map<std::string, std::string>*) {
        ++refreshes;
        st::Devices d = test_devices();
        if (coord) {
            for (const auto& [slot, ends] : coord->endpoints()) {
                st::Device dev;
                dev.name = "Cable";
                dev.channels = 2;
                dev.sample_rate = 48000;
                dev.direction = st::Direction::Input;
                d.emplace("vin:" + std::to_string(slot), dev);
                dev.direction = st::Direction::Output;
                d.emplace("vout:" + std::to_string(slot), dev);
            }
        }
        if (c.state().devices == d) return;
        ASSERT_TRUE(c.mutate([&d](st::EngineState& s) -> st::Check {
            s.devices = d;
            return {};
        }));
    };
    ctl::CableDevices devices;
    devices.reopen = [&](ctl::Control&, const std::vector<std::string>& keys) { reopened.push_back(keys); };
    devices.release_key = [&](ctl::Control&, const std::string& key) { released.push_back(key); };
    coord = ctl::CableCoord::plug(seams, std::move(devices));
    h.start(std::move(seams), false, coord->start(script.startup(), {}));
    ASSERT_TRUE(coord->has_worker());
    ASSERT_TRUE(h.request("strip.add", Value{{"source", {{"device", "vin:0"}, {"channels", {0, 1}}}}}));
    ASSERT_EQ(h.c->plan().inputs, std::vector<std::string>{"vin:0"});

    // The cable's device appears while a strip uses it: reopened this tick.
    const int before = refreshes;
    script.status("0.3.2", {{0, kx_engine::cables::platform::CableEndpoints::for_slot(0)}});
    h.c->tick();
    EXPECT_EQ(refreshes, before + 1);
    ASSERT_EQ(reopened.size(), 1u);
    EXPECT_EQ(reopened[0], std::vector<std::string>{"vin:0"});
    EXPECT_EQ(h.c->state().virtual_usb.version, "0.3.2");
    // Its stream state follows in the once-a-second step.
    h.now += 1s;
    h.c->tick();
    EXPECT_EQ(h.c->state().devices.at("vin:0").stream, st::StreamState::Running);

    // The same endpoints with a changed record: published, nothing else.
    const auto rev = h.c->state().rev;
    script.status("0.3.3", {{0, kx_engine::cables::platform::CableEndpoints::for_slot(0)}});
    h.c->tick();
    EXPECT_EQ(h.c->state().virtual_usb.version, "0.3.3");
    EXPECT_EQ(h.c->state().rev, rev + 1);
    EXPECT_EQ(refreshes, before + 1);
    EXPECT_EQ(reopened.size(), 1u);

    // A release drops both keys' ports and is answered.
    script.updates->send(worker::Update{worker::Update::Release{"00000000-0000-4000-8000-000000000001", 0}});
    h.c->tick();
    EXPECT_EQ(released, (std::vector<std::string>{"vin:0", "vout:0"}));
    EXPECT_TRUE(coord->endpoints().empty());
    auto answered = script.inputs->try_recv();
    ASSERT_TRUE(answered);
    const auto* r = std::get_if<worker::Input::Released>(&answered->v);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, "00000000-0000-4000-8000-000000000001");
    EXPECT_FALSE(h.c->state().devices.contains("vin:0"));
}

TEST(ControlCables, TheDeviceListAndLostKeysFindALostCable) {
    CableRig rig;
    rig.start();
    ASSERT_TRUE(rig.until([&] { return rig.usb().status == kx_proto::cables::VirtualUsbStatus::Ready; }));
    ASSERT_TRUE(rig.h.request("cable.add", Value{{"name", "Game"}}));
    ASSERT_TRUE(rig.until([&] { return rig.coord->endpoints().size() == 1; }));
    const auto ends = rig.coord->endpoints().at(0);
    const std::string lost_line = "cable slot 0: endpoints lost; mapping dropped until it is bound again";

    // Only both devices listed make the slot seen; a slot never seen is not lost.
    rig.coord->devices_listed(*rig.h.c, {"other"});
    EXPECT_TRUE(rig.coord->seen_slots().empty());
    if (ends.render_uid != ends.capture_uid) {
        rig.coord->devices_listed(*rig.h.c, {ends.render_uid});
        EXPECT_TRUE(rig.coord->seen_slots().empty());
    }
    EXPECT_EQ(rig.coord->endpoints().size(), 1u);
    rig.coord->devices_listed(*rig.h.c, {"other", ends.capture_uid, ends.render_uid});
    EXPECT_EQ(rig.coord->seen_slots(), std::set<std::uint8_t>{0});

    // Keys that are no live cable's are left to the device handling.
    for (const char* key : {"wasapi:render:x", "vin:", "vin:1", "vout:x0", "vin:256", "vout:0000"})
        EXPECT_FALSE(rig.coord->key_lost(*rig.h.c, key)) << key;
    EXPECT_EQ(rig.coord->endpoints().size(), 1u);

    // Seen, then gone from the list: lost once.
    rig.devices->pinned = mac::Slots{};
    rig.coord->devices_listed(*rig.h.c, {"other"});
    EXPECT_TRUE(rig.coord->endpoints().empty());
    EXPECT_TRUE(rig.coord->seen_slots().empty());
    EXPECT_EQ(rig.h.count_logged(lost_line), 1u);
    EXPECT_FALSE(rig.coord->key_lost(*rig.h.c, "vout:0"));
}

TEST(ControlCables, ALostKeyOfALiveCableIsThatCableLost) {
    CableRig rig;
    rig.start();
    ASSERT_TRUE(rig.until([&] { return rig.usb().status == kx_proto::cables::VirtualUsbStatus::Ready; }));
    ASSERT_TRUE(rig.h.request("cable.add", Value{{"name", "Game"}}));
    ASSERT_TRUE(rig.until([&] { return rig.coord->endpoints().size() == 1; }));
    rig.devices->pinned = mac::Slots{};
    EXPECT_TRUE(rig.coord->key_lost(*rig.h.c, "vin:0"));
    EXPECT_TRUE(rig.coord->endpoints().empty());
    EXPECT_TRUE(rig.h.logged(ctl::Level::Warn, "cable slot 0: endpoints lost; mapping dropped until it is bound again"));
}
