// Desktop window modules that the program must refuse, for the loader's
// tests: one of the next interface version and, built with
// TEVLO_WITHOUT_ENTRY, one without the entry.
#include "desktop/module_abi.h"

#ifndef TEVLO_WITHOUT_ENTRY
namespace {
const tevlo_desktop_module kNextVersion{TEVLO_DESKTOP_ABI_VERSION + 1, sizeof(tevlo_desktop_module), nullptr,
                                        nullptr, nullptr, nullptr, nullptr};
}  // namespace

extern "C" __attribute__((visibility("default"))) const tevlo_desktop_module* tevlo_desktop_module_entry() {
    return &kNextVersion;
}
#else
extern "C" __attribute__((visibility("default"))) int tevlo_desktop_something_else() { return 0; }
#endif
