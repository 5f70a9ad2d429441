// The module counter of the binary being compiled, and the counting every object made for a
// module does: each adds one to its module's ModuleCounter when made and takes it away as its
// last act, so that a module can tell when nothing it made is alive. A binary that makes
// objects names its counter by defining PLATFORM_MODULE_COUNTER (the build of each module
// does); without it, CurrentModule() is null and objects are counted for no module.
#pragma once

#include <atomic>

#include "Platform/abi.h"

#if defined(PLATFORM_MODULE_COUNTER)
extern "C" Platform::abi::ModuleCounter PLATFORM_MODULE_COUNTER;
#endif

namespace Platform::impl {

inline abi::ModuleCounter* CurrentModule() noexcept {
#if defined(PLATFORM_MODULE_COUNTER)
    return &PLATFORM_MODULE_COUNTER;
#else
    return nullptr;
#endif
}

inline void ModuleAddRef(abi::ModuleCounter* counter) noexcept {
    if (counter) std::atomic_ref<long>(counter->count).fetch_add(1, std::memory_order_relaxed);
}
inline void ModuleRelease(abi::ModuleCounter* counter) noexcept {
    if (counter) std::atomic_ref<long>(counter->count).fetch_sub(1, std::memory_order_release);
}
inline long ModuleCount(abi::ModuleCounter* counter) noexcept {
    return counter ? std::atomic_ref<long>(counter->count).load(std::memory_order_acquire) : 0;
}

}  // namespace Platform::impl
