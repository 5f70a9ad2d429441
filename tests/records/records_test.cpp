// PersistentValue and PersistentState as an application makes and changes them: by
// activation through the platform.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneData/Storage.h"
#include "support/Hresult.h"

using namespace MorvaneData::Storage;
using Platform::box_value;
using Platform::com_ptr;
using Platform::Object;
using Platform::String;
using Platform::unbox_value;
namespace pabi = Platform::abi;
namespace sabi = MorvaneData::Storage::abi;

namespace {

// Watches an object without keeping it alive.
class Weak {
public:
    // The strong pointers used here go at the end of the constructor, so the watch adds nothing to
    // the object's lifetime. An object without weak reference support fails the expectation and
    // leaves m_ref null, which Alive reports as gone; without that failure, a later check that
    // something was released would pass for the wrong reason.
    explicit Weak(const Object& object) {
        auto source = object.pointer().try_as<pabi::IWeakReferenceSource>();
        EXPECT_TRUE(source);
        // The expectation above does not stop the constructor, so the pointer is tested again
        // before it is used.
        if (source) {
            EXPECT_EQ(source->GetWeakReference(m_ref.put()), pabi::S_OK);
        }
    }
    // Resolving takes a strong reference that is dropped again on return, so asking does not
    // prolong the object's life. A failed resolve and one that succeeds with a null object both
    // count as gone.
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
    // The order of these calls fixes the indexes the tests pass to AddValue: Id is 0, Title 1 and
    // Age 2, so 3 is the first index out of bounds.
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

// The typed nulls matter: MetadataMember(nullptr) is an empty wrapper, while MetadataMember()
// would activate a real member without a name. With flag false the result matches a default value,
// with true it differs in Flag alone.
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
    // Comparing wrappers compares object identity, not contents, so this and the next check show
    // that the very objects passed in are held.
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
    // The nulls are put after real objects were held, so the setters have to clear what is there
    // and not just fill an empty value.
    value.Member(nullptr);
    value.Value(nullptr);
    value.Flag(false);
    EXPECT_FALSE(value.Member());
    EXPECT_FALSE(value.Value());
    EXPECT_FALSE(value.Flag());
}

// Putting back the object already held must leave its reference count as it was. A setter that
// released the old object without counting the new one would leave only the locals holding it, and
// it would be freed when they go at the end of a round.
TEST(PersistentValueLifetime, PuttingTheHeldObjectAgainKeepsItAlive) {
    PersistentValue value;
    Object boxed = box_value(int64_t{7});
    Weak watchBox(boxed);
    MetadataMember member(u"System.Int64", u"Id", false, true, false);
    Weak watchMember(member);
    value.Value(boxed);
    value.Member(member);
    // From here the value is the sole owner, so the watches tell about its references and not
    // about the test's own.
    boxed = nullptr;
    member = nullptr;

    for (int round = 0; round < 2; ++round) {
        Object held = value.Value();
        MetadataMember heldMember = value.Member();
        value.Value(held);
        value.Member(heldMember);
    }
    // These stop the test on failure, since the reads below would otherwise work on objects that
    // are gone.
    ASSERT_TRUE(watchBox.Alive());
    ASSERT_TRUE(watchMember.Alive());
    EXPECT_EQ(unbox_value<int64_t>(value.Value()), 7);
    EXPECT_EQ(value.Member().Name().ToUtf8(), "Id");
}

// The test gives up its own references first, so each later change of a watch comes from the
// value: replacing the box frees the old box but not the member, and dropping the value frees the
// member.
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

// A state is made from a class through the constructor that takes one; plain activation by name
// has no class to give and fails with E_NOTIMPL.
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
    // Both vectors are empty, so they differ by identity alone. A vector shared between states
    // would let a value added to one show up in the other.
    EXPECT_FALSE(state.Values() == PersistentState(person).Values()) << "each state has a vector of its own";
    EXPECT_EQ(Object(state).RuntimeClassName().ToUtf8(), "MorvaneData.Storage.PersistentState");
}

