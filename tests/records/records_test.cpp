// PersistentValue and PersistentState as an application makes and changes them: by
// activation through the platform.
#include <gtest/gtest.h>

#include "MorvaneData/Storage.h"
#include "support/Hresult.h"

using namespace MorvaneData::Storage;
using Platform::box_value;
using Platform::com_ptr;
using Platform::Object;
using Platform::String;
using Platform::unbox_value;
namespace pabi = Platform::abi;

namespace {

// Watches an object without keeping it alive.
class Weak {
public:
    explicit Weak(const Object& object) {
        auto source = object.pointer().try_as<pabi::IWeakReferenceSource>();
        EXPECT_TRUE(source);
        if (source) {
            EXPECT_EQ(source->GetWeakReference(m_ref.put()), pabi::S_OK);
        }
    }
    bool Alive() const {
        com_ptr<pabi::IInspectable> object;
        if (!m_ref || pabi::Failed(m_ref->Resolve(pabi::IID_IInspectable, object.put()))) return false;
        return static_cast<bool>(object);
    }

private:
    com_ptr<pabi::IWeakReference> m_ref;
};

// A class with members Id (key), Title, Age.
MetadataClass PersonClass() {
    MetadataClass person(u"Person");
    person.AddMember(u"System.Int64", u"Id", false, true, false);
    person.AddMember(u"System.String", u"Title", true, false, false);
    person.AddMember(u"System.Int32", u"Age", false, false, false);
    return person;
}

}  // namespace

TEST(PersistentValueConstruction, PlainActivationHoldsNothing) {
    PersistentValue value;
    ASSERT_TRUE(value);
    EXPECT_FALSE(value.Value());
    EXPECT_FALSE(value.Member());
    EXPECT_FALSE(value.Flag());
    EXPECT_EQ(Object(value).RuntimeClassName().ToUtf8(), "MorvaneData.Storage.PersistentValue");
}

TEST(PersistentValueConstruction, ThreeArgumentsWithNullsDifferFromTheDefaultOnlyByFlag) {
    for (bool flag : {false, true}) {
        PersistentValue value(MetadataMember(nullptr), flag, Object(nullptr));
        EXPECT_FALSE(value.Value());
        EXPECT_FALSE(value.Member());
        EXPECT_EQ(value.Flag(), flag);
    }
}

TEST(PersistentValueConstruction, ThreeArgumentsHoldTheGivenObjects) {
    MetadataMember age(u"System.Int32", u"Age", false, false, false);
    Object boxed = box_value(int32_t{41});
    PersistentValue value(age, true, boxed);
    EXPECT_TRUE(value.Member() == age);
    EXPECT_TRUE(value.Value() == boxed);
    EXPECT_TRUE(value.Flag());
}

TEST(PersistentValueProperties, RoundTripAndBackToNull) {
    PersistentValue value;
    MetadataMember title(u"System.String", u"Title", true, false, false);
    Object text = box_value(u"Dr.");
    value.Member(title);
    value.Value(text);
    value.Flag(true);
    EXPECT_TRUE(value.Member() == title);
    EXPECT_TRUE(value.Value() == text);
    EXPECT_EQ(unbox_value<String>(value.Value()).ToUtf8(), "Dr.");
    EXPECT_TRUE(value.Flag());

    value.Value(title);  // any object may be held, not only boxes
    EXPECT_TRUE(value.Value() == Object(title));
    value.Member(nullptr);
    value.Value(nullptr);
    value.Flag(false);
    EXPECT_FALSE(value.Member());
    EXPECT_FALSE(value.Value());
    EXPECT_FALSE(value.Flag());
}

TEST(PersistentValueLifetime, PuttingTheHeldObjectAgainKeepsItAlive) {
    PersistentValue value;
    Object boxed = box_value(int64_t{7});
    Weak watchBox(boxed);
    MetadataMember member(u"System.Int64", u"Id", false, true, false);
    Weak watchMember(member);
    value.Value(boxed);
    value.Member(member);
    boxed = nullptr;
    member = nullptr;

    for (int round = 0; round < 2; ++round) {
        Object held = value.Value();
        MetadataMember heldMember = value.Member();
        value.Value(held);
        value.Member(heldMember);
    }
    ASSERT_TRUE(watchBox.Alive());
    ASSERT_TRUE(watchMember.Alive());
    EXPECT_EQ(unbox_value<int64_t>(value.Value()), 7);
    EXPECT_EQ(value.Member().Name().ToUtf8(), "Id");
}

TEST(PersistentValueLifetime, ReleasesWhatItHeldWhenReplacedOrGone) {
    Object first = box_value(int32_t{1});
    MetadataMember member(u"System.Int32", u"Age", false, false, false);
    Weak watchFirst(first), watchMember(member);
    PersistentValue value(member, false, first);
    first = nullptr;
    member = nullptr;
    EXPECT_TRUE(watchFirst.Alive());
    value.Value(box_value(int32_t{2}));
    EXPECT_FALSE(watchFirst.Alive()) << "the replaced value leaked";
    EXPECT_TRUE(watchMember.Alive());
    value = nullptr;
    EXPECT_FALSE(watchMember.Alive()) << "the member leaked";
}

