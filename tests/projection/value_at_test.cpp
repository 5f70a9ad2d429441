// PersistentState::ValueAt: a value by position as a plain C++ value, read in one call for the
// component's own states, values and boxes, and the ordinary way for anything else. Whatever the
// path, it gives what Get gives for the same value, and fails as Get fails.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "MorvaneData/Storage.h"
#include "support/EngineFixture.h"
#include "support/ForeignRecords.h"
#include "support/ForeignTextBox.h"
#include "support/Hresult.h"

namespace {

using namespace MorvaneData::Storage;
using Platform::box_value;
namespace pabi = Platform::abi;
namespace sabi = MorvaneData::Storage::abi;

// What a read gives, in a form that compares: the value, SQL NULL, or the failure's code and
// message with the name of the value taken out (Get names the member, ValueAt the position).
template <class T> std::string Comparable(const T& v) {
    if constexpr (std::is_same_v<T, Platform::DateTime>) return std::to_string(v.UniversalTime);
    else if constexpr (std::is_same_v<T, Platform::TimeSpan>) return std::to_string(v.Duration);
    else if constexpr (std::is_same_v<T, Platform::Guid>) return std::string(reinterpret_cast<const char*>(&v), sizeof(v));
    else if constexpr (std::is_same_v<T, String>) return v.ToUtf8();
    else if constexpr (std::is_same_v<T, std::u16string>) return String(v).ToUtf8();
    else if constexpr (std::is_same_v<T, std::string>) return v;
    else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) return std::string(v.begin(), v.end());
    else if constexpr (detail::IsDuration<T>::value) return std::to_string(v.count());
    else if constexpr (detail::IsTimePoint<T>::value) return std::to_string(v.time_since_epoch().count());
    else return std::to_string(v);
}

template <class T, class Read> std::string Outcome(Read&& read, const std::string& name) {
    try {
        std::optional<T> value = read();
        return value ? "value " + Comparable(*value) : "null";
    } catch (const Platform::HResultError& error) {
        std::string message = error.message().ToUtf8();
        if (size_t at = message.find(name); at != std::string::npos) message.replace(at, name.size(), "<name>");
        return "error " + std::to_string(static_cast<uint32_t>(error.code())) + " " + message;
    }
}

// A class of members X0, X1, ... and a state holding one value per box, in order.
PersistentState StateOf(const std::vector<Object>& boxes) {
    MetadataClass cls(u"Cells");
    for (size_t i = 0; i < boxes.size(); ++i)
        cls.AddMember(u"System.Object", String::FromUtf8("X" + std::to_string(i)), true, false, false);
    PersistentState state(cls);
    for (uint32_t i = 0; i < boxes.size(); ++i) state.AddValue(i, false, boxes[i]);
    return state;
}

template <class T> void ExpectSameAsGet(const PersistentState& state, uint32_t position) {
    const std::u16string member = u"X" + std::u16string(String::FromUtf8(std::to_string(position)).view());
    std::string byName = Outcome<T>([&] { return state.Get<T>(member); }, String(member).ToUtf8());
    std::string byPosition = Outcome<T>([&] { return state.ValueAt<T>(position); }, "the value at position " + std::to_string(position));
    EXPECT_EQ(byPosition, byName) << "position " << position << " as " << typeid(T).name();
}

template <class... T> void ExpectEveryTypeSameAsGet(const PersistentState& state, uint32_t position) {
    (ExpectSameAsGet<T>(state, position), ...);
}

std::vector<Object> EveryKind() {
    const uint8_t bytes[] = {1, 2, 3};
    return {Object(),
            box_value(int32_t{-5}),
            box_value(int32_t{300}),
            box_value(int64_t{1} << 40),
            box_value(int64_t{-1}),
            box_value(uint8_t{200}),
            box_value(int16_t{-7}),
            box_value(uint16_t{65535}),
            box_value(uint32_t{4000000000u}),
            box_value(uint64_t{UINT64_MAX}),
            box_value(true),
            box_value(false),
            box_value(2.5),
            box_value(1.25f),
            box_value(String(u"Gr\u00fc\u00dfe")),
            box_value(String()),
            box_value(Platform::DateTime{638000000000000000}),
            box_value(Platform::TimeSpan{36000000000}),
            box_value(Platform::Guid{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}}),
            box_value(std::span<const uint8_t>(bytes)),
            MorvaneTest::ForeignTextBox::Make(String(u"from elsewhere"), nullptr),
            MetadataClass(u"NotABox")};
}

