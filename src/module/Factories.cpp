/*
 * Turns creation calls arriving over the ABI into new storage objects, and publishes the table
 * that leads from a runtime class name to its factory. A caller reads kRegistrations through
 * RegisteredClasses and runs an entry's Make, which builds a factory; that factory's methods then
 * construct the objects. The factories declare no fields of their own, so their calls need no
 * particular order. The creating work runs in lambdas handed to Invoke, because the ABI methods
 * are noexcept and an exception leaving one would end the process.
 */
#include "module/Factories.h"

#include <span>

#include "base/PrivateIids.h"
#include "engine/Database.h"
#include "metadata/MetadataClass.h"
#include "metadata/MetadataMember.h"
#include "records/NewStates.h"
#include "records/PersistentState.h"
#include "records/PersistentValue.h"
#include "records/ResultInfo.h"

namespace MorvaneData::Storage::impl {

namespace {

// Adds no interface and no Activate, so ActivateInstance takes its E_NOTIMPL branch: the class can
// be looked up by name but not constructed through here.
class ResultInfoFactory final : public ActivationFactory<ResultInfoFactory> {
public:
    // Names the factory object itself. The name that finds the factory is the one in
    // kRegistrations, without the "__" and "ActivationFactory" parts.
    static constexpr const char16_t* RuntimeClassName = u"MorvaneData.Storage.__ResultInfoActivationFactory";
    static constexpr Platform::abi::GUID ImplementationIid = PrivateIid::kResultInfoFactory;
};

using Platform::com_ptr;
using Platform::abi::HRESULT;
using Platform::abi::HSTRING;
using Platform::abi::IInspectable;

// Has no Activate, so a state cannot be made without its metadata. The two bulk entries differ
// only in the CellKinds they pass to Create.
class PersistentStateFactory final : public ActivationFactory<PersistentStateFactory, abi::IPersistentStateFactory,
                                                              abi::IPersistentStateFactory2, abi::IPersistentStateFactory3> {
public:
    static constexpr const char16_t* RuntimeClassName = u"MorvaneData.Storage.__PersistentStateActivationFactory";
    static constexpr Platform::abi::GUID ImplementationIid = PrivateIid::kPersistentStateFactory;

    HRESULT CreateInstance(abi::IMetadataClass* metadata, abi::IPersistentState** instance) noexcept override {
        // detach followed by attach hands over the one reference MakeNew returned, changing only
        // the pointer's type; attaching without the detach would release it twice.
        return Invoke(NoCheck(), instance,
                      [&] { return com_ptr<abi::IPersistentState>::attach(PersistentState::MakeNew(metadata).detach()); });
    }
    HRESULT CreateStates(abi::IMetadataClass* metadata, int32_t status, uint32_t memberCount, const uint32_t* memberIndexes,
                         uint32_t rowCount, const abi::StateCell* cells,
                         Platform::abi::IVector<abi::IPersistentState*>** states) noexcept override {
        // A DateTime cell, for example, is past String and so refused with E_INVALIDARG here,
        // while CreateStates2 takes it.
        return Create(metadata, status, memberCount, memberIndexes, rowCount, cells, CellKinds::UpToString, states);
    }
    HRESULT CreateStates2(abi::IMetadataClass* metadata, int32_t status, uint32_t memberCount, const uint32_t* memberIndexes,
                          uint32_t rowCount, const abi::StateCell* cells,
                          Platform::abi::IVector<abi::IPersistentState*>** states) noexcept override {
        return Create(metadata, status, memberCount, memberIndexes, rowCount, cells, CellKinds::Every, states);
    }

private:
    static HRESULT Create(abi::IMetadataClass* metadata, int32_t status, uint32_t memberCount, const uint32_t* memberIndexes,
                          uint32_t rowCount, const abi::StateCell* cells, CellKinds kinds,
                          Platform::abi::IVector<abi::IPersistentState*>** states) noexcept {
        return Invoke(NoCheck(), states, [&] {
            // Tested before the span is built, since a span over null with a nonzero count would
            // be read through a null pointer. A count of 3 with null indexes gives E_POINTER; a
            // count of 0 with null gives an empty span and goes on.
            if (memberCount > 0 && !memberIndexes)
                Platform::ThrowHResult(Platform::abi::E_POINTER, Platform::String(u"No member indexes were given."));
            return MakeNewStates(metadata, status, std::span<const uint32_t>(memberIndexes, memberCount), rowCount, cells, kinds);
        });
    }
};

class PersistentValueFactory final : public ActivationFactory<PersistentValueFactory, abi::IPersistentValueFactory> {
public:
    static constexpr const char16_t* RuntimeClassName = u"MorvaneData.Storage.__PersistentValueActivationFactory";
    static constexpr Platform::abi::GUID ImplementationIid = PrivateIid::kPersistentValueFactory;

