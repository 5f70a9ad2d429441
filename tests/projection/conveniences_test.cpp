/*
 * Checks how values are read from and set into a state by member name, first on states built in
 * memory and then on rows that went through a database. The ValuesByName tests build their states
 * with StateOf and look at the result of Get and Set, with failures compared by HRESULT code. The
 * ReadsWithoutAClass fixture saves three people through SaveChanges before each test, and its
 * tests query them with SQL, run ranges algorithms over the rows and await a read in a coroutine.
 * Data moves from boxed values into states, into the file, and back out through ResultInfo::Data.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <future>
#include <limits>
#include <optional>
#include <iterator>
#include <ranges>
#include <string>
#include <vector>

#include "MorvaneData/Storage.h"
#include "support/Eager.h"
#include "support/EngineFixture.h"
#include "support/Hresult.h"

namespace {

using namespace MorvaneData::Storage;
using Platform::box_value;
using Platform::unbox_value;

// A class of every common kind; Id is an auto-increment key.
MetadataClass PersonClass() {
    MetadataClass person(u"Person");
    person.AddMember(u"System.Int64", u"Id", false, true, false).IsAutoIncrement(true);
    person.AddMember(u"System.String", u"Name", true, false, false);
    person.AddMember(u"System.Int32", u"Age", true, false, false);
    person.AddMember(u"System.Int64", u"Big", true, false, false);
    person.AddMember(u"System.Boolean", u"Active", true, false, false);
    person.AddMember(u"System.Double", u"Score", true, false, false);
    return person;
}

// A state holding one value per member of cls, in order.
PersistentState StateOf(const MetadataClass& cls, std::initializer_list<Object> values) {
    PersistentState state(cls);
    uint32_t index = 0;
    // The running index is what ties a box to its place, so a list shorter than the class leaves
    // the state with fewer values. An empty Object() still takes up a place, as a null value.
    for (const Object& value : values) state.AddValue(index++, false, value);
    return state;
}

class ValuesByName : public ::testing::Test {
protected:
    MetadataClass person = PersonClass();
};

TEST_F(ValuesByName, IntegersConvertByValueWhateverTheirBoxKind) {
    // 2^40 is 1,099,511,627,776, past the 32-bit maximum of 2,147,483,647 but well inside 64 bits,
    // so one value serves both the read that succeeds and the one that is refused.
    const int64_t big = int64_t{1} << 40;
    PersistentState s = StateOf(person, {box_value(int64_t{7}), box_value(u"Ada"), box_value(36), box_value(big), Object(), Object()});
    EXPECT_EQ(s.Get<int64_t>(u"Age"), 36) << "Int32 box into int64_t";
    EXPECT_EQ(s.Get<int32_t>(u"Id"), 7) << "Int64 box into int32_t";
    // 36 lies within 0 to 255: what counts is whether the value fits, not the width of the Int32
    // box it comes from.
    EXPECT_EQ(s.Get<uint8_t>(u"Age"), 36);
    EXPECT_EQ(s.Get<uint64_t>(u"Big"), static_cast<uint64_t>(big));
    EXPECT_EQ(s.Get<double>(u"Score"), std::nullopt) << "a null value";
    EXPECT_HRESULT(Platform::abi::E_BOUNDS, s.Get<int32_t>(u"Big"));
    s.Set(u"Age", -1);
    // a negative value does not fit an unsigned type
    EXPECT_HRESULT(Platform::abi::E_BOUNDS, s.Get<uint32_t>(u"Age"));
}

TEST_F(ValuesByName, TextsAndOtherKinds) {
    PersistentState s = StateOf(person, {box_value(int64_t{1}), box_value(u"Gr\u00fc\u00dfe"), box_value(1), box_value(int64_t{0}),
                                         box_value(true), box_value(2.5)});
    // The literal is split before the e because a hex escape takes in every hex digit after it:
    // \x9fe would be one escape, not the byte 9F and a letter.
    EXPECT_EQ(s.Get<std::string>(u"Name"),
              "Gr\xc3\xbc\xc3\x9f"
              "e")
        << "UTF-8";
    EXPECT_EQ(s.Get<std::u16string>(u"Name"), u"Gr\u00fc\u00dfe");
    EXPECT_EQ(s.Get<String>(u"Name"), u"Gr\u00fc\u00dfe");
    EXPECT_EQ(s.Get<bool>(u"Active"), true);
    // Get returns an optional, so this also fails when the result is empty: an empty optional is
    // not equal to false.
    EXPECT_EQ(s.Get<bool>(u"Big"), false) << "an integer reads as a bool by being non-zero";
    EXPECT_EQ(s.Get<double>(u"Score"), 2.5);
    EXPECT_EQ(s.Get<Platform::DateTime>(u"Big")->UniversalTime, 0) << "dates read back as Int64 ticks";
    // The codes tell the failures apart: E_NOINTERFACE for a value of the wrong kind, E_BOUNDS for
    // a number that does not fit, E_INVALIDARG for a name the state does not have.
    EXPECT_HRESULT(Platform::abi::E_NOINTERFACE, s.Get<int32_t>(u"Name"));
    EXPECT_HRESULT(Platform::abi::E_NOINTERFACE, s.Get<std::string>(u"Age"));
    // no conversion between integer and floating kinds
    EXPECT_HRESULT(Platform::abi::E_NOINTERFACE, s.Get<double>(u"Age"));
    // names compare ordinally
    EXPECT_HRESULT(Platform::abi::E_INVALIDARG, s.Get<int32_t>(u"age"));
}

// Ticks read into a std::chrono unit round down to it; ticks that the unit's count cannot hold
// are refused, never wrapped around into another time.
TEST_F(ValuesByName, TimesAndDurationsReadAsTheirUnitOrAreRefused) {
    using namespace std::chrono;
    // 2^63 nanoseconds are about 292 years, so a 64-bit count from 1970 ends in the year 2262.
    // Counted in seconds, 2300 fits easily.
    const auto year2300 = Platform::from_time_point(sys_days{year{2300} / 1 / 1});
    // A tick is 100 nanoseconds, so 1,234,567 ns are 12,345.67 ticks. The 12,345 whole ticks read
    // back as 1,234,500 ns, or as 1 ms in milliseconds.
    const auto year2000 = Platform::from_time_point(sys_days{year{2000} / 1 / 1} + nanoseconds(1234567));
    // 9,460,800,000 seconds, or 94,608,000,000,000,000 ticks. In nanoseconds that is about
    // 9.46e18, just past the 64-bit maximum of about 9.22e18, and the seconds are past 32 bits
    // too. The leading int64_t keeps the whole product in 64 bits.
    const Platform::TimeSpan past300Years{int64_t{300} * 365 * 24 * 3600 * 10'000'000};
    PersistentState s = StateOf(person, {box_value(int64_t{1}), Object(), Object(), box_value(year2000), Object(), Object()});
    EXPECT_EQ(s.Get<sys_time<nanoseconds>>(u"Big"), sys_days{year{2000} / 1 / 1} + nanoseconds(1234500));
    EXPECT_EQ(s.Get<sys_time<milliseconds>>(u"Big"), sys_days{year{2000} / 1 / 1} + milliseconds(1));
    s.Set(u"Big", box_value(year2300));
    EXPECT_EQ(s.Get<sys_time<seconds>>(u"Big"), sys_days{year{2300} / 1 / 1});
    // 2300 is past what nanoseconds in 64 bits hold
    EXPECT_HRESULT(Platform::abi::E_BOUNDS, s.Get<sys_time<nanoseconds>>(u"Big"));
    s.Set(u"Big", box_value(past300Years));
    EXPECT_EQ(s.Get<hours>(u"Big"), hours(300 * 365 * 24));
    EXPECT_HRESULT(Platform::abi::E_BOUNDS, s.Get<nanoseconds>(u"Big"));
    // seconds in 32 bits
    EXPECT_HRESULT(Platform::abi::E_BOUNDS, s.Get<duration<int32_t>>(u"Big"));
    // One tick before zero is -0.1 microseconds: rounding down gives -1, where cutting off the
    // fraction would give 0.
    s.Set(u"Big", box_value(Platform::TimeSpan{-1}));
    EXPECT_EQ(s.Get<microseconds>(u"Big"), microseconds(-1)) << "rounded down, not toward zero";
}

TEST_F(ValuesByName, TheLastValueOfANameIsTheOneReadAndSet) {
    MetadataClass twice(u"Twice");
    twice.AddMember(u"System.Int32", u"X", true, false, false);
    twice.AddMember(u"System.Int32", u"X", true, false, false);
    PersistentState s = StateOf(twice, {box_value(1), box_value(2)});
    EXPECT_EQ(s.Get<int32_t>(u"X"), 2);
    s.Set(u"X", 3);
    // Checked by position, since by name the first X cannot be reached: both Get and Set go to the
    // second.
    EXPECT_EQ(unbox_value<int32_t>(s.Values().GetAt(0).Value()), 1);
    EXPECT_EQ(unbox_value<int32_t>(s.Values().GetAt(1).Value()), 3);
}

TEST_F(ValuesByName, SetBoxesPlainValuesAndNeedsAValueOfThatMember) {
    // Set replaces a value that is already there and does not add one, so every member is given a
    // null here. The last check shows the refusal when the state has no values.
    PersistentState s = StateOf(person, {box_value(int64_t{1}), Object(), Object(), Object(), Object(), Object()});
    s.Set(u"Name", std::string("\xc3\xa9t\xc3\xa9"));
    s.Set(u"Age", 41);
    s.Set(u"Big", uint64_t{5});
    s.Set(u"Score", std::optional<double>{});
    s.Set(u"Active", box_value(false));
    EXPECT_EQ(unbox_value<String>(s.Values().GetAt(1).Value()), u"\u00e9t\u00e9");
    // The kind of the box follows the argument: the literal 41 is an int, so it becomes an Int32.
    EXPECT_EQ(Platform::type_code(s.Values().GetAt(2).Value()), Platform::TypeCode::Int32);
    EXPECT_EQ(s.Get<int64_t>(u"Big"), 5);
    EXPECT_FALSE(s.Values().GetAt(5).Value()) << "an empty optional is NULL";
    EXPECT_EQ(s.Get<bool>(u"Active"), false);
    EXPECT_HRESULT(Platform::abi::E_INVALIDARG, s.Set(u"Nope", 1));
    // a state without values
    EXPECT_HRESULT(Platform::abi::E_INVALIDARG, PersistentState(person).Set(u"Age", 1));
}

// ---- reads without a class, ranges over a read, parameters inside co_await ----

class ReadsWithoutAClass : public MorvaneTest::AppDataTest {
protected:
    void SetUp() override {
        // The base setup runs first and the base teardown last, so the database is open only in
        // between.
        AppDataTest::SetUp();
        db = Database::Create(u"people", DatabaseLocation::Local);
        db.AutoUpdateSchema(true);
        auto states = Vector<PersistentState>::Make();
        for (auto [name, age] : {std::pair{u"Ada", 36}, std::pair{u"Grace", 45}, std::pair{u"Alan", 41}}) {
            PersistentState s = StateOf(person, {box_value(name), box_value(age)});  // without the auto key
            s.Status(PersistentStatus::New);
            states.Append(s);
        }
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against missing
        // rows.
        ASSERT_FALSE(db.SaveChanges(states).HasError());
    }
    void TearDown() override {
        db.Close();
        AppDataTest::TearDown();
    }

    MetadataClass person = PersonClass();
    Database db{nullptr};
};

TEST_F(ReadsWithoutAClass, ParametersWithoutAClassAndNullptrStillCompile) {
    // Of the ages 36, 45 and 41, two are above 40, and ordered by age Alan with 41 comes before
    // Grace.
    ResultInfo older = db.ReadData(u"select Name, Age from Person where Age > ? order by Age", Vector<Object>::Of(40));
    ASSERT_FALSE(older.HasError()) << older.ErrorMessage();
    ASSERT_EQ(older.Data().Size(), 2u);
    EXPECT_EQ(older.Data().GetAt(0).Get<std::string>(u"Name"), "Alan");
    EXPECT_EQ(older.Data().GetAt(0).Metadata().Name(), u"") << "a new class with the empty name";
    // The second argument can be a class or a vector of parameters, and a bare nullptr must not be
    // ambiguous between them, or this does not build.
    ResultInfo all = db.ReadData(u"select count(*) as N from Person", nullptr);
    EXPECT_EQ(all.Data().GetAt(0).Get<int32_t>(u"N"), 3);
    EXPECT_EQ(db.ReadDataAsync(u"select * from Person", nullptr).get().Data().Size(), 3u);
}

// A narrow or u8 text set into a state is saved as that text, and one bound as a parameter
// matches the rows holding it: neither is the Boolean true (stored '1', bound as 1, which the
// row named "1" would match).
TEST_F(ReadsWithoutAClass, NarrowTextsAreSavedAndBoundAsTexts) {
    auto states = Vector<PersistentState>::Make();
    for (int i = 0; i < 3; ++i) {
        PersistentState s(person);  // without the auto key
        // A null is added for Name so that the Set calls below find a value to replace.
        s.AddValue(1, false, Object());
        // The ages 0, 1 and 2 are below those of the three people from SetUp, so Age < 3 picks
        // exactly these rows.
        s.AddValue(2, false, box_value(i));
        s.Status(PersistentStatus::New);
        states.Append(s);
    }
    states.GetAt(0).Set(u"Name", "even");
    // Since C++20 a u8 literal is made of char8_t, a type of its own, so it takes another
    // conversion than the plain literal above.
    states.GetAt(1).Set(u"Name", u8"éven");
    states.GetAt(2).Set(u"Name", "1");
    ASSERT_FALSE(db.SaveChanges(states).HasError());
    // Read from the file by the raw reader, not through db, so that a conversion on the way back
    // cannot hide a value stored as another kind.
    EXPECT_EQ(MorvaneTest::RawReader(LocalFile("people")).Rows("select Name from Person where Age < 3 order by Age"),
              (std::vector<std::vector<std::string>>{{"t:even"}, {"t:\xC3\xA9ven"}, {"t:1"}}));
    auto names = [&](const Vector<Object>& parameters) {
        std::vector<std::string> found;
        for (const PersistentState& row : db.ReadData(u"select Name from Person where Name = ? or Name = ?", parameters).Data())
            found.push_back(*row.Get<std::string>(u"Name"));
        return found;
    };
    EXPECT_EQ(names(Vector<Object>::Of("even", u8"éven")), (std::vector<std::string>{"even", "\xC3\xA9ven"}));
    EXPECT_EQ(names(Vector<Object>::Of(std::string("Ada"), std::string_view("nobody"))), (std::vector<std::string>{"Ada"}));
    // C0 AF is an overlong sequence, which UTF-8 never allows. The text is refused before the old
    // value is replaced.
    EXPECT_HRESULT(Platform::abi::E_INVALIDARG, states.GetAt(0).Set(u"Name", "bad \xC0\xAF"));
    EXPECT_EQ(states.GetAt(0).Get<std::string>(u"Name"), "even") << "a refused text changes nothing";
}

TEST_F(ReadsWithoutAClass, RangesAlgorithmsRunOnARead) {
    ResultInfo read = db.ReadData(u"select * from Person order by Id", person);
    // The optional is dereferenced without a check, which holds because each row saved in SetUp
    // has an Age.
    auto age = [](const PersistentState& s) { return *s.Get<int32_t>(u"Age"); };
    EXPECT_EQ(std::ranges::count_if(read.Data(), [&](const PersistentState& s) { return age(s) > 40; }), 2);
    // For a temporary that is not a borrowed range the algorithm would return
    // std::ranges::dangling, and *oldest would not compile.
    auto oldest = std::ranges::max_element(read.Data(), std::ranges::less{}, age);
    EXPECT_EQ((*oldest).Get<std::string>(u"Name"), "Grace") << "the iterator keeps the vector of the temporary Data()";
    // begin() and end() come from two calls of Data(), so both must belong to the same vector for
    // the pair to be a valid range.
    std::vector<PersistentState> rows(read.Data().begin(), read.Data().end());
    EXPECT_EQ(rows.size(), 3u);
    std::vector<std::string> names;
    std::ranges::transform(read.Data(), std::back_inserter(names), [](const PersistentState& s) { return *s.Get<std::string>(u"Name"); });
    EXPECT_EQ(names, (std::vector<std::string>{"Ada", "Grace", "Alan"}));
}

using MorvaneTest::Eager;

// Parameters made inside the co_await expression itself, as applications write them.
Eager CountOlderThan(Database db, int32_t age, std::promise<uint32_t>& done) {
    try {
        // The parameter vector is a temporary of the whole expression, so it lives in the
        // coroutine frame until the await has finished.
        ResultInfo read = co_await db.ReadDataAsync(u"select * from Person where Age > ?", Vector<Object>::Of(age));
        done.set_value(read.Data().Size());
    } catch (...) {
        // Passing the exception on lets get() in the test rethrow it; without this a failed read
        // would leave the test waiting.
        done.set_exception(std::current_exception());
    }
}

TEST_F(ReadsWithoutAClass, ParametersBuiltInsideCoAwait) {
    std::promise<uint32_t> done;
    CountOlderThan(db, 40, done);
    // Waits until the coroutine has set the promise. The ages 45 and 41 are above 40, hence 2.
    EXPECT_EQ(done.get_future().get(), 2u);
}

}  // namespace
