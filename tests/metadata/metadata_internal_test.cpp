// MetadataMember and MetadataClass from inside: the column type table, member lookup, and the
// statement texts each class builds once and keeps.
#include <gtest/gtest.h>

#include <array>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "metadata/MetadataClass.h"
#include "metadata/MetadataMember.h"
#include "support/Hresult.h"

using MorvaneData::Storage::impl::MetadataClass;
using MorvaneData::Storage::impl::MetadataMember;
using Platform::com_ptr;
using Platform::String;
namespace sabi = MorvaneData::Storage::abi;
namespace pabi = Platform::abi;

namespace {

com_ptr<MetadataMember> Member(const char16_t* typeName, const char16_t* name, bool isNullable = false, bool isPrimaryKey = false,
                               bool isConcurrencyCheck = false) {
    // attach takes over the reference that new starts with and adds none, so the object is freed
    // when the last com_ptr lets go.
    return com_ptr<MetadataMember>::attach(
        new MetadataMember(String(typeName), String(name), isNullable, isPrimaryKey, isConcurrencyCheck));
}

com_ptr<MetadataClass> Class(const char16_t* name) { return com_ptr<MetadataClass>::attach(new MetadataClass(String(name))); }

// A class with one member for each role: an auto-increment key, a nullable text, a plain number
// and a concurrency check. AddMember returns the object held in the vector, so setting
// auto-increment on its result changes the class itself.
com_ptr<MetadataClass> Person() {
    com_ptr<MetadataClass> person = Class(u"Person");
    person->AddMember(String(u"System.Int64"), String(u"Id"), false, true, false)->IsAutoIncrement(true);
    person->AddMember(String(u"System.String"), String(u"Title"), true, false, false);
    person->AddMember(String(u"System.Int32"), String(u"Age"), false, false, false);
    person->AddMember(String(u"System.Int32"), String(u"Version"), false, false, true);
    return person;
}

// Changes both the member list and the name, so that even a statement that lists no columns comes
// out different when it is built afterwards.
void AddScoreAndRename(MetadataClass& cls) {
    cls.AddMember(String(u"System.Double"), String(u"Score"), true, false, false);
    cls.Name(String(u"Human"));
}

// Id, the auto-increment key, is in neither list. The other members keep their order, and each
// parameter is the member's name after an @.
constexpr std::u16string_view kPersonInsert = u"INSERT INTO [Person] ([Title],[Age],[Version]) values (@Title,@Age,@Version)";

using StatementOf = const std::u16string& (MetadataClass::*)();
// One statement getter with a label for failure traces. AddColumnStatement cannot be listed, as it
// needs a member as argument.
struct Statement {
    const char* name;
    StatementOf get;
};
constexpr Statement kStatements[] = {
    {"CreateTable", &MetadataClass::CreateTableStatement}, {"TableInfo", &MetadataClass::TableInfoStatement},
    {"Insert", &MetadataClass::InsertStatement},           {"Update", &MetadataClass::UpdateStatement},
    {"Delete", &MetadataClass::DeleteStatement},
};

// Returns a vector of its own, so a result already taken cannot change with the class.
std::vector<std::u16string> Columns(const MetadataClass& cls) { return cls.CreateTableColumns(); }

}  // namespace

// The whole name must match, case included; a prefix or a trailing space is enough to miss. An
// unknown, empty or null name gives an empty column type and no error. Short forms are not
// general: Boolean and String are known, Int32 is not, and DateTime is known only without its
// System prefix.
TEST(MetadataMemberColumnType, MapsTheKnownTypeNamesOrdinally) {
    struct Case {
        const char16_t* typeName;
        std::u16string_view columnType;
    } cases[] = {
        {u"System.Int32", u"INTEGER"},
        {u"System.Int64", u"INTEGER"},
        {u"DateTime", u"INTEGER"},
        {u"System.Boolean", u"INTEGER"},
        {u"Boolean", u"INTEGER"},
        {u"System.String", u"VARCHAR"},
        {u"String", u"VARCHAR"},
        {u"System.Double", u"REAL"},
        {u"Number", u"REAL"},
        {u"System.DateTime", u""},
        {u"System.TimeSpan", u""},
        {u"", u""},
        {nullptr, u""},
        {u"system.int32", u""},
        {u"Int32", u""},
        {u"System.Int32 ", u""},
        {u"System.Int", u""},
    };
    for (const Case& c : cases) EXPECT_EQ(Member(c.typeName, u"M")->ColumnType(), c.columnType) << String(c.typeName).ToUtf8();
}

