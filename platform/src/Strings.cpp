// String handles: one allocation holding a reference count, the length and the characters,
// followed by a NUL so that the raw buffer can be handed to C APIs; or the same made in a
// caller's ObjectBlock (the texts of a read row), which the last reference releases. The empty
// string is always the null handle, so that "null equals empty" needs no special case anywhere.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Platform/abi_component.h"
#include "Boundary.h"
#include "PlacedObject.h"
#include "StringsInBlock.h"

struct Platform::abi::HSTRING__ {
    std::atomic<uint32_t> references;
    uint32_t length;
    uint32_t blockOffset;  // 0 for a string allocated alone, else its distance from its ObjectBlock
    char16_t text[1];
};

namespace Platform::abi {
namespace {

constexpr size_t Bytes(uint32_t length) noexcept { return offsetof(HSTRING__, text) + (size_t{length} + 1) * sizeof(char16_t); }

HSTRING Make(void* memory, uint32_t length, uint32_t blockOffset) noexcept {
    auto* s = new (memory) HSTRING__;
    s->references.store(1, std::memory_order_relaxed);
    s->length = length;
    s->blockOffset = blockOffset;
    s->text[length] = u'\0';
    return s;
}

HSTRING Allocate(uint32_t length) noexcept {
    void* memory = std::malloc(Bytes(length));
    return memory ? Make(memory, length, 0) : nullptr;
}

}  // namespace

HRESULT WindowsCreateString(const char16_t* source, uint32_t length, HSTRING* string) noexcept {
    return Invoke(ExceptionPolicy::FailFast, string, [&] {
        if (length == 0) return S_OK;
        if (!source) return E_POINTER;
        HSTRING s = Allocate(length);
        if (!s) return E_OUTOFMEMORY;
        std::memcpy(s->text, source, size_t{length} * sizeof(char16_t));
        *string = s;
        return S_OK;
    });
}

HRESULT WindowsDeleteString(HSTRING string) noexcept {
    if (string && string->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
        FreeAsPlaced(string, string->blockOffset, [](void* memory) noexcept { std::free(memory); });
    return S_OK;
}

HRESULT WindowsDuplicateString(HSTRING string, HSTRING* newString) noexcept {
    return Invoke(ExceptionPolicy::FailFast, newString, [&] {
        // A string of a block is copied: a string taken out of a read row must not hold the memory
        // of the whole row.
        if (string && string->blockOffset != 0) return WindowsCreateString(string->text, string->length, newString);
        if (string) string->references.fetch_add(1, std::memory_order_relaxed);
        *newString = string;
        return S_OK;
    });
}

HRESULT DuplicateStringFor(const ObjectBlock* block, HSTRING string, HSTRING* newString) noexcept {
    return Invoke(ExceptionPolicy::FailFast, newString, [&] {
        if (string && string->blockOffset != 0 &&
            reinterpret_cast<const std::byte*>(string) - string->blockOffset == reinterpret_cast<const std::byte*>(block)) {
            string->references.fetch_add(1, std::memory_order_relaxed);
            *newString = string;
            return S_OK;
        }
        return WindowsDuplicateString(string, newString);
    });
}

uint32_t PlatformStringSize(uint32_t length) noexcept {
    size_t bytes = (Bytes(length) + 7) / 8 * 8;
    return bytes <= UINT32_MAX ? static_cast<uint32_t>(bytes) : 0;
}

HRESULT PlatformCreateStringIn(ObjectBlock* block, uint32_t offset, const char16_t* source, uint32_t length, HSTRING* string) noexcept {
    return Invoke(ExceptionPolicy::FailFast, string, [&] {
        if (length == 0) return S_OK;
        if (!block || !source) return E_POINTER;
        if (offset == 0 || offset % 8 != 0 || PlatformStringSize(length) == 0) return E_INVALIDARG;
        HSTRING s = Make(reinterpret_cast<std::byte*>(block) + offset, length, offset);
        std::memcpy(s->text, source, size_t{length} * sizeof(char16_t));
        *string = s;
        return S_OK;
    });
}

const char16_t* WindowsGetStringRawBuffer(HSTRING string, uint32_t* length) noexcept {
    if (length) *length = string ? string->length : 0;
    return string ? string->text : u"";
}

uint32_t WindowsGetStringLen(HSTRING string) noexcept { return string ? string->length : 0; }

HRESULT WindowsCompareStringOrdinal(HSTRING string1, HSTRING string2, int32_t* result) noexcept {
    return Invoke(ExceptionPolicy::FailFast, result, [&] {
        uint32_t n1 = WindowsGetStringLen(string1), n2 = WindowsGetStringLen(string2);
        const char16_t* a = WindowsGetStringRawBuffer(string1, nullptr);
        const char16_t* b = WindowsGetStringRawBuffer(string2, nullptr);
        uint32_t n = n1 < n2 ? n1 : n2;
        for (uint32_t i = 0; i < n; ++i) {
            if (a[i] != b[i]) {
                *result = a[i] < b[i] ? -1 : 1;
                return S_OK;
            }
        }
        *result = n1 == n2 ? 0 : (n1 < n2 ? -1 : 1);
        return S_OK;
    });
}

HRESULT WindowsConcatString(HSTRING string1, HSTRING string2, HSTRING* newString) noexcept {
    return Invoke(ExceptionPolicy::FailFast, newString, [&] {
        uint32_t n1 = WindowsGetStringLen(string1), n2 = WindowsGetStringLen(string2);
        if (n2 == 0) return WindowsDuplicateString(string1, newString);
        if (n1 == 0) return WindowsDuplicateString(string2, newString);
        if (n1 > UINT32_MAX - n2) return E_OUTOFMEMORY;
        HSTRING s = Allocate(n1 + n2);
        if (!s) return E_OUTOFMEMORY;
        std::memcpy(s->text, string1->text, size_t{n1} * sizeof(char16_t));
        std::memcpy(s->text + n1, string2->text, size_t{n2} * sizeof(char16_t));
        *newString = s;
        return S_OK;
    });
}

void* PlatformAllocate(size_t size) noexcept { return std::malloc(size ? size : 1); }
void PlatformFree(void* memory) noexcept { std::free(memory); }

}  // namespace Platform::abi
