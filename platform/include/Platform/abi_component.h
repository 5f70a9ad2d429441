// The component's fast paths into the platform: objects placed in memory the component owns
// (the strings, boxes and vectors of one read row, in one ObjectBlock) and reads of boxes and
// vectors without reference counts or interface queries.
//
// For the component and the platform only. Applications never call these, and nothing here
// carries a stability promise to them: the functions and layouts may change with any release
// of the platform and the component, which are built and shipped together. This header is
// therefore not installed with the application-facing headers.
//
// Reading a box without a query (PlatformReadBox) is published with the boxes, in abi_boxes.h.
#pragma once

#include "Platform/abi_boxes.h"
#include "Platform/abi_collections.h"

namespace Platform::abi {

// Memory shared by several objects, possibly made by different binaries (the objects of one row
// of a read, say), that is freed when the last of them is gone. The binary that made the block
// keeps one hold on it per object it placed there; an object made in a block, once destroyed,
// calls release instead of freeing its own memory.
struct ObjectBlock {
    void (*release)(ObjectBlock* block) noexcept;
};
static_assert(sizeof(ObjectBlock) == sizeof(void*), "a block begins with its release function and nothing else");

// ---- strings ----
// The bytes a string of length characters takes inside an ObjectBlock (a multiple of 8), or 0
// when such a string cannot be made there.
PLATFORM_API uint32_t PlatformStringSize(uint32_t length) noexcept;
// Makes the string WindowsCreateString makes, at offset bytes (a non-zero multiple of 8) from
// the start of block, where PlatformStringSize(length) bytes are free. The caller holds block
// for the string: once its last reference is deleted it calls block->release. The empty string
// is the null handle, made nowhere: for length 0 nothing is made and release is never called,
// as on failure. WindowsDuplicateString of such a string makes a copy allocated alone (so that a
// string taken out of a read row never holds the row's memory); a box made in the same block
// (PlatformCreateBoxIn) shares it instead.
PLATFORM_API HRESULT PlatformCreateStringIn(ObjectBlock* block, uint32_t offset, const char16_t* source, uint32_t length,
                                            /*out*/ HSTRING* string) noexcept;

// ---- boxes ----
// The bytes a box of the kind takes inside an ObjectBlock (a multiple of 8), or 0 for a kind
// that a box cannot hold there: those a box cannot hold at all, and byte arrays (whose size
// depends on their length; PlatformCreateBox makes them).
PLATFORM_API uint32_t PlatformBoxSize(TypeCode type) noexcept;

// Makes a box as PlatformCreateBox does, at offset bytes (a non-zero multiple of 8) from the
// start of block, where PlatformBoxSize(payload->type) bytes are free. The caller holds block
// for the box: once the box is gone it calls block->release. Such a box counts in no module of
// its own (the block's maker counts for what it placed, as its release is the maker's code):
// owner must be null, E_INVALIDARG otherwise. On failure nothing is made and release is not
// called.
PLATFORM_API HRESULT PlatformCreateBoxIn(ObjectBlock* block, uint32_t offset, const BoxPayload* payload, ModuleCounter* owner,
                                         /*out*/ IInspectable** box) noexcept;

// ---- vectors ----
// Calls visit(context, elements, count) with the elements of a vector the platform made (given
// as its IVector interface), while it holds the vector's lock: no element can leave the vector
// while visit reads them, and no reference need be taken to read them. visit must not call the
// vector. Returns what visit returns; E_NOTIMPL for any other vector (read it with GetMany).
using VectorVisitor = HRESULT (*)(void* context, IInspectable* const* elements, uint32_t count) noexcept;
PLATFORM_API HRESULT PlatformVisitVector(IInspectable* vector, VectorVisitor visit, void* context) noexcept;

// Appends element to a vector the platform made (given as its IVector interface) as Append
// does, handlers raised, but with the caller's reference to element, which the vector then
// holds: one AddRef and one Release fewer. E_NOTIMPL for any other vector (call its Append);
// on any failure the caller keeps its reference.
PLATFORM_API HRESULT PlatformAppendTaking(IInspectable* vector, IInspectable* element) noexcept;

// The bytes a vector made with count elements takes inside an ObjectBlock (a multiple of 8).
PLATFORM_API uint32_t PlatformVectorSize(uint32_t count) noexcept;

// Makes the vector PlatformCreateVectorOf makes, at offset bytes (a non-zero multiple of 8) from
// the start of block, where PlatformVectorSize(count) bytes are free. The caller holds block for
// the vector: once the vector is gone it calls block->release. On failure nothing is made,
// release is not called and the caller keeps its references.
PLATFORM_API HRESULT PlatformCreateVectorOfIn(ObjectBlock* block, uint32_t offset, const GUID* elementIid, ModuleCounter* owner,
                                              uint32_t count, /*in, taken over*/ IInspectable** elements,
                                              /*out*/ IInspectable** vector) noexcept;

// Makes an empty vector at offset bytes (a non-zero multiple of 8) from the start of block,
// where PlatformVectorSize(room) bytes are free: the first room elements appended (up to the
// room a vector made full with room elements would have) stay in that memory. The block is held
// as for PlatformCreateVectorOfIn.
PLATFORM_API HRESULT PlatformCreateEmptyVectorIn(ObjectBlock* block, uint32_t offset, const GUID* elementIid, ModuleCounter* owner,
                                                 uint32_t room, /*out*/ IInspectable** vector) noexcept;

// ---- reads without locks (see ReadEpochs.cpp) ----
// Marks the calling thread as reading objects reached through atomic pointers without a lock
// (the box of a value, the elements of a row's unmodified vector) until the matching
// PlatformReadExit. Sections nest; the outermost one announces the thread. A section runs only
// the platform's and the component's code, and AddRef on what it reads.
PLATFORM_API void PlatformReadEnter() noexcept;
PLATFORM_API void PlatformReadExit() noexcept;
// Returns once every section other threads had entered when it was called has ended: a writer
// that has unpublished an object (swapped a new pointer in, cleared a vector's unmodified mark)
// calls it before it releases or changes what the readers may still hold. Never call it inside
// a section. It costs a system call when another thread holds a slot (has ever read and not
// ended), and waits for the sections it finds.
PLATFORM_API void PlatformReadersPassed() noexcept;
// Takes over one reference to box, which the caller has just unpublished (null: nothing), and
// releases it once every section other threads had entered has ended. The platform's own boxes
// wait on the calling thread's list and are released together, after one PlatformReadersPassed:
// by the retirement that fills the list to kRetiredBoxesHeld, when the thread ends, and
// when it calls PlatformReleaseRetired or PlatformFreeUnusedModules. Any other object is waited
// for (PlatformReadersPassed) and released before this returns. Where no other thread holds a
// slot, box is released at once. Call it outside sections and outside locks a release must not
// run under.
PLATFORM_API void PlatformRetireBox(IInspectable* box) noexcept;
// Releases the boxes the calling thread has retired, once their readers are gone. Outside
// sections.
PLATFORM_API void PlatformReleaseRetired() noexcept;
// The most boxes one thread keeps retired.
inline constexpr uint32_t kRetiredBoxesHeld = 128;

// One section for the scope of a read.
class ReadSection {
public:
    ReadSection() noexcept { PlatformReadEnter(); }
    ~ReadSection() { PlatformReadExit(); }
    ReadSection(const ReadSection&) = delete;
    ReadSection& operator=(const ReadSection&) = delete;
};

}  // namespace Platform::abi
