// The observable vector, compiled once for every element type. Elements are interface pointers
// of which only the IUnknown members are ever called, so one layout serves every element
// interface; the interface ids the objects answer are derived at run time from the element id
// the vector was made for. The vtables are those of the object-element instantiation, the one
// nearly every caller uses, so that its calls land on exactly the type they name.
//
// Locking: one mutex guards the element array and the handler list; it is a one-word mutex,
// since a vector is made for every row a read returns. Nothing foreign runs under it except
// AddRef on pointers the caller already holds; releases of elements and handlers and the
// invocation of handlers all happen after it is dropped, so a handler or a destructor may call
// back into the vector. A row's vector, made full in its block, is read without the lock until
// its first change (see ReadEpochs.cpp): the change waits, under the lock, for the readers that
// saw it unmodified before it touches the elements.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "Platform/abi_component.h"
#include "Platform/implements.h"
#include "Boundary.h"
#include "PlacedObject.h"
#include "RuntimeTyped.h"
#include "CompactMutex.h"
#include "ErrorReport.h"
#include "ElementStore.h"

namespace Platform::abi {
namespace {

using Element = IInspectable*;
using VectorAbi = IVector<Element>;
using ViewAbi = IVectorView<Element>;
using ObservableAbi = IObservableVector<Element>;
using IterableAbi = IIterable<Element>;
using IteratorAbi = IIterator<Element>;
using HandlerAbi = VectorChangedEventHandler<Element>;

void ReleaseElement(IUnknown* e) noexcept {
    if (e) e->Release();
}
void AddRefElement(IUnknown* e) noexcept {
    if (e) e->AddRef();
}
void ReleaseAll(std::vector<Element>& elements) noexcept {
    for (Element e : elements) ReleaseElement(e);
    elements.clear();
}

// The ids of the parameterised interfaces for one element id.
struct ElementIids {
    GUID element, vector, view, observable, iterable, iterator;
};
constexpr ElementIids ComputeIids(const GUID& element) noexcept {
    return {element,
            DeriveIid(IID_IVector_generic, element),
            DeriveIid(IID_IVectorView_generic, element),
            DeriveIid(IID_IObservableVector_generic, element),
            DeriveIid(IID_IIterable_generic, element),
            DeriveIid(IID_IIterator_generic, element)};
}
constexpr ElementIids kInspectableIids = ComputeIids(IID_IInspectable);

// What vectors made for one element id and one module share: the ids they answer and the
// counter they count in. Each is made once, so that a vector holds one pointer for both (a
// vector is made for every read row) and answers queries without deriving ids.
struct VectorKind {
    ElementIids ids;
    ModuleCounter* owner;
    const VectorKind* older;  // the kind made before this one
};

// Compared as two words: this runs for every vector made.
bool SameId(const GUID& a, const GUID& b) noexcept {
    uint64_t wordsOfA[2], wordsOfB[2];
    std::memcpy(wordsOfA, &a, sizeof(GUID));
    std::memcpy(wordsOfB, &b, sizeof(GUID));
    return wordsOfA[0] == wordsOfB[0] && wordsOfA[1] == wordsOfB[1];
}

// The kinds made so far, newest first, in a list that only grows and is read without a lock.
// Vectors of one kind are made in runs (one for every row of a read), so the kind asked for last
// is tried first; a program makes a few kinds (an element id or two per module). The kinds are
// never freed, not even at exit: a vector reads its kind's counter as it is destroyed, which
// may come after the platform's static objects are gone (a thread still running at exit, an
// application's static object). Both lists' heads are trivially destroyed for that reason.
class VectorKinds {
public:
    // The kind of element and owner, made on first use; null when there is no memory for it.
    const VectorKind* For(const GUID& element, ModuleCounter* owner) noexcept {
        const VectorKind* last = m_last.load(std::memory_order_acquire);
        if (last && Is(*last, element, owner)) return last;
        last = FindOrMake(element, owner);
        if (last) m_last.store(last, std::memory_order_release);
        return last;
    }

private:
    static bool Is(const VectorKind& kind, const GUID& element, ModuleCounter* owner) noexcept {
        return kind.owner == owner && SameId(kind.ids.element, element);
    }

    // The kind among those from newest down to (not including) oldest, or null.
    static const VectorKind* Find(const VectorKind* newest, const VectorKind* oldest, const GUID& element, ModuleCounter* owner) noexcept {
        for (const VectorKind* kind = newest; kind != oldest; kind = kind->older)
            if (Is(*kind, element, owner)) return kind;
        return nullptr;
    }

