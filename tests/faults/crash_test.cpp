// Crash consistency: a child process saves batch after batch and dies by SIGKILL, at every
// write and sync of one save in turn, then at random moments. After each death the file must
// pass integrity_check and hold exactly one whole batch, the one its counter row names, and
// the next child must open it and save again; in the rollback journal and in the write-ahead
// log alike (there the checks also recover the log a death left). MORVANE_CRASH_POINTS sets the number of random
// kills (default 200); MORVANE_CRASH_SEED fixes their moments.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "faults/ChildProtocol.h"
#include "support/TempFolder.h"

namespace {

using namespace MorvaneTest::ChildProtocol;

struct Death {
    bool killed = false;  // by SIGKILL
    bool exited = false;  // with status 0
    std::string text;
};

Death Wait(pid_t pid) {
    int status = 0;
    Death death;
    if (waitpid(pid, &status, 0) != pid) {
        death.text = "waitpid failed";
        return death;
    }
    death.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    death.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!death.killed && !death.exited)
        death.text = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                       : "signal " + std::to_string(WTERMSIG(status));
    return death;
}

// "" when the file holds exactly one whole batch, the counter's, and passes integrity_check.
std::string CheckWhole(const std::string& path, int32_t* counterOut = nullptr) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, "unix") != SQLITE_OK) {
        sqlite3_close(db);
        return "cannot open";
    }
    std::string integrity = raw::Rows(db, "PRAGMA integrity_check");
    std::string counter = raw::Rows(db, "select Value, Version from Counter where Id = 1");
    std::string batches = raw::Rows(db, "select Save, count(*), min(length(Payload)) from Batch group by Save");
    sqlite3_close(db);
    if (integrity != "t:ok|\n") return "integrity: " + integrity;
    int value = -1, version = -1;
    if (std::sscanf(counter.c_str(), "i:%d|i:%d|", &value, &version) != 2) return "counter row: " + counter;
    if (version != value + 1) return "counter " + counter + " with a version that does not follow it";
    std::string expected = value == 0
                               ? ""
                               : "i:" + std::to_string(value) + "|i:" + std::to_string(kBatch) + "|i:" + std::to_string(kPayload) + "|\n";
    if (batches != expected) return "counter at " + std::to_string(value) + " but batches\n" + batches;
    if (counterOut) *counterOut = value;
    return "";
}

// Every case runs in the rollback journal and in the write-ahead log; the children learn the
// mode from the environment.
class CrashConsistency : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        bool wal = std::string(GetParam()) == "wal";
        if (wal) setenv("MORVANE_CHILD_JOURNAL", "wal", 1);
        m_path = m_folder / "batches.db3";
        MetadataClass batch = BatchClass(), counter = CounterClass(u"Counter");
        Database db = OpenFile(m_path, {batch, counter});
        db.WriteAheadLog(wal);
        ASSERT_FALSE(db.UpdateSchema().HasError());
        ResultInfo saved = db.SaveChanges(Vector<PersistentState>::Make(
            {MakeState(counter, PersistentStatus::New, {box_value(int64_t{1}), box_value(0), box_value(1)})}));
        ASSERT_FALSE(saved.HasError()) << Describe(saved);
        db.Close();
        ASSERT_EQ(CheckWhole(m_path), "");
        sqlite3* file = nullptr;
        ASSERT_EQ(sqlite3_open_v2(m_path.c_str(), &file, SQLITE_OPEN_READONLY, "unix"), SQLITE_OK);
        EXPECT_EQ(raw::Rows(file, "PRAGMA journal_mode"), wal ? "t:wal|\n" : "t:delete|\n");
        sqlite3_close(file);
    }
    void TearDown() override { unsetenv("MORVANE_CHILD_JOURNAL"); }

    MorvaneTest::TempFolder m_folder;
    std::string m_path;
};

