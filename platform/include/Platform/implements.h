// The one implementation of QueryInterface, AddRef, Release, the inspectable members and weak
// references, for any class that implements a list of binary interfaces.
//
// Model of the reference count. An object starts with one strong reference, held in a word of
// the object (count << 1, low bit clear). The first request for IWeakReferenceSource moves the
// count into a separately allocated WeakBlock and leaves the block's address in the word (low
// bit set). From then on AddRef and Release work on the block's count, and a weak reference
// resolves by raising that count only while it is above zero, so that it can never revive an
// object whose last strong reference is gone. The object holds one reference on its block,
// released when the object is destroyed; each weak reference holds another. An object is
// therefore its vtables, one word and its own fields.
//
// Module count: every object, and every weak block, adds one to the ModuleCounter of the binary
// that made it when created and takes it away as its very last act, so a module can tell when
// nothing it made is alive. A module's own classes name their counter at compile time
// (CompiledOwner); a platform object made for a module is given the module's counter when it is
// made (RuntimeOwner, through Implements<>).
//
// Objects made by the hundred thousand as parts of one larger block (the values of a read row)
// may keep where they sit in it in the same word: see ObjectPlace.
#pragma once

#include <atomic>
#include <cstring>
#include <new>
#include <tuple>
#include <type_traits>

#include "Platform/abi.h"
#include "Platform/module_counter.h"

namespace Platform::impl {

// The base of small objects that answer only IUnknown and one interface I (delegates, queued
// work items): an atomic count, no inspectable members, no weak references. The interface id
// is Derived::InterfaceIid when Derived declares one, else iid_v<I>. owner (may be null)
// counts the object among its module's live objects.
template <class Derived, class I> class UnknownImplements : public I {
public:
    UnknownImplements(const UnknownImplements&) = delete;
    UnknownImplements& operator=(const UnknownImplements&) = delete;

    abi::HRESULT QueryInterface(const abi::GUID& iid, void** out) noexcept override {
        if (!out) return abi::E_POINTER;
        if (iid == abi::IID_IUnknown || iid == InterfaceId()) {
            AddRef();
            *out = static_cast<I*>(this);
            return abi::S_OK;
        }
        *out = nullptr;
        return abi::E_NOINTERFACE;
    }
    uint32_t AddRef() noexcept override { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32_t Release() noexcept override {
        uint32_t left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) {
            abi::ModuleCounter* owner = m_owner;
            delete static_cast<Derived*>(this);
            ModuleRelease(owner);
        }
        return left;
    }

    // The count now (for a holder that knows nobody else can be adding to it meanwhile).
    uint32_t ReferenceCount() const noexcept { return m_refs.load(std::memory_order_acquire); }

protected:
    explicit UnknownImplements(abi::ModuleCounter* owner = nullptr) noexcept : m_owner(owner) { ModuleAddRef(m_owner); }
    ~UnknownImplements() = default;

private:
    static constexpr abi::GUID InterfaceId() noexcept {
        if constexpr (requires { Derived::InterfaceIid; }) return Derived::InterfaceIid;
        else return abi::iid_v<I>;
    }

    std::atomic<uint32_t> m_refs{1};
    abi::ModuleCounter* m_owner;
};

// An object's weak block: the strong count once a weak reference was asked for, the weak
// reference itself (IWeakReference) and the object's IWeakReferenceSource. The source is kept
// here rather than in every object, since few objects are ever asked for it; its IUnknown
// members are the object's, so it is one more interface of the object.
class WeakBlock final : public UnknownImplements<WeakBlock, abi::IWeakReference> {
public:
    // The count starts at one: the object's own reference on its block.
    WeakBlock(abi::IInspectable* object, uint32_t strong, abi::ModuleCounter* owner) noexcept
        : UnknownImplements(owner), m_object(object), m_strong(strong), m_source(*this) {}

    abi::HRESULT Resolve(const abi::GUID& iid, abi::IInspectable** out) noexcept override {
        if (!out) return abi::E_POINTER;
        *out = nullptr;
        uint32_t strong = m_strong.load(std::memory_order_relaxed);
        do {
            if (strong == 0) return abi::S_OK;
        } while (!m_strong.compare_exchange_weak(strong, strong + 1, std::memory_order_acquire));
        abi::HRESULT hr = m_object->QueryInterface(iid, reinterpret_cast<void**>(out));
        m_object->Release();  // the reference taken above; QueryInterface took its own
        return hr;
    }