TEST(PersistentStateConstruction, NullClassGivesAStateWithValuesButNoClass) {
    // The null has to be typed as a class: a bare nullptr would give an empty PersistentState
    // wrapper and no object at all.
    PersistentState state{MetadataClass(nullptr)};
    EXPECT_FALSE(state.Metadata());
    ASSERT_TRUE(state.Values());
    // Without a class no index is in range, so even 0 fails with the code of an index past the
    // end, not with E_POINTER.
    EXPECT_HRESULT(pabi::E_BOUNDS, state.AddValue(0, false, Object(nullptr)));
}

TEST(PersistentStateProperties, RoundTrip) {
    PersistentState state(PersonClass());
    // The list ends with -1 on purpose: that status must still be there after the loop over ids
    // below, whose own last value is INT32_MIN.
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
    // The value is appended past AddValue, with a member object that is not in the class's own
    // vector. FindValue still finds it, because it looks at the members the values hold and
    // compares names.
    values.Append(PersistentValue(title, false, box_value(u"Ms.")));
    EXPECT_EQ(state.Values().Size(), 1u);
    EXPECT_EQ(unbox_value<String>(state.FindValue(title).Value()).ToUtf8(), "Ms.");
}

TEST(PersistentStateLifetime, PuttingTheHeldObjectsAgainKeepsThemAlive) {
    PersistentState state(PersonClass());
    // The class made by PersonClass is held by the state alone here. The temporary wrapper from
    // Values() lives until the watch is built, so its raw pointer stays good that long.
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
    // AddValue needs both the class and the vector, so this call shows that the two are still
    // usable and not just alive.
    state.AddValue(0, false, box_value(int64_t{1}));
    EXPECT_EQ(state.Values().Size(), 1u);
    // The locals of the loop are gone, so the state holds the last references and both objects
    // must go with it.
    state = nullptr;
    EXPECT_FALSE(watchClass.Alive()) << "the class leaked";
    EXPECT_FALSE(watchValues.Alive()) << "the values leaked";
}

TEST(PersistentStateAddValue, AppendsAValueForTheMemberAtTheIndex) {
    MetadataClass person = PersonClass();
    PersistentState state(person);
    Object title = box_value(u"Dr.");
    // The index picks a member of the class, not a place among the values: member 1 lands at
    // position 0 and member 2 at position 1. A null object still appends a value, one that holds
    // null.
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
    // The class has three members, so 3 is the first index past the end. The largest uint32_t
    // catches a bound check that adds one to the index, as the sum would wrap round to 0. One
    // value is already there, which makes an unwanted append show as a size of 2.
    for (uint32_t index : {3u, 4u, 0xFFFFFFFFu}) {
        EXPECT_HRESULT(pabi::E_BOUNDS, state.AddValue(index, false, box_value(int32_t{9})));
        EXPECT_EQ(state.Values().Size(), 1u) << index;
    }
}

TEST(PersistentStateAddValue, UsesTheClassAsItIsNow) {
    MetadataClass person = PersonClass();
    PersistentState state(person);
    // The same index fails here and works two lines on, once the fourth member exists, so the
    // bound has to come from the class at the time of the call and not from when the state was
    // made.
    EXPECT_HRESULT(pabi::E_BOUNDS, state.AddValue(3, false, Object(nullptr)));
    MetadataMember score = person.AddMember(u"System.Double", u"Score", true, false, false);
    state.AddValue(3, false, box_value(2.5));
    EXPECT_TRUE(state.Values().GetAt(0).Member() == score);

    MetadataClass other(u"Other");
    MetadataMember only = other.AddMember(u"System.Int32", u"Only", false, false, false);
    state.Metadata(other);
    state.AddValue(0, false, Object(nullptr));
    // The new value stands at position 1, after the one added under the first class. Index 1 then
    // fails although Person has four members, since the class set last is the one that counts.
    EXPECT_TRUE(state.Values().GetAt(1).Member() == only);
    EXPECT_HRESULT(pabi::E_BOUNDS, state.AddValue(1, false, Object(nullptr)));
}