    // ActivateInstance finds this by a requires test, so it must stay public and keep its name:
    // otherwise the test turns false and activation fails with E_NOTIMPL, with no compile error.
    // The cast through IPersistentValue settles which IInspectable base is returned.
    com_ptr<IInspectable> Activate() { return com_ptr<IInspectable>::attach(static_cast<abi::IPersistentValue*>(new PersistentValue())); }
    HRESULT CreateInstance(abi::IMetadataMember* member, bool flag, IInspectable* value,
                           abi::IPersistentValue** instance) noexcept override {
        return Invoke(NoCheck(), instance,
                      [&] { return com_ptr<abi::IPersistentValue>::attach(new PersistentValue(member, flag, value)); });
    }
};

class MetadataMemberFactory final : public ActivationFactory<MetadataMemberFactory, abi::IMetadataMemberFactory> {
public:
    static constexpr const char16_t* RuntimeClassName = u"MorvaneData.Storage.__MetadataMemberActivationFactory";
    static constexpr Platform::abi::GUID ImplementationIid = PrivateIid::kMetadataMemberFactory;

    com_ptr<IInspectable> Activate() { return com_ptr<IInspectable>::attach(static_cast<abi::IMetadataMember*>(new MetadataMember())); }
    // The two strings and the three flags each share a type, so swapping arguments still compiles;
    // the type name comes before the member name.
    HRESULT CreateInstance(HSTRING typeName, HSTRING name, bool isNullable, bool isPrimaryKey, bool isConcurrencyCheck,
                           abi::IMetadataMember** instance) noexcept override {
        return Invoke(NoCheck(), instance, [&] {
            // The caller owns the HSTRINGs, so the member gets copies. Copying inside the lambda
            // lets Invoke report a failed copy too.
            return com_ptr<abi::IMetadataMember>::attach(new MetadataMember(Platform::String::Copy(typeName), Platform::String::Copy(name),
                                                                            isNullable, isPrimaryKey, isConcurrencyCheck));
        });
    }
};

class MetadataClassFactory final : public ActivationFactory<MetadataClassFactory, abi::IMetadataClassFactory> {
public:
    static constexpr const char16_t* RuntimeClassName = u"MorvaneData.Storage.__MetadataClassActivationFactory";
    static constexpr Platform::abi::GUID ImplementationIid = PrivateIid::kMetadataClassFactory;

    HRESULT CreateInstance(HSTRING name, abi::IMetadataClass** instance) noexcept override {
        return Invoke(NoCheck(), instance,
                      [&] { return com_ptr<abi::IMetadataClass>::attach(new MetadataClass(Platform::String::Copy(name))); });
    }
};

class DatabaseFactory final : public ActivationFactory<DatabaseFactory, abi::IDatabaseStatics> {
public:
    static constexpr const char16_t* RuntimeClassName = u"MorvaneData.Storage.__DatabaseActivationFactory";
    static constexpr Platform::abi::GUID ImplementationIid = PrivateIid::kDatabaseFactory;

    HRESULT Create(HSTRING name, abi::DatabaseLocation location, abi::IDatabase** database) noexcept override {
        // Converts what Database::Create returns instead of attaching a raw new object as the
        // other factories do.
        return Invoke(NoCheck(), database,
                      [&] { return com_ptr<abi::IDatabase>(Database::Create(Platform::String::Copy(name), location)); });
    }
};

// Gives every factory type a maker of the same signature, so the table can hold plain function
// pointers. Each call makes a new factory, and attach adopts its first reference.
template <class F> Platform::com_ptr<Platform::abi::IActivationFactory> Make() {
    return Platform::com_ptr<Platform::abi::IActivationFactory>::attach(new F());
}

// A class missing here cannot be found through RegisteredClasses. All makers have one type, so the
// compiler does not notice a name paired with the wrong factory.
constexpr Registration kRegistrations[] = {
    {u"MorvaneData.Storage.ResultInfo", &Make<ResultInfoFactory>},
    {u"MorvaneData.Storage.PersistentState", &Make<PersistentStateFactory>},
    {u"MorvaneData.Storage.PersistentValue", &Make<PersistentValueFactory>},
    {u"MorvaneData.Storage.MetadataMember", &Make<MetadataMemberFactory>},
    {u"MorvaneData.Storage.MetadataClass", &Make<MetadataClassFactory>},
    {u"MorvaneData.Storage.Database", &Make<DatabaseFactory>},
};

}  // namespace

// The span views a constant array with static storage, so callers may keep it without copying
// while the module stays loaded.
std::span<const Registration> RegisteredClasses() noexcept { return kRegistrations; }

}  // namespace MorvaneData::Storage::impl
