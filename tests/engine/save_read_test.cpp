// Saving, reading and the transaction of a save, through the projection as an application
// uses them; every file written is looked at with an independent connection.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <atomic>
#include <algorithm>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "MorvaneData/Storage.h"
#include "support/EngineFixture.h"
#include "support/ExpectOk.h"
#include "support/Hresult.h"
#include "support/RowCellBox.h"

using namespace MorvaneData::Storage;
using MorvaneTest::RawExec;
using MorvaneTest::RawReader;
using Platform::box_value;
using Platform::Object;
using Platform::String;
using Platform::TypeCode;
using Platform::unbox_value;
namespace pabi = Platform::abi;
namespace sabi = MorvaneData::Storage::abi;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Conflict tests compare this whole string with ErrorSource, so both the class name and the key
// value are part of what is checked. A test can use it only for a state of class 'Person' whose Id
// is 42, which is why the conflict tests store their row under that key.
const std::string kRowNotFound42 =
    "Row not found error: Usually a concurrency control error occured, but the data might also be already deleted. "
    "Type 'Person' id value '42'";

// Id (auto-increment key), Title (nullable text), Age, Version (concurrency check).
MetadataClass PersonClass() {
    // Each call makes a new class object, so two results are equal in content but are not the same
    // class. That matters where a read adds members for columns it does not know: such tests pass
    // a fresh PersonClass and keep the class they registered at four members.
    MetadataClass person(u"Person");
    // The three flags are nullable, primary key and concurrency check, in that order. The order of
    // these calls also fixes the member indexes that the rest of the tests count on: 0 is Id, 1
    // Title, 2 Age and 3 Version.
    person.AddMember(u"System.Int64", u"Id", false, true, false).IsAutoIncrement(true);
    person.AddMember(u"System.String", u"Title", true, false, false);
    person.AddMember(u"System.Int32", u"Age", false, false, false);
    person.AddMember(u"System.Int32", u"Version", false, false, true);
    return person;
}

// A New state: the values of every member but the auto-increment key.
PersistentState NewPerson(const MetadataClass& person, const Object& title, const Object& age, const Object& version = box_value(1)) {
    // Index 0 is left out because an insert of a class with an auto-increment key has no parameter
    // for it. The statement takes @Title, @Age and @Version, three parameters for these three
    // values; a fourth value would be refused as out of range.
    PersistentState state(person);
    state.AddValue(1, false, title);
    state.AddValue(2, false, age);
    state.AddValue(3, false, version);
    state.Status(PersistentStatus::New);
    return state;
}

// A state of a stored row as a read gives it: a value for every member, the key included.
PersistentState StoredPerson(const MetadataClass& person, int64_t id, const char16_t* title, int32_t age, const Object& version,
                             int32_t status) {
    // The version is a boxed object rather than an int32_t so that tests can also pass null, an
    // Int64 or a text and see the save throw. With status New the result carries one value more
    // than the insert has parameters, which one test relies on.
    PersistentState state(person);
    state.AddValue(0, false, box_value(id));
    state.AddValue(1, false, box_value(title));
    state.AddValue(2, false, box_value(age));
    state.AddValue(3, false, version);
    state.Status(status);
    return state;
}

Vector<PersistentState> List(std::initializer_list<PersistentState> states) { return Vector<PersistentState>::Make(states); }

// A boxed value as "<kind> <value>", "null" for null.
std::string Describe(const Object& value) {
    // Null is answered before the switch because a null object has no box whose type code could be
    // asked. Tests compare these strings instead of boxes, so a value of the right number but the
    // wrong type, such as Int64 7 for Int32 7, fails too.
    if (!value) return "null";
    std::ostringstream text;
    switch (Platform::type_code(value)) {
    case TypeCode::Int32: text << "Int32 " << unbox_value<int32_t>(value); break;
    case TypeCode::Int64: text << "Int64 " << unbox_value<int64_t>(value); break;
    case TypeCode::Boolean: text << "Boolean " << (unbox_value<bool>(value) ? "true" : "false"); break;
    case TypeCode::Double: text << "Double " << unbox_value<double>(value); break;
    // The text goes through std::string with its length, so a U+0000 inside it stays visible in
    // the comparison: the text a, U+0000, b gives the 12 characters of "String 'a\0b'", not a
    // string cut after the a.
    case TypeCode::String: text << "String '" << unbox_value<String>(value).ToUtf8() << "'"; break;
    case TypeCode::Guid: text << "Guid " << Platform::to_string(value).ToUtf8(); break;
    case TypeCode::UInt8Array:
        text << "UInt8Array";
        // Each byte becomes a space and two hex digits, the high half first: 0x1f gives index 1
        // and then index 15, so " 1f". An empty array adds nothing, which makes it "UInt8Array"
        // and so different from "null".
        for (uint8_t byte : unbox_value<std::vector<uint8_t>>(value))
            text << ' ' << "0123456789abcdef"[byte >> 4] << "0123456789abcdef"[byte & 15];
        break;
    // Types without a case of their own give only their name, so two different values of such a
    // type read alike here. A test that must tell them apart needs a case above.
    default: text << Platform::type_name(value).ToUtf8(); break;
    }
    return text.str();
}

std::string Text(const String& text) { return text.ToUtf8(); }

// Fixture for the tests through the public projection. The Database under test works on the local
// file "store", and what it wrote is checked with RawReader on the same path, so a wrong row
// cannot be hidden by the Database reading back its own mistake.
class SaveRead : public MorvaneTest::AppDataTest {
protected:
    void SetUp() override {
        AppDataTest::SetUp();
        db = Database::Create(u"store", DatabaseLocation::Local);
    }
    void TearDown() override {
        // The Database is closed before the base class tears down, the reverse of the order in
        // SetUp, so no connection is open on the file when the base does its part.
        db.Close();
        AppDataTest::TearDown();
    }

    std::string File() const { return LocalFile("store"); }

    // The Person class with its table made.
    MetadataClass CreatePerson() {
        // Registering the class and updating the schema is what makes the table; the object
        // returned is the registered one. Tests that need a table which is missing or differs from
        // the class use PersonClass directly and leave out these steps.
        MetadataClass person = PersonClass();
        db.MetadataClasses().Append(person);
        EXPECT_OK(db.UpdateSchema());
        return person;
    }

    // The rows of sql in the file, after checking the file is sound.
    Rows FileRows(const std::string& sql) const {
        // Cells come back as a letter for the storage class, a colon and the text: "i:36" for an
        // integer, "r:2.5" for a real, "t:Ada" for a text and "n:NULL" for null. The storage class
        // is therefore compared along with the value. The soundness check runs first, so a damaged
        // file is reported even where the rows look right.
        RawReader reader(File());
        EXPECT_EQ(reader.Rows("PRAGMA integrity_check"), (Rows{{"t:ok"}}));
        return reader.Rows(sql);
    }
    // The order by Id makes the result comparable with a literal list, since SQL promises no order
    // of rows without it.
    Rows People() const { return FileRows("select Id, Title, Age, Version from Person order by Id"); }

