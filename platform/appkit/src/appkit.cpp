/*
 * Keeps an application-wide event queue and a few menu, status-bar and image objects, each tied to
 * a runtime class through isa so that actions can be found by method lookup. Posted events go into
 * a mutex-guarded deque in app_state. They do nothing until a caller pulls them with
 * nextEventMatchingMask and hands each to sendEvent, which dispatches by event kind through
 * sendAction. The sim namespace drives this from outside: it posts menu clicks and openings,
 * counts and clears the queue, and empties the system status bar. It also flips two atomic
 * switches that make image creation fail or status items come without a button.
 */
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "kx_platform/appkit/appkit.hpp"
#include "kx_platform/appkit/pthread.hpp"
#include "kx_platform/appkit/sim.hpp"

namespace {

// Switches read on every image creation and status item creation. sim::set_image_decoding and
// sim::set_status_item_buttons clear them, and sim::reset sets both back to true. They are atomic,
// so they can be flipped and read from different threads without the app_state lock.
std::atomic<bool> g_image_decoding{true};
std::atomic<bool> g_status_buttons{true};

// Shared state behind NSApplication; every field is read or written only with m held. queue keeps
// posted events in delivery order, front first.
struct AppState {
    std::mutex m;
    std::deque<std::shared_ptr<NSEvent>> queue;
    // Regular is the start value and the one sim::reset restores.
    NSApplicationActivationPolicy policy = NSApplicationActivationPolicyRegular;
    bool launched = false;
};

// A function-local static built on first use, so every NSApplication call and every sim function
// reach the same state, whichever runs first.
AppState& app_state() {
    static AppState s;
    return s;
}

// Gives nullptr for a name the runtime has not registered; the class names used in this file are
// ones the runtime registers when it starts.
Class builtin(const char* name) { return objc_getClass(name); }

// The CRC-32 that PNG chunks carry: a 256-entry table built once from the reflected polynomial, a
// start value of all ones, and a final inversion. For the nine ASCII bytes "123456789" it gives
// 0xCBF43926.
std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    // Each byte is folded into the low eight bits of the running value to pick a table entry, then
    // the value shifts right by one byte.
    for (std::size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::uint32_t be32(const std::uint8_t* p) {
    // Reads four bytes most significant first, as PNG stores lengths and sizes: bytes 00 00 00 0D
    // give 13.
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

struct PngSize {
    std::uint32_t width, height;
};

// A PNG whose chunks are whole with good check sums, IHDR first, at least
// one IDAT and IEND last. The pixels themselves are not decoded.
std::optional<PngSize> png_size(std::span<const std::uint8_t> d) {
    // The fixed eight-byte PNG signature; anything shorter or different is rejected before any
    // chunk is read.
    static constexpr std::uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (d.size() < 8 || std::memcmp(d.data(), sig, 8) != 0) return std::nullopt;
    // Offset of the current chunk, starting just past the signature.
    std::size_t at = 8;
    std::optional<PngSize> size;
    bool idat = false;
    // Each chunk is a 4-byte length, a 4-byte type, len data bytes and a 4-byte CRC, so 12 bytes
    // of framing must fit before the length is read.
    while (at + 12 <= d.size()) {
        const std::uint32_t len = be32(d.data() + at);
        // Compares len with what is left after the framing instead of computing at + 12 + len,
        // which cannot wrap this way. With 100 bytes and at = 8, any len above 80 is rejected.
        if (len > d.size() - at - 12) return std::nullopt;
        const std::uint8_t* type = d.data() + at + 4;
        // The CRC covers the type and the data (len + 4 bytes) and is stored right after the data.
        if (crc32(type, len + 4) != be32(type + 4 + len)) return std::nullopt;
        if (!size) {
            // The first chunk must be IHDR with exactly 13 data bytes; width and height are its
            // first two big-endian words.
            if (std::memcmp(type, "IHDR", 4) != 0 || len != 13) return std::nullopt;
            size = PngSize{be32(type + 4), be32(type + 8)};
            if (size->width == 0 || size->height == 0) return std::nullopt;
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            // Other chunk types after IHDR are skipped once their CRC passes; only the presence of
            // an IDAT is recorded.
            idat = true;
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            // IEND ends the walk. The result stands only if an IDAT came before it and IEND's 12
            // bytes end the input exactly, so a single trailing byte fails.
            return idat && at + 12 == d.size() ? size : std::nullopt;
        }
        at += 12 + len;
    }
    // Running out of room without meeting IEND fails, as with data cut inside the last chunk.
    return std::nullopt;
}

}  // namespace

// Returns nullptr when decoding is switched off or the bytes fail png_size. Otherwise the image's
// point size equals its pixel counts, so 2 by 3 pixels give a size of 2.0 by 3.0; pixel data is
// never read.
std::shared_ptr<NSImage> NSImage::initWithData(std::span<const std::uint8_t> data) {
    if (!g_image_decoding.load()) return nullptr;
    auto size = png_size(data);
    if (!size) return nullptr;
    auto img = std::make_shared<NSImage>();
    // isa ties the object to its runtime class, which object_getClass reads when actions are
    // looked up.
    img->isa = builtin("NSImage");
    img->pixels_wide_ = size->width;
    img->pixels_high_ = size->height;
    img->size_ = {CGFloat(size->width), CGFloat(size->height)};
    return img;
}

NSMenuItem::NSMenuItem(std::string title, SEL action, std::string key_equivalent)
    : title_(std::move(title)), action_(action), key_(std::move(key_equivalent)) {
    isa = builtin("NSMenuItem");
}

// A separator has an empty title and no action and is disabled. With a null action, sendEvent
// calls nothing for it even if it is chosen.
std::shared_ptr<NSMenuItem> NSMenuItem::separatorItem() {
    auto item = std::make_shared<NSMenuItem>("", nullptr, "");
    item->separator_ = YES;
    item->enabled_ = NO;
    return item;
}

NSMenu::NSMenu() { isa = builtin("NSMenu"); }

// The new item is shared by the menu and the caller, so changes made through the returned pointer
// show in the menu.
std::shared_ptr<NSMenuItem> NSMenu::addItemWithTitle(std::string title, SEL action, std::string key_equivalent) {
    auto item = std::make_shared<NSMenuItem>(std::move(title), action, std::move(key_equivalent));
    items_.push_back(item);
    return item;
}

// No duplicate check: adding the same item twice lists it twice.
void NSMenu::addItem(std::shared_ptr<NSMenuItem> item) { items_.push_back(std::move(item)); }

NSStatusBarButton::NSStatusBarButton() { isa = builtin("NSStatusBarButton"); }

NSStatusItem::NSStatusItem(CGFloat length) : length_(length) { isa = builtin("NSStatusItem"); }

NSStatusBar::NSStatusBar() { isa = builtin("NSStatusBar"); }

NSStatusBar* NSStatusBar::systemStatusBar() {
    // One instance for the process, built on first use.
    static NSStatusBar bar;
    return &bar;
}

// With the button switch off, the item is made without a button. Either way it is appended to the
// bar's list and also returned.
std::shared_ptr<NSStatusItem> NSStatusBar::statusItemWithLength(CGFloat length) {
    auto item = std::make_shared<NSStatusItem>(length);
    if (g_status_buttons.load()) item->button_ = std::make_shared<NSStatusBarButton>();
    items_.push_back(item);
    return item;
}

void NSStatusBar::removeStatusItem(const std::shared_ptr<NSStatusItem>& item) {
    // Erases every entry equal to the given pointer; a pointer not in the list leaves it
    // unchanged.
    items_.erase(std::remove(items_.begin(), items_.end(), item), items_.end());
}

// Returns a copy, so callers may remove items while walking the result, as sim::reset does.
std::vector<std::shared_ptr<NSStatusItem>> NSStatusBar::items() const { return items_; }

NSEvent::NSEvent() { isa = builtin("NSEvent"); }

// Each factory sets the kind and the one payload that sendEvent reads for that kind. The event
// holds a strong reference to its item or menu.
std::shared_ptr<NSEvent> NSEvent::menuItemChosen(std::shared_ptr<NSMenuItem> item) {
    std::shared_ptr<NSEvent> e(new NSEvent);
    e->kind_ = Kind::MenuItemChosen;
    e->item_ = std::move(item);
    return e;
}

std::shared_ptr<NSEvent> NSEvent::menuWillOpen(std::shared_ptr<NSMenu> menu) {
    std::shared_ptr<NSEvent> e(new NSEvent);
    e->kind_ = Kind::MenuWillOpen;
    e->menu_ = std::move(menu);
    return e;
}

// The routine is only stored here; sendEvent runs it when the event is delivered.
std::shared_ptr<NSEvent> NSEvent::systemDefined(std::function<void()> dispatch) {
    std::shared_ptr<NSEvent> e(new NSEvent);
    e->kind_ = Kind::SystemDefined;
    e->dispatch_ = std::move(dispatch);
    return e;
}

NSApplication::NSApplication() { isa = builtin("NSApplication"); }

// One object for the process; its queue and flags live in app_state, not in the object.
NSApplication* NSApplication::sharedApplication() {
    static NSApplication app;
    return &app;
}

// Any policy is accepted and YES is always returned.
BOOL NSApplication::setActivationPolicy(NSApplicationActivationPolicy policy) {
    auto& s = app_state();
    std::lock_guard lock(s.m);
    s.policy = policy;
    return YES;
}

NSApplicationActivationPolicy NSApplication::activationPolicy() const {
    auto& s = app_state();
    std::lock_guard lock(s.m);
    return s.policy;
}

// Only sets the flag that isLaunched reports; no event is posted.
void NSApplication::finishLaunching() {
    auto& s = app_state();
    std::lock_guard lock(s.m);
    s.launched = true;
}

BOOL NSApplication::isLaunched() const {
    auto& s = app_state();
    std::lock_guard lock(s.m);
    return s.launched;
}

// The mask, date and mode arguments are ignored. Returns the oldest event, or nullptr at once when
// the queue is empty. With dequeue NO the event stays queued, so the next call returns it again.
std::shared_ptr<NSEvent> NSApplication::nextEventMatchingMask(NSEventMask, NSDate*, const char*, BOOL dequeue) {
    auto& s = app_state();
    std::lock_guard lock(s.m);
    if (s.queue.empty()) return nullptr;
    auto e = s.queue.front();
    if (dequeue) s.queue.pop_front();
    return e;
}

// at_start YES puts the event ahead of everything already queued.
void NSApplication::postEvent(std::shared_ptr<NSEvent> event, BOOL at_start) {
    auto& s = app_state();
    std::lock_guard lock(s.m);
    if (at_start)
        s.queue.push_front(std::move(event));
    else
        s.queue.push_back(std::move(event));
}

// Runs without the app_state lock, so handlers may post events, and a draining loop delivers those
// in the same pass. A null event is ignored.
void NSApplication::sendEvent(const std::shared_ptr<NSEvent>& event) {
    if (!event) return;
    switch (event->kind_) {
        case NSEvent::Kind::MenuItemChosen: {
            // The event's own reference keeps the item alive even if its menu dropped it after the
            // event was posted.
            NSMenuItem& item = *event->item_;
            // Disabled items and items without an action are dropped. A target lacking the method
            // makes sendAction return NO without any call.
            if (item.isEnabled() && item.action() != nullptr) sendAction(item.action(), item.target(), &item);
            break;
        }
        case NSEvent::Kind::MenuWillOpen: {
            // Registered once, on the first menu-opening event.
            static const SEL needs_update = sel_registerName("menuNeedsUpdate:");
            id delegate = event->menu_->delegate();
            // The delegate is asked only if its class or a superclass implements menuNeedsUpdate:,
            // and it receives the menu as sender.
            if (delegate != nullptr && class_respondsToSelector(object_getClass(delegate), needs_update))
                sendAction(needs_update, delegate, event->menu_.get());
            break;
        }
        case NSEvent::Kind::SystemDefined:
            // An empty routine is skipped.
            if (event->dispatch_) event->dispatch_();
            break;
    }
}

// Looks the selector up through the target's class chain and calls the implementation as (target,
// action, sender). A nil target or a missing method returns NO without calling anything.
BOOL NSApplication::sendAction(SEL action, id target, id sender) {
    if (target == nullptr) return NO;
    IMP imp = class_getMethodImplementation(object_getClass(target), action);
    if (imp == nullptr) return NO;
    imp(target, action, sender);
    return YES;
}

// On Linux the main thread's thread id equals the process id, so this gives 1 only there; any
// other thread has its own id and gets 0.
int pthread_main_np() { return ::syscall(SYS_gettid) == ::getpid() ? 1 : 0; }

namespace kx_platform::appkit::sim {

// Returns the shared state to its start: empty queue, Regular policy, not launched, no status
// items, both switches on. The lock is released before the status bar is touched, since the bar
// does not use it.
void reset() {
    auto& s = app_state();
    {
        std::lock_guard lock(s.m);
        s.queue.clear();
        s.policy = NSApplicationActivationPolicyRegular;
        s.launched = false;
    }
    NSStatusBar* bar = NSStatusBar::systemStatusBar();
    // items() hands back a copy, so removing while iterating does not disturb the loop.
    for (auto& item : bar->items()) bar->removeStatusItem(item);
    g_image_decoding = true;
    g_status_buttons = true;
}

// Only queues the click at the back; nothing runs until the queue is drained through sendEvent.
void choose(std::shared_ptr<NSMenuItem> item) {
    NSApplication::sharedApplication()->postEvent(NSEvent::menuItemChosen(std::move(item)), NO);
}

void open(std::shared_ptr<NSMenu> menu) {
    NSApplication::sharedApplication()->postEvent(NSEvent::menuWillOpen(std::move(menu)), NO);
}

std::size_t queued_events() {
    auto& s = app_state();
    std::lock_guard lock(s.m);
    return s.queue.size();
}

// Returns the first item with that title, or nullptr if none matches.
std::shared_ptr<NSMenuItem> item(const NSMenu& menu, std::string_view title) {
    for (const auto& i : menu.itemArray())
        if (i->title() == title) return i;
    return nullptr;
}

void set_image_decoding(bool works) { g_image_decoding = works; }
void set_status_item_buttons(bool present) { g_status_buttons = present; }

}  // namespace kx_platform::appkit::sim
