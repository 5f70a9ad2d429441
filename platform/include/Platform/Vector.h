// Platform::Vector<T>: a handle to an observable vector of handles T (Object, or one of a
// component's classes). Positions out of range throw HResultError(E_BOUNDS).
#pragma once

#include <functional>
#include <initializer_list>
#include <iterator>
#include <ranges>
#include <type_traits>
#include <vector>

#include "Platform/abi_collections.h"
#include "Platform/Object.h"
#include "Platform/ToObject.h"
#include "Platform/implements.h"

namespace Platform {

/// An observable vector of T (Object, or a projected class such as PersistentState).
///
/// The handle shares the vector: copying adds a reference. Positions count from 0; a position
/// out of range throws HResultError(E_BOUNDS) and changes nothing. Elements may be null. The
/// platform's vector guards its elements, so concurrent calls do not corrupt it; change
/// handlers run on the thread that made the change.
template <class T> class Vector {
public:
    using element_abi = typename T::abi_type*;   ///< The element as it crosses the binary interface.
    using abi_type = abi::IVector<element_abi>;  ///< The binary interface behind the handle.
    /// A change handler: the vector, the kind of change and the position it happened at.
    using ChangedHandler = std::function<void(Vector, abi::CollectionChange, uint32_t)>;

    /// A null handle.
    Vector() noexcept = default;
    /// A null handle.
    Vector(std::nullptr_t) noexcept {}
    /// Takes the reference held by pointer.
    explicit Vector(com_ptr<abi_type> pointer) noexcept : m_ptr(std::move(pointer)) {}

    /// A new, empty vector. Throws HResultError(E_OUTOFMEMORY).
    static Vector Make() {
        com_ptr<abi::IInspectable> made;
        abi::GUID elementIid = abi::iid_v<typename T::abi_type>;
        CheckHResult(abi::PlatformCreateVector(&elementIid, impl::CurrentModule(), made.put()));
        com_ptr<abi_type> vector = made.template try_as<abi_type>();
        if (!vector) ThrowHResult(abi::E_NOINTERFACE, String(u"the platform made a vector without the interface for this element type"));
        return Vector(std::move(vector));
    }
    /// A new vector holding items in order.
    static Vector Make(std::initializer_list<T> items) {
        Vector v = Make();
        for (const T& item : items) v.Append(item);
        return v;
    }
    /// A new vector holding items in order: each one as it is when it converts to T, else, for
    /// a Vector<Object>, as detail::ToObject makes it (Platform/ToObject.h): a narrow or u8
    /// text as UTF-8 text (ill-formed UTF-8 throws HResultError(E_INVALIDARG)), an empty
    /// std::optional as null, a std::chrono time point or duration as a DateTime or TimeSpan
    /// box; a pointer that is not a text does not compile. `Vector<Object>::Of(40, "Ada")` needs
    /// no braced list, so it also compiles inside a co_await expression on every compiler.
    template <class... Items> static Vector Of(const Items&... items) {
        Vector v = Make();
        (v.Append(Element(items)), ...);
        return v;
    }
    /// A handle adding its own reference to pointer.
    static Vector FromAbi(abi_type* pointer) noexcept { return Vector(com_ptr<abi_type>::wrap(pointer)); }

    /// True unless null.
    explicit operator bool() const noexcept { return static_cast<bool>(m_ptr); }
    /// The interface pointer, still owned by the handle.
    abi_type* abi() const noexcept { return m_ptr.get(); }
    /// The same vector object.
    friend bool operator==(const Vector& a, const Vector& b) noexcept { return a.m_ptr == b.m_ptr; }
    /// True for a null handle.
    friend bool operator==(const Vector& a, std::nullptr_t) noexcept { return !a.m_ptr; }

    /// The number of elements.
    uint32_t Size() const {
        uint32_t size = 0;
        CheckHResult(Get()->get_Size(&size));
        return size;
    }
    /// The element at index (a new reference); E_BOUNDS past the end.
    T GetAt(uint32_t index) const {
        element_abi item = nullptr;
        CheckHResult(Get()->GetAt(index, &item));
        return T(com_ptr<typename T::abi_type>::attach(item));
    }
    /// Replaces the element at index; E_BOUNDS past the end.
    void SetAt(uint32_t index, const T& item) { CheckHResult(Get()->SetAt(index, item.abi())); }
    /// Inserts before index (index == Size() appends); E_BOUNDS beyond that.
    void InsertAt(uint32_t index, const T& item) { CheckHResult(Get()->InsertAt(index, item.abi())); }
    /// Removes the element at index; E_BOUNDS past the end.
    void RemoveAt(uint32_t index) { CheckHResult(Get()->RemoveAt(index)); }
    /// Adds item at the end.
    void Append(const T& item) { CheckHResult(Get()->Append(item.abi())); }
    /// Removes the last element; E_BOUNDS when empty.
    void RemoveAtEnd() { CheckHResult(Get()->RemoveAtEnd()); }
    /// Removes every element.
    void Clear() { CheckHResult(Get()->Clear()); }
    /// Finds the first element that is the same object as item: true with its position in index.
    bool IndexOf(const T& item, uint32_t& index) const {
        bool found = false;
        CheckHResult(Get()->IndexOf(item.abi(), &index, &found));
        return found;
    }
    /// Replaces the whole contents with items.
    void ReplaceAll(std::initializer_list<T> items) {
        std::vector<element_abi> raw;
        for (const T& item : items) raw.push_back(item.abi());
        CheckHResult(Get()->ReplaceAll(static_cast<uint32_t>(raw.size()), raw.data()));
    }

    /// Registers handler for every later change; returns the token that removes it.
    abi::EventRegistrationToken VectorChanged(ChangedHandler handler) {
        auto observable = m_ptr.template try_as<abi::IObservableVector<element_abi>>();
        if (!observable) ThrowHResult(abi::E_NOINTERFACE, String(u"the vector is not observable: it has no VectorChanged event"));
        com_ptr<abi::VectorChangedEventHandler<element_abi>> delegate;
        delegate = com_ptr<abi::VectorChangedEventHandler<element_abi>>::attach(new ChangedDelegate(std::move(handler)));
        abi::EventRegistrationToken token{};
        CheckHResult(observable->add_VectorChanged(delegate.get(), &token));
        return token;
    }
    /// Removes the handler registered with token.
    void VectorChanged(abi::EventRegistrationToken token) {
        auto observable = m_ptr.template try_as<abi::IObservableVector<element_abi>>();
        if (!observable) ThrowHResult(abi::E_NOINTERFACE, String(u"the vector is not observable: it has no VectorChanged event"));
        CheckHResult(observable->remove_VectorChanged(token));
    }

    /// A random-access iterator by position: each dereference reads the element at that
    /// position (a new handle, so `reference` is a value). Both std::ranges and the legacy
    /// algorithms see it as random access: std::prev, std::advance by a negative count and
    /// std::reverse_iterator go by the legacy category and would step only forwards on a
    /// lesser one. It holds its own reference to the vector, so it stays valid after the
    /// handle it came from is gone. It is read-only: assigning through `*it` changes a
    /// temporary handle, not the vector, so algorithms that write (std::sort) are not for it.
    class iterator {
    public:
        using iterator_concept = std::random_access_iterator_tag;   ///< Random access for std::ranges.
        using iterator_category = std::random_access_iterator_tag;  ///< Random access for the legacy algorithms too.
        using value_type = T;                                       ///< The element handle.
        using reference = T;                                        ///< Dereferencing gives a new handle.
        using difference_type = std::ptrdiff_t;                     ///< Distance between positions.

        /// A singular iterator (for algorithms that need default construction).
        iterator() noexcept = default;
        /// At position index of vector.
        iterator(Vector vector, uint32_t index) noexcept : m_vector(std::move(vector)), m_index(index) {}

        /// The element at the current position; E_BOUNDS when it is past the end.
        T operator*() const { return m_vector.GetAt(m_index); }
        /// The element offset positions away.
        T operator[](difference_type offset) const { return *(*this + offset); }

        /// The next position.
        iterator& operator++() noexcept {
            ++m_index;
            return *this;
        }
        /// The next position; returns the current one.
        iterator operator++(int) noexcept {
            iterator old = *this;
            ++m_index;
            return old;
        }
        /// The previous position.
        iterator& operator--() noexcept {
            --m_index;
            return *this;
        }
        /// The previous position; returns the current one.
        iterator operator--(int) noexcept {
            iterator old = *this;
            --m_index;
            return old;
        }
        /// Moves offset positions.
        iterator& operator+=(difference_type offset) noexcept {
            m_index = static_cast<uint32_t>(static_cast<difference_type>(m_index) + offset);
            return *this;
        }
        /// Moves offset positions back.
        iterator& operator-=(difference_type offset) noexcept { return *this += -offset; }
        /// offset positions after i.
        friend iterator operator+(iterator i, difference_type offset) noexcept { return i += offset; }
        /// offset positions after i.
        friend iterator operator+(difference_type offset, iterator i) noexcept { return i += offset; }
        /// offset positions before i.
        friend iterator operator-(iterator i, difference_type offset) noexcept { return i -= offset; }
        /// The number of positions from b to a.
        friend difference_type operator-(const iterator& a, const iterator& b) noexcept {
            return static_cast<difference_type>(a.m_index) - static_cast<difference_type>(b.m_index);
        }
        /// Same position (iterators of one vector).
        friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.m_index == b.m_index; }
        /// Order of positions (iterators of one vector).
        friend auto operator<=>(const iterator& a, const iterator& b) noexcept { return a.m_index <=> b.m_index; }

    private:
        Vector m_vector;
        uint32_t m_index = 0;
    };
    using const_iterator = iterator;  ///< Iterators are read-only already.

