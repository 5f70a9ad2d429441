// One file, more than one connection, in one process: the busy timeout against a lock another
// connection holds, the write-ahead log and a file that refuses it, and a schema or file changed
// under the Database's cache or kept connection.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <thread>

#include "faults/Workload.h"
#include "support/FaultVfs.h"
#include "support/Hresult.h"
#include "support/LockHolder.h"
#include "support/TempFolder.h"

namespace {

using namespace MorvaneTest::Workload;
namespace FaultVfs = MorvaneTest::FaultVfs;

std::string Raw(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, "unix");
    std::string rows = raw::Rows(db, sql);
    sqlite3_close(db);
    return rows;
}

using MorvaneTest::LockHolder;

std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class OneFile : public ::testing::Test {
protected:
    OneFile() : m_path(m_folder / "one.db3") {}

    Database Open() const {
        Database db = OpenFile(m_path, {m_note});
        db.AutoUpdateSchema(true);
        return db;
    }
    ResultInfo SaveNote(const Database& db, int64_t id) const {
        return db.SaveChanges(
            Vector<PersistentState>::Make({MakeState(m_note, PersistentStatus::New, {box_value(id), box_value(u"body"), box_value(1)})}));
    }
    std::string Notes() const { return Raw(m_path, "select Id from Note order by Id"); }

    MorvaneTest::TempFolder m_folder;
    std::string m_path;
    MetadataClass m_note = NoteClass();
};

TEST_F(OneFile, TimeoutDefaultsTo5000AndRefusesANegativeValue) {
    Database db = Open();
    EXPECT_EQ(db.BusyTimeout(), 5000);
    EXPECT_FALSE(db.WriteAheadLog());
    EXPECT_HRESULT(Platform::abi::E_INVALIDARG, db.BusyTimeout(-1));
    EXPECT_EQ(db.BusyTimeout(), 5000);
    db.BusyTimeout(0);
    EXPECT_EQ(db.BusyTimeout(), 0);
    db.Close();
    EXPECT_HRESULT(Platform::abi::RO_E_CLOSED, db.BusyTimeout(1));
    EXPECT_HRESULT(Platform::abi::RO_E_CLOSED, db.WriteAheadLog());
    EXPECT_HRESULT(Platform::abi::E_POINTER, Database(nullptr).BusyTimeout());
}

// Kept open (AutoClose false), the connection gets a changed timeout at once; with AutoClose
// every new connection gets it. With 0 a save against another connection's RESERVED lock fails
// at once with 5; with a timeout it waits until that connection commits, a known span later,
// and succeeds.
TEST_F(OneFile, SaveFailsBusyWithoutTimeoutAndWaitsOutAHeldLockWithOne) {
    int64_t id = 0;
    for (bool autoClose : {false, true}) {
        SCOPED_TRACE(autoClose ? "AutoClose" : "kept connection");
        Database db = Open();
        db.AutoClose(autoClose);
        ASSERT_FALSE(SaveNote(db, ++id).HasError());
        LockHolder holder(m_path);

        db.BusyTimeout(0);
        ResultInfo refused = SaveNote(db, 100 + id);
        EXPECT_EQ(refused.ErrorCode(), SQLITE_BUSY) << Describe(refused);

        db.BusyTimeout(60000);
        std::latch saving(1);
        std::thread release([&] {
            saving.wait();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the span the lock stays held
            holder.Commit();
        });
        saving.count_down();
        ResultInfo waited = SaveNote(db, ++id);
        release.join();
        EXPECT_FALSE(waited.HasError()) << Describe(waited);
        db.Close();
    }
    EXPECT_EQ(Notes(), "i:1|\ni:2|\ni:3|\ni:4|\n");
}

// In write-ahead log mode a reader in the middle of its read transaction does not stop a save,
// which in the rollback journal would wait for it.
TEST_F(OneFile, WriteAheadLogLetsASaveCommitUnderAnOpenReadAndStaysWithTheFile) {
    Database db = Open();
    db.WriteAheadLog(true);
    ASSERT_FALSE(SaveNote(db, 1).HasError());
    EXPECT_EQ(Raw(m_path, "PRAGMA journal_mode"), "t:wal|\n");

    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(m_path.c_str(), &reader, SQLITE_OPEN_READONLY, "unix"), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(raw::Rows(reader, "select count(*) from Note"), "i:1|\n");
    db.BusyTimeout(0);
    ResultInfo saved = SaveNote(db, 2);
    EXPECT_FALSE(saved.HasError()) << Describe(saved);
    EXPECT_EQ(raw::Rows(reader, "select count(*) from Note"), "i:1|\n") << "the reader keeps its snapshot";
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
    db.Close();

    // A Database that does not ask for the log leaves the file in it.
    Database plain = Open();
    ASSERT_FALSE(SaveNote(plain, 3).HasError());
    plain.Close();
    EXPECT_EQ(Raw(m_path, "PRAGMA journal_mode"), "t:wal|\n");
    EXPECT_EQ(Notes(), "i:1|\ni:2|\ni:3|\n");
}

