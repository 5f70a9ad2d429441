// com_ptr<I>: an owning reference to a binary interface. Copying adds a reference; destruction
// releases it. Conversion to the raw pointer is explicit (get()).
#pragma once

#include <utility>

#include "Platform/abi.h"

namespace Platform {

template <class I> class com_ptr {
public:
    com_ptr() noexcept = default;
    com_ptr(std::nullptr_t) noexcept {}
    com_ptr(const com_ptr& other) noexcept : m_ptr(other.m_ptr) { AddRefPointer(); }
    com_ptr(com_ptr&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
    // clang-format off
    template <class U>
        requires std::is_convertible_v<U*, I*>
    com_ptr(const com_ptr<U>& other) noexcept : m_ptr(other.get()) {
        AddRefPointer();
    }
    // clang-format on
    ~com_ptr() { ReleasePointer(); }

    com_ptr& operator=(const com_ptr& other) noexcept {
        copy_from(other.m_ptr);
        return *this;
    }
    com_ptr& operator=(com_ptr&& other) noexcept {
        if (this != &other) {
            ReleasePointer();
            m_ptr = std::exchange(other.m_ptr, nullptr);
        }
        return *this;
    }
    com_ptr& operator=(std::nullptr_t) noexcept {
        ReleasePointer();
        return *this;
    }

    // Takes ownership of a reference the caller holds.
    static com_ptr attach(I* pointer) noexcept {
        com_ptr result;
        result.m_ptr = pointer;
        return result;
    }
    // Adds a reference of its own.
    static com_ptr wrap(I* pointer) noexcept {
        com_ptr result;
        result.copy_from(pointer);
        return result;
    }

    I* get() const noexcept { return m_ptr; }
    I* operator->() const noexcept { return m_ptr; }
    I& operator*() const noexcept { return *m_ptr; }
    explicit operator bool() const noexcept { return m_ptr != nullptr; }
    // Releases what is held and gives the slot for an out parameter.
    I** put() noexcept {
        ReleasePointer();
        return &m_ptr;
    }
    void** put_void() noexcept { return reinterpret_cast<void**>(put()); }
    I* detach() noexcept { return std::exchange(m_ptr, nullptr); }
    // Puts `pointer` (adding a reference first, so that putting the same object is harmless).
    void copy_from(I* pointer) noexcept {
        if (pointer == m_ptr) return;
        if (pointer) pointer->AddRef();
        I* old = std::exchange(m_ptr, pointer);
        if (old) old->Release();
    }

    // QueryInterface; null when not answered.
    template <class J> com_ptr<J> try_as() const noexcept {
        com_ptr<J> result;
        if (m_ptr) m_ptr->QueryInterface(abi::iid_v<J>, result.put_void());
        return result;
    }

    friend bool operator==(const com_ptr& a, const com_ptr& b) noexcept { return a.m_ptr == b.m_ptr; }
    friend bool operator==(const com_ptr& a, std::nullptr_t) noexcept { return a.m_ptr == nullptr; }

private:
    void AddRefPointer() const noexcept {
        if (m_ptr) m_ptr->AddRef();
    }
    void ReleasePointer() noexcept {
        if (I* old = std::exchange(m_ptr, nullptr)) old->Release();
    }

    I* m_ptr = nullptr;
};

}  // namespace Platform
