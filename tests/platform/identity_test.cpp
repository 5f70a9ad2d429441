// Every interface an object answers leads back to the one object: the interfaces a platform
// object keeps outside its own layout (the weak reference source, a box's IStringable) answer
// QueryInterface with the object's identity and keep the object alive while they are held.
#include <gtest/gtest.h>

#include "Platform/Platform.h"
#include "Platform/implements.h"

#include <functional>
#include <string>
#include <vector>

namespace {

namespace abi = Platform::abi;
using Platform::com_ptr;

// One row of the parameterized tests. The counter is passed to make rather than captured, so each
// test can hand in a fresh one and expect it back at zero.
struct IdentityCase {
    const char* name;
    std::function<com_ptr<abi::IInspectable>(abi::ModuleCounter*)> make;
    std::vector<abi::GUID> interfaces;
};

// EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a failed
// creation the box may be null, which the identity test's ASSERT_TRUE(object) catches.
com_ptr<abi::IInspectable> MakeBox(const abi::BoxPayload& payload, abi::ModuleCounter* owner) {
    com_ptr<abi::IInspectable> box;
    EXPECT_EQ(abi::PlatformCreateBox(&payload, owner, box.put()), abi::S_OK);
    return box;
}

// The payloads are captured by copy because the lambdas run long after this function's locals are
// gone.
std::vector<IdentityCase> Cases() {
    abi::BoxPayload number{};
    number.type = abi::TypeCode::Int32;
    number.int32 = 42;
    abi::BoxPayload guid{};
    guid.type = abi::TypeCode::Guid;
    guid.guid = abi::IID_IStringable;
    const abi::GUID vectorIid = abi::iid_v<abi::IVector<abi::IInspectable*>>;
    return {
        {"small box",
         [=](abi::ModuleCounter* owner) { return MakeBox(number, owner); },
         {abi::IID_IInspectable, abi::IID_IPropertyValue, abi::IID_IStringable, abi::IID_IWeakReferenceSource}},
        {"large box",
         [=](abi::ModuleCounter* owner) { return MakeBox(guid, owner); },
         {abi::IID_IInspectable, abi::IID_IPropertyValue, abi::IID_IStringable, abi::IID_IWeakReferenceSource}},
        {"vector",
         [](abi::ModuleCounter* owner) {
             com_ptr<abi::IInspectable> vector;
             EXPECT_EQ(abi::PlatformCreateVector(&abi::IID_IInspectable, owner, vector.put()), abi::S_OK);
             return vector;
         },
         {abi::IID_IInspectable, vectorIid, abi::IID_IWeakReferenceSource}},
    };
}

com_ptr<abi::IUnknown> IdentityOf(abi::IUnknown* object) {
    com_ptr<abi::IUnknown> identity;
    EXPECT_EQ(object->QueryInterface(abi::IID_IUnknown, identity.put_void()), abi::S_OK);
    return identity;
}

class ObjectIdentity : public ::testing::TestWithParam<IdentityCase> {};

// Tries the interfaces in ordered pairs: a box lists four, so it gets 4 direct queries and 16 from
// one answered interface to another, itself included.
TEST_P(ObjectIdentity, EveryInterfaceAnswersTheObjectsIdentityAndInterfaces) {
    abi::ModuleCounter counter{0};
    com_ptr<abi::IInspectable> object = GetParam().make(&counter);
    ASSERT_TRUE(object);
    com_ptr<abi::IUnknown> identity = IdentityOf(object.get());
    for (const abi::GUID& iid : GetParam().interfaces) {
        com_ptr<abi::IUnknown> answered;
        ASSERT_EQ(object->QueryInterface(iid, answered.put_void()), abi::S_OK) << std::hex << iid.Data1;
        EXPECT_EQ(IdentityOf(answered.get()).get(), identity.get()) << std::hex << iid.Data1;
        for (const abi::GUID& other : GetParam().interfaces) {
            com_ptr<abi::IUnknown> again;
            EXPECT_EQ(answered->QueryInterface(other, again.put_void()), abi::S_OK) << std::hex << iid.Data1 << " -> " << other.Data1;
        }
    }
    // The loop's pointers are already out of scope, so these two are the last references. Both
    // must go before the count is read, or it could not be zero.
    identity = nullptr;
    object = nullptr;
    EXPECT_EQ(Platform::impl::ModuleCount(&counter), 0);
}

// Held alone, any interface keeps the object alive; once it goes, so does the object.
TEST_P(ObjectIdentity, AnyInterfaceHeldAloneKeepsTheObjectAlive) {
    for (const abi::GUID& iid : GetParam().interfaces) {
        abi::ModuleCounter counter{0};
        com_ptr<abi::IInspectable> object = GetParam().make(&counter);
        com_ptr<abi::IWeakReference> weak;
        // The weak reference is taken while the object is surely alive. The source that try_as
        // returns is a temporary that ends with this statement, so it cannot be what keeps the
        // object alive below.
        ASSERT_EQ(object.try_as<abi::IWeakReferenceSource>()->GetWeakReference(weak.put()), abi::S_OK);
        com_ptr<abi::IUnknown> held;
        ASSERT_EQ(object->QueryInterface(iid, held.put_void()), abi::S_OK);
        object = nullptr;

        com_ptr<abi::IInspectable> resolved;
        ASSERT_EQ(weak->Resolve(abi::IID_IInspectable, resolved.put()), abi::S_OK);
        EXPECT_TRUE(resolved) << std::hex << iid.Data1;
        // A resolved pointer is a strong reference too. If it were kept, the object would outlive
        // held and the second Resolve would still find it.
        resolved = nullptr;
        held = nullptr;
        // For a dead object Resolve still succeeds and reports the loss through a null pointer, so
        // both the result and the pointer are checked.
        ASSERT_EQ(weak->Resolve(abi::IID_IInspectable, resolved.put()), abi::S_OK);
        EXPECT_FALSE(resolved) << std::hex << iid.Data1;
        weak = nullptr;
        EXPECT_EQ(Platform::impl::ModuleCount(&counter), 0) << std::hex << iid.Data1;
    }
}

INSTANTIATE_TEST_SUITE_P(PlatformObjects, ObjectIdentity, ::testing::ValuesIn(Cases()), [](const auto& info) {
    // GoogleTest accepts only letters, digits and underscores in parameter names, so "small box"
    // becomes "small_box".
    std::string name = info.param.name;
    for (char& c : name)
        if (c == ' ') c = '_';
    return name;
});

}  // namespace