// The column type is worked out from the current type name, not fixed at construction: INTEGER
// before the change, REAL after it.
TEST(MetadataMemberColumnType, FollowsALaterTypeName) {
    com_ptr<MetadataMember> member = Member(u"System.Int32", u"M");
    member->TypeName(String(u"Number"));
    EXPECT_EQ(member->ColumnType(), u"REAL");
}

TEST(MetadataClassIndexOfMember, ByNameIsOrdinalAndGivesTheLowerPosition) {
    com_ptr<MetadataClass> cls = Class(u"Person");
    EXPECT_EQ(cls->IndexOfMember(u"Age"), MetadataClass::kNotFound) << "no members";
    cls->AddMember(String(u"System.Int64"), String(u"Id"), false, true, false);
    cls->AddMember(String(u"System.Int32"), String(u"Age"), false, false, false);
    cls->AddMember(String(u"System.Int32"), String(u"Age"), false, false, false);
    EXPECT_EQ(cls->IndexOfMember(u"Id"), 0u);
    // Age stands at positions 1 and 2, and the search stops at the lower one.
    EXPECT_EQ(cls->IndexOfMember(u"Age"), 1u);
    EXPECT_EQ(cls->IndexOfMember(u"age"), MetadataClass::kNotFound);
    EXPECT_EQ(cls->IndexOfMember(u"Ag"), MetadataClass::kNotFound);
    // The literal pins the value of kNotFound, the largest 32-bit number, as well as the result of
    // the search.
    EXPECT_EQ(cls->IndexOfMember(u"Missing"), 0xFFFFFFFFu);
}

TEST(MetadataClassIndexOfMember, ByMemberLooksUpThatMembersName) {
    com_ptr<MetadataClass> cls = Class(u"Person");
    cls->AddMember(String(u"System.Int64"), String(u"Id"), false, true, false);
    com_ptr<MetadataMember> age = cls->AddMember(String(u"System.Int32"), String(u"Age"), false, false, false);
    EXPECT_EQ(cls->IndexOfMember(age.get()), 1u);
    // Neither object identity nor type counts: this System.String member is in no class, yet its
    // name finds the System.Int32 member at 1.
    EXPECT_EQ(cls->IndexOfMember(Member(u"System.String", u"Age").get()), 1u) << "another object with the same name";
    EXPECT_EQ(cls->IndexOfMember(Member(u"System.Int32", u"AGE").get()), MetadataClass::kNotFound);
    EXPECT_EQ(cls->IndexOfMember(Member(u"System.Int32", u"Score").get()), MetadataClass::kNotFound);
}

TEST(MetadataClassIndexOfMember, NullMemberFindsNothingEvenBesideANamelessMember) {
    com_ptr<MetadataClass> cls = Class(u"Person");
    cls->AddMember(String(), String(), false, false, false);
    EXPECT_EQ(cls->IndexOfMember(Member(u"System.Int32", nullptr).get()), 0u) << "a nameless member is found by the empty name";
    // If a null pointer were read as an empty name, it would find the nameless member at 0. The
    // cast picks the overload that takes a member, since a bare nullptr could also be taken for
    // text.
    EXPECT_EQ(cls->IndexOfMember(static_cast<sabi::IMetadataMember*>(nullptr)), MetadataClass::kNotFound);
}

