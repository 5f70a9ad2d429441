// The asynchronous machinery under a mixed load: threads running synchronous and asynchronous
// saves and reads on one shared Database and on their own, random cancels, completion handlers
// that block on a nested operation, that call the Database back, that drop the last reference
// to their operation, code inside an operation that calls back in (refused), values replaced
// while their saves run, and a Close in the middle. Whatever the interleaving, every operation
// ends as the rules say and the files hold exactly the saves that completed.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "async/DatabaseHelpers.h"
#include "support/EngineFixture.h"
#include "support/Watchdog.h"

using namespace MorvaneData::Storage;
using MorvaneTest::ItemClass;
using MorvaneTest::NewItem;
using Platform::AsyncOperation;
using Platform::AsyncStatus;
namespace pabi = Platform::abi;

namespace {

constexpr int kThreads = 8, kSteps = 40;
constexpr int kShared = 0, kClosedMidRun = 1;  // the Database every thread uses; the one closed half-way

// How a save ended, by its unique name.
enum class Ending { Saved, NotSaved };

class Ledger {
public:
    void Expect(const std::string& name, Ending ending) {
        std::lock_guard lock(m_mutex);
        m_expected[name] = ending;
    }
    void Fail(const std::string& what) {
        std::lock_guard lock(m_mutex);
        m_failures.push_back(what);
    }
    // Completion handlers still to run.
    void HandlerSet() {
        std::lock_guard lock(m_mutex);
        ++m_pendingHandlers;
    }
    void HandlerRan() {
        {
            std::lock_guard lock(m_mutex);
            --m_pendingHandlers;
        }
        m_changed.notify_all();
    }
    void WaitForHandlers() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_pendingHandlers == 0; });
    }
    std::map<std::string, Ending> expected() const { return m_expected; }
    std::vector<std::string> failures() const { return m_failures; }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, Ending> m_expected;
    std::vector<std::string> m_failures;
    int m_pendingHandlers = 0;
};

// The rules for an ended save: Completed with a successful result (it is in the file), Canceled
// (it never ran), or Error with RO_E_CLOSED on the Database closed half-way.
void Judge(Ledger& ledger, const AsyncOperation<ResultInfo>& op, AsyncStatus status, const std::string& name, int database) {
    if (status == AsyncStatus::Completed) {
        ResultInfo result = op.GetResults();
        if (result.HasError()) ledger.Fail(name + ": " + result.ErrorMessage().ToUtf8());
        ledger.Expect(name, result.HasError() ? Ending::NotSaved : Ending::Saved);
    } else if (status == AsyncStatus::Canceled) {
        ledger.Expect(name, Ending::NotSaved);
    } else if (status == AsyncStatus::Error && database == kClosedMidRun && op.ErrorCode() == pabi::RO_E_CLOSED) {
        ledger.Expect(name, Ending::NotSaved);
    } else {
        ledger.Fail(name + ": ended with status " + std::to_string(static_cast<int>(status)) + " code " + std::to_string(op.ErrorCode()));
    }
}

class MixedStress : public MorvaneTest::AppDataTest {
protected:
    std::vector<std::string> Names(int database) {
        MorvaneTest::RawReader reader(LocalFile("mixed" + std::to_string(database)));
        EXPECT_EQ(reader.IntegrityCheck(), "ok");
        std::vector<std::string> names;
        for (auto& row : reader.Rows("select Name from Item")) names.push_back(row[0].substr(2));
        return names;
    }
};

}  // namespace

