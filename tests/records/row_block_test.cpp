// The objects of a row block on the component's internals: each finds its block from wherever it
// sits (a class may have thousands of members), its reference word counts right beside the
// place it keeps there, weak references keep the place and count in the module, and a value's
// box, member and flag, which share two words, change apart and safely across threads.
#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "Platform/Object.h"
#include "metadata/MetadataClass.h"
#include "records/RowBlock.h"
#include "records/RowMemory.h"

namespace {

namespace impl = MorvaneData::Storage::impl;
namespace abi = MorvaneData::Storage::abi;
namespace pabi = Platform::abi;
using impl::PersistentValue;
using impl::RowMemory;
using Platform::com_ptr;
using Platform::String;

long ModuleObjects() { return Platform::impl::ModuleCount(Platform::impl::CurrentModule()); }

uint32_t References(pabi::IUnknown* object) {
    object->AddRef();
    return object->Release();
}

com_ptr<pabi::IWeakReference> WeakOf(pabi::IInspectable* object) {
    com_ptr<pabi::IWeakReferenceSource> source;
    EXPECT_EQ(object->QueryInterface(pabi::IID_IWeakReferenceSource, source.put_void()), pabi::S_OK);
    com_ptr<pabi::IWeakReference> weak;
    EXPECT_EQ(source->GetWeakReference(weak.put()), pabi::S_OK);
    return weak;
}

bool Resolves(pabi::IWeakReference* weak) {
    com_ptr<pabi::IInspectable> object;
    EXPECT_EQ(weak->Resolve(pabi::IID_IInspectable, object.put()), pabi::S_OK);
    return static_cast<bool>(object);
}

com_ptr<impl::MetadataMember> MemberNamed(const char* name) {
    return com_ptr<impl::MetadataMember>::attach(
        new impl::MetadataMember(String(u"System.Int32"), String::FromUtf8(name), false, false, false));
}

// Each test starts and ends with no row memory kept, whatever ran before it in this process.
class RowBlockTest : public testing::Test {
protected:
    void SetUp() override { RowMemory::Trim(); }
    void TearDown() override { RowMemory::Trim(); }
};

// The block counts once in the module and goes with the last of its values, released in an
// order that is neither the one they were placed in nor its reverse; the last of 3,000 values
// sits about 96 KiB into its block, well past what 16 bits could say.
TEST_F(RowBlockTest, EveryValueFindsItsBlockWhereverItSits) {
    for (uint32_t count : {1u, 16u, 3000u}) {
        SCOPED_TRACE(count);
        const long before = ModuleObjects();
        std::vector<com_ptr<PersistentValue>> values;
        {
            RowMemory::Reserve reserve;
            impl::RowBlockMaker block(count, 0, count, reserve);
            for (uint32_t i = 0; i < count; ++i) values.push_back(com_ptr<PersistentValue>::attach(block.PlaceValue(i)));
        }
        EXPECT_EQ(ModuleObjects(), before + 1) << "the values count through their block";
        EXPECT_EQ(References(values.back().get()), 1u) << "the count beside the place";
        // A step prime to every count visits each value once, in no order of placing.
        for (uint32_t k = 0; k + 1 < count; ++k) values[(k * 7919u) % count] = nullptr;
        EXPECT_EQ(ModuleObjects(), before + 1);
        values[((count - 1) * 7919u) % count] = nullptr;
        EXPECT_EQ(ModuleObjects(), before) << "the last value freed the block";
    }
}

// A weak reference moves the count, and with it the place, into a weak block: the object's
// counts and its release still work, and the weak block counts in the module until it goes.
TEST_F(RowBlockTest, AWeakReferenceKeepsThePlaceAndCountsInTheModule) {
    for (uint32_t index : {0u, 2999u}) {
        SCOPED_TRACE(index);
        const long before = ModuleObjects();
        com_ptr<PersistentValue> value;
        {
            RowMemory::Reserve reserve;
            impl::RowBlockMaker block(index + 1, 0, 1, reserve);
            value = com_ptr<PersistentValue>::attach(block.PlaceValue(index));
        }
        com_ptr<pabi::IWeakReference> weak = WeakOf(value->GetInspectable());
        EXPECT_EQ(ModuleObjects(), before + 2) << "the block and the weak block";
        EXPECT_EQ(References(value.get()), 1u);
        EXPECT_TRUE(Resolves(weak.get()));
        value = nullptr;
        EXPECT_EQ(ModuleObjects(), before + 1) << "the block went with the value";
        EXPECT_FALSE(Resolves(weak.get()));
        weak = nullptr;
        EXPECT_EQ(ModuleObjects(), before);
    }

    const long before = ModuleObjects();
    auto alone = com_ptr<PersistentValue>::attach(new PersistentValue());
    com_ptr<pabi::IWeakReference> weak = WeakOf(alone->GetInspectable());
    EXPECT_EQ(ModuleObjects(), before + 2) << "a value made alone counts itself, and its weak block";
    alone = nullptr;
    weak = nullptr;
    EXPECT_EQ(ModuleObjects(), before);
}

TEST(ValueFields, TheFlagTheMemberAndTheBoxChangeApart) {
    com_ptr<impl::MetadataMember> first = MemberNamed("First"), second = MemberNamed("Second");
    Platform::Object box = Platform::box_value(int32_t{7});
    auto value = com_ptr<PersistentValue>::attach(new PersistentValue(first.get(), true, box.abi()));
    value->Member(second.get());
    EXPECT_TRUE(value->Flag()) << "a new member kept the flag";
    value->Flag(false);
    EXPECT_EQ(value->Member().get(), static_cast<abi::IMetadataMember*>(second.get())) << "the flag left the member alone";
    value->Value(nullptr);
    value->Flag(true);
    EXPECT_FALSE(value->Value());
    EXPECT_EQ(value->Member().get(), static_cast<abi::IMetadataMember*>(second.get()));
    EXPECT_EQ(References(first.get()), 1u) << "the replaced member was released";
    value->Member(nullptr);
    EXPECT_TRUE(value->Flag());
}

// Another thread changes the member and the box of a value between Peek's loads (the test hook
// runs there, on the reading thread, as the other thread would): whatever the order of the
// changes, Peek hands its reader a member and a box that were in the value together. Each case
// is the sequence of changes, as (member, box) indexes; the value starts as (0, 0).
struct PeekChange {
    const char* name;
    std::vector<std::pair<int, int>> steps;  // each step changes one of the two
};
void PrintTo(const PeekChange& change, std::ostream* out) { *out << change.name; }

class PeekTogether : public testing::TestWithParam<PeekChange> {
protected:
    static inline PeekTogether* s_running = nullptr;
    static void Between() {
        impl::ValueFields::TEST_peekBetweenLoads.store(nullptr);
        s_running->Change();
    }