TEST(PersistentStateConstruction, ActivationWithoutAClassIsNotOffered) {
    EXPECT_HRESULT(pabi::E_NOTIMPL, Platform::ActivateInstance(String(u"MorvaneData.Storage.PersistentState")));
}

TEST(PersistentStateConstruction, NewStateOfAClass) {
    MetadataClass person = PersonClass();
    PersistentState state(person);
    EXPECT_EQ(state.Status(), 0);
    EXPECT_EQ(state.Id(), 0);
    EXPECT_TRUE(state.Metadata() == person);
    ASSERT_TRUE(state.Values());
    EXPECT_EQ(state.Values().Size(), 0u);
    EXPECT_FALSE(state.Values() == PersistentState(person).Values()) << "each state has a vector of its own";
    EXPECT_EQ(Object(state).RuntimeClassName().ToUtf8(), "MorvaneData.Storage.PersistentState");
}

TEST(PersistentStateConstruction, NullClassGivesAStateWithValuesButNoClass) {
    PersistentState state{MetadataClass(nullptr)};
    EXPECT_FALSE(state.Metadata());
    ASSERT_TRUE(state.Values());
    EXPECT_HRESULT(pabi::E_BOUNDS, state.AddValue(0, false, Object(nullptr)));
}

TEST(PersistentStateProperties, RoundTrip) {
    PersistentState state(PersonClass());
    for (int32_t status : {PersistentStatus::New, PersistentStatus::Modified, PersistentStatus::Deleted, PersistentStatus::Unchanged, -1}) {
        state.Status(status);
        EXPECT_EQ(state.Status(), status);
    }
    for (int32_t id : {1, -5, INT32_MAX, INT32_MIN}) {
        state.Id(id);
        EXPECT_EQ(state.Id(), id);
    }
    EXPECT_EQ(state.Status(), -1) << "Id and Status are separate";
    MetadataClass other(u"Other");
    state.Metadata(other);
    EXPECT_TRUE(state.Metadata() == other);
    auto values = Platform::Vector<PersistentValue>::Make();
    state.Values(values);
    EXPECT_TRUE(state.Values() == values);
    state.Metadata(nullptr);
    state.Values(nullptr);
    EXPECT_FALSE(state.Metadata());
    EXPECT_FALSE(state.Values());
}

TEST(PersistentStateProperties, ValuesIsTheVectorItself) {
    PersistentState state(PersonClass());
    auto values = state.Values();
    EXPECT_TRUE(values == state.Values());
    MetadataMember title(u"System.String", u"Title", true, false, false);
    values.Append(PersistentValue(title, false, box_value(u"Ms.")));
    EXPECT_EQ(state.Values().Size(), 1u);
    EXPECT_EQ(unbox_value<String>(state.FindValue(title).Value()).ToUtf8(), "Ms.");
}

TEST(PersistentStateLifetime, PuttingTheHeldObjectsAgainKeepsThemAlive) {
    PersistentState state(PersonClass());
    Weak watchClass(state.Metadata()), watchValues(Object::FromAbi(state.Values().abi()));
    for (int round = 0; round < 2; ++round) {
        MetadataClass cls = state.Metadata();
        auto values = state.Values();
        state.Metadata(cls);
        state.Values(values);
    }
    ASSERT_TRUE(watchClass.Alive());
    ASSERT_TRUE(watchValues.Alive());
    EXPECT_EQ(state.Metadata().Name().ToUtf8(), "Person");
    state.AddValue(0, false, box_value(int64_t{1}));
    EXPECT_EQ(state.Values().Size(), 1u);
    state = nullptr;
    EXPECT_FALSE(watchClass.Alive()) << "the class leaked";
    EXPECT_FALSE(watchValues.Alive()) << "the values leaked";
}

TEST(PersistentStateAddValue, AppendsAValueForTheMemberAtTheIndex) {
    MetadataClass person = PersonClass();
    PersistentState state(person);
    Object title = box_value(u"Dr.");
    state.AddValue(1, true, title);
    state.AddValue(2, false, Object(nullptr));
    auto values = state.Values();
    ASSERT_EQ(values.Size(), 2u);
    EXPECT_TRUE(values.GetAt(0).Member() == person.Members().GetAt(1)) << "the class's own member object";
    EXPECT_TRUE(values.GetAt(0).Flag());
    EXPECT_TRUE(values.GetAt(0).Value() == title);
    EXPECT_TRUE(values.GetAt(1).Member() == person.Members().GetAt(2));
    EXPECT_FALSE(values.GetAt(1).Flag());
    EXPECT_FALSE(values.GetAt(1).Value());
}

