#pragma once
// AppKit's application object, event queue, menus, menu items, status bar
// items and images, as far as a menu-bar program needs them. Objects are
// shared: a menu keeps its items, an event keeps what it refers to, so an
// item removed from its menu while a click on it is queued stays valid.
// Targets and delegates are not kept (weak, as in AppKit).
//
// Everything but posting events belongs to the main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kx_platform/appkit/runtime.hpp"

using NSInteger = long;
using CGFloat = double;

struct NSSize {
    CGFloat width = 0;
    CGFloat height = 0;
};

enum NSApplicationActivationPolicy : NSInteger {
    NSApplicationActivationPolicyRegular = 0,
    NSApplicationActivationPolicyAccessory = 1,
    NSApplicationActivationPolicyProhibited = 2,
};

using NSControlStateValue = NSInteger;
inline constexpr NSControlStateValue NSControlStateValueMixed = -1;
inline constexpr NSControlStateValue NSControlStateValueOff = 0;
inline constexpr NSControlStateValue NSControlStateValueOn = 1;

inline constexpr CGFloat NSVariableStatusItemLength = -1;

using NSEventMask = std::uint64_t;
inline constexpr NSEventMask NSEventMaskAny = ~NSEventMask{0};
inline constexpr const char* NSDefaultRunLoopMode = "kCFRunLoopDefaultMode";

class NSImage final : public objc_object {
public:
    // `alloc` + `initWithData:`: none when the bytes are not an image.
    static std::shared_ptr<NSImage> initWithData(std::span<const std::uint8_t> data);
    void setSize(NSSize size) { size_ = size; }
    NSSize size() const { return size_; }
    void setTemplate(BOOL t) { template_ = t; }
    BOOL isTemplate() const { return template_; }
    std::uint32_t pixelsWide() const { return pixels_wide_; }
    std::uint32_t pixelsHigh() const { return pixels_high_; }

private:
    NSSize size_{};
    BOOL template_ = NO;
    std::uint32_t pixels_wide_ = 0;
    std::uint32_t pixels_high_ = 0;
};

class NSMenu;

class NSMenuItem final : public objc_object {
public:
    NSMenuItem(std::string title, SEL action, std::string key_equivalent);
    static std::shared_ptr<NSMenuItem> separatorItem();

    const std::string& title() const { return title_; }
    SEL action() const { return action_; }
    const std::string& keyEquivalent() const { return key_; }
    id target() const { return target_; }
    void setTarget(id target) { target_ = target; }
    BOOL isEnabled() const { return enabled_; }
    void setEnabled(BOOL e) { enabled_ = e; }
    NSControlStateValue state() const { return state_; }
    void setState(NSControlStateValue s) { state_ = s; }
    const std::shared_ptr<NSMenu>& submenu() const { return submenu_; }
    void setSubmenu(std::shared_ptr<NSMenu> menu) { submenu_ = std::move(menu); }
    BOOL isSeparatorItem() const { return separator_; }

private:
    std::string title_;
    SEL action_ = nullptr;
    std::string key_;
    id target_ = nullptr;
    BOOL enabled_ = YES;
    NSControlStateValue state_ = NSControlStateValueOff;
    std::shared_ptr<NSMenu> submenu_;
    BOOL separator_ = NO;
};

class NSMenu final : public objc_object {
public:
    NSMenu();
    // Appends a new item and returns it.
    std::shared_ptr<NSMenuItem> addItemWithTitle(std::string title, SEL action, std::string key_equivalent);
    void addItem(std::shared_ptr<NSMenuItem> item);
    void removeAllItems() { items_.clear(); }
    NSInteger numberOfItems() const { return NSInteger(items_.size()); }
    const std::vector<std::shared_ptr<NSMenuItem>>& itemArray() const { return items_; }
    void setAutoenablesItems(BOOL a) { autoenables_ = a; }
    BOOL autoenablesItems() const { return autoenables_; }
    void setDelegate(id delegate) { delegate_ = delegate; }
    id delegate() const { return delegate_; }

private:
    std::vector<std::shared_ptr<NSMenuItem>> items_;
    BOOL autoenables_ = YES;
    id delegate_ = nullptr;
};

