// The component's two exports: the activation factory of a runtime class by name, and whether
// the module may be unloaded.
#include <string_view>

#include "Platform/implements.h"
#include "module/Factories.h"
#include "records/ResultInfo.h"

namespace {

using Platform::abi::HRESULT;

// The view borrows the string's own buffer, so it is good only while the caller keeps the string
// alive.
std::u16string_view ViewOf(Platform::abi::HSTRING name) noexcept {
    uint32_t length = 0;
    const char16_t* text = Platform::abi::WindowsGetStringRawBuffer(name, &length);
    return {text, length};
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetActivationFactory(Platform::abi::HSTRING className,
                                                                                  Platform::abi::IActivationFactory** factory) noexcept {
    using namespace MorvaneData::Storage::impl;
    if (!factory) return Platform::abi::E_POINTER;
    *factory = nullptr;
    // Whole names are compared, case included, and the first match wins. An unknown name leaves
    // the factory pointer null, as set above.
    std::u16string_view wanted = ViewOf(className);
    for (const Registration& entry : RegisteredClasses()) {
        if (wanted == entry.runtimeClassName) {
            return Invoke(NoCheck(), factory, [&] { return entry.makeFactory(); });
        }
    }
    return Platform::abi::CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() noexcept {
    using MorvaneData::Storage::impl::ResultInfo;
    // The shared objects are part of the module count, so idle means equal to their number, not
    // zero: with 2 of them, a count of 2 passes and 3 does not. The count alone does not settle
    // it, as the success result must be unused too.
    bool idle = Platform::impl::ModuleCount(&PLATFORM_MODULE_COUNTER) == ResultInfo::SharedObjectCount() &&
                ResultInfo::SuccessResultIsUnused();
    return idle ? Platform::abi::S_OK : Platform::abi::S_FALSE;
}
