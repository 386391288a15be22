/*
 * Google Test cases for the AppKit layer and its runtime. The fixture resets the sim state before
 * and after each case, so queued events, status items and switches never carry over. Runtime
 * classes persist for the process, which is why the test class is built only once. record is
 * installed as the implementation of pick: and menuNeedsUpdate: and logs each call into g_calls,
 * and pump drains the queue the way an event loop would.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kx_platform/appkit/appkit.hpp"
#include "kx_platform/appkit/pthread.hpp"
#include "kx_platform/appkit/runtime.hpp"
#include "kx_platform/appkit/sim.hpp"

namespace sim = kx_platform::appkit::sim;

namespace {

// What the methods of the test class saw: (selector, sender's title or "").
std::vector<std::pair<std::string, std::string>> g_calls;

// The target is ignored. arg is told apart by dynamic_cast: an item gives its title, a menu gives
// "<menu>", and anything else gives an empty string.
void record(id, SEL cmd, id arg) {
    std::string title;
    if (auto* item = dynamic_cast<NSMenuItem*>(arg)) title = item->title();
    if (dynamic_cast<NSMenu*>(arg) != nullptr) title = "<menu>";
    g_calls.emplace_back(sel_getName(cmd), title);
}

Class test_target_class() {
    // Built once per process, because a second objc_allocateClassPair with the same name would
    // return nullptr.
    static Class cls = [] {
        Class c = objc_allocateClassPair(objc_getClass("NSObject"), "AppkitTestTarget", 0);
        class_addMethod(c, sel_registerName("pick:"), record, "v@:@");
        class_addMethod(c, sel_registerName("menuNeedsUpdate:"), record, "v@:@");
        class_addProtocol(c, objc_getProtocol("NSMenuDelegate"));
        objc_registerClassPair(c);
        return c;
    }();
    return cls;
}

// Delivers every queued event, as an application's loop does.
void pump() {
    // Stops when the queue is empty; events posted by handlers during the pass are delivered too.
    auto* app = NSApplication::sharedApplication();
    while (auto e = app->nextEventMatchingMask(NSEventMaskAny, nullptr, NSDefaultRunLoopMode, YES)) app->sendEvent(e);
}

class AppKit : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        g_calls.clear();
    }
    void TearDown() override { sim::reset(); }
};

// A complete PNG that the image case expects to report 2 by 3 pixels; its chunk check sums must
// stay consistent with its bytes for that case to pass.
const std::vector<std::uint8_t> kPng2x3 = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x08, 0x06, 0x00, 0x00, 0x00, 0xb9, 0xea, 0xde, 0x81, 0x00,
    0x00, 0x00, 0x0b, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60, 0xc0, 0x09, 0x00, 0x00, 0x1b, 0x00,
    0x01, 0xca, 0x3c, 0x4a, 0x0d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

}  // namespace

// Checks one-time registration, interned selectors, refusal of duplicate names, protocols and
// methods, hiding until registration, and method lookup through a superclass.
TEST_F(AppKit, RuntimeRegistersAClassOnceAndFindsMethodsThroughTheSuperclass) {
    Class base = test_target_class();
    EXPECT_EQ(objc_getClass("AppkitTestTarget"), base);
    EXPECT_EQ(objc_allocateClassPair(objc_getClass("NSObject"), "AppkitTestTarget", 0), nullptr);
    EXPECT_EQ(sel_registerName("pick:"), sel_registerName(std::string("pick:").c_str()));
    EXPECT_TRUE(class_conformsToProtocol(base, objc_getProtocol("NSMenuDelegate")));
    EXPECT_FALSE(class_addProtocol(base, objc_getProtocol("NSMenuDelegate")));
    EXPECT_FALSE(class_addMethod(base, sel_registerName("pick:"), record, "v@:@"));

    // Not visible before it is registered.
    Class sub = objc_allocateClassPair(base, "AppkitTestSub", 0);
    EXPECT_EQ(objc_getClass("AppkitTestSub"), nullptr);
    objc_registerClassPair(sub);
    EXPECT_EQ(objc_getClass("AppkitTestSub"), sub);
    EXPECT_TRUE(class_respondsToSelector(sub, sel_registerName("pick:")));
    EXPECT_FALSE(class_respondsToSelector(sub, sel_registerName("other:")));
    EXPECT_EQ(objc_getProtocol("NoSuchProtocol"), nullptr);
}

TEST_F(AppKit, ChosenItemsSendTheirActionAndAnOpeningMenuAsksItsDelegate) {
    // static creates the instance once, even if the case runs repeatedly.
    static id target = class_createInstance(test_target_class(), 0);
    auto menu = std::make_shared<NSMenu>();
    auto a = menu->addItemWithTitle("A", sel_registerName("pick:"), "");
    a->setTarget(target);
    auto off = menu->addItemWithTitle("Off", sel_registerName("pick:"), "");
    off->setTarget(target);
    off->setEnabled(NO);
    auto lost = menu->addItemWithTitle("Lost", sel_registerName("missing:"), "");
    lost->setTarget(target);
    menu->setDelegate(target);

    sim::choose(a);
    sim::choose(off);
    sim::choose(lost);
    sim::open(menu);
    // An item dropped from its menu while its click is queued still arrives.
    sim::choose(a);
    menu->removeAllItems();
    // Four clicks and one menu opening are queued, and none has run yet.
    EXPECT_EQ(sim::queued_events(), 5u);
    pump();
    using Call = std::pair<std::string, std::string>;
    // Off is disabled and Lost's selector has no method, so only the two clicks on A and the
    // delegate call arrive, in posting order.
    EXPECT_EQ(g_calls, (std::vector<Call>{{"pick:", "A"}, {"menuNeedsUpdate:", "<menu>"}, {"pick:", "A"}}));
}

TEST_F(AppKit, SystemDefinedEventsRunTheirRoutineWhenDelivered) {
    int runs = 0;
    NSApplication::sharedApplication()->postEvent(NSEvent::systemDefined([&] { ++runs; }), NO);
    EXPECT_EQ(runs, 0);
    pump();
    EXPECT_EQ(runs, 1);
}

TEST_F(AppKit, ImagesDecodeOnlyFromWholePngData) {
    auto img = NSImage::initWithData(kPng2x3);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->pixelsWide(), 2u);
    EXPECT_EQ(img->pixelsHigh(), 3u);

    std::vector<std::uint8_t> bad_sum = kPng2x3;
    // Flipping a bit in IHDR's data makes its CRC check fail.
    bad_sum[20] ^= 1;  // inside IHDR
    // Dropping the last four bytes cuts IEND's CRC, so the chunk walk ends without reaching IEND.
    std::vector<std::uint8_t> cut(kPng2x3.begin(), kPng2x3.end() - 4);
    std::vector<std::uint8_t> trailing = kPng2x3;
    // A byte after IEND fails the exact-end check.
    trailing.push_back(0);
    for (const auto& bytes : {bad_sum, cut, trailing, std::vector<std::uint8_t>{}})
        EXPECT_FALSE(NSImage::initWithData(bytes));

    sim::set_image_decoding(false);
    EXPECT_FALSE(NSImage::initWithData(kPng2x3));
}

TEST_F(AppKit, StatusItemsComeAndGoWithOrWithoutAButton) {
    NSStatusBar* bar = NSStatusBar::systemStatusBar();
    auto item = bar->statusItemWithLength(NSVariableStatusItemLength);
    ASSERT_TRUE(item->button());
    sim::set_status_item_buttons(false);
    auto bare = bar->statusItemWithLength(NSVariableStatusItemLength);
    EXPECT_FALSE(bare->button());
    EXPECT_EQ(bar->items().size(), 2u);
    bar->removeStatusItem(item);
    // Removing item leaves only the buttonless one.
    EXPECT_EQ(bar->items(), std::vector{bare});
}

TEST_F(AppKit, OnlyTheProcessMainThreadIsTheMainThread) {
    // Relies on Google Test running the case on the thread that started the process; a new
    // std::thread has its own id and reports 0.
    EXPECT_EQ(pthread_main_np(), 1);
    int other = -1;
    std::thread([&] { other = pthread_main_np(); }).join();
    EXPECT_EQ(other, 0);
}
