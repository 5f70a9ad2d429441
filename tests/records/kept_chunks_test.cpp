// The chunks rows are carved from, once empty: kept and taken again in place of a new mapping,
// within a bound, and given back to the system when idle, on Trim and past the bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "records/KeptChunks.h"
#include "records/RowChunks.h"
#include "records/RowMemory.h"

namespace {

using MorvaneData::Storage::impl::KeptChunks;
using MorvaneData::Storage::impl::RowChunks;
using MorvaneData::Storage::impl::RowMemory;

// A block that fills a chunk alone: each one carved maps or takes one chunk, each one given
// back empties one.
constexpr size_t kWholeChunk = RowChunks::kChunkBytes - RowChunks::kFirstBlock;
constexpr size_t kChunk = RowChunks::kChunkBytes;

class KeptChunksTest : public testing::Test {
protected:
    void SetUp() override {
        KeptChunks::TEST_AdvanceClock(0);  // time stands still but for the tests' moves
        RowMemory::Trim();
        ASSERT_EQ(RowChunks::MappedBytes(), 0u) << "a block of an earlier test is still out";
    }
    void TearDown() override {
        KeptChunks::TEST_SetLimit(KeptChunks::kLimit);
        RowMemory::Trim();
    }

    // count chunks carved by one carver and let go by it, each holding one block.
    static std::vector<void*> CarveChunks(size_t count) {
        RowChunks::Carver carver;
        std::vector<void*> blocks;
        for (size_t i = 0; i < count; ++i) blocks.push_back(RowChunks::Carve(carver, kWholeChunk));
        RowChunks::Park(carver);
        return blocks;
    }
    static void GiveBack(const std::vector<void*>& blocks) {
        for (void* block : blocks) RowChunks::GiveBack(block);
    }
};

TEST_F(KeptChunksTest, EmptiedChunksAreTakenAgainInsteadOfMapped) {
    std::vector<void*> first = CarveChunks(3);
    const uint64_t maps = RowChunks::TEST_Maps();
    GiveBack(first);
    EXPECT_EQ(RowChunks::KeptBytes(), 3 * kChunk);
    EXPECT_EQ(RowChunks::MappedBytes(), 3 * kChunk) << "empty, but still mapped";

    RowChunks::TEST_FailMaps(true);  // the system refusing a mapping changes nothing then
    std::vector<void*> again = CarveChunks(3);
    RowChunks::TEST_FailMaps(false);
    EXPECT_EQ(RowChunks::TEST_Maps(), maps) << "no chunk mapped anew";
    EXPECT_EQ(RowChunks::KeptBytes(), 0u);
    std::sort(first.begin(), first.end());
    std::sort(again.begin(), again.end());
    EXPECT_EQ(again, first);

    GiveBack(again);
    RowMemory::Trim();
    EXPECT_EQ(RowChunks::MappedBytes(), 0u) << "Trim gives the kept chunks back";
}

// Past the bound an emptied chunk goes back to the system at once.
TEST_F(KeptChunksTest, NoMoreThanTheLimitIsKept) {
    KeptChunks::TEST_SetLimit(2);
    GiveBack(CarveChunks(5));
    EXPECT_EQ(RowChunks::KeptBytes(), 2 * kChunk);
    EXPECT_EQ(RowChunks::MappedBytes(), 2 * kChunk);
}

// Chunks kept for the idle time go at the next chunk kept or taken; those kept since stay.
TEST_F(KeptChunksTest, ChunksIdleTooLongGoBackToTheSystem) {
    std::vector<void*> blocks = CarveChunks(3);
    RowChunks::GiveBack(blocks[0]);
    RowChunks::GiveBack(blocks[1]);
    KeptChunks::TEST_AdvanceClock(KeptChunks::kIdleNanoseconds - 1);
    RowChunks::GiveBack(blocks[2]);
    EXPECT_EQ(RowChunks::KeptBytes(), 3 * kChunk) << "none idle long enough yet";

    KeptChunks::TEST_AdvanceClock(1);
    const uint64_t maps = RowChunks::TEST_Maps();
    std::vector<void*> again = CarveChunks(1);
    EXPECT_EQ(again[0], blocks[2]) << "the chunk kept last is taken";
    EXPECT_EQ(RowChunks::TEST_Maps(), maps);
    EXPECT_EQ(RowChunks::KeptBytes(), 0u) << "the two idle ones went";
    EXPECT_EQ(RowChunks::MappedBytes(), kChunk);

    KeptChunks::TEST_AdvanceClock(KeptChunks::kIdleNanoseconds);
    GiveBack(again);
    EXPECT_EQ(RowChunks::KeptBytes(), kChunk) << "a chunk just emptied is kept, however long the others idled";
}

// Chunks emptied on some threads while others take them: a kept chunk is taken by one at a
// time, and what stays mapped at the end is what is kept, within the bound.
TEST_F(KeptChunksTest, ThreadsEmptyingAndTakingChunksNeverShareOne) {
    constexpr size_t kThreads = 4, kRounds = 200;
    KeptChunks::TEST_SetLimit(3);
    std::mutex heldLock;
    std::set<void*> held;
    bool shared = false;
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (size_t round = 0; round < kRounds; ++round) {
                std::vector<void*> blocks = CarveChunks(2);
                {
                    std::lock_guard guard(heldLock);
                    for (void* block : blocks) shared |= !held.insert(block).second;
                }
                {
                    std::lock_guard guard(heldLock);
                    for (void* block : blocks) held.erase(block);
                }
                GiveBack(blocks);
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(shared);
    EXPECT_EQ(RowChunks::MappedBytes(), RowChunks::KeptBytes());
    EXPECT_LE(RowChunks::KeptBytes(), 3 * kChunk);
}

}  // namespace