TEST_F(MixedStress, EveryOperationEndsByTheRulesAndEveryCompletedSaveIsStoredOnce) {
    MorvaneTest::Watchdog watchdog("the mixed stress run");
    MetadataClass item = ItemClass();
    const int databaseCount = kThreads + 2;  // the shared one, the one closed half-way, one per thread
    std::vector<Database> databases;
    for (int d = 0; d < databaseCount; ++d) {
        std::u16string name = u"mixed" + std::u16string(1, static_cast<char16_t>(u'0' + d));
        databases.push_back(MorvaneTest::ItemDatabase(name.c_str(), item));
    }
    Ledger ledger;
    std::atomic<int> refusals{0};
    std::barrier halfway(kThreads, [&]() noexcept { databases[kClosedMidRun].Close(); });

    auto thread = [&](int t) {
        std::mt19937 random(static_cast<uint32_t>(t) * 7919u + 1u);
        for (int step = 0; step < kSteps; ++step) {
            if (step == kSteps / 2) halfway.arrive_and_wait();
            int pick = static_cast<int>(random() % 4);
            int database = pick == 0 ? kShared : pick == 1 ? kClosedMidRun : 2 + t;
            Database db = databases[static_cast<size_t>(database)];
            std::string name = std::to_string(t) + "-" + std::to_string(step);
            try {
                switch (random() % 5) {
                case 0: {  // a synchronous save
                    ResultInfo r = db.SaveChanges(Vector<PersistentState>::Make({NewItem(item, name)}));
                    ledger.Expect(name, r.HasError() ? Ending::NotSaved : Ending::Saved);
                    if (r.HasError()) ledger.Fail(name + ": " + r.ErrorMessage().ToUtf8());
                    break;
                }
                case 1: {  // a read whose class calls the Database back from inside it: refused
                    MetadataClass probe(u"Probe");
                    probe.Members().VectorChanged([&refusals, db](auto&&...) {
                        try {
                            db.ReadData(u"select 1");
                        } catch (const Platform::HResultError& e) {
                            if (e.code() == pabi::E_ILLEGAL_METHOD_CALL) ++refusals;
                        }
                    });
                    if (random() % 2) db.ReadData(u"select 1 as Extra", probe);
                    else db.ReadDataAsync(u"select 1 as Extra", probe).get();
                    ledger.Expect("probe " + name, Ending::NotSaved);
                    break;
                }
                default: {  // an asynchronous save with a handler, maybe cancelled, maybe awaited
                    int behaviour = static_cast<int>(random() % 4);
                    bool cancel = random() % 3 == 0, wait = random() % 2 == 0;
                    AsyncOperation<ResultInfo> op = db.SaveChangesAsync(Vector<PersistentState>::Make({NewItem(item, name)}));
                    auto holder = std::make_shared<AsyncOperation<ResultInfo>>(op);
                    ledger.HandlerSet();
                    op.Completed(
                        [&ledger, db, name, database, behaviour, holder](const AsyncOperation<ResultInfo>& done, AsyncStatus status) {
                            Judge(ledger, done, status, name, database);
                            try {
                                if (behaviour == 0) db.ReadDataAsync(u"select count(*) from Item").get();  // blocks on a nested one
                                if (behaviour == 1) db.ReadData(u"select count(*) from Item");             // calls back, after the work
                            } catch (const Platform::HResultError& e) {
                                if (e.code() != pabi::RO_E_CLOSED) ledger.Fail(name + ": handler got " + std::to_string(e.code()));
                            }
                            if (behaviour == 2) *holder = nullptr;  // maybe the last reference to the operation
                            ledger.HandlerRan();
                        });
                    if (cancel) op.Cancel();
                    if (wait) {
                        try {
                            op.get();
                        } catch (const Platform::HResultError&) {  // Canceled or Error: judged by the handler
                        }
                    }
                    break;
                }
                }
            } catch (const Platform::HResultError& e) {
                // A call on the Database closed half-way is refused at once; nothing is made.
                if (e.code() == pabi::RO_E_CLOSED && database == kClosedMidRun) ledger.Expect(name, Ending::NotSaved);
                else ledger.Fail(name + ": call failed with " + std::to_string(e.code()));
            }
        }
    };

    // Meanwhile values of other states are replaced while their saves run.
    std::atomic<bool> stop{false};
    std::vector<PersistentState> swapped;
    for (int i = 0; i < 8; ++i) swapped.push_back(NewItem(item, "swap"));
    std::vector<AsyncOperation<ResultInfo>> swapSaves;
    for (const PersistentState& state : swapped)
        swapSaves.push_back(databases[kShared].SaveChangesAsync(Vector<PersistentState>::Make({state})));
    std::thread replacer([&] {
        for (uint32_t round = 0; !stop; ++round) swapped[round % swapped.size()].Values().GetAt(0).Value(Platform::box_value(u"swap"));
    });

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(thread, t);
    for (auto& t : threads) t.join();
    for (auto& op : swapSaves) EXPECT_FALSE(op.get().HasError());
    stop = true;
    replacer.join();
    ledger.WaitForHandlers();

    for (const std::string& failure : ledger.failures()) ADD_FAILURE() << failure;
    EXPECT_GT(refusals.load(), 0);
    std::map<std::string, int> stored;
    int swaps = 0;
    for (int d = 0; d < databaseCount; ++d) {
        databases[static_cast<size_t>(d)].Close();
        for (const std::string& name : Names(d)) name == "swap" ? ++swaps : ++stored[name];
    }
    EXPECT_EQ(swaps, static_cast<int>(swapped.size()));
    for (const auto& [name, ending] : ledger.expected()) {
        if (name.starts_with("probe")) continue;
        EXPECT_EQ(stored[name], ending == Ending::Saved ? 1 : 0) << name;
    }
    for (const auto& [name, count] : stored) EXPECT_TRUE(ledger.expected().count(name)) << "stored but never asked for: " << name;

    databases.clear();
    swapped.clear();
    swapSaves.clear();
    item = nullptr;
    pabi::PlatformSchedulerDrain();
    EXPECT_EQ(Platform::FreeUnusedModules(), 1u) << "everything the run made is gone";
}