    const VectorKind* FindOrMake(const GUID& element, ModuleCounter* owner) noexcept {
        const VectorKind* known = m_newest.load(std::memory_order_acquire);
        if (const VectorKind* found = Find(known, nullptr, element, owner)) return found;
        auto* made = new (std::nothrow)
            VectorKind{SameId(element, IID_IInspectable) ? kInspectableIids : ComputeIids(element), owner, known};
        if (!made) return nullptr;
        for (;;) {
            const VectorKind* current = made->older;
            if (m_newest.compare_exchange_weak(current, made, std::memory_order_release, std::memory_order_acquire)) return made;
            // Kinds were added meanwhile: one of them may be this one.
            if (const VectorKind* found = Find(current, made->older, element, owner)) {
                delete made;
                return found;
            }
            made->older = current;
        }
    }

    std::atomic<const VectorKind*> m_newest{nullptr};
    std::atomic<const VectorKind*> m_last{nullptr};
};
static_assert(std::is_trivially_destructible_v<VectorKinds>);

const VectorKind* KindFor(const GUID& element, ModuleCounter* owner) noexcept {
    static constinit VectorKinds kinds;
    return kinds.For(element, owner);
}

// The owner policy of a vector: the counter its kind names, so that the kind's pointer is the
// vector's only word for both.
class KindOwner {
public:
    explicit KindOwner(const VectorKind& kind) noexcept : m_kind(&kind) {}
    ModuleCounter* get() const noexcept { return m_kind->owner; }
    const VectorKind& Kind() const noexcept { return *m_kind; }

private:
    const VectorKind* m_kind;
};

class VectorChangedArgs final : public impl::Implements<VectorChangedArgs, IVectorChangedEventArgs> {
public:
    static constexpr const char16_t* RuntimeClassName = u"Platform.Collections.VectorChangedEventArgs";

    VectorChangedArgs(CollectionChange change, uint32_t index, ModuleCounter* owner) noexcept
        : Implements(owner), m_change(change), m_index(index) {}

    HRESULT get_CollectionChange(CollectionChange* change) noexcept override {
        return Invoke(ExceptionPolicy::FailFast, change, [&] {
            *change = m_change;
            return S_OK;
        });
    }
    HRESULT get_Index(uint32_t* index) noexcept override {
        return Invoke(ExceptionPolicy::FailFast, index, [&] {
            *index = m_index;
            return S_OK;
        });
    }

private:
    CollectionChange m_change;
    uint32_t m_index;
};

// An immutable, shared list of registered handlers. Adding or removing a handler replaces the
// list, so raising an event only takes a reference to the current one under the lock.
class HandlerList {
public:
    struct Entry {
        int64_t token;
        HandlerAbi* handler;  // a reference of this list's own
    };

    HandlerList() = default;
    HandlerList(const HandlerList&) = delete;
    HandlerList& operator=(const HandlerList&) = delete;
    ~HandlerList() {
        for (const Entry& e : m_entries) e.handler->Release();
    }

