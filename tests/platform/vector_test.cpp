/*
 * Holds the platform's observable vector to its contract from three sides: the Vector<Object>
 * wrapper, the raw ABI calls that create, fill and visit vectors, and the random-access iterator
 * that the standard algorithms use. Small helpers box numbers and read them back, so that expected
 * contents can be written as plain integers. Lifetimes are checked by counting: probes, vectors
 * and their helper objects count in a ModuleCounter of the test's, and a count back at zero shows
 * that no reference was lost or kept. Handles therefore have to go before a count is read, and a
 * counter is declared before the objects that count in it.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <algorithm>
#include <ranges>

#include "Platform/Platform.h"
#include "Platform/abi_component.h"
#include "support/RecordingBlock.h"
#include "support/Watchdog.h"

#include <atomic>
#include <climits>
#include <functional>
#include <thread>
#include <vector>

namespace {

namespace abi = Platform::abi;
using Platform::box_value;
using Platform::com_ptr;
using Platform::HResultError;
using Platform::Object;
using Platform::String;
using Platform::unbox_value;
using ObjectVector = Platform::Vector<Object>;
using ElementAbi = abi::IInspectable*;

// A box of this very number would read the same as a null element, so no test may use it as a
// value.
constexpr int32_t kNull = INT32_MIN;  // stands for a null element in Contents()

// Builds the vector with one Append for each value, and turns kNull into a null element: {1,
// kNull, 3} gives a box, a null and a box.
ObjectVector Numbers(std::initializer_list<int32_t> values) {
    ObjectVector v = ObjectVector::Make();
    for (int32_t x : values) v.Append(x == kNull ? Object() : box_value(x));
    return v;
}

// Reads through the vector's iterator, not through GetAt, so each comparison of contents also
// tests iteration.
std::vector<int32_t> Contents(const ObjectVector& v) {
    std::vector<int32_t> out;
    for (Object o : v) out.push_back(o ? unbox_value<int32_t>(o) : kNull);
    return out;
}

// Turns the wrapper's exception back into its code, so that refusals can be compared like the
// results of raw calls. Any other exception passes through and fails the test.
abi::HRESULT CodeOf(const std::function<void()>& call) {
    try {
        call();
        return abi::S_OK;
    } catch (const HResultError& e) {
        return e.code();
    }
}

// Release answers the count that is left, so adding and dropping one reference reads the count
// without changing it. The object must not be null, and the number means something only while no
// other thread takes or drops references.
uint32_t RefCount(abi::IUnknown* object) {
    object->AddRef();
    return object->Release();
}

// An object of this test binary, counted in the owner it is made with.
class Probe final : public Platform::impl::Implements<Probe, abi::IStringable> {
public:
    static constexpr const char16_t* RuntimeClassName = u"Tests.Probe";
    explicit Probe(abi::ModuleCounter* owner) noexcept : Implements(owner) {}
    abi::HRESULT ToString(abi::HSTRING* text) noexcept override { return abi::WindowsCreateString(u"probe", 5, text); }
};

// MakeRaw hands over the probe's first reference and attach takes it without adding another. One
// more AddRef here would keep the probe's count from ever reaching zero.
Object MakeProbe(abi::ModuleCounter* owner) {
    return Object(com_ptr<abi::IInspectable>::attach(Platform::impl::MakeRaw<Probe>(owner)->GetInspectable()));
}

long Count(abi::ModuleCounter& counter) { return Platform::impl::ModuleCount(&counter); }

struct Change {
    abi::CollectionChange kind;
    uint32_t index;
    uint32_t sizeSeen;  // the size the handler reads back from the sender
    // Lets a whole list of changes be compared at once; the operator below prints the lists when
    // they differ.
    friend bool operator==(const Change&, const Change&) = default;
};
std::ostream& operator<<(std::ostream& os, const Change& c) {
    return os << "{kind " << static_cast<int>(c.kind) << ", index " << c.index << ", size " << c.sizeSeen << "}";
}

// Reading the sender from inside the handler also shows that handlers run outside the lock.
abi::EventRegistrationToken Record(ObjectVector& v, std::vector<Change>& changes) {
    // The handler keeps changes by reference, so the vector must not be changed any more once that
    // list is gone.
    return v.VectorChanged([&changes](ObjectVector sender, abi::CollectionChange kind, uint32_t index) {
        changes.push_back({kind, index, sender.Size()});
    });
}

template <class I> com_ptr<I> Query(abi::IUnknown* object, const abi::GUID& iid) {
    com_ptr<I> result;
    object->QueryInterface(iid, result.put_void());
    return result;
}

TEST(Vector, MembersChangeTheElementsInOrder) {
    ObjectVector v = ObjectVector::Make();
    EXPECT_EQ(v.Size(), 0u);
    struct Step {
        const char* what;
        std::function<void(ObjectVector&)> run;
        std::vector<int32_t> expected;
    };
    // The steps run on one vector, each from what the one before it left, so a row cannot be moved
    // or dropped without working out the later lists again. InsertAt takes the size itself as a
    // position: index 3 on {0, 1, 2} appends.
    const Step steps[] = {
        {"Append",
         [](ObjectVector& v) {
             v.Append(box_value(1));
             v.Append(box_value(2));
         },
         {1, 2}},
        {"InsertAt front", [](ObjectVector& v) { v.InsertAt(0, box_value(0)); }, {0, 1, 2}},
        {"InsertAt size", [](ObjectVector& v) { v.InsertAt(3, box_value(3)); }, {0, 1, 2, 3}},
        {"InsertAt middle", [](ObjectVector& v) { v.InsertAt(2, box_value(9)); }, {0, 1, 9, 2, 3}},
        {"SetAt", [](ObjectVector& v) { v.SetAt(2, box_value(8)); }, {0, 1, 8, 2, 3}},
        {"RemoveAt", [](ObjectVector& v) { v.RemoveAt(1); }, {0, 8, 2, 3}},
        {"RemoveAt last", [](ObjectVector& v) { v.RemoveAt(3); }, {0, 8, 2}},
        {"RemoveAtEnd", [](ObjectVector& v) { v.RemoveAtEnd(); }, {0, 8}},
        {"ReplaceAll",
         [](ObjectVector& v) {
             v.ReplaceAll({box_value(5), box_value(6), box_value(7)});
         },
         {5, 6, 7}},
        {"ReplaceAll empty", [](ObjectVector& v) { v.ReplaceAll({}); }, {}},
        {"Append after", [](ObjectVector& v) { v.Append(box_value(4)); }, {4}},
        {"Clear", [](ObjectVector& v) { v.Clear(); }, {}},
        {"Clear empty", [](ObjectVector& v) { v.Clear(); }, {}},
    };
    for (const Step& step : steps) {
        step.run(v);
        EXPECT_EQ(Contents(v), step.expected) << step.what;
        // The size is checked on its own because Contents only shows what iteration reaches.
        EXPECT_EQ(v.Size(), step.expected.size()) << step.what;
    }
}

TEST(Vector, GetManyCopiesARangeWithReferences) {
    ObjectVector v = Numbers({10, 11, 12});
    ElementAbi items[4] = {};
    // No case expects 99, so a count that was never written would be noticed.
    uint32_t actual = 99;
    struct Case {
        uint32_t start, capacity, expected;
    };
    // The count is the smaller of the capacity and what is left from start: start 1 with room for
    // 4 gives 2 of the 3 elements. A start equal to the size succeeds with 0; one past it fails
    // below.
    for (Case c : {Case{0, 4, 3}, Case{1, 1, 1}, Case{1, 4, 2}, Case{3, 4, 0}, Case{0, 0, 0}}) {
        ASSERT_EQ(v.abi()->GetMany(c.start, c.capacity, items, &actual), abi::S_OK) << c.start;
        ASSERT_EQ(actual, c.expected) << c.start;
        for (uint32_t i = 0; i < actual; ++i) {
            Object item(com_ptr<abi::IInspectable>::attach(items[i]));  // GetMany gave a reference
            EXPECT_EQ(item, v.GetAt(c.start + i));
        }
    }
    EXPECT_EQ(v.abi()->GetMany(4, 4, items, &actual), abi::E_BOUNDS);
    // The count is written on failure as well, so a caller that goes by it alone finds no elements
    // to release.
    EXPECT_EQ(actual, 0u);
}

// A visit reads the elements in place, under the vector's lock (no references taken), and
// answers what the visitor answers; a vector the platform did not make is left to GetMany.
TEST(Vector, VisitReadsTheElementsInPlaceAndOnlyOfThePlatformsVectors) {
    ObjectVector v = Numbers({10, 11, 12});
    // The answer starts as S_FALSE, not S_OK, so that the first visit can show the visitor's own
    // code coming back and not just some success.
    struct Seen {
        std::vector<int32_t> numbers;
        abi::HRESULT answer;
    } seen{{}, abi::S_FALSE};
    // The lambda captures nothing, so it converts to a plain function pointer and gets its state
    // through context. It calls nothing of the vector's, whose lock is held meanwhile.
    auto visit = [](void* context, abi::IInspectable* const* elements, uint32_t count) noexcept -> abi::HRESULT {
        auto& s = *static_cast<Seen*>(context);
        for (uint32_t i = 0; i < count; ++i) {
            abi::BoxPayload payload{};
            if (abi::PlatformReadBox(elements[i], &payload) == abi::S_OK) s.numbers.push_back(payload.int32);
        }
        return s.answer;
    };
    // The call wants the pointer that is the vector's IVector, only typed as IInspectable. The
    // view made below is refused although it belongs to the same vector.
    auto* vector = reinterpret_cast<abi::IInspectable*>(v.abi());
    EXPECT_EQ(abi::PlatformVisitVector(vector, visit, &seen), abi::S_FALSE);
    EXPECT_EQ(seen.numbers, (std::vector<int32_t>{10, 11, 12}));

    ObjectVector empty = Numbers({});
    // Cleared so that a number found from here on can only come from a call that should have
    // visited nothing.
    seen = {{}, abi::S_OK};
    EXPECT_EQ(abi::PlatformVisitVector(reinterpret_cast<abi::IInspectable*>(empty.abi()), visit, &seen), abi::S_OK);
    EXPECT_TRUE(seen.numbers.empty());

    Object notAVector = box_value(int32_t{7});
    EXPECT_EQ(abi::PlatformVisitVector(notAVector.abi(), visit, &seen), abi::E_NOTIMPL);
    com_ptr<abi::IVectorView<ElementAbi>> view;
    ASSERT_EQ(v.abi()->GetView(view.put()), abi::S_OK);
    EXPECT_EQ(abi::PlatformVisitVector(reinterpret_cast<abi::IInspectable*>(view.get()), visit, &seen), abi::E_NOTIMPL)
        << "only the vector's own IVector";
    EXPECT_EQ(abi::PlatformVisitVector(nullptr, visit, &seen), abi::E_POINTER);
    EXPECT_EQ(abi::PlatformVisitVector(vector, nullptr, &seen), abi::E_POINTER);
    // Covers the empty vector and all the refusals together: the visitor was given no element.
    EXPECT_TRUE(seen.numbers.empty());
}

// An append that takes the caller's reference leaves the vector holding exactly that one: the
// element goes with the vector's last reference, not before and not never. Handlers hear of it
// as of any append; a vector the platform did not make leaves the reference with the caller.
TEST(Vector, AnAppendTakingTheCallersReferenceHoldsExactlyThatOne) {
    abi::ModuleCounter counter{0};
    ObjectVector v = Numbers({1});
    std::vector<Change> changes;
    Record(v, changes);
    abi::IInspectable* probe = Platform::impl::MakeRaw<Probe>(&counter)->GetInspectable();  // its one reference
    // Once this succeeds the reference is the vector's, and probe is a bare pointer that keeps
    // nothing alive. It may be used only until RemoveAtEnd below.
    ASSERT_EQ(abi::PlatformAppendTaking(reinterpret_cast<abi::IInspectable*>(v.abi()), probe), abi::S_OK);
    EXPECT_EQ(v.Size(), 2u);
    EXPECT_EQ(v.GetAt(1).abi(), probe);
    // The one change names index 1, where the element went, and the handler already reads size 2.
    EXPECT_EQ(changes, (std::vector<Change>{{abi::CollectionChange::ItemInserted, 1, 2}}));
    EXPECT_EQ(Count(counter), 1);
    v.RemoveAtEnd();
    EXPECT_EQ(Count(counter), 0) << "the vector's reference was the only one";

    // kept owns its reference through all the refused calls, so this time the handle and not the
    // vector has to end the probe.
    Object kept = MakeProbe(&counter);
    Object notAVector = box_value(int32_t{7});
    EXPECT_EQ(abi::PlatformAppendTaking(notAVector.abi(), kept.abi()), abi::E_NOTIMPL);
    com_ptr<abi::IVectorView<ElementAbi>> view;
    ASSERT_EQ(v.abi()->GetView(view.put()), abi::S_OK);
    EXPECT_EQ(abi::PlatformAppendTaking(reinterpret_cast<abi::IInspectable*>(view.get()), kept.abi()), abi::E_NOTIMPL);
    EXPECT_EQ(abi::PlatformAppendTaking(nullptr, kept.abi()), abi::E_POINTER);
    // This drops what must be the last reference. Had a refused call added one, the count would
    // stay at 1; had one released it, the probe would have gone while kept still pointed to it.
    kept = nullptr;
    EXPECT_EQ(Count(counter), 0) << "a refused append leaves the reference with the caller";
}

TEST(Vector, PositionOutOfRangeFailsAndChangesNothing) {
    struct Case {
        const char* what;
        std::initializer_list<int32_t> start;
        std::function<void(ObjectVector&, const Object&)> call;
    };
    // The rows take the first bad position, the largest index and the empty vector. UINT32_MAX
    // catches a bound check that adds one to the index, since the sum wraps to 0. For InsertAt the
    // first bad position is 4 and not 3, because inserting at the size is allowed.
    const Case cases[] = {
        {"GetAt size", {1, 2, 3}, [](ObjectVector& v, const Object&) { v.GetAt(3); }},
        {"GetAt max", {1, 2, 3}, [](ObjectVector& v, const Object&) { v.GetAt(UINT32_MAX); }},
        {"GetAt empty", {}, [](ObjectVector& v, const Object&) { v.GetAt(0); }},
        {"SetAt size", {1, 2, 3}, [](ObjectVector& v, const Object& item) { v.SetAt(3, item); }},
        {"SetAt max", {1, 2, 3}, [](ObjectVector& v, const Object& item) { v.SetAt(UINT32_MAX, item); }},
        {"SetAt empty", {}, [](ObjectVector& v, const Object& item) { v.SetAt(0, item); }},
        {"InsertAt past size", {1, 2, 3}, [](ObjectVector& v, const Object& item) { v.InsertAt(4, item); }},
        {"InsertAt max", {1, 2, 3}, [](ObjectVector& v, const Object& item) { v.InsertAt(UINT32_MAX, item); }},
        {"InsertAt empty", {}, [](ObjectVector& v, const Object& item) { v.InsertAt(1, item); }},
        {"RemoveAt size", {1, 2, 3}, [](ObjectVector& v, const Object&) { v.RemoveAt(3); }},
        {"RemoveAt max", {1, 2, 3}, [](ObjectVector& v, const Object&) { v.RemoveAt(UINT32_MAX); }},
        {"RemoveAt empty", {}, [](ObjectVector& v, const Object&) { v.RemoveAt(0); }},
        {"RemoveAtEnd empty", {}, [](ObjectVector& v, const Object&) { v.RemoveAtEnd(); }},
    };
    for (const Case& c : cases) {
        // Each case gets a vector of its own, so a refusal that did change something cannot spoil
        // the next row.
        ObjectVector v = Numbers(c.start);
        std::vector<int32_t> before = Contents(v);
        std::vector<Change> changes;
        Record(v, changes);
        // Made outside the call so that its count can be read afterwards: 1 is the test's own
        // reference and nothing more.
        Object item = box_value(77);
        EXPECT_EQ(CodeOf([&] { c.call(v, item); }), abi::E_BOUNDS) << c.what;
        EXPECT_EQ(Contents(v), before) << c.what;
        EXPECT_TRUE(changes.empty()) << c.what;
        EXPECT_EQ(RefCount(item.abi()), 1u) << c.what << ": the rejected item kept a reference";
    }
}

TEST(Vector, NullOutPointersAreRejected) {
    // The vector holds one element, so the index and range below are good and the null pointer is
    // all that is wrong with a call.
    ObjectVector v = Numbers({1});
    ElementAbi item = nullptr;
    uint32_t n = 0;
    bool found = false;
    EXPECT_EQ(v.abi()->GetAt(0, nullptr), abi::E_POINTER);
    EXPECT_EQ(v.abi()->get_Size(nullptr), abi::E_POINTER);
    EXPECT_EQ(v.abi()->GetView(nullptr), abi::E_POINTER);
    EXPECT_EQ(v.abi()->IndexOf(item, nullptr, &found), abi::E_POINTER);
    EXPECT_EQ(v.abi()->IndexOf(item, &n, nullptr), abi::E_POINTER);
    EXPECT_EQ(v.abi()->GetMany(0, 1, nullptr, &n), abi::E_POINTER);
    EXPECT_EQ(v.abi()->GetMany(0, 1, &item, nullptr), abi::E_POINTER);
    // A count of 2 promises elements that a null array cannot give. The contents checked at the
    // end show that the refusal comes before the old elements are dropped.
    EXPECT_EQ(v.abi()->ReplaceAll(2, nullptr), abi::E_POINTER);
    auto iterable = Query<abi::IIterable<ElementAbi>>(v.abi(), abi::iid_v<abi::IIterable<ElementAbi>>);
    ASSERT_TRUE(iterable);
    EXPECT_EQ(iterable->First(nullptr), abi::E_POINTER);
    auto observable = Query<abi::IObservableVector<ElementAbi>>(v.abi(), abi::iid_v<abi::IObservableVector<ElementAbi>>);
    ASSERT_TRUE(observable);
    EXPECT_EQ(observable->add_VectorChanged(nullptr, nullptr), abi::E_POINTER);
    abi::IInspectable* made = nullptr;
    EXPECT_EQ(abi::PlatformCreateVector(nullptr, nullptr, &made), abi::E_POINTER);
    EXPECT_EQ(made, nullptr);
    // None of the refused calls may have touched the element.
    EXPECT_EQ(Contents(v), std::vector<int32_t>{1});
}

TEST(Vector, ElementsMayBeNull) {
    ObjectVector v = Numbers({kNull, 1});
    // From {null, 1} this insert moves the 1 to index 2, where SetAt then overwrites it; with the
    // Append the list is three nulls and a 5.
    v.InsertAt(1, nullptr);
    v.SetAt(2, nullptr);
    v.Append(box_value(5));
    EXPECT_EQ(Contents(v), (std::vector<int32_t>{kNull, kNull, kNull, 5}));
    EXPECT_EQ(v.GetAt(0), nullptr);
    uint32_t index = 99;
    // Null is looked up like any element, and the first of the three is the one reported.
    ASSERT_TRUE(v.IndexOf(nullptr, index));
    EXPECT_EQ(index, 0u);
    v.ReplaceAll({box_value(1), nullptr});
    ASSERT_TRUE(v.IndexOf(nullptr, index));
    EXPECT_EQ(index, 1u);
    // This replaces the only null left, so the next search has to miss.
    v.SetAt(1, box_value(2));
    EXPECT_FALSE(v.IndexOf(nullptr, index));
}

TEST(Vector, IndexOfComparesIdentity) {
    Object a = box_value(1), b = box_value(1), other = box_value(1);
    // a is in the vector twice, so index 0 shows that the first match counts. other has the same
    // value as both but was never added.
    ObjectVector v = ObjectVector::Make({a, b, a});
    uint32_t index = 99;
    ASSERT_TRUE(v.IndexOf(a, index));
    EXPECT_EQ(index, 0u);
    ASSERT_TRUE(v.IndexOf(b, index));
    EXPECT_EQ(index, 1u);
    EXPECT_FALSE(v.IndexOf(other, index)) << "an equal value is not the same object";
    // index held 1 from the search before, so the 0 shows that a miss writes it too. Callers must
    // go by the returned bool, since 0 is also a real position.
    EXPECT_EQ(index, 0u);

    // The same object reached through another of its interfaces is still found.
    com_ptr<abi::IStringable> bAsText = b.as<abi::IStringable>();
    // The two pointers have to differ or the search below would prove nothing: a comparison of
    // bare addresses would miss b.
    ASSERT_NE(static_cast<void*>(bAsText.get()), static_cast<void*>(b.abi()));
    bool found = false;
    ASSERT_EQ(v.abi()->IndexOf(bAsText.get(), &index, &found), abi::S_OK);
    EXPECT_TRUE(found);
    EXPECT_EQ(index, 1u);
}

TEST(Vector, EachChangeIsReportedWithItsKindAndIndex) {
    using K = abi::CollectionChange;
    struct Case {
        const char* what;
        std::function<void(ObjectVector&)> call;
        Change expected;  // on a vector holding {1, 2}
    };
    // Each change is reported once it is made, so sizeSeen is the new size. RemoveAtEnd on {1, 2}
    // names index 1, the place that is gone. Clear and ReplaceAll send a single Reset with index
    // 0, however many elements are involved, so a handler has to read the vector again.
    const Case cases[] = {
        {"Append", [](ObjectVector& v) { v.Append(box_value(3)); }, {K::ItemInserted, 2, 3}},
        {"InsertAt front", [](ObjectVector& v) { v.InsertAt(0, box_value(3)); }, {K::ItemInserted, 0, 3}},
        {"InsertAt size", [](ObjectVector& v) { v.InsertAt(2, box_value(3)); }, {K::ItemInserted, 2, 3}},
        {"SetAt", [](ObjectVector& v) { v.SetAt(1, box_value(3)); }, {K::ItemChanged, 1, 2}},
        {"RemoveAt", [](ObjectVector& v) { v.RemoveAt(0); }, {K::ItemRemoved, 0, 1}},
        {"RemoveAtEnd", [](ObjectVector& v) { v.RemoveAtEnd(); }, {K::ItemRemoved, 1, 1}},
        {"Clear", [](ObjectVector& v) { v.Clear(); }, {K::Reset, 0, 0}},
        {"ReplaceAll",
         [](ObjectVector& v) {
             v.ReplaceAll({box_value(7), box_value(8), box_value(9)});
         },
         {K::Reset, 0, 3}},
    };
    for (const Case& c : cases) {
        ObjectVector v = Numbers({1, 2});
        std::vector<Change> changes;
        Record(v, changes);
        c.call(v);
        // Compared with a list of exactly one change, so a second notice for the same call fails
        // as well.
        EXPECT_EQ(changes, std::vector<Change>{c.expected}) << c.what;
    }
}

TEST(Vector, RemovedHandlersHearNoMore) {
    ObjectVector v = ObjectVector::Make();
    std::vector<Change> first, second;
    abi::EventRegistrationToken t1 = Record(v, first);
    abi::EventRegistrationToken t2 = Record(v, second);
    EXPECT_NE(t1.value, t2.value);
    v.Append(box_value(1));
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(second.size(), 1u);

    // The same name adds when it is given a handler and removes when it is given a token. From
    // here first stays at 1 while second goes on to 2.
    v.VectorChanged(t1);
    v.Append(box_value(2));
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(second.size(), 2u);

    v.VectorChanged(t1);  // removing twice is harmless
    v.VectorChanged(t2);
    std::vector<Change> third;
    abi::EventRegistrationToken t3 = Record(v, third);
    // Values of removed tokens are not given out again. If t3 equalled t2, the stale removal below
    // would silence the new handler.
    EXPECT_NE(t3.value, t1.value);
    EXPECT_NE(t3.value, t2.value);
    v.VectorChanged(t2);  // a stale token does not remove the newer handler
    v.RemoveAtEnd();
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(second.size(), 2u);
    // third was added after both appends, so the RemoveAtEnd is the only change it hears.
    EXPECT_EQ(third.size(), 1u);
}

TEST(Vector, IteratesInOrder) {
    ObjectVector v = Numbers({1, kNull, 3});
    EXPECT_EQ(Contents(v), (std::vector<int32_t>{1, kNull, 3}));

    // The raw iterator is walked next, since the wrapper's range-for goes another way than First,
    // get_Current and MoveNext.
    auto iterable = Query<abi::IIterable<ElementAbi>>(v.abi(), abi::iid_v<abi::IIterable<ElementAbi>>);
    ASSERT_TRUE(iterable);
    com_ptr<abi::IIterator<ElementAbi>> it;
    ASSERT_EQ(iterable->First(it.put()), abi::S_OK);
    EXPECT_TRUE(Query<abi::IUnknown>(it.get(), abi::iid_v<abi::IIterator<ElementAbi>>));
    std::vector<Object> seen;
    bool has = false;
    // An iterator stands on the first element before any MoveNext, so HasCurrent has to be asked
    // first; over an empty vector it is false at once.
    ASSERT_EQ(it->get_HasCurrent(&has), abi::S_OK);
    while (has) {
        ElementAbi current = nullptr;
        ASSERT_EQ(it->get_Current(&current), abi::S_OK);
        // get_Current gives a reference, which the Object takes over. For the second element it
        // succeeds with null, so a null pointer does not mean the end.
        seen.push_back(Object(com_ptr<abi::IInspectable>::attach(current)));
        ASSERT_EQ(it->MoveNext(&has), abi::S_OK);
    }
    ASSERT_EQ(seen.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(seen[i], v.GetAt(i));
    // At the end MoveNext goes on succeeding and answers false, while get_Current is the call that
    // fails.
    EXPECT_EQ(it->MoveNext(&has), abi::S_OK);
    EXPECT_FALSE(has);
    ElementAbi current = nullptr;
    EXPECT_EQ(it->get_Current(&current), abi::E_BOUNDS);

    // GetMany takes the elements in chunks and moves the iterator past them.
    ASSERT_EQ(iterable->First(it.put()), abi::S_OK);
    ElementAbi chunk[2] = {};
    uint32_t actual = 0;
    std::vector<uint32_t> chunkSizes;
    // Three elements in chunks of two come as 2, then 1, then 0. The 0 ends the loop, so the body
    // has to run before the test.
    do {
        ASSERT_EQ(it->GetMany(2, chunk, &actual), abi::S_OK);
        // Each element that is not null came with a reference, which has to be given back here.
        for (uint32_t i = 0; i < actual; ++i)
            if (chunk[i]) chunk[i]->Release();
        chunkSizes.push_back(actual);
    } while (actual > 0);
    EXPECT_EQ(chunkSizes, (std::vector<uint32_t>{2, 1, 0}));
    ASSERT_EQ(it->get_HasCurrent(&has), abi::S_OK);
    EXPECT_FALSE(has);

    ObjectVector empty = ObjectVector::Make();
    auto emptyIterable = Query<abi::IIterable<ElementAbi>>(empty.abi(), abi::iid_v<abi::IIterable<ElementAbi>>);
    ASSERT_EQ(emptyIterable->First(it.put()), abi::S_OK);
    ASSERT_EQ(it->get_HasCurrent(&has), abi::S_OK);
    EXPECT_FALSE(has);
}

TEST(Vector, ViewIsALiveReadOnlyWindow) {
    ObjectVector v = Numbers({1, 2});
    com_ptr<abi::IVectorView<ElementAbi>> view;
    ASSERT_EQ(v.abi()->GetView(view.put()), abi::S_OK);
    // The view was taken when the size was 2, so the 3 read through it shows that it looks at the
    // vector itself and not at a copy.
    v.Append(box_value(3));
    uint32_t size = 0;
    ASSERT_EQ(view->get_Size(&size), abi::S_OK);
    EXPECT_EQ(size, 3u);
    ElementAbi item = nullptr;
    ASSERT_EQ(view->GetAt(2, &item), abi::S_OK);
    EXPECT_EQ(unbox_value<int32_t>(Object(com_ptr<abi::IInspectable>::attach(item))), 3);
    EXPECT_EQ(view->GetAt(3, &item), abi::E_BOUNDS);
    EXPECT_TRUE(Query<abi::IUnknown>(view.get(), abi::iid_v<abi::IVectorView<ElementAbi>>));
    EXPECT_TRUE(Query<abi::IUnknown>(view.get(), abi::iid_v<abi::IIterable<ElementAbi>>));
    // The view does not answer IVector, since whoever holds the view could change the vector
    // through it.
    EXPECT_FALSE(Query<abi::IUnknown>(view.get(), abi::iid_v<abi::IVector<ElementAbi>>));
}

TEST(Vector, AnswersTheInterfacesOfItsElementType) {
    ObjectVector v = ObjectVector::Make();
    EXPECT_EQ(Object(v).RuntimeClassName(), u"Platform.Collections.Vector");
    for (const abi::GUID& iid :
         {abi::iid_v<abi::IVector<ElementAbi>>, abi::iid_v<abi::IObservableVector<ElementAbi>>, abi::iid_v<abi::IIterable<ElementAbi>>,
          abi::IID_IInspectable, abi::IID_IUnknown, abi::IID_IWeakReferenceSource})
        EXPECT_TRUE(Query<abi::IUnknown>(v.abi(), iid)) << std::hex << iid.Data1;
    // Not the vector of plain IUnknown pointers: that would let anything be stored.
    EXPECT_FALSE(Query<abi::IUnknown>(v.abi(), abi::iid_v<abi::IVector<abi::IUnknown*>>));

    uint32_t count = 0;
    abi::GUID* iids = nullptr;
    ASSERT_EQ(v.abi()->GetIids(&count, &iids), abi::S_OK);
    std::vector<abi::GUID> listed(iids, iids + count);
    // GetIids allocates the array for the caller, so it is copied first and then freed with the
    // platform's own function.
    abi::PlatformFree(iids);
    // Only the three collection interfaces are listed. IUnknown, IInspectable and the weak
    // reference source are answered above but not named here.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0], abi::iid_v<abi::IVector<ElementAbi>>);
    EXPECT_EQ(listed[1], abi::iid_v<abi::IObservableVector<ElementAbi>>);
    EXPECT_EQ(listed[2], abi::iid_v<abi::IIterable<ElementAbi>>);

    // A vector made for another element type answers that type's ids only.
    com_ptr<abi::IInspectable> texts;
    // The counter may be null; such a vector counts in none of the test's counters.
    ASSERT_EQ(abi::PlatformCreateVector(&abi::IID_IStringable, nullptr, texts.put()), abi::S_OK);
    EXPECT_TRUE(Query<abi::IUnknown>(texts.get(), abi::iid_v<abi::IVector<abi::IStringable*>>));
    EXPECT_TRUE(Query<abi::IUnknown>(texts.get(), abi::iid_v<abi::IObservableVector<abi::IStringable*>>));
    EXPECT_FALSE(Query<abi::IUnknown>(texts.get(), abi::iid_v<abi::IVector<ElementAbi>>));
}

TEST(Vector, ConcurrentReadersAndWritersKeepItWhole) {
    ObjectVector v = ObjectVector::Make();
    std::atomic<int> events{0};
    v.VectorChanged([&events](ObjectVector, abi::CollectionChange, uint32_t) { events.fetch_add(1); });
    // Each writer removes only after all its own appends, and fewer than it made, so RemoveAtEnd
    // cannot meet an empty vector, however the threads interleave. An exception there would leave
    // the thread function and end the process.
    constexpr int kWriters = 4, kAppends = 1000, kRemovals = 500;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&] {
            for (int i = 0; i < kAppends; ++i) v.Append(box_value(i));
            for (int i = 0; i < kRemovals; ++i) v.RemoveAtEnd();
        });
    // Readers only count their failures; the check comes after the joins, on the test's own
    // thread.
    std::atomic<int> readFailures{0};
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&] {
            while (!done.load()) {
                uint32_t size = v.Size();
                // With size 0 the index size - 1 would wrap to UINT32_MAX, which reads nothing
                // useful.
                if (size == 0) continue;
                // Another thread may shrink the vector between the two calls.
                abi::HRESULT hr = CodeOf([&] { (void)unbox_value<int32_t>(v.GetAt(size - 1)); });
                // E_BOUNDS is a fair answer to a size that is already out of date; any other
                // failure means that the reader saw a vector in a broken state.
                if (hr != abi::S_OK && hr != abi::E_BOUNDS) readFailures.fetch_add(1);
                uint32_t index = 0;
                (void)v.IndexOf(box_value(0), index);
            }
        });
    // The writers are the first threads in the list and are joined first. The readers run until
    // done is set, so joining them before that would wait for ever.
    for (int w = 0; w < kWriters; ++w) threads[w].join();
    done.store(true);
    for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
    // 4 writers each leave 1000 - 500 elements, so 2000 remain.
    EXPECT_EQ(v.Size(), uint32_t{kWriters * (kAppends - kRemovals)});
    // 4 times 1500 changes make 6000 events: none was lost and none merged with another, even
    // under contention.
    EXPECT_EQ(events.load(), kWriters * (kAppends + kRemovals));
    EXPECT_EQ(readFailures.load(), 0);
}

TEST(Vector, WeakReferenceResolvesOnlyWhileAlive) {
    abi::ModuleCounter counter{0};
    com_ptr<abi::IInspectable> vector;
    ASSERT_EQ(abi::PlatformCreateVector(&abi::IID_IInspectable, &counter, vector.put()), abi::S_OK);
    EXPECT_EQ(Count(counter), 1);

    com_ptr<abi::IWeakReference> weak;
    ASSERT_EQ(vector.try_as<abi::IWeakReferenceSource>()->GetWeakReference(weak.put()), abi::S_OK);
    EXPECT_EQ(Count(counter), 2) << "the weak reference's block counts too";
    com_ptr<abi::IInspectable> resolved;
    // Resolving while the vector lives gives a new strong reference to the same object, through
    // the interface asked for.
    ASSERT_EQ(weak->Resolve(abi::iid_v<abi::IVector<ElementAbi>>, resolved.put()), abi::S_OK);
    ASSERT_TRUE(resolved);
    EXPECT_TRUE(Object(resolved) == Object(vector));
    // This strong reference has to go first, or the vector would live on past the next line and
    // the count would stay at 2.
    resolved = nullptr;

    vector = nullptr;
    // What is left is the weak reference's block; the vector itself has stopped counting.
    EXPECT_EQ(Count(counter), 1);
    // A target that is gone is a success with a null pointer, so callers have to look at the
    // pointer and not at the code.
    ASSERT_EQ(weak->Resolve(abi::iid_v<abi::IVector<ElementAbi>>, resolved.put()), abi::S_OK);
    EXPECT_FALSE(resolved);
    weak = nullptr;
    EXPECT_EQ(Count(counter), 0);
}

TEST(Vector, CountsItselfItsHelpersAndReleasesItsElements) {
    abi::ModuleCounter counter{0}, probes{0};
    {
        com_ptr<abi::IInspectable> made;
        ASSERT_EQ(abi::PlatformCreateVector(&abi::IID_IInspectable, &counter, made.put()), abi::S_OK);
        ObjectVector v(made.try_as<abi::IVector<ElementAbi>>());
        // v has its own reference by now. Dropping this one makes v the only owner, so that the
        // end of the scope really ends the vector.
        made = nullptr;
        EXPECT_EQ(Count(counter), 1);

        auto iterable = Query<abi::IIterable<ElementAbi>>(v.abi(), abi::iid_v<abi::IIterable<ElementAbi>>);
        com_ptr<abi::IIterator<ElementAbi>> it;
        ASSERT_EQ(iterable->First(it.put()), abi::S_OK);
        com_ptr<abi::IVectorView<ElementAbi>> view;
        ASSERT_EQ(v.abi()->GetView(view.put()), abi::S_OK);
        // The vector, its iterator and its view count one each, so a module with an iterator still
        // in use is not idle.
        EXPECT_EQ(Count(counter), 3);
        it = nullptr;
        view = nullptr;
        EXPECT_EQ(Count(counter), 1);

        // Four probes are appended and one is inserted, which makes 5. SetAt brings a sixth and
        // lets the replaced one go, and RemoveAt takes one more, which leaves 4.
        for (int i = 0; i < 4; ++i) v.Append(MakeProbe(&probes));
        v.InsertAt(0, MakeProbe(&probes));
        v.SetAt(1, MakeProbe(&probes));  // the replaced probe goes
        v.RemoveAt(2);
        EXPECT_EQ(Count(probes), 4);
        v.ReplaceAll({MakeProbe(&probes), MakeProbe(&probes)});
        // All four old probes are gone and the two new ones are held.
        EXPECT_EQ(Count(probes), 2);
        v.Append(MakeProbe(&probes));
        iterable = nullptr;
    }
    EXPECT_EQ(Count(probes), 0) << "the vector released its elements when it went";
    EXPECT_EQ(Count(counter), 0);
}

// Vectors of one element id made for many modules, and of two element ids for one, each count
// in their own module and answer their own element's ids, however their making interleaves
// (more modules than vectors keep track of without a lock).
TEST(Vector, EachVectorCountsInTheModuleItWasMadeForAndAnswersItsElement) {
    constexpr size_t kModules = 40;
    // Made at full size before any vector and not resized later, because each vector goes on
    // counting at the address it was given.
    std::vector<abi::ModuleCounter> counters(kModules, abi::ModuleCounter{0});
    std::vector<com_ptr<abi::IInspectable>> made;
    // The first round makes one vector of objects for each module and the second one of texts, so
    // those of module m are at m and kModules + m.
    for (int round = 0; round < 2; ++round)
        for (size_t m = 0; m < kModules; ++m) {
            const abi::GUID& element = round == 0 ? abi::IID_IInspectable : abi::IID_IStringable;
            ASSERT_EQ(abi::PlatformCreateVector(&element, &counters[m], made.emplace_back().put()), abi::S_OK);
        }
    for (size_t m = 0; m < kModules; ++m) {
        // One vector from each round counts here. Another sum would mean that a vector counts in
        // the module of its neighbour.
        EXPECT_EQ(Count(counters[m]), 2) << m;
        EXPECT_TRUE(Query<abi::IUnknown>(made[m].get(), abi::iid_v<abi::IVector<ElementAbi>>));
        EXPECT_TRUE(Query<abi::IUnknown>(made[kModules + m].get(), abi::iid_v<abi::IVector<abi::IStringable*>>));
        // The second round's vector for the same module must not answer the first round's element
        // type.
        EXPECT_FALSE(Query<abi::IUnknown>(made[kModules + m].get(), abi::iid_v<abi::IVector<ElementAbi>>));
    }
    made.clear();
    for (size_t m = 0; m < kModules; ++m) EXPECT_EQ(Count(counters[m]), 0) << m;
}

// A vector made full takes over the references it is given and is an ordinary vector after.
TEST(Vector, MadeFromElementsTakesOverTheirReferences) {
    abi::ModuleCounter counter{0}, probes{0};
    {
        Object first = MakeProbe(&probes), second = MakeProbe(&probes);
        abi::IInspectable* handed[] = {first.pointer().get(), nullptr, second.pointer().get()};
        for (abi::IInspectable* e : handed)
            if (e) e->AddRef();  // the references the vector takes over
        com_ptr<abi::IInspectable> made;
        ASSERT_EQ(abi::PlatformCreateVectorOf(&abi::IID_IInspectable, &counter, 3, handed, made.put()), abi::S_OK);
        // The addresses are compared because a caller may use the returned pointer as the IVector
        // without another query.
        EXPECT_EQ(static_cast<void*>(made.try_as<abi::IVector<ElementAbi>>().get()), static_cast<void*>(made.get()))
            << "handed out as its IVector";
        ObjectVector v(made.try_as<abi::IVector<ElementAbi>>());
        made = nullptr;
        EXPECT_EQ(Count(counter), 1);
        ASSERT_EQ(v.Size(), 3u);
        EXPECT_TRUE(v.GetAt(0) == first);
        EXPECT_FALSE(v.GetAt(1));
        EXPECT_TRUE(v.GetAt(2) == second);
        // The AddRef above became the vector's reference. A creation that added its own as well
        // would give 3 here and leak the element.
        EXPECT_EQ(RefCount(first.abi()), 2u) << "ours and the vector's";
        v.Append(MakeProbe(&probes));
        // Three elements, one appended and one removed make 3 again, and the removed one falls
        // back to the test's single reference.
        v.RemoveAt(0);
        EXPECT_EQ(v.Size(), 3u);
        EXPECT_EQ(RefCount(first.abi()), 1u);
    }
    EXPECT_EQ(Count(probes), 0);
    EXPECT_EQ(Count(counter), 0);

    com_ptr<abi::IInspectable> none;
    // With a count of 0 the array is not needed and may be null; with a count of 1, as below, a
    // null array is refused.
    EXPECT_EQ(abi::PlatformCreateVectorOf(&abi::IID_IInspectable, &counter, 0, nullptr, none.put()), abi::S_OK);
    EXPECT_TRUE(none);
    // Emptied before the failing calls, so that the pointer still being null after them shows that
    // nothing was made.
    none = nullptr;
    EXPECT_EQ(abi::PlatformCreateVectorOf(&abi::IID_IInspectable, &counter, 1, nullptr, none.put()), abi::E_POINTER);
    EXPECT_EQ(abi::PlatformCreateVectorOf(nullptr, &counter, 0, nullptr, none.put()), abi::E_POINTER);
    EXPECT_FALSE(none);
    EXPECT_EQ(Count(counter), 0);
}

// A vector made full keeps small lists in room of its own allocation and larger ones on the
// heap; every change behaves the same either way and no reference is lost or kept.
TEST(Vector, MadeFullBehavesAsAnyVectorThroughEveryChange) {
    // Small and large starting sizes, so that the same changes run on vectors that begin in either
    // kind of room.
    for (uint32_t made : {1u, 3u, 16u, 17u, 40u}) {
        SCOPED_TRACE(made);
        abi::ModuleCounter probes{0};
        // The model gets each change that the vector gets. It holds its own references, so the two
        // are compared by object and not by value.
        std::deque<Object> model;
        {
            std::vector<abi::IInspectable*> handed;
            for (uint32_t i = 0; i < made; ++i) {
                model.push_back(MakeProbe(&probes));
                handed.push_back(model.back().pointer().get());
                // The model's reference stays with the model; this one is for the vector to take
                // over, since the raw pointers in handed own nothing.
                handed.back()->AddRef();
            }
            com_ptr<abi::IInspectable> created;
            ASSERT_EQ(abi::PlatformCreateVectorOf(&abi::IID_IInspectable, nullptr, made, handed.data(), created.put()), abi::S_OK);
            ObjectVector v(created.try_as<abi::IVector<ElementAbi>>());
            auto same = [&] {
                // A failed ASSERT leaves only this lambda, which keeps the loop below from reading
                // past the vector; the test itself goes on.
                ASSERT_EQ(v.Size(), model.size());
                for (uint32_t i = 0; i < model.size(); ++i) EXPECT_TRUE(v.GetAt(i) == model[i]) << i;
            };
            for (int round = 0; round < 20; ++round) {  // grows well past any room
                Object added = MakeProbe(&probes);
                // Index 1 is valid even for the vector made with one element, where it equals the
                // size and so appends.
                v.InsertAt(1, added);
                model.insert(model.begin() + 1, added);
            }
            same();
            v.RemoveAt(0);
            model.erase(model.begin());
            v.RemoveAtEnd();
            model.pop_back();
            Object replacement = MakeProbe(&probes);
            // Index 2 is there for each starting size: made with one element, the vector has 21
            // after the inserts and 19 after the two removals.
            v.SetAt(2, replacement);
            model[2] = replacement;
            same();
            v.Clear();
            model.clear();
            same();
            v.ReplaceAll({MakeProbe(&probes), MakeProbe(&probes)});
            // The new probes were not kept, so the model is filled from the vector. The check
            // after it shows the size and that repeated reads give the same objects.
            model = {v.GetAt(0), v.GetAt(1)};
            same();
        }
        // The vector is gone, and the model holds the last two probes. Any probe that still counts
        // after this was leaked by the vector.
        model.clear();
        EXPECT_EQ(Count(probes), 0);
    }
}

std::vector<Object> MakeProbes(uint32_t count, abi::ModuleCounter* owner) {
    std::vector<Object> made;
    for (uint32_t i = 0; i < count; ++i) made.push_back(MakeProbe(owner));
    return made;
}

// A reference to each, for a callee that takes them over.
std::vector<abi::IInspectable*> HandedOver(const std::vector<Object>& objects) {
    std::vector<abi::IInspectable*> handed;
    for (const Object& object : objects) {
        handed.push_back(object.pointer().get());
        // The objects must not be null here. Each added reference is lost unless the callee takes
        // it, so the list should go to one successful call only.
        handed.back()->AddRef();
    }
    return handed;
}

// A vector made in a caller's block lives there, with its room, and ends its hold on the block
// once it is gone; on a bad place nothing is made and the references stay the caller's.
TEST(Vector, MadeInABlockReleasesTheBlockOnceWhenGone) {
    using Block = MorvaneTest::RecordingBlock<512>;
    // From an empty vector to one larger than 16, each placed in a fresh block, so that each
    // release is counted from zero.
    for (uint32_t count : {0u, 5u, 16u, 17u}) {
        SCOPED_TRACE(count);
        abi::ModuleCounter counter{0}, probes{0};
        Block block;
        // The creating call is given an offset but no size of the room, so the caller has to make
        // sure that the vector fits.
        ASSERT_LE(abi::PlatformVectorSize(count), sizeof(block.room));
        EXPECT_EQ(abi::PlatformVectorSize(count) % 8, 0u);
        // kept holds references of the test's own, so the elements can still be compared after the
        // handed ones have become the vector's.
        std::vector<Object> kept = MakeProbes(count, &probes);
        std::vector<abi::IInspectable*> handed = HandedOver(kept);
        const uint32_t offset = Block::RoomOffset();
        com_ptr<abi::IInspectable> made;
        ASSERT_EQ(abi::PlatformCreateVectorOfIn(&block.header, offset, &abi::IID_IInspectable, &counter, count, handed.data(), made.put()),
                  abi::S_OK);
        // The object begins exactly at the offset given, so a caller can work out where it lies.
        EXPECT_EQ(static_cast<const void*>(made.get()), static_cast<const void*>(block.room));
        ObjectVector v(made.try_as<abi::IVector<ElementAbi>>());
        made = nullptr;
        ASSERT_EQ(v.Size(), count);
        for (uint32_t i = 0; i < count; ++i) EXPECT_TRUE(v.GetAt(i) == kept[i]);
        v.Append(MakeProbe(&probes));  // past any room
        EXPECT_EQ(Count(counter), 1);
        // made is already empty, so this drops the last reference. The vector ends, gives up its
        // elements and releases the block, which is checked to happen once.
        v = ObjectVector(nullptr);
        EXPECT_EQ(block.released, 1);
        EXPECT_EQ(Count(counter), 0);
        // The test's own references go last. The count reaches 0 only if the vector released both
        // the elements it took over and the one appended later.
        kept.clear();
        EXPECT_EQ(Count(probes), 0) << "the vector gave back every reference";
    }

    Block block;
    // A null element is allowed, so the array itself is good input, and only the place or a
    // pointer is wrong in the calls below.
    abi::IInspectable* none[1] = {nullptr};
    com_ptr<abi::IInspectable> made;
    // Offset 0 is the header itself, and 12 is past it but not a multiple of 8.
    EXPECT_EQ(abi::PlatformCreateVectorOfIn(&block.header, 0, &abi::IID_IInspectable, nullptr, 1, none, made.put()), abi::E_INVALIDARG);
    EXPECT_EQ(abi::PlatformCreateVectorOfIn(&block.header, 12, &abi::IID_IInspectable, nullptr, 1, none, made.put()), abi::E_INVALIDARG);
    EXPECT_EQ(abi::PlatformCreateVectorOfIn(nullptr, 8, &abi::IID_IInspectable, nullptr, 1, none, made.put()), abi::E_POINTER);
    EXPECT_EQ(abi::PlatformCreateVectorOfIn(&block.header, 8, &abi::IID_IInspectable, nullptr, 1, nullptr, made.put()), abi::E_POINTER);
    EXPECT_FALSE(made);
    // A refused call never had a hold on the block, so it must not release one either.
    EXPECT_EQ(block.released, 0);
}

}  // namespace

// ---- iterators and the standard algorithms ----

static_assert(std::random_access_iterator<ObjectVector::iterator>);
static_assert(std::ranges::random_access_range<ObjectVector>);
// The size is known without walking the elements, which std::ranges::distance makes use of.
static_assert(std::ranges::sized_range<ObjectVector>);
// Iterators may outlive the range they came from. Without this, std::ranges::find_if on a
// temporary vector would return std::ranges::dangling instead of an iterator.
static_assert(std::ranges::borrowed_range<ObjectVector>);
// The legacy algorithms (std::prev, std::advance, std::reverse_iterator) go by this category.
static_assert(std::is_same_v<std::iterator_traits<ObjectVector::iterator>::iterator_category, std::random_access_iterator_tag>);

TEST(VectorIterator, StandardAlgorithmsAndConstructorsWork) {
    ObjectVector v = Numbers({5, 1, 4, 1, 3});
    auto isOne = [](const Object& o) { return unbox_value<int32_t>(o) == 1; };
    EXPECT_EQ(std::count_if(v.begin(), v.end(), isOne), 2);
    EXPECT_EQ(std::ranges::count_if(v, isOne), 2);
    EXPECT_EQ(std::ranges::distance(v), 5);
    std::vector<Object> copied(v.begin(), v.end());
    ASSERT_EQ(copied.size(), 5u);
    EXPECT_EQ(copied[2], v.GetAt(2)) << "the same box objects, in order";

    auto found = std::ranges::find_if(v, [](const Object& o) { return unbox_value<int32_t>(o) == 4; });
    // In {5, 1, 4, 1, 3} the 4 is at index 2, so found[1] on the next line is the 1 at index 3.
    EXPECT_EQ(found - v.begin(), 2);
    EXPECT_EQ(unbox_value<int32_t>(found[1]), 1) << "indexing from an iterator";
    std::vector<int32_t> backwards;
    // end stands past the last element, so the step back has to come before the read. The loop
    // stops once begin itself has been read.
    for (auto it = v.end(); it != v.begin();) backwards.push_back(unbox_value<int32_t>(*--it));
    EXPECT_EQ(backwards, (std::vector<int32_t>{3, 1, 4, 1, 5}));
    std::vector<int32_t> doubled;
    // The last two elements are 1 and 3, which double to 2 and 6.
    std::ranges::transform(v.end() - 2, v.end(), std::back_inserter(doubled), [](const Object& o) { return 2 * unbox_value<int32_t>(o); });
    EXPECT_EQ(doubled, (std::vector<int32_t>{2, 6}));
    auto it = v.begin();
    EXPECT_EQ(unbox_value<int32_t>(*it++), 5) << "postfix ++ gives the old position";
    EXPECT_EQ(unbox_value<int32_t>(*it), 1);
    EXPECT_LT(v.begin(), it);
    EXPECT_EQ((v.begin() + 3) - 3, v.begin());
}

TEST(VectorIterator, HoldsItsOwnReferenceToTheVector) {
    // Default-made iterators belong to no vector; all they have to do is take an assignment.
    ObjectVector::iterator first, last;
    {
        ObjectVector temporary = Numbers({7, 8});
        first = temporary.begin();
        last = temporary.end();
    }  // the only handle is gone; the iterators keep the vector alive
    // The distance and the element can only be right if the vector still exists, as each of these
    // iterators holds a reference.
    EXPECT_EQ(last - first, 2);
    EXPECT_EQ(unbox_value<int32_t>(first[1]), 8);
    auto found = std::ranges::find_if(Numbers({1, 2, 3}), [](const Object& o) { return unbox_value<int32_t>(o) == 3; });
    EXPECT_EQ(unbox_value<int32_t>(*found), 3) << "an iterator into a temporary vector does not dangle";
}

// Orders boxed numbers, and boxed numbers against plain ones, as the search algorithms ask.
struct ByNumber {
    // The algorithms ask in different orders: is_sorted compares two elements, lower_bound an
    // element with the value, upper_bound the value with an element. equal_range needs both mixed
    // forms.
    bool operator()(const Object& a, const Object& b) const { return unbox_value<int32_t>(a) < unbox_value<int32_t>(b); }
    bool operator()(const Object& a, int32_t b) const { return unbox_value<int32_t>(a) < b; }
    bool operator()(int32_t a, const Object& b) const { return a < unbox_value<int32_t>(b); }
};

// A sorted vector read through the iterator by the standard algorithms that move backwards or
// jump: they go by the legacy category, and one that took the iterator for a forward-only one
// steps a negative count forwards for ever, so a watchdog turns that into a failure.
TEST(VectorIterator, AlgorithmsThatStepBackOrJumpReadTheRightElements) {
    MorvaneTest::Watchdog watchdog("the iterator algorithms");
    using Results = std::vector<int64_t>;
    using It = ObjectVector::iterator;
    // Widened to 64 bits so that element values, iterator differences and bools all fit the one
    // Results list.
    auto value = [](const Object& o) -> int64_t { return unbox_value<int32_t>(o); };
    const ByNumber less;
    auto values = [&](auto first, auto last) {
        Results out;
        for (; first != last; ++first) out.push_back(value(*first));
        return out;
    };
    struct Case {
        const char* what;
        std::function<Results(const ObjectVector&)> run;
        Results expected;  // on the vector {1, 3, 3, 5, 8, 13}
    };
    const Case cases[] = {
        {"std::prev of end", [&](const ObjectVector& v) { return Results{value(*std::prev(v.end()))}; }, {13}},
        {"std::prev by 3", [&](const ObjectVector& v) { return Results{value(*std::prev(v.end(), 3))}; }, {5}},
        {"std::next by -2", [&](const ObjectVector& v) { return Results{value(*std::next(v.end(), -2))}; }, {8}},
        {"std::advance by -4 and by 3",
         [&](const ObjectVector& v) {
             // From end, position 6, four steps back give index 2, a 3. Three steps on give index
             // 5, the 13.
             It it = v.end();
             std::advance(it, -4);
             Results out{value(*it), it - v.begin()};
             std::advance(it, 3);
             out.push_back(value(*it));
             return out;
         },
         {3, 2, 13}},
        {"std::distance both ways",
         [](const ObjectVector& v) {
             // Measuring from end to begin is allowed for random-access iterators only, and gives
             // -6 instead of walking off the end.
             return Results{std::distance(v.begin(), v.end()), std::distance(v.end(), v.begin()), std::distance(v.end(), v.end())};
         },
         {6, -6, 0}},
        {"std::reverse_iterator",
         [&](const ObjectVector& v) {
             std::reverse_iterator<It> first(v.end()), last(v.begin());
             Results out = values(first, last);
             // After the reversed elements come first[1], which is 8, the length 6 by subtraction
             // and again by std::distance, and the 1 just before the reversed end.
             out.insert(out.end(), {value(first[1]), last - first, std::distance(first, last), value(*std::prev(last))});
             return out;
         },
         {13, 8, 5, 3, 3, 1, 8, 6, 6, 1}},
        {"the last 3 found backwards",
         [&](const ObjectVector& v) {
             auto found = std::find_if(std::make_reverse_iterator(v.end()), std::make_reverse_iterator(v.begin()),
                                       [&](const Object& o) { return value(o) == 3; });
             // base() stands one place after the element found. The backward search meets the
             // later 3, at index 2, with base at 3, so 1 is taken off.
             return Results{found.base() - 1 - v.begin()};
         },
         {2}},
// clang 14 cannot compile libstdc++'s range adaptors, over a std::vector's iterators neither.
#if !(defined(__clang__) && __clang_major__ < 15 && defined(__GLIBCXX__))
        {"std::ranges::reverse_view",
         [&](const ObjectVector& v) {
             auto reversed = std::views::reverse(v);
             return values(reversed.begin(), reversed.end());
         },
         {13, 8, 5, 3, 3, 1}},
#endif
        {"lower_bound, upper_bound, equal_range",
         [&](const ObjectVector& v) {
             // The two 3s are at indexes 1 and 2, so the range found runs from 1 to 3. A search
             // for 0 gives 0, and one for 14 gives 6, the size, which is end.
             auto [from, to] = std::equal_range(v.begin(), v.end(), 3, less);
             return Results{std::lower_bound(v.begin(), v.end(), 3, less) - v.begin(),
                            std::upper_bound(v.begin(), v.end(), 3, less) - v.begin(),
                            std::lower_bound(v.begin(), v.end(), 0, less) - v.begin(),
                            std::lower_bound(v.begin(), v.end(), 14, less) - v.begin(),
                            from - v.begin(),
                            to - v.begin()};
         },
         {1, 3, 0, 6, 1, 3}},
        {"binary_search and is_sorted",
         [&](const ObjectVector& v) {
             // The bools are stored as 1 and 0: 8 is in the vector, 4 is not, and the order is
             // right.
             return Results{std::binary_search(v.begin(), v.end(), 8, less), std::binary_search(v.begin(), v.end(), 4, less),
                            std::is_sorted(v.begin(), v.end(), less)};
         },
         {1, 0, 1}},
        {"std::ranges::lower_bound by a projection",
         [&](const ObjectVector& v) { return Results{std::ranges::lower_bound(v, 8, {}, value) - v.begin()}; },
         {4}},
    };
    ObjectVector sorted = Numbers({1, 3, 3, 5, 8, 13});
    for (const Case& c : cases) EXPECT_EQ(c.run(sorted), c.expected) << c.what;

    // Without elements begin and end are the same position, and no algorithm may read anything.
    ObjectVector empty = Numbers({});
    EXPECT_EQ(std::distance(empty.end(), empty.begin()), 0);
    EXPECT_EQ(std::lower_bound(empty.begin(), empty.end(), 1, less), empty.end());
    EXPECT_EQ(std::make_reverse_iterator(empty.end()), std::make_reverse_iterator(empty.begin()));
}

// Every operation a legacy random-access iterator has, with negative offsets too.
TEST(VectorIterator, ArithmeticAndComparisonsAreThoseOfPositions) {
    ObjectVector v = Numbers({1, 3, 3, 5, 8, 13});
    const ObjectVector::iterator first = v.begin(), last = v.end();
    EXPECT_EQ(unbox_value<int32_t>(last[-1]), 13) << "indexing back from end";
    // Position 4 less 2 is index 2, the second 3.
    EXPECT_EQ(unbox_value<int32_t>((first + 4)[-2]), 3);
    EXPECT_EQ(unbox_value<int32_t>(*(2 + first)), 3) << "n + it";
    EXPECT_EQ(unbox_value<int32_t>(*(last - 2)), 8);
    EXPECT_EQ(unbox_value<int32_t>(*(first + 5 + -1)), 8);
    ObjectVector::iterator it = last;
    it -= 3;
    EXPECT_EQ(unbox_value<int32_t>(*it), 5);
    // Subtracting a negative count moves forward: from index 3 to index 5, the 13. The next step,
    // adding -5, comes back to the start.
    it -= -2;
    EXPECT_EQ(unbox_value<int32_t>(*it), 13);
    it += -5;
    EXPECT_EQ(it, first);
    EXPECT_EQ(first - last, -6);
    EXPECT_EQ(last - first, 6);
    it = first + 4;
    // The read is of the old position, index 4, and the iterator then stands on index 3, the 5.
    EXPECT_EQ(unbox_value<int32_t>(*it--), 8) << "postfix -- gives the old position";
    EXPECT_EQ(unbox_value<int32_t>(*it), 5);
    EXPECT_TRUE(first < last && first <= last && last > first && last >= first && first != last);
    EXPECT_FALSE(last < first || last <= first || first > last || first >= last);
    // Equal positions satisfy <= and >= but not <, as the sorting and searching algorithms require
    // of an order.
    EXPECT_TRUE(first <= first && first >= first && !(first < first));
}

TEST(VectorOf, BoxesEachArgumentAndKeepsObjects) {
    Object existing = box_value(2.5);
    // Each argument takes its own way into the vector: plain values are boxed by their type,
    // existing goes in as the object it is, and the empty Object becomes a null element that still
    // counts in the size of 6.
    ObjectVector v = ObjectVector::Of(40, int64_t{1} << 40, u"Ada", true, existing, Object());
    ASSERT_EQ(v.Size(), 6u);
    EXPECT_EQ(Platform::type_code(v.GetAt(0)), Platform::TypeCode::Int32);
    // 2 to the 40th does not fit in 32 bits, so this also shows that the value was not narrowed on
    // its way into the box.
    EXPECT_EQ(unbox_value<int64_t>(v.GetAt(1)), int64_t{1} << 40);
    EXPECT_EQ(unbox_value<String>(v.GetAt(2)), u"Ada");
    EXPECT_TRUE(unbox_value<bool>(v.GetAt(3)));
    EXPECT_EQ(v.GetAt(4), existing) << "an Object is appended as it is, not boxed again";
    EXPECT_FALSE(v.GetAt(5));
    // Without arguments the result is a real vector of size 0, which can be asked for its size.
    EXPECT_EQ(ObjectVector::Of().Size(), 0u);
}