// Whoever holds the class's Members vector may change it: AddValue reads the members as they
// are at each call, after a look-up made before the vector was handed out as well.
TEST(PersistentStateAddValue, FollowsChangesMadeThroughTheMembersVectorAndAReplacedOne) {
    MetadataClass person = PersonClass();
    PersistentState state(person);
    // This look-up comes before Members() is called, so that anything remembered from it would be
    // out of date after the changes below.
    state.AddValue(1, false, Object(nullptr));
    auto members = person.Members();
    MetadataMember nick(u"System.String", u"Nick", true, false, false);
    members.SetAt(1, nick);
    // The members are now Id and Nick: index 1 gives Nick, and index 2, which was Age, is past the
    // end.
    members.RemoveAt(2);
    state.AddValue(1, false, Object(nullptr));
    EXPECT_TRUE(state.Values().GetAt(1).Member() == nick);
    EXPECT_HRESULT(pabi::E_BOUNDS, state.AddValue(2, false, Object(nullptr)));

    auto other = Platform::Vector<MetadataMember>::Make();
    MetadataMember only(u"System.Int32", u"Only", false, false, false);
    other.Append(only);
    person.Members(other);
    state.AddValue(0, false, Object(nullptr));
    // Position 2 is the third successful AddValue; the failing call between them appended nothing.
    EXPECT_TRUE(state.Values().GetAt(2).Member() == only);
    EXPECT_HRESULT(pabi::E_BOUNDS, state.AddValue(1, false, Object(nullptr)));
}

// AddValue neither overwrites nor rejects a second value for a member. FindValue goes through the
// values in order and stops at the first match, so it gives the box with 30 and not the one with
// 31.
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
    // The declared type differs as well, String against Int32, so neither the type nor the
    // object's identity takes part in the match. The next two look-ups show that case and a
    // trailing space do.
    EXPECT_TRUE(state.FindValue(MetadataMember(u"System.String", u"Age", true, false, false)) == age)
        << "another member object with the same name";
    EXPECT_FALSE(state.FindValue(MetadataMember(u"System.Int32", u"age", false, false, false)));
    EXPECT_FALSE(state.FindValue(MetadataMember(u"System.Int32", u"Age ", false, false, false)));
    EXPECT_FALSE(state.FindValue(person.Members().GetAt(1))) << "Title has no value";
    // A null member is an ordinary miss: the result is a null value and no error is thrown.
    EXPECT_FALSE(state.FindValue(MetadataMember(nullptr)));
}

TEST(PersistentStateFindValue, ValueWithoutAMemberMatchesNothing) {
    MetadataClass person = PersonClass();
    PersistentState state(person);
    state.Values().Append(PersistentValue());
    // MetadataMember() is a real object with no name. A value without a member must be passed
    // over, not treated as one whose name is empty, or the two would match here.
    EXPECT_FALSE(state.FindValue(MetadataMember())) << "a nameless member does not match a value without member";
    state.AddValue(2, false, box_value(int32_t{30}));
    EXPECT_TRUE(state.FindValue(person.Members().GetAt(2)) == state.Values().GetAt(1)) << "the search goes on past it";
}

