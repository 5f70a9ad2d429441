// A save that returned success survives a power cut: the synchronous level the component's own
// connection runs at in each journal mode (read on that connection), and what the file system is
// asked for at each commit in the rollback journal (seen through the fault file system).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "MorvaneData/Storage.h"
#include "engine/Database.h"
#include "metadata/MetadataClass.h"
#include "records/PersistentState.h"
#include "support/EngineFixture.h"
#include "support/FaultVfs.h"
#include "support/TempFolder.h"

using namespace MorvaneData::Storage;
using MorvaneTest::RawReader;
using Platform::box_value;
using Platform::com_ptr;
using Platform::String;
namespace sabi = MorvaneData::Storage::abi;
namespace FaultVfs = MorvaneTest::FaultVfs;

namespace {

constexpr int kExtra = 3;
constexpr int kFull = 2;

class Durability : public ::testing::Test {
protected:
    Durability() : m_path(m_folder / "store.db3") {
        m_db.AutoUpdateSchema(true);
        m_note.AddMember(u"System.Int64", u"Id", false, true, false);
        m_db.MetadataClasses().Append(m_note);
    }
    ~Durability() override { m_db.Close(); }

    ResultInfo SaveNote(int64_t id) const {
        PersistentState state(
            com_ptr<sabi::IPersistentState>(com_ptr<impl::PersistentState>::attach(new impl::PersistentState(m_note.abi()))));
        state.AddValue(0, false, box_value(id));
        state.Status(PersistentStatus::New);
        return m_db.SaveChanges(Vector<PersistentState>::Make({state}));
    }
    // A pragma's answer on the connection the Database keeps open.
    std::string Kept(const char* pragma) const {
        sqlite3* connection = impl::ImplementationOf<impl::Database>(m_db.abi())->TEST_Handle();
        if (!connection) return "no connection";
        sqlite3_stmt* statement = nullptr;
        std::string answer = "no answer";
        if (sqlite3_prepare_v2(connection, pragma, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
            answer = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        return answer;
    }
    // Saves one note on a connection opened afresh (and kept), then reads the kept connection's
    // journal mode and synchronous level.
    std::pair<std::string, std::string> ReopenAndSave(int64_t id) const {
        m_db.AutoClose(true);
        EXPECT_EQ(SaveNote(id).ErrorCode(), 0);
        m_db.AutoClose(false);
        EXPECT_EQ(SaveNote(id + 1).ErrorCode(), 0);
        return {Kept("PRAGMA journal_mode"), Kept("PRAGMA synchronous")};
    }

    MorvaneTest::TempFolder m_folder;
    std::string m_path;
    Database m_db{com_ptr<sabi::IDatabase>(impl::Database::Create(String::FromUtf8(m_path), sabi::DatabaseLocation::FullPath))};
    MetadataClass m_note{com_ptr<sabi::IMetadataClass>(com_ptr<impl::MetadataClass>::attach(new impl::MetadataClass(String(u"Note"))))};
};

// The level follows the mode the file is in once opened, not the property: EXTRA in the rollback
// journal, FULL in the log. Turned on over a kept connection, the property changes nothing until
// the next connection opens; turned off, the file stays in the log, and so does the level.
TEST_F(Durability, SynchronousLevelFollowsTheFilesJournalMode) {
    ASSERT_EQ(SaveNote(1).ErrorCode(), 0);
    EXPECT_EQ(Kept("PRAGMA journal_mode"), "delete");
    EXPECT_EQ(Kept("PRAGMA synchronous"), std::to_string(kExtra));

    m_db.WriteAheadLog(true);
    ASSERT_EQ(SaveNote(2).ErrorCode(), 0);
    EXPECT_EQ(Kept("PRAGMA journal_mode"), "delete") << "the kept connection keeps its mode";
    EXPECT_EQ(Kept("PRAGMA synchronous"), std::to_string(kExtra));

    EXPECT_EQ(ReopenAndSave(10), std::make_pair(std::string("wal"), std::to_string(kFull)));
    m_db.WriteAheadLog(false);
    EXPECT_EQ(ReopenAndSave(20), std::make_pair(std::string("wal"), std::to_string(kFull))) << "a file in the log stays in it";

    RawReader reader(m_path);
    EXPECT_EQ(reader.Rows("select count(*) from Note"), (std::vector<std::vector<std::string>>{{"i:6"}}));
}

// In the rollback journal a commit ends by deleting the journal; the folder must be synced after
// it, or a power cut can bring the journal back and roll the acknowledged save away at the next
// open. Every commit, on a kept connection and on connections opened for each operation.
TEST_F(Durability, EveryCommitInTheRollbackJournalSyncsTheFolderAfterDeletingTheJournal) {
    FaultVfs::Scope vfs;
    int64_t id = 0;
    ASSERT_EQ(SaveNote(++id).ErrorCode(), 0) << "the table, made first";
    for (bool autoClose : {false, true}) {
        SCOPED_TRACE(autoClose ? "AutoClose" : "kept connection");
        m_db.AutoClose(autoClose);
        FaultVfs::TakeDeletions();
        constexpr int kSaves = 3;
        for (int i = 0; i < kSaves; ++i) ASSERT_EQ(SaveNote(++id).ErrorCode(), 0);
        int journals = 0;
        for (const FaultVfs::Deletion& deleted : FaultVfs::TakeDeletions()) {
            if (deleted.name != m_path + "-journal") continue;
            ++journals;
            EXPECT_EQ(deleted.syncDir, 1) << "deletion " << journals;
        }
        EXPECT_EQ(journals, kSaves);
    }
    m_db.Close();
}

}  // namespace