    uint32_t StrongCount() const noexcept { return m_strong.load(std::memory_order_acquire); }
    uint32_t IncrementStrong() noexcept { return m_strong.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32_t DecrementStrong() noexcept { return m_strong.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    void SetStrong(uint32_t count) noexcept { m_strong.store(count, std::memory_order_relaxed); }

    // The object's IWeakReferenceSource, without a reference of its own.
    abi::IWeakReferenceSource* Source() noexcept { return &m_source; }

    // The place of an object that keeps one (see ObjectPlace), moved here from its word.
    uint32_t Place() const noexcept { return m_place; }
    void SetPlace(uint32_t place) noexcept { m_place = place; }

private:
    class ObjectSource final : public abi::IWeakReferenceSource {
    public:
        explicit ObjectSource(WeakBlock& block) noexcept : m_block(block) {}
        abi::HRESULT QueryInterface(const abi::GUID& iid, void** out) noexcept override {
            return m_block.m_object->QueryInterface(iid, out);
        }
        uint32_t AddRef() noexcept override { return m_block.m_object->AddRef(); }
        uint32_t Release() noexcept override { return m_block.m_object->Release(); }
        abi::HRESULT GetWeakReference(abi::IWeakReference** out) noexcept override {
            if (!out) return abi::E_POINTER;
            m_block.AddRef();
            *out = &m_block;
            return abi::S_OK;
        }

    private:
        WeakBlock& m_block;
    };

    abi::IInspectable* m_object;
    std::atomic<uint32_t> m_strong;
    uint32_t m_place = 0;  // the object's ObjectPlace, when its class keeps one (in what was padding)
    ObjectSource m_source;
};

// Where an object finds the counter of the module it counts in.
// RuntimeOwner: given when the object is made (the platform makes objects for any module) and
// kept in a field; null counts nowhere.
class RuntimeOwner {
public:
    explicit RuntimeOwner(abi::ModuleCounter* counter) noexcept : m_counter(counter) {}
    abi::ModuleCounter* get() const noexcept { return m_counter; }

private:
    abi::ModuleCounter* m_counter;
};

// CompiledOwner: the counter of the module the class is compiled into, known to the compiler;
// the object spends no field on it.
template <abi::ModuleCounter* Counter> class CompiledOwner {
public:
    static constexpr abi::ModuleCounter* get() noexcept { return Counter; }
};

// Where an object made as part of a larger block of memory sits in it: its distance in bytes from
// the block's start, 0 for an object allocated alone. A class whose owner policy declares
// `static constexpr bool kKeepsPlace = true` is told its place when made and keeps it in the
// upper half of its reference word, the count taking the lower half (a count cannot reach 2^31:
// each reference is a pointer held somewhere), and in its weak block once one is made; so the
// place costs such an object no field. Its module then follows from the place:
// `static abi::ModuleCounter* ForPlace(uint32_t place) noexcept` (an object in a block counts
// through the block, say).
struct ObjectPlace {
    uint32_t offset = 0;
};

// The runtime class name of Derived: `static constexpr const char16_t* RuntimeClassName = u"...";`
// OwnerPolicy is RuntimeOwner or CompiledOwner<counter>, or a policy that keeps the object's place.
template <class Derived, class OwnerPolicy, class... Interfaces> class ObjectBase : public Interfaces... {
    static_assert(sizeof...(Interfaces) > 0);
    using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;
    static constexpr bool kKeepsPlace = requires { OwnerPolicy::kKeepsPlace; };
    static_assert(!kKeepsPlace || sizeof(uintptr_t) == 8, "the place takes the upper half of a 64-bit word");
    // The bits of the word that hold the count (shifted by one) while no weak block exists.
    static constexpr uintptr_t kCountBits = kKeepsPlace ? uintptr_t{0xFFFFFFFF} : ~uintptr_t{0};

public:
    ObjectBase(const ObjectBase&) = delete;
    ObjectBase& operator=(const ObjectBase&) = delete;

    abi::HRESULT QueryInterface(const abi::GUID& iid, void** out) noexcept override {
        if (!out) return abi::E_POINTER;
        if (iid == abi::IID_IWeakReferenceSource) return QueryWeakReferenceSource(out);
        *out = FindInterface(iid);
        if (!*out) return abi::E_NOINTERFACE;
        AddRef();
        return abi::S_OK;
    }

    uint32_t AddRef() noexcept override {
        uintptr_t word = m_word.load(std::memory_order_relaxed);
        for (;;) {
            if (word & 1) return BlockOf(word)->IncrementStrong();
            if (m_word.compare_exchange_weak(word, word + 2, std::memory_order_relaxed)) return CountOf(word) + 1;
        }
    }

    uint32_t Release() noexcept override {
        uintptr_t word = m_word.load(std::memory_order_relaxed);
        uint32_t remaining;
        for (;;) {
            if (word & 1) {
                remaining = BlockOf(word)->DecrementStrong();
                break;
            }
            if (m_word.compare_exchange_weak(word, word - 2, std::memory_order_acq_rel)) {
                remaining = CountOf(word) - 1;
                break;
            }
        }
        if (remaining == 0) {
            static_cast<Derived*>(this)->FinalRelease();
        }
        return remaining;
    }

    abi::HRESULT GetIids(uint32_t* count, abi::GUID** iids) noexcept override {
        if (!count || !iids) return abi::E_POINTER;
        constexpr uint32_t n = sizeof...(Interfaces);
        auto* array = static_cast<abi::GUID*>(abi::PlatformAllocate(sizeof(abi::GUID) * n));
        if (!array) return abi::E_OUTOFMEMORY;
        const abi::GUID ids[] = {abi::iid_v<Interfaces>...};
        std::memcpy(array, ids, sizeof(ids));
        *count = n;
        *iids = array;
        return abi::S_OK;
    }

    abi::HRESULT GetRuntimeClassName(abi::HSTRING* name) noexcept override {
        if (!name) return abi::E_POINTER;
        const char16_t* text = static_cast<Derived*>(this)->RuntimeClassNameText();
        return abi::WindowsCreateString(text, static_cast<uint32_t>(std::char_traits<char16_t>::length(text)), name);
    }

    abi::HRESULT GetTrustLevel(abi::TrustLevel* level) noexcept override {
        if (!level) return abi::E_POINTER;
        *level = abi::TrustLevel::BaseTrust;
        return abi::S_OK;
    }

    // The identity pointer and the default interface.
    abi::IInspectable* GetInspectable() noexcept { return static_cast<First*>(this); }
    abi::ModuleCounter* Owner() const noexcept {
        if constexpr (kKeepsPlace) return OwnerOf(m_word.load(std::memory_order_acquire));
        else return m_owner.get();
    }
    // Where the object sits in the block it was made in (see ObjectPlace); 0 when alone.
    uint32_t Place() const noexcept requires kKeepsPlace { return PlaceOf(m_word.load(std::memory_order_acquire)); }
    // One strong reference and no weak reference but the object's own hold on its weak block:
    // nobody but its single holder can reach it.
    bool HasSoleReference() const noexcept {
        uintptr_t word = m_word.load(std::memory_order_acquire);
        if (!(word & 1)) return (word & kCountBits) == 2;
        const WeakBlock* block = BlockOf(word);
        return block->StrongCount() == 1 && block->ReferenceCount() == 1;
    }
    // How many objects this one counts as in its module: itself, and its weak block once made.
    long ModuleObjects() const noexcept { return (m_word.load(std::memory_order_acquire) & 1) ? 2 : 1; }

protected:
    explicit ObjectBase(OwnerPolicy owner = OwnerPolicy()) noexcept : m_owner(owner) { ModuleAddRef(Owner()); }
    // An object made at place in a block, for a policy that keeps it.
    explicit ObjectBase(ObjectPlace place) noexcept requires kKeepsPlace : m_word(2 | uintptr_t{place.offset} << 32) {
        ModuleAddRef(OwnerPolicy::ForPlace(place.offset));
    }

    ~ObjectBase() {
        uintptr_t word = m_word.load(std::memory_order_relaxed);
        abi::ModuleCounter* owner = OwnerOf(word);  // before the weak block goes, which may hold the place
        if (word & 1) BlockOf(word)->Release();
        ModuleRelease(owner);
    }

    // The owner policy as the object was made with it (for a policy that carries more than the
    // counter).
    const OwnerPolicy& OwnerPolicyOf() const noexcept { return m_owner; }

    // Called when the last strong reference goes. A class overrides it to run disposal first
    // (Database's Close); it must end by deleting the object.
    void FinalRelease() noexcept { delete static_cast<Derived*>(this); }

    const char16_t* RuntimeClassNameText() const noexcept { return Derived::RuntimeClassName; }

    // Extra interfaces a class answers beyond its bases (a private identity interface, say).
    void* FindExtraInterface(const abi::GUID&) noexcept { return nullptr; }

    // QueryInterface for IWeakReferenceSource: the weak block is made on this first request.
    abi::HRESULT QueryWeakReferenceSource(void** out) noexcept {
        WeakBlock* block = EnsureBlock();
        if (!block) {
            *out = nullptr;
            return abi::E_OUTOFMEMORY;
        }
        AddRef();
        *out = block->Source();
        return abi::S_OK;
    }

private:
    template <class I> bool Match(const abi::GUID& iid, void** out) noexcept {
        if (iid == abi::iid_v<I>) {
            *out = static_cast<I*>(this);
            return true;
        }
        return false;
    }

    void* FindInterface(const abi::GUID& iid) noexcept {
        if (iid == abi::IID_IUnknown || iid == abi::IID_IInspectable) return static_cast<First*>(this);
        void* found = nullptr;
        (Match<Interfaces>(iid, &found) || ...);
        if (found) return found;
        return static_cast<Derived*>(this)->FindExtraInterface(iid);
    }

    static WeakBlock* BlockOf(uintptr_t word) noexcept { return reinterpret_cast<WeakBlock*>(word & ~uintptr_t{1}); }
    // The strong count a word without a weak block holds.
    static uint32_t CountOf(uintptr_t word) noexcept { return static_cast<uint32_t>((word & kCountBits) >> 1); }
    // The place the object keeps, and its module's counter, read from its word as it is now.
    static uint32_t PlaceOf(uintptr_t word) noexcept { return (word & 1) ? BlockOf(word)->Place() : static_cast<uint32_t>(word >> 32); }
    abi::ModuleCounter* OwnerOf([[maybe_unused]] uintptr_t word) const noexcept {
        if constexpr (kKeepsPlace) return OwnerPolicy::ForPlace(PlaceOf(word));
        else return m_owner.get();
    }

    // The weak block, which may outlive the object, counts in the module whose code it is even
    // when the object itself is counted by something else (OwnerPolicy::WeakBlockOwner).
    abi::ModuleCounter* WeakBlockOwner() const noexcept {
        if constexpr (requires { m_owner.WeakBlockOwner(); }) return m_owner.WeakBlockOwner();
        else return Owner();
    }

    WeakBlock* EnsureBlock() noexcept {
        uintptr_t word = m_word.load(std::memory_order_acquire);
        if (word & 1) return BlockOf(word);
        auto* block = new (std::nothrow) WeakBlock(GetInspectable(), CountOf(word), WeakBlockOwner());
        if (!block) return nullptr;
        if constexpr (kKeepsPlace) block->SetPlace(static_cast<uint32_t>(word >> 32));  // the place never changes
        for (;;) {
            block->SetStrong(CountOf(word));
            if (m_word.compare_exchange_weak(word, reinterpret_cast<uintptr_t>(block) | 1, std::memory_order_acq_rel)) return block;
            if (word & 1) {  // another thread made one first
                block->Release();
                return BlockOf(word);
            }
        }
    }

    std::atomic<uintptr_t> m_word{2};  // one strong reference
    [[no_unique_address]] OwnerPolicy m_owner;
};

// The object base of classes whose module is named when each object is made: the platform's
// own objects, made for whichever module asks, and classes of code without a module counter.
template <class Derived, class... Interfaces> class Implements : public ObjectBase<Derived, RuntimeOwner, Interfaces...> {
protected:
    explicit Implements(abi::ModuleCounter* owner = CurrentModule()) noexcept
        : ObjectBase<Derived, RuntimeOwner, Interfaces...>(RuntimeOwner(owner)) {}
};

// Makes an object with its first reference; the caller owns that reference.
template <class T, class... Args> T* MakeRaw(Args&&... args) { return new T(std::forward<Args>(args)...); }

}  // namespace Platform::impl