TEST(MetadataClassHasAutoIncrementMember, TrueWhenAnyMemberHasIt) {
    com_ptr<MetadataClass> cls = Class(u"Person");
    EXPECT_FALSE(cls->HasAutoIncrementMember());
    cls->AddMember(String(u"System.Int64"), String(u"Id"), false, true, false);
    com_ptr<MetadataMember> counter = cls->AddMember(String(u"System.Int32"), String(u"Counter"), false, false, false);
    EXPECT_FALSE(cls->HasAutoIncrementMember());
    counter->IsAutoIncrement(true);
    EXPECT_TRUE(cls->HasAutoIncrementMember()) << "a non-key member counts too";
    // Turning the flag off again shows that it is read from the members at each call and not
    // remembered.
    counter->IsAutoIncrement(false);
    EXPECT_FALSE(cls->HasAutoIncrementMember());
}

TEST(MetadataClassNullMembers, LookupsReadAnEmptyList) {
    com_ptr<MetadataClass> cls = Person();
    cls->Members(nullptr);
    EXPECT_EQ(cls->MemberCount(), 0u);
    EXPECT_EQ(cls->IndexOfMember(u"Id"), MetadataClass::kNotFound);
    EXPECT_EQ(cls->IndexOfMember(Member(u"System.Int64", u"Id").get()), MetadataClass::kNotFound);
    EXPECT_FALSE(cls->HasAutoIncrementMember());
    EXPECT_FALSE(cls->PrimaryKeyMember());
    // With a count of 0, position 0 is out of range, so the error is E_BOUNDS; only AddMember,
    // which needs a real vector, reports E_POINTER.
    EXPECT_HRESULT(pabi::E_BOUNDS, cls->MemberAt(0));
    EXPECT_HRESULT(pabi::E_POINTER, cls->AddMember(String(u"System.Int32"), String(u"Age"), false, false, false));
    // The builder reads an empty list too: the name stays and both lists come out empty.
    EXPECT_EQ(cls->InsertStatement(), u"INSERT INTO [Person] () values ()");
}

TEST(MetadataClassStatements, WorkedExampleInsert) { EXPECT_EQ(Person()->InsertStatement(), kPersonInsert); }

TEST(MetadataClassStatements, EachIsBuiltOnFirstRequestAndThenNeverChanges) {
    // Changed before any statement is requested, so its texts show what a build after the change
    // looks like.
    com_ptr<MetadataClass> changedFromTheStart = Person();
    AddScoreAndRename(*changedFromTheStart);
    for (const Statement& built : kStatements) {
        SCOPED_TRACE(built.name);
        // A fresh class for each round, so that exactly one statement is built before the change.
        com_ptr<MetadataClass> cls = Person();
        const std::u16string& first = (cls.get()->*built.get)();
        // A copy is needed: first refers to the text inside the class, and if that were rewritten
        // in place, comparing it with itself would still pass.
        const std::u16string asFirstBuilt = first;
        AddScoreAndRename(*cls);
        const std::u16string& again = (cls.get()->*built.get)();
        EXPECT_EQ(&again, &first) << "the reference stays valid";
        EXPECT_EQ(again, asFirstBuilt);
        EXPECT_EQ(asFirstBuilt, (Person().get()->*built.get)());
        // Without this the test could pass for a statement that the change does not touch at all.
        EXPECT_NE(asFirstBuilt, (changedFromTheStart.get()->*built.get)()) << "the change must show in a new build";
        // Each text is kept separately. With Insert built early, the other four are built here for
        // the first time and must already name Human.
        for (const Statement& other : kStatements) {
            if (other.get == built.get) continue;
            EXPECT_EQ((cls.get()->*other.get)(), (changedFromTheStart.get()->*other.get)())
                << other.name << " was not built before the change";
        }
    }
}

// One class can therefore hand out texts for two tables: the insert still names Person while the
// update names Human. Changes to a class belong before its first statement request.
TEST(MetadataClassStatements, InsertBuiltBeforeAddingAMemberKeepsItsText) {
    com_ptr<MetadataClass> cls = Person();
    EXPECT_EQ(cls->InsertStatement(), kPersonInsert);
    AddScoreAndRename(*cls);
    EXPECT_EQ(cls->InsertStatement(), kPersonInsert);
    const std::u16string& update = cls->UpdateStatement();
    EXPECT_NE(update.find(u"[Human]"), std::u16string::npos) << std::string(update.begin(), update.end());
    EXPECT_NE(update.find(u"[Score]"), std::u16string::npos);
}

