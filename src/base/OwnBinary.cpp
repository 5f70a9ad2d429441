// Whether an address lies in the binary this code is linked into: the component's own classes
// have their vtables there, and no object made elsewhere can point into it by accident.
#include <dlfcn.h>

#include "base/ComponentObject.h"

namespace MorvaneData::Storage::impl::detail {

namespace {

const void* BaseOf(const void* address) noexcept {
    Dl_info info{};
    return dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}

}  // namespace

bool InOwnBinary(const void* address) noexcept {
    static const void* const own = BaseOf(reinterpret_cast<const void*>(&BaseOf));
    return own && BaseOf(address) == own;
}

}  // namespace MorvaneData::Storage::impl::detail