TEST(ValueAt, EveryKindReadsAsGetReadsItIntoEveryType) {
    const std::vector<Object> boxes = EveryKind();
    PersistentState state = StateOf(boxes);
    for (uint32_t position = 0; position < boxes.size(); ++position)
        ExpectEveryTypeSameAsGet<int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t, bool, double, float, String,
                                 std::u16string, std::string, Platform::DateTime, Platform::TimeSpan, Platform::Guid, std::vector<uint8_t>,
                                 std::chrono::seconds, std::chrono::sys_seconds>(state, position);
}

// Read rows hold their values, boxes and texts in blocks of their own, long texts apart.
class ValueAtOfARead : public MorvaneTest::AppDataTest {};

TEST_F(ValueAtOfARead, ReadsEveryColumnAsGetReadsIt) {
    const std::string path = Root() / "cells.db3";
    const std::string longText(600, 'x');
    ASSERT_TRUE(MorvaneTest::RawExec(path,
                                     "create table Cells(X0, X1, X2, X3, X4, X5, X6);"
                                     "insert into Cells values(1, -2147483649, 2.5, 'Ada', '" +
                                         longText +
                                         "', null, x'0102');"
                                         "insert into Cells values(0, 2147483647, -0.0, '', 'b', 7, x'');"));
    Database db = Database::Create(String::FromUtf8(path), DatabaseLocation::FullPath);
    ResultInfo read = db.ReadData(u"select * from Cells");
    ASSERT_FALSE(read.HasError());
    for (PersistentState row : read.Data())
        for (uint32_t position = 0; position < 7; ++position)
            ExpectEveryTypeSameAsGet<int32_t, uint32_t, int64_t, bool, double, String, std::string, Platform::DateTime,
                                     std::vector<uint8_t>>(row, position);
    EXPECT_EQ(read.Data().GetAt(0).ValueAt<std::string>(4), longText);
    db.Close();
}

TEST(ValueAt, PositionsPastTheEndAndMissingVectorsFailAsTheVectorDoes) {
    PersistentState state = StateOf({box_value(1), box_value(2)});
    EXPECT_EQ(state.ValueAt<int32_t>(1), 2);
    for (uint32_t past : {2u, 3u, UINT32_MAX}) {
        std::string fast = Outcome<int32_t>([&] { return state.ValueAt<int32_t>(past); }, "");
        std::string ordinary = Outcome<int32_t>(
            [&] { return std::optional<int32_t>(Platform::unbox_value<int32_t>(state.Values().GetAt(past).Value())); }, "");
        EXPECT_EQ(fast, ordinary);
        EXPECT_HRESULT(pabi::E_BOUNDS, state.ValueAt<int32_t>(past));
    }
    EXPECT_HRESULT(pabi::E_BOUNDS, PersistentState(MetadataClass(u"Empty")).ValueAt<int32_t>(0));
    // A null value in the vector, and no vector at all.
    state.Values().Append(nullptr);
    EXPECT_HRESULT(pabi::E_POINTER, state.ValueAt<int32_t>(2));
    state.Values(nullptr);
    EXPECT_HRESULT(pabi::E_POINTER, state.ValueAt<int32_t>(0));
    EXPECT_HRESULT(pabi::E_POINTER, PersistentState(nullptr).ValueAt<int32_t>(0));
}

using MorvaneTest::ForeignValue;
using MorvaneTest::ForeignVector;

TEST(ValueAt, ForeignValuesAndVectorsAreReadThroughTheirInterfaces) {
    PersistentState state = StateOf({});
    state.Values().Append(ForeignValue::Make(box_value(int64_t{42})));
    state.Values().Append(ForeignValue::Make(Object()));
    EXPECT_EQ(state.ValueAt<int32_t>(0), 42);
    EXPECT_EQ(state.ValueAt<int32_t>(1), std::nullopt);

    state.Values(ForeignVector<PersistentValue>::Make(
        {PersistentValue(nullptr, false, box_value(String(u"Ada"))), ForeignValue::Make(box_value(7))}));
    EXPECT_EQ(state.ValueAt<std::string>(0), "Ada");
    EXPECT_EQ(state.ValueAt<int64_t>(1), 7);
    EXPECT_HRESULT(pabi::E_BOUNDS, state.ValueAt<int64_t>(2));
}

