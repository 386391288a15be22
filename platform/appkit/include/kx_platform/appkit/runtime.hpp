#pragma once
// The object runtime: classes made and registered at run time, selectors,
// protocols, and method look-up. Every method of this stand-in has the one
// shape the engine registers: one object argument, no result.
#include <cstddef>

struct objc_class;
struct objc_selector;
struct Protocol;

// The root of every object. Virtual so that the AppKit classes can be told
// apart from a plain `id`.
struct objc_object {
    objc_class* isa = nullptr;
    virtual ~objc_object() = default;
};

using Class = objc_class*;
using id = objc_object*;
using SEL = const objc_selector*;
using IMP = void (*)(id self, SEL cmd, id arg);
using BOOL = bool;
inline constexpr BOOL YES = true;
inline constexpr BOOL NO = false;

// The one selector of a name; the same name always gives the same selector.
SEL sel_registerName(const char* name);
const char* sel_getName(SEL sel);

// A registered class by name: "NSObject" and the AppKit classes exist from
// the start; none for an unknown name.
Class objc_getClass(const char* name);
// A new class under construction; none when the name is already taken.
Class objc_allocateClassPair(Class superclass, const char* name, std::size_t extra_bytes);
// Makes the class visible to objc_getClass.
void objc_registerClassPair(Class cls);
const char* class_getName(Class cls);
Class class_getSuperclass(Class cls);

// False when the class already has a method of that selector.
BOOL class_addMethod(Class cls, SEL name, IMP imp, const char* types);
// A protocol by name ("NSObject", "NSMenuDelegate"); none for others.
Protocol* objc_getProtocol(const char* name);
// False when the class already adopts it.
BOOL class_addProtocol(Class cls, Protocol* protocol);
BOOL class_conformsToProtocol(Class cls, Protocol* protocol);
// The method of `sel` in the class or its superclasses; none when missing.
IMP class_getMethodImplementation(Class cls, SEL sel);
BOOL class_respondsToSelector(Class cls, SEL sel);

// `alloc`: a new instance of a registered class, owned by the caller (the
// runtime never frees it; ours live for the process).
id class_createInstance(Class cls, std::size_t extra_bytes);
Class object_getClass(id obj);
