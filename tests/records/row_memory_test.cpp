// The memory of read rows: freed blocks are kept by size for the next reads, within a limit,
// and handed out to one reader at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstring>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "records/RowBlock.h"
#include "records/RowMemory.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

using MorvaneData::Storage::impl::RowChunks;
using MorvaneData::Storage::impl::RowMemory;

// Each test starts and ends with nothing kept, whatever ran before it in this process.
class RowMemoryTest : public testing::Test {
protected:
    void SetUp() override {
        RowMemory::Trim();
        ASSERT_EQ(RowChunks::MappedBytes(), 0u) << "a block of an earlier test is still out";
    }
    void TearDown() override { RowMemory::Trim(); }
};

TEST_F(RowMemoryTest, AFreedBlockIsHandedOutAgainForItsSizeOnly) {
    constexpr size_t size = RowMemory::Rounded(4 * RowMemory::kStep);
    void* block;
    {
        RowMemory::Reserve reserve;
        block = reserve.Allocate(size);
        std::memset(block, 0xA5, size);
    }
    RowMemory::Free(block, size);
    EXPECT_EQ(RowMemory::KeptBytes(), size);
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_TRUE(__asan_address_is_poisoned(static_cast<char*>(block) + size - 1)) << "a kept block is out of bounds";
#endif
    RowMemory::Reserve reserve;
    void* other = reserve.Allocate(size + RowMemory::kStep);
    EXPECT_NE(other, block) << "another size";
    EXPECT_EQ(reserve.Allocate(size), block);
    EXPECT_EQ(RowMemory::KeptBytes(), 0u);
    RowMemory::Free(other, size + RowMemory::kStep);
    RowMemory::Free(block, size);
    EXPECT_EQ(RowMemory::KeptBytes(), 2 * size + RowMemory::kStep);
}

TEST_F(RowMemoryTest, LargeBlocksAreNeverKept) {
    constexpr size_t size = RowMemory::kLargestKept + RowMemory::kStep;
    RowMemory::Reserve reserve;
    void* block = reserve.Allocate(size);
    std::memset(block, 0, size);
    RowMemory::Free(block, size);
    EXPECT_EQ(RowMemory::KeptBytes(), 0u);
}

// What a reader took and did not use goes back when it ends.
TEST_F(RowMemoryTest, AReserveGivesBackWhatItDidNotUse) {
    constexpr size_t size = RowMemory::Rounded(RowMemory::kStep);
    constexpr size_t count = RowMemory::kBatch + 4;
    std::vector<void*> blocks;
    {
        RowMemory::Reserve reserve;
        for (size_t i = 0; i < count; ++i) blocks.push_back(reserve.Allocate(size));
    }
    for (void* block : blocks) RowMemory::Free(block, size);
    ASSERT_EQ(RowMemory::KeptBytes(), count * size);
    {
        RowMemory::Reserve reserve;
        void* first = reserve.Allocate(size);
        EXPECT_EQ(RowMemory::KeptBytes(), (count - RowMemory::kBatch) * size) << "one batch taken";
        RowMemory::Free(first, size);
    }
    EXPECT_EQ(RowMemory::KeptBytes(), count * size);
}

// Past the limit a block of the size kept longest makes way for the newer size; blocks of the
// newest size beyond it go back to the system.
TEST_F(RowMemoryTest, TheLimitHoldsAndTheSizeUsedLongestAgoMakesWay) {
    constexpr size_t large = RowMemory::kLargestKept;
    constexpr size_t fit = RowMemory::kKeptLimit / large;
    // Three small blocks need more than the room the large ones leave under the limit, and no
    // more than one large block's more.
    constexpr size_t leftOver = RowMemory::kKeptLimit - fit * large;
    constexpr size_t small = RowMemory::Rounded(leftOver / 2 + 1);
    static_assert(3 * small > leftOver && 3 * small <= leftOver + large);
    auto make = [](size_t size, size_t count) {
        std::vector<void*> blocks;
        RowMemory::Reserve reserve;
        for (size_t i = 0; i < count; ++i) blocks.push_back(reserve.Allocate(size));
        return blocks;
    };
    std::vector<void*> larges = make(large, fit + 3);
    std::vector<void*> smalls = make(small, 3);
    for (void* block : larges) RowMemory::Free(block, large);
    EXPECT_EQ(RowMemory::KeptBytes(), fit * large) << "three beyond the limit were not kept";
    for (void* block : smalls) RowMemory::Free(block, small);
    EXPECT_EQ(RowMemory::KeptBytes(), (fit - 1) * large + 3 * small) << "one large block made way for the small ones";
    {
        RowMemory::Reserve reserve;
        void* again = reserve.Allocate(small);
        EXPECT_TRUE(again == smalls[0] || again == smalls[1] || again == smalls[2]);
        RowMemory::Free(again, small);
    }
    RowMemory::Trim();
    EXPECT_EQ(RowMemory::KeptBytes(), 0u);
}