// At the 1st, 2nd, ... write (then sync) of one save, until a save completes.
TEST_P(CrashConsistency, KilledAtEveryWriteAndSyncOfASaveLeavesOneWholeBatch) {
    int kills = 0, checks = 0;
    for (const char* op : {"write", "sync"}) {
        bool completed = false;
        for (int n = 1; n <= 1000 && !completed; ++n) {
            int32_t before = -1, after = -1;
            ASSERT_EQ(CheckWhole(m_path, &before), "");
            Death death = Wait(Spawn(SAVE_CHILD, {"killat", m_path, op, std::to_string(n)}));
            ASSERT_TRUE(death.killed || death.exited) << op << " " << n << ": " << death.text;
            completed = death.exited;
            kills += death.killed;
            std::string whole = CheckWhole(m_path, &after);
            ASSERT_EQ(whole, "") << "killed at " << op << " " << n;
            ++checks;
            EXPECT_TRUE(after == before || after == before + 1) << op << " " << n;
            if (death.exited) {
                EXPECT_EQ(after, before + 1) << "a save that completed is missing";
            }
        }
        EXPECT_TRUE(completed) << op;
    }
    std::printf("crash (%s): %d kills at a chosen write or sync, %d all-or-nothing checks passed\n", GetParam(), kills, checks);
}

TEST_P(CrashConsistency, KilledAtRandomMomentsLeavesOneWholeBatch) {
    const char* pointsText = std::getenv("MORVANE_CRASH_POINTS");
    const int points = pointsText ? std::atoi(pointsText) : 200;
    const char* seedText = std::getenv("MORVANE_CRASH_SEED");
    const unsigned seed = seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : std::random_device{}();
    std::printf("crash: seed %u (MORVANE_CRASH_SEED to repeat)\n", seed);
    std::mt19937 random(seed);

    // How long one save takes here, from ten uninterrupted ones.
    auto start = std::chrono::steady_clock::now();
    int quiet = open("/dev/null", O_WRONLY);
    Death measured = Wait(Spawn(SAVE_CHILD, {"loop", m_path, "10"}, quiet));
    close(quiet);
    ASSERT_TRUE(measured.exited) << measured.text;
    auto perSave = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start) / 10;
    ASSERT_EQ(CheckWhole(m_path), "");

    int kills = 0, checks = 0, progressed = 0;
    std::uniform_int_distribution<long> delay(0, 3 * perSave.count());
    for (int k = 0; k < points; ++k) {
        int32_t before = -1, after = -1;
        ASSERT_EQ(CheckWhole(m_path, &before), "");
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = Spawn(SAVE_CHILD, {"loop", m_path}, ready[1]);
        close(ready[1]);
        // Wait until the child has read the file, then let it save for a while.
        pollfd wait{ready[0], POLLIN, 0};
        char byte = 0;
        bool started = poll(&wait, 1, 30000) == 1 && read(ready[0], &byte, 1) == 1;
        if (started) std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        kill(pid, SIGKILL);
        Death death = Wait(pid);
        int acknowledged = 0;
        ssize_t got;
        char acks[256];
        while ((got = read(ready[0], acks, sizeof acks)) > 0) acknowledged += static_cast<int>(std::count(acks, acks + got, '+'));
        close(ready[0]);
        ASSERT_TRUE(started) << "the child never became ready: " << death.text;
        ASSERT_TRUE(death.killed) << "kill " << k << ": " << death.text;
        ++kills;
        std::string whole = CheckWhole(m_path, &after);
        ASSERT_EQ(whole, "") << "kill " << k << " (seed " << seed << ")";
        ++checks;
        EXPECT_GE(after, before + acknowledged) << "a save that returned success is missing (kill " << k << ")";
        progressed += after > before;
    }
    std::printf("crash (%s): %d random kills (one save takes %lld us), %d all-or-nothing checks passed, %d kills after some save\n",
                GetParam(), kills, static_cast<long long>(perSave.count()), checks, progressed);
}

INSTANTIATE_TEST_SUITE_P(Journal, CrashConsistency, ::testing::Values("rollback", "wal"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