TEST(PersistentStateNullParts, NullValuesOrClassFailAddValueAndFindNothing) {
    MetadataClass person = PersonClass();
    MetadataMember id = person.Members().GetAt(0);

    PersistentState noValues(person);
    noValues.Values(nullptr);
    // AddValue does not make a new vector when there is none; it fails and Values stays null. The
    // code is E_BOUNDS here, while ValueAt on a state without a vector gives E_POINTER.
    EXPECT_HRESULT(pabi::E_BOUNDS, noValues.AddValue(0, false, box_value(int64_t{1})));
    EXPECT_FALSE(noValues.Values());
    EXPECT_FALSE(noValues.FindValue(id));

    PersistentState noClass(person);
    noClass.Metadata(nullptr);
    EXPECT_HRESULT(pabi::E_BOUNDS, noClass.AddValue(0, false, box_value(int64_t{1})));
    EXPECT_EQ(noClass.Values().Size(), 0u);
    EXPECT_FALSE(noClass.FindValue(id));

    // The third place for a null is inside the class: it exists, but its vector of members does
    // not, and AddValue treats that like a class without members.
    MetadataClass noMembers(u"Person");
    noMembers.Members(nullptr);
    PersistentState state(noMembers);
    EXPECT_HRESULT(pabi::E_BOUNDS, state.AddValue(0, false, Object(nullptr)));
    EXPECT_EQ(state.Values().Size(), 0u);
}

namespace {

// Id (key), Title, Age, Score, Active.
MetadataClass RecordClass() {
    // Score and Active follow Person's members at indexes 3 and 4, so 5 is the first index out of
    // bounds.
    MetadataClass record = PersonClass();
    record.AddMember(u"System.Double", u"Score", false, false, false);
    record.AddMember(u"System.Boolean", u"Active", false, false, false);
    return record;
}

// The box AddValue would get for a plain value, to compare the builder's with.
template <class V> Object Boxed(const V& value) { return Platform::detail::ToObject(value); }

// Boxes of one type holding the same value (doubles bit for bit, so -0.0 is not 0.0).
bool SameValue(const Object& a, const Object& b) {
    // The types are compared first, so an Int32 box of 7 differs from an Int64 box of 7 and each
    // unboxing below fits both boxes. Nulls are not handled here; the caller compares them
    // beforehand.
    String type = Platform::type_name(a);
    if (type != Platform::type_name(b)) return false;
    if (type == u"Platform.Int32") return unbox_value<int32_t>(a) == unbox_value<int32_t>(b);
    if (type == u"Platform.Int64") return unbox_value<int64_t>(a) == unbox_value<int64_t>(b);
    if (type == u"Platform.Boolean") return unbox_value<bool>(a) == unbox_value<bool>(b);
    if (type == u"Platform.String") return unbox_value<String>(a) == unbox_value<String>(b);
    if (type == u"Platform.Double") {
        double x = unbox_value<double>(a), y = unbox_value<double>(b);
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    // A box type without a branch above is reported as a failure of its own, so a test that brings
    // in a new type needs a new branch here.
    ADD_FAILURE() << "a box of " << type;
    return false;
}

}  // namespace

TEST(PersistentStateBuilder, MakesTheStatesAddValueWouldMake) {
    MetadataClass record = RecordClass();
    const std::string longText(600, 'x');  // longer than a block keeps beside its boxes
    // The indexes say which member each argument of Add belongs to: a row is given as Title, Age,
    // Score, Active, Id. Id comes last though it is member 0, so that mixing up column and member
    // index shows.
    PersistentStateBuilder rows(record, {1, 2, 3, 4, 0});
    // The text ends in a character of four UTF-8 bytes, which takes two UTF-16 units, and 1 << 40
    // does not fit in 32 bits, so a narrowed id would not compare equal.
    rows.Add("Dr. \xF0\x9F\x98\x80", 42, 0.5, true, int64_t{1} << 40);
    // Null is given in both forms, a bare nullopt and an empty optional of a type; each must leave
    // the value without a box.
    rows.Add(std::nullopt, -1, 1.5, false, std::optional<int64_t>());
    // An empty text is a box holding an empty string, not null, and a filled optional gives the
    // same box as the plain value. The -0.0 must keep its sign bit, which SameValue checks.
    rows.Add(u"", std::optional<int32_t>(7), -0.0, true, int64_t{3});
    rows.Add(String(u"plain"), 0, 2.0, false, int64_t{-5});
    rows.Add(longText, 1, 3.0, true, int64_t{4});
    ASSERT_EQ(rows.Size(), 5u);
    const std::vector<std::vector<Object>> expected = {
        {Boxed(std::string("Dr. \xF0\x9F\x98\x80")), Boxed(42), Boxed(0.5), Boxed(true), Boxed(int64_t{1} << 40)},
        {Object(), Boxed(-1), Boxed(1.5), Boxed(false), Object()},
        {Boxed(std::u16string()), Boxed(7), Boxed(-0.0), Boxed(true), Boxed(int64_t{3})},
        {Boxed(std::u16string(u"plain")), Boxed(0), Boxed(2.0), Boxed(false), Boxed(int64_t{-5})},
        {Boxed(longText), Boxed(1), Boxed(3.0), Boxed(true), Boxed(int64_t{4})},
    };

    Vector<PersistentState> states = rows.Build();
    EXPECT_EQ(rows.Size(), 0u) << "Build empties the builder";
    ASSERT_EQ(states.Size(), expected.size());
    // This repeats the builder's indexes, so column i of a state must hold the class's own member
    // object at memberOf[i].
    const uint32_t memberOf[] = {1, 2, 3, 4, 0};
    for (uint32_t r = 0; r < states.Size(); ++r) {
        SCOPED_TRACE(r);
        PersistentState state = states.GetAt(r);
        EXPECT_EQ(state.Status(), PersistentStatus::New);
        EXPECT_TRUE(state.Metadata() == record);
        Vector<PersistentValue> values = state.Values();
        ASSERT_EQ(values.Size(), 5u);
        for (uint32_t i = 0; i < 5; ++i) {
            PersistentValue value = values.GetAt(i);
            EXPECT_TRUE(value.Member() == record.Members().GetAt(memberOf[i]));
            EXPECT_FALSE(value.Flag());
            const Object& want = expected[r][i];
            Object got = value.Value();
            // Both must be null or both set before SameValue may look at their types; a pair of
            // nulls is already equal and is skipped.
            ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(want)) << i;
            if (!want) continue;
            EXPECT_TRUE(SameValue(got, want)) << i << ": " << Platform::type_name(got) << " against " << Platform::type_name(want);
        }
    }
}