    /// The first position.
    iterator begin() const noexcept { return iterator(*this, 0); }
    /// The position after the last, as the size is now.
    iterator end() const { return iterator(*this, Size()); }

private:
    template <class Item> static T Element(const Item& item) {
        if constexpr (std::is_convertible_v<const Item&, T>) return T(item);
        else return detail::ToObject(item);
    }

    abi_type* Get() const {
        if (!m_ptr) ThrowHResult(abi::E_POINTER, String(u"a member was called on a null Vector handle"));
        return m_ptr.get();
    }

    class ChangedDelegate final : public impl::UnknownImplements<ChangedDelegate, abi::VectorChangedEventHandler<element_abi>> {
    public:
        explicit ChangedDelegate(ChangedHandler handler) : m_handler(std::move(handler)) {}
        abi::HRESULT Invoke(abi::IObservableVector<element_abi>* sender, abi::IVectorChangedEventArgs* args) noexcept override {
            return impl::CallbackResult([&] {
                abi::CollectionChange change{};
                uint32_t index = 0;
                CheckHResult(args->get_CollectionChange(&change));
                CheckHResult(args->get_Index(&index));
                com_ptr<abi_type> vector;
                sender->QueryInterface(abi::iid_v<abi_type>, vector.put_void());
                m_handler(Vector(std::move(vector)), change, index);
            });
        }

    private:
        ChangedHandler m_handler;
    };

    com_ptr<abi_type> m_ptr;
};

}  // namespace Platform

// An iterator holds its own reference to the vector, so iterators taken from a temporary
// Vector (a read's `Data()`) never dangle.
/// @cond
template <class T> inline constexpr bool std::ranges::enable_borrowed_range<Platform::Vector<T>> = true;
/// @endcond
