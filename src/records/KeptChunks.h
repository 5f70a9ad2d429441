// The empty chunks of records/RowChunks.h kept for the next chunk asked for, and which of them
// go back to the system.
//
// A process that reads or saves large batches again and again needs as many chunks in each
// batch as in the last. Unmapped once their rows were gone, every chunk of the next batch was
// mapped and faulted in again (2 MiB found and zeroed by the system each): a save of 1,000,000
// rows took a third more a row than one of 100,000 (1.06 us against 790 ns), a read 30 %
// more, where the C library's heap keeps its freed memory. So an empty chunk is kept here
// instead, and the next chunk asked for is the one kept last (the one most likely resident).
//
// What is kept is bounded three ways:
// - never more than kLimit chunks (1 GiB): a chunk emptied while that many are kept goes back
//   at once. That holds the rows of a batch of 1,000,000 rows of a few members (about 600 bytes
//   a row, 300 chunks); a bound of 64 chunks cost that save 2 to 3 % a row;
// - never more than the process had in use at once, since only chunks it used come here;
// - a chunk kept for kIdleNanoseconds without being taken again goes back at the next chunk
//   kept or taken: a process that no longer works at that scale gives the memory back, one that
//   repeats its batches within seconds keeps it.
// Kept chunks are also marked free for the system (MADV_FREE): under memory pressure it takes
// their pages without asking, even from a process that never asks for a chunk again; until then
// a chunk taken again is used without a fault (the advice cost nothing measurable).
//
// Thread safety: every call may come from any thread (a chunk empties on the thread that gives
// its last block back); the kept chunks are under a lock, held for a few loads and stores.
#pragma once

#include <cstddef>
#include <cstdint>

namespace MorvaneData::Storage::impl {

class KeptChunks {
public:
    static constexpr size_t kLimit = 512;
    static constexpr uint64_t kIdleNanoseconds = uint64_t{10} * 1000 * 1000 * 1000;

    // Chunks that are to go back to the system, which the caller unmaps.
    struct Dropped {
        size_t count = 0;
        void* chunks[kLimit + 1];
    };

    // The chunk kept last, or nullptr when none is kept; idle chunks are added to dropped.
    static void* Take(Dropped& dropped) noexcept;

    // Keeps chunk, every block of it given back, unless kLimit are kept or Release closed the
    // kept chunks (then chunk is added to dropped); idle chunks are added to dropped too.
    static void Keep(void* chunk, Dropped& dropped) noexcept;

    // Adds every kept chunk to dropped; with close, none is kept from then on (the module's unload).
    static void Release(bool close, Dropped& dropped) noexcept;

    // The chunks kept now.
    static size_t Count() noexcept;

    // Keeps at most chunks (at most kLimit) from then on.
    static void TEST_SetLimit(size_t chunks) noexcept;
    // Moves the clock that idleness is measured by forward, as that much time passing would;
    // from the first call on it stands still but for these moves.
    static void TEST_AdvanceClock(uint64_t nanoseconds) noexcept;
};

}  // namespace MorvaneData::Storage::impl
