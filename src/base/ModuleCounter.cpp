// The component's module counter. Every object the component makes counts in it (see
// ComponentObject), and the module may be unloaded only when no object but its own is left.
#include "Platform/implements.h"

Platform::abi::ModuleCounter PLATFORM_MODULE_COUNTER{0};
