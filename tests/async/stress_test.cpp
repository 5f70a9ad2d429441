// Many asynchronous operations at once: on many Database objects from many threads, and
// overlapping on one Database. Every result must be right and every file sound.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "async/DatabaseHelpers.h"
#include "support/EngineFixture.h"

using namespace MorvaneData::Storage;
using MorvaneTest::ItemClass;
using MorvaneTest::NewItem;
using Platform::AsyncOperation;

namespace {

// Runs asynchronous saves and reads in two arrangements: one Database per thread, and one Database
// shared by several threads. Each save's result is collected and checked, then the database is
// closed and its file is opened again through an independent reader. That second look is the
// fixture's Count, which checks the file's integrity before it counts rows, so a save that
// reported success without storing its row still fails the test.
class AsyncStress : public MorvaneTest::AppDataTest {
protected:
    int64_t Count(const std::string& file) {
        MorvaneTest::RawReader reader(LocalFile(file));
        EXPECT_EQ(reader.IntegrityCheck(), "ok") << file;
        auto rows = reader.Rows("select count(*) from Item");
        // Cells carry a two-character kind prefix, so "i:20" gives 20. The -1 for no rows matches
        // no expected count.
        return rows.empty() ? -1 : std::stoll(rows[0][0].substr(2));
    }
};

}  // namespace

TEST_F(AsyncStress, ManyDatabasesOnManyThreads) {
    constexpr int kThreads = 8, kSaves = 20;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            MetadataClass item = ItemClass();
            // Thread 0 uses "dba" and thread 7 "dbh"; the last loop rebuilds these names to find
            // the files.
            std::u16string name = u"db" + std::u16string(1, static_cast<char16_t>(u'a' + t));
            Database db = MorvaneTest::ItemDatabase(name.c_str(), item);
            for (int i = 0; i < kSaves; ++i) {
                // Waiting here keeps the saves of one database in sequence, so only different
                // databases overlap.
                ResultInfo r = db.SaveChangesAsync(Vector<PersistentState>::Make({NewItem(item, std::to_string(i))})).get();
                if (r.HasError()) ++failures;
            }
            ResultInfo read = db.ReadDataAsync(u"select * from Item", item).get();
            if (read.HasError() || read.Data().Size() != kSaves) ++failures;
            db.Close();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(Count(std::string("db") + char('a' + t)), kSaves);
}

TEST_F(AsyncStress, OverlappingOperationsOnOneDatabaseRunOneAfterAnother) {
    constexpr int kThreads = 4, kPerThread = 40;
    MetadataClass item = ItemClass();
    Database db = MorvaneTest::ItemDatabase(u"shared", item);
    // The outer vector has its full size before any thread starts and each thread appends only to
    // its own list, so no lock is needed.
    std::vector<std::vector<std::pair<PersistentState, AsyncOperation<ResultInfo>>>> started(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                PersistentState state = NewItem(item, std::to_string(t) + "-" + std::to_string(i));
                started[t].emplace_back(state, db.SaveChangesAsync(Vector<PersistentState>::Make({state})));
                if (i % 8 == 0) db.ReadDataAsync(u"select count(*) from Item");  // readers in between, not awaited
            }
        });
    }
    for (auto& t : threads) t.join();
    std::set<int32_t> ids;
    for (auto& list : started) {
        for (auto& [state, op] : list) {
            // Wait first: the insert gives the state its id, so Id is read only afterwards.
            ResultInfo r = op.get();
            EXPECT_FALSE(r.HasError()) << r.ErrorSource().ToUtf8() << ": " << r.ErrorMessage().ToUtf8();
            ids.insert(state.Id());
        }
    }
    EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kPerThread)) << "every insert got its own id";
    db.Close();
    // The reads above were dropped without a handle to wait on, so the scheduler is drained before
    // the file is examined.
    Platform::abi::PlatformSchedulerDrain();
    EXPECT_EQ(Count("shared"), kThreads * kPerThread);
}
