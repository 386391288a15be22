/*
 * Tests `rematch`, which moves a mix's device keys that are absent from the current devices onto
 * the single present device of the same recorded name and kind, and `summarize`, which condenses a
 * mix into counts and fader levels for a listing. Helpers build devices, which are active unless
 * told otherwise, and mixes whose strips take their sources from given keys, with a map of
 * recorded device names.
 */
#include <gtest/gtest.h>

#include "kx_config/profiles/summary.hpp"

namespace state = kx_proto::state;
using kx_config::files::Mix;
using namespace kx_config::profiles;
using Pairs = std::vector<std::pair<std::string, std::string>>;

namespace {

// The middle segment is the kind the match must share: a `render` device named `Mic` is no
// candidate for a `capture` key.
const std::string kOldMic = "wasapi:capture:old-mic";
const std::string kNewMic = "wasapi:capture:new-mic";

state::Device device(std::string name, state::DeviceState st = state::DeviceState::Active) {
    state::Device d;
    d.name = std::move(name);
    d.state = st;
    return d;
}

// Strips named by their source keys, in id order from 1.
Mix mix_with(std::initializer_list<std::string> strip_keys, std::map<std::string, std::string> names = {}) {
    Mix m;
    // Ids start at 1; a key given twice yields two strips sharing it.
    std::uint32_t id = 0;
    for (const auto& key : strip_keys)
        m.strips.emplace(++id, state::Strip::make("s", state::Source{key, {0}}, "#FFFFFF"));
    m.device_names = std::move(names);
    return m;
}

}  // namespace

// Both strips on the old key move, and the name map is re-keyed. The pair is reported once,
// however many strips used the key.
TEST(Rematch, MovesAnAbsentKeyOntoTheOnePresentDeviceOfItsNameAndKind) {
    Mix m = mix_with({kOldMic, kOldMic}, {{kOldMic, "Mic"}});
    m.buses.emplace(1, state::Bus::make("b", 2));
    const state::Devices devs{{kNewMic, device("Mic")}, {"wasapi:render:mic", device("Mic")}};
    EXPECT_EQ(rematch(m, devs), (Pairs{{kOldMic, kNewMic}}));
    EXPECT_EQ(m.strips.at(1).source.device, kNewMic);
    EXPECT_EQ(m.strips.at(2).source.device, kNewMic);
    EXPECT_EQ(m.device_names, (std::map<std::string, std::string>{{kNewMic, "Mic"}}));
}

TEST(Rematch, LeavesTheKeyWhenTheMatchIsNotUnique) {
    struct Case {
        const char* what;
        Mix mix;
        state::Devices devices;
        Pairs moved;
    };
    const Case cases[] = {
        {"two present devices with the name", mix_with({kOldMic}, {{kOldMic, "Mic"}}),
         {{kNewMic, device("Mic")}, {"wasapi:capture:third", device("Mic")}}, {}},
        {"only a device of another kind", mix_with({kOldMic}, {{kOldMic, "Mic"}}),
         {{"wasapi:render:new", device("Mic")}}, {}},
        {"name differs in case", mix_with({kOldMic}, {{kOldMic, "Mic"}}), {{kNewMic, device("mic")}}, {}},
        {"candidate used elsewhere in the mix", mix_with({kOldMic, kNewMic}, {{kOldMic, "Mic"}}),
         {{kNewMic, device("Mic", state::DeviceState::Missing)}}, {}},
        {"no recorded name", mix_with({kOldMic}), {{kNewMic, device("Mic")}}, {}},
        {"key listed as error stays", mix_with({kOldMic}, {{kOldMic, "Mic"}}),
         {{kOldMic, device("Mic", state::DeviceState::Error)}, {kNewMic, device("Mic")}}, {}},
        {"key listed as unused stays", mix_with({kOldMic}, {{kOldMic, "Mic"}}),
         {{kOldMic, device("Mic", state::DeviceState::Unused)}, {kNewMic, device("Mic")}}, {}},
        {"key listed as missing moves", mix_with({kOldMic}, {{kOldMic, "Mic"}}),
         {{kOldMic, device("Mic", state::DeviceState::Missing)}, {kNewMic, device("Mic")}}, {{kOldMic, kNewMic}}},
        {"a missing device is no candidate", mix_with({kOldMic}, {{kOldMic, "Mic"}}),
         {{kNewMic, device("Mic", state::DeviceState::Missing)}}, {}},
        {"first absent key in byte order wins", mix_with({"wasapi:capture:b", "wasapi:capture:a"},
                                                         {{"wasapi:capture:a", "Mic"}, {"wasapi:capture:b", "Mic"}}),
         {{kNewMic, device("Mic")}}, {{"wasapi:capture:a", kNewMic}}},
    };
    // Each case is copied so that `rematch` can change its mix. When nothing moves, the mix must
    // compare equal to its copy, so a failed match leaves no partial change.
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        const Mix before = c.mix;
        EXPECT_EQ(rematch(c.mix, c.devices), c.moved);
        if (c.moved.empty()) {
            EXPECT_EQ(c.mix, before);
        }
    }
}