// A file system without shared memory cannot hold the log: the operation fails with 14 from
// CreateConnection naming the mode the file stayed in, writes nothing, and the next operation
// (once the cause is mended) opens and works.
TEST_F(OneFile, FileThatCannotEnterWriteAheadLogFailsWith14AndLosesNothing) {
    {
        Database db = Open();
        ASSERT_FALSE(SaveNote(db, 1).HasError());
        db.Close();
    }
    FaultVfs::Scope vfs;
    FaultVfs::RefuseSharedMemory(true);
    Database db = Open();
    db.WriteAheadLog(true);
    for (bool autoClose : {false, true}) {
        db.AutoClose(autoClose);
        ResultInfo refused = SaveNote(db, 2);
        EXPECT_EQ(refused.ErrorCode(), SQLITE_CANTOPEN);
        EXPECT_EQ(refused.ErrorSource(), u"Database::CreateConnection");
        EXPECT_NE(refused.ErrorMessage().ToUtf8().find("\"delete\""), std::string::npos) << refused.ErrorMessage().ToUtf8();
    }
    EXPECT_EQ(Notes(), "i:1|\n");
    EXPECT_EQ(Raw(m_path, "PRAGMA journal_mode"), "t:delete|\n");

    FaultVfs::RefuseSharedMemory(false);
    ResultInfo saved = SaveNote(db, 2);
    EXPECT_FALSE(saved.HasError()) << Describe(saved);
    db.Close();
    EXPECT_EQ(Raw(m_path, "PRAGMA journal_mode"), "t:wal|\n");
    EXPECT_EQ(Notes(), "i:1|\ni:2|\n");
}

// A file that refuses writing cannot enter the log either: the engine's own failure of the
// pragma, code 8 from CreateConnection with its message; the file is left as it was, and the
// Database still reads it once it no longer asks for the log.
TEST_F(OneFile, ReadOnlyFileThatCannotEnterWriteAheadLogFailsWithTheEnginesCode8) {
    {
        Database db = Open();
        ASSERT_FALSE(SaveNote(db, 1).HasError());
        db.Close();
    }
    const std::string before = Bytes(m_path);
    FaultVfs::Scope vfs;
    FaultVfs::ReadOnlyDatabases(true);
    Database db = Open();
    db.WriteAheadLog(true);
    for (bool autoClose : {false, true}) {
        db.AutoClose(autoClose);
        ResultInfo refused = SaveNote(db, 2);
        EXPECT_EQ(refused.ErrorCode(), SQLITE_READONLY) << Describe(refused);
        EXPECT_EQ(refused.ErrorSource(), u"Database::CreateConnection");
        EXPECT_EQ(refused.ErrorMessage().ToUtf8(), "attempt to write a readonly database");
    }
    db.WriteAheadLog(false);
    ResultInfo read = db.ReadData(u"select Id from Note");
    EXPECT_FALSE(read.HasError()) << Describe(read);
    EXPECT_EQ(SaveNote(db, 2).ErrorCode(), SQLITE_READONLY) << "the file system really refuses writing";
    db.Close();
    FaultVfs::ReadOnlyDatabases(false);
    EXPECT_EQ(Bytes(m_path), before);
    EXPECT_EQ(Raw(m_path, "PRAGMA journal_mode"), "t:delete|\n");
}

// A table dropped through the Database's own ReadData: the cache promised it, so the next save
// may fail (reported once); the one after it has healed.
TEST_F(OneFile, TableDroppedThroughReadDataHealsByTheNextOperation) {
    for (bool autoClose : {false, true}) {
        SCOPED_TRACE(autoClose ? "AutoClose" : "kept connection");
        Database db = Open();
        db.AutoClose(autoClose);
        ASSERT_FALSE(SaveNote(db, 1).HasError());
        ASSERT_FALSE(db.ReadData(u"drop table Note").HasError());
        SaveNote(db, 2);
        ResultInfo healed = SaveNote(db, 3);
        EXPECT_FALSE(healed.HasError()) << Describe(healed);
        EXPECT_FALSE(db.UpdateSchema().HasError());
        db.Close();
        EXPECT_NE(Notes().find("i:3|"), std::string::npos);
        std::filesystem::remove(m_path);
    }
}

