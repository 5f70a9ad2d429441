// The life of a Database as an application sees it through activation: where its file is,
// when the file is opened and released, what a failed open reports and how it recovers, what
// Close and the last release do, and one object used from many threads at once.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "MorvaneData/Storage.h"
#include "support/EngineFixture.h"
#include "support/ExpectOk.h"
#include "support/Hresult.h"

using namespace MorvaneData::Storage;
using MorvaneTest::AppDataTest;
using MorvaneTest::RawExec;
using MorvaneTest::RawReader;
using Platform::box_value;
namespace fs = std::filesystem;
namespace pabi = Platform::abi;
namespace sabi = MorvaneData::Storage::abi;

namespace {

// Item: an auto-increment key, an owner and a text.
MetadataClass ItemClass(const char16_t* name = u"Item") {
    MetadataClass item(name);
    // The order of these calls fixes the member positions that NewItem relies on: 0 for Id, 1 for
    // Owner, 2 for Text.
    item.AddMember(u"System.Int64", u"Id", false, true, false).IsAutoIncrement(true);
    item.AddMember(u"System.Int32", u"Owner", false, false, false);
    item.AddMember(u"System.String", u"Text", true, false, false);
    return item;
}

// Sets Owner and Text by position and leaves Id without a value, so that the insert assigns the
// key. The New status is what makes SaveChanges insert the state.
PersistentState NewItem(const MetadataClass& item, int32_t owner, const char16_t* text) {
    PersistentState state(item);
    state.AddValue(1, false, box_value(owner));
    state.AddValue(2, false, box_value(text));
    state.Status(PersistentStatus::New);
    return state;
}

// Expected from Create when an application folder is asked for and none is set.
constexpr pabi::HRESULT kNoApplicationData = static_cast<pabi::HRESULT>(0x80073D54);
// Expected from every member called after Close, except Close itself.
constexpr pabi::HRESULT kClosed = static_cast<pabi::HRESULT>(0x80000013);

String Utf16(const std::string& text) { return String::FromUtf8(text); }

// How many of this process's open descriptors refer to path (unlinked files included).
int OpenDescriptors(const std::string& path) {
    std::error_code error;
    // The links under /proc/self/fd hold resolved paths, so the wanted path is resolved too. The
    // weak form also accepts a file that does not exist.
    fs::path wanted = fs::weakly_canonical(path, error);
    int count = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd", error)) {
        std::error_code ignored;
        // A descriptor may be gone by the time its link is read; the error then leaves an empty
        // target, which matches nothing.
        std::string target = fs::read_symlink(entry.path(), ignored).string();
        // Linux adds " (deleted)" to the link of an unlinked file, so a connection still holding a
        // removed file is counted. Journal files have other names and are not.
        if (target == wanted.string() || target == wanted.string() + " (deleted)") ++count;
    }
    return count;
}

std::vector<std::string> Columns(const std::string& path, const std::string& table) {
    RawReader reader(path);
    std::vector<std::string> names;
    // Column 1 of table_info is the column's name. It keeps its kind prefix, as in "t:X", and a
    // table that does not exist gives an empty list.
    for (const auto& row : reader.Rows("PRAGMA table_info('" + table + "')")) names.push_back(row[1]);
    return names;
}

bool IntegrityOk(const std::string& path) {
    // A sound database answers with the single row "ok"; any problem found gives other rows.
    return RawReader(path).Rows("PRAGMA integrity_check") == std::vector<std::vector<std::string>>{{"t:ok"}};
}

}  // namespace

// --- Create and the path -------------------------------------------------------------------

using DatabaseCreate = AppDataTest;

TEST_F(DatabaseCreate, ApplicationFoldersGiveFolderSlashNameDb3AndTheFirstOperationMakesTheFile) {
    struct Case {
        DatabaseLocation location;
        const char* folder;
    };
    for (Case c :
         {Case{DatabaseLocation::Local, "local"}, Case{DatabaseLocation::Roaming, "roaming"}, Case{DatabaseLocation::Temporary, "temp"}}) {
        SCOPED_TRACE(c.folder);
        Database db = Database::Create(u"store", c.location);
        std::string expected = Root() / c.folder + "/store.db3";
        EXPECT_EQ(db.Path().ToUtf8(), expected);
        EXPECT_FALSE(fs::exists(expected)) << "Create touches no file";
        EXPECT_OK(db.UpdateSchema()) << "UpdateSchema";
        EXPECT_TRUE(fs::is_regular_file(expected));
    }
}

