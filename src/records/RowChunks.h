// The large blocks of memory that row blocks (records/RowBlock.h) are carved from.
//
// A read of 100,000 rows made each row's block with the C library's allocator: a search of its
// bins per row, and a first touch of every page of the heap it grew, one fault per 4 KiB. Here a
// chunk of kChunkBytes, aligned to its size, is mapped from the system at once (as one huge page
// where the system gives them on request) and carved from its start in order, a block at a time,
// by one reader with no lock. The chunk a block lies in is found by masking the block's address.
//
// Each chunk counts its blocks not yet given back; when that count reaches zero the chunk is
// empty, kept for the next chunk asked for or given back to the system (records/KeptChunks.h). The reader that carves a chunk holds it with
// a large bias on the count, so that blocks it carved and which are freed before it publishes how many it carved never bring the count to
// zero; it publishes its count when it lets the chunk go. So the memory of a read is free for the next once the application lets go of
// every row of it, but one surviving row keeps its whole chunk mapped: that is the price of one mapping per 2 MiB in place of an
// allocator's header per block.
//
// One chunk that still has room is kept between reads (the spare), so that a read of a few rows
// does not map a chunk of its own; the objects made outside a read are carved from one more,
// kept in the same way.
//
// Thread safety: blocks are given back from any thread (the count is atomic); a Carver is used by
// one thread at a time; the spare is taken and put back under a lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace MorvaneData::Storage::impl {

class RowChunks {
public:
    static constexpr size_t kChunkBytes = size_t{2} << 20;
    // Blocks start this far into their chunk: its count comes first, on a cache line of its own.
    static constexpr size_t kFirstBlock = 64;

    // The chunk one reader is carving, and how far.
    struct Carver {
        std::byte* next = nullptr;  // the next block starts here
        std::byte* end = nullptr;   // the end of the chunk (nullptr: none)
        uint32_t carved = 0;        // blocks carved and not yet published on the chunk's count
    };

    // A block of bytes (a multiple of 16, at most kChunkBytes - kFirstBlock), the next in the
    // carver's chunk, or the first of the spare or of a new chunk when that one is full; throws
    // std::bad_alloc when no chunk can be mapped. Under AddressSanitizer only the block's
    // usable bytes are made addressable (see RowMemory).
    static void* Carve(Carver& carver, size_t bytes);

    // Ends the carver's use of its chunk: kept as the spare if it has more room than the spare,
    // else its carved blocks are published (and the chunk unmapped if all are given back).
    static void Park(Carver& carver) noexcept;

    // A block (see Carve) from the chunk of objects made outside a read.
    static void* CarveAlone(size_t bytes);

    // One block back to its chunk (poisoned under AddressSanitizer by the caller).
    static void GiveBack(void* block) noexcept;

    // Lets the spare, the chunk of objects made alone and the kept empty chunks go; with close,
    // none of them is kept from then on (the module's unload).
    static void ReleaseSpare(bool close) noexcept;

    // The bytes of every chunk mapped now, kept ones included.
    static size_t MappedBytes() noexcept;
    // The bytes of the chunks mapped and empty, kept for reuse (see records/KeptChunks.h).
    static size_t KeptBytes() noexcept;

    // The chunks mapped from the system so far (a kept chunk taken again is not mapped).
    static uint64_t TEST_Maps() noexcept;

    // While set, mapping a chunk fails as the system's refusal would.
    static void TEST_FailMaps(bool fail) noexcept;
};

}  // namespace MorvaneData::Storage::impl
