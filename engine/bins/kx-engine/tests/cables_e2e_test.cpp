// The engine's cable worker and the cable plug-in sharing one cable file:
// the worker writes, the plug-in publishes within its watch period, the
// simulated audio system lists what the plug-in publishes (as the audio
// server would), and the worker sees the devices come and go through the
// real CoreAudio lookup.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "cables_plugin_host.hpp"
#include "kx_audio_io/coreaudio.hpp"
#include "kx_engine/cables/mac.hpp"
#include "kx_engine/cables/model.hpp"
#include "kx_platform/coreaudio/sim.hpp"
#include "kx_test/files.hpp"
#include "kx_test/temp_dir.hpp"

namespace fs = std::filesystem;
namespace sim = kx_platform::coreaudio::sim;
using kx_config::files::CableConfig;
using kx_engine::cables::mac::Slots;
using kx_engine::cables::mac::visible_slots;
using kx_engine::cables::worker::Handle;
using kx_engine::cables::worker::Input;
using kx_engine::cables::worker::Request;
using kx_engine::cables::worker::Update;
using kx_proto::cables::CableState;
using kx_proto::cables::VirtualUsbStatus;
using namespace std::chrono_literals;

namespace {

// Plays the audio server's part: after each announcement the simulated
// device list follows the plug-in's, one loop-back device per cable.
struct Server {
    std::mutex lock;
    std::map<std::string, AudioObjectID> listed;  // by UID
    cables_e2e::PluginHost* plugin = nullptr;

    void follow() {
        std::lock_guard g(lock);
        std::map<std::string, AudioObjectID> now;
        for (const auto& d : plugin->devices()) {
            if (auto it = listed.find(d.uid); it != listed.end()) {
                now.insert(*it);
                listed.erase(it);
                continue;
            }
            sim::DeviceSpec spec;
            spec.uid = d.uid;
            spec.name = d.name;
            spec.input_buffers = {2};
            spec.output_buffers = {2};
            now[d.uid] = sim::add_device(spec);
        }
        for (const auto& [uid, id] : listed) sim::remove_device(id);
        listed = std::move(now);
    }
};

std::vector<std::pair<std::string, std::string>> cable_rows() {
    std::vector<std::pair<std::string, std::string>> rows;
    auto all = kx_audio_io::coreaudio::enumerate();
    EXPECT_TRUE(all);
    if (!all) return rows;
    for (const auto& row : *all)
        if (row.uid.starts_with("dev.pellmor.lumentaris.cable.")) rows.emplace_back(row.uid, row.name);
    return rows;
}

std::optional<Update> next(Handle& h, std::chrono::milliseconds within = 10'000ms) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        if (auto u = h.try_update()) return u;
        std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
}

template <class T>
T expect(Handle& h) {
    auto u = next(h);
    EXPECT_TRUE(u && std::holds_alternative<T>(u->v)) << "unexpected or missing update";
    return u && std::holds_alternative<T>(u->v) ? std::get<T>(std::move(u->v)) : T{};
}

CableConfig cable(const char* id, std::string name, std::uint8_t slot) {
    return {id, std::move(name), kx_engine::cables::model::serial_for(id), slot};
}

}  // namespace

TEST(CableEndToEnd, CablesTheWorkerWritesAppearAndGoInTheDeviceList) {
    sim::reset();
    kx_test::TempDir dir;
    const fs::path file = dir / "cables.json";

    // No cable file yet: the plug-in starts with its two default cables.
    Server server;
    cables_e2e::PluginHost plugin(file, 20ms, [&] { server.follow(); });
    server.plugin = &plugin;
    ASSERT_TRUE(plugin.initialize());
    server.follow();
    EXPECT_EQ(visible_slots(), (Slots{0, 1}));

    kx_engine::cables::mac::Options options;
    options.cable_file = file;
    options.bundle = LUMENTARIS_CABLES_BUNDLE;  // the Info.plist the plug-in ships
    options.settle = 10'000ms;                   // only an upper bound: a match ends the wait
    options.poll = 10ms;
    const CableConfig mic = cable("6f1c2a3e-8b4d-4e5f-9a0b-1c2d3e4f5a6b", "Mic \"feed\"", 3);
    auto spawned = kx_engine::cables::mac::spawn({mic}, options);
    ASSERT_TRUE(spawned);
    Handle h = std::move(*spawned);

    // Start-up: the file names one cable, the defaults go, the cable comes.
    Update::Status first = expect<Update::Status>(h);
    EXPECT_EQ(first.info.status, VirtualUsbStatus::Ready);
    EXPECT_EQ(first.info.version, "0.3.2");
    ASSERT_EQ(first.info.cables.size(), 1u);
    EXPECT_EQ(first.info.cables[0].state, CableState::Active) << first.info.cables[0].to_value().at("error");
    EXPECT_EQ(first.endpoints.at(3).capture_uid, "dev.pellmor.lumentaris.cable.4");
    using Rows = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(cable_rows(), (Rows{{"dev.pellmor.lumentaris.cable.4", "Mic \"feed\""},
                                  {"dev.pellmor.lumentaris.cable.4", "Mic \"feed\""}}));

    // An added cable joins it.
    const CableConfig two = cable("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3", "Zweiter Ausgang", 7);
    h.request(Request{Request::Add{two}});
    Update::Status added = expect<Update::Status>(h);
    ASSERT_EQ(added.info.cables.size(), 2u);
    EXPECT_EQ(added.info.cables[1].state, CableState::Active);
    EXPECT_EQ(visible_slots(), (Slots{3, 7}));

    // Removing the first: its slot is released, then it leaves the file and
    // the device list.
    h.request(Request{Request::Remove{mic.id}});
    EXPECT_EQ(expect<Update::Status>(h).info.cables[0].state, CableState::Removing);
    Update::Release release = expect<Update::Release>(h);
    EXPECT_EQ(release.slot, 3);
    EXPECT_EQ(visible_slots(), (Slots{3, 7}));
    h.send(Input{Input::Released{mic.id}});
    Update::Status after = expect<Update::Status>(h);
    ASSERT_EQ(after.info.cables.size(), 1u);
    EXPECT_EQ(after.info.cables[0].id, two.id);
    EXPECT_EQ(after.info.cables[0].state, CableState::Active);
    EXPECT_EQ(expect<Update::Removed>(h).id, mic.id);
    EXPECT_EQ(cable_rows(), (Rows{{"dev.pellmor.lumentaris.cable.8", "Zweiter Ausgang"},
                                  {"dev.pellmor.lumentaris.cable.8", "Zweiter Ausgang"}}));

    // Shut-down leaves the empty list, and the plug-in publishes nothing.
    EXPECT_TRUE(std::move(h).shutdown(5000ms));
    EXPECT_EQ(kx_test::slurp(file), "[]\n");
    for (int i = 0; i < 5000 && visible_slots() != Slots{}; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(visible_slots(), Slots{});
    sim::reset();
}
