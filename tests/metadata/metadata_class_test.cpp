// MetadataClass as an application makes and changes it: by activation through the platform.
#include <gtest/gtest.h>

#include "MorvaneData/Storage.h"
#include "support/Hresult.h"

using MorvaneData::Storage::MetadataClass;
using MorvaneData::Storage::MetadataMember;
using Platform::String;
using Platform::Vector;
namespace pabi = Platform::abi;

// Two handles compare equal when they refer to one object. Both vectors are empty here, so a
// comparison by contents would wrongly pass for a shared vector.
TEST(MetadataClassConstruction, NameAndANewEmptyMembersVector) {
    MetadataClass person(u"Person");
    MetadataClass other(u"Person");
    EXPECT_EQ(person.Name().ToUtf8(), "Person");
    Vector<MetadataMember> members = person.Members();
    ASSERT_TRUE(members);
    EXPECT_EQ(members.Size(), 0u);
    EXPECT_FALSE(members == other.Members()) << "each class has a vector of its own";
    EXPECT_EQ(Platform::Object(person).RuntimeClassName().ToUtf8(), "MorvaneData.Storage.MetadataClass");
}

// String() is the null string: it is accepted as a name and reads back as empty, and the members
// vector is made all the same.
TEST(MetadataClassConstruction, NullNameIsKept) {
    MetadataClass unnamed{String()};
    EXPECT_TRUE(unnamed.Name().empty());
    EXPECT_TRUE(unnamed.Members());
}

// Activation without arguments answers E_NOTIMPL, so a class is made only through the constructor
// that takes a name, even if that name is null.
TEST(MetadataClassConstruction, PlainActivationIsNotOffered) {
    EXPECT_HRESULT(pabi::E_NOTIMPL, Platform::ActivateInstance(String(u"MorvaneData.Storage.MetadataClass")));
}

TEST(MetadataClassProperties, NameAndMembersRoundTrip) {
    MetadataClass cls(u"Person");
    cls.Name(u"Human");
    EXPECT_EQ(cls.Name().ToUtf8(), "Human");
    auto replacement = Vector<MetadataMember>::Make({MetadataMember(u"System.Int64", u"Id", false, true, false)});
    cls.Members(replacement);
    EXPECT_TRUE(cls.Members() == replacement);
    // The vector the class started with was empty, so finding Id shows that the key lookup follows
    // the replacement.
    EXPECT_EQ(cls.PrimaryKeyMember().Name().ToUtf8(), "Id");
}

TEST(MetadataClassMembers, IsTheVectorItself) {
    MetadataClass cls(u"Person");
    Vector<MetadataMember> members = cls.Members();
    EXPECT_TRUE(members == cls.Members());
    MetadataMember key(u"System.Int64", u"Id", false, true, false);
    // This append bypasses AddMember, yet the class sees it: Members() hands out the live vector
    // and not a copy.
    members.Append(key);
    EXPECT_EQ(cls.Members().Size(), 1u);
    EXPECT_TRUE(cls.PrimaryKeyMember() == key);
    // Clearing through the held handle also takes the key away, so the class must not remember a
    // key it found earlier.
    members.Clear();
    EXPECT_FALSE(cls.PrimaryKeyMember());
}

TEST(MetadataClassAddMember, AppendsAtTheEndAndReturnsTheObjectInTheVector) {
    MetadataClass cls(u"Person");
    // One member is put in by hand first, so AddMember has to append after whatever the vector
    // holds: Title lands at 1 and Age at 2.
    cls.Members().Append(MetadataMember(u"System.Int64", u"Id", false, true, false));
    // The flags are nullable, primary key and concurrency check, in that order. Title and Age take
    // opposite values for each, so a flag stuck at one value shows. Auto-increment has no
    // parameter and starts as false.
    MetadataMember title = cls.AddMember(u"System.String", u"Title", true, false, true);
    MetadataMember age = cls.AddMember(u"System.Int32", u"Age", false, true, false);

    Vector<MetadataMember> members = cls.Members();
    ASSERT_EQ(members.Size(), 3u);
    EXPECT_TRUE(members.GetAt(1) == title);
    EXPECT_TRUE(members.GetAt(2) == age);
    EXPECT_EQ(title.TypeName().ToUtf8(), "System.String");
    EXPECT_EQ(title.Name().ToUtf8(), "Title");
    EXPECT_TRUE(title.IsNullable());
    EXPECT_FALSE(title.IsPrimaryKey());
    EXPECT_TRUE(title.IsConcurrencyCheck());
    EXPECT_FALSE(title.IsAutoIncrement());
    EXPECT_FALSE(age.IsNullable());
    EXPECT_TRUE(age.IsPrimaryKey());
    EXPECT_FALSE(age.IsConcurrencyCheck());

    // Set on the returned handle and read through the vector: this works only if both are the same
    // object.
    title.IsAutoIncrement(true);
    EXPECT_TRUE(cls.Members().GetAt(1).IsAutoIncrement());
}

// AddMember does not look for an existing name; the second call appends a new object.
TEST(MetadataClassAddMember, SameNameTwiceGivesTwoMembers) {
    MetadataClass cls(u"Person");
    MetadataMember first = cls.AddMember(u"System.Int32", u"Age", false, false, false);
    MetadataMember second = cls.AddMember(u"System.Int32", u"Age", false, false, false);
    EXPECT_FALSE(first == second);
    EXPECT_EQ(cls.Members().Size(), 2u);
}

TEST(MetadataClassPrimaryKey, LowestPositionKeyOrNull) {
    MetadataClass cls(u"Person");
    EXPECT_FALSE(cls.PrimaryKeyMember()) << "no members";
    cls.AddMember(u"System.String", u"Title", false, false, false);
    EXPECT_FALSE(cls.PrimaryKeyMember()) << "no key member";
    MetadataMember first = cls.AddMember(u"System.Int64", u"Id", false, true, false);
    MetadataMember second = cls.AddMember(u"System.Int64", u"Other", false, true, false);
    EXPECT_TRUE(cls.PrimaryKeyMember() == first);

    first.IsPrimaryKey(false);
    EXPECT_TRUE(cls.PrimaryKeyMember() == second) << "read from the members as they are now";
    // Front is created last but inserted at position 0, ahead of Other, so position in the vector
    // decides and not the order of creation.
    MetadataMember front(u"System.Int32", u"Front", false, true, false);
    cls.Members().InsertAt(0, front);
    EXPECT_TRUE(cls.PrimaryKeyMember() == front);
}

TEST(MetadataClassNullMembers, ReadsAsEmptyAndAddMemberFailsClearly) {
    MetadataClass cls(u"Person");
    cls.AddMember(u"System.Int64", u"Id", false, true, false);
    // A null vector is accepted. Readers then behave as for a class without members, while
    // AddMember has nothing to append to and fails.
    cls.Members(nullptr);
    EXPECT_FALSE(cls.Members());
    EXPECT_FALSE(cls.PrimaryKeyMember());
    EXPECT_HRESULT(pabi::E_POINTER, cls.AddMember(u"System.Int32", u"Age", false, false, false));
    EXPECT_FALSE(cls.Members()) << "a failed AddMember makes no vector";
    EXPECT_EQ(cls.Name().ToUtf8(), "Person");

    // A new vector makes the class usable again. The size of 1 below shows that Id, which went
    // with the old vector, does not come back.
    cls.Members(Vector<MetadataMember>::Make());
    MetadataMember age = cls.AddMember(u"System.Int32", u"Age", false, false, false);
    ASSERT_EQ(cls.Members().Size(), 1u);
    EXPECT_TRUE(cls.Members().GetAt(0) == age);
}