// A row's object once released lies in poisoned memory under AddressSanitizer, its block kept
// for later reads or not: a use after the release is reported.
TEST_F(RowMemoryTest, AReleasedRowsObjectIsOutOfBounds) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs AddressSanitizer";
#else
    using namespace MorvaneData::Storage::impl;
    Platform::com_ptr<PersistentValue> value;
    {
        RowMemory::Reserve reserve;
        RowBlockMaker block(1, 0, 1, reserve);
        value = Platform::com_ptr<PersistentValue>::attach(block.PlaceValue(0));
    }
    const void* where = value.get();
    EXPECT_FALSE(__asan_address_is_poisoned(where));
    value = nullptr;
    EXPECT_GT(RowMemory::KeptBytes(), 0u) << "the block is kept";
    EXPECT_TRUE(__asan_address_is_poisoned(where));
#endif
}

// Readers on several threads while others free: no block is handed to two of them at once
// (each writes its own mark over the whole block and finds it intact before freeing it).
TEST_F(RowMemoryTest, ReadersAndFreersOnManyThreadsNeverShareABlock) {
    constexpr int threads = 6, rounds = 200, perRound = 40;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            for (int round = 0; round < rounds; ++round) {
                const size_t size = RowMemory::Rounded(RowMemory::kStep * static_cast<size_t>(1 + (t + round) % 3));
                std::vector<unsigned char*> mine;
                {
                    RowMemory::Reserve reserve;
                    for (int i = 0; i < perRound; ++i) {
                        auto* block = static_cast<unsigned char*>(reserve.Allocate(size));
                        std::memset(block, t + 1, size);
                        mine.push_back(block);
                    }
                }
                std::this_thread::yield();
                for (unsigned char* block : mine) {
                    for (size_t k = 0; k < size; ++k) ASSERT_EQ(block[k], t + 1);
                    RowMemory::Free(block, size);
                }
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_LE(RowMemory::KeptBytes(), RowMemory::kKeptLimit);
}

// ---- the chunks blocks are carved from ------------------------------------------------

struct Block {
    void* at;
    size_t size;
};

// Blocks of every kept size, in turn, enough of them to span several chunks.
std::vector<Block> CarveManySizes(RowMemory::Reserve& reserve, size_t count) {
    std::vector<Block> blocks;
    for (size_t i = 0; i < count; ++i) {
        size_t size = RowMemory::Rounded((i * 37) % RowMemory::kLargestKept + 1);
        void* at = reserve.Allocate(size);
        std::memset(at, 0x5A, size);
        blocks.push_back({at, size});
    }
    return blocks;
}

enum class FreeOrder { AsMade, Reversed, Shuffled, OnOtherThreads, BeforeTheReserveEnds };

struct ChunkCase {
    const char* name;
    FreeOrder order;
};

class ChunkAccounting : public RowMemoryTest, public testing::WithParamInterface<ChunkCase> {};

// However the blocks come back, the chunks stay while any block of theirs is out (on a shelf
// counts as out) and go once every one is back.
TEST_P(ChunkAccounting, EveryChunkGoesOnceAllItsBlocksAreBack) {
    constexpr size_t kCount = 6000;  // about 6 MB of blocks: three chunks and more
    std::vector<Block> blocks;
    {
        RowMemory::Reserve reserve;
        blocks = CarveManySizes(reserve, kCount);
        ASSERT_GE(RowChunks::MappedBytes(), 3 * RowChunks::kChunkBytes);
        if (GetParam().order == FreeOrder::BeforeTheReserveEnds) {
            for (const Block& block : blocks) RowMemory::Free(block.at, block.size);
            RowMemory::Trim();
            EXPECT_GE(RowChunks::MappedBytes(), RowChunks::kChunkBytes) << "the chunk being carved stays";
            void* more = reserve.Allocate(RowMemory::Rounded(1));
            RowMemory::Free(more, RowMemory::Rounded(1));
            blocks.clear();
        }
    }
    switch (GetParam().order) {
    case FreeOrder::AsMade: break;
    case FreeOrder::Reversed: std::reverse(blocks.begin(), blocks.end()); break;
    case FreeOrder::Shuffled: std::shuffle(blocks.begin(), blocks.end(), std::mt19937(7)); break;
    case FreeOrder::OnOtherThreads: {
        constexpr size_t kThreads = 4;
        std::barrier start(kThreads);
        std::vector<std::thread> freers;
        for (size_t t = 0; t < kThreads; ++t)
            freers.emplace_back([&, t] {
                start.arrive_and_wait();
                for (size_t i = t; i < blocks.size(); i += kThreads) RowMemory::Free(blocks[i].at, blocks[i].size);
            });
        for (std::thread& freer : freers) freer.join();
        blocks.clear();
        break;
    }
    case FreeOrder::BeforeTheReserveEnds: break;
    }
    const size_t mapped = RowChunks::MappedBytes();
    for (const Block& block : blocks) RowMemory::Free(block.at, block.size);
    EXPECT_EQ(RowChunks::MappedBytes(), mapped) << "blocks on the shelves keep their chunks";
    RowMemory::Trim();
    EXPECT_EQ(RowChunks::MappedBytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Orders, ChunkAccounting,
                         testing::Values(ChunkCase{"AsMade", FreeOrder::AsMade}, ChunkCase{"Reversed", FreeOrder::Reversed},
                                         ChunkCase{"Shuffled", FreeOrder::Shuffled}, ChunkCase{"OnOtherThreads", FreeOrder::OnOtherThreads},
                                         ChunkCase{"BeforeTheReserveEnds", FreeOrder::BeforeTheReserveEnds}),
                         [](const testing::TestParamInfo<ChunkCase>& info) { return std::string(info.param.name); });

// One block still out keeps its whole chunk, and only that one.
TEST_F(RowMemoryTest, ASurvivingBlockKeepsItsChunkAlone) {
    constexpr size_t size = RowMemory::kLargestKept;
    constexpr size_t count = 3 * RowChunks::kChunkBytes / (size + RowMemory::kAllocatorHeader);
    std::vector<void*> blocks;
    {
        RowMemory::Reserve reserve;
        for (size_t i = 0; i < count; ++i) blocks.push_back(reserve.Allocate(size));
    }
    void* survivor = blocks[count / 2];
    for (void* block : blocks)
        if (block != survivor) RowMemory::Free(block, size);
    RowMemory::Trim();
    EXPECT_EQ(RowChunks::MappedBytes(), RowChunks::kChunkBytes);
    std::memset(survivor, 1, size);
    RowMemory::Free(survivor, size);
    RowMemory::Trim();
    EXPECT_EQ(RowChunks::MappedBytes(), 0u);
}

// Blocks past the shelves' limit go back to their chunks at once, which are then empty (kept
// for the next chunk asked for, see records/KeptChunks.h).
TEST_F(RowMemoryTest, BlocksPastTheLimitEmptyTheirChunks) {
    constexpr size_t size = RowMemory::kLargestKept;
    constexpr size_t count = 2 * RowMemory::kKeptLimit / size;
    std::vector<void*> blocks;
    {
        RowMemory::Reserve reserve;
        for (size_t i = 0; i < count; ++i) blocks.push_back(reserve.Allocate(size));
    }
    for (void* block : blocks) RowMemory::Free(block, size);
    EXPECT_LE(RowMemory::KeptBytes(), RowMemory::kKeptLimit);
    EXPECT_LE(RowChunks::MappedBytes() - RowChunks::KeptBytes(), RowMemory::kKeptLimit + 2 * RowChunks::kChunkBytes)
        << "only the kept blocks' chunks stay in use";
    RowMemory::Trim();
    EXPECT_EQ(RowChunks::MappedBytes(), 0u);
}

// Short reads share one spare chunk, and objects made alone one more, which Trim lets go.
TEST_F(RowMemoryTest, SmallReadsAndObjectsMadeAloneShareTheSpareChunk) {
    constexpr size_t size = RowMemory::Rounded(100);
    std::vector<void*> blocks;
    for (int i = 0; i < 10; ++i) {
        RowMemory::Reserve reserve;
        blocks.push_back(reserve.Allocate(size));
        blocks.push_back(RowMemory::AllocateOne(size));
    }
    EXPECT_EQ(RowChunks::MappedBytes(), 2 * RowChunks::kChunkBytes);
    for (void* block : blocks) RowMemory::Free(block, size);
    EXPECT_EQ(RowChunks::MappedBytes(), 2 * RowChunks::kChunkBytes) << "kept, and the spares";
    RowMemory::Trim();
    EXPECT_EQ(RowChunks::MappedBytes(), 0u);
}

// When the system refuses a chunk, a block is refused as the allocator's failure is; the
// reserve goes on once memory is back.
TEST_F(RowMemoryTest, ARefusedChunkIsOutOfMemory) {
    constexpr size_t size = RowMemory::Rounded(64);
    RowMemory::Reserve reserve;
    RowChunks::TEST_FailMaps(true);
    EXPECT_THROW(reserve.Allocate(size), std::bad_alloc);
    EXPECT_THROW(RowMemory::AllocateOne(size), std::bad_alloc);
    RowChunks::TEST_FailMaps(false);
    EXPECT_EQ(RowChunks::MappedBytes(), 0u);
    void* block = reserve.Allocate(size);
    std::memset(block, 0, size);
    RowMemory::Free(block, size);
}

#if defined(__SANITIZE_ADDRESS__)
// A carved block's bytes are addressable, its padding and the room not yet carved are not, and
// a block given back to its chunk (the shelves full) is out of bounds again.
TEST_F(RowMemoryTest, CarvedMemoryIsAddressableOnlyWhileHandedOut) {
    constexpr size_t size = RowMemory::Rounded(40);
    RowMemory::Reserve reserve;
    auto* block = static_cast<char*>(reserve.Allocate(size));
    EXPECT_FALSE(__asan_region_is_poisoned(block, size));
    EXPECT_TRUE(__asan_address_is_poisoned(block + size));
    EXPECT_TRUE(__asan_address_is_poisoned(block + size + 4096));
    RowMemory::Free(block, size);
    EXPECT_TRUE(__asan_address_is_poisoned(block));
}
#endif

}  // namespace