TEST_F(DatabaseCreate, FullPathIsTheNameUnchanged) {
    // The empty name is only read back, never opened; the file itself is tested below with the
    // name that has no extension.
    for (std::string name : {Root() / "data.sqlite", Root() / "no-extension", std::string()}) {
        SCOPED_TRACE(name);
        Database db = Database::Create(Utf16(name), DatabaseLocation::FullPath);
        EXPECT_EQ(db.Path().ToUtf8(), name);
    }
    std::string file = Root() / "no-extension";
    // The temporary Database is released at the end of this statement, so no connection is left
    // when the files are checked.
    EXPECT_OK(Database::Create(Utf16(file), DatabaseLocation::FullPath).UpdateSchema()) << "UpdateSchema";
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_FALSE(fs::exists(file + ".db3"));
}

TEST_F(DatabaseCreate, UnknownLocationHasAnEmptyFolderPart) {
    // The cast makes a value outside the three folders and FullPath. The slash and extension are
    // still added, and no operation runs, since it would aim at the root of the file system.
    Database db = Database::Create(u"store", static_cast<DatabaseLocation>(7));
    EXPECT_EQ(db.Path(), u"/store.db3");
}

TEST_F(DatabaseCreate, EmptyNameInLocalIsAFileNamedDb3) {
    Database db = Database::Create(u"", DatabaseLocation::Local);
    EXPECT_EQ(db.Path().ToUtf8(), LocalFile(""));
    EXPECT_OK(db.UpdateSchema()) << "UpdateSchema";
    // An empty name still gets the slash and extension, which leaves a file called ".db3".
    EXPECT_TRUE(fs::is_regular_file(Root() / "local/.db3"));
}

TEST_F(DatabaseCreate, WithoutApplicationDataOnlyTheApplicationFoldersFail) {
    Platform::ApplicationData::SetFolders(nullptr, nullptr, nullptr);
    for (DatabaseLocation location : {DatabaseLocation::Local, DatabaseLocation::Roaming, DatabaseLocation::Temporary}) {
        EXPECT_HRESULT(kNoApplicationData, Database::Create(u"store", location));
        Platform::com_ptr<sabi::IDatabase> made;
        // Goes to the factory directly, because the wrapper turns the failure into an exception
        // and cannot show whether the output pointer stayed null.
        pabi::HRESULT hr = detail::FactoryOf<sabi::IDatabaseStatics, Database>(u"MorvaneData.Storage.Database")
                               ->Create(String(u"store").get(), location, made.put());
        EXPECT_EQ(static_cast<uint32_t>(hr), static_cast<uint32_t>(kNoApplicationData));
        EXPECT_FALSE(made) << "no object is handed out";
    }
    // A full path needs no application folder.
    std::string file = Root() / "full.db3";
    Database db = Database::Create(Utf16(file), DatabaseLocation::FullPath);
    EXPECT_EQ(db.Path().ToUtf8(), file);
    EXPECT_OK(db.UpdateSchema()) << "UpdateSchema";
}

TEST_F(DatabaseCreate, MetadataClassesIsANewEmptyVectorPerObject) {
    Database first = Database::Create(u"a", DatabaseLocation::Local);
    Database second = Database::Create(u"b", DatabaseLocation::Local);
    ASSERT_TRUE(first.MetadataClasses());
    EXPECT_EQ(first.MetadataClasses().Size(), 0u);
    first.MetadataClasses().Append(MetadataClass(u"T"));
    EXPECT_EQ(first.MetadataClasses().Size(), 1u) << "the getter returns the vector itself";
    // A vector shared between the objects would show the class just appended to the first.
    EXPECT_EQ(second.MetadataClasses().Size(), 0u);
    EXPECT_FALSE(first.AutoClose());
    EXPECT_FALSE(first.AutoUpdateSchema());
}

TEST(DatabaseActivation, WithoutArgumentsIsNotImplemented) {
    EXPECT_HRESULT(pabi::E_NOTIMPL, Platform::ActivateInstance(String(u"MorvaneData.Storage.Database")));
}

using DatabasePath = AppDataTest;

TEST_F(DatabasePath, SetterCutsAtTheFirstNulAndNullGivesEmpty) {
    Database db = Database::Create(u"store", DatabaseLocation::Local);
    std::string file = Root() / "cut.db3";
    // The length 5 is needed to get the NUL and "tail" into the string; built from the pointer
    // alone it would be empty and the cut would go untested.
    db.Path(Utf16(file + std::string("\0tail", 5)));
    EXPECT_EQ(db.Path().ToUtf8(), file);
    EXPECT_OK(db.UpdateSchema()) << "UpdateSchema";
    EXPECT_TRUE(fs::is_regular_file(file));
    db.Path(String());
    EXPECT_TRUE(db.Path().empty());
}