    // Runs sql on a writing connection of its own.
    // Whether another connection can take the write lock now (nothing left a transaction open).
    bool WriteLockFree() const {
        sqlite3* writer = nullptr;
        EXPECT_EQ(sqlite3_open_v2(File().c_str(), &writer, SQLITE_OPEN_READWRITE, "unix"), SQLITE_OK);
        // A plain begin would take no lock until the first statement, so it would succeed even
        // beside an open write transaction. The immediate form asks for the write lock at once
        // and, with no busy timeout set on this connection, fails at once when somebody holds it.
        // The rollback gives the lock back so that the check itself does not block the next save.
        bool taken = sqlite3_exec(writer, "begin immediate", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (taken) sqlite3_exec(writer, "rollback", nullptr, nullptr, nullptr);
        sqlite3_close(writer);
        return taken;
    }

    // A save of a null list has nothing to write and answers the shared success object, which
    // makes it a simple way to get hold of that object. Tests compare it with == to see that a
    // save or a rowless read gave this same object and not a new result with code 0.
    ResultInfo SharedSuccess() const { return db.SaveChanges(nullptr); }

    Database db;
};

// ---------------------------------------------------------------------------------------------
// The whole road

TEST_F(SaveRead, StateReadBackChangedAndSavedRaisesTheVersionInTheFile) {
    // The road is insert, read, change, update. The row is stored with Version 1; the update finds
    // it by key and by the version the read gave, and writes Version 2, which the file shows at
    // the end although the test sets only the Age.
    MetadataClass person = CreatePerson();
    EXPECT_OK(db.SaveChanges(List({NewPerson(person, box_value(u"Ada"), box_value(36))})));

    ResultInfo read = db.ReadData(u"select * from Person", person);
    EXPECT_OK(read);
    ASSERT_EQ(read.Data().Size(), 1u);
    PersistentState ada = read.Data().GetAt(0);
    // A state read with a class holds its values in the order of the class's members, so index 2
    // is the Age whatever the order of the columns in the query.
    ada.Values().GetAt(2).Value(box_value(37));
    ada.Status(PersistentStatus::Modified);

    ResultInfo saved = db.SaveChanges(List({ada}));
    EXPECT_FALSE(saved.HasError());
    EXPECT_TRUE(saved == SharedSuccess()) << "a successful save answers the shared success result";
    EXPECT_EQ(People(), (Rows{{"i:1", "t:Ada", "i:37", "i:2"}}));
}

// Of the two people only the second is over 40, so the read returns one row. That row has the null
// Title and its own Version 7, which shows null and non-default values coming back under the types
// of their members.
TEST_F(SaveRead, RowsComeBackTypedByTheirMembers) {
    MetadataClass person = CreatePerson();
    EXPECT_OK(db.SaveChanges(
        List({NewPerson(person, box_value(u"Ada"), box_value(36)), NewPerson(person, nullptr, box_value(45), box_value(7))})));
    EXPECT_EQ(People(), (Rows{{"i:1", "t:Ada", "i:36", "i:1"}, {"i:2", "n:NULL", "i:45", "i:7"}}));

    ResultInfo read = db.ReadData(u"select * from Person where Age > ? order by Id", Vector<Object>::Make({box_value(40)}), person);
    EXPECT_OK(read);
    ASSERT_EQ(read.Data().Size(), 1u);
    PersistentState row = read.Data().GetAt(0);
    EXPECT_TRUE(row.Metadata() == person);
    std::vector<std::string> values;
    for (PersistentValue value : row.Values()) values.push_back(Describe(value.Value()));
    EXPECT_EQ(values, (std::vector<std::string>{"Int64 2", "null", "Int32 45", "Int32 7"}));
    // A column whose name matches no member would have been given a new one at the end of the
    // class, so a count of four proves that each of the four columns was matched.
    EXPECT_EQ(person.Members().Size(), 4u) << "every column had its member";
}

// ---------------------------------------------------------------------------------------------
// The transaction of a save

TEST_F(SaveRead, EmptyAndNullListsSucceed) {
    // A null list and an empty one are both valid saves. The check of the write lock matters
    // because a save begins a transaction even when there is nothing to write, and that
    // transaction has to be ended on this path as well.
    CreatePerson();
    EXPECT_OK(db.SaveChanges(nullptr));
    EXPECT_OK(db.SaveChanges(Vector<PersistentState>::Make()));
    EXPECT_TRUE(People().empty());
    EXPECT_TRUE(WriteLockFree());
}

// Only New, Modified and Deleted make a save write; the other values tried here are passed over
// without an error, and the state's Id stays 0. A save from cells is stricter: it refuses a run of
// such a status with E_INVALIDARG.
TEST_F(SaveRead, StatesWithNothingToWriteWriteNothing) {
    MetadataClass person = CreatePerson();
    for (int32_t status : {PersistentStatus::Unchanged, 0, 1, 3, 6, 32, -1}) {
        PersistentState state = NewPerson(person, box_value(u"Ada"), box_value(36));
        state.Status(status);
        ResultInfo result = db.SaveChanges(List({state, state}));
        EXPECT_EQ(result.ErrorCode(), 0) << "status " << status;
        EXPECT_EQ(state.Id(), 0) << "status " << status;
    }
    EXPECT_TRUE(People().empty());
}

// The stored row has Version 2 and the second state still carries 1, so its update matches no row
// and gives code 23. By then Ada is inserted, and the rollback takes her out again. The third
// state keeps Id 0 because the save stops at the first failure.
TEST_F(SaveRead, FailureInTheMiddleRollsBackTheFirstAndSkipsTheRest) {
    MetadataClass person = CreatePerson();
    EXPECT_TRUE(RawExec(File(), "insert into Person (Id, Title, Age, Version) values (42, 'Old', 50, 2)"));
    PersistentState first = NewPerson(person, box_value(u"Ada"), box_value(36));
    PersistentState stale = StoredPerson(person, 42, u"Stale", 51, box_value(1), PersistentStatus::Modified);
    PersistentState third = NewPerson(person, box_value(u"Grace"), box_value(45));

    ResultInfo result = db.SaveChanges(List({first, stale, third}));
    EXPECT_EQ(result.ErrorCode(), 23);
    EXPECT_EQ(Text(result.ErrorSource()), kRowNotFound42);
    EXPECT_EQ(third.Id(), 0) << "the third state was not attempted";
    EXPECT_EQ(People(), (Rows{{"i:42", "t:Old", "i:50", "i:2"}}));
    EXPECT_TRUE(WriteLockFree());
    // The same state saves without trouble afterwards: the failed save neither changed it nor left
    // the Database unusable.
    EXPECT_OK(db.SaveChanges(List({third})));
}

// With AutoUpdateSchema the save makes the missing table first, and that is not part of the
// transaction that the failed update rolls back. Ada's row is gone afterwards while the empty
// table is still in the file, so a caller cannot count on a failed save leaving the schema as it
// was.
TEST_F(SaveRead, TableMadeForTheSaveStaysWhenAWriteFails) {
    MetadataClass person = PersonClass();
    db.AutoUpdateSchema(true);
    PersistentState stale = StoredPerson(person, 42, u"Nobody", 1, box_value(1), PersistentStatus::Modified);
    ResultInfo result = db.SaveChanges(List({NewPerson(person, box_value(u"Ada"), box_value(36)), stale}));
    EXPECT_EQ(result.ErrorCode(), 23);
    EXPECT_EQ(FileRows("select name from sqlite_master where type = 'table' and name = 'Person'"), (Rows{{"t:Person"}}));
    EXPECT_TRUE(People().empty());
}

// A reader does not keep another connection from beginning a transaction and inserting, but the
// commit needs the file to itself. The save therefore gets as far as its last statement and fails
// there with SQLITE_BUSY, which is 5, and the error source names the commit rather than the
// insert.
TEST_F(SaveRead, CommitRefusedByAReaderIsRolledBack) {
    MetadataClass person = CreatePerson();
    EXPECT_OK(db.SaveChanges(List({NewPerson(person, box_value(u"Ada"), box_value(36))})));

    RawReader reader(File());
    sqlite3_stmt* reading = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(reader.get(), "select * from Person", -1, &reading, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(reading), SQLITE_ROW);  // holds a shared lock while it is not reset

    ResultInfo refused = db.SaveChanges(List({NewPerson(person, box_value(u"Grace"), box_value(45))}));
    EXPECT_EQ(refused.ErrorCode(), 5);
    EXPECT_EQ(Text(refused.ErrorSource()), "Database::ExecuteNonQuery::Step - commit");
    EXPECT_EQ(Text(refused.ErrorMessage()), "database is locked");

    // Were the transaction still open, this read on the same connection would see Grace as well.
    // One row shows that the refused commit was followed by a rollback.
    ResultInfo read = db.ReadData(u"select Title from Person order by Id");
    EXPECT_OK(read);
    EXPECT_EQ(read.Data().Size(), 1u) << "the refused rows are not seen by the same Database";

    // Finalizing the statement ends the reader's shared lock, so the next commit goes through.
    // Hedy gets Id 2: the id that Grace's insert had taken was given back with the rollback.
    sqlite3_finalize(reading);
    EXPECT_OK(db.SaveChanges(List({NewPerson(person, box_value(u"Hedy"), box_value(40))})));
    EXPECT_EQ(People(), (Rows{{"i:1", "t:Ada", "i:36", "i:1"}, {"i:2", "t:Hedy", "i:40", "i:1"}}));
}

// ---------------------------------------------------------------------------------------------
// Insert

TEST_F(SaveRead, InsertGivesEachStateItsRowId) {
    // The row id is written to the state's Id and not into its values, which stay at three. A
    // state that was inserted therefore still has no value for its key member, and changing its
    // status to Modified does not by itself turn it into a state as a read would give it.
    MetadataClass person = CreatePerson();
    PersistentState ada = NewPerson(person, box_value(u"Ada"), box_value(36));
    PersistentState grace = NewPerson(person, box_value(u"Grace"), box_value(45));
    EXPECT_OK(db.SaveChanges(List({ada, grace})));
    EXPECT_EQ(ada.Id(), 1);
    EXPECT_EQ(grace.Id(), 2);
    EXPECT_EQ(ada.Values().Size(), 3u) << "no key value is added to the state";
    EXPECT_EQ(People(), (Rows{{"i:1", "t:Ada", "i:36", "i:1"}, {"i:2", "t:Grace", "i:45", "i:1"}}));
}

// The raw row has the id 2^32 + 5, so the insert after it gets 2^32 + 6, or 4294967302. Cut to 32
// bits that would read as 6, a believable id of some other row. Id throws E_BOUNDS instead, and
// RowId gives the full 64 bits.
TEST_F(SaveRead, RowIdAbove32BitsIsExactAndIdRefusesIt) {
    MetadataClass person = CreatePerson();
    EXPECT_TRUE(RawExec(File(), "insert into Person (Id, Title, Age, Version) values (4294967301, 'raw', 1, 1)"));
    PersistentState state = NewPerson(person, box_value(u"Ada"), box_value(36));
    EXPECT_OK(db.SaveChanges(List({state})));
    EXPECT_EQ(state.RowId(), 4294967302);
    // The catch is written out because the message is checked as well as the code: it has to
    // contain the id itself and the name RowId, so that a caller learns which property can give
    // the value.
    try {
        (void)state.Id();
        ADD_FAILURE() << "Id gave a row id that does not fit 32 bits";
    } catch (const Platform::HResultError& e) {
        EXPECT_EQ(e.code(), pabi::E_BOUNDS);
        EXPECT_NE(e.message().ToUtf8().find("4294967302"), std::string::npos) << e.message().ToUtf8();
        EXPECT_NE(e.message().ToUtf8().find("RowId"), std::string::npos) << e.message().ToUtf8();
    }
    EXPECT_EQ(People(), (Rows{{"i:4294967301", "t:raw", "i:1", "i:1"}, {"i:4294967302", "t:Ada", "i:36", "i:1"}}));
}

// The edge is walked from both sides. After 2147483646 the next insert gets 2147483647, the
// largest value Id can give; the one after gets 2^31, which only RowId can read.
TEST_F(SaveRead, RowIdsThatFit32BitsReadTheSameThroughIdAndRowId) {
    MetadataClass person = CreatePerson();
    EXPECT_TRUE(RawExec(File(), "insert into Person (Id, Title, Age, Version) values (2147483646, 'raw', 1, 1)"));
    PersistentState last = NewPerson(person, box_value(u"Ada"), box_value(36));
    EXPECT_OK(db.SaveChanges(List({last})));
    EXPECT_EQ(last.Id(), INT32_MAX);
    EXPECT_EQ(last.RowId(), INT32_MAX);
    PersistentState past = NewPerson(person, box_value(u"Bob"), box_value(37));
    EXPECT_OK(db.SaveChanges(List({past})));
    EXPECT_EQ(past.RowId(), int64_t{INT32_MAX} + 1) << "2^31";
    EXPECT_HRESULT(pabi::E_BOUNDS, (void)past.Id());
    // Both properties set one and the same number, so -5 written through Id is read through RowId.
    // At the lower edge INT32_MIN still fits Id, and the value one below it does not.
    past.Id(-5);
    EXPECT_EQ(past.RowId(), -5);
    EXPECT_EQ(past.Id(), -5);
    past.RowId(INT32_MIN);
    EXPECT_EQ(past.Id(), INT32_MIN);
    past.RowId(int64_t{INT32_MIN} - 1);
    EXPECT_HRESULT(pabi::E_BOUNDS, (void)past.Id());
}

// The key is the caller's own here: the value 5 for member 0 is written with the row, unlike for
// an auto-increment class. The Id of 77 is set beforehand to show that the insert does not replace
// it with the new row's id.
TEST_F(SaveRead, ClassWithoutAutoIncrementLeavesIdAlone) {
    MetadataClass tag(u"Tag");
    tag.AddMember(u"System.Int64", u"Code", false, true, false);
    tag.AddMember(u"System.String", u"Label", true, false, false);
    db.AutoUpdateSchema(true);
    PersistentState state(tag);
    state.AddValue(0, false, box_value(int64_t{5}));
    state.AddValue(1, false, box_value(u"five"));
    state.Status(PersistentStatus::New);
    state.Id(77);
    EXPECT_OK(db.SaveChanges(List({state})));
    EXPECT_EQ(state.Id(), 77);
    EXPECT_EQ(FileRows("select Code, Label from Tag"), (Rows{{"i:5", "t:five"}}));
}

// A save leaves the status at New, so the same state is inserted once for each time it is listed
// or saved. Its Id holds only the latest row: after the first save, which inserts rows 1 and 2, it
// reads 2, and after the second save 3.
TEST_F(SaveRead, SameNewStateSavedAgainInsertsAgain) {
    MetadataClass person = CreatePerson();
    PersistentState state = NewPerson(person, box_value(u"Ada"), box_value(36));
    EXPECT_OK(db.SaveChanges(List({state, state})));
    EXPECT_EQ(state.Id(), 2);
    EXPECT_OK(db.SaveChanges(List({state})));
    EXPECT_EQ(state.Id(), 3);
    EXPECT_EQ(People().size(), 3u);
}

// StoredPerson supplies four values while the insert has three parameters, so the fourth bind asks
// for a position that does not exist and SQLite answers SQLITE_RANGE. The key is not quietly
// dropped, and no row or Id results.
TEST_F(SaveRead, ValueForTheAutoIncrementKeyIsOneTooMany) {
    MetadataClass person = CreatePerson();
    PersistentState state = StoredPerson(person, 9, u"Ada", 36, box_value(1), PersistentStatus::New);
    ResultInfo result = db.SaveChanges(List({state}));
    EXPECT_EQ(result.ErrorCode(), SQLITE_RANGE);
    EXPECT_EQ(Text(result.ErrorSource()), "PersistentState::Bind");
    EXPECT_EQ(state.Id(), 0);
    EXPECT_TRUE(People().empty());
}

// The table is made by hand without a Version column, and the class is neither registered nor
// brought to the file by UpdateSchema, so the mismatch is met when the insert is prepared. The
// error source is then the statement's whole text, the message is SQLite's, and TableNotFound
// stays false because a missing column is not a missing table.
TEST_F(SaveRead, StatementThatDoesNotPrepareNamesItself) {
    EXPECT_TRUE(RawExec(File(), "create table Person (Id integer primary key autoincrement, Title, Age)"));
    MetadataClass person = PersonClass();
    ResultInfo result = db.SaveChanges(List({NewPerson(person, box_value(u"Ada"), box_value(36))}));
    EXPECT_EQ(result.ErrorCode(), 1);
    EXPECT_EQ(Text(result.ErrorSource()), "INSERT INTO [Person] ([Title],[Age],[Version]) values (@Title,@Age,@Version)");
    EXPECT_EQ(Text(result.ErrorMessage()), "table Person has no column named Version");
    EXPECT_FALSE(result.TableNotFound());
    EXPECT_TRUE(FileRows("select * from Person").empty());
    EXPECT_TRUE(WriteLockFree());
}

// ---------------------------------------------------------------------------------------------
// Update and delete

TEST_F(SaveRead, UpdateOfARowChangedOrDeletedByAnotherWriterConflicts) {
    // The two cases differ in what the other writer did, but the update sees the same in both: no
    // row with this key and this version. The code and the texts are therefore equal, and a caller
    // who wants to know whether the row is gone has to read it again.
    struct Case {
        const char* what;
        const char* otherWriter;
        Rows left;
    };
    const Case cases[] = {
        {"version raised", "update Person set Version = 2, Title = 'Theirs' where Id = 42", {{"i:42", "t:Theirs", "i:50", "i:2"}}},
        {"row deleted", "delete from Person where Id = 42", {}},
    };
    MetadataClass person = CreatePerson();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The row is put back with Version 1 for each case, and the state below carries that
        // version, so only the other writer's statement in between can cause the conflict.
        EXPECT_TRUE(RawExec(File(), "delete from Person; insert into Person (Id, Title, Age, Version) values (42, 'Old', 50, 1)"));
        PersistentState mine = StoredPerson(person, 42, u"Mine", 51, box_value(1), PersistentStatus::Modified);
        EXPECT_TRUE(RawExec(File(), c.otherWriter));
        ResultInfo result = db.SaveChanges(List({mine}));
        EXPECT_EQ(result.ErrorCode(), 23);
        EXPECT_EQ(Text(result.ErrorSource()), kRowNotFound42);
        // The update itself ran without an error and changed zero rows. SQLite's own message is
        // thus its text for success, and the conflict is told only by the code and the source.
        EXPECT_EQ(Text(result.ErrorMessage()), "not an error");
        EXPECT_EQ(People(), c.left);
    }
}

// A save raises the version in the file but not in the state. After the first save the row has
// Version 2 and the state still 1, so saving it again conflicts with its own earlier write. The
// row must be read again before another update.
TEST_F(SaveRead, SecondUpdateOfTheSameStateConflicts) {
    MetadataClass person = CreatePerson();
    EXPECT_TRUE(RawExec(File(), "insert into Person (Id, Title, Age, Version) values (42, 'Old', 50, 1)"));
    PersistentState mine = StoredPerson(person, 42, u"Mine", 51, box_value(1), PersistentStatus::Modified);
    EXPECT_OK(db.SaveChanges(List({mine})));
    ResultInfo again = db.SaveChanges(List({mine}));
    EXPECT_EQ(again.ErrorCode(), 23);
    EXPECT_EQ(Text(again.ErrorSource()), kRowNotFound42);
    EXPECT_EQ(People(), (Rows{{"i:42", "t:Mine", "i:51", "i:2"}}));
}

// The next version after 2147483647 is -2147483648 and not 2147483648, which would no longer fit
// the Int32 a later update has to compare. Versions are checked for equality, so the change of
// sign does no harm to the conflict check.
TEST_F(SaveRead, LargestVersionIsFollowedByTheSmallest) {
    MetadataClass person = CreatePerson();
    EXPECT_TRUE(RawExec(File(), "insert into Person (Id, Title, Age, Version) values (42, 'Old', 50, 2147483647)"));
    EXPECT_OK(db.SaveChanges(List({StoredPerson(person, 42, u"Old", 51, box_value(2147483647), PersistentStatus::Modified)})));
    EXPECT_EQ(People(), (Rows{{"i:42", "t:Old", "i:51", "i:-2147483648"}}));
}

// The stored row has Version 5 and the state says 1, yet the delete succeeds: the version takes no
// part in it, unlike in an update. A second delete finds no row and gets code 9 instead of 23,
// again with SQLite's text for success as its message.
TEST_F(SaveRead, DeleteGoesByKeyAloneAndReportsAMissingRow) {
    MetadataClass person = CreatePerson();
    EXPECT_TRUE(RawExec(File(), "insert into Person (Id, Title, Age, Version) values (42, 'Old', 50, 5), (43, 'Other', 1, 1)"));
    PersistentState old = StoredPerson(person, 42, u"Old", 50, box_value(1), PersistentStatus::Deleted);
    EXPECT_OK(db.SaveChanges(List({old})));
    EXPECT_EQ(People(), (Rows{{"i:43", "t:Other", "i:1", "i:1"}}));

    ResultInfo again = db.SaveChanges(List({old}));
    EXPECT_EQ(again.ErrorCode(), 9);
    EXPECT_EQ(Text(again.ErrorSource()), "Already deleted error: Row to delete not found.");
    EXPECT_EQ(Text(again.ErrorMessage()), "not an error");
    EXPECT_EQ(People(), (Rows{{"i:43", "t:Other", "i:1", "i:1"}}));
}