    void Change() {
        for (auto [member, box] : GetParam().steps) {
            if (member != history.back().first) value->Member(members[member].get());
            if (box != history.back().second) value->Value(boxes[box].abi());
            history.emplace_back(member, box);
        }
    }

    com_ptr<impl::MetadataMember> members[2] = {MemberNamed("A"), MemberNamed("B")};
    Platform::Object boxes[2] = {Platform::box_value(int32_t{0}), Platform::box_value(int32_t{1})};
    com_ptr<PersistentValue> value = com_ptr<PersistentValue>::attach(new PersistentValue(members[0].get(), false, boxes[0].abi()));
    std::vector<std::pair<int, int>> history{{0, 0}};
};

TEST_P(PeekTogether, SeesAMemberAndABoxThatWereTogether) {
    s_running = this;
    impl::ValueFields::TEST_peekBetweenLoads.store(&Between);
    abi::IMetadataMember* seenMember = nullptr;
    pabi::IInspectable* seenBox = nullptr;
    value->Peek([&](abi::IMetadataMember* member, pabi::IInspectable* box) {
        seenMember = member;
        seenBox = box;
    });
    impl::ValueFields::TEST_peekBetweenLoads.store(nullptr);
    ASSERT_GT(history.size(), 1u) << "the hook ran";
    bool together = false;
    for (auto [member, box] : history)
        together |= seenMember == static_cast<abi::IMetadataMember*>(members[member].get()) && seenBox == boxes[box].abi();
    EXPECT_TRUE(together);
}

INSTANTIATE_TEST_SUITE_P(ValueFields, PeekTogether,
                         testing::Values(PeekChange{"MemberThenBox", {{1, 0}, {1, 1}}}, PeekChange{"BoxThenMember", {{0, 1}, {1, 1}}},
                                         PeekChange{"MemberAwayAndBack", {{1, 0}, {1, 1}, {0, 1}}},
                                         PeekChange{"MemberAwayAndBackBoxToo", {{1, 0}, {1, 1}, {0, 1}, {0, 0}}}),
                         [](const testing::TestParamInfo<PeekChange>& info) { return std::string(info.param.name); });

// Readers take references on boxes that a writer keeps replacing, each box held by the value
// alone, while two more threads change the member and the flag: a reader never reaches a freed
// box (the sanitizer builds would report it), Peek meets member changes, and neither change
// undoes the other.
TEST(ValueFields, ReadersNeverReachAReplacedBoxAndMemberAndFlagKeepEachOther) {
    constexpr int kRounds = 2000, kReaders = 2;
    com_ptr<impl::MetadataMember> members[2] = {MemberNamed("A"), MemberNamed("B")};
    auto value = com_ptr<PersistentValue>::attach(new PersistentValue(members[0].get(), false, nullptr));
    std::barrier start(kReaders + 3);
    std::vector<std::thread> threads;
    auto run = [&](auto&& step) {
        threads.emplace_back([&, step] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) step(i);
        });
    };
    run([&](int i) { value->Value(Platform::box_value(i).abi()); });
    run([&](int i) { value->Member(members[i % 2].get()); });
    run([&](int i) { value->Flag(i % 2 == 0); });
    for (int r = 0; r < kReaders; ++r)
        run([&](int) {
            if (com_ptr<pabi::IInspectable> box = value->Value()) {
                EXPECT_GE(Platform::unbox_value<int32_t>(Platform::Object(box)), 0);
            }
            EXPECT_TRUE(value->Member());
            value->Peek([](abi::IMetadataMember* member, pabi::IInspectable*) { EXPECT_TRUE(member); });
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(Platform::unbox_value<int32_t>(Platform::Object(value->Value())), kRounds - 1);
    EXPECT_EQ(value->Member().get(), static_cast<abi::IMetadataMember*>(members[(kRounds - 1) % 2].get()));
    EXPECT_EQ(value->Flag(), (kRounds - 1) % 2 == 0) << "the last flag written";
}

}  // namespace