// Every state is a full object: status given, values and vectors replaceable, more values
// appended, each object outliving the others in any order; and none of them keeps the module.
TEST(PersistentStateBuilder, StatesAreFullObjectsThatKeepNothingOnceGone) {
    {
        // The objects live in an inner block so that all of them, the class and the builder
        // included, are gone before FreeUnusedModules is called; one still alive would keep its
        // module in use.
        MetadataClass record = RecordClass();
        PersistentStateBuilder rows(record, {2, 1});
        rows.Add(30, "a");
        rows.Add(31, std::nullopt);
        Vector<PersistentState> states = rows.Build(PersistentStatus::Modified);
        PersistentState first = states.GetAt(0);
        PersistentValue age = first.Values().GetAt(0);
        // Only the states vector is let go here. The first state and one of its values are still
        // held and must work without it and without the second state.
        states = nullptr;
        EXPECT_EQ(first.Status(), PersistentStatus::Modified);
        age.Value(box_value(40));
        first.AddValue(3, true, box_value(9.5));
        ASSERT_EQ(first.Values().Size(), 3u);
        EXPECT_EQ(unbox_value<double>(first.Values().GetAt(2).Value()), 9.5);
        // The state drops the vector it was built with and takes an ordinary one, so the next
        // AddValue appends to that and the size is 1, not 4.
        first.Values(Vector<PersistentValue>::Make());
        first.AddValue(0, false, box_value(int64_t{8}));
        EXPECT_EQ(first.Values().Size(), 1u);
        first = nullptr;
        EXPECT_EQ(unbox_value<int32_t>(age.Value()), 40) << "a value outlives its state";
    }
    EXPECT_EQ(Platform::FreeUnusedModules(), 1u);
}

