// Memory for row blocks (records/RowBlock.h), kept for the next reads once it is freed.
//
// A read makes one block per row, by the hundred thousand, and the application lets go of
// them all at once. Blocks of up to kLargestKept bytes are carved from chunks of their own
// (records/RowChunks.h): in order, with no allocator's search per block and one fault per chunk
// where the system gives huge pages. A chunk goes back to the system once every block carved
// from it is given back. Given back at once, the next read would map and fault every page in
// again: an asynchronous read of 100,000 rows took half again the time of the same read on the
// calling thread for that alone. So freed blocks stay here, on a shelf per size in steps of
// kStep bytes, at most kKeptLimit bytes in all, until a read takes them again, Trim is called or
// the module is unloaded; a block on a shelf keeps its chunk. Larger blocks come from the C
// library and go back to it; blocks freed while the shelves are full go back to their chunk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "records/RowChunks.h"

namespace MorvaneData::Storage::impl {

class RowMemory {
public:
    static constexpr size_t kStep = 16;
    // Blocks span whole steps (so that each starts aligned as the C library's would) with this
    // many bytes before the next unused: the C library's allocator keeps its header there, and
    // sizes of 8 bytes less than a step fill its spans, where whole steps would waste a step's
    // half. Carved blocks keep that layout, so that a block fits the shelf of its size either way.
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
        RowChunks::Carver m_carver;  // the chunk new blocks are carved from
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
    // Gives every kept block back to its chunk, and lets the spare chunk go (see RowChunks);
    // the module's unload does this too.
    static void Trim() noexcept;
};

}  // namespace MorvaneData::Storage::impl
