// Two processes, each with its own Database on one file, read, change and save the same rows
// in rounds: counter rows both increment, pool rows one updates while the other deletes.
// Every lost race must come back as a conflict (23), an already-deleted row (9) or busy (5),
// never as a silent overwrite: at the end each row's value and version account for exactly
// the saves reported successful.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "faults/ChildProtocol.h"
#include "support/TempFolder.h"

namespace {

using namespace MorvaneTest::ChildProtocol;

// The index handed to each child shifts its deletes: a child deletes its pool row when (round +
// index) % 3 is 2, so index 0 deletes in rounds 2, 5, 8 and index 1 in rounds 1, 4, 7. With two
// processes a delete therefore meets an update in the same round.
constexpr int kProcesses = 2;
constexpr int kRounds = 150;

struct Tally {
    // Only saves that returned 0 are counted here. A row with none reads as 0 through operator[],
    // which matches its starting state.
    std::map<int64_t, int> counterUpdates, poolUpdates, poolDeletes;  // successful saves per row
    std::map<std::string, int> outcomes;                              // "<kind> <code>" -> count
    std::vector<std::string> unexpected;
};

void ReadLog(const std::string& path, Tally& tally) {
    std::ifstream log(path);
    std::string kind;
    long long row = 0;
    int code = 0;
    int lines = 0;
    while (log >> kind >> row >> code) {
        ++lines;
        tally.outcomes[kind + " " + std::to_string(code)]++;
        // The codes are tied to the kind: an update may lose with 23 and a delete with 9, but not
        // the other way round, so "PD 4 23" counts as unexpected.
        bool expected = code == 0 || code == SQLITE_BUSY || (kind == "U" && code == 23) || (kind == "PU" && code == 23) ||
                        (kind == "PD" && code == 9);
        if (kind == "R" || kind == "G") expected = code == 0 || code == SQLITE_BUSY;
        if (!expected) tally.unexpected.push_back(path + ": " + kind + " " + std::to_string(row) + " " + std::to_string(code));
        // A failed attempt must have left the row alone, so it adds nothing to the totals the rows
        // are compared with.
        if (code != 0) continue;
        if (kind == "U") tally.counterUpdates[row]++;
        if (kind == "PU") tally.poolUpdates[row]++;
        if (kind == "PD") tally.poolDeletes[row]++;
    }
    // A child logs two lines a round, one for the counter row and one for the pool row, so a full
    // log holds 300. This lower bound catches a log that is missing or breaks off early.
    EXPECT_GE(lines, kRounds) << path;
}

TEST(TwoProcesses, EveryLostRaceIsReportedAndNoUpdateIsLost) {
    MorvaneTest::TempFolder folder;
    const std::string path = folder / "shared.db3";
    {
        // The parent's Database lives in this block and is closed before any child starts, so only
        // the children compete for the file.
        MetadataClass counter = CounterClass(u"Counter"), pool = CounterClass(u"Pool");
        Database db = OpenFile(path, {counter, pool});
        auto states = Vector<PersistentState>::Make();
        for (int64_t id = 1; id <= kCounters; ++id)
            states.Append(MakeState(counter, PersistentStatus::New, {box_value(id), box_value(0), box_value(1)}));
        for (int64_t id = 1; id <= kPool; ++id)
            states.Append(MakeState(pool, PersistentStatus::New, {box_value(id), box_value(0), box_value(1)}));
        db.AutoUpdateSchema(true);
        ResultInfo saved = db.SaveChanges(states);
        ASSERT_FALSE(saved.HasError()) << Describe(saved);
        db.Close();
    }

    std::vector<pid_t> children;
    std::vector<std::string> logs;
    for (int i = 0; i < kProcesses; ++i) {
        logs.push_back(folder / ("child-" + std::to_string(i) + ".log"));
        children.push_back(Spawn(SAVE_CHILD, {"race", path, std::to_string(i), std::to_string(kRounds), logs.back()}));
    }
    // Bounded: a child still running after two minutes is stuck (a lock never released).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // The deadline is shared, not per child: the others keep running while the first is awaited.
    for (pid_t child : children) {
        int status = 0;
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(child, SIGKILL);
                // The killed child is still reaped, and its status then fails the exit check below
                // as well.
                waitpid(child, &status, 0);
                ADD_FAILURE() << "a child did not finish its rounds";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }

    Tally tally;
    for (const std::string& log : logs) ReadLog(log, tally);
    // The message is evaluated only when the expectation fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(tally.unexpected.empty()) << tally.unexpected.size()
                                          << " outcomes other than success, 23, 9 or 5; first: " << tally.unexpected.front();

    FileView view = Inspect(path);
    EXPECT_EQ(view.integrity, "ok");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, "unix"), SQLITE_OK);
    for (int64_t id = 1; id <= kCounters; ++id) {
        std::string row = raw::Rows(db, "select Value, Version from Counter where Id = " + std::to_string(id));
        // Rows start at value 0, version 1, and a successful save adds one to both. Two reported
        // increments must give "i:2|i:3|"; had one silently overwritten the other, the row would
        // show "i:1|i:2|".
        std::string expected = "i:" + std::to_string(tally.counterUpdates[id]) + "|i:" + std::to_string(tally.counterUpdates[id] + 1) +
                               "|\n";
        EXPECT_EQ(row, expected) << "counter " << id << ": value and version must count the successful increments";
    }
    for (int64_t id = 1; id <= kPool; ++id) {
        std::string row = raw::Rows(db, "select Value, Version from Pool where Id = " + std::to_string(id));
        EXPECT_LE(tally.poolDeletes[id], 1) << "pool row " << id << " deleted twice";
        if (tally.poolDeletes[id] == 1) {
            // No row at all reads as an empty string.
            EXPECT_EQ(row, "") << "pool row " << id << " was deleted";
        } else {
            std::string expected = "i:" + std::to_string(tally.poolUpdates[id]) + "|i:" + std::to_string(tally.poolUpdates[id] + 1) + "|\n";
            EXPECT_EQ(row, expected) << "pool row " << id;
        }
    }
    sqlite3_close(db);

    std::string summary;
    for (const auto& [outcome, count] : tally.outcomes) summary += " " + outcome + ":" + std::to_string(count);
    std::printf("two processes, %d rounds each; outcomes (kind code:count):%s\n", kRounds, summary.c_str());
}

}  // namespace