TEST(PersistentStateBuilder, FailuresMakeNothingAndKeepTheRows) {
    MetadataClass record = RecordClass();
    // RecordClass ends at index 4, so 5 names no member. Neither the constructor nor Add objects;
    // the indexes are checked against the class in Build, which fails and keeps the row.
    PersistentStateBuilder pastTheEnd(record, {1, 5});
    pastTheEnd.Add("a", 1);
    EXPECT_HRESULT(pabi::E_BOUNDS, pastTheEnd.Build());
    EXPECT_EQ(pastTheEnd.Size(), 1u);
    // A row needs one cell for each index given to the constructor, here two.
    EXPECT_HRESULT(pabi::E_INVALIDARG, pastTheEnd.Add("only one"));
    EXPECT_EQ(pastTheEnd.Size(), 1u);
    // The bytes ED A0 80 would encode a surrogate, which UTF-8 does not allow. The first cell is
    // fine, yet nothing of it may stay behind, since a row is added whole or not at all.
    EXPECT_HRESULT(pabi::E_INVALIDARG, pastTheEnd.Add("b", "ill-formed \xED\xA0\x80"));
    EXPECT_EQ(pastTheEnd.Size(), 1u) << "a text that is not well-formed UTF-8 adds no row";
    record.AddMember(u"System.Int32", u"Extra", false, false, false);  // index 5 exists now
    // The same builder succeeds now without adding the row again: the failed Build kept it, and
    // the class is read as it is at this call.
    Vector<PersistentState> built = pastTheEnd.Build();
    ASSERT_EQ(built.Size(), 1u);
    EXPECT_EQ(unbox_value<String>(built.GetAt(0).Values().GetAt(0).Value()), u"a") << "the kept row's text is intact";

    PersistentStateBuilder noClass(MetadataClass(nullptr), {0});
    noClass.Add(1);
    EXPECT_HRESULT(pabi::E_BOUNDS, noClass.Build());

    // Through the binary interface: what the projection never sends.
    Object factory = Platform::GetActivationFactory(String(u"MorvaneData.Storage.PersistentState"));
    auto bulk = factory.as<sabi::IPersistentStateFactory2>();
    const uint32_t indexes[] = {2};
    sabi::StateCell unknown{};
    unknown.kind = static_cast<sabi::CellKind>(99);
    sabi::StateCell lengthWithoutText{};
    lengthWithoutText.kind = sabi::CellKind::String;
    // The cell was zeroed, so its text pointer is null while the length claims three characters.
    lengthWithoutText.length = 3;
    struct Case {
        const char* what;
        const uint32_t* indexes;
        const sabi::StateCell* cells;
        pabi::HRESULT expected;
    };
    // The last case passes the unknown cell too, yet expects E_POINTER: a missing array is
    // reported before the kind of a cell is looked at. The call after the loop shows the same for
    // a missing out pointer.
    for (const Case& c : {Case{"unknown kind", indexes, &unknown, pabi::E_INVALIDARG},
                          Case{"text without characters", indexes, &lengthWithoutText, pabi::E_POINTER},
                          Case{"no cells", indexes, nullptr, pabi::E_POINTER}, Case{"no indexes", nullptr, &unknown, pabi::E_POINTER}}) {
        SCOPED_TRACE(c.what);
        com_ptr<pabi::IVector<sabi::IPersistentState*>> made;
        // The raw call returns its code and throws nothing, so the code is compared directly. The
        // out pointer is new for each case and must still be null after the failure.
        EXPECT_EQ(bulk->CreateStates(record.abi(), PersistentStatus::New, 1, c.indexes, 1, c.cells, made.put()), c.expected);
        EXPECT_FALSE(made);
    }
    EXPECT_EQ(bulk->CreateStates(record.abi(), PersistentStatus::New, 1, indexes, 1, &unknown, nullptr), pabi::E_POINTER);
}
