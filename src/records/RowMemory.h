// Memory for row blocks (records/RowBlock.h), kept for the next reads once it is freed.
//
// A read makes one block per row, by the hundred thousand, and the application lets go of
// them all at once. Handed back to the C library, that memory goes back to the system (a worker
// thread's arena gives up its heaps whole once they are empty, the main arena trims its top),
// and the next read faults every page in again: an asynchronous read of 100,000 rows took half
// again the time of the same read on the calling thread for that alone. So freed blocks of up
// to kLargestKept bytes stay here, on a shelf per size in steps of kStep bytes, at most
// kKeptLimit bytes in all, until a read takes them again or the module is unloaded. Larger
// blocks, and blocks freed while the shelves are full, go back to the C library at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace MorvaneData::Storage::impl {

class RowMemory {
public:
    static constexpr size_t kStep = 16;
    // The C library's allocator puts a header of this many bytes before every block it hands
    // out and spans the two in whole steps: a block of 8 bytes less than a step fills its
    // span, where one of whole steps would leave 8 bytes of the next step unused.
    static constexpr size_t kAllocatorHeader = 8;
    static constexpr size_t kLargestKept = 2048 - kAllocatorHeader;
    static constexpr size_t kKeptLimit = size_t{64} << 20;

    // Blocks are allocated in sizes of whole steps less the allocator's header, so that a kept
    // block fits every later block that rounds to its size.
    static constexpr size_t Rounded(size_t bytes) noexcept {
        return (bytes + kAllocatorHeader + kStep - 1) / kStep * kStep - kAllocatorHeader;
    }

    static constexpr size_t kBatch = 16;  // blocks a Reserve takes from a shelf at a time

    // The blocks one read is making rows in: taken from the shelves a batch at a time (one lock
    // for many rows), and what is left goes back when the read ends.
    class Reserve {
    public:
        Reserve() noexcept = default;
        Reserve(const Reserve&) = delete;
        Reserve& operator=(const Reserve&) = delete;
        ~Reserve();

        // A block of rounded bytes (as Rounded gives); throws std::bad_alloc.
        void* Allocate(size_t rounded);

    private:
        struct Batch {
            uint32_t next = 0, count = 0;  // blocks[next] to blocks[count - 1] are still to hand out
            void* blocks[kBatch];
        };
        Batch m_batches[(kLargestKept + kAllocatorHeader) / kStep];  // by size, as the shelves
    };

    // One block of rounded bytes (a multiple of kStep) outside any read, for an object made
    // alone: the earliest kept block of that size, else a new one; throws std::bad_alloc.
    static void* AllocateOne(size_t rounded);

    // Ends a block of rounded bytes that a Reserve or AllocateOne gave out.
    static void Free(void* block, size_t rounded) noexcept;

    // The bytes on the shelves now (blocks taken by a Reserve not counted).
    static size_t KeptBytes() noexcept;
    // Gives every kept block back to the C library; the module's unload does this too.
    static void Trim() noexcept;
};

}  // namespace MorvaneData::Storage::impl
