/*
 * Builds the menu bar item and its menu on the main thread. One Objective-C class, registered at
 * runtime, provides the action methods and acts as delegate of the profile submenu. Its single
 * instance is the target of every item, and each method forwards to the loop's handler through
 * with_handler. add creates the item and stores it in the thread-local ITEM, and remove takes it
 * away again.
 */
#include "kx_engine/win/tray.hpp"

#include "kx_engine/win.hpp"

namespace kx_engine::win {

// Per thread: add sets it on the loop's thread, and set_tooltip and balloon read it there.
thread_local std::shared_ptr<NSStatusItem> ITEM;

namespace tray {
namespace {

SEL sel(const char* name) { return sel_registerName(name); }

// The one instance of the menu target; like every target it is not kept by
// the menus, so it lives for the process.
id menu_target() {
    // Created once from the runtime class and never released.
    static id target = class_createInstance(menu_target_class(), 0);
    return target;
}

void open_mixer(id, SEL, id) {
    with_handler([](Handler& h) { h.on_open_mixer(); });
}

void mark_problem(id, SEL, id) {
    with_handler([](Handler& h) { h.on_mark_problem(); });
}

void restart_audio(id, SEL, id) {
    with_handler([](Handler& h) { h.on_restart_audio(); });
}

// The flag is set even when the handler was busy, so the loop stops on its
// next pass whatever happened to on_quit.
void quit(id, SEL, id) {
    with_handler([](Handler& h) { h.on_quit(); });
    (STATE.quit != nullptr ? *STATE.quit : QUIT).store(true);
}

void load_profile(id, SEL, id sender) {
    auto* item = dynamic_cast<NSMenuItem*>(sender);
    if (item == nullptr) return;
    // The profile is identified by the menu item's title.
    const std::string name = item->title();
    with_handler([&](Handler& h) { h.on_load_profile(name); });
}

// Called as the menu delegate each time the Profiles submenu is about to open, so the list is
// rebuilt from the handler's current profiles.
void menu_needs_update(id, SEL, id sender) {
    auto* menu = dynamic_cast<NSMenu*>(sender);
    if (menu == nullptr) return;
    TrayProfiles profiles;
    // If the callback does not run, profiles stays empty and the submenu shows the disabled
    // placeholder.
    with_handler([&](Handler& h) { profiles = h.tray_profiles(); });
    menu->removeAllItems();
    if (profiles.names.empty()) {
        menu->addItemWithTitle("No profiles", nullptr, "")->setEnabled(NO);
        return;
    }
    for (const std::string& name : profiles.names) {
        auto item = menu->addItemWithTitle(name, sel("loadProfile:"), "");
        item->setTarget(menu_target());
        item->setEnabled(YES);
        NSControlStateValue state = NSControlStateValueOff;
        // The current profile is shown checked, or mixed when modified is set.
        if (profiles.current && *profiles.current == name)
            state = profiles.modified ? NSControlStateValueMixed : NSControlStateValueOn;
        item->setState(state);
    }
}

}  // namespace

Class menu_target_class() {
    // The lambda runs once, so the class is registered once. "v@:@" is the type encoding of a void
    // method that takes one object argument.
    static Class cls = [] {
        Class c = objc_allocateClassPair(objc_getClass("NSObject"), "LumentarisMenuTarget", 0);
        class_addProtocol(c, objc_getProtocol("NSObject"));
        class_addProtocol(c, objc_getProtocol("NSMenuDelegate"));
        class_addMethod(c, sel("openMixer:"), open_mixer, "v@:@");
        class_addMethod(c, sel("restartAudio:"), restart_audio, "v@:@");
        class_addMethod(c, sel("markProblem:"), mark_problem, "v@:@");
        class_addMethod(c, sel("quit:"), quit, "v@:@");
        class_addMethod(c, sel("loadProfile:"), load_profile, "v@:@");
        class_addMethod(c, sel("menuNeedsUpdate:"), menu_needs_update, "v@:@");
        objc_registerClassPair(c);
        return c;
    }();
    return cls;
}

void add() {
    NSApplication* app = NSApplication::sharedApplication();
    app->setActivationPolicy(NSApplicationActivationPolicyAccessory);  // no Dock icon
    // The accessory policy keeps the app out of the Dock; finishLaunching is needed because the
    // loop pumps events itself.
    app->finishLaunching();
    id target = menu_target();

    auto menu = std::make_shared<NSMenu>();
    menu->setAutoenablesItems(NO);
    auto action_item = [&](const char* title, const char* action) {
        menu->addItemWithTitle(title, sel(action), "")->setTarget(target);
    };
    action_item("Open mixer", "openMixer:");
    auto profiles = std::make_shared<NSMenu>();
    profiles->setAutoenablesItems(NO);
    // The submenu starts empty; menuNeedsUpdate: fills it whenever it opens.
    profiles->setDelegate(target);
    menu->addItemWithTitle("Profiles", nullptr, "")->setSubmenu(profiles);
    menu->addItem(NSMenuItem::separatorItem());
    action_item("Mark audio problem in the log", "markProblem:");
    action_item("Restart audio engine", "restartAudio:");
    menu->addItem(NSMenuItem::separatorItem());
    action_item("Quit Lumentaris", "quit:");

    auto item = NSStatusBar::systemStatusBar()->statusItemWithLength(NSVariableStatusItemLength);
    item->setMenu(menu);
    if (const auto& button = item->button()) {
        // Template images are tinted to match the menu bar; if the icon data cannot be decoded, a
        // text title stands in.
        if (auto image = NSImage::initWithData(icon_png())) {
            image->setSize({18, 18});
            image->setTemplate(YES);
            button->setImage(image);
        } else {
            button->setTitle("LM");
        }
        button->setToolTip("Lumentaris");
    }
    ITEM = std::move(item);
}

void remove() {
    // ITEM is emptied before the item is removed from the status bar.
    auto item = std::move(ITEM);
    ITEM.reset();
    if (item) NSStatusBar::systemStatusBar()->removeStatusItem(item);
}

}  // namespace tray
}  // namespace kx_engine::win