TEST(PersistentStateAddValue, IndexPastTheLastMemberFailsAndAppendsNothing) {
    PersistentState state(PersonClass());
    state.AddValue(0, false, box_value(int64_t{1}));
    for (uint32_t index : {3u, 4u, 0xFFFFFFFFu}) {
        EXPECT_HRESULT(pabi::E_BOUNDS, state.AddValue(index, false, box_value(int32_t{9})));
        EXPECT_EQ(state.Values().Size(), 1u) << index;
    }
}

TEST(PersistentStateAddValue, UsesTheClassAsItIsNow) {
    MetadataClass person = PersonClass();
    PersistentState state(person);
    EXPECT_HRESULT(pabi::E_BOUNDS, state.AddValue(3, false, Object(nullptr)));
    MetadataMember score = person.AddMember(u"System.Double", u"Score", true, false, false);
    state.AddValue(3, false, box_value(2.5));
    EXPECT_TRUE(state.Values().GetAt(0).Member() == score);

    MetadataClass other(u"Other");
    MetadataMember only = other.AddMember(u"System.Int32", u"Only", false, false, false);
    state.Metadata(other);
    state.AddValue(0, false, Object(nullptr));
    EXPECT_TRUE(state.Values().GetAt(1).Member() == only);
    EXPECT_HRESULT(pabi::E_BOUNDS, state.AddValue(1, false, Object(nullptr)));
}

TEST(PersistentStateAddValue, SameIndexTwiceAppendsTwoValuesAndFindValueGivesTheFirst) {
    MetadataClass person = PersonClass();
    PersistentState state(person);
    state.AddValue(2, false, box_value(int32_t{30}));
    state.AddValue(2, true, box_value(int32_t{31}));
    auto values = state.Values();
    ASSERT_EQ(values.Size(), 2u);
    EXPECT_FALSE(values.GetAt(0) == values.GetAt(1));
    PersistentValue found = state.FindValue(person.Members().GetAt(2));
    EXPECT_TRUE(found == values.GetAt(0));
    EXPECT_EQ(unbox_value<int32_t>(found.Value()), 30);
}

TEST(PersistentStateFindValue, MatchesByNameOrdinally) {
    MetadataClass person = PersonClass();
    PersistentState state(person);
    state.AddValue(0, false, box_value(int64_t{1}));
    state.AddValue(2, false, box_value(int32_t{30}));
    PersistentValue age = state.Values().GetAt(1);

    EXPECT_TRUE(state.FindValue(person.Members().GetAt(2)) == age);
    EXPECT_TRUE(state.FindValue(MetadataMember(u"System.String", u"Age", true, false, false)) == age)
        << "another member object with the same name";
    EXPECT_FALSE(state.FindValue(MetadataMember(u"System.Int32", u"age", false, false, false)));
    EXPECT_FALSE(state.FindValue(MetadataMember(u"System.Int32", u"Age ", false, false, false)));
    EXPECT_FALSE(state.FindValue(person.Members().GetAt(1))) << "Title has no value";
    EXPECT_FALSE(state.FindValue(MetadataMember(nullptr)));
}

TEST(PersistentStateFindValue, ValueWithoutAMemberMatchesNothing) {
    MetadataClass person = PersonClass();
    PersistentState state(person);
    state.Values().Append(PersistentValue());
    EXPECT_FALSE(state.FindValue(MetadataMember())) << "a nameless member does not match a value without member";
    state.AddValue(2, false, box_value(int32_t{30}));
    EXPECT_TRUE(state.FindValue(person.Members().GetAt(2)) == state.Values().GetAt(1)) << "the search goes on past it";
}

TEST(PersistentStateNullParts, NullValuesOrClassFailAddValueAndFindNothing) {
    MetadataClass person = PersonClass();
    MetadataMember id = person.Members().GetAt(0);

    PersistentState noValues(person);
    noValues.Values(nullptr);
    EXPECT_HRESULT(pabi::E_BOUNDS, noValues.AddValue(0, false, box_value(int64_t{1})));
    EXPECT_FALSE(noValues.Values());
    EXPECT_FALSE(noValues.FindValue(id));

    PersistentState noClass(person);
    noClass.Metadata(nullptr);
    EXPECT_HRESULT(pabi::E_BOUNDS, noClass.AddValue(0, false, box_value(int64_t{1})));
    EXPECT_EQ(noClass.Values().Size(), 0u);
    EXPECT_FALSE(noClass.FindValue(id));

    MetadataClass noMembers(u"Person");
    noMembers.Members(nullptr);
    PersistentState state(noMembers);
    EXPECT_HRESULT(pabi::E_BOUNDS, state.AddValue(0, false, Object(nullptr)));
    EXPECT_EQ(state.Values().Size(), 0u);
}
