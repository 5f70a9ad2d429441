// New states as the generic API makes them: the state, its vector and a value per member in
// one block of row memory, which goes back only when the last of those objects is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Object.h"
#include "base/Vectors.h"
#include "metadata/MetadataClass.h"
#include "records/PersistentState.h"
#include "records/PersistentValue.h"
#include "records/RowMemory.h"
#include "support/Hresult.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

namespace impl = MorvaneData::Storage::impl;
namespace abi = MorvaneData::Storage::abi;
using impl::PersistentState;
using impl::RowMemory;
using Platform::com_ptr;
using Platform::String;
namespace pabi = Platform::abi;

// The members are named M0, M1 and so on, and differ in nothing else. The tests use the count to
// set how many values a new state has room for in its block.
com_ptr<impl::MetadataClass> ClassOf(uint32_t memberCount) {
    auto made = com_ptr<impl::MetadataClass>::attach(new impl::MetadataClass(String(u"Thing")));
    for (uint32_t i = 0; i < memberCount; ++i)
        made->AddMember(String(u"System.Int32"), String::FromUtf8("M" + std::to_string(i)), false, false, false);
    return made;
}

// A failed get_Value is recorded but does not stop the helper, so the unboxing after it still
// runs.
int32_t IntOf(abi::IPersistentValue* value) {
    com_ptr<pabi::IInspectable> box;
    EXPECT_EQ(value->get_Value(box.put()), pabi::S_OK);
    return Platform::unbox_value<int32_t>(Platform::Object(std::move(box)));
}

// Each test starts and ends with no row memory kept, whatever ran before it in this process.
class NewState : public testing::Test {
protected:
    void SetUp() override { RowMemory::Trim(); }
    void TearDown() override { RowMemory::Trim(); }
};

TEST_F(NewState, ItsBlockGoesBackWithTheLastOfItsObjectsAndServesTheNextState) {
    com_ptr<impl::MetadataClass> thing = ClassOf(2);
    com_ptr<PersistentState> state = PersistentState::MakeNew(thing.get());
    // The member indexes come out as 0, 1, 0, so the third value has a valid member but exceeds
    // the room for two. It alone carries the flag, which is checked at the end.
    for (int32_t i = 0; i < 3; ++i) state->AppendValue(i % 2, i == 2, Platform::box_value(i).abi());  // the third has no room
    com_ptr<abi::IPersistentValue> first = impl::ElementAt(state->Values().get(), 0);
    com_ptr<abi::IPersistentValue> beyond = impl::ElementAt(state->Values().get(), 2);
    // Kept only to compare addresses later; it is not dereferenced once the state is gone.
    PersistentState* const address = state.get();

    state = nullptr;
    EXPECT_EQ(RowMemory::KeptBytes(), 0u) << "a value placed in the block still holds it";
    EXPECT_EQ(IntOf(first.get()), 0);
    first = nullptr;
    // The value beyond the room is still held here, so a block that goes back now cannot contain
    // it.
    EXPECT_GT(RowMemory::KeptBytes(), 0u) << "the value beyond the room was made alone";
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_TRUE(__asan_address_is_poisoned(address)) << "a freed state is out of bounds";
#endif
    EXPECT_EQ(IntOf(beyond.get()), 2);
    bool flag = false;
    EXPECT_EQ(beyond->get_Flag(&flag), pabi::S_OK);
    EXPECT_TRUE(flag);

    com_ptr<PersistentState> next = PersistentState::MakeNew(thing.get());
    // KeptBytes falls to zero again below because the only kept block has been taken for this
    // state.
    EXPECT_EQ(next.get(), address) << "the kept block is used again";
    EXPECT_EQ(RowMemory::KeptBytes(), 0u);
    EXPECT_EQ(impl::SizeOf(next->Values().get()), 0u);
}

// Failures take no slot, and values appended to a vector the application put in go there.
TEST_F(NewState, FailuresTakeNoSlotAndAReplacedVectorGetsTheValues) {
    com_ptr<impl::MetadataClass> thing = ClassOf(2);
    com_ptr<PersistentState> state = PersistentState::MakeNew(thing.get());
    // Index 2 is one past the last of the two members.
    EXPECT_HRESULT(pabi::E_BOUNDS, state->AppendValue(2, false, nullptr));
    state->Values(nullptr);
    EXPECT_HRESULT(pabi::E_BOUNDS, state->AppendValue(0, false, nullptr));

    com_ptr<impl::ValueVector> replaced = impl::MakeVector<abi::IPersistentValue>();
    state->Values(replaced.get());
    // Four values compete for two places. Had the two failures above each used up a place, all
    // four would be made alone, and the block would already go back with the state below.
    for (int32_t i = 0; i < 4; ++i) state->AppendValue(1, false, Platform::box_value(i).abi());
    ASSERT_EQ(impl::SizeOf(replaced.get()), 4u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(IntOf(impl::ElementAt(replaced.get(), i).get()), static_cast<int32_t>(i));
    state = nullptr;
    EXPECT_EQ(RowMemory::KeptBytes(), 0u) << "the replaced vector holds the values placed in the block";
    replaced = nullptr;
    EXPECT_GT(RowMemory::KeptBytes(), 0u);
}

TEST_F(NewState, ThreadsAppendingToOneStateEachGetAValueOfTheirOwn) {
    constexpr int kThreads = 4;
    constexpr int kEach = 8;
    com_ptr<impl::MetadataClass> thing = ClassOf(PersistentState::kValueRoom);
    com_ptr<PersistentState> state = PersistentState::MakeNew(thing.get());
    // Holds the threads until all four have started, so that their appends overlap.
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            // Gives every append its own number from 0 to 31: thread 2 at its fourth append boxes
            // 2 * 8 + 3 = 19.
            for (int i = 0; i < kEach; ++i) state->AppendValue(0, false, Platform::box_value(t * kEach + i).abi());
        });
    for (std::thread& thread : threads) thread.join();

    com_ptr<impl::ValueVector> values = state->Values();
    ASSERT_EQ(impl::SizeOf(values.get()), uint32_t{kThreads * kEach});
    std::vector<bool> seen(kThreads * kEach);
    // A value seen twice sets the same entry again and leaves another one false, so the count
    // below falls short of 32. A number outside the range makes at() throw.
    for (uint32_t i = 0; i < kThreads * kEach; ++i) seen.at(IntOf(impl::ElementAt(values.get(), i).get())) = true;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kThreads * kEach) << "every value once, none overwritten";
}

}  // namespace