class NSStatusBarButton final : public objc_object {
public:
    NSStatusBarButton();
    void setImage(std::shared_ptr<NSImage> image) { image_ = std::move(image); }
    const std::shared_ptr<NSImage>& image() const { return image_; }
    void setTitle(std::string t) { title_ = std::move(t); }
    const std::string& title() const { return title_; }
    void setToolTip(std::string t) { tooltip_ = std::move(t); }
    const std::string& toolTip() const { return tooltip_; }

private:
    std::shared_ptr<NSImage> image_;
    std::string title_;
    std::string tooltip_;
};

class NSStatusItem final : public objc_object {
public:
    explicit NSStatusItem(CGFloat length);
    CGFloat length() const { return length_; }
    void setMenu(std::shared_ptr<NSMenu> menu) { menu_ = std::move(menu); }
    const std::shared_ptr<NSMenu>& menu() const { return menu_; }
    // None when the system gave the item no button.
    const std::shared_ptr<NSStatusBarButton>& button() const { return button_; }

private:
    friend class NSStatusBar;
    CGFloat length_;
    std::shared_ptr<NSMenu> menu_;
    std::shared_ptr<NSStatusBarButton> button_;
};

class NSStatusBar final : public objc_object {
public:
    static NSStatusBar* systemStatusBar();
    std::shared_ptr<NSStatusItem> statusItemWithLength(CGFloat length);
    void removeStatusItem(const std::shared_ptr<NSStatusItem>& item);
    std::vector<std::shared_ptr<NSStatusItem>> items() const;

    NSStatusBar();

private:
    std::vector<std::shared_ptr<NSStatusItem>> items_;
};

// One queued event. Only the kinds a menu-bar program meets exist: a menu
// item chosen, a menu about to open, and a system-defined event that hands
// a routine to the event dispatcher (how Carbon events arrive).
class NSEvent final : public objc_object {
public:
    enum class Kind { MenuItemChosen, MenuWillOpen, SystemDefined };

    static std::shared_ptr<NSEvent> menuItemChosen(std::shared_ptr<NSMenuItem> item);
    static std::shared_ptr<NSEvent> menuWillOpen(std::shared_ptr<NSMenu> menu);
    static std::shared_ptr<NSEvent> systemDefined(std::function<void()> dispatch);

    Kind kind() const { return kind_; }

private:
    friend class NSApplication;
    NSEvent();
    Kind kind_ = Kind::SystemDefined;
    std::shared_ptr<NSMenuItem> item_;
    std::shared_ptr<NSMenu> menu_;
    std::function<void()> dispatch_;
};

class NSDate;  // only "no date" (do not wait) is used

class NSApplication final : public objc_object {
public:
    static NSApplication* sharedApplication();
    BOOL setActivationPolicy(NSApplicationActivationPolicy policy);
    NSApplicationActivationPolicy activationPolicy() const;
    void finishLaunching();
    BOOL isLaunched() const;
    // The oldest queued event, or none. A null date never waits; this
    // stand-in always behaves so.
    std::shared_ptr<NSEvent> nextEventMatchingMask(NSEventMask mask, NSDate* expiration, const char* mode, BOOL dequeue);
    // Any thread.
    void postEvent(std::shared_ptr<NSEvent> event, BOOL at_start);
    // Delivers one event: a chosen item sends its action to its target, a
    // menu about to open asks its delegate "menuNeedsUpdate:".
    void sendEvent(const std::shared_ptr<NSEvent>& event);
    // Calls the target's method for `action` with `sender`; false when the
    // target has none.
    BOOL sendAction(SEL action, id target, id sender);

    NSApplication();
};