// ---------------------------------------------------------------------------------------------
// What each kind of value is written as

TEST_F(SaveRead, EachBoxKindIsWrittenAsItsStorageClass) {
    struct Case {
        Object value;
        std::string cell;
    };
    const Case cases[] = {
        {nullptr, "n:NULL"},
        {box_value(true), "i:1"},
        {box_value(false), "i:0"},
        {box_value(-1), "i:-1"},
        {box_value(int64_t{-1099511627776}), "i:-1099511627776"},
        {box_value(2.5), "r:2.5"},
        {box_value(u"plain"), "t:plain"},
        {box_value(std::u16string_view(u"ab\0cd", 5)), "t:ab"},  // (the reader's text stops at U+0000)
        {box_value(u""), "t:"},
        {box_value(Platform::DateTime{637000000000000001}), "i:637000000000000001"},
        {box_value(Platform::TimeSpan{-36000000000}), "i:-36000000000"},
    };
    // No column type: the file keeps each value as it was bound.
    MetadataClass sample(u"Sample");
    sample.AddMember(u"System.Int64", u"Id", false, true, false).IsAutoIncrement(true);
    sample.AddMember(u"System.Object", u"V", true, false, false);
    db.AutoUpdateSchema(true);
    auto states = Vector<PersistentState>::Make();
    // States and expected cells are appended in the same loop and the key counts up with each
    // insert, so ordering by Id pairs each stored value with its case.
    Rows expected;
    for (const Case& c : cases) {
        PersistentState state(sample);
        state.AddValue(1, false, c.value);
        state.Status(PersistentStatus::New);
        states.Append(state);
        expected.push_back({c.cell});
    }
    EXPECT_OK(db.SaveChanges(states));
    EXPECT_EQ(FileRows("select V from Sample order by Id"), expected);
}

// A state whose class lacks what its statement needs is refused at its turn, before anything
// of it is prepared: the save rolls back what came before it.
TEST_F(SaveRead, StatesTheirClassCannotSaveAreRefusedWithWhatItLacks) {
    // The tables exist beforehand, so that a refusal cannot come from a missing table. Keyless
    // holds two rows because an update or delete without a key condition would touch both; the
    // check at the end shows them as they were. OnlyKey has no column to assign, and Counter none
    // to insert once its auto-increment key is left out.
    EXPECT_TRUE(RawExec(File(),
                        "create table Keyless (Name VARCHAR, Version INTEGER);"
                        "insert into Keyless values ('a', 1), ('b', 1);"
                        "create table OnlyKey (Id INTEGER PRIMARY KEY);"
                        "insert into OnlyKey values (1);"
                        "create table Counter (Id INTEGER PRIMARY KEY AUTOINCREMENT)"));
    MetadataClass keyless(u"Keyless");
    keyless.AddMember(u"System.String", u"Name", true, false, false);
    keyless.AddMember(u"System.Int32", u"Version", false, false, true);
    MetadataClass onlyKey(u"OnlyKey");
    onlyKey.AddMember(u"System.Int64", u"Id", false, true, false);
    MetadataClass counter(u"Counter");
    counter.AddMember(u"System.Int64", u"Id", false, true, false).IsAutoIncrement(true);
    // No table named Empty is made. The refusal still names the missing member and not the table,
    // which shows that the class is looked at before a statement is prepared.
    MetadataClass empty(u"Empty");
    // Values are numbered from member 0, the key where there is one, unlike in NewPerson, which
    // starts at 1. An empty list makes a state without values, as the two classes with nothing to
    // insert need.
    auto state = [](const MetadataClass& cls, int32_t status, std::initializer_list<Object> values) {
        PersistentState made(cls);
        uint32_t i = 0;
        for (const Object& value : values) made.AddValue(i++, false, value);
        made.Status(status);
        return made;
    };
    struct Case {
        PersistentState state;
        std::string source;
    };
    const Case cases[] = {
        {state(keyless, PersistentStatus::Modified, {box_value(u"c"), box_value(1)}),
         "Cannot save a Modified state of class 'Keyless': it has no key member."},
        {state(keyless, PersistentStatus::Deleted, {box_value(u"a"), box_value(1)}),
         "Cannot save a Deleted state of class 'Keyless': it has no key member."},
        {state(onlyKey, PersistentStatus::Modified, {box_value(int64_t{1})}),
         "Cannot save a Modified state of class 'OnlyKey': it has no member to assign."},
        {state(empty, PersistentStatus::New, {}), "Cannot save a New state of class 'Empty': it has no member to insert."},
        {state(counter, PersistentStatus::New, {}), "Cannot save a New state of class 'Counter': it has no member to insert."},
    };
    MetadataClass person = CreatePerson();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        // A valid insert goes first in the list so that a transaction with a written row exists
        // when the second state is refused. Without it, an empty table would prove nothing about
        // the rollback.
        ResultInfo result = db.SaveChanges(List({NewPerson(person, box_value(u"Ada"), box_value(36)), c.state}));
        EXPECT_EQ(result.ErrorCode(), 1);
        EXPECT_EQ(Text(result.ErrorSource()), c.source);
        EXPECT_TRUE(result.ErrorMessage().empty());
        EXPECT_TRUE(People().empty()) << "the insert before it is rolled back";
    }
    EXPECT_EQ(FileRows("select Name, Version from Keyless order by Name"), (Rows{{"t:a", "i:1"}, {"t:b", "i:1"}}));
    EXPECT_EQ(FileRows("select count(*) from OnlyKey"), (Rows{{"i:1"}}));
    // The same classes read and delete as usual where they can.
    EXPECT_OK(db.SaveChanges(List({state(onlyKey, PersistentStatus::Deleted, {box_value(int64_t{1})})})));
    EXPECT_EQ(FileRows("select count(*) from OnlyKey"), (Rows{{"i:0"}}));
}

// Point and Rect have no form in which they could be stored, 2^63 is one more than the largest
// signed 64-bit integer SQLite can hold, and the last value is an object that is no box at all.
// Each is reported as a result with code 1, where a wrong version type throws.
TEST_F(SaveRead, ValuesThatCannotBeBoundAreRefusedAndTheSaveRollsBack) {
    struct Case {
        Object value;
        std::string source;
    };
    const Case cases[] = {
        {box_value(Platform::Point{1.5f, 2}), "Support for type 'Platform.Point' is not implemented yet (TypeCode: Point)."},
        {box_value(Platform::Rect{}), "Support for type 'Platform.Rect' is not implemented yet (TypeCode: Rect)."},
        {box_value(uint64_t{1} << 63), "Support for type 'Platform.UInt64' is not implemented yet (TypeCode: UInt64)."},
        {MetadataMember(), "Support for type 'MorvaneData.Storage.MetadataMember' is not implemented yet (TypeCode: Object)."},
    };
    MetadataClass person = CreatePerson();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        ResultInfo result = db.SaveChanges(
            List({NewPerson(person, box_value(u"Ada"), box_value(36)), NewPerson(person, box_value(u"Grace"), c.value)}));
        EXPECT_EQ(result.ErrorCode(), 1);
        EXPECT_EQ(Text(result.ErrorSource()), c.source);
        EXPECT_TRUE(result.ErrorMessage().empty());
        EXPECT_FALSE(result.TableNotFound());
        EXPECT_TRUE(People().empty());
    }
    EXPECT_OK(db.SaveChanges(List({NewPerson(person, box_value(u"Ada"), box_value(36))})));
}

