// Several processes of one application on one file, each with its own Database, in both journal
// modes: they wait out each other's locks instead of failing with code 5, every lost race on a
// row comes back as 23, racing schema creation and extension succeed everywhere, a reader sees
// whole saves only, and a file changed under a kept connection heals by the next operation.
// Racing processes start together from a pipe barrier; lock spans come from a lock holder.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "faults/ChildProtocol.h"
#include "support/LockHolder.h"
#include "support/TempFolder.h"

namespace {

using namespace MorvaneTest::ChildProtocol;
using Clock = std::chrono::steady_clock;

constexpr int kCycles = 300;
constexpr const char* kGenerousTimeout = "60000";  // where "no code 5" is asserted under load

// A child whose standard output the parent reads once it has ended.
struct Child {
    pid_t pid = -1;
    int output = -1;
};

Child Start(const std::vector<std::string>& arguments) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    Child child{Spawn(SAVE_CHILD, arguments, out[1]), out[0]};
    close(out[1]);
    return child;
}

// Waits for the child (a hang fails after two minutes) and returns what it printed; "" and a
// test failure when it did not end well.
std::string Finish(Child& child) {
    auto deadline = Clock::now() + std::chrono::minutes(2);
    int status = 0;
    while (waitpid(child.pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(child.pid, SIGKILL);
            waitpid(child.pid, &status, 0);
            ADD_FAILURE() << "a child did not finish";
            break;
        }
        pollfd ready{child.output, POLLIN, 0};
        poll(&ready, 1, 5);
    }
    std::string text;
    char buffer[512];
    ssize_t got;
    while ((got = read(child.output, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
    close(child.output);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status << ", output: " << text;
    return text;
}

// The start barrier: every child blocks reading its end until Release closes the other.
class StartBarrier {
public:
    StartBarrier() {
        EXPECT_EQ(pipe(m_fds), 0);
        fcntl(m_fds[1], F_SETFD, FD_CLOEXEC);  // only the parent holds the write end
    }
    ~StartBarrier() {
        Release();
        if (m_fds[0] >= 0) close(m_fds[0]);
    }
    std::string ChildEnd() const { return std::to_string(m_fds[0]); }
    void Release() {
        if (m_fds[1] >= 0) close(std::exchange(m_fds[1], -1));
    }

private:
    int m_fds[2] = {-1, -1};
};

using MorvaneTest::LockHolder;

std::string Raw(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, "unix");
    std::string rows = raw::Rows(db, sql);
    sqlite3_close(db);
    return rows;
}

// Every test runs once per journal mode; the children learn it from the environment.
class ManyProcesses : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        m_wal = std::string(GetParam()) == "wal";
        if (m_wal) setenv("MORVANE_CHILD_JOURNAL", "wal", 1);
        m_path = m_folder / "shared.db3";
    }
    void TearDown() override { unsetenv("MORVANE_CHILD_JOURNAL"); }

    Database OpenHere(std::initializer_list<MetadataClass> classes) const {
        Database db = OpenFile(m_path, classes);
        db.WriteAheadLog(m_wal);
        return db;
    }
    // The counter row 1 at 0, in the journal mode of the test.
    void MakeCounterFile() const {
        MetadataClass counter = CounterClass(u"Counter");
        Database db = OpenHere({counter});
        db.AutoUpdateSchema(true);
        ResultInfo saved = db.SaveChanges(Vector<PersistentState>::Make(
            {MakeState(counter, PersistentStatus::New, {box_value(int64_t{1}), box_value(0), box_value(1)})}));
        ASSERT_FALSE(saved.HasError()) << Describe(saved);
        db.Close();
        ASSERT_EQ(Raw(m_path, "PRAGMA journal_mode"), m_wal ? "t:wal|\n" : "t:delete|\n");
    }

    void Contend(int processes);

    MorvaneTest::TempFolder m_folder;
    std::string m_path;
    bool m_wal = false;
};

