/*
 * A small Objective-C-style runtime: process-wide tables of selectors, classes and protocols
 * behind one mutex. Selectors are interned by name, so equal names give the same SEL pointer and
 * method maps can key on it. A class is allocated, given methods and protocols, then registered,
 * and objc_getClass finds it only after that. Method and protocol lookups walk the superclass
 * chain, and an object is only its isa pointer.
 */
#include "kx_platform/appkit/runtime.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct objc_selector {
    std::string name;
};

struct Protocol {
    std::string name;
};

// methods is keyed by SEL pointer, which works because sel_registerName interns names.
struct objc_class {
    std::string name;
    Class superclass = nullptr;
    std::map<SEL, IMP> methods;
    std::vector<Protocol*> protocols;
    // False from objc_allocateClassPair until objc_registerClassPair sets it.
    bool registered = false;
};

namespace {

// Classes, selectors and protocols live for the process, as in the real
// runtime; the tables only ever grow.
struct Runtime {
    // Guards the three tables and also every class's methods and protocols lists.
    std::mutex m;
    std::map<std::string, std::unique_ptr<objc_selector>, std::less<>> selectors;
    // std::less<> lets find take a string_view without building a std::string.
    std::map<std::string, std::unique_ptr<objc_class>, std::less<>> classes;  // allocated or registered
    std::map<std::string, std::unique_ptr<Protocol>, std::less<>> protocols;

    // Seeds NSObject as the root with no superclass, eight classes under it, and the NSObject and
    // NSMenuDelegate protocols. Any other protocol name yields nullptr.
    Runtime() {
        auto root = std::make_unique<objc_class>();
        root->name = "NSObject";
        root->registered = true;
        Class ns_object = root.get();
        classes.emplace(root->name, std::move(root));
        for (const char* name : {"NSApplication", "NSEvent", "NSImage", "NSMenu", "NSMenuItem", "NSStatusBar",
                                 "NSStatusBarButton", "NSStatusItem"}) {
            auto c = std::make_unique<objc_class>();
            c->name = name;
            c->superclass = ns_object;
            c->registered = true;
            classes.emplace(name, std::move(c));
        }
        for (const char* name : {"NSObject", "NSMenuDelegate"}) protocols.emplace(name, std::make_unique<Protocol>(Protocol{name}));
    }
};

Runtime& rt() {
    static Runtime r;
    return r;
}

}  // namespace

// Creates the selector on first use and returns that same pointer for every later call with an
// equal name.
SEL sel_registerName(const char* name) {
    auto& r = rt();
    std::lock_guard lock(r.m);
    auto it = r.selectors.find(std::string_view(name));
    if (it == r.selectors.end()) it = r.selectors.emplace(name, std::make_unique<objc_selector>(objc_selector{name})).first;
    return it->second.get();
}

const char* sel_getName(SEL sel) { return sel == nullptr ? "<null selector>" : sel->name.c_str(); }

// An allocated but unregistered class gives nullptr, as does an unknown name.
Class objc_getClass(const char* name) {
    auto& r = rt();
    std::lock_guard lock(r.m);
    auto it = r.classes.find(std::string_view(name));
    return it != r.classes.end() && it->second->registered ? it->second.get() : nullptr;
}

Class objc_allocateClassPair(Class superclass, const char* name, std::size_t) {
    auto& r = rt();
    std::lock_guard lock(r.m);
    // Any existing class of that name, registered or not, makes the allocation fail with nullptr.
    if (r.classes.count(std::string_view(name)) != 0) return nullptr;
    auto c = std::make_unique<objc_class>();
    c->name = name;
    c->superclass = superclass;
    Class out = c.get();
    r.classes.emplace(name, std::move(c));
    return out;
}

void objc_registerClassPair(Class cls) {
    std::lock_guard lock(rt().m);
    cls->registered = true;
}

const char* class_getName(Class cls) { return cls == nullptr ? "nil" : cls->name.c_str(); }
Class class_getSuperclass(Class cls) { return cls == nullptr ? nullptr : cls->superclass; }

// Returns NO and keeps the old implementation when this class already has the selector. Only this
// class is checked, so a subclass can still add a selector its superclass has.
BOOL class_addMethod(Class cls, SEL name, IMP imp, const char*) {
    std::lock_guard lock(rt().m);
    return cls->methods.emplace(name, imp).second;
}

Protocol* objc_getProtocol(const char* name) {
    auto& r = rt();
    std::lock_guard lock(r.m);
    auto it = r.protocols.find(std::string_view(name));
    return it == r.protocols.end() ? nullptr : it->second.get();
}

BOOL class_addProtocol(Class cls, Protocol* protocol) {
    std::lock_guard lock(rt().m);
    if (protocol == nullptr) return NO;
    // A protocol already on this class is not added twice; the call returns NO.
    if (std::find(cls->protocols.begin(), cls->protocols.end(), protocol) != cls->protocols.end()) return NO;
    cls->protocols.push_back(protocol);
    return YES;
}

BOOL class_conformsToProtocol(Class cls, Protocol* protocol) {
    std::lock_guard lock(rt().m);
    for (Class c = cls; c != nullptr; c = c->superclass)
        if (std::find(c->protocols.begin(), c->protocols.end(), protocol) != c->protocols.end()) return YES;
    return NO;
}

IMP class_getMethodImplementation(Class cls, SEL sel) {
    std::lock_guard lock(rt().m);
    // The nearest class defining the selector wins, so a subclass's method hides the superclass's.
    for (Class c = cls; c != nullptr; c = c->superclass) {
        auto it = c->methods.find(sel);
        if (it != c->methods.end()) return it->second;
    }
    return nullptr;
}

BOOL class_respondsToSelector(Class cls, SEL sel) { return class_getMethodImplementation(cls, sel) != nullptr; }

// The size argument is ignored; the object carries only isa.
id class_createInstance(Class cls, std::size_t) {
    if (cls == nullptr) return nullptr;
    auto* o = new objc_object;
    o->isa = cls;
    return o;
}

Class object_getClass(id obj) { return obj == nullptr ? nullptr : obj->isa; }