// Expected counts: routes are the enabled crosspoints (1,1) and (2,2); dsp is 3, because strip 1's
// gate and compressor count once, then strip 3's denoise and bus 2's EQ; `app:a.exe`, used by two
// strips and a bus output, counts as one missing device.
TEST(Summary, CountsAndLevels) {
    Mix m = mix_with({"app:a.exe", "app:a.exe", "app:b.exe"}, {{"app:b.exe", "B"}});
    m.name = "Show";
    m.saved_at = "2026-01-01T00:00:00Z";
    m.strips.at(1).fader_db = -18.0f;
    m.strips.at(2).fader_db = 6.0f;
    m.strips.at(2).mute = true;
    m.strips.at(3).fader_db = 20.0f;
    m.strips.at(1).gate.enabled = true;
    m.strips.at(1).comp.enabled = true;  // counts once
    m.strips.at(3).denoise.enabled = true;
    m.buses.emplace(1, state::Bus::make("b", 2));
    m.buses.emplace(2, state::Bus::make("c", 2));
    m.buses.at(2).eq.enabled = true;
    m.buses.at(1).outputs.push_back(state::BusOutput{"app:a.exe", 0});  // same key again
    for (std::uint32_t s = 1; s <= 3; ++s)
        for (std::uint32_t b = 1; b <= 2; ++b) m.matrix[s][b] = state::Crosspoint{s == b, 0.0f};
    m.hotkeys.resize(2);
    const Mix before = m;

    // app:b.exe moved to app:c.exe by name, app:a.exe missing once.
    const state::Devices devs{{"app:c.exe", device("B")}};
    const auto info = summarize(m, "show.kxprofile.json", devs);
    // `summarize` leaves the mix unchanged, so the rematch that lets `app:b.exe` count as present
    // is not written back.
    EXPECT_EQ(m, before);
    EXPECT_EQ(info.name, "Show");
    EXPECT_EQ(info.file, "show.kxprofile.json");
    EXPECT_EQ(info.saved_at, "2026-01-01T00:00:00Z");
    EXPECT_EQ(info.strips, 3u);
    EXPECT_EQ(info.buses, 2u);
    EXPECT_EQ(info.routes, 2u);
    EXPECT_EQ(info.dsp, 3u);
    EXPECT_EQ(info.hotkeys, 2u);
    EXPECT_EQ(info.missing_devices, 1u);
    ASSERT_EQ(info.levels.size(), 3u);
    // 0.5833333 is (-18 + 60) / 72. The muted strip reads 0 whatever its fader, and 20 dB is held
    // at 1.0.
    EXPECT_FLOAT_EQ(info.levels[0], 0.5833333f);
    EXPECT_EQ(info.levels[1], 0.0f);
    EXPECT_EQ(info.levels[2], 1.0f);
    EXPECT_FALSE(info.invalid);

    // With no devices, no key can be rematched, so both `app:a.exe` and `app:b.exe` count as
    // missing.
    EXPECT_EQ(summarize(m, "f", {}).missing_devices, 2u);  // an empty map: every key
}

// An empty mix gives no levels and an empty name. With ten strips, strips 9 and 10 at +12 dB would
// read above 0, so an all-zero result of length eight shows that only the first eight strips
// count.
TEST(Summary, LevelsOfTheFirstEightStripsOnly) {
    EXPECT_TRUE(summarize(Mix{}, "f", {}).levels.empty());
    EXPECT_EQ(summarize(Mix{}, "f", {}).name, "");
    Mix m;
    for (std::uint32_t id = 1; id <= 10; ++id) {
        auto s = state::Strip::make("s", state::Source{"app:a.exe", {0}}, "#FFFFFF");
        s.fader_db = id <= 8 ? -60.0f : 12.0f;
        m.strips.emplace(id, s);
    }
    const auto info = summarize(m, "f", {});
    EXPECT_EQ(info.levels, std::vector<float>(8, 0.0f));
}