// The path is used when a connection opens, not when it is set. Three classes with different names
// show which file each UpdateSchema reached: A and B go to the first, C first to the one and then
// to the other.
TEST_F(DatabasePath, ChangeWhileOpenTakesEffectOnlyAfterTheConnectionCloses) {
    std::string first = Root() / "first.db3";
    std::string second = Root() / "second.db3";
    Database db = Database::Create(Utf16(first), DatabaseLocation::FullPath);
    MetadataClass a(u"A"), b(u"B"), c(u"C");
    for (const MetadataClass& cls : {a, b, c}) cls.AddMember(u"System.Int32", u"X", false, false, false);

    db.MetadataClasses().Append(a);
    EXPECT_OK(db.UpdateSchema()) << "first file, A";
    db.Path(Utf16(second));
    // The getter gives the new path at once, although the open connection still belongs to the
    // first file.
    EXPECT_EQ(db.Path().ToUtf8(), second);
    db.MetadataClasses().Append(b);
    EXPECT_OK(db.UpdateSchema()) << "still the first file, B";
    EXPECT_FALSE(fs::exists(second));
    EXPECT_EQ(Columns(first, "B"), std::vector<std::string>{"t:X"});

    db.AutoClose(true);  // this operation still runs on the open connection, then closes it
    // Only C is left in the list, so the second file, opened later, must not receive A or B.
    db.MetadataClasses().ReplaceAll({c});
    EXPECT_OK(db.UpdateSchema()) << "first file, C";
    EXPECT_FALSE(fs::exists(second));
    EXPECT_EQ(Columns(first, "C"), std::vector<std::string>{"t:X"});

    // The operation before closed the connection, so this one opens a new one and the path set
    // earlier finally counts.
    EXPECT_OK(db.UpdateSchema()) << "second file, C";
    EXPECT_EQ(Columns(second, "C"), std::vector<std::string>{"t:X"});
    // An empty column list means that the table does not exist there.
    EXPECT_TRUE(Columns(second, "A").empty());
}

// --- The operation frame ------------------------------------------------------------------

using OperationFrame = AppDataTest;

TEST_F(OperationFrame, AutoCloseReleasesTheFileAfterEveryOperation) {
    Database db = Database::Create(u"store", DatabaseLocation::Local);
    db.AutoClose(true);
    std::string file = LocalFile("store");
    MetadataClass item = ItemClass();
    db.MetadataClasses().Append(item);
    EXPECT_OK(db.UpdateSchema()) << "UpdateSchema";
    EXPECT_EQ(OpenDescriptors(file), 0);
    EXPECT_OK(db.SaveChanges(Vector<PersistentState>::Make({NewItem(item, 1, u"one")}))) << "SaveChanges";
    EXPECT_EQ(OpenDescriptors(file), 0);
    // A second connection cannot begin an exclusive transaction while another one holds a
    // conflicting lock, so success shows that the save left none.
    EXPECT_TRUE(RawExec(file, "BEGIN EXCLUSIVE; COMMIT;")) << "no lock is held between operations";

    // Moving the file rather than deleting it keeps the saved row, which is counted at the end.
    fs::rename(file, Root() / "moved.db3");
    // The statement names no table, so it succeeds on the newly made file, which has no Item.
    EXPECT_OK(db.ReadData(u"select 1 as One")) << "ReadData";
    EXPECT_TRUE(fs::is_regular_file(file)) << "the next operation opens (and makes) the file at Path again";
    EXPECT_EQ(OpenDescriptors(file), 0);
    EXPECT_EQ(RawReader(Root() / "moved.db3").Rows("select count(*) from Item")[0][0], "i:1");
}

TEST_F(OperationFrame, WithoutAutoCloseTheConnectionStaysOpenUntilClose) {
    Database db = Database::Create(u"store", DatabaseLocation::Local);
    std::string file = LocalFile("store");
    EXPECT_OK(db.UpdateSchema()) << "UpdateSchema";
    // Exactly one is expected: zero would mean the connection had been closed, two that it had
    // been opened twice.
    EXPECT_EQ(OpenDescriptors(file), 1);
    EXPECT_OK(db.ReadData(u"select 1 as One")) << "ReadData";
    EXPECT_EQ(OpenDescriptors(file), 1) << "the second operation reuses the connection";
    db.Close();
    EXPECT_EQ(OpenDescriptors(file), 0);
    EXPECT_TRUE(RawExec(file, "BEGIN EXCLUSIVE; COMMIT;"));
}