void ManyProcesses::Contend(int processes) {
    MakeCounterFile();
    StartBarrier barrier;
    std::vector<Child> children;
    for (int i = 0; i < processes; ++i)
        children.push_back(Start({"cycles", m_path, std::to_string(kCycles), kGenerousTimeout, barrier.ChildEnd()}));
    auto start = Clock::now();
    barrier.Release();
    int saves = 0, conflicts = 0;
    for (Child& child : children) {
        std::string output = Finish(child);
        int s = -1, c = -1, b = -1, o = -1;
        ASSERT_EQ(std::sscanf(output.c_str(), "saves %d conflicts %d busy %d other %d", &s, &c, &b, &o), 4) << output;
        EXPECT_EQ(s, kCycles) << output;
        EXPECT_EQ(b, 0) << "a lock outlasted the timeout: " << output;
        EXPECT_EQ(o, 0) << output;
        saves += s;
        conflicts += c;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(Raw(m_path, "select Value, Version from Counter where Id = 1"),
              "i:" + std::to_string(saves) + "|i:" + std::to_string(saves + 1) + "|\n")
        << "the counter must count exactly the saves reported successful";
    EXPECT_EQ(Inspect(m_path).integrity, "ok");
    std::printf("%s, %d processes: %d saves and %d lost races (23, retried) in %.2f s, %.0f saves/s\n", GetParam(), processes, saves,
                conflicts, seconds, saves / seconds);
}

TEST_P(ManyProcesses, TwoProcessesCountEverySaveAndNeverSeeBusy) { Contend(2); }

TEST_P(ManyProcesses, FourProcessesCountEverySaveAndNeverSeeBusy) { Contend(4); }

// The RESERVED lock held by another process: with no wait the save fails with 5 at once (the
// old behaviour stays reachable); with a timeout it waits until the holder commits and succeeds.
TEST_P(ManyProcesses, SaveFailsBusyWithoutTimeoutAndWaitsOutTheLockWithOne) {
    MakeCounterFile();
    LockHolder holder(m_path);

    Child impatient = Start({"hold", m_path, "0"});
    EXPECT_EQ(Finish(impatient), "S 5\n");

    Child patient = Start({"hold", m_path, kGenerousTimeout});
    pollfd ready{patient.output, POLLIN, 0};
    char byte = 0;
    ASSERT_EQ(poll(&ready, 1, 120000), 1);
    ASSERT_EQ(read(patient.output, &byte, 1), 1);                 // "S": the save is about to start
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the span the lock stays held
    holder.Commit();
    EXPECT_EQ(Finish(patient), " 0\n");
    EXPECT_EQ(Raw(m_path, "select Id, Value from Counter order by Id"), "i:1|i:0|\ni:2|i:0|\n");
}

TEST_P(ManyProcesses, ReaderSeesWholeBatchesOnlyAndNeverBusy) {
    constexpr int kBatches = 60;
    {
        Database db = OpenHere({BatchClass()});
        ASSERT_FALSE(db.UpdateSchema().HasError());
        db.Close();
    }
    Child reader = Start({"reader", m_path, std::to_string(kBatches * kBatch)});
    Child writer = Start({"writer", m_path, std::to_string(kBatches)});
    Finish(writer);
    std::string output = Finish(reader);
    int reads = -1, busy = -1, partial = -1, other = -1;
    ASSERT_EQ(std::sscanf(output.c_str(), "reads %d busy %d partial %d other %d", &reads, &busy, &partial, &other), 4) << output;
    EXPECT_EQ(busy, 0) << output;
    EXPECT_EQ(partial, 0) << output;
    EXPECT_EQ(other, 0) << output;
    std::printf("%s: the reader read %d times while %d batches were saved\n", GetParam(), reads, kBatches);
}

// N processes start at once on a new file: UpdateSchema and an AutoUpdateSchema save succeed in
// every one, each time. Then the same for two processes adding one new member (ALTER TABLE).
TEST_P(ManyProcesses, CreationAndAlterRacesSucceedEverywhere) {
    constexpr int kRepetitions = 20;
    for (int extra = 0; extra <= 1; ++extra) {
        const int processes = extra ? 2 : 4;
        for (int repetition = 0; repetition < kRepetitions; ++repetition) {
            std::remove(m_path.c_str());
            std::remove((m_path + "-wal").c_str());
            std::remove((m_path + "-shm").c_str());
            if (extra) {
                Database db = OpenHere({CounterClass(u"Counter"), BatchClass()});
                ASSERT_FALSE(db.UpdateSchema().HasError());
                db.Close();
            }
            StartBarrier barrier;
            std::vector<Child> children;
            for (int i = 0; i < processes; ++i) children.push_back(Start({"schema", m_path, barrier.ChildEnd(), std::to_string(extra)}));
            barrier.Release();
            for (Child& child : children) {
                std::string outcome = Finish(child);
                EXPECT_EQ(outcome.substr(0, 4), "0 0 ")
                    << (extra ? "ALTER" : "creation") << " race, repetition " << repetition << ": " << outcome;
            }
            EXPECT_EQ(Raw(m_path, "select count(*) from Note"), "i:" + std::to_string(processes) + "|\n");
            if (extra) {
                EXPECT_EQ(Raw(m_path, "select count(*) from pragma_table_info('Counter') where name = 'Extra'"), "i:1|\n");
            }
            if (HasFailure()) return;
        }
    }
}

// Another process drops a column, or copies another database over the file in place (the same
// inode): a kept connection's next save may fail, the one after it succeeds.
TEST_P(ManyProcesses, SchemaChangedByAnotherProcessHealsByTheNextOperation) {
    const std::string other = m_folder / "other.db3";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
        // Another file of the application: UTF-16, as the library makes them.
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA encoding = 'UTF-16'; create table Unrelated(X INTEGER)", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    MetadataClass note = NoteClass();
    Database db = OpenHere({note});
    db.AutoUpdateSchema(true);
    int64_t id = 0;
    auto save = [&] {
        ++id;
        return db.SaveChanges(
            Vector<PersistentState>::Make({MakeState(note, PersistentStatus::New, {box_value(id), box_value(u"body"), box_value(1)})}));
    };
    ResultInfo first = save();
    ASSERT_FALSE(first.HasError()) << Describe(first);

    for (const std::string& drift : {std::string("alter table Note drop column Body"), "backup:" + other}) {
        Child changer = Start({"drift", m_path, drift});
        Finish(changer);
        ResultInfo next = save();
        ResultInfo after = save();
        EXPECT_FALSE(after.HasError()) << drift << ": " << Describe(after) << " (the one before: " << Describe(next) << ")";
        EXPECT_EQ(Raw(m_path, "select count(*) from Note where Id = " + std::to_string(id) + " and Body = 'body'"), "i:1|\n") << drift;
    }
    db.Close();
    EXPECT_EQ(Inspect(m_path).integrity, "ok");
}

INSTANTIATE_TEST_SUITE_P(Journal, ManyProcesses, ::testing::Values("rollback", "wal"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
