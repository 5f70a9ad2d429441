// MetadataMember as an application makes and changes it: by activation through the platform.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "MorvaneData/Storage.h"
#include "support/Hresult.h"

using MorvaneData::Storage::MetadataMember;
using Platform::String;

namespace {

// Ties a property name to its setter and getter, so that a test can loop over the boolean
// properties. Both functions take a const reference, so the property setters have to be callable
// on a const MetadataMember.
struct Flag {
    const char* name;
    std::function<void(const MetadataMember&, bool)> put;
    std::function<bool(const MetadataMember&)> get;
};

// A flag without a row here is neither set by the round-trip test nor checked by ExpectOnlyFlag.
const Flag kFlags[] = {
    {"IsNullable", [](const MetadataMember& m, bool v) { m.IsNullable(v); }, [](const MetadataMember& m) { return m.IsNullable(); }},
    {"IsPrimaryKey", [](const MetadataMember& m, bool v) { m.IsPrimaryKey(v); }, [](const MetadataMember& m) { return m.IsPrimaryKey(); }},
    {"IsAutoIncrement", [](const MetadataMember& m, bool v) { m.IsAutoIncrement(v); },
     [](const MetadataMember& m) { return m.IsAutoIncrement(); }},
    {"IsConcurrencyCheck", [](const MetadataMember& m, bool v) { m.IsConcurrencyCheck(v); },
     [](const MetadataMember& m) { return m.IsConcurrencyCheck(); }},
};

// Expects a flag to be true exactly when its name equals setFlag; a null setFlag means that all of
// them must be false. The null test has to come first, because comparing a std::string with a null
// pointer is undefined.
void ExpectOnlyFlag(const MetadataMember& member, const char* setFlag) {
    for (const Flag& flag : kFlags)
        EXPECT_EQ(flag.get(member), setFlag && std::string(flag.name) == setFlag)
            << flag.name << " after setting " << (setFlag ? setFlag : "none");
}

}  // namespace

TEST(MetadataMemberConstruction, PlainActivationGivesNullNamesAndNoFlags) {
    MetadataMember member;
    ASSERT_TRUE(member);
    EXPECT_TRUE(member.Name().empty());
    EXPECT_TRUE(member.TypeName().empty());
    ExpectOnlyFlag(member, nullptr);
    EXPECT_FALSE(member.AllowsNull());
    EXPECT_EQ(Platform::Object(member).RuntimeClassName().ToUtf8(), "MorvaneData.Storage.MetadataMember");
}

// Type name and member name are both strings, so swapped arguments would still compile; distinct
// values for the two make a swap show up.
TEST(MetadataMemberConstruction, FiveArgumentsLandInTheirOwnPropertiesAndNeverAutoIncrement) {
    // Counting from 0 to 7 covers all combinations of the three arguments: bits = 5 is binary 101,
    // which gives nullable and concurrency true and key false.
    for (int bits = 0; bits < 8; ++bits) {
        const bool nullable = bits & 1, key = bits & 2, concurrency = bits & 4;
        SCOPED_TRACE(testing::Message() << "nullable=" << nullable << " key=" << key << " concurrency=" << concurrency);
        MetadataMember member(u"System.Int64", u"Id", nullable, key, concurrency);
        EXPECT_EQ(member.TypeName().ToUtf8(), "System.Int64");
        EXPECT_EQ(member.Name().ToUtf8(), "Id");
        EXPECT_EQ(member.IsNullable(), nullable);
        EXPECT_EQ(member.IsPrimaryKey(), key);
        EXPECT_EQ(member.IsConcurrencyCheck(), concurrency);
        // The constructor has no argument for this flag, and it must stay false even when the
        // member is a key.
        EXPECT_FALSE(member.IsAutoIncrement());
    }
}

TEST(MetadataMemberConstruction, EachActivationMakesASeparateObject) {
    MetadataMember a, b;
    // Both objects hold equal default values, so the comparison can only come out false if it goes
    // by identity and not by content.
    EXPECT_FALSE(a == b);
    a.Name(u"A");
    EXPECT_TRUE(b.Name().empty());
}

TEST(MetadataMemberProperties, EachFlagRoundTripsWithoutTouchingTheOthers) {
    for (const Flag& flag : kFlags) {
        // A new member for each flag keeps a value left by one round from hiding a fault in the
        // next.
        MetadataMember member;
        flag.put(member, true);
        ExpectOnlyFlag(member, flag.name);
        flag.put(member, false);
        ExpectOnlyFlag(member, nullptr);
    }
}

TEST(MetadataMemberProperties, NamesRoundTripIndependentlyAndBackToNull) {
    MetadataMember member(u"System.String", u"Title", false, false, false);
    // The explicit length of 7 keeps the text after the embedded U+0000; without it the string
    // would end after "Ti".
    const std::u16string withNul(u"Ti\0tle\u00e9", 7);
    member.Name(String(withNul));
    EXPECT_EQ(member.Name().view(), withNul);
    EXPECT_EQ(member.TypeName().ToUtf8(), "System.String");
    member.TypeName(u"Number");
    EXPECT_EQ(member.TypeName().ToUtf8(), "Number");
    EXPECT_EQ(member.Name().view(), withNul);
    // A null pointer and a default-constructed String are both ways to clear a name, so each is
    // used once.
    member.Name(nullptr);
    member.TypeName(String());
    EXPECT_TRUE(member.Name().empty());
    EXPECT_TRUE(member.TypeName().empty());
}

// The property accepts the value without looking at IsPrimaryKey, and setting it does not turn the
// member into a key.
TEST(MetadataMemberProperties, AutoIncrementOnANonKeyMemberIsStoredAsSet) {
    MetadataMember member(u"System.Int32", u"Counter", false, false, false);
    member.IsAutoIncrement(true);
    EXPECT_TRUE(member.IsAutoIncrement());
    EXPECT_FALSE(member.IsPrimaryKey());
}

// The answer is true when the member is nullable or its type name is exactly "System.String". The
// match is case-sensitive and needs the full name, so "String" and "system.string" give false,
// while a nullable member gives true even with a null type name.
TEST(MetadataMemberAllowsNull, FollowsTypeNameAndNullable) {
    struct Case {
        const char16_t* typeName;
        bool isNullable;
        bool allowsNull;
    } cases[] = {
        {u"System.String", false, true}, {u"String", false, false},     {u"system.string", false, false},
        {u"System.Int32", false, false}, {u"", false, false},           {nullptr, false, false},
        {u"System.String", true, true},  {u"System.Int64", true, true}, {u"Whatever", true, true},
        {nullptr, true, true},
    };
    for (const Case& c : cases) {
        MetadataMember member(String(c.typeName), u"M", c.isNullable, false, false);
        EXPECT_EQ(member.AllowsNull(), c.allowsNull) << String(c.typeName).ToUtf8() << " nullable=" << c.isNullable;
    }
}

// The answer has to follow later changes of either property, so a result worked out once at
// construction would fail here.
TEST(MetadataMemberAllowsNull, IsReadFromTheCurrentProperties) {
    MetadataMember member(u"System.Int32", u"M", false, false, false);
    EXPECT_FALSE(member.AllowsNull());
    member.TypeName(u"System.String");
    EXPECT_TRUE(member.AllowsNull());
    member.TypeName(u"System.Int32");
    member.IsNullable(true);
    EXPECT_TRUE(member.AllowsNull());
}
