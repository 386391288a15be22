/*
 * Tests of the simulated Carbon layer: each test starts and ends with both the Carbon and AppKit
 * sims reset, registers keys or installs handlers, simulates presses, and pumps the application
 * queue so queued hot-key events reach the handlers. on_event records each id it reads in g_seen
 * and returns g_answer, which a test sets to eventNotHandledErr to let the event pass to older
 * handlers.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kx_platform/appkit/appkit.hpp"
#include "kx_platform/appkit/sim.hpp"
#include "kx_platform/carbon/events.hpp"
#include "kx_platform/carbon/keys.hpp"
#include "kx_platform/carbon/sim.hpp"

namespace sim = kx_platform::carbon::sim;

namespace {

struct Seen {
    OSType signature;
    UInt32 id;
};
std::vector<Seen> g_seen;
OSStatus g_answer = noErr;

// Records only when the read succeeds with a full-sized id, so an event lacking its direct object
// leaves g_seen unchanged.
OSStatus on_event(EventHandlerCallRef, EventRef event, void*) {
    EventHotKeyID hk{};
    ByteCount size = 0;
    OSStatus st = GetEventParameter(event, kEventParamDirectObject, typeEventHotKeyID, nullptr, sizeof hk, &size, &hk);
    if (st == noErr && size == sizeof hk) g_seen.push_back({hk.signature, hk.id});
    return g_answer;
}

// Counts its calls in the int passed as user data and claims the event.
OSStatus older_handler(EventHandlerCallRef, EventRef, void* calls) {
    ++*static_cast<int*>(calls);
    return noErr;
}

// Sends every event the application has queued, until none is returned.
void pump() {
    auto* app = NSApplication::sharedApplication();
    while (auto e = app->nextEventMatchingMask(NSEventMaskAny, nullptr, NSDefaultRunLoopMode, YES)) app->sendEvent(e);
}

constexpr OSType SIG = kx_carbon_fourcc("TEST");

class Carbon : public ::testing::Test {
protected:
    // Carbon's reset keeps installed handlers, so a test that installs any removes them itself, as
    // the press test does at its end.
    void SetUp() override {
        sim::reset();
        kx_platform::appkit::sim::reset();
        g_seen.clear();
        g_answer = noErr;
    }
    void TearDown() override {
        sim::reset();
        kx_platform::appkit::sim::reset();
    }
};

}  // namespace

// Cmd-M held elsewhere is refused; cmd-shift-M registers; a second cmd-shift-M is refused despite
// a new id; after unregistering, an injected -50 fails the call until cleared.
TEST_F(Carbon, ACombinationHeldAnywhereCannotBeRegisteredTwice) {
    EventHotKeyRef ref = nullptr;
    sim::hold_elsewhere(kVK_ANSI_M, cmdKey);
    EXPECT_EQ(RegisterEventHotKey(kVK_ANSI_M, cmdKey, {SIG, 1}, GetEventDispatcherTarget(), 0, &ref),
              eventHotKeyExistsErr);
    ASSERT_EQ(RegisterEventHotKey(kVK_ANSI_M, cmdKey | shiftKey, {SIG, 2}, GetEventDispatcherTarget(), 0, &ref), noErr);
    EventHotKeyRef again = nullptr;
    EXPECT_EQ(RegisterEventHotKey(kVK_ANSI_M, cmdKey | shiftKey, {SIG, 3}, GetEventDispatcherTarget(), 0, &again),
              eventHotKeyExistsErr);
    ASSERT_EQ(sim::registrations().size(), 1u);
    EXPECT_EQ(sim::registrations()[0].id.id, 2u);

    EXPECT_EQ(UnregisterEventHotKey(ref), noErr);
    EXPECT_EQ(UnregisterEventHotKey(ref), eventHotKeyInvalidErr);
    EXPECT_TRUE(sim::registrations().empty());

    sim::release_elsewhere(kVK_ANSI_M, cmdKey);
    sim::fail_registrations(-50);
    EXPECT_EQ(RegisterEventHotKey(kVK_ANSI_M, cmdKey, {SIG, 4}, GetEventDispatcherTarget(), 0, &ref), -50);
    sim::fail_registrations(noErr);
    EXPECT_EQ(RegisterEventHotKey(kVK_ANSI_M, cmdKey, {SIG, 4}, GetEventDispatcherTarget(), 0, &ref), noErr);
}

// older is installed first, so newer (on_event) is asked first; returning noErr it stops the walk
// and older_calls stays 0.
TEST_F(Carbon, APressArrivesAsAnApplicationEventForTheNewestHandlerThatTakesIt) {
    int older_calls = 0;
    const EventTypeSpec pressed{kEventClassKeyboard, kEventHotKeyPressed};
    EventHandlerRef older = nullptr, newer = nullptr;
    ASSERT_EQ(InstallEventHandler(GetEventDispatcherTarget(), older_handler, 1, &pressed, &older_calls, &older), noErr);
    ASSERT_EQ(InstallEventHandler(GetEventDispatcherTarget(), on_event, 1, &pressed, nullptr, &newer), noErr);
    EventHotKeyRef ref = nullptr;
    ASSERT_EQ(RegisterEventHotKey(kVK_F1, controlKey, {SIG, 7}, GetEventDispatcherTarget(), 0, &ref), noErr);

    EXPECT_FALSE(sim::press(kVK_F2, controlKey));  // not registered: nothing happens
    EXPECT_TRUE(sim::press(kVK_F1, controlKey));
    // press only queues; handlers run once pump sends the event.
    EXPECT_TRUE(g_seen.empty());  // only once the application delivers it
    pump();
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].signature, SIG);
    EXPECT_EQ(g_seen[0].id, 7u);
    EXPECT_EQ(older_calls, 0);

    // A handler that passes lets the older one see the event.
    g_answer = eventNotHandledErr;
    // on_event now passes, and with no id it records nothing, so the older handler runs once.
    sim::post_hot_key_event(nullptr);
    pump();
    EXPECT_EQ(g_seen.size(), 1u);  // no direct object to read
    EXPECT_EQ(older_calls, 1);

    EXPECT_EQ(RemoveEventHandler(newer), noErr);
    EXPECT_EQ(RemoveEventHandler(older), noErr);
    EXPECT_EQ(UnregisterEventHotKey(ref), noErr);
}

TEST_F(Carbon, InstallFailuresAndBadParametersAreReported) {
    const EventTypeSpec pressed{kEventClassKeyboard, kEventHotKeyPressed};
    sim::fail_installs(-108);
    // The injected -108 is returned although out_ref is null, since install failures are checked
    // before parameters.
    EXPECT_EQ(InstallEventHandler(GetEventDispatcherTarget(), on_event, 1, &pressed, nullptr, nullptr), -108);
    sim::fail_installs(noErr);
    EXPECT_EQ(RegisterEventHotKey(kVK_F1, 0, {SIG, 1}, GetEventDispatcherTarget(), 0, nullptr), paramErr);
    EventHotKeyID hk{};
    OpaqueEventRef* none = nullptr;
    EXPECT_EQ(GetEventParameter(none, kEventParamDirectObject, typeEventHotKeyID, nullptr, sizeof hk, nullptr, &hk),
              eventParameterNotFoundErr);
}