TEST(ValuesAt, ReadsARunOfValuesInOneCallEachAsValueAtReadsIt) {
    PersistentState state = StateOf({box_value(int64_t{7}), box_value(String(u"Ada")), Object(), box_value(2.5)});
    state.Values().Append(ForeignValue::Make(box_value(String(u"Grace"))));
    auto [id, name, missing, score, foreign] = state.ValuesAt<int32_t, std::string, double, double, String>(0);
    EXPECT_EQ(id, 7);
    EXPECT_EQ(name, "Ada");
    EXPECT_EQ(missing, std::nullopt);
    EXPECT_EQ(score, 2.5);
    EXPECT_EQ(foreign, u"Grace");
}

TEST(ValuesAt, AFailureInTheRunFailsTheCallAsTheFirstFailingValueWould) {
    PersistentState state = StateOf({box_value(String(u"Ada")), box_value(String(u"Grace")), box_value(3)});
    // The texts already taken are released (the sanitizer builds check it).
    EXPECT_HRESULT(pabi::E_NOINTERFACE, (state.ValuesAt<String, int32_t, int32_t>(0)));
    std::string run = Outcome<int32_t>([&] { return std::get<1>(state.ValuesAt<int32_t, int32_t>(2)); }, "");
    std::string alone = Outcome<int32_t>([&] { return state.ValueAt<int32_t>(3); }, "");
    EXPECT_EQ(run, alone) << "a run past the end fails as its first position past the end";
    EXPECT_HRESULT(pabi::E_BOUNDS, (state.ValuesAt<int32_t, int32_t>(UINT32_MAX)));
}

// A text handed out by ValueAt is the caller's own: the value may be replaced, its box and the
// whole state freed, and the text still reads (the sanitizer builds catch a borrowed one).
TEST(ValueAt, ATextOutlivesTheValueItWasReadFrom) {
    std::optional<String> text;
    {
        PersistentState state = StateOf({box_value(String(u"kept after its box is gone"))});
        text = state.ValueAt<String>(0);
        state.Values().GetAt(0).Value(box_value(1));
    }
    EXPECT_EQ(*text, u"kept after its box is gone");
}

// Another thread replaces the value while a read is inside it: the foreign box blocks its read
// until the other thread has put a new box in and dropped every reference to the old one but
// the read's own; the read finishes with the old text, and the next read sees the new one.
TEST(ValueAt, AValueReplacedByAnotherThreadDuringTheRead) {
    std::latch inside(1), replaced(1);
    PersistentState state = StateOf({MorvaneTest::ForeignTextBox::Make(String(u"old"), [&] {
        inside.count_down();
        replaced.wait();
    })});
    PersistentValue value = state.Values().GetAt(0);
    std::thread other([&] {
        inside.wait();
        value.Value(box_value(String(u"new")));
        replaced.count_down();
    });
    EXPECT_EQ(state.ValueAt<std::u16string>(0), u"old");
    other.join();
    EXPECT_EQ(state.ValueAt<std::u16string>(0), u"new");
}

// Reads and replacements from two threads at once, with platform boxes read in place: each read
// gives one of the texts whole (ThreadSanitizer checks the guard).
TEST(ValueAt, ReadsBesideReplacementsOnAnotherThread) {
    PersistentState state = StateOf({box_value(String(u"first"))});
    PersistentValue value = state.Values().GetAt(0);
    std::latch start(2);
    std::thread writer([&] {
        start.arrive_and_wait();
        for (int i = 0; i < 2000; ++i) value.Value(box_value(String(i % 2 ? u"first" : u"second")));
    });
    start.arrive_and_wait();
    for (int i = 0; i < 2000; ++i) {
        std::u16string read = *state.ValueAt<std::u16string>(0);
        ASSERT_TRUE(read == u"first" || read == u"second") << String(read).ToUtf8();
    }
    writer.join();
}

}  // namespace
