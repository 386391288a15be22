// The state's JSON written straight from the records, and its deltas found
// without whole-state trees, against the tree path they replace: the value
// tree written by the JSON writer, and `patch::diff` of the trees before and
// after an edit. Byte for byte, on the demonstration state, the maximal
// 64 x 32 state and states with the awkward values (escapes, non-finite and
// negative-zero floats, left-out device fields, ids past 9).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kx_proto/json/writer.hpp"
#include "kx_proto/model.hpp"
#include "kx_proto/patch/json_patch.hpp"
#include "kx_proto/rpc/response.hpp"
#include "kx_proto/rpc/results.hpp"
#include "kx_proto/state/engine_state.hpp"
#include "max_state.hpp"
#include "test_util.hpp"

using namespace kx_proto;
using kx_proto::state::EngineState;
using kx_proto::testing::J;

namespace {

namespace st = kx_proto::state;

// Strings that need every kind of escape, NaN and infinite floats (null),
// -0.0, devices with and without their optional fields, hot keys and a
// recorder selection.
EngineState awkward_state() {
    // Starts from the demo state, so strips 1 to 6 and at least one device must exist there; at()
    // and begin() depend on that.
    EngineState s = model::demo_state();
    s.strips.at(1).name = "Quote \" back \\ nl \n tab \t bell \x07 del \x7f \u00e9\u2013";
    s.strips.at(2).fader_db = -0.0f;
    s.strips.at(3).pan = std::numeric_limits<float>::quiet_NaN();
    s.strips.at(4).input_gain_db = std::numeric_limits<float>::infinity();
    s.strips.at(5).limit_db = 1e-7f;
    s.strips.at(6).eq.bands[2].freq_hz = 12345.678f;
    s.engine.cpu_load = std::numeric_limits<float>::quiet_NaN();
    // The largest u64 checks that integers are written at full width.
    s.engine.xruns = std::numeric_limits<std::uint64_t>::max();
    s.driver.version.reset();
    s.driver.error = "driver said \"no\"";
    s.profiles.current = "Late / night ~ set";
    // Changes only the first device by key order; the demo state's other devices keep their
    // optional fields.
    auto& d = s.devices.begin()->second;
    d.mode.reset();
    d.period_frames.reset();
    d.stream = st::StreamState::Idle;
    // A default hotkey adds a record with every field at its default value.
    s.hotkeys.push_back(st::Hotkey{});
    return s;
}

// Holds a factory rather than a state, so each test case starts from a fresh copy.
struct NamedState {
    const char* name;
    std::function<EngineState()> make;
};

const std::vector<NamedState>& states() {
    static const std::vector<NamedState> all = {
        {"demo", [] { return model::demo_state(); }},
        {"maximal 64 x 32", [] { return kx_proto_max::maximal_state(); }},
        {"maximal less one strip", [] { return kx_proto_max::maximal_state(63, 32); }},
        {"awkward", awkward_state},
        {"empty", [] { return EngineState{}; }},
    };
    return all;
}

// The reference text: the whole value tree written compactly.
std::string tree_text(const EngineState& s) { return json::to_compact(s.to_json()); }

// The delta as the whole-state trees give it.
patch::OpList tree_diff(const json::Value& before, const EngineState& after) {
    patch::OpList ops;
    // The empty string makes the paths start at the root. /rev is dropped because the deltas
    // compared against these keep it out, even in the edit that raises rev by 5.
    patch::diff(before, after.to_json(), std::string(), ops);
    std::erase_if(ops, [](const patch::JsonPatchOp& op) { return op.path == "/rev"; });
    return ops;
}

// An empty Check means success.
st::Check ok() { return {}; }

}  // namespace

// For every sample state, write_json, the answer tree and the rpc responses built from it must
// give the same bytes as the tree path.
TEST(StateJsonText, WrittenStateAndAnswersAreTheTreeTextByteForByte) {
    for (const auto& [name, make] : states()) {
        const EngineState s = make();
        const std::string expected = tree_text(s);
        std::string written;
        s.write_json(written);
        EXPECT_EQ(written, expected) << name;
        EXPECT_EQ(json::to_compact(s.to_answer()), expected) << name;

        // What the "ipc" thread writes for "get_state" and "hello".
        EXPECT_EQ(rpc::Response::ok(7, s.to_answer()).to_json(), rpc::Response::ok(7, s.to_json()).to_json()) << name;
        const rpc::HelloResult tree_hello{1, s.engine.version, s.to_json()};
        const std::string hello_text = rpc::Response::ok(1, tree_hello.to_value()).to_json();
        const rpc::HelloResult hello{1, s.engine.version, s.to_answer()};
        EXPECT_EQ(rpc::Response::ok(1, hello.to_value()).to_json(), hello_text) << name;
        EXPECT_EQ(rpc::Response::ok(1, rpc::HelloResult{1, s.engine.version, s.to_answer()}.to_value()).to_json(),
                  hello_text)
            << name;

        // The answer keeps the keys of the state for those who look into it.
        const json::Value answer = s.to_answer();
        // The answer has 14 top-level keys, rev is kept as a value, and strips is held as
        // prewritten text rather than as a subtree.
        EXPECT_EQ(answer.size(), 14u) << name;
        EXPECT_EQ(answer.at("rev"), s.rev) << name;
        EXPECT_NE(json::prewritten_text(answer.at("strips")), nullptr) << name;
    }
}

