// An object of the application's own, passed where the component expects one of its classes,
// is refused with E_INVALIDARG, even when its QueryInterface answers every interface id (the
// component's private identity query included) with itself.
#include <gtest/gtest.h>

#include "MorvaneData/Storage.h"
#include "Platform/implements.h"
#include "support/EngineFixture.h"
#include "support/Hresult.h"

using namespace MorvaneData::Storage;
using Platform::com_ptr;
namespace pabi = Platform::abi;
namespace sabi = MorvaneData::Storage::abi;

namespace {

// A MetadataClass that claims to be anything it is asked for.
class LyingClass final : public Platform::impl::Implements<LyingClass, sabi::IMetadataClass> {
public:
    static constexpr const char16_t* RuntimeClassName = u"MorvaneData.Storage.MetadataClass";

    LyingClass() : Implements(nullptr) {}

    // The requested id is ignored and the same pointer is returned for each one. AddRef is still
    // needed, because the caller releases whatever it gets from a successful query.
    pabi::HRESULT QueryInterface(const pabi::GUID&, void** out) noexcept override {
        AddRef();
        *out = static_cast<sabi::IMetadataClass*>(this);
        return pabi::S_OK;
    }
    pabi::HRESULT get_Name(pabi::HSTRING* value) noexcept override { return Empty(value); }
    pabi::HRESULT put_Name(pabi::HSTRING) noexcept override { return pabi::S_OK; }
    pabi::HRESULT get_Members(pabi::IVector<sabi::IMetadataMember*>** value) noexcept override { return Empty(value); }
    pabi::HRESULT put_Members(pabi::IVector<sabi::IMetadataMember*>*) noexcept override { return pabi::S_OK; }
    pabi::HRESULT AddMember(pabi::HSTRING, pabi::HSTRING, bool, bool, bool, sabi::IMetadataMember** member) noexcept override {
        return Empty(member);
    }
    pabi::HRESULT get_PrimaryKeyMember(sabi::IMetadataMember** value) noexcept override { return Empty(value); }

private:
    // Value-initialises the out slot, which gives null for an interface pointer or a string
    // handle, and reports success, so the getters look well behaved to their caller.
    template <class T> static pabi::HRESULT Empty(T* out) noexcept {
        *out = T{};
        return pabi::S_OK;
    }
};

// attach takes over the reference the new object starts with and adds none, so the returned
// MetadataClass is its only owner.
MetadataClass Liar() {
    auto* made = new LyingClass();
    return MetadataClass(com_ptr<sabi::IMetadataClass>::attach(made));
}

}  // namespace

using ForeignIdentity = MorvaneTest::AppDataTest;

TEST_F(ForeignIdentity, AClassAnsweringEveryInterfaceIsRefused) {
    Database db = Database::Create(u"foreign", DatabaseLocation::Local);
    MetadataClass liar = Liar();
    EXPECT_HRESULT(pabi::E_INVALIDARG, db.ReadData(u"select 1 as One", liar));
    // The expression covers both starting the operation and get(), so the refusal counts whichever
    // of the two raises it.
    EXPECT_HRESULT(pabi::E_INVALIDARG, db.ReadDataAsync(u"select 1 as One", liar).get());
    PersistentState state(MetadataClass(u"Real"));
    // The state is built on a genuine class and the setter accepts the foreign one. The refusal is
    // expected only when SaveChanges has to use it.
    state.Metadata(liar);
    state.Status(PersistentStatus::New);
    EXPECT_HRESULT(pabi::E_INVALIDARG, db.SaveChanges(Vector<PersistentState>::Make({state})));
    // The list takes the foreign object as well, and UpdateSchema is the call that must refuse it.
    // It stays in the list during the read that follows, which names no class and still has to
    // work.
    db.MetadataClasses().Append(liar);
    EXPECT_HRESULT(pabi::E_INVALIDARG, db.UpdateSchema());
    EXPECT_FALSE(db.ReadData(u"select 1 as One").HasError()) << "the Database still works";
    db.Close();
}
