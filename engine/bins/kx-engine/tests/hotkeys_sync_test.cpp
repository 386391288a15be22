/*
 * Checks how Hotkeys::sync turns a list of hot keys into registrations through a Registrar. It
 * uses a fake registrar whose call log and answer table live in a Shared struct owned by the test
 * fixture. Each test syncs one or more lists, then compares three things: the outcome for each hot
 * key, the exact register and unregister calls, and the lookups hotkey_id, combos and next_id. The
 * cases cover registration order, invalid and repeated combinations, releasing changed
 * combinations, failed registrations, clear, and the wrap of registration ids.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kx_engine/hotkeys/hotkeys.hpp"

namespace kx_engine::hotkeys {
// gtest calls this to print an Outcome in failure messages: the error text in quotes, or "no
// error", followed by the wire name of the status.
void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "{" << (o.error ? "\"" + *o.error + "\"" : "no error") << ", "
        << kx_proto::state::wire_name(o.status) << "}";
}
}  // namespace kx_engine::hotkeys

namespace hk = kx_engine::hotkeys;
using kx_proto::state::Hotkey;
using kx_proto::state::HotkeyStatus;

namespace {

// Records every call as text; answers from a table keyed by (modifiers, key).
class FakeRegistrar final : public hk::Registrar {
public:
    // Kept outside the registrar so the test can read the calls and set answers after the
    // registrar itself has been handed to Hotkeys.
    struct Shared {
        std::vector<std::string> calls;
        std::map<std::pair<std::uint32_t, std::uint32_t>, hk::Registration> answers;
    };
    explicit FakeRegistrar(Shared& s) : s_(s) {}
    // Logs "register <id> <mods>+<key>" and returns the table's answer for that pair, or
    // Registered when the table has no entry for it.
    hk::Registration register_hotkey(std::int32_t id, std::uint32_t mods, std::uint32_t key) override {
        s_.calls.push_back("register " + std::to_string(id) + " " + std::to_string(mods) + "+" + std::to_string(key));
        auto it = s_.answers.find({mods, key});
        return it == s_.answers.end() ? hk::Registration{hk::Registration::Registered{}} : it->second;
    }
    void unregister_hotkey(std::int32_t id) override { s_.calls.push_back("unregister " + std::to_string(id)); }

private:
    Shared& s_;
};

Hotkey key(std::uint32_t id, std::string keys) {
    Hotkey h;
    h.id = id;
    h.keys = std::move(keys);
    return h;
}

// A default Outcome, the value the tests expect for every hot key that was registered or kept.
const hk::Outcome OK{};

struct Fixture {
    FakeRegistrar::Shared reg;
    // Declared after reg because its registrar holds a reference to reg.
    hk::Hotkeys hotkeys{std::make_unique<FakeRegistrar>(reg)};

    std::vector<hk::Outcome> sync(std::vector<Hotkey> list) {
        // Clearing first leaves only this sync's registrar calls for the checks that follow.
        reg.calls.clear();
        return hotkeys.sync(list);
    }
};

// Ctrl is 2, Alt 1, Shift 4; 'M' is 77, 'A' 65, 'B' 66, 'Z' 90.

}  // namespace

TEST(HotkeySync, RegistersInCombinationOrderAndAnswersInListOrder) {
    Fixture f;
    auto out = f.sync({key(10, "Ctrl+B"), key(11, "Alt+Z"), key(12, "Ctrl+A")});
    EXPECT_EQ(out, (std::vector{OK, OK, OK}));
    // Ids follow (modifiers, key) order, not list order: Alt+Z (1+90) gets 1, Ctrl+A (2+65) gets 2
    // and Ctrl+B (2+66) gets 3.
    EXPECT_EQ(f.reg.calls, (std::vector<std::string>{"register 1 1+90", "register 2 2+65", "register 3 2+66"}));
    // hotkey_id maps a registration id back to the hot key's own id; id 4 was never handed out.
    EXPECT_EQ(f.hotkeys.hotkey_id(1), 11u);
    EXPECT_EQ(f.hotkeys.hotkey_id(3), 10u);
    EXPECT_EQ(f.hotkeys.hotkey_id(4), std::nullopt);

    // The same list again changes nothing.
    EXPECT_EQ(f.sync({key(10, "Ctrl+B"), key(11, "Alt+Z"), key(12, "Ctrl+A")}), (std::vector{OK, OK, OK}));
    EXPECT_TRUE(f.reg.calls.empty());
}

TEST(HotkeySync, UnparsableAndRepeatedCombinationsAreInvalidAndTheFirstClaimWins) {
    Fixture f;
    // " ctrl + M " parses to the same combination as "Ctrl+M", so the second hot key repeats the
    // first.
    auto out = f.sync({key(1, "Ctrl+M"), key(2, " ctrl + M "), key(3, "Ctrl+Nope")});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], OK);
    EXPECT_EQ(out[1], (hk::Outcome{"Ctrl+M is already used by hotkey 1", HotkeyStatus::Invalid}));
    EXPECT_EQ(out[2].status, HotkeyStatus::Invalid);
    EXPECT_EQ(out[2].error, kx_proto::hotkeys::Combo::parse("Ctrl+Nope").error());
    // Neither invalid entry reaches the registrar; only Ctrl+M is registered, as 2+77.
    EXPECT_EQ(f.reg.calls, std::vector<std::string>{"register 1 2+77"});
}

TEST(HotkeySync, RemovingOrChangingAHotKeyReleasesExactlyItsCombination) {
    Fixture f;
    (void)f.sync({key(1, "Ctrl+A"), key(2, "Ctrl+B"), key(3, "Ctrl+M")});  // ids 1, 2, 3
    EXPECT_EQ(f.sync({key(1, "Ctrl+A"), key(3, "Ctrl+M")}), (std::vector{OK, OK}));
    EXPECT_EQ(f.reg.calls, std::vector<std::string>{"unregister 2"});

    // A new combination takes a new id; the old id is released first.
    EXPECT_EQ(f.sync({key(1, "Ctrl+Z"), key(3, "Ctrl+M")}), (std::vector{OK, OK}));
    // The old id 1 is unregistered before the new combination is registered, and the new one takes
    // id 4 rather than reusing 1.
    EXPECT_EQ(f.reg.calls, (std::vector<std::string>{"unregister 1", "register 4 2+90"}));

    // A combination passed to another hot key keeps its registration.
    EXPECT_EQ(f.sync({key(7, "Ctrl+M")}), std::vector{OK});
    // Ctrl+M keeps registration 3 and is only remapped to hot key 7; Ctrl+Z, no longer listed, is
    // released.
    EXPECT_EQ(f.reg.calls, std::vector<std::string>{"unregister 4"});
    EXPECT_EQ(f.hotkeys.hotkey_id(3), 7u);
}

TEST(HotkeySync, FailedRegistrationsAreConflictsThatStoreNothingAndUseUpTheirId) {
    using R = hk::Registration;
    struct Case {
        R answer;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R{R::Taken{}}, "Ctrl+Shift+M is used by another program"},
        {R{R::Refused{"a Mac keyboard has no Insert key"}},
         "Ctrl+Shift+M cannot be a global shortcut: a Mac keyboard has no Insert key"},
        {R{R::Failed{-9870}}, "Ctrl+Shift+M could not be registered (OSStatus -9870)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Fixture f;
        // Modifiers 6 are Ctrl (2) plus Shift (4), and 77 is M, matching the combination synced
        // below.
        f.reg.answers.emplace(std::pair{6u, 77u}, c.answer);
        EXPECT_EQ(f.sync({key(5, "Ctrl+Shift+M")}), (std::vector{hk::Outcome{c.error, HotkeyStatus::Conflict}}));
        EXPECT_TRUE(f.hotkeys.combos().empty());
        EXPECT_EQ(f.hotkeys.hotkey_id(1), std::nullopt);
        // The failed attempt used up id 1, so the retry below is registered as 2.
        EXPECT_EQ(f.hotkeys.next_id(), 2);
        // Tried again on the next sync, under the next id.
        f.reg.answers.clear();
        EXPECT_EQ(f.sync({key(5, "Ctrl+Shift+M")}), std::vector{OK});
        EXPECT_EQ(f.reg.calls, std::vector<std::string>{"register 2 6+77"});
    }
}

TEST(HotkeySync, ClearUnregistersEverythingAndKeepsTheNextId) {
    Fixture f;
    (void)f.sync({key(1, "Ctrl+B"), key(2, "Alt+Z")});
    f.reg.calls.clear();
    f.hotkeys.clear();
    // Unregisters in id order, and the id counter stays at 3 for the next registration.
    EXPECT_EQ(f.reg.calls, (std::vector<std::string>{"unregister 1", "unregister 2"}));
    EXPECT_TRUE(f.hotkeys.combos().empty());
    EXPECT_EQ(f.hotkeys.hotkey_id(1), std::nullopt);
    EXPECT_EQ(f.sync({key(1, "Ctrl+B")}), std::vector{OK});
    EXPECT_EQ(f.reg.calls, std::vector<std::string>{"register 3 2+66"});
}

TEST(HotkeySync, RegistrationIdsWrapAfter49151AndSkipIdsInUse) {
    Fixture f;
    (void)f.sync({key(1, "Ctrl+A"), key(2, "Ctrl+B")});  // Ctrl+A keeps id 1 throughout
    // Each change of the second hot key takes the next id: 3, 4, ... 49151.
    for (std::int32_t id = 3; id <= hk::MAX_REGISTRATION_ID; ++id)
        (void)f.hotkeys.sync(std::vector{key(1, "Ctrl+A"), key(2, id % 2 ? "Ctrl+C" : "Ctrl+B")});
    // The loop calls sync directly, so the call log grows until the next f.sync clears it. An odd
    // id makes the second hot key Ctrl+C, so the last pass, id 49151, leaves Ctrl+C at the maximum
    // id.
    EXPECT_EQ(f.hotkeys.combos().at(*kx_proto::hotkeys::Combo::parse("Ctrl+C")), hk::MAX_REGISTRATION_ID);
    // After the maximum id the counter wraps to 1.
    EXPECT_EQ(f.hotkeys.next_id(), 1);

    EXPECT_EQ(f.sync({key(1, "Ctrl+A"), key(2, "Ctrl+D")}), (std::vector{OK, OK}));
    // Id 1 is still held by Ctrl+A, so the new Ctrl+D (2+68) skips to 2 and the counter moves on
    // to 3.
    EXPECT_EQ(f.reg.calls, (std::vector<std::string>{"unregister 49151", "register 2 2+68"}));
    EXPECT_EQ(f.hotkeys.next_id(), 3);
}
