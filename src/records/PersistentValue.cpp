/*
 * Carries a stored value's accessors across the binary interface. Getters and setters run the
 * header's C++ accessors inside Invoke, so any locking stays in the fields they call; only the
 * constructor fills those directly.
 */
#include "records/PersistentValue.h"

#include "records/RowBlock.h"
#include "base/Boundary.h"

namespace MorvaneData::Storage::impl {

using Platform::com_ptr;
using Platform::abi::HRESULT;
using Platform::abi::IInspectable;

// No other thread can reach the value yet: its fields are set without the guard.
PersistentValue::PersistentValue(abi::IMetadataMember* member, bool flag, IInspectable* value) {
    FillEmpty(com_ptr<abi::IMetadataMember>::wrap(member), flag, com_ptr<IInspectable>::wrap(value));
}

// Place() is this object's byte offset in its row block. 0 means it was allocated alone and is
// deleted; otherwise it is destroyed in place and gives back one hold on the block.
void PersistentValue::FinalRelease() noexcept { RowBlock::Free(this, Place()); }

HRESULT PersistentValue::get_Value(IInspectable** value) noexcept {
    return Invoke(this, value, [&] { return Value(); });
}
HRESULT PersistentValue::put_Value(IInspectable* value) noexcept {
    return Invoke(this, [&] { Value(value); });
}
HRESULT PersistentValue::get_Member(abi::IMetadataMember** value) noexcept {
    return Invoke(this, value, [&] { return Member(); });
}
HRESULT PersistentValue::put_Member(abi::IMetadataMember* value) noexcept {
    return Invoke(this, [&] { Member(value); });
}
HRESULT PersistentValue::get_Flag(bool* value) noexcept {
    return Invoke(this, value, [&] { return Flag(); });
}
HRESULT PersistentValue::put_Flag(bool value) noexcept {
    return Invoke(this, [&] { Flag(value); });
}

}  // namespace MorvaneData::Storage::impl