// A kept connection whose file was renamed over or removed is noticed at the next operation's
// start and opened again: the save lands in the file at the path, never in an unlinked one.
TEST_F(OneFile, KeptConnectionFollowsTheFileAtItsPath) {
    const std::string other = m_folder / "other.db3";
    {
        Database elsewhere = OpenFile(other, {m_note});
        elsewhere.AutoUpdateSchema(true);
        ASSERT_FALSE(SaveNote(elsewhere, 100).HasError());
        elsewhere.Close();
    }
    Database db = Open();
    ASSERT_FALSE(SaveNote(db, 1).HasError());

    ASSERT_EQ(std::rename(other.c_str(), m_path.c_str()), 0);
    ResultInfo renamed = SaveNote(db, 2);
    EXPECT_FALSE(renamed.HasError()) << Describe(renamed);
    EXPECT_EQ(Notes(), "i:2|\ni:100|\n");

    ASSERT_EQ(std::remove(m_path.c_str()), 0);
    ResultInfo removed = SaveNote(db, 3);
    EXPECT_FALSE(removed.HasError()) << Describe(removed);
    EXPECT_EQ(Notes(), "i:3|\n");
    ResultInfo read = db.ReadData(u"select Id from Note");
    ASSERT_FALSE(read.HasError()) << Describe(read);
    EXPECT_EQ(read.Data().Size(), 1u);
    db.Close();
    EXPECT_EQ(Inspect(m_path).integrity, "ok");
}

// The log of a file kept open in write-ahead log mode lives beside the path, not with the file:
// when another file is renamed over the path, the old file's log (and its index) must never be
// read as the new file's, which would bring the old file's pages back over the new one's. The
// saves after the rename, and a Close right after it, leave the new file with its own rows.
TEST_F(OneFile, FileRenamedOverAKeptConnectionInTheLogKeepsItsOwnRows) {
    for (bool saveAfterRename : {true, false}) {
        SCOPED_TRACE(saveAfterRename ? "saves after the rename" : "Close after the rename");
        const std::string other = m_folder / "other.db3";
        {
            Database elsewhere = OpenFile(other, {m_note});
            elsewhere.AutoUpdateSchema(true);
            ASSERT_FALSE(SaveNote(elsewhere, 100).HasError());
            elsewhere.Close();
        }
        Database db = Open();
        db.WriteAheadLog(true);
        ASSERT_FALSE(SaveNote(db, 1).HasError());

        ASSERT_EQ(std::rename(other.c_str(), m_path.c_str()), 0);
        if (saveAfterRename) {
            for (int64_t id : {2, 3}) {
                ResultInfo saved = SaveNote(db, id);
                EXPECT_FALSE(saved.HasError()) << Describe(saved);
            }
        }
        db.Close();
        EXPECT_EQ(Notes(), saveAfterRename ? "i:2|\ni:3|\ni:100|\n" : "i:100|\n");
        EXPECT_EQ(Inspect(m_path).integrity, "ok");
        for (const char* part : {"", "-wal", "-shm"}) std::filesystem::remove(m_path + part);
    }
}

// While another connection still has the old file open in the log, the library cannot know that
// nothing more goes into that log, nor empty it for good: the save fails with 14 from
// CreateConnection naming the replaced file, and neither file is touched. Once that connection
// has gone, the next save goes to the new file, and the old log does not.
TEST_F(OneFile, FileRenamedOverWhileAnotherConnectionUsesTheOldLogIsRefusedUntilItGoes) {
    const std::string other = m_folder / "other.db3";
    {
        Database elsewhere = OpenFile(other, {m_note});
        elsewhere.AutoUpdateSchema(true);
        ASSERT_FALSE(SaveNote(elsewhere, 100).HasError());
        elsewhere.Close();
    }
    Database db = Open();
    db.WriteAheadLog(true);
    db.BusyTimeout(0);
    ASSERT_FALSE(SaveNote(db, 1).HasError());
    sqlite3* oldReader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(m_path.c_str(), &oldReader, SQLITE_OPEN_READWRITE, "unix"), SQLITE_OK);
    EXPECT_EQ(raw::Rows(oldReader, "select Id from Note"), "i:1|\n");

    ASSERT_EQ(std::rename(other.c_str(), m_path.c_str()), 0);
    const std::string renamed = Bytes(m_path);
    for (int attempt = 0; attempt < 2; ++attempt) {
        ResultInfo refused = SaveNote(db, 2);
        EXPECT_EQ(refused.ErrorCode(), SQLITE_CANTOPEN) << Describe(refused);
        EXPECT_EQ(refused.ErrorSource(), u"Database::CreateConnection");
        EXPECT_NE(refused.ErrorMessage().ToUtf8().find(m_path), std::string::npos) << Describe(refused);
    }
    EXPECT_EQ(Bytes(m_path), renamed);
    EXPECT_EQ(raw::Rows(oldReader, "select Id from Note"), "i:1|\n") << "the old file keeps its rows for its own connection";

    sqlite3_close(oldReader);
    ResultInfo saved = SaveNote(db, 2);
    EXPECT_FALSE(saved.HasError()) << Describe(saved);
    db.Close();
    EXPECT_EQ(Notes(), "i:2|\ni:100|\n");
    EXPECT_EQ(Inspect(m_path).integrity, "ok");
}

}  // namespace