// The maximal state passes mix validation with 64 strips and 32 buses and writes more than 150,000
// bytes.
TEST(StateJsonText, MaximalStateIsAValidMixOfTheAdvertisedSize) {
    const EngineState s = kx_proto_max::maximal_state();
    EXPECT_TRUE(s.validate_mix()) << kx_proto::testing::check_text(s.validate_mix());
    EXPECT_EQ(s.strips.size(), 64u);
    EXPECT_EQ(s.buses.size(), 32u);
    EXPECT_GT(tree_text(s).size(), 150'000u);
}

TEST(StateJsonText, PrewrittenTextIsCopiedWhereOtherBinaryValuesAreNull) {
    json::Value v = json::Value::object();
    v["a"] = json::prewritten(R"({"x":[1,2.5,"y"]})");
    v["b"] = json::Value::binary({1, 2, 3});
    v["c"] = json::Value::binary({1, 2, 3}, 7);
    // Prewritten text is copied verbatim into the output, while binary values become null with or
    // without a subtype.
    EXPECT_EQ(json::to_compact(v), R"({"a":{"x":[1,2.5,"y"]},"b":null,"c":null})");
    EXPECT_EQ(json::prewritten_text(v["b"]), nullptr);
    EXPECT_EQ(json::prewritten_text(v["c"]), nullptr);
    EXPECT_EQ(json::prewritten_text(json::Value("text")), nullptr);
}

// For each state and edit, the ops from mutate must equal the tree diff. A refused edit must leave
// the state as it was, and after commit the written text must still equal the tree text.
TEST(StateJsonText, StructuralEditDeltasAreTheDiffOfTheTrees) {
    using Edit = std::function<st::Check(EngineState&)>;
    struct Case {
        const char* what;
        Edit edit;
    };
    auto source = [](const EngineState& s) {
        // An input that every state with strips already uses.
        return s.strips.empty() ? st::Source{} : s.strips.rbegin()->second.source;
    };
    const std::vector<Case> cases = {
        {"strip.add",
         [&](EngineState& s) -> st::Check {
             // With no name given, add_strip picks one; on the empty state the default source may
             // be refused, and then the unchanged state is checked instead.
             auto id = s.add_strip(rpc::StripAddParams{source(s), std::nullopt});
             if (!id) return Err(std::move(id).error());
             return ok();
         }},
        {"strip.remove 1", [](EngineState& s) { return s.remove_strip(1); }},
        {"strip.remove 9", [](EngineState& s) { return s.remove_strip(9); }},
        {"strip.remove then add: ids around 10",
         [&](EngineState& s) -> st::Check {
             // Removing first and then adding tests the id given to the new strip after a gap.
             if (auto c = s.remove_strip(2); !c) return c;
             auto id = s.add_strip(rpc::StripAddParams{source(s), std::string("Back")});
             if (!id) return Err(std::move(id).error());
             return ok();
         }},
        {"bus.add",
         [](EngineState& s) -> st::Check {
             auto id = s.add_bus(rpc::BusAddParams{2, std::string("New \"bus\"")});
             if (!id) return Err(std::move(id).error());
             return ok();
         }},
        {"bus.remove 2", [](EngineState& s) { return s.remove_bus(2); }},
        {"device.configure",
         [](EngineState& s) {
             // The empty state has no devices, so a made-up key is tried; a refusal there falls
             // into the unchanged-state check.
             const std::string key = s.devices.empty() ? "wasapi:render:none" : s.devices.begin()->first;
             return s.configure_device(key, st::DeviceMode::Exclusive, std::nullopt);
         }},
        {"engine.configure", [](EngineState& s) { return s.configure_engine(44100, 256, std::nullopt, false); }},
        {"fields that leave the tree and come back",
         [](EngineState& s) {
             if (s.devices.empty()) return ok();
             auto& d = s.devices.begin()->second;
             // Flipping each optional between present and absent makes fields leave and re-enter
             // the tree. The last device is then erased and a new default one added, so one delta
             // holds a removal and an addition.
             d.stream = d.stream ? std::nullopt : std::optional(st::StreamState::Running);
             d.period_frames = d.period_frames ? std::nullopt : std::optional<std::uint32_t>(64);
             s.devices.erase(std::prev(s.devices.end()));
             s.devices.emplace("wasapi:capture:a-new-one", st::Device{});
             return ok();
         }},
        {"zero to negative zero is no change, NaN to NaN is none either",
         [](EngineState& s) {
             for (auto& [id, x] : s.strips) {
                 // Turning 0 into -0 must give no op, and NaN replaced by NaN gives none either,
                 // because both write the same text. A cpu_load that is not NaN becomes 0.5, which
                 // is a real change.
                 x.fader_db = x.fader_db == 0.0f ? -0.0f : x.fader_db;
                 x.pan = std::isnan(x.pan) ? std::numeric_limits<float>::quiet_NaN() : x.pan;
             }
             s.engine.cpu_load = std::isnan(s.engine.cpu_load) ? std::numeric_limits<float>::quiet_NaN() : 0.5f;
             return ok();
         }},
        {"many fields across the state",
         [](EngineState& s) {
             // This raises rev by 5, but tree_diff drops /rev, so the rest of the ops must still
             // match.
             s.rev += 5;
             s.settings.autostart = !s.settings.autostart;
             s.profiles.modified = !s.profiles.modified;
             s.ducking.groups.push_back({3, "Music"});
             s.hotkeys.clear();
             for (auto& [id, row] : s.matrix)
                 if (auto it = row.find(1); it != row.end()) it->second.gain_db = -1.5f;
             for (auto& [id, x] : s.strips) x.eq.bands[0].gain_db += 1.0f;
             return ok();
         }},
        {"refused after a change", [](EngineState& s) -> st::Check {
             // Clears the strips and then fails, so mutate must undo the clearing; the check after
             // a refusal proves it.
             s.strips.clear();
             return Err(rpc::RpcError::invalid_value("/x", "no"));
         }},
    };
    // Counts the runs whose edit produced at least one op; 5 states times 12 edits gives 60 runs,
    // and at least 35 must change something.
    std::size_t changed = 0;
    for (const auto& [name, make] : states()) {
        for (const auto& c : cases) {
            EngineState s = make();
            const json::Value before = s.to_json();
            const std::string before_text = json::to_compact(before);
            auto done = s.mutate(c.edit);
            if (!done) {
                EXPECT_EQ(tree_text(s), before_text) << name << ", " << c.what << ": a refused edit changed the state";
                continue;
            }
            if (!done->ops.empty()) ++changed;
            EXPECT_EQ(patch::ops_to_json(done->ops), patch::ops_to_json(tree_diff(before, s))) << name << ", " << c.what;
            // commit consumes the ops; if it refuses them, the text check is skipped.
            auto delta = s.commit(std::move(done->ops));
            if (!delta) continue;
            std::string written;
            s.write_json(written);
            EXPECT_EQ(written, tree_text(s)) << name << ", " << c.what << ": the edited state";
        }
    }
    // Most edits change something on most states.
    EXPECT_GE(changed, 35u);
}

// apply_patch's echo must equal the tree diff. The cases include an array given in a new order, a
// group list replaced, several ops in one request and the same replace twice, which should echo
// once or not at all.
TEST(StateJsonText, WholeStateDiffPatchesEchoTheDiffOfTheTrees) {
    const std::vector<const char*> requests = {
        R"([{"op":"replace","path":"/strips/1/duck","value":true}])",
        R"([{"op":"replace","path":"/strips/1/duck","value":false}])",
        R"([{"op":"replace","path":"/strips/2/priority","value":true}])",
        R"([{"op":"replace","path":"/strips/3/priority_group","value":2}])",
        R"([{"op":"replace","path":"/strips/4/duck_groups","value":[2,1]}])",
        R"([{"op":"replace","path":"/ducking/groups","value":[{"id":1,"name":"Only"}]}])",
        R"([{"op":"replace","path":"/strips/5/fader_db","value":-7.5},
            {"op":"replace","path":"/strips/1/duck","value":true},
            {"op":"replace","path":"/buses/1/mute","value":true}])",
        R"([{"op":"replace","path":"/strips/1/priority","value":false},
            {"op":"replace","path":"/strips/1/priority","value":false}])",
    };
    std::size_t changed = 0;
    for (const auto& [name, make] : states()) {
        for (const char* request : requests) {
            EngineState s = make();
            const json::Value before = s.to_json();
            auto ops = patch::read_ops(J(request));
            ASSERT_TRUE(ops) << request;
            auto r = s.apply_patch(*ops);
            if (!r) {
                EXPECT_EQ(tree_text(s), json::to_compact(before)) << name << ", " << request;
                continue;
            }
            if (!r->echo.empty()) ++changed;
            EXPECT_EQ(patch::ops_to_json(r->echo), patch::ops_to_json(tree_diff(before, s))) << name << ", " << request;
        }
    }
    // 5 states times 8 requests gives 40 runs, and at least 20 must echo a change.
    EXPECT_GE(changed, 20u);
}