TEST(MetadataClassStatements, CreateTableColumnsAreTheMembersTheTextWasBuiltFrom) {
    com_ptr<MetadataClass> cls = Person();
    // The column list is filled by building the CREATE TABLE text, so it is empty until that text
    // is requested.
    EXPECT_TRUE(Columns(*cls).empty()) << "not built yet";
    cls->CreateTableStatement();
    const std::vector<std::u16string> expected{u"Id", u"Title", u"Age", u"Version"};
    EXPECT_EQ(Columns(*cls), expected);
    AddScoreAndRename(*cls);
    // The text is already built, so this request leaves the list alone and Score stays out of it.
    cls->CreateTableStatement();
    EXPECT_EQ(Columns(*cls), expected);
}

TEST(MetadataClassStatements, AFailedBuildIsNotKeptAndTheNextRequestBuildsAgain) {
    com_ptr<MetadataClass> cls = Person();
    com_ptr<pabi::IVector<sabi::IMetadataMember*>> members = cls->Members();
    // The raw interface reports failure by its return code and does not throw, so the code has to
    // be checked. The null goes after four good members, so a build fails only when it reaches the
    // end.
    ASSERT_EQ(members->Append(nullptr), pabi::S_OK);
    EXPECT_HRESULT(pabi::E_POINTER, cls->InsertStatement());
    EXPECT_HRESULT(pabi::E_POINTER, cls->CreateTableStatement());
    ASSERT_EQ(members->RemoveAtEnd(), pabi::S_OK);
    EXPECT_EQ(cls->InsertStatement(), kPersonInsert);
    cls->CreateTableStatement();
    // A failed build must leave no column names behind; leftovers from the first attempt would
    // show here as repeated names.
    EXPECT_EQ(Columns(*cls), (std::vector<std::u16string>{u"Id", u"Title", u"Age", u"Version"}));
}

// The head, table name included, is fixed by the first request, while the column part is made from
// the member passed in. That member need not belong to the class: neither Score nor Note is added
// to it.
TEST(MetadataClassStatements, AddColumnKeepsTheHeadOfTheFirstRequest) {
    com_ptr<MetadataClass> cls = Person();
    com_ptr<MetadataMember> score = Member(u"System.Double", u"Score", true);
    com_ptr<MetadataMember> note = Member(u"System.String", u"Note", true);
    const std::u16string first = cls->AddColumnStatement(*score);
    cls->Name(String(u"Human"));
    const std::u16string second = cls->AddColumnStatement(*note);
    const std::u16string_view head = u"alter table [Person] add column ";
    EXPECT_EQ(first, std::u16string(head) + u"[Score] REAL");
    EXPECT_EQ(second, std::u16string(head) + u"[Note] VARCHAR");
    // Note was requested in between, so this also shows that the answer depends on the member
    // given and not on the last request.
    EXPECT_EQ(cls->AddColumnStatement(*score), first) << "asked again for the same member";
}

TEST(MetadataClassStatements, ConcurrentFirstRequestsShareOneBuild) {
    com_ptr<MetadataClass> cls = Person();
    constexpr int kThreads = 8;
    std::array<const std::u16string*, kThreads> seen{};
    // The count must equal the number of threads: arrive_and_wait holds each one until all eight
    // have arrived, so a higher count would hang the test.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // Each thread writes only its own slot, and the slots are read after the joins, so the
            // array needs no lock. Storing addresses shows whether the threads share one text;
            // equal copies would pass a comparison of contents.
            seen[i] = &cls->InsertStatement();
        });
    for (std::thread& t : threads) t.join();
    for (const std::u16string* text : seen) {
        EXPECT_EQ(text, seen[0]);
        EXPECT_EQ(*text, kPersonInsert);
    }
}