TEST_F(OperationFrame, UpdateSchemaWithNoClassesOpensAndReturnsTheSharedSuccess) {
    Database db = Database::Create(u"store", DatabaseLocation::Local);
    db.AutoClose(true);
    // The list of classes is empty, so there is nothing to create, yet the operation must still
    // open the file and, with AutoClose, release it.
    ResultInfo first = db.UpdateSchema();
    EXPECT_OK(first) << "UpdateSchema";
    EXPECT_TRUE(fs::is_regular_file(LocalFile("store")));
    EXPECT_EQ(OpenDescriptors(LocalFile("store")), 0);
    // The condition is false for every row. A read with rows would need a result of its own to
    // carry them and could not share the common one.
    ResultInfo other = db.ReadData(u"select 1 where 0");  // a read without rows
    EXPECT_OK(other) << "ReadData";
    EXPECT_TRUE(first == other) << "successes share one result object";
    EXPECT_TRUE(first == db.UpdateSchema());
}

TEST_F(OperationFrame, AThrowingOperationStillEndsItsFrame) {
    // Both modes are needed because a frame ends differently in each: one closes the connection,
    // the other keeps it for the next operation.
    for (bool autoClose : {false, true}) {
        SCOPED_TRACE(autoClose ? "AutoClose" : "kept open");
        std::string file = Root() / (autoClose ? "closing.db3" : "open.db3");
        Database db = Database::Create(Utf16(file), DatabaseLocation::FullPath);
        db.AutoClose(autoClose);
        MetadataClass item = ItemClass();
        // The null comes after a valid class, so the operation fails while working through the
        // list and not because the list is empty or missing.
        db.MetadataClasses().ReplaceAll({item, MetadataClass(nullptr)});
        EXPECT_HRESULT(pabi::E_POINTER, db.UpdateSchema());
        // With AutoClose the exception must not skip the closing step. Without it, the connection
        // opened by the failed call stays usable.
        EXPECT_EQ(OpenDescriptors(file), autoClose ? 0 : 1);

        // Takes away the null so that the same object can be tried again. A lock left held by the
        // failed call would block the next one.
        db.MetadataClasses().RemoveAtEnd();
        EXPECT_OK(db.UpdateSchema()) << "UpdateSchema";
        EXPECT_OK(db.SaveChanges(Vector<PersistentState>::Make({NewItem(item, 1, u"after")}))) << "SaveChanges";
        // In the kept-open mode the database still has its connection here, so this separate
        // reader sees the row only if the save was committed.
        EXPECT_EQ(RawReader(file).Rows("select Text from Item"), std::vector<std::vector<std::string>>{{"t:after"}});
    }
}

// Between operations an AutoClose database holds nothing, so its file may be removed or
// replaced; the next operation must find out what the file now holds.
TEST_F(OperationFrame, FileReplacedBetweenAutoCloseOperationsIsReadAgain) {
    std::string file = Root() / "store.db3";
    std::string other = Root() / "other.db3";
    // Prepared in advance as a valid database without an Item table, to take the place of the
    // first file later.
    ASSERT_TRUE(RawExec(other, "create table Unrelated(x)"));
    Database db = Database::Create(Utf16(file), DatabaseLocation::FullPath);
    db.AutoClose(true);
    // Lets each save create Item where it is missing; nothing in this test calls UpdateSchema.
    db.AutoUpdateSchema(true);
    MetadataClass item = ItemClass();
    EXPECT_OK(db.SaveChanges(Vector<PersistentState>::Make({NewItem(item, 1, u"first")}))) << "first save";

    fs::remove(file);
    // A database that remembered having created Item would skip the schema step and fail here,
    // because the new file has no tables.
    EXPECT_OK(db.SaveChanges(Vector<PersistentState>::Make({NewItem(item, 2, u"new file")}))) << "save to a new file";
    // Owner 1 went with the removed file, so only owner 2 is found.
    EXPECT_EQ(RawReader(file).Rows("select Owner from Item"), std::vector<std::vector<std::string>>{{"i:2"}});

    // The rename replaces the existing file in one step, so the path now leads to a file that
    // holds only Unrelated.
    fs::rename(other, file);
    EXPECT_OK(db.SaveChanges(Vector<PersistentState>::Make({NewItem(item, 3, u"replaced")}))) << "save to a replaced file";
    EXPECT_EQ(RawReader(file).Rows("select Owner from Item"), std::vector<std::vector<std::string>>{{"i:3"}});
    EXPECT_TRUE(IntegrityOk(file));
}

