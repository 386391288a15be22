// The plug-in's one exported symbol, named in the bundle's Info.plist.
#include "lumentaris_cables/driver.hpp"

extern "C" __attribute__((visibility("default"))) void* LumentarisCablesFactory(CFAllocatorRef, CFUUIDRef) {
    // Whatever type is asked for, the server gets the one driver reference.
    return lumentaris_cables::Driver::process().ref();
}
