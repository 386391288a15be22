/*
 * Covers how EngineState::mutate turns an edit into a list of JSON patch ops and how commit turns
 * that list into a revision. mutate runs the edit on the state and reports each changed path as an
 * add, replace or remove. The ops follow the serialised key order, never include rev, and a
 * failing edit leaves the state as it was. commit raises rev by one for each non-empty list and
 * returns no delta for an empty one. The demo state from model is the starting point: its highest
 * strip id is 8 and rev is 1.
 */
#include <gtest/gtest.h>

#include <string>

#include "kx_proto/json/writer.hpp"
#include "kx_proto/model.hpp"
#include "kx_proto/state/engine_state.hpp"

using namespace kx_proto;
using namespace kx_proto::state;
using patch::JsonPatchOp;

namespace {

// A plain edit in the way the structural operations make one: a new strip
// with its matrix row over every bus.
Result<std::uint32_t, rpc::RpcError> add_test_strip(EngineState& s) {
    // Allocates as add_strip does, greatest id plus one, which gives 9 on the demo state. The row
    // covers every existing bus so that the matrix stays complete.
    const std::uint32_t id = s.strips.empty() ? 1 : s.strips.rbegin()->first + 1;
    MatrixRow row;
    for (const auto& [bus, b] : s.buses) row.emplace(bus, Crosspoint{});
    s.matrix.emplace(id, std::move(row));
    s.strips.emplace(id, Strip::make("Guest", Source{"vin:2", {0, 1}}, "#5FD9CB"));
    return id;
}

std::string text_of(const EngineState& s) { return json::to_compact(s.to_json()); }

}  // namespace

TEST(EngineStateMutate, AddingAStripGivesTheMatrixRowBeforeTheStrip) {
    EngineState s = model::demo_state();
    auto r = s.mutate(add_test_strip);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->value, 9u);
    ASSERT_EQ(r->ops.size(), 2u) << patch::ops_to_json(r->ops);
    // The expected payloads are read back from the state after the edit, and the row is looked up
    // under the decimal key "9" in the serialised matrix.
    EXPECT_EQ(r->ops[0], JsonPatchOp::add("/matrix/9", to_value(s.matrix).at("9")));
    EXPECT_EQ(r->ops[1], JsonPatchOp::add("/strips/9", s.strips.at(9).to_value()));
}

TEST(EngineStateMutate, FieldChangesAddressTheStateFromItsRoot) {
    EngineState s = model::demo_state();
    // The edit touches strips, then buses, then hotkeys, but the ops come out as buses, hotkeys,
    // strips: order follows the serialised keys, not the edit. Clearing hotkeys becomes a single
    // replace with an empty array.
    auto r = s.mutate([](EngineState& st) -> Check {
        st.strips.at(4).name = "Games";
        st.buses.at(3).mute = false;
        st.hotkeys.clear();
        return {};
    });
    ASSERT_TRUE(r) << r.error();
    const patch::OpList expected{
        JsonPatchOp::replace("/buses/3/mute", false),
        JsonPatchOp::replace("/hotkeys", json::Value::array()),
        JsonPatchOp::replace("/strips/4/name", "Games"),
    };
    EXPECT_EQ(r->ops, expected) << patch::ops_to_json(r->ops);
}

TEST(EngineStateMutate, AnEditThatChangesNothingRaisesNoRevision) {
    EngineState s = model::demo_state();
    // Writing a field's current value produces no op. Committing the empty list returns false, and
    // rev stays at 1.
    auto r = s.mutate([](EngineState& st) -> Check {
        st.strips.at(1).fader_db = 4;  // already 4
        return {};
    });
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ops.empty());
    EXPECT_FALSE(s.commit(std::move(r->ops)));
    EXPECT_EQ(s.rev, 1u);
}