// The update needs the old version as a boxed Int32. Null, an Int64 1 and the text "1" are not
// converted; asking the box for its number fails and the error leaves SaveChanges as an exception.
// The insert before it has already run by then, so the rollback must also happen on the way out of
// a throw, with the connection kept open and with AutoClose on.
TEST_F(SaveRead, VersionThatIsNotABoxedInt32ThrowsAndRollsBack) {
    MetadataClass person = CreatePerson();
    EXPECT_TRUE(RawExec(File(), "insert into Person (Id, Title, Age, Version) values (42, 'Old', 50, 1)"));
    for (const Object& version : {Object(nullptr), box_value(int64_t{1}), box_value(u"1")}) {
        for (bool autoClose : {false, true}) {
            SCOPED_TRACE(Describe(version) + (autoClose ? " with AutoClose" : ""));
            db.AutoClose(autoClose);
            PersistentState inserted = NewPerson(person, box_value(u"Ada"), box_value(36));
            PersistentState modified = StoredPerson(person, 42, u"New", 51, version, PersistentStatus::Modified);
            EXPECT_HRESULT(pabi::E_NOINTERFACE, db.SaveChanges(List({inserted, modified})));
            EXPECT_EQ(People(), (Rows{{"i:42", "t:Old", "i:50", "i:1"}}));
            EXPECT_TRUE(WriteLockFree()) << "the transaction was left open";
        }
    }
    EXPECT_OK(db.SaveChanges(List({NewPerson(person, box_value(u"Ada"), box_value(36))})));
    EXPECT_EQ(People().size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Names that are SQL text

TEST_F(SaveRead, HostileNamesStayNames) {
    // The names contain what could end or break a quoted name: a closing bracket, a comment mark,
    // a single quote and a space. The class name and the version member do too, so the text has to
    // survive in create, insert, the assignments of an update and its version condition.
    const char16_t* names[] = {u"x] = 1; --", u"Price [EUR]", u"a'b", u"First Name"};
    MetadataClass odd(u"Odd 'table' [1]");
    odd.AddMember(u"System.Int64", u"Id", false, true, false).IsAutoIncrement(true);
    for (const char16_t* name : names) odd.AddMember(u"System.String", name, true, false, false);
    odd.AddMember(u"System.Int32", u"x WHERE 1=1 --", false, false, true);  // the version
    db.AutoUpdateSchema(true);

    // Each value is the prefix followed by the name of its own member, as in "one:Price [EUR]". A
    // value that landed in a neighbouring column would be recognized at once.
    auto make = [&](const char16_t* prefix) {
        PersistentState state(odd);
        for (uint32_t i = 1; i <= 4; ++i) state.AddValue(i, false, box_value(String(prefix) + String(names[i - 1])));
        state.AddValue(5, false, box_value(1));
        state.Status(PersistentStatus::New);
        return state;
    };
    EXPECT_OK(db.SaveChanges(List({make(u"one:"), make(u"two:")})));

    // The test's own SQL quotes the table name in double quotes, where neither the single quotes
    // nor the brackets need doubling.
    ResultInfo read = db.ReadData(u"select * from \"Odd 'table' [1]\" where Id = 1", odd);
    EXPECT_OK(read);
    ASSERT_EQ(read.Data().Size(), 1u);
    PersistentState one = read.Data().GetAt(0);
    EXPECT_EQ(odd.Members().Size(), 6u) << "every column found its member";
    EXPECT_EQ(Describe(one.Values().GetAt(2).Value()), "String 'one:Price [EUR]'");
    one.Values().GetAt(1).Value(box_value(u"changed"));
    one.Status(PersistentStatus::Modified);
    EXPECT_OK(db.SaveChanges(List({one})));

    // Here the table name is the argument of a function and so a string literal; its single quotes
    // are doubled. The names listed are exactly those of the members, with nothing cut off or
    // added.
    EXPECT_EQ(FileRows("select name from pragma_table_info('Odd ''table'' [1]') order by cid"),
              (Rows{{"t:Id"}, {"t:x] = 1; --"}, {"t:Price [EUR]"}, {"t:a'b"}, {"t:First Name"}, {"t:x WHERE 1=1 --"}}));
    EXPECT_EQ(FileRows("select * from \"Odd 'table' [1]\" order by Id"),
              (Rows{{"i:1", "t:changed", "t:one:Price [EUR]", "t:one:a'b", "t:one:First Name", "i:2"},
                    {"i:2", "t:two:x] = 1; --", "t:two:Price [EUR]", "t:two:a'b", "t:two:First Name", "i:1"}}));
    EXPECT_EQ(FileRows("select count(*) from sqlite_master"), (Rows{{"i:2"}})) << "the table and the sequence table only";
}

// ---------------------------------------------------------------------------------------------
// Reading

TEST_F(SaveRead, ReadWithoutRowsIsTheSharedSuccess) {
    // A read that finds nothing makes no result of its own: it answers the same object as a
    // successful save. Its Data is an empty list and not null, so callers can loop over it without
    // a check.
    CreatePerson();
    ResultInfo read = db.ReadData(u"select * from Person");
    EXPECT_TRUE(read == SharedSuccess());
    EXPECT_EQ(read.Data().Size(), 0u);
}

// Without a class each integer cell is boxed by its own size, not by its column: in column B the
// first row gives Int64 4294967299 and the second Int32 -1. Text, reals and nulls likewise follow
// the cell.
TEST_F(SaveRead, ReadWithoutClassDescribesEveryColumn) {
    ResultInfo read = db.ReadData(u"select 7 as A, 4294967299 as B, 2.5 as C, 'x' as D, NULL as E union all select 8, -1, 0.5, '', 1");
    EXPECT_OK(read);
    ASSERT_EQ(read.Data().Size(), 2u);
    // The read makes one class for all its rows. It has no name and its members have neither types
    // nor key, so it describes the columns and cannot tell a save which table or row to write.
    MetadataClass made = read.Data().GetAt(0).Metadata();
    ASSERT_TRUE(made);
    EXPECT_TRUE(made.Name().empty());
    EXPECT_TRUE(read.Data().GetAt(1).Metadata() == made) << "the rows share one class";
    std::vector<std::string> names;
    for (MetadataMember member : made.Members()) {
        names.push_back(Text(member.Name()));
        EXPECT_TRUE(member.TypeName().empty());
        EXPECT_TRUE(member.IsNullable());
        EXPECT_FALSE(member.IsPrimaryKey());
        EXPECT_FALSE(member.IsConcurrencyCheck());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C", "D", "E"}));

    std::vector<std::vector<std::string>> values;
    for (PersistentState state : read.Data()) {
        EXPECT_EQ(state.Status(), PersistentStatus::Unchanged);
        EXPECT_EQ(state.Id(), 0);
        std::vector<std::string> row;
        for (uint32_t i = 0; i < state.Values().Size(); ++i) {
            PersistentValue value = state.Values().GetAt(i);
            EXPECT_TRUE(value.Member() == made.Members().GetAt(i)) << "the class's own member object";
            EXPECT_FALSE(value.Flag());
            row.push_back(Describe(value.Value()));
        }
        values.push_back(row);
    }
    EXPECT_EQ(values, (std::vector<std::vector<std::string>>{{"Int32 7", "Int64 4294967299", "Double 2.5", "String 'x'", "null"},
                                                             {"Int32 8", "Int32 -1", "Double 0.5", "String ''", "Int32 1"}}));
}

TEST_F(SaveRead, CellsAreConvertedByTheMembersTypeName) {
    struct Case {
        const char16_t* typeName;
        const char16_t* cell;
        std::string value;
    };
    // The member's type only guides the conversion and does not force it. Under System.Int32,
    // 2147483647 gives an Int32 while 2147483648 gives an Int64, so no digit is lost. System.Guid
    // needs a blob of 16 bytes; two bytes stay a byte array. "DateTime" without its prefix counts
    // as an unknown name, so 1 becomes Int32 under it, while "System.DateTime" keeps its integer
    // as Int64.
    const Case cases[] = {
        {u"System.Int64", u"4294967296", "Int64 4294967296"},
        {u"System.Int32", u"4294967296", "Int64 4294967296"},
        {u"System.String", u"4294967296", "Int64 4294967296"},
        {u"System.Boolean", u"4294967296", "Boolean true"},
        {u"System.Int32", u"2147483647", "Int32 2147483647"},
        {u"System.Int32", u"2147483648", "Int64 2147483648"},
        {u"System.Int32", u"-2147483648", "Int32 -2147483648"},
        {u"System.Int32", u"-2147483649", "Int64 -2147483649"},
        {u"", u"-9223372036854775808", "Int64 -9223372036854775808"},
        {u"System.Int64", u"-1", "Int64 -1"},
        {u"System.Int32", u"-1", "Int32 -1"},
        {u"System.Boolean", u"-1", "Boolean true"},
        {u"System.Boolean", u"0", "Boolean false"},
        {u"System.DateTime", u"637000000000000001", "Int64 637000000000000001"},
        {u"System.TimeSpan", u"-5", "Int64 -5"},
        {u"DateTime", u"4294967297", "Int64 4294967297"},
        {u"DateTime", u"1", "Int32 1"},
        {u"System.Int64", u"2.5", "Double 2.5"},
        {u"System.Int32", u"'12'", "String '12'"},
        {u"System.String", u"char(97, 0, 98)", std::string("String 'a\0b'", 12)},
        {u"System.Guid", u"x'00112233445566778899aabbccddeeff'", "Guid {00112233-4455-6677-8899-aabbccddeeff}"},
        {u"System.Guid", u"x'0011'", "UInt8Array 00 11"},
        {u"System.Byte[]", u"x'00112233445566778899aabbccddeeff'", "UInt8Array 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff"},
        {u"", u"x''", "UInt8Array"},
        {u"System.Guid", u"'text'", "String 'text'"},
        {u"System.Guid", u"7", "Int32 7"},
        {u"System.String", u"''", "String ''"},
        {u"System.String", u"NULL", "null"},
        {u"System.String", u"cast(NULL as blob)", "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(String(c.typeName).ToUtf8() + " " + String(c.cell).ToUtf8());
        MetadataClass holder(u"Holder");
        holder.AddMember(c.typeName, u"V", true, false, false);
        // The cell is SQL text put in as it stands, so a case may be a literal, a blob in hex or a
        // call such as char(97, 0, 98). No table is needed, and the column V is matched to the
        // single member by name.
        ResultInfo read = db.ReadData(String(u"select ") + String(c.cell) + String(u" as V"), holder);
        EXPECT_OK(read);
        ASSERT_EQ(read.Data().Size(), 1u);
        EXPECT_EQ(Describe(read.Data().GetAt(0).Values().GetAt(0).Value()), c.value);
        EXPECT_EQ(holder.Members().Size(), 1u);
    }
}

// Many rows of one read, integers in and around the range whose boxes a read shares, booleans
// both ways: every value reads back as its own cell, whichever box holds it.
TEST_F(SaveRead, RepeatedSmallIntegersAndBooleansReadBackRowByRow) {
    // The position in the array becomes column K, N is the number itself and B is 0 for every
    // third row and -7 for the others; -7 checks that any nonzero integer counts as true and not
    // just 1. Values occur twice, as 0 and -128 do, so that a shared box must serve two rows.
    const int64_t integers[] = {-2147483648LL, -129, -128, -1, 0, 1, 1023, 1024, 2147483647, 0, -128, 1023};
    std::string sql = "select * from (";
    for (size_t i = 0; i < std::size(integers); ++i)
        sql += (i ? " union all select " : "select ") + std::to_string(i) + " as K, " + std::to_string(integers[i]) + " as N, " +
               std::to_string(i % 3 == 0 ? 0 : -7) + " as B";
    // A compound select promises no order, so the whole is wrapped and ordered by K. Row i is then
    // entry i of the array, which the loop below depends on.
    sql += ") order by K";
    MetadataClass holder(u"Holder");
    holder.AddMember(u"System.Int32", u"K", false, false, false);
    holder.AddMember(u"System.Int32", u"N", false, false, false);
    holder.AddMember(u"System.Boolean", u"B", false, false, false);
    ResultInfo read = db.ReadData(String::FromUtf8(sql), holder);
    EXPECT_OK(read);
    ASSERT_EQ(read.Data().Size(), std::size(integers));
    for (uint32_t i = 0; i < read.Data().Size(); ++i) {
        Vector<PersistentValue> values = read.Data().GetAt(i).Values();
        EXPECT_EQ(Describe(values.GetAt(0).Value()), "Int32 " + std::to_string(i));
        EXPECT_EQ(Describe(values.GetAt(1).Value()), "Int32 " + std::to_string(integers[i]));
        EXPECT_EQ(Describe(values.GetAt(2).Value()), i % 3 == 0 ? "Boolean false" : "Boolean true");
    }
}

// Texts of every length a row may hold, in one read: short ones live with their row, long ones
// on their own. Each reads back whole; a text taken out of a value outlives its row, its result
// and the Database; and a second read, which may reuse the memory of the first one's rows,
// reads the same.
TEST_F(SaveRead, TextsOfEveryLengthReadBackAndOutliveTheirRows) {
    // The lengths lie close around 512 on both sides, and short texts follow long ones, so a row
    // that is mislaid after a long text would show. Zero stands for the empty text, which needs
    // its own SQL below.
    const size_t lengths[] = {1, 2, 3, 7, 8, 100, 511, 512, 513, 1000, 5000, 0, 1, 512, 513};
    std::string sql = "select * from (";
    // The text is made inside SQLite. For length 3, zeroblob(3) has the hex form 000000; replacing
    // each 00 with ab gives ababab, and the first three characters are aba. The hex form has twice
    // the wanted length, so there is enough to cut from.
    for (size_t i = 0; i < std::size(lengths); ++i)
        sql += (i ? " union all select " : "select ") + std::to_string(i) + " as K, " +
               (lengths[i] ? "substr(replace(hex(zeroblob(" + std::to_string(lengths[i]) + ")), '00', 'ab'), 1, " +
                                 std::to_string(lengths[i]) + ")"
                           : std::string("''")) +
               " as T";
    sql += ") order by K";
    MetadataClass holder(u"Holder");
    holder.AddMember(u"System.Int32", u"K", false, false, false);
    holder.AddMember(u"System.String", u"T", true, false, false);
    // The same pattern built in the test: a at even and b at odd positions. A text that was
    // shifted by one or took the end of its neighbour would not match it.
    auto expected = [&](size_t i) {
        std::u16string text;
        for (size_t k = 0; k < lengths[i]; ++k) text += k % 2 ? u'b' : u'a';
        return text;
    };
    std::vector<String> taken;
    // The test uses a Database of its own because it has to be closed and let go while the texts
    // taken from it are still held; the fixture's must last until TearDown.
    Database reader = Database::Create(u"texts", DatabaseLocation::Local);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        ResultInfo read = reader.ReadData(String::FromUtf8(sql), holder);
        EXPECT_OK(read);
        ASSERT_EQ(read.Data().Size(), std::size(lengths));
        for (uint32_t i = 0; i < read.Data().Size(); ++i) {
            String text = unbox_value<String>(read.Data().GetAt(i).Values().GetAt(1).Value());
            EXPECT_EQ(std::u16string(text.view()), expected(i)) << "row " << i;
            // Only the first pass keeps its texts. The second pass then reads again while they are
            // held, so memory reused too early would overwrite a text that the last loop compares.
            if (pass == 0) taken.push_back(text);
        }
    }
    reader.Close();
    // Assigning an empty Database drops the last reference this test has. The results of both
    // passes have already gone with their scopes, so the texts stand alone in the comparison
    // below.
    reader = Database();
    for (size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(std::u16string(taken[i].view()), expected(i)) << "row " << i;
}

// Name and name are two names here, although SQL itself would treat them as one column. The column
// finds no member, gets a new one at index 2, and the members given keep their places. Members
// without a column still have a value in the row, a null one, so the values stay in step with the
// members.
TEST_F(SaveRead, ColumnsMatchMembersByExactName) {
    MetadataClass given(u"Given");
    MetadataMember upper = given.AddMember(u"System.String", u"Name", true, false, false);
    given.AddMember(u"System.Int32", u"Unread", false, false, false);
    ResultInfo read = db.ReadData(u"select 'low' as name", given);
    EXPECT_OK(read);
    ASSERT_EQ(given.Members().Size(), 3u) << "a member for the column 'name' is added";
    EXPECT_EQ(Text(given.Members().GetAt(2).Name()), "name");
    EXPECT_TRUE(given.Members().GetAt(0) == upper);
    ASSERT_EQ(read.Data().Size(), 1u);
    Vector<PersistentValue> values = read.Data().GetAt(0).Values();
    ASSERT_EQ(values.Size(), 3u);
    EXPECT_TRUE(values.GetAt(0).Member() == upper);
    EXPECT_EQ(Describe(values.GetAt(0).Value()), "null");
    EXPECT_EQ(Describe(values.GetAt(1).Value()), "null") << "a member with no column";
    EXPECT_EQ(Describe(values.GetAt(2).Value()), "String 'low'");
}

// Two members of one name would read one column, the first left empty for a save to write
// back: refused as any two members of one column are.
TEST_F(SaveRead, RepeatedMembersAreRefusedAndRepeatedColumnsGoToTheLast) {
    {
        // The number does not fit 32 bits, so the two members would even read it differently. The
        // read is refused with code 1 and the source names both members.
        SCOPED_TRACE("two members named A");
        MetadataClass twice(u"Twice");
        twice.AddMember(u"System.Int32", u"A", true, false, false);
        twice.AddMember(u"System.Int64", u"A", true, false, false);
        ResultInfo read = db.ReadData(u"select 4294967296 as A", twice);
        EXPECT_EQ(read.ErrorCode(), 1);
        EXPECT_EQ(Text(read.ErrorSource()), "Cannot read class 'Twice': its members 'A' and 'A' name one column.");
        EXPECT_TRUE(read.ErrorMessage().empty());
    }
    {
        SCOPED_TRACE("two columns named X");
        MetadataClass given(u"Given");
        given.AddMember(u"System.Int32", u"X", true, false, false);
        given.AddMember(u"System.Int32", u"Y", true, false, false);
        // Two columns of one name are allowed, unlike two members. Both X columns go to the same
        // member and the later one stays, so X reads 3 and not 1, and no third member is added.
        ResultInfo read = db.ReadData(u"select 1 as X, 2 as Y, 3 as X", given);
        EXPECT_OK(read);
        ASSERT_EQ(read.Data().Size(), 1u);
        EXPECT_EQ(given.Members().Size(), 2u);
        Vector<PersistentValue> values = read.Data().GetAt(0).Values();
        ASSERT_EQ(values.Size(), 2u);
        EXPECT_EQ(Describe(values.GetAt(0).Value()), "Int32 3");
        EXPECT_EQ(Describe(values.GetAt(1).Value()), "Int32 2");
    }
}

// The first row has a null where later rows have a blob, so the kind of a column cannot be settled
// by its first row. The third row shows that an empty blob remains an empty array and does not
// become null.
TEST_F(SaveRead, BlobCellsReadInEveryRow) {
    ResultInfo read = db.ReadData(u"select 1 as A, NULL as B union all select 2, x'01' union all select 3, x''");
    EXPECT_OK(read);
    ASSERT_EQ(read.Data().Size(), 3u);
    EXPECT_EQ(Describe(read.Data().GetAt(0).Values().GetAt(1).Value()), "null");
    EXPECT_EQ(Describe(read.Data().GetAt(1).Values().GetAt(1).Value()), "UInt8Array 01");
    EXPECT_EQ(Describe(read.Data().GetAt(2).Values().GetAt(1).Value()), "UInt8Array");
}

// SQLite numbers parameters as they first appear in the text, so @z is 1, :a is 2 and the question
// mark 3. The list is bound by that number and the names play no part, neither alphabetically nor
// otherwise.
TEST_F(SaveRead, ParametersBindByPosition) {
    ResultInfo read = db.ReadData(u"select @z as A, :a as B, ? as C",
                                  Vector<Object>::Make({box_value(1), box_value(u"two"), Object(nullptr)}), nullptr);
    EXPECT_OK(read);
    ASSERT_EQ(read.Data().Size(), 1u);
    Vector<PersistentValue> values = read.Data().GetAt(0).Values();
    ASSERT_EQ(values.Size(), 3u);
    EXPECT_EQ(Describe(values.GetAt(0).Value()), "Int32 1");
    EXPECT_EQ(Describe(values.GetAt(1).Value()), "String 'two'");
    EXPECT_EQ(Describe(values.GetAt(2).Value()), "null");

    ResultInfo refused = db.ReadData(u"select ? as A", Vector<Object>::Make({box_value(Platform::Size{1, 2})}), nullptr);
    EXPECT_EQ(refused.ErrorCode(), 1);
    EXPECT_EQ(Text(refused.ErrorSource()), "Support for type 'Platform.Size' is not implemented yet (TypeCode: Size).");
}

// What follows the first semicolon is passed over without an error, for a select as for an insert.
// The second call also shows that ReadData will run a statement that writes, and that its row is
// committed.
TEST_F(SaveRead, OnlyTheFirstStatementOfATextRuns) {
    CreatePerson();
    ResultInfo first = db.ReadData(u"select 1 as A; insert into Person (Title, Age, Version) values ('no', 1, 1)");
    EXPECT_OK(first);
    EXPECT_EQ(first.Data().Size(), 1u);
    EXPECT_OK(
        db.ReadData(u"insert into Person (Title, Age, Version) values ('yes', 1, 1); "
                    u"insert into Person (Title, Age, Version) values ('no', 2, 2)"));
    EXPECT_EQ(People(), (Rows{{"i:1", "t:yes", "i:1", "i:1"}}));
}

// Preparing an empty text, blanks or a comment succeeds in SQLite but yields no statement. The
// read turns that into code 21, SQLITE_MISUSE, whether or not there is a parameter to bind, rather
// than reporting a success without rows.
TEST_F(SaveRead, TextWithoutStatementIsMisuse) {
    for (const char16_t* sql : {u"", u"   ", u"-- nothing", u"/* nothing */ ;"}) {
        for (bool withParameter : {false, true}) {
            SCOPED_TRACE(String(sql).ToUtf8() + (withParameter ? " with a parameter" : ""));
            auto parameters = withParameter ? Vector<Object>::Make({box_value(1)}) : Vector<Object>(nullptr);
            ResultInfo read = db.ReadData(sql, parameters, nullptr);
            EXPECT_EQ(read.ErrorCode(), 21);
            EXPECT_EQ(Text(read.ErrorSource()), "Database::ReadData");
            EXPECT_EQ(read.Data().Size(), 0u);
        }
    }
}

// Unlike a save, which gives the statement's text, a read names itself as the error source.
// TableNotFound lets a caller tell this from other failures of code 1 without looking into the
// message.
TEST_F(SaveRead, MissingTableIsReportedAsSuch) {
    ResultInfo read = db.ReadData(u"select * from Nowhere");
    EXPECT_EQ(read.ErrorCode(), 1);
    EXPECT_EQ(Text(read.ErrorSource()), "Database::ReadData");
    EXPECT_EQ(Text(read.ErrorMessage()), "no such table: Nowhere");
    EXPECT_TRUE(read.TableNotFound());
}

// ---------------------------------------------------------------------------------------------
// Rows handed over as cells (IDatabase3::ReadCells)

// A read's rows as a sink takes them: each row as Describe gives its values, " | " between them.
// before runs ahead of each row and gives the sink's answer.
struct CellsRead {
    std::vector<std::string> rows;
    // The default lets every row through. A test replaces it to make the sink fail at a chosen row
    // or to do something in the middle of a read.
    std::function<pabi::HRESULT()> before = [] { return pabi::S_OK; };

    // This is the sink handed to the component, with the CellsRead as its context. It may let no
    // exception out, so whatever is thrown while a row is described turns into an HRESULT.
    static pabi::HRESULT Take(void* context, uint32_t count, const sabi::RowCell* cells) noexcept {
        auto& read = *static_cast<CellsRead*>(context);
        try {
            // The answer is asked before the row is recorded, so a row the sink refuses does not
            // appear in rows. Every cell is turned into text during the call, and no pointer into
            // the cells is kept.
            if (pabi::HRESULT answer = read.before(); answer != pabi::S_OK) return answer;
            std::string row;
            for (uint32_t i = 0; i < count; ++i) row += (i ? " | " : "") + Describe(MorvaneTest::BoxOfCell(cells[i]));
            read.rows.push_back(row);
            return pabi::S_OK;
        } catch (...) {
            return pabi::E_OUTOFMEMORY;  // a test failure: the rows recorded show it
        }
    }
};

// The same rows as ReadData's states give them.
std::vector<std::string> StateRows(const ResultInfo& read) {
    // The separator and the wording are those of CellsRead::Take, so rows from the two ways of
    // reading can be compared as plain strings.
    std::vector<std::string> rows;
    for (PersistentState state : read.Data()) {
        std::string row;
        Vector<PersistentValue> values = state.Values();
        for (uint32_t i = 0; i < values.Size(); ++i) row += (i ? " | " : "") + Describe(values.GetAt(i).Value());
        rows.push_back(row);
    }
    return rows;
}

// Calls ReadCells on db; the HRESULT of the call, and its result in result.
pabi::HRESULT ReadCells(const Database& db, const String& sql, const Vector<Object>& parameters, const MetadataClass& metadataClass,
                        CellsRead& read, ResultInfo& result, sabi::RowSink sink = &CellsRead::Take) {
    // The cell read is not part of the projected class, so the interface is asked for here. Where
    // the call fails, slot stays null and result becomes a null ResultInfo, which tests check with
    // EXPECT_FALSE; a failed statement instead gives S_OK and a result that holds the error.
    auto reader = db.pointer().try_as<sabi::IDatabase3>();
    if (!reader) return pabi::E_NOINTERFACE;
    Platform::com_ptr<sabi::IResultInfo> slot;
    pabi::HRESULT code = reader->ReadCells(sql.get(), parameters.abi(), metadataClass.abi(), sink, &read, slot.put());
    result = ResultInfo(std::move(slot));
    return code;
}

// ReadData serves as the reference: the same query is read both ways and the rows must be alike.
// Only the second way makes no states, so its result holds no data.
TEST_F(SaveRead, ReadCellsHandsOverTheRowsReadDataMakesStatesOf) {
    MetadataClass person = CreatePerson();
    // The title has 601 characters, well past the short texts, and ends in a letter outside ASCII,
    // so both the length and the conversion of a long text are covered.
    const String longTitle(std::u16string(600, u'x') + u"\u00e9");
    EXPECT_OK(db.SaveChanges(List({NewPerson(person, box_value(u"a\u0000b"), box_value(5)), NewPerson(person, nullptr, box_value(-7)),
                                   NewPerson(person, box_value(longTitle), box_value(2147483647))})));
    // The second query has its columns out of the members' order, names Title twice, brings a
    // column without a member and gives Age and Version cells that do not fit their types. The
    // cells must be arranged and converted as the states' values are.
    const char16_t* queries[] = {
        u"select * from Person where Id >= ? order by Id",
        u"select Title, Id, 4294967296 as Age, x'0102' as Extra, 2.5 as Version, 'x' as Title from Person where Id >= ?",
    };
    for (const char16_t* sql : queries) {
        SCOPED_TRACE(String(sql).ToUtf8());
        const auto parameters = Vector<Object>::Make({box_value(int64_t{1})});
        // Each read gets its own PersonClass because the Extra column adds a member. With a shared
        // class, the second read would start with five members and no longer be the same read.
        const std::vector<std::string> expected = StateRows(db.ReadData(sql, parameters, PersonClass()));
        ASSERT_EQ(expected.size(), 3u);
        CellsRead read;
        ResultInfo result{nullptr};
        ASSERT_EQ(ReadCells(db, sql, parameters, PersonClass(), read, result), pabi::S_OK);
        EXPECT_OK(result);
        EXPECT_EQ(result.Data().Size(), 0u) << "no states are made";
        EXPECT_EQ(read.rows, expected);
    }
    CellsRead none;
    ResultInfo result{nullptr};
    ASSERT_EQ(ReadCells(db, u"select * from Person where Id > 3", Vector<Object>::Make(), person, none, result), pabi::S_OK);
    EXPECT_OK(result);
    EXPECT_TRUE(none.rows.empty());
}

// Failures come in two forms. What SQLite refuses is told in the result while the call itself
// answers S_OK, just as ReadData would report it; a missing sink or a failing one is the HRESULT
// of the call, and then there is no result.
TEST_F(SaveRead, ReadCellsFailsAsReadDataFailsAndEndsAtTheSinksFailure) {
    db.AutoClose(false);  // the connection stays open after each operation, with whatever it left running
    MetadataClass person = CreatePerson();
    EXPECT_OK(db.SaveChanges(List({NewPerson(person, box_value(u"a"), box_value(1)), NewPerson(person, box_value(u"b"), box_value(2)),
                                   NewPerson(person, box_value(u"c"), box_value(3))})));
    const auto none = Vector<Object>::Make();
    {
        SCOPED_TRACE("a statement that fails");
        CellsRead read;
        ResultInfo result{nullptr};
        ASSERT_EQ(ReadCells(db, u"select * from Nowhere", none, person, read, result), pabi::S_OK);
        ResultInfo expected = db.ReadData(u"select * from Nowhere", person);
        EXPECT_EQ(result.ErrorCode(), expected.ErrorCode());
        EXPECT_EQ(Text(result.ErrorSource()), Text(expected.ErrorSource()));
        EXPECT_EQ(Text(result.ErrorMessage()), Text(expected.ErrorMessage()));
        EXPECT_TRUE(read.rows.empty());
    }
    {
        SCOPED_TRACE("no sink");
        CellsRead read;
        ResultInfo result{nullptr};
        EXPECT_EQ(ReadCells(db, u"select * from Person", none, person, read, result, nullptr), pabi::E_POINTER);
        EXPECT_FALSE(result);
    }
    {
        SCOPED_TRACE("a sink that fails on the second row");
        CellsRead read;
        // The condition looks at the rows recorded so far: it is zero at the first row and one at
        // the second. The sink therefore accepts one row and refuses the next, and the read must
        // not go on to the third.
        read.before = [&] { return read.rows.size() == 1 ? pabi::E_FAIL : pabi::S_OK; };
        ResultInfo result{nullptr};
        EXPECT_EQ(ReadCells(db, u"select * from Person order by Id", none, person, read, result), pabi::E_FAIL);
        EXPECT_FALSE(result);
        EXPECT_EQ(read.rows.size(), 1u) << "the read ends at the sink's failure";
        // Nothing of the read is left running on the connection: another connection writes at once.
        Database other = Database::Create(u"store", DatabaseLocation::Local);
        // With a timeout of zero the save fails at once if the broken-off read still holds its
        // lock, instead of waiting and perhaps succeeding later.
        other.BusyTimeout(0);
        EXPECT_OK(other.SaveChanges(List({NewPerson(person, box_value(u"d"), box_value(4))})));
        other.Close();
    }
    {
        SCOPED_TRACE("a sink that calls the Database back");
        CellsRead read;
        pabi::HRESULT reentered = pabi::S_OK;
        // The exception is caught inside the hook, since otherwise Take would turn it into a
        // failure and end the outer read. The nested call is refused because an operation on this
        // Database is still running, and the outer read carries on unharmed.
        read.before = [&] {
            try {
                db.ReadData(u"select 1");
            } catch (const Platform::HResultError& error) {
                reentered = error.code();
            }
            return pabi::S_OK;
        };
        ResultInfo result{nullptr};
        EXPECT_EQ(ReadCells(db, u"select * from Person order by Id", none, person, read, result), pabi::S_OK);
        EXPECT_OK(result);
        // Four rows, not three: the block before this one added "d" through the other Database.
        EXPECT_EQ(read.rows.size(), 4u);
        EXPECT_EQ(reentered, pabi::E_ILLEGAL_METHOD_CALL);
    }
}

// ---------------------------------------------------------------------------------------------
// Rows handed over as cells after the columns (IDatabase5::ReadCells2)

// What ReadCells2 handed over, in order: "columns <names> -> <column of each member>" and each
// row as CellsRead gives it. answer is the columns sink's answer.
struct ColumnsRead {
    std::vector<std::string> events;
    pabi::HRESULT answer = pabi::S_OK;
    CellsRead rows;

    // The columns sink writes one event for the whole read. For each member it records the number
    // of the column that fills it, with -1 for a member that no column fills; answer decides
    // whether the read may continue.
    static pabi::HRESULT Columns(void* context, uint32_t columnCount, const sabi::ColumnName* columns, uint32_t memberCount,
                                 const int32_t* memberColumns) noexcept {
        auto& read = *static_cast<ColumnsRead*>(context);
        std::string event = "columns";
        // The name is taken with its given length, so nothing is assumed about a zero at its end.
        for (uint32_t k = 0; k < columnCount; ++k) event += " " + String(std::u16string_view(columns[k].text, columns[k].length)).ToUtf8();
        event += " ->";
        for (uint32_t i = 0; i < memberCount; ++i) event += " " + std::to_string(memberColumns[i]);
        read.events.push_back(event);
        return read.answer;
    }
    static pabi::HRESULT Take(void* context, uint32_t count, const sabi::RowCell* cells) noexcept {
        auto& read = *static_cast<ColumnsRead*>(context);
        // The row goes to CellsRead with &read.rows as context, because that function casts its
        // context to a CellsRead. The event is added only if the row was recorded, so events and
        // rows.rows stay in step.
        pabi::HRESULT code = CellsRead::Take(&read.rows, count, cells);
        if (code == pabi::S_OK) read.events.push_back(read.rows.rows.back());
        return code;
    }
};

pabi::HRESULT ReadCells2(const Database& db, const String& sql, const MetadataClass& metadataClass, ColumnsRead& read, ResultInfo& result,
                         sabi::ColumnSink columns = &ColumnsRead::Columns, sabi::RowSink rows = &ColumnsRead::Take) {
    // Both sinks share one context, the ColumnsRead, which puts columns and rows into one list in
    // the order they came. The parameters are passed as null, so the queries used here must not
    // need any.
    auto reader = db.pointer().try_as<sabi::IDatabase5>();
    if (!reader) return pabi::E_NOINTERFACE;
    Platform::com_ptr<sabi::IResultInfo> slot;
    pabi::HRESULT code = reader->ReadCells2(sql.get(), nullptr, metadataClass.abi(), columns, rows, &read, slot.put());
    result = ResultInfo(std::move(slot));
    return code;
}

TEST_F(SaveRead, ReadCells2TellsWhichMembersTheColumnsFillBeforeTheFirstRowEvenWithNoRow) {
    db.AutoClose(false);
    MetadataClass person = CreatePerson();
    EXPECT_OK(db.SaveChanges(List({NewPerson(person, box_value(u"a"), box_value(1)), NewPerson(person, box_value(u"b"), box_value(2))})));
    struct Case {
        const char16_t* sql;
        std::string columns;  // the first event
        size_t rows;
        uint32_t members;  // of the class after the read
    };
    // In the first case Id is filled by column 1, Title by 4 since the later of its two columns
    // counts, Age by 3, Version by none and the new member Extra by 2: "1 4 3 -1 2". In the
    // second, title is no match for Title and becomes the fifth member, filled by column 0. The
    // delete has no columns at all, so its four members get -1.
    const Case cases[] = {
        // A column fills the member of its exact name, the last of a repeated name; Extra adds a member.
        {u"select Title, Id, 'x' as Extra, Age, 2 as Title from Person order by Id", "columns Title Id Extra Age Title -> 1 4 3 -1 2", 2,
         5},
        {u"select Title as title, Id from Person where Id < 0", "columns title Id -> 1 -1 -1 -1 0", 0, 5},
        {u"delete from Person where Id < 0", "columns -> -1 -1 -1 -1", 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(String(c.sql).ToUtf8());
        // The read may add members, so each case starts with a fresh class; the count checked at
        // the end is then that of this read alone.
        MetadataClass given = PersonClass();
        ColumnsRead read;
        ResultInfo result{nullptr};
        ASSERT_EQ(ReadCells2(db, c.sql, given, read, result), pabi::S_OK);
        EXPECT_OK(result);
        // One event for the columns and one for each row: the columns are told exactly once, also
        // where no row follows.
        ASSERT_EQ(read.events.size(), 1 + c.rows);
        EXPECT_EQ(read.events[0], c.columns);
        CellsRead expected;
        ResultInfo cells{nullptr};
        ASSERT_EQ(ReadCells(db, c.sql, Vector<Object>::Make(), PersonClass(), expected, cells), pabi::S_OK);
        EXPECT_EQ(read.rows.rows, expected.rows) << "the rows are ReadCells' rows";
        EXPECT_EQ(given.Members().Size(), c.members) << "the result's columns add their members, with or without a row";
    }
    {
        SCOPED_TRACE("a statement that fails calls neither sink");
        ColumnsRead read;
        ResultInfo result{nullptr};
        ASSERT_EQ(ReadCells2(db, u"select * from Nowhere", person, read, result), pabi::S_OK);
        EXPECT_TRUE(result.TableNotFound());
        EXPECT_TRUE(read.events.empty());
    }
    {
        SCOPED_TRACE("no sink");
        ColumnsRead read;
        ResultInfo result{nullptr};
        EXPECT_EQ(ReadCells2(db, u"select * from Person", person, read, result, nullptr), pabi::E_POINTER);
        EXPECT_EQ(ReadCells2(db, u"select * from Person", person, read, result, &ColumnsRead::Columns, nullptr), pabi::E_POINTER);
        EXPECT_FALSE(result);
        EXPECT_TRUE(read.events.empty());
    }
    {
        SCOPED_TRACE("a columns sink that fails ends the read before any row");
        ColumnsRead read;
        // The failure of the columns sink becomes the HRESULT of the call, as a failing row sink's
        // does. One event and no more shows that the row sink was not called afterwards, although
        // the table has rows.
        read.answer = pabi::E_INVALIDARG;
        ResultInfo result{nullptr};
        EXPECT_EQ(ReadCells2(db, u"select * from Person order by Id", person, read, result), pabi::E_INVALIDARG);
        EXPECT_FALSE(result);
        EXPECT_EQ(read.events.size(), 1u);
        // Nothing of the read is left running on the connection: another connection writes at once.
        Database other = Database::Create(u"store", DatabaseLocation::Local);
        other.BusyTimeout(0);
        EXPECT_OK(other.SaveChanges(List({NewPerson(person, box_value(u"c"), box_value(3))})));
        other.Close();
    }
}

// ---------------------------------------------------------------------------------------------
// Rows saved from cells (IDatabase4::SaveCells)

sabi::StateCell NullCell() { return sabi::StateCell{}; }
// A cell is cleared before it is filled, so its length and the parts not used have no chance
// values. The kind decides which part of the cell is read.
sabi::StateCell IntCell(int32_t value) {
    sabi::StateCell cell{};
    cell.kind = sabi::CellKind::Int32;
    cell.int32 = value;
    return cell;
}
sabi::StateCell LongCell(int64_t value) {
    sabi::StateCell cell{};
    cell.kind = sabi::CellKind::Int64;
    cell.int64 = value;
    return cell;
}
// The cell points at the characters and does not copy them, so the text has to outlive the save.
// An empty text has a null pointer and length 0, which is still a text and not a null; a null
// pointer with a length above 0 is refused.
sabi::StateCell TextCell(std::u16string_view text) {
    sabi::StateCell cell{};
    cell.kind = sabi::CellKind::String;
    cell.length = static_cast<uint32_t>(text.size());
    cell.text = text.empty() ? nullptr : text.data();
    return cell;
}
// A Person row as cells: Id, Title, Age, Version.
std::vector<sabi::StateCell> PersonCells(int64_t id, sabi::StateCell title, int32_t age, sabi::StateCell version = IntCell(1)) {
    // The cells follow the member indexes 0 to 3. The version defaults to 1, the version of a row
    // that has not been updated since NewPerson stored it.
    return {LongCell(id), title, IntCell(age), version};
}
// A new Person as cells: Title, Age, Version (the key is the table's to give).
std::vector<sabi::StateCell> NewCells(sabi::StateCell title, sabi::StateCell age, sabi::StateCell version = IntCell(1)) {
    // Three cells for the members 1 to 3. Like NewPerson they leave out the key, and the member
    // list sent with them must do the same.
    return {title, age, version};
}

// The box a state holds for cell, as CreateStates boxes it.
Object BoxOfStateCell(const sabi::StateCell& cell) {
    // This is the reference for the comparison with states: a cell and its box must be saved
    // alike. A text without a pointer becomes an empty text, and the null kind a null object.
    switch (cell.kind) {
    case sabi::CellKind::Int32: return box_value(cell.int32);
    case sabi::CellKind::Int64: return box_value(cell.int64);
    case sabi::CellKind::String: return box_value(String(std::u16string_view(cell.text ? cell.text : u"", cell.length)));
    default: return nullptr;
    }
}

// Rows of one status, each a Person's four cells (three for New ones: no Id).
struct CellRowsOf {
    int32_t status;
    std::vector<std::vector<sabi::StateCell>> rows;

    // New rows use the indexes 1 to 3 and the others 0 to 3, in step with NewCells and
    // PersonCells. The array is static because the spans point into it and are still used after
    // the function has returned.
    std::span<const uint32_t> Members() const {
        static constexpr uint32_t kEvery[] = {0, 1, 2, 3};
        return status == PersistentStatus::New ? std::span<const uint32_t>(kEvery + 1, 3) : std::span<const uint32_t>(kEvery);
    }
};

// What a save gave: the call's HRESULT, the result's code, source and message, the rows after it.
struct SaveSeen {
    pabi::HRESULT call = pabi::S_OK;
    int32_t code = 0;
    std::string source, message;
    std::vector<int64_t> rowIds;  // of every New row, in order
    Rows people;
    // The compiler's comparison covers all the fields, so a test compares the outcome of both ways
    // in one step, down to the row ids and the rows left in the file. The output operator below
    // shows the difference when they are not equal.
    bool operator==(const SaveSeen&) const = default;
};
std::ostream& operator<<(std::ostream& out, const SaveSeen& seen) {
    out << "call " << seen.call << ", code " << seen.code << " from " << seen.source << ": " << seen.message << "; row ids:";
    for (int64_t rowId : seen.rowIds) out << " " << rowId;
    out << "; rows:";
    for (const auto& row : seen.people)
        for (const std::string& value : row) out << " " << value;
    return out;
}

// The rows of runs saved on db from their cells in one SaveCells; the ids of the New rows (-1
// before the call) into rowIds.
pabi::HRESULT SaveCellsOf(const Database& db, const MetadataClass& person, const std::vector<CellRowsOf>& runs, ResultInfo& result,
                          std::vector<int64_t>& rowIds) {
    // The outer vectors get their full size here and each inner one is filled before its address
    // is taken. The runs hold bare pointers into them, so they must not grow or move until
    // SaveCells has returned.
    std::vector<std::vector<sabi::StateCell>> cells(runs.size());
    std::vector<std::vector<int64_t>> ids(runs.size());
    std::vector<sabi::CellRun> abiRuns;
    for (size_t i = 0; i < runs.size(); ++i) {
        for (const auto& row : runs[i].rows) cells[i].insert(cells[i].end(), row.begin(), row.end());
        const bool isNew = runs[i].status == PersistentStatus::New;
        // The entries start at -1, a value no state gives here: a state that was not inserted
        // reads 0. An entry that the save never set would therefore differ from the state's row id
        // and be noticed.
        if (isNew) ids[i].assign(runs[i].rows.size(), -1);
        const auto members = runs[i].Members();
        // A run names its class, status, members, number of rows and cells, with the rows one
        // after the other. Two rows of a Person with four members are eight cells. Only New rows
        // have ids to give back, so the other runs pass null for them.
        abiRuns.push_back({person.abi(), runs[i].status, static_cast<uint32_t>(members.size()), members.data(),
                           static_cast<uint32_t>(runs[i].rows.size()), cells[i].data(), isNew ? ids[i].data() : nullptr});
    }
    auto saver = db.pointer().try_as<sabi::IDatabase4>();
    if (!saver) return pabi::E_NOINTERFACE;
    Platform::com_ptr<sabi::IResultInfo> slot;
    pabi::HRESULT code = saver->SaveCells(static_cast<uint32_t>(abiRuns.size()), abiRuns.data(), slot.put());
    result = ResultInfo(std::move(slot));
    for (const auto& each : ids) rowIds.insert(rowIds.end(), each.begin(), each.end());
    return code;
}

// Two files of the same three people: the states of rows are saved on one, their cells on the
// other, and each save must meet the same outcome and leave the same rows.
class SaveCellsAsStates : public SaveRead {
protected:
    void SetUp() override {
        SaveRead::SetUp();
        other = Database::Create(u"other", DatabaseLocation::Local);
        // Both files get the same class object and the same three people, so ids 1 to 3 exist in
        // both with Version 1. From then on the comparison only holds if each save is made on both
        // files.
        for (Database* each : {&db, &other}) {
            each->MetadataClasses().Append(person);
            EXPECT_OK(each->UpdateSchema());
            EXPECT_OK(each->SaveChanges(List({NewPerson(person, box_value(u"a"), box_value(1)), NewPerson(person, nullptr, box_value(2)),
                                              NewPerson(person, box_value(u"c"), box_value(3))})));
        }
        // The table refuses a person titled "refused".
        for (const char* file : {"store", "other"})
            EXPECT_TRUE(RawExec(LocalFile(file),
                                "create trigger Refuse before insert on Person when new.Title = 'refused' "
                                "begin select raise(abort, 'refused'); end"));
    }
    void TearDown() override {
        // The second Database is closed before the base class closes its own and tears down.
        other.Close();
        SaveRead::TearDown();
    }

    // A call that failed has no result, so code and texts keep their empty values and only the
    // HRESULT tells the two apart. The rows are read from the file itself, which shows what was
    // really committed.
    SaveSeen Seen(pabi::HRESULT call, const ResultInfo& result, std::vector<int64_t> rowIds, const std::string& file) const {
        SaveSeen seen;
        seen.call = call;
        seen.rowIds = std::move(rowIds);
        if (result) {
            seen.code = result.ErrorCode();
            seen.source = result.ErrorSource().ToUtf8();
            seen.message = result.ErrorMessage().ToUtf8();
        }
        seen.people = RawReader(LocalFile(file)).Rows("select Id, Title, Age, Version from Person order by Id");
        return seen;
    }
    SaveSeen AsStates(const std::vector<CellRowsOf>& runs) const {
        auto states = Vector<PersistentState>::Make();
        std::vector<PersistentState> added;
        for (const CellRowsOf& run : runs)
            for (const auto& row : run.rows) {
                PersistentState state(person);
                // The position within the row is translated to the member's index, so the first
                // cell of a New row goes to member 1, the Title.
                for (uint32_t i = 0; i < row.size(); ++i) state.AddValue(run.Members()[i], false, BoxOfStateCell(row[i]));
                state.Status(run.status);
                states.Append(state);
                // The states are kept in order because their row ids are known only after the
                // save; both handles refer to the same state, so the copy here sees the id that
                // the save sets.
                if (run.status == PersistentStatus::New) added.push_back(state);
            }
        ResultInfo result{nullptr};
        pabi::HRESULT call = pabi::S_OK;
        // SaveChanges throws where SaveCells returns an HRESULT. The exception is turned into its
        // code so that the two can be compared.
        try {
            result = db.SaveChanges(states);
        } catch (const Platform::HResultError& error) {
            call = error.code();
        }
        std::vector<int64_t> rowIds;
        for (const PersistentState& state : added) rowIds.push_back(state.RowId());
        return Seen(call, result, std::move(rowIds), "store");
    }
    // Cells are saved on "other" and states on "store". A test has to call this and AsStates once
    // each with the same runs, or the files drift apart and later comparisons fail for no fault of
    // their own.
    SaveSeen AsCells(const std::vector<CellRowsOf>& runs) const {
        ResultInfo result{nullptr};
        std::vector<int64_t> rowIds;
        pabi::HRESULT call = SaveCellsOf(other, person, runs, result, rowIds);
        return Seen(call, result, std::move(rowIds), "other");
    }

    // count more people, titled "m", on both files.
    void AddPeople(int count) const {
        for (const Database* each : {&db, &other}) {
            auto more = Vector<PersistentState>::Make();
            // The people are inserted into both files in the same order, so they get the same ids
            // in both, following those already there.
            for (int i = 0; i < count; ++i) more.Append(NewPerson(person, box_value(u"m"), box_value(i)));
            EXPECT_OK(each->SaveChanges(more));
        }
    }

    // run saved alone on the other file fails as expected, the failure of the same row's state.
    void ExpectTheFailureOf(const sabi::CellRun& run, const ResultInfo& expected) const {
        Platform::com_ptr<sabi::IResultInfo> slot;
        // The call must answer S_OK even though the save fails, since a failure of the data
        // belongs in the result. Only then can its code, texts and TableNotFound be compared with
        // those from the state.
        ASSERT_EQ(other.pointer().try_as<sabi::IDatabase4>()->SaveCells(1, &run, slot.put()), pabi::S_OK);
        ResultInfo result(std::move(slot));
        EXPECT_EQ(result.ErrorCode(), expected.ErrorCode());
        EXPECT_EQ(Text(result.ErrorSource()), Text(expected.ErrorSource()));
        EXPECT_EQ(Text(result.ErrorMessage()), Text(expected.ErrorMessage()));
        EXPECT_EQ(result.TableNotFound(), expected.TableNotFound());
    }

    MetadataClass person = PersonClass();
    Database other{nullptr};
};

TEST_F(SaveCellsAsStates, EveryOutcomeIsTheOutcomeOfTheStates) {
    namespace S = PersistentStatus;
    // The length is given because the text has a zero in the middle; taken from the literal alone
    // it would end after the x.
    const std::u16string nul(u"x\0y", 3);
    const struct {
        const char* name;
        std::vector<CellRowsOf> runs;
    } cases[] = {
        {"updates",
         {{S::Modified, {PersonCells(1, TextCell(nul), 10), PersonCells(2, TextCell(u"\uFEFFb"), 20), PersonCells(3, NullCell(), 30)}}}},
        {"an empty text", {{S::Modified, {PersonCells(1, TextCell(u""), 10)}}}},
        {"a stale version", {{S::Modified, {PersonCells(1, TextCell(u"ok"), 1), PersonCells(2, NullCell(), 1, IntCell(7))}}}},
        {"a key with no row", {{S::Modified, {PersonCells(42, NullCell(), 1)}}}},
        {"a version not of 32 bits", {{S::Modified, {PersonCells(1, NullCell(), 1, LongCell(1))}}}},
        {"a null version", {{S::Modified, {PersonCells(1, NullCell(), 1, NullCell())}}}},
        {"deletes", {{S::Deleted, {PersonCells(1, NullCell(), 0), PersonCells(3, NullCell(), 0)}}}},
        {"a delete of a row gone", {{S::Deleted, {PersonCells(2, NullCell(), 0), PersonCells(42, NullCell(), 0)}}}},
        {"updates, then a failing delete",
         {{S::Modified, {PersonCells(1, TextCell(u"new"), 5)}}, {S::Deleted, {PersonCells(42, NullCell(), 0)}}}},
        {"inserts", {{S::New, {NewCells(TextCell(u"n"), IntCell(1)), NewCells(NullCell(), IntCell(2), NullCell())}}}},
        {"an insert the table refuses", {{S::New, {NewCells(TextCell(u"n"), IntCell(1)), NewCells(TextCell(u"refused"), IntCell(2))}}}},
        {"an insert, then a failing update",
         {{S::New, {NewCells(TextCell(u"n"), IntCell(1))}}, {S::Modified, {PersonCells(42, NullCell(), 1)}}}},
        {"a run of each kind, twice",
         {{S::Modified, {PersonCells(1, TextCell(u"p"), 5)}},
          {S::Deleted, {PersonCells(2, NullCell(), 0)}},
          {S::New, {NewCells(TextCell(u"r"), IntCell(7))}},
          {S::Modified, {PersonCells(3, TextCell(u"q"), 6)}},
          {S::New, {NewCells(TextCell(u"s"), IntCell(8))}}}},
    };
    // The files are not reset between the cases: each one starts with what the case before left.
    // That is sound because nothing is compared with fixed values, only the two files with each
    // other after the same history.
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(AsCells(each.runs), AsStates(each.runs));
    }
}

// Long runs of inserts and deletes are written several rows a statement, each row with its own
// outcome: a row that fails inside a statement of several is met again alone.
TEST_F(SaveCellsAsStates, LongRunsMeetTheOutcomesOfTheirStates) {
    namespace S = PersistentStatus;
    AddPeople(300);
    // Row number at, counted from 0, gets the key gone instead of its own. deletes(151, 230, 9999,
    // 30) replaces 181 by 9999, a key without a row; deletes(151, 230, 152, 40) replaces 191 by
    // 152, a row that the run has deleted by then. With the default of -1 no row is replaced.
    auto deletes = [](int64_t first, int64_t last, int64_t gone = 0, int64_t at = -1) {
        CellRowsOf run{S::Deleted, {}};
        for (int64_t id = first; id <= last; ++id) run.rows.push_back(PersonCells(id - first == at ? gone : id, NullCell(), 0));
        return run;
    };
    // Row number refused gets the title that the trigger rejects; the others are titled "i". By
    // default no row is.
    auto inserts = [](int count, int refused = -1) {
        CellRowsOf run{S::New, {}};
        for (int i = 0; i < count; ++i) run.rows.push_back(NewCells(TextCell(i == refused ? u"refused" : u"i"), IntCell(i)));
        return run;
    };
    // From 303 rows the first case deletes 147 and leaves 156. The next two fail and change
    // nothing, the inserts bring 256, the refused inserts change nothing again, and the last case
    // deletes 70 and 83 rows. That leaves 103, the number checked below.
    const struct {
        const char* name;
        std::vector<CellRowsOf> runs;
    } cases[] = {
        {"deletes", {deletes(4, 150)}},
        {"deletes, one of a row gone", {deletes(151, 230, 9999, 30)}},
        {"a key twice", {deletes(151, 230, 152, 40)}},
        {"inserts", {inserts(100)}},
        {"inserts, one the table refuses", {inserts(100, 30)}},
        {"updates between deletes",
         {{S::Modified, {PersonCells(1, TextCell(u"u"), 1)}},
          deletes(151, 220),
          {S::Modified, {PersonCells(2, NullCell(), 2)}},
          deletes(221, 303)}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(AsCells(each.runs), AsStates(each.runs));
    }
    EXPECT_EQ(RawReader(LocalFile("other")).Rows("select count(*) from Person"), (Rows{{"i:103"}}))
        << "the last case left the first three and the inserted";
}

// Runs made at random from what the file holds: updates and deletes of its rows with their
// versions, inserts, texts of every shape, runs across the length at which rows are joined
// several a statement. About one run in three has one flaw somewhere: a stale version, a key of
// no row or of a row an earlier row changed, a row the table refuses, a null Age or Version.
// The seed is fixed, so that a failure comes back as it was.
TEST_F(SaveCellsAsStates, RandomRunsMeetTheOutcomesOfTheirStates) {
    namespace S = PersistentStatus;
    AddPeople(200);
    std::mt19937 random(20270102);
    // Gives a number from 0 to n - 1, so n must not be 0. The places that could pass an empty
    // range check for it first.
    auto below = [&](size_t n) { return static_cast<size_t>(random() % n); };
    const std::u16string texts[] = {u"", u"t", std::u16string(u"a\0b", 3), u"\uFEFFbom", u"caf\u00e9", std::u16string(600, u'L')};
    const std::u16string refused(u"refused");
    auto title = [&] { return below(8) == 0 ? NullCell() : TextCell(texts[below(std::size(texts))]); };
    auto age = [&] { return IntCell(static_cast<int32_t>(random())); };
    // Cells arrive as "i:42"; what follows the colon is the number.
    auto integer = [](const std::string& cell) { return std::stoll(cell.substr(cell.find(':') + 1)); };
    // Besides the very short runs, the lengths lie just below, at and above 64, and 100 leaves a
    // part behind after a full 64.
    const size_t lengths[] = {1, 2, 3, 63, 64, 65, 100};
    const int32_t statuses[] = {S::New, S::Modified, S::Deleted};
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The rows are read anew in each round because earlier rounds inserted, changed and
        // deleted some. One file is enough, since the round before has just shown both to be
        // equal.
        std::vector<std::pair<int64_t, int32_t>> present;  // the id and version of each row, shuffled
        for (const auto& row : RawReader(LocalFile("store")).Rows("select Id, Version from Person"))
            present.emplace_back(integer(row[0]), static_cast<int32_t>(integer(row[1])));
        std::shuffle(present.begin(), present.end(), random);
        // Counts the shuffled rows used so far. It runs on through all runs of the round, so
        // without a flaw no row is touched twice and its version is still the one read.
        size_t taken = 0;
        std::vector<CellRowsOf> runs(1 + below(3));
        for (CellRowsOf& run : runs) {
            run.status = statuses[below(3)];
            const size_t length = lengths[below(std::size(lengths))];
            // One run in three gets a position for its flaw. Otherwise the position is the length
            // itself, which the loop does not reach, so the run stays as made.
            const size_t flawAt = below(3) == 0 ? below(length) : length;
            for (size_t i = 0; i < length; ++i) {
                const bool flawed = i == flawAt;
                if (run.status == S::New) {
                    // 0 gives the title the table refuses, 1 a null Age and 2 a null Version; 3
                    // means no flaw. The last two are drawn because a null is a different input
                    // and not because it must fail: both ways only have to agree.
                    const size_t flaw = flawed ? below(3) : 3;
                    run.rows.push_back(NewCells(flaw == 0 ? TextCell(refused) : title(), flaw == 1 ? NullCell() : age(),
                                                flaw == 2 ? NullCell() : IntCell(1)));
                    continue;
                }
                // When the rows of the file are used up, the key 9999 with version 1 is taken
                // instead, so long runs can still be made from a small table.
                auto [id, version] = taken < present.size() ? present[taken++] : std::pair<int64_t, int32_t>{9999, 1};
                if (flawed) {
                    switch (below(3)) {
                    case 0: ++version; break;
                    case 1: id = 9999; break;
                    default:  // a row taken before: changed or gone by now
                        // The pair is taken from the rows already used in this round. Its version
                        // is the one from before, so an update meets a changed row and a delete
                        // perhaps a missing one. The current row is among the candidates too and
                        // may be drawn unchanged.
                        if (taken > 0) std::tie(id, version) = present[below(taken)];
                        break;
                    }
                }
                run.rows.push_back(PersonCells(id, title(), static_cast<int32_t>(random()), IntCell(version)));
            }
        }
        // The test stops at the first difference: from then on the files are no longer alike, and
        // the following rounds would only repeat the same failure in other words.
        ASSERT_EQ(AsCells(runs), AsStates(runs));
    }
}

// The states' failure is taken as the expected one. Keyless names a table that exists but cannot
// say which row to write. Ghost has no table; its delete gets as far as finding that out, while
// its update has no member to assign besides the key.
TEST_F(SaveCellsAsStates, AClassThatCannotSaveAndAMissingTableFailAsForStates) {
    namespace S = PersistentStatus;
    MetadataClass keyless(u"Person");  // the table's, with no key member
    keyless.AddMember(u"System.String", u"Title", true, false, false);
    MetadataClass ghost(u"Ghost");
    ghost.AddMember(u"System.Int64", u"Id", false, true, false);
    for (const MetadataClass* cls : {&keyless, &ghost}) {
        for (int32_t status : {S::Modified, S::Deleted}) {
            SCOPED_TRACE(cls->Name().ToUtf8() + (status == S::Modified ? " Modified" : " Deleted"));
            PersistentState state(*cls);
            state.AddValue(0, false, box_value(int64_t{1}));
            state.Status(status);
            ResultInfo expected = db.SaveChanges(List({state}));
            ASSERT_TRUE(expected.HasError());
            const sabi::StateCell cells[] = {LongCell(1)};
            const uint32_t members[] = {0};
            ExpectTheFailureOf({cls->abi(), status, 1, members, 1, cells, nullptr}, expected);
        }
    }
}

// A conflict names the key of the row as its state's conflict names it: here a text.
TEST_F(SaveCellsAsStates, AConflictNamesATextKeyAsForStates) {
    namespace S = PersistentStatus;
    // Neither file has a row in Tag, so the update and the delete both miss. The key is a text
    // with letters outside ASCII, which must come out the same in the error whether it was held in
    // a box or in a cell.
    MetadataClass tag(u"Tag");
    tag.AddMember(u"System.String", u"Name", false, true, false);
    tag.AddMember(u"System.Int32", u"Version", false, false, true);
    const uint32_t members[] = {0, 1};
    for (Database* each : {&db, &other}) {
        each->MetadataClasses().Append(tag);
        EXPECT_OK(each->UpdateSchema());
    }
    // The cells below only point into this string, so it is declared outside the loop and lives
    // through both saves.
    const std::u16string name(u"caf\u00e9 \u00e0 la carte");
    for (int32_t status : {S::Modified, S::Deleted}) {
        SCOPED_TRACE(status == S::Modified ? "Modified" : "Deleted");
        PersistentState state(tag);
        state.AddValue(0, false, box_value(String(name)));
        state.AddValue(1, false, box_value(7));
        state.Status(status);
        ResultInfo expected = db.SaveChanges(List({state}));
        ASSERT_TRUE(expected.HasError());
        const sabi::StateCell cells[] = {TextCell(name), IntCell(7)};
        ExpectTheFailureOf({tag.abi(), status, 2, members, 1, cells, nullptr}, expected);
    }
}

// A malformed run is a mistake of the caller and answered by the HRESULT, with no result made. The
// check covers all the runs before the first is written, which is why a good run stands in front
// of each bad one.
TEST_F(SaveCellsAsStates, RunsItCannotTakeAreRefusedBeforeAnythingIsWritten) {
    namespace S = PersistentStatus;
    const uint32_t members[] = {0, 1, 2, 3};
    // The class has four members, 0 to 3, so index 4 is just past the end.
    const uint32_t pastTheEnd[] = {0, 1, 2, 4};
    const std::vector<sabi::StateCell> good = PersonCells(1, TextCell(u"written?"), 99);
    std::vector<sabi::StateCell> oddKind = PersonCells(2, NullCell(), 1);
    oddKind[1].kind = static_cast<sabi::CellKind>(99);
    std::vector<sabi::StateCell> lostText = PersonCells(2, NullCell(), 1);
    // A text of three characters without a pointer to them. It differs from an empty text, which
    // has a null pointer too but length 0 and is accepted.
    lostText[1].kind = sabi::CellKind::String;
    lostText[1].length = 3;
    const sabi::CellRun first{person.abi(), S::Modified, 4, members, 1, good.data(), nullptr};
    const struct {
        const char* name;
        sabi::CellRun run;
        pabi::HRESULT expected;
    } cases[] = {
        {"an Unchanged run", {person.abi(), S::Unchanged, 4, members, 1, good.data(), nullptr}, pabi::E_INVALIDARG},
        {"a run of no status", {person.abi(), 7, 4, members, 1, good.data(), nullptr}, pabi::E_INVALIDARG},
        {"no class", {nullptr, S::Modified, 4, members, 1, good.data(), nullptr}, pabi::E_BOUNDS},
        {"a member past the end", {person.abi(), S::Modified, 4, pastTheEnd, 1, good.data(), nullptr}, pabi::E_BOUNDS},
        {"no member indexes", {person.abi(), S::Modified, 4, nullptr, 1, good.data(), nullptr}, pabi::E_POINTER},
        {"no cells", {person.abi(), S::Modified, 4, members, 1, nullptr, nullptr}, pabi::E_POINTER},
        {"a cell of no kind", {person.abi(), S::Modified, 4, members, 1, oddKind.data(), nullptr}, pabi::E_INVALIDARG},
        {"a text without its characters", {person.abi(), S::Modified, 4, members, 1, lostText.data(), nullptr}, pabi::E_POINTER},
    };
    auto saver = other.pointer().try_as<sabi::IDatabase4>();
    ASSERT_TRUE(saver);
    const Rows before = RawReader(LocalFile("other")).Rows("select * from Person order by Id");
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const sabi::CellRun runs[] = {first, each.run};
        Platform::com_ptr<sabi::IResultInfo> result;
        EXPECT_EQ(saver->SaveCells(2, runs, result.put()), each.expected);
        EXPECT_FALSE(result);
        // The good run would have set the title of row 1 to "written?" and its Age to 99, so
        // unchanged rows prove that it was not carried out and not merely reported as failed.
        EXPECT_EQ(RawReader(LocalFile("other")).Rows("select * from Person order by Id"), before) << "the good run is not written";
    }
    Platform::com_ptr<sabi::IResultInfo> result;
    // A null array of runs is refused only if runs are announced. With a count of 0 it is not
    // looked at, and the save succeeds like one of an empty list.
    EXPECT_EQ(saver->SaveCells(1, nullptr, result.put()), pabi::E_POINTER);
    EXPECT_EQ(saver->SaveCells(0, nullptr, result.put()), pabi::S_OK) << "no run: nothing to do";
    EXPECT_OK(ResultInfo(std::move(result)));
}

// ---------------------------------------------------------------------------------------------
// Bad input

// An IPersistentState the component did not make.
class ForeignState final : public Platform::impl::Implements<ForeignState, sabi::IPersistentState> {
public:
    static constexpr const char16_t* RuntimeClassName = u"Test.ForeignState";
    // The state says it is New, so a save cannot pass over it as having nothing to write. It must
    // be refused for where it comes from.
    pabi::HRESULT get_Status(int32_t* value) noexcept override { return *value = PersistentStatus::New, pabi::S_OK; }
    pabi::HRESULT put_Status(int32_t) noexcept override { return pabi::S_OK; }
    // The null class alone would give E_POINTER, as the test of a null class shows. The
    // E_INVALIDARG expected for this state means that its origin is checked before its class.
    pabi::HRESULT get_Metadata(sabi::IMetadataClass** value) noexcept override { return *value = nullptr, pabi::S_OK; }
    pabi::HRESULT put_Metadata(sabi::IMetadataClass*) noexcept override { return pabi::S_OK; }
    pabi::HRESULT get_Values(pabi::IVector<sabi::IPersistentValue*>** value) noexcept override { return *value = nullptr, pabi::S_OK; }
    pabi::HRESULT put_Values(pabi::IVector<sabi::IPersistentValue*>*) noexcept override { return pabi::S_OK; }
    pabi::HRESULT get_Id(int32_t* value) noexcept override { return *value = 0, pabi::S_OK; }
    pabi::HRESULT put_Id(int32_t) noexcept override { return pabi::S_OK; }
    pabi::HRESULT AddValue(uint32_t, bool, pabi::IInspectable*) noexcept override { return pabi::E_NOTIMPL; }
    pabi::HRESULT FindValue(sabi::IMetadataMember*, sabi::IPersistentValue** value) noexcept override {
        return *value = nullptr, pabi::S_OK;
    }
};

// An IPersistentValue the component did not make (here: the key of a stored row, as a box).
class ForeignValue final : public Platform::impl::Implements<ForeignValue, sabi::IPersistentValue> {
public:
    static constexpr const char16_t* RuntimeClassName = u"Test.ForeignValue";
    // copy_from takes a reference of its own, so the member stays alive as long as this value,
    // whatever the caller does with its handle.
    explicit ForeignValue(sabi::IMetadataMember* member) { m_member.copy_from(member); }
    pabi::HRESULT get_Value(pabi::IInspectable** value) noexcept override {
        // A new box is made at each call and handed over with its reference, so this object keeps
        // nothing of it.
        return Platform::abi::PlatformCreateBox(&m_key, nullptr, value);
    }
    pabi::HRESULT put_Value(pabi::IInspectable*) noexcept override { return pabi::S_OK; }
    pabi::HRESULT get_Member(sabi::IMetadataMember** value) noexcept override {
        *value = m_member.get();
        // The caller receives a pointer that it will release, so a reference is added for it; a
        // null member is returned as it is.
        if (*value) (*value)->AddRef();
        return pabi::S_OK;
    }
    pabi::HRESULT put_Member(sabi::IMetadataMember*) noexcept override { return pabi::S_OK; }
    pabi::HRESULT get_Flag(bool* value) noexcept override { return *value = false, pabi::S_OK; }
    pabi::HRESULT put_Flag(bool) noexcept override { return pabi::S_OK; }

private:
    Platform::com_ptr<sabi::IMetadataMember> m_member;
    pabi::BoxPayload m_key{pabi::TypeCode::Int64, {}};
};

// An object of the application's own whose reference counting reads the values vector it sits
// in: a save must never run it while holding that vector's lock (it would wait for itself).
class VectorReadingKey final : public pabi::IInspectable {
public:
    // values: not held (the vector holds this key), so it must outlive the key's use.
    explicit VectorReadingKey(pabi::IVector<sabi::IPersistentValue*>* values) : m_values(values) {}
    uint32_t AddRef() noexcept override {
        uint32_t size = 0;
        // The size is asked through the vector, which takes its lock for it. Were AddRef called by
        // code that already holds that lock, the thread would stop here and the test would hang
        // instead of failing.
        m_values->get_Size(&size);
        return ++m_count;
    }
    uint32_t Release() noexcept override {
        uint32_t left = --m_count;
        if (left == 0) delete this;
        return left;
    }
    pabi::HRESULT QueryInterface(const pabi::GUID& iid, void** out) noexcept override {
        if (!out) return pabi::E_POINTER;
        *out = nullptr;
        // Only the two basic interfaces are known. The object cannot be asked for a number or a
        // text, so a save has nothing to bind and must refuse it.
        if (!(iid == pabi::IID_IUnknown) && !(iid == pabi::IID_IInspectable)) return pabi::E_NOINTERFACE;
        AddRef();
        *out = this;
        return pabi::S_OK;
    }
    pabi::HRESULT GetIids(uint32_t* count, pabi::GUID** iids) noexcept override { return *count = 0, *iids = nullptr, pabi::S_OK; }
    pabi::HRESULT GetRuntimeClassName(pabi::HSTRING* name) noexcept override {
        return pabi::WindowsCreateString(u"Test.VectorReadingKey", 21, name);
    }
    pabi::HRESULT GetTrustLevel(pabi::TrustLevel* level) noexcept override { return *level = pabi::TrustLevel::BaseTrust, pabi::S_OK; }

private:
    pabi::IVector<sabi::IPersistentValue*>* m_values;
    // Starts at 1 for the reference that new gives to its caller; attach takes that one over
    // without adding another.
    std::atomic<uint32_t> m_count{1};
};

TEST_F(SaveRead, AKeyOfTheApplicationsOwnIsNotCalledUnderTheValuesLock) {
    MetadataClass person = CreatePerson();
    EXPECT_TRUE(RawExec(File(), "insert into Person (Id, Title, Age, Version) values (1, 'Old', 50, 1), (2, 'Other', 60, 1)"));
    // The first state is an ordinary one, so that the component knows its values by the second.
    PersistentState ordinary = StoredPerson(person, 2, u"Other", 60, box_value(1), PersistentStatus::Deleted);
    PersistentState state = StoredPerson(person, 1, u"Old", 50, box_value(1), PersistentStatus::Deleted);
    // The key gets the very vector it is about to be put into. The state holds that vector and
    // outlives the save, so the bare pointer stays good for as long as the key is used.
    auto* key = new VectorReadingKey(state.Values().abi());
    state.Values().GetAt(0).Value(Object(Platform::com_ptr<pabi::IInspectable>::attach(key)));
    ResultInfo saved = db.SaveChanges(List({ordinary, state}));
    EXPECT_TRUE(saved.HasError()) << "refused as a value that cannot be bound, once it was read";
    // Both rows are still there: the first state's delete had been carried out and was rolled back
    // when the second state's key was refused.
    EXPECT_EQ(People(), (Rows{{"i:1", "t:Old", "i:50", "i:1"}, {"i:2", "t:Other", "i:60", "i:1"}}));
}

// These are mistakes in the objects and not in the data, so they throw instead of giving a result.
// Null parts answer E_POINTER, and parts made by someone else E_INVALIDARG. In the updates and
// deletes the bad value is not always the key, so values that the statement does not need for
// finding its row are checked too.
TEST_F(SaveRead, BadStatesThrowAndWriteNothing) {
    struct Case {
        const char* what;
        pabi::HRESULT code;
        std::function<PersistentState(const MetadataClass&)> make;
    };
    const Case cases[] = {
        {"null entry", pabi::E_POINTER, [](const MetadataClass&) { return PersistentState(nullptr); }},
        {"null class", pabi::E_POINTER,
         [](const MetadataClass& person) {
             PersistentState state = NewPerson(person, box_value(u"Ada"), box_value(36));
             state.Metadata(nullptr);
             return state;
         }},
        {"null value entry", pabi::E_POINTER,
         [](const MetadataClass& person) {
             PersistentState state = NewPerson(person, box_value(u"Ada"), box_value(36));
             state.Values().Append(PersistentValue(nullptr));
             return state;
         }},
        {"value without member in an update", pabi::E_POINTER,
         [](const MetadataClass& person) {
             PersistentState state = StoredPerson(person, 1, u"Ada", 36, box_value(1), PersistentStatus::Modified);
             state.Values().GetAt(1).Member(nullptr);
             return state;
         }},
        {"null value entry in a delete", pabi::E_POINTER,
         [](const MetadataClass& person) {
             PersistentState state = StoredPerson(person, 1, u"Old", 50, box_value(1), PersistentStatus::Deleted);
             state.Values().Append(PersistentValue(nullptr));
             return state;
         }},
        {"value without member in a delete", pabi::E_POINTER,
         [](const MetadataClass& person) {
             PersistentState state = StoredPerson(person, 1, u"Old", 50, box_value(1), PersistentStatus::Deleted);
             state.Values().GetAt(2).Member(nullptr);
             return state;
         }},
        {"foreign value in a delete", pabi::E_INVALIDARG,
         [](const MetadataClass& person) {
             PersistentState state = StoredPerson(person, 1, u"Old", 50, box_value(1), PersistentStatus::Deleted);
             state.Values().SetAt(
                 0, PersistentValue(Platform::com_ptr<sabi::IPersistentValue>::attach(new ForeignValue(person.Members().GetAt(0).abi()))));
             return state;
         }},
        {"foreign state", pabi::E_INVALIDARG,
         [](const MetadataClass&) { return PersistentState(Platform::com_ptr<sabi::IPersistentState>::attach(new ForeignState())); }},
    };
    MetadataClass person = CreatePerson();
    EXPECT_TRUE(RawExec(File(), "insert into Person (Id, Title, Age, Version) values (1, 'Old', 50, 1)"));
    // With AutoUpdateSchema on, the save also has to look at the classes of its states to make
    // their tables, so a bad state may be met earlier. The code thrown and the untouched file must
    // be the same either way.
    for (bool autoUpdate : {false, true}) {
        db.AutoUpdateSchema(autoUpdate);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (autoUpdate ? " with AutoUpdateSchema" : ""));
            auto states = List({NewPerson(person, box_value(u"Ada"), box_value(36))});
            // The bad state comes after a good one, so a failure that is noticed late would leave
            // Ada in the file if nothing rolled her back.
            states.Append(c.make(person));
            EXPECT_HRESULT(c.code, db.SaveChanges(states));
            EXPECT_EQ(People(), (Rows{{"i:1", "t:Old", "i:50", "i:1"}}));
            EXPECT_TRUE(WriteLockFree());
        }
    }
    EXPECT_OK(db.SaveChanges(List({NewPerson(person, box_value(u"Ada"), box_value(36))})));
}

// One object answers many saves and reads, so a change made through one caller's handle would
// appear in everybody's success. The setters tried here refuse with E_ILLEGAL_METHOD_CALL, and so
// does appending to the list of its data.
TEST_F(SaveRead, SharedSuccessCannotBeChanged) {
    ResultInfo success = SharedSuccess();
    EXPECT_HRESULT(pabi::E_ILLEGAL_METHOD_CALL, success.ErrorCode(5));
    EXPECT_HRESULT(pabi::E_ILLEGAL_METHOD_CALL, success.ErrorSource(String(u"poison")));
    EXPECT_HRESULT(pabi::E_ILLEGAL_METHOD_CALL, success.TableNotFound(true));
    EXPECT_HRESULT(pabi::E_ILLEGAL_METHOD_CALL, success.Data().Append(PersistentState(PersonClass())));
    // A further success is fetched to show that none of the refused calls had changed something
    // before it threw.
    ResultInfo next = db.SaveChanges(nullptr);
    EXPECT_EQ(next.ErrorCode(), 0);
    EXPECT_FALSE(next.HasError());
    EXPECT_TRUE(next.ErrorSource().empty());
    EXPECT_EQ(next.Data().Size(), 0u);
}

}  // namespace