// --- A failed open ------------------------------------------------------------------------

using FailedOpen = AppDataTest;

TEST_F(FailedOpen, ReportsTheEngineFailureAndTheNextOperationOpensOnceMended) {
    // prepare puts the obstacle in place and mend removes it. The functions refer to the two
    // strings declared below, which must therefore outlive the cases.
    struct Case {
        const char* what;
        std::string path;
        std::function<void()> prepare;
        std::function<void()> mend;
    };
    std::string missing = Root() / "missing";
    std::string folder = Root() / "folder.db3";
    Case cases[] = {
        {"inside a missing directory", missing + "/store.db3", [] {}, [&] { fs::create_directory(missing); }},
        {"a directory", folder, [&] { fs::create_directory(folder); }, [&] { fs::remove(folder); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        Database db = Database::Create(Utf16(c.path), DatabaseLocation::FullPath);
        MetadataClass item = ItemClass();
        db.MetadataClasses().Append(item);
        // The braced list is evaluated in order before the loop body runs, so both operations meet
        // the obstacle. The second shows that a failed open is not kept as if it were a
        // connection.
        for (ResultInfo failed : {db.UpdateSchema(), db.ReadData(u"select 1 as One")}) {
            EXPECT_EQ(failed.ErrorCode(), SQLITE_CANTOPEN);
            EXPECT_EQ(failed.ErrorSource(), u"Database::CreateConnection");
            // sqlite3_errstr gives the general text for a code and needs no connection, which
            // suits a failure to open one.
            EXPECT_EQ(failed.ErrorMessage().ToUtf8(), sqlite3_errstr(SQLITE_CANTOPEN));
        }
        c.mend();
        // The same object is used again, so the earlier failures must not have left it in a state
        // that refuses to open.
        EXPECT_OK(db.UpdateSchema()) << "after mending";
        EXPECT_EQ(Columns(c.path, "Item").size(), 3u);
        EXPECT_TRUE(IntegrityOk(c.path));
    }
}

// --- Close and the last release -----------------------------------------------------------

using DatabaseClose = AppDataTest;

TEST_F(DatabaseClose, SecondCloseDoesNothingAndEveryOtherMemberThrowsClosed) {
    Database db = Database::Create(u"store", DatabaseLocation::Local);
    MetadataClass item = ItemClass();
    db.MetadataClasses().Append(item);
    EXPECT_OK(db.UpdateSchema()) << "UpdateSchema";
    db.Close();
    // An exception from this second call would fail the test, so Close has to accept an object
    // already closed.
    db.Close();

    // These arguments are made beforehand and do not depend on the closed database, so the error
    // can only come from the member under test.
    auto states = Vector<PersistentState>::Make({NewItem(item, 1, u"x")});
    auto classes = Vector<MetadataClass>::Make();
    // Each call gets valid arguments, so an argument check cannot hide the closed error. The
    // functions run only in the loop below, where the name tells which one failed.
    std::pair<const char*, std::function<void()>> members[] = {
        {"get Path", [&] { db.Path(); }},
        {"put Path", [&] { db.Path(u"other"); }},
        {"get MetadataClasses", [&] { db.MetadataClasses(); }},
        {"put MetadataClasses", [&] { db.MetadataClasses(classes); }},
        {"get AutoUpdateSchema", [&] { db.AutoUpdateSchema(); }},
        {"put AutoUpdateSchema", [&] { db.AutoUpdateSchema(true); }},
        {"get AutoClose", [&] { db.AutoClose(); }},
        {"put AutoClose", [&] { db.AutoClose(true); }},
        {"UpdateSchema", [&] { db.UpdateSchema(); }},
        {"SaveChanges", [&] { db.SaveChanges(states); }},
        {"ReadData(sql, parameters, class)", [&] { db.ReadData(u"select 1", Vector<Object>::Make(), item); }},
        {"ReadData(sql, class)", [&] { db.ReadData(u"select 1", item); }},
        {"ReadData(sql)", [&] { db.ReadData(u"select 1"); }},
    };
    for (auto& [name, call] : members) {
        SCOPED_TRACE(name);
        EXPECT_HRESULT(kClosed, call());
    }
    // The table was created before Close, so the query works, and a count of zero shows that the
    // refused save left no row.
    EXPECT_EQ(RawReader(LocalFile("store")).Rows("select count(*) from Item")[0][0], "i:0") << "nothing was written";
}

TEST_F(DatabaseClose, ReleasingTheLastReferenceClosesTheConnection) {
    std::string file = LocalFile("store");
    {
        // The inner block ends this object's life without a call to Close, so the release alone
        // has to close the connection.
        Database db = Database::Create(u"store", DatabaseLocation::Local);
        MetadataClass item = ItemClass();
        db.MetadataClasses().Append(item);
        EXPECT_OK(db.UpdateSchema()) << "UpdateSchema";
        EXPECT_OK(db.SaveChanges(Vector<PersistentState>::Make({NewItem(item, 1, u"kept")}))) << "SaveChanges";
        // Shows that the connection really was open; without this, the zero after the block would
        // prove nothing.
        ASSERT_EQ(OpenDescriptors(file), 1);
    }
    EXPECT_EQ(OpenDescriptors(file), 0);
    EXPECT_TRUE(RawExec(file, "BEGIN EXCLUSIVE; COMMIT;"));
    RawReader reader(file);
    EXPECT_EQ(reader.Rows("select Owner, Text from Item"), (std::vector<std::vector<std::string>>{{"i:1", "t:kept"}}));
    EXPECT_TRUE(IntegrityOk(file));
}

// --- One operation at a time --------------------------------------------------------------

class OneOperationAtATime : public AppDataTest, public ::testing::WithParamInterface<bool> {};

// The parameter sets AutoClose, so the threads either share one open connection or have the file
// opened and closed around each operation. Both need the operations to run one at a time.
TEST_P(OneOperationAtATime, ManyThreadsOnOneDatabaseGetCorrectResults) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 30;
    Database db = Database::Create(u"shared", DatabaseLocation::Local);
    db.AutoClose(GetParam());
    db.AutoUpdateSchema(true);  // every save and read also goes through the schema check
    MetadataClass item = ItemClass();
    db.MetadataClasses().Append(item);

    // Each thread writes to its own list, which exists before the thread starts, so failures need
    // no lock and are reported after the joins.
    std::vector<std::vector<std::string>> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto fail = [&](const std::string& what) { failures[t].push_back(what); };
            // An exception that left the thread's function would end the whole process, so it is
            // recorded as a failure of this thread.
            try {
                for (int round = 0; round < kRounds; ++round) {
                    ResultInfo schema = db.UpdateSchema();
                    if (schema.HasError()) fail("UpdateSchema: " + schema.ErrorMessage().ToUtf8());
                    ResultInfo saved = db.SaveChanges(Vector<PersistentState>::Make({NewItem(item, t, u"row")}));
                    if (saved.HasError()) fail("SaveChanges: " + saved.ErrorMessage().ToUtf8());
                    // Selecting by owner leaves only this thread's rows, whatever the others have
                    // saved. The count is therefore exact: 1 after round 0 and 30 after round 29.
                    ResultInfo read = db.ReadData(u"select Id, Owner, Text from Item where Owner = ?", Vector<Object>::Make({box_value(t)}),
                                                  item);
                    if (read.HasError()) {
                        fail("ReadData: " + read.ErrorMessage().ToUtf8());
                    } else if (read.Data().Size() != static_cast<uint32_t>(round + 1)) {
                        fail("round " + std::to_string(round) + " read " + std::to_string(read.Data().Size()) + " rows");
                    }
                }
            } catch (const std::exception& error) {
                fail(std::string("threw: ") + error.what());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // The message after the check is evaluated only when it fails, so front() is never called on
    // an empty list.
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(failures[t].empty()) << "thread " << t << ": " << failures[t].front();

    db.Close();
    RawReader reader(LocalFile("shared"));
    EXPECT_TRUE(IntegrityOk(LocalFile("shared")));
    // Eight threads of 30 rounds make 240 rows. The equal count of distinct ids shows that no two
    // inserts received the same key.
    EXPECT_EQ(
        reader.Rows("select count(*), count(distinct Id) from Item"),
        (std::vector<std::vector<std::string>>{{"i:" + std::to_string(kThreads * kRounds), "i:" + std::to_string(kThreads * kRounds)}}));
}

// Bool() supplies false and true; the function names the runs KeepOpen and AutoClose, so a failing
// mode can be told from the test's name.
INSTANTIATE_TEST_SUITE_P(AutoClose, OneOperationAtATime, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "AutoClose" : "KeepOpen"; });