TEST(EngineStateMutate, TheEditsOwnRevisionChangeIsNeverPublished) {
    EngineState s = model::demo_state();
    // rev is left out of the diff. Changing it along with autostart yields only the autostart op,
    // and changing rev alone yields no ops.
    auto r = s.mutate([](EngineState& st) -> Check {
        st.rev = 40;
        st.settings.autostart = false;
        return {};
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ops, (patch::OpList{JsonPatchOp::replace("/settings/autostart", false)}));
    auto only_rev = s.mutate([](EngineState& st) -> Check {
        st.rev = 41;
        return {};
    });
    ASSERT_TRUE(only_rev);
    EXPECT_TRUE(only_rev->ops.empty());
}

TEST(EngineStateMutate, RefusedEditLeavesTheStateExactlyAsItWas) {
    EngineState s = model::demo_state();
    // commit takes a hand-built list as readily as one from mutate, and it takes rev from 1 to 2.
    ASSERT_TRUE(s.commit({JsonPatchOp::replace("/settings/autostart", false)}));  // rev 2
    const EngineState original = s;
    const std::string before = text_of(s);
    const rpc::RpcError refusal{rpc::ErrorCode::LimitExceeded, "at most 64 strips", std::nullopt};

    // The edit changes several things before it fails.
    auto r = s.mutate([&](EngineState& st) -> Result<std::uint32_t, rpc::RpcError> {
        auto id = add_test_strip(st);
        st.buses.erase(2);
        st.rev = 77;
        st.ducking.groups.clear();
        if (id) return Err(refusal);
        return id;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), refusal);
    EXPECT_EQ(text_of(s), before);
    EXPECT_EQ(s, original);
    EXPECT_EQ(s.rev, 2u);
}

TEST(EngineStateCommit, EachNonEmptyListTakesTheNextRevision) {
    EngineState s = model::demo_state();
    auto first = s.mutate(add_test_strip);
    ASSERT_TRUE(first);
    const patch::OpList ops1 = first->ops;
    // Each delta carries the ops it was given together with the new rev. The second delta removes
    // the row before the strip, matching key order, and to_json shows the new rev too.
    auto d1 = s.commit(std::move(first->ops));
    ASSERT_TRUE(d1);
    EXPECT_EQ(d1->rev, 2u);
    EXPECT_EQ(d1->ops, ops1);

    auto second = s.mutate([](EngineState& st) -> Check {
        st.strips.erase(9);
        st.matrix.erase(9);
        return {};
    });
    ASSERT_TRUE(second);
    EXPECT_EQ(second->ops, (patch::OpList{JsonPatchOp::remove("/matrix/9"), JsonPatchOp::remove("/strips/9")}));
    auto d2 = s.commit(std::move(second->ops));
    ASSERT_TRUE(d2);
    EXPECT_EQ(d2->rev, 3u);
    EXPECT_EQ(s.rev, 3u);
    EXPECT_EQ(s.to_json().at("rev"), 3u);
}

TEST(EngineStateJson, TheTextFormListsItsKeysInByteOrder) {
    const EngineState s = model::demo_state();
    const json::Value v = s.to_json();
    std::vector<std::string> keys;
    // The top-level keys come out in byte order, so the compact text starts with buses and ends
    // with the virtual_usb object.
    for (const auto& [k, _] : v.items()) keys.push_back(k);
    const std::vector<std::string> expected{"buses",   "devices", "driver",   "ducking", "engine",
                                            "hotkeys", "matrix",  "profiles", "recorder", "rev",
                                            "settings", "strips", "virtual_endpoints", "virtual_usb"};
    EXPECT_EQ(keys, expected);
    const std::string text = json::to_compact(v);
    EXPECT_EQ(text.rfind("{\"buses\":{\"1\":", 0), 0u);
    EXPECT_NE(text.find(",\"virtual_usb\":{"), std::string::npos);
    // find and rfind returning the same position shows that the key occurs only once.
    EXPECT_EQ(text.find("\"virtual_usb\""), text.rfind("\"virtual_usb\""));
    EXPECT_EQ(text.back(), '}');
    EXPECT_GT(text.find("\"virtual_usb\""), text.find("\"virtual_endpoints\""));
    // A float goes in as the double it widens to.
    EXPECT_NE(text.find("\"pan\":-0.15000000596046448"), std::string::npos);
}
