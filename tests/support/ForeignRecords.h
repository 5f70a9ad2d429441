// A value, a vector and a state of the application's own rather than the component's: the
// component reads them through their interfaces only.
#pragma once

#include <utility>
#include <vector>

#include "MorvaneData/Storage.h"
#include "Platform/implements.h"

namespace MorvaneTest {

// A value holding a box, with no member; read-only.
class ForeignValue final : public Platform::impl::Implements<ForeignValue, MorvaneData::Storage::abi::IPersistentValue> {
    using HRESULT = Platform::abi::HRESULT;

public:
    static constexpr const char16_t* RuntimeClassName = u"Test.ForeignValue";
    // The constructor is private, so an object is made only here and goes straight into a handle.
    // attach takes over the reference the new object starts with instead of adding one, so the
    // object goes away with its last handle.
    static MorvaneData::Storage::PersistentValue Make(Platform::Object value) {
        return MorvaneData::Storage::PersistentValue(
            Platform::com_ptr<MorvaneData::Storage::abi::IPersistentValue>::attach(new ForeignValue(std::move(value))));
    }
    // detach gives the temporary pointer's reference to the caller, who has to release it; m_value
    // keeps its own, so the box can be asked for again.
    HRESULT get_Value(Platform::abi::IInspectable** value) noexcept override {
        *value = Platform::com_ptr<Platform::abi::IInspectable>(m_value.pointer()).detach();
        return Platform::abi::S_OK;
    }
    // Setters refuse with an error code and change nothing. They cannot throw: the methods are
    // noexcept, and an exception would end the process.
    HRESULT put_Value(Platform::abi::IInspectable*) noexcept override { return Platform::abi::E_NOTIMPL; }
    // Succeeds with a null member, so a reader must check the pointer as well as the result.
    HRESULT get_Member(MorvaneData::Storage::abi::IMetadataMember** member) noexcept override {
        *member = nullptr;
        return Platform::abi::S_OK;
    }
    HRESULT put_Member(MorvaneData::Storage::abi::IMetadataMember*) noexcept override { return Platform::abi::E_NOTIMPL; }
    HRESULT get_Flag(bool* flag) noexcept override {
        *flag = false;
        return Platform::abi::S_OK;
    }
    HRESULT put_Flag(bool) noexcept override { return Platform::abi::E_NOTIMPL; }

private:
    explicit ForeignValue(Platform::Object value) : Implements(nullptr), m_value(std::move(value)) {}
    // Set only by the constructor, so each get_Value gives the same box.
    Platform::Object m_value;
};

// A read-only vector over a list of handles (PersistentValue, PersistentState, ...).
template <class T> class ForeignVector final
    : public Platform::impl::Implements<ForeignVector<T>, Platform::abi::IVector<typename T::abi_type*>> {
    using HRESULT = Platform::abi::HRESULT;
    using Element = typename T::abi_type*;

public:
    // The same name whatever T is, so it does not tell a vector of values from one of states.
    static constexpr const char16_t* RuntimeClassName = u"Test.ForeignVector";
    // T must be a handle type with an abi_type and a pointer() method, which the element type and
    // GetAt rely on. The handles in items keep their objects alive as long as the vector lives.
    static Platform::Vector<T> Make(std::vector<T> items) {
        return Platform::Vector<T>(Platform::com_ptr<Platform::abi::IVector<Element>>::attach(new ForeignVector(std::move(items))));
    }
    HRESULT GetAt(uint32_t index, Element* item) noexcept override {
        // With two items, indexes 0 and 1 work and 2 gives E_BOUNDS; an empty vector refuses even
        // 0. item is not written on failure, so the caller must not read it then.
        if (index >= m_items.size()) return Platform::abi::E_BOUNDS;
        *item = Platform::com_ptr<typename T::abi_type>(m_items[index].pointer()).detach();
        return Platform::abi::S_OK;
    }
    HRESULT get_Size(uint32_t* size) noexcept override {
        *size = static_cast<uint32_t>(m_items.size());
        return Platform::abi::S_OK;
    }
    // From here on everything is refused, which leaves get_Size and GetAt as the only way to read
    // the items.
    HRESULT GetView(Platform::abi::IVectorView<Element>**) noexcept override { return Platform::abi::E_NOTIMPL; }
    HRESULT IndexOf(Element, uint32_t*, bool*) noexcept override { return Platform::abi::E_NOTIMPL; }
    HRESULT SetAt(uint32_t, Element) noexcept override { return Platform::abi::E_NOTIMPL; }
    HRESULT InsertAt(uint32_t, Element) noexcept override { return Platform::abi::E_NOTIMPL; }
    HRESULT RemoveAt(uint32_t) noexcept override { return Platform::abi::E_NOTIMPL; }
    HRESULT Append(Element) noexcept override { return Platform::abi::E_NOTIMPL; }
    HRESULT RemoveAtEnd() noexcept override { return Platform::abi::E_NOTIMPL; }
    HRESULT Clear() noexcept override { return Platform::abi::E_NOTIMPL; }
    // A reader that fetches in bulk gets an error here and has to go item by item.
    HRESULT GetMany(uint32_t, uint32_t, Element*, uint32_t*) noexcept override { return Platform::abi::E_NOTIMPL; }
    HRESULT ReplaceAll(uint32_t, Element*) noexcept override { return Platform::abi::E_NOTIMPL; }

private:
    // The base class depends on T, so its name is not found unqualified and needs ForeignVector::
    // in front, unlike in the two classes that are not templates.
    explicit ForeignVector(std::vector<T> items) : ForeignVector::Implements(nullptr), m_items(std::move(items)) {}
    // Not changed after construction, so a size once read stays right for later GetAt calls.
    std::vector<T> m_items;
};

// A state of a class with a values vector, both given; read-only.
class ForeignState final : public Platform::impl::Implements<ForeignState, MorvaneData::Storage::abi::IPersistentState> {
    using HRESULT = Platform::abi::HRESULT;
    using ValueVector = Platform::abi::IVector<MorvaneData::Storage::abi::IPersistentValue*>;

public:
    static constexpr const char16_t* RuntimeClassName = u"Test.ForeignState";
    // Records are built from the inside out: values first, then a vector of them, then the state.
    // The vector may be a ForeignVector or any other implementation, since it is held through its
    // interface.
    static MorvaneData::Storage::PersistentState Make(MorvaneData::Storage::MetadataClass metadata,
                                                      Platform::Vector<MorvaneData::Storage::PersistentValue> values) {
        return MorvaneData::Storage::PersistentState(Platform::com_ptr<MorvaneData::Storage::abi::IPersistentState>::attach(
            new ForeignState(std::move(metadata), std::move(values))));
    }
    HRESULT get_Status(int32_t* value) noexcept override {
        *value = 0;
        return Platform::abi::S_OK;
    }
    HRESULT put_Status(int32_t) noexcept override { return Platform::abi::E_NOTIMPL; }
    HRESULT get_Metadata(MorvaneData::Storage::abi::IMetadataClass** value) noexcept override {
        *value = Platform::com_ptr<MorvaneData::Storage::abi::IMetadataClass>(m_metadata.pointer()).detach();
        return Platform::abi::S_OK;
    }
    HRESULT put_Metadata(MorvaneData::Storage::abi::IMetadataClass*) noexcept override { return Platform::abi::E_NOTIMPL; }
    // Hands out the very vector given to Make, not a copy, so callers share it with this state.
    HRESULT get_Values(ValueVector** value) noexcept override {
        *value = Platform::com_ptr<ValueVector>::wrap(m_values.abi()).detach();
        return Platform::abi::S_OK;
    }
    HRESULT put_Values(ValueVector*) noexcept override { return Platform::abi::E_NOTIMPL; }
    // The same 0 for every ForeignState, so the id cannot tell two of them apart.
    HRESULT get_Id(int32_t* value) noexcept override {
        *value = 0;
        return Platform::abi::S_OK;
    }
    HRESULT put_Id(int32_t) noexcept override { return Platform::abi::E_NOTIMPL; }
    HRESULT AddValue(uint32_t, bool, Platform::abi::IInspectable*) noexcept override { return Platform::abi::E_NOTIMPL; }
    // Leaves the out pointer unwritten. A reader has to walk get_Values itself instead of asking
    // the state to search.
    HRESULT FindValue(MorvaneData::Storage::abi::IMetadataMember*, MorvaneData::Storage::abi::IPersistentValue**) noexcept override {
        return Platform::abi::E_NOTIMPL;
    }

private:
    ForeignState(MorvaneData::Storage::MetadataClass metadata, Platform::Vector<MorvaneData::Storage::PersistentValue> values)
        : Implements(nullptr), m_metadata(std::move(metadata)), m_values(std::move(values)) {}
    // Both handles are set once by the constructor and keep the class and the vector alive as long
    // as the state.
    MorvaneData::Storage::MetadataClass m_metadata;
    Platform::Vector<MorvaneData::Storage::PersistentValue> m_values;
};

}  // namespace MorvaneTest