    void AddRef() noexcept { m_references.fetch_add(1, std::memory_order_relaxed); }
    void Release() noexcept {
        if (m_references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    // A copy of old (may be null) with one more handler, whose token is written to *token.
    static HandlerList* With(const HandlerList* old, HandlerAbi* handler, int64_t* token) {
        auto list = std::make_unique<HandlerList>();
        list->m_entries.reserve((old ? old->m_entries.size() : 0) + 1);
        if (old) {
            list->m_nextToken = old->m_nextToken;
            for (const Entry& e : old->m_entries) list->Keep(e);
        }
        *token = list->m_nextToken++;
        list->Keep({*token, handler});
        return list.release();
    }

    // A copy of old without the handler of token, or null when no handler has it.
    static HandlerList* Without(const HandlerList* old, int64_t token) {
        if (!old) return nullptr;
        auto match = [&](const Entry& e) { return e.token == token; };
        if (std::none_of(old->m_entries.begin(), old->m_entries.end(), match)) return nullptr;
        auto list = std::make_unique<HandlerList>();
        list->m_entries.reserve(old->m_entries.size() - 1);
        list->m_nextToken = old->m_nextToken;
        for (const Entry& e : old->m_entries)
            if (!match(e)) list->Keep(e);
        return list.release();
    }

    bool empty() const noexcept { return m_entries.empty(); }
    const std::vector<Entry>& Entries() const noexcept { return m_entries; }

private:
    void Keep(const Entry& e) noexcept {  // capacity is reserved beforehand
        e.handler->AddRef();
        m_entries.push_back(e);
    }

    std::atomic<uint32_t> m_references{1};
    int64_t m_nextToken = 1;  // carried from list to list so that a stale token never matches
    std::vector<Entry> m_entries;
};

class ObservableVector;

class VectorIterator final : public RuntimeTyped<VectorIterator, IteratorAbi> {
public:
    static constexpr const char16_t* RuntimeClassName = u"Platform.Collections.VectorIterator";

    VectorIterator(ObservableVector* vector, ModuleCounter* owner) noexcept;
    ~VectorIterator();

    HRESULT get_Current(Element* current) noexcept override;
    HRESULT get_HasCurrent(bool* hasCurrent) noexcept override;
    HRESULT MoveNext(bool* hasCurrent) noexcept override;
    HRESULT GetMany(uint32_t capacity, Element* items, uint32_t* actual) noexcept override;

    const ElementIids& Iids() const noexcept;
    void* FindRuntimeInterface(const GUID& iid) noexcept { return iid == Iids().iterator ? static_cast<IteratorAbi*>(this) : nullptr; }
    void ListRuntimeInterfaces(GUID* out) const noexcept { out[0] = Iids().iterator; }

private:
    ObservableVector* m_vector;  // a reference of the iterator's own
    std::atomic<uint32_t> m_index{0};
};

// A read-only, live view of a vector.
class VectorView final : public RuntimeTyped<VectorView, ViewAbi, IterableAbi> {
public:
    static constexpr const char16_t* RuntimeClassName = u"Platform.Collections.VectorView";

    VectorView(ObservableVector* vector, ModuleCounter* owner) noexcept;
    ~VectorView();

    HRESULT GetAt(uint32_t index, Element* item) noexcept override;
    HRESULT get_Size(uint32_t* size) noexcept override;
    HRESULT IndexOf(Element value, uint32_t* index, bool* found) noexcept override;
    HRESULT GetMany(uint32_t startIndex, uint32_t capacity, Element* items, uint32_t* actual) noexcept override;
    HRESULT First(IteratorAbi** first) noexcept override;

    const ElementIids& Iids() const noexcept;
    void* FindRuntimeInterface(const GUID& iid) noexcept {
        const ElementIids& ids = Iids();
        if (iid == ids.view) return static_cast<ViewAbi*>(this);
        if (iid == ids.iterable) return static_cast<IterableAbi*>(this);
        return nullptr;
    }
    void ListRuntimeInterfaces(GUID* out) const noexcept {
        const ElementIids& ids = Iids();
        out[0] = ids.view;
        out[1] = ids.iterable;
    }

private:
    ObservableVector* m_vector;  // a reference of the view's own
};

class ObservableVector final : public RuntimeTypedOwnedBy<ObservableVector, KindOwner, VectorAbi, ObservableAbi, IterableAbi> {
public:
    static constexpr const char16_t* RuntimeClassName = u"Platform.Collections.Vector";

    // A vector holding elements[0 .. count), taking over those references; up to
    // ElementStore::kMaxRoom of them are kept in room allocated with the object. Null without
    // memory, with the references still the caller's.
    // block: made at offset bytes into it (see PlatformCreateVectorOfIn) rather than allocated.
    static ObservableVector* Make(const GUID& elementIid, ModuleCounter* owner, uint32_t count, Element* elements,
                                  ObjectBlock* block = nullptr, uint32_t offset = 0) noexcept {
        const VectorKind* kind = KindFor(elementIid, owner);
        if (!kind) return nullptr;
        void* memory = block ? reinterpret_cast<std::byte*>(block) + offset : ::operator new(SizeFor(count), std::nothrow);
        if (!memory) return nullptr;
        uint32_t room = RoomFor(count);
        // A row's vector, made full in its block, is read without its lock until it first changes.
        auto* made = new (memory) ObservableVector(*kind, room, block ? offset | kUnmodified : 0);
        if (room > 0) {
            std::copy(elements, elements + count, made->m_elements.begin());
        } else if (count > 0) {
            if (!made->m_elements.Reserve(count)) {
                made->Discard();
                return nullptr;
            }
            for (uint32_t i = 0; i < count; ++i) made->m_elements.Insert(i, elements[i]);
        }
        return made;
    }

    // An empty vector with room for up to ElementStore::kMaxRoom elements, at offset bytes into
    // block, where SizeFor(room) bytes are free.
    static ObservableVector* MakeEmptyIn(const GUID& elementIid, ModuleCounter* owner, uint32_t room, ObjectBlock* block,
                                         uint32_t offset) noexcept {
        const VectorKind* kind = KindFor(elementIid, owner);
        if (!kind) return nullptr;
        void* memory = reinterpret_cast<std::byte*>(block) + offset;
        return new (memory) ObservableVector(*kind, RoomFor(room), offset, 0);
    }

    // The bytes a vector made with count elements takes: the object and its room.
    static size_t SizeFor(uint32_t count) noexcept { return sizeof(ObservableVector) + sizeof(Element) * RoomFor(count); }

    const ElementIids& Iids() const noexcept { return OwnerPolicyOf().Kind().ids; }
    void* FindRuntimeInterface(const GUID& iid) noexcept {
        const ElementIids& ids = Iids();
        if (iid == ids.vector) return static_cast<VectorAbi*>(this);
        if (iid == ids.observable) return static_cast<ObservableAbi*>(this);
        if (iid == ids.iterable) return static_cast<IterableAbi*>(this);
        return nullptr;
    }
    void ListRuntimeInterfaces(GUID* out) const noexcept {
        const ElementIids& ids = Iids();
        out[0] = ids.vector;
        out[1] = ids.observable;
        out[2] = ids.iterable;
    }

    // Runs visit over the elements under the vector's lock.
    HRESULT Visit(VectorVisitor visit, void* context) noexcept {
        std::lock_guard lock(m_mutex);
        return visit(context, m_elements.begin(), m_elements.size());
    }

    // The vtable of the vector's IVector interface: a pointer whose first word is this one is
    // an IVector of one of these vectors.
    static const void* VectorVtable() noexcept {
        static constexpr VectorKind kSampleKind{kInspectableIids, nullptr, nullptr};
        static const ObservableVector sample(kSampleKind, 0, 0);
        return *reinterpret_cast<const void* const*>(static_cast<const VectorAbi*>(&sample));
    }

    // ---- reading ----
    HRESULT GetAt(uint32_t index, Element* item) noexcept override {
        return Invoke(ExceptionPolicy::FailFast, item, [&] {
            {
                ReadSection section;
                if (Unmodified()) return ReadAt(index, item);
            }
            std::lock_guard lock(m_mutex);
            return ReadAt(index, item);
        });
    }

    HRESULT get_Size(uint32_t* size) noexcept override {
        return Invoke(ExceptionPolicy::FailFast, size, [&] {
            {
                ReadSection section;
                if (Unmodified()) {
                    *size = static_cast<uint32_t>(m_elements.size());
                    return S_OK;
                }
            }
            std::lock_guard lock(m_mutex);
            *size = static_cast<uint32_t>(m_elements.size());
            return S_OK;
        });
    }

    HRESULT GetView(ViewAbi** view) noexcept override {
        return Invoke(ExceptionPolicy::FailFast, view, [&] {
            auto* made = new (std::nothrow) VectorView(this, Owner());
            if (!made) return E_OUTOFMEMORY;
            *view = made;
            return S_OK;
        });
    }

    // Identity comparison: an element matches when it is the same object as value, whichever of
    // its interfaces either pointer is.
    HRESULT IndexOf(Element value, uint32_t* index, bool* found) noexcept override {
        return Invoke(ExceptionPolicy::FailFast, index, found, [&] { return FindIdentity(value, index, found); });
    }

    HRESULT GetMany(uint32_t startIndex, uint32_t capacity, Element* items, uint32_t* actual) noexcept override {
        return Invoke(ExceptionPolicy::FailFast, actual, [&] {
            if (capacity > 0 && !items) return E_POINTER;
            {
                ReadSection section;
                if (Unmodified()) return ReadMany(startIndex, capacity, items, actual);
            }
            std::lock_guard lock(m_mutex);
            return ReadMany(startIndex, capacity, items, actual);
        });
    }

    // GetMany's reading, under the lock or in a read section of an unmodified vector.
    HRESULT ReadMany(uint32_t startIndex, uint32_t capacity, Element* items, uint32_t* actual) noexcept {
        if (startIndex > m_elements.size()) return E_BOUNDS;
        uint32_t n = std::min<uint32_t>(capacity, static_cast<uint32_t>(m_elements.size()) - startIndex);
        // Every element's memory is asked for before the first is counted: a count on memory
        // not in the caches waits for it with nothing else running, and a copy of a long
        // vector of objects made long before would wait once for each in turn.
        for (uint32_t i = 0; i < n; ++i) {
            items[i] = m_elements[startIndex + i];
            __builtin_prefetch(items[i], 1);
        }
        for (uint32_t i = 0; i < n; ++i) AddRefElement(items[i]);
        *actual = n;
        return S_OK;
    }

    // GetAt's reading, under the lock or in a read section of an unmodified vector.
    HRESULT ReadAt(uint32_t index, Element* item) noexcept {
        if (index >= m_elements.size()) return ReportOutOfRange(index, m_elements.size());
        *item = m_elements[index];
        AddRefElement(*item);
        return S_OK;
    }

    HRESULT First(IteratorAbi** first) noexcept override {
        return Invoke(ExceptionPolicy::FailFast, first, [&] {
            auto* made = new (std::nothrow) VectorIterator(this, Owner());
            if (!made) return E_OUTOFMEMORY;
            *first = made;
            return S_OK;
        });
    }

    // ---- changing ----
    HRESULT SetAt(uint32_t index, Element item) noexcept override {
        HRESULT hr = S_OK;
        Element old = nullptr;
        HandlerList* handlers = nullptr;
        AddRefElement(item);
        {
            std::lock_guard lock(m_mutex);
            Thaw();
            if (index >= m_elements.size()) {
                hr = ReportOutOfRange(index, m_elements.size());
                old = item;  // not stored: give back the reference taken above
            } else {
                old = std::exchange(m_elements[index], item);
                handlers = TakeHandlers();
            }
        }
        ReleaseElement(old);
        if (Failed(hr)) return hr;
        Raise(handlers, CollectionChange::ItemChanged, index);
        return S_OK;
    }

    HRESULT InsertAt(uint32_t index, Element item) noexcept override { return Insert(item, false, index); }
    HRESULT Append(Element item) noexcept override { return Insert(item, true, 0); }
    // Append with the caller's reference to item, which the vector then holds; on failure the
    // caller keeps it.
    HRESULT AppendTaking(Element item) noexcept { return Insert(item, true, 0, true); }

    HRESULT RemoveAt(uint32_t index) noexcept override {
        Element old = nullptr;
        HandlerList* handlers = nullptr;
        {
            std::lock_guard lock(m_mutex);
            Thaw();
            if (index >= m_elements.size()) return ReportOutOfRange(index, m_elements.size());
            old = m_elements[index];
            m_elements.Erase(index);
            handlers = TakeHandlers();
        }
        ReleaseElement(old);
        Raise(handlers, CollectionChange::ItemRemoved, index);
        return S_OK;
    }

    HRESULT RemoveAtEnd() noexcept override {
        Element old = nullptr;
        HandlerList* handlers = nullptr;
        uint32_t index = 0;
        {
            std::lock_guard lock(m_mutex);
            Thaw();
            if (m_elements.empty()) return Report(E_BOUNDS, "RemoveAtEnd on an empty vector");
            index = static_cast<uint32_t>(m_elements.size() - 1);
            old = m_elements[index];
            m_elements.PopBack();
            handlers = TakeHandlers();
        }
        ReleaseElement(old);
        Raise(handlers, CollectionChange::ItemRemoved, index);
        return S_OK;
    }

    HRESULT Clear() noexcept override {
        ElementStore::Taken old;
        HandlerList* handlers = nullptr;
        {
            std::lock_guard lock(m_mutex);
            Thaw();
            m_elements.TakeAll(old);
            handlers = TakeHandlers();
        }
        old.ForEach(ReleaseElement);
        Raise(handlers, CollectionChange::Reset, 0);
        return S_OK;
    }

    HRESULT ReplaceAll(uint32_t count, Element* items) noexcept override {
        if (count > 0 && !items) return E_POINTER;
        ElementStore replacement;
        if (!replacement.Reserve(count)) return E_OUTOFMEMORY;
        for (uint32_t i = 0; i < count; ++i) {
            replacement.Insert(i, items[i]);  // within the room reserved
            AddRefElement(items[i]);
        }
        ElementStore::Taken old;
        HandlerList* handlers = nullptr;
        {
            std::lock_guard lock(m_mutex);
            Thaw();
            m_elements.TakeAll(old);
            m_elements.TakeOver(replacement);
            handlers = TakeHandlers();
        }
        old.ForEach(ReleaseElement);
        Raise(handlers, CollectionChange::Reset, 0);
        return S_OK;
    }

    // ---- events ----
    HRESULT add_VectorChanged(HandlerAbi* handler, EventRegistrationToken* token) noexcept override {
        return Invoke(ExceptionPolicy::FailFast, token, [&] {
            if (!handler) return E_INVALIDARG;
            HandlerList* old = nullptr;
            {
                std::lock_guard lock(m_mutex);
                HandlerList* list = HandlerList::With(m_handlers, handler, &token->value);
                old = std::exchange(m_handlers, list);
            }
            if (old) old->Release();
            return S_OK;
        });
    }

    // An unknown token is no error: the handler may have been removed already.
    HRESULT remove_VectorChanged(EventRegistrationToken token) noexcept override {
        return Invoke(ExceptionPolicy::FailFast, [&] {
            HandlerList* old = nullptr;
            {
                std::lock_guard lock(m_mutex);
                if (HandlerList* list = HandlerList::Without(m_handlers, token.value)) old = std::exchange(m_handlers, list);
            }
            if (old) old->Release();
            return S_OK;
        });
    }

private:
    // Inserts before index, or at the end (as it is under the lock) when atEnd is set; with a
    // reference of its own to item, or (taking) with the caller's.
    HRESULT Insert(Element item, bool atEnd, uint32_t index, bool taking = false) noexcept {
        HandlerList* handlers = nullptr;
        HRESULT hr = S_OK;
        if (!taking) AddRefElement(item);
        {
            std::lock_guard lock(m_mutex);
            Thaw();
            if (atEnd) index = static_cast<uint32_t>(m_elements.size());
            if (index > m_elements.size()) {
                hr = ReportOutOfRange(index, m_elements.size());
            } else {
                if (m_elements.Insert(index, item)) handlers = TakeHandlers();
                else hr = E_OUTOFMEMORY;
            }
        }
        if (Failed(hr)) {
            if (!taking) ReleaseElement(item);
            return hr;
        }
        Raise(handlers, CollectionChange::ItemInserted, index);
        return S_OK;
    }
    // IndexOf: the elements are compared on a snapshot so that their QueryInterface runs outside
    // the lock. Throws std::bad_alloc when the snapshot cannot be taken.
    HRESULT FindIdentity(Element value, uint32_t* index, bool* found) {
        std::vector<Element> snapshot;
        {
            std::lock_guard lock(m_mutex);
            for (uint32_t i = 0; i < m_elements.size(); ++i) {
                if (m_elements[i] == value) {  // the common case needs no snapshot
                    *index = i;
                    *found = true;
                    return S_OK;
                }
            }
            if (!value) return S_OK;
            snapshot.assign(m_elements.begin(), m_elements.end());
            for (Element e : snapshot) AddRefElement(e);
        }
        IUnknown* identity = Identity(value);
        for (uint32_t i = 0; i < snapshot.size() && !*found; ++i) {
            IUnknown* other = Identity(snapshot[i]);
            if (other && other == identity) {
                *index = i;
                *found = true;
            }
            ReleaseElement(other);
        }
        ReleaseElement(identity);
        ReleaseAll(snapshot);
        return S_OK;
    }

    static IUnknown* Identity(Element e) noexcept {
        IUnknown* identity = nullptr;
        if (e) e->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
        return identity;
    }

    // Under the lock: a reference to the handler list when there is anyone to tell.
    HandlerList* TakeHandlers() noexcept {
        if (!m_handlers || m_handlers->empty()) return nullptr;
        m_handlers->AddRef();
        return m_handlers;
    }

    // Outside the lock. A handler's failure does not undo the change nor keep the others from
    // hearing of it.
    void Raise(HandlerList* handlers, CollectionChange change, uint32_t index) noexcept {
        if (!handlers) return;
        if (auto* args = new (std::nothrow) VectorChangedArgs(change, index, Owner())) {
            for (const HandlerList::Entry& e : handlers->Entries()) e.handler->Invoke(static_cast<ObservableAbi*>(this), args);
            args->Release();
        }
        handlers->Release();
    }

    static uint32_t RoomFor(uint32_t count) noexcept { return count <= ElementStore::kMaxRoom ? count : 0; }

    // room: how many elements fit in the memory right after the object (see Make); blockOffset:
    // where the object sits in an ObjectBlock, 0 for an object allocated on its own.
    // count: how many elements of the room are already there (all of them unless given).
    ObservableVector(const VectorKind& kind, uint32_t room, uint32_t blockOffset) noexcept
        : ObservableVector(kind, room, blockOffset, room) {}
    ObservableVector(const VectorKind& kind, uint32_t room, uint32_t blockOffset, uint32_t count) noexcept
        : RuntimeTypedOwnedBy(KindOwner(kind)), m_place(blockOffset), m_elements(reinterpret_cast<Element*>(this + 1), count, room) {}
    ~ObservableVector() {
        // As GetMany does, asking for each element's memory ahead: the last reference to a long
        // vector of objects made long before ends them all here, one after another.
        constexpr uint32_t kAhead = 8;
        for (uint32_t i = 0; i < m_elements.size(); ++i) {
            if (i + kAhead < m_elements.size()) __builtin_prefetch(m_elements[i + kAhead], 1);
            ReleaseElement(m_elements[i]);
        }
        if (m_handlers) m_handlers->Release();
    }

    friend class impl::ObjectBase<ObservableVector, KindOwner, VectorAbi, ObservableAbi, IterableAbi>;
    // Made with ::operator new and room for its elements, or in a block (see Make): freed the
    // same way.
    void FinalRelease() noexcept { FreeAsPlaced(this, BlockOffset()); }
    friend void FreeAsPlaced<ObservableVector>(ObservableVector*, uint32_t, void (*)(void*) noexcept) noexcept;
    // Undoes Make before anyone saw the vector: its memory is freed unless a block's, whose
    // release is not called.
    void Discard() noexcept {
        bool own = BlockOffset() == 0;
        this->~ObservableVector();
        if (own) ::operator delete(this);
    }

    uint32_t BlockOffset() const noexcept { return m_place.load(std::memory_order_relaxed) & ~kUnmodified; }
    // In a read section: true while no handle has changed the vector since it was made.
    bool Unmodified() const noexcept { return (m_place.load(std::memory_order_acquire) & kUnmodified) != 0; }

    // Under the lock, before any change: a row's vector leaves its unmodified state for good, and
    // the change waits for the readers that may still walk its elements without the lock. Only
    // here, under the lock, is the mark written, so a store publishes its clearing. The wait is
    // PlatformReadersPassed's: a system call and a scan when another thread holds a read slot,
    // once in the life of each row's vector that is changed.
    void Thaw() noexcept {
        uint32_t place = m_place.load(std::memory_order_relaxed);
        if ((place & kUnmodified) == 0) return;
        m_place.store(place & ~kUnmodified, std::memory_order_release);
        PlatformReadersPassed();
    }

    // Offsets in a block are multiples of 8, so the lowest bit is free for the mark.
    static constexpr uint32_t kUnmodified = 1;

    impl::CompactMutex m_mutex;
    std::atomic<uint32_t> m_place;      // the offset in a block (0: memory of its own), kUnmodified
    HandlerList* m_handlers = nullptr;  // made when the first handler is added
    ElementStore m_elements;
};
// Three vtables, the reference word, the kind, the lock with the place in a block, the handlers
// and the element store: a vector made with up to ElementStore::kMaxRoom elements takes this and
// a pointer per element.
static_assert(sizeof(ObservableVector) == 9 * sizeof(void*));
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

// ---- iterator ----
VectorIterator::VectorIterator(ObservableVector* vector, ModuleCounter* owner) noexcept : RuntimeTyped(owner), m_vector(vector) {
    m_vector->AddRef();
}
VectorIterator::~VectorIterator() { m_vector->Release(); }
const ElementIids& VectorIterator::Iids() const noexcept { return m_vector->Iids(); }

HRESULT VectorIterator::get_Current(Element* current) noexcept { return m_vector->GetAt(m_index.load(std::memory_order_relaxed), current); }

HRESULT VectorIterator::get_HasCurrent(bool* hasCurrent) noexcept {
    return Invoke(ExceptionPolicy::FailFast, hasCurrent, [&] {
        uint32_t size = 0;
        m_vector->get_Size(&size);
        *hasCurrent = m_index.load(std::memory_order_relaxed) < size;
        return S_OK;
    });
}

HRESULT VectorIterator::MoveNext(bool* hasCurrent) noexcept {
    return Invoke(ExceptionPolicy::FailFast, hasCurrent, [&] {
        uint32_t size = 0;
        m_vector->get_Size(&size);
        uint32_t index = m_index.load(std::memory_order_relaxed);
        if (index < size) m_index.store(++index, std::memory_order_relaxed);
        *hasCurrent = index < size;
        return S_OK;
    });
}

HRESULT VectorIterator::GetMany(uint32_t capacity, Element* items, uint32_t* actual) noexcept {
    return Invoke(ExceptionPolicy::FailFast, actual, [&] {
        uint32_t index = m_index.load(std::memory_order_relaxed);
        HRESULT hr = m_vector->GetMany(index, capacity, items, actual);
        if (hr == E_BOUNDS) return S_OK;  // the vector shrank under the iterator: nothing is left
        if (Succeeded(hr)) m_index.store(index + *actual, std::memory_order_relaxed);
        return hr;
    });
}

// ---- view ----
VectorView::VectorView(ObservableVector* vector, ModuleCounter* owner) noexcept : RuntimeTyped(owner), m_vector(vector) {
    m_vector->AddRef();
}
VectorView::~VectorView() { m_vector->Release(); }
const ElementIids& VectorView::Iids() const noexcept { return m_vector->Iids(); }
HRESULT VectorView::GetAt(uint32_t index, Element* item) noexcept { return m_vector->GetAt(index, item); }
HRESULT VectorView::get_Size(uint32_t* size) noexcept { return m_vector->get_Size(size); }
HRESULT VectorView::IndexOf(Element value, uint32_t* index, bool* found) noexcept { return m_vector->IndexOf(value, index, found); }
HRESULT VectorView::GetMany(uint32_t startIndex, uint32_t capacity, Element* items, uint32_t* actual) noexcept {
    return m_vector->GetMany(startIndex, capacity, items, actual);
}
HRESULT VectorView::First(IteratorAbi** first) noexcept { return m_vector->First(first); }

}  // namespace

HRESULT PlatformCreateVector(const GUID* elementIid, ModuleCounter* owner, IInspectable** vector) noexcept {
    return PlatformCreateVectorOf(elementIid, owner, 0, nullptr, vector);
}

HRESULT PlatformVisitVector(IInspectable* vector, VectorVisitor visit, void* context) noexcept {
    if (!vector || !visit) return E_POINTER;
    if (*reinterpret_cast<const void* const*>(vector) != ObservableVector::VectorVtable()) return E_NOTIMPL;
    return static_cast<ObservableVector*>(reinterpret_cast<VectorAbi*>(vector))->Visit(visit, context);
}

HRESULT PlatformAppendTaking(IInspectable* vector, IInspectable* element) noexcept {
    if (!vector) return E_POINTER;
    if (*reinterpret_cast<const void* const*>(vector) != ObservableVector::VectorVtable()) return E_NOTIMPL;
    return static_cast<ObservableVector*>(reinterpret_cast<VectorAbi*>(vector))->AppendTaking(element);
}

uint32_t PlatformVectorSize(uint32_t count) noexcept { return static_cast<uint32_t>((ObservableVector::SizeFor(count) + 7) / 8 * 8); }

HRESULT PlatformCreateVectorOfIn(ObjectBlock* block, uint32_t offset, const GUID* elementIid, ModuleCounter* owner, uint32_t count,
                                 IInspectable** elements, IInspectable** vector) noexcept {
    return Invoke(ExceptionPolicy::FailFast, vector, [&] {
        if (!block || !elementIid || (count > 0 && !elements)) return E_POINTER;
        if (offset == 0 || offset % 8 != 0) return E_INVALIDARG;
        auto* made = ObservableVector::Make(*elementIid, owner, count, elements, block, offset);
        if (!made) return E_OUTOFMEMORY;
        *vector = made->GetInspectable();
        return S_OK;
    });
}

HRESULT PlatformCreateEmptyVectorIn(ObjectBlock* block, uint32_t offset, const GUID* elementIid, ModuleCounter* owner, uint32_t room,
                                    IInspectable** vector) noexcept {
    return Invoke(ExceptionPolicy::FailFast, vector, [&] {
        if (!block || !elementIid) return E_POINTER;
        if (offset == 0 || offset % 8 != 0) return E_INVALIDARG;
        ObservableVector* made = ObservableVector::MakeEmptyIn(*elementIid, owner, room, block, offset);
        if (!made) return E_OUTOFMEMORY;
        *vector = made->GetInspectable();
        return S_OK;
    });
}

HRESULT PlatformCreateVectorOf(const GUID* elementIid, ModuleCounter* owner, uint32_t count, IInspectable** elements,
                               IInspectable** vector) noexcept {
    return Invoke(ExceptionPolicy::FailFast, vector, [&] {
        if (!elementIid || (count > 0 && !elements)) return E_POINTER;
        auto* made = ObservableVector::Make(*elementIid, owner, count, elements);
        if (!made) return E_OUTOFMEMORY;
        *vector = made->GetInspectable();
        return S_OK;
    });
}

}  // namespace Platform::abi
