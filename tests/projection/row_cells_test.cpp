// IResultInfo2::GetRowCells: the rows of a result's Data copied into the caller's cells a block
// at a time, each value as GetValuesAt reads it, texts and bytes borrowed; and Table<T>::Rows,
// which reads through it and gives what it gave state by state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "MorvaneData/Typed.h"
#include "support/EngineFixture.h"
#include "support/ForeignRecords.h"
#include "support/ForeignTextBox.h"
#include "support/RowCellBox.h"

namespace {

using namespace MorvaneData::Storage;
using MorvaneTest::ForeignState;
using MorvaneTest::ForeignValue;
using MorvaneTest::ForeignVector;
using Platform::box_value;
namespace pabi = Platform::abi;
namespace sabi = MorvaneData::Storage::abi;

// One GetRowCells call: its code, the rows it copied and their cells.
struct Copied {
    pabi::HRESULT code = pabi::S_OK;
    uint32_t rows = 0;
    std::vector<sabi::RowCell> cells;
};

// Runs one call on a buffer big enough for rowCount rows and then trims it to the rows copied. The
// cells lie row after row, cell i of row r at r * memberCount + i. They borrow texts and bytes
// from the rows of result, so result must outlive their use.
Copied CopyRows(const ResultInfo& result, uint32_t first, uint32_t rowCount, uint32_t memberCount) {
    auto reader = result.pointer().try_as<sabi::IResultInfo2>();
    EXPECT_TRUE(reader) << "a ResultInfo answers IResultInfo2";
    Copied copy;
    copy.cells.resize(std::max<size_t>(1, size_t{rowCount} * memberCount));  // never null: the cells are there
    // A count that the tests do not expect, so a call that returns without writing it is noticed.
    copy.rows = 12345;
    copy.code = reader->GetRowCells(first, rowCount, memberCount, copy.cells.data(), &copy.rows);
    // Takes the message a failed call may have left, so that a later failure does not pick it up.
    // Attach takes over the string and the temporary releases it at once.
    if (pabi::Failed(copy.code)) String::Attach(pabi::PlatformTakeErrorInfo(copy.code));
    // A count above rowCount is kept for the test to see, but the cells are not grown to it, since
    // the call could not have filled them.
    if (copy.rows <= rowCount) copy.cells.resize(size_t{copy.rows} * memberCount);
    return copy;
}

// A value in words that compare: "null", "object" (not a box of the platform's), or its kind and
// text; a cell in the same words for the value it holds.
std::string BoxText(const Object& box) {
    if (!box) return "null";
    pabi::BoxPayload payload{};
    if (pabi::PlatformReadBox(box.abi(), &payload) != pabi::S_OK) return "object";
    // The kind is part of the words, so an Int32 of 1 and an Int64 of 1 ("Platform.Int32:1",
    // "Platform.Int64:1") do not compare equal.
    return Platform::type_name(box).ToUtf8() + ":" + Platform::to_string(box).ToUtf8();
}
std::string CellText(const sabi::RowCell& cell) {
    // An Object cell only says that the value was not read into it, so it is answered here and
    // never turned back into a box.
    return cell.payload.type == pabi::TypeCode::Object ? "object" : BoxText(MorvaneTest::BoxOfCell(cell));
}

// A class of members X0, X1, ... of the given count.
MetadataClass CellsClass(size_t members, const char16_t* name = u"Cells") {
    MetadataClass cls(name);
    // The members are declared System.Object, so one class serves values of every kind.
    for (size_t i = 0; i < members; ++i) cls.AddMember(u"System.Object", String::FromUtf8("X" + std::to_string(i)), true, false, false);
    return cls;
}
// A state of cls holding one value per box, in order.
PersistentState StateOf(const MetadataClass& cls, const std::vector<Object>& boxes) {
    PersistentState state(cls);
    for (uint32_t i = 0; i < boxes.size(); ++i) state.AddValue(i, false, boxes[i]);
    return state;
}

// Gives the tests a result over rows of their choice: ResultWith runs a small read and then
// replaces its Data. The database behind it is created at the first call of Db(), so a test that
// never asks for it has none to close.
class RowCells : public MorvaneTest::AppDataTest {
protected:
    // A result of a read whose Data is then rows.
    ResultInfo ResultWith(const Vector<PersistentState>& rows) {
        // The statement yields a row on purpose: a read without rows gives the shared success
        // result, and Data is to be set on a result of its own.
        ResultInfo result = Db().ReadData(u"select 1 as One");
        EXPECT_FALSE(result.HasError());
        result.Data(rows);
        return result;
    }
    Database& Db() {
        if (!m_db) m_db = Database::Create(String::FromUtf8(Root() / "cells.db3"), DatabaseLocation::FullPath);
        return m_db;
    }
    void TearDown() override {
        // Closed before the base teardown, since its file lies under the Root() of the base
        // fixture.
        if (m_db) m_db.Close();
        AppDataTest::TearDown();
    }

private:
    Database m_db{nullptr};
};

TEST_F(RowCells, EveryKindIsCopiedAsGetValuesAtReadsItAndBytesToo) {
    const uint8_t bytes[] = {1, 2, 3};
    // Beside the plain kinds the list holds the edge cases: a null, an empty text, a text of 600
    // characters, a text box that is not the platform's own, and an object that is no box at all.
    const std::vector<Object> boxes = {Object(),
                                       box_value(int32_t{-5}),
                                       box_value(int64_t{1} << 40),
                                       box_value(uint8_t{200}),
                                       box_value(int16_t{-7}),
                                       box_value(uint64_t{UINT64_MAX}),
                                       box_value(true),
                                       box_value(2.5),
                                       box_value(1.25f),
                                       box_value(String(u"Gr\u00fc\u00dfe")),
                                       box_value(String()),
                                       box_value(String(std::u16string(600, u'x'))),
                                       box_value(Platform::DateTime{638000000000000000}),
                                       box_value(Platform::TimeSpan{36000000000}),
                                       box_value(Platform::Guid{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}}),
                                       box_value(std::span<const uint8_t>(bytes)),
                                       MorvaneTest::ForeignTextBox::Make(String(u"from elsewhere"), nullptr),
                                       MetadataClass(u"NotABox")};
    const auto n = static_cast<uint32_t>(boxes.size());
    PersistentState state = StateOf(CellsClass(n), boxes);
    // The same state stands in both rows, so any difference between them comes from the copying.
    // With 18 values a row, the second row starts at cell 18.
    ResultInfo result = ResultWith(Vector<PersistentState>::Make({state, state}));
    Copied copy = CopyRows(result, 0, 2, n);
    ASSERT_EQ(copy.code, pabi::S_OK);
    ASSERT_EQ(copy.rows, 2u);

    std::vector<pabi::BoxPayload> payloads(n);
    // The reference to compare with: the same values read through the state's own interface.
    ASSERT_EQ(state.pointer().try_as<sabi::IPersistentState3>()->GetValuesAt(0, n, payloads.data()), pabi::S_OK);
    for (uint32_t i = 0; i < n; ++i) {
        SCOPED_TRACE("position " + std::to_string(i) + ", " + BoxText(boxes[i]));
        const sabi::RowCell& cell = copy.cells[n + i];
        EXPECT_EQ(CellText(cell), BoxText(boxes[i]));
        if (payloads[i].type == pabi::TypeCode::String) {
            // GetValuesAt hands the string over to the caller, so Attach takes it and releases it.
            // The characters in the cell are borrowed and must not be freed.
            String text = String::Attach(payloads[i].string);
            EXPECT_EQ(std::u16string_view(cell.text, cell.length), text.view());
            EXPECT_EQ(cell.payload.string, nullptr) << "a text is given as its characters";
        } else if (payloads[i].type == pabi::TypeCode::Empty) {
            EXPECT_EQ(cell.payload.type, pabi::TypeCode::Empty);
        } else if (payloads[i].type != pabi::TypeCode::Object) {
            EXPECT_EQ(CellText(cell), BoxText(Platform::detail::MakeBox(payloads[i])));
        } else if (Platform::type_code(boxes[i]) == Platform::TypeCode::UInt8Array) {
            // Reached when GetValuesAt has answered Object for a byte array; the cell gives the
            // bytes themselves. Comparing the data pointers, not the contents, is what shows that
            // they were not copied.
            pabi::BoxPayload held{};
            ASSERT_EQ(pabi::PlatformReadBox(boxes[i].abi(), &held), pabi::S_OK);
            EXPECT_EQ(cell.payload.type, pabi::TypeCode::UInt8Array);
            EXPECT_EQ(cell.payload.bytes.data, held.bytes.data) << "the bytes are borrowed from the box";
            EXPECT_EQ(cell.payload.bytes.length, 3u);
        } else {
            // The MetadataClass at the end of the list comes here: it holds no value to read, so
            // the cell has a type and no text.
            EXPECT_EQ(cell.payload.type, pabi::TypeCode::Object);
            EXPECT_EQ(cell.text, nullptr);
        }
        EXPECT_EQ(CellText(copy.cells[i]), CellText(cell)) << "both rows alike";
    }
}

// The cells of a read point into its rows: they read whole once the Database is closed and
// other reads have come and gone, for as long as the result lives (the sanitizer builds check
// that nothing was freed).
TEST_F(RowCells, ARowsTextsAndBytesStayWhileTheResultLives) {
    const std::string path = Root() / "read.db3";
    const std::string longText(600, 'y');
    ASSERT_TRUE(MorvaneTest::RawExec(path,
                                     "create table T(X0, X1, X2, X3, X4);"
                                     "insert into T values(1, 'Ada', '" +
                                         longText +
                                         "', '', x'0102');"
                                         "insert into T values(2, null, 'b', 'c', x'');"));
    Database db = Database::Create(String::FromUtf8(path), DatabaseLocation::FullPath);
    ResultInfo read = db.ReadData(u"select * from T order by X0");
    ASSERT_FALSE(read.HasError());
    // Eight rows are asked for and two exist, so ten cells remain and the second row starts at
    // index 5.
    Copied copy = CopyRows(read, 0, 8, 5);
    ASSERT_EQ(copy.code, pabi::S_OK);
    ASSERT_EQ(copy.rows, 2u);
    db.Close();
    // These reads use the fixture's own database and make and release texts and bytes of their
    // own, so memory wrongly given up by the first result is likely to be written over before its
    // cells are looked at.
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(Db().ReadData(u"select 'churn', x'00ff'").HasError());
    std::vector<std::string> texts;
    for (const sabi::RowCell& cell : copy.cells) texts.push_back(CellText(cell));
    // A byte array prints as nothing but its type name, so these words cannot tell one array from
    // another. The contents are therefore compared separately below.
    const std::string text = "Platform.String:", bytes = "Platform.UInt8Array:Platform.UInt8Array";
    EXPECT_EQ(texts, (std::vector<std::string>{"Platform.Int32:1", text + "Ada", text + longText, text, bytes, "Platform.Int32:2", "null",
                                               text + "b", text + "c", bytes}));
    ASSERT_EQ(copy.cells[4].payload.type, pabi::TypeCode::UInt8Array);
    EXPECT_EQ(std::vector<uint8_t>(copy.cells[4].payload.bytes.data, copy.cells[4].payload.bytes.data + copy.cells[4].payload.bytes.length),
              (std::vector<uint8_t>{1, 2}));
    // The empty blob x'' stays a byte array of length 0 and does not turn into a null.
    EXPECT_EQ(copy.cells[9].payload.type, pabi::TypeCode::UInt8Array);
    EXPECT_EQ(copy.cells[9].payload.bytes.length, 0u);
    // Cell 3 is the empty text '' of the first row: a String with no characters, where the null in
    // the second row reads as "null".
    EXPECT_EQ(copy.cells[3].length, 0u);
}

TEST_F(RowCells, BoundsCountsAndArguments) {
    const MetadataClass cls = CellsClass(2);
    auto rows = Vector<PersistentState>::Make();
    for (int32_t i = 0; i < 3; ++i) rows.Append(StateOf(cls, {box_value(i), box_value(String(u"t"))}));
    ResultInfo result = ResultWith(rows);
    struct Case {
        uint32_t first, rowCount, memberCount;
        pabi::HRESULT code;
        uint32_t copied;
    };
    // Starting at row 1 leaves two rows, so asking for five copies two. A start at or past the end
    // is a success with no rows, which lets a caller loop until it gets none. With UINT32_MAX, a
    // 32-bit sum of first and rowCount would wrap to 0, so the end must not be worked out that
    // way.
    const Case cases[] = {
        {0, 3, 2, pabi::S_OK, 3},          {1, 5, 2, pabi::S_OK, 2},  // fewer at the end
        {3, 1, 2, pabi::S_OK, 0},          {4, 1, 2, pabi::S_OK, 0},
        {UINT32_MAX, 1, 2, pabi::S_OK, 0}, {0, 3, 1, pabi::S_OK, 3},          // the first value of each row
        {0, 3, 0, pabi::S_OK, 3},          {0, 2, 3, pabi::E_INVALIDARG, 0},  // more cells than a row has values: never a NULL
        {0, 0, 2, pabi::S_OK, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " " + std::to_string(c.rowCount) + " " + std::to_string(c.memberCount));
        Copied copy = CopyRows(result, c.first, c.rowCount, c.memberCount);
        EXPECT_EQ(static_cast<uint32_t>(copy.code), static_cast<uint32_t>(c.code));
        EXPECT_EQ(copy.rows, c.copied);
    }
    // With one cell a row the cells are packed by memberCount, not by the two values each row has:
    // the second cell is the first value of row 2, not the text of row 1.
    Copied firstValues = CopyRows(result, 1, 2, 1);
    ASSERT_EQ(firstValues.rows, 2u);
    EXPECT_EQ(CellText(firstValues.cells[0]) + " " + CellText(firstValues.cells[1]), "Platform.Int32:1 Platform.Int32:2");

    auto reader = result.pointer().try_as<sabi::IResultInfo2>();
    // Starts at 7 to show that the failing call below sets the count to 0 itself.
    uint32_t copied = 7;
    EXPECT_EQ(reader->GetRowCells(0, 1, 2, nullptr, &copied), pabi::E_POINTER);
    EXPECT_EQ(copied, 0u);
    // A null buffer is accepted when no rows are asked for, since there is nothing to write.
    EXPECT_EQ(reader->GetRowCells(0, 0, 2, nullptr, &copied), pabi::S_OK);
    sabi::RowCell cell{};
    // The pointer for the count is required even when the cells are there.
    EXPECT_EQ(reader->GetRowCells(0, 1, 1, &cell, nullptr), pabi::E_POINTER);

    // No Data, and the one shared success result, have no rows.
    result.Data(nullptr);
    EXPECT_EQ(CopyRows(result, 0, 1, 1).rows, 0u);
    // A statement that gives no rows, for which the read returns the shared result.
    ResultInfo shared = Db().ReadData(u"select 1 where 0");
    ASSERT_FALSE(shared.HasError());
    Copied none = CopyRows(shared, 0, 1, 1);
    EXPECT_EQ(none.code, pabi::S_OK);
    EXPECT_EQ(none.rows, 0u);
}

// Walks a result's Data from its first row in calls of up to 100 rows, memberCount cells a row;
// "2 1 3 (object 2)" says three calls copied 2, 1 and 3 rows and row 2 came as Object cells.
// Every other row's cells must hold what its values hold now.
std::string Walk(const ResultInfo& result, uint32_t memberCount) {
    std::string blocks, objects;
    // A handle to the same vector the result reads, used to look up the current values for the
    // comparison.
    Vector<PersistentState> data = result.Data();
    // Moves on by the rows copied, not by the 100 asked for, since a block may end earlier. For "2
    // 1 3" the starts are 0, 2, 3 and 6, and the call at 6 copies nothing and ends the walk.
    for (uint32_t first = 0;;) {
        Copied copy = CopyRows(result, first, 100, memberCount);
        // A failure ends the walk but keeps the blocks before it, so the text shows how far the
        // reading got.
        if (pabi::Failed(copy.code)) return blocks + "fails " + std::to_string(static_cast<uint32_t>(copy.code));
        if (copy.rows == 0) return blocks + (objects.empty() ? "" : "(object" + objects + ")");
        blocks += std::to_string(copy.rows) + " ";
        for (uint32_t r = 0; r < copy.rows; ++r) {
            const sabi::RowCell* row = copy.cells.data() + size_t{r} * memberCount;
            // Without cells the loop would leave this true and every row would count as an Object
            // row, hence the test of memberCount.
            bool allObject = memberCount > 0;
            for (uint32_t i = 0; i < memberCount; ++i) allObject = allObject && row[i].payload.type == pabi::TypeCode::Object;
            if (allObject) {
                objects += " " + std::to_string(first + r);
                EXPECT_EQ(r, 0u) << "a row given as Object cells is a block alone";
                continue;
            }
            Vector<PersistentValue> values = data.GetAt(first + r).Values();
            for (uint32_t i = 0; i < memberCount; ++i) {
                PersistentValue value = values.GetAt(i);
                // A single value that could not be read in place may be an Object cell in a row
                // that is otherwise copied; it holds nothing to compare.
                if (row[i].payload.type != pabi::TypeCode::Object) {
                    EXPECT_EQ(CellText(row[i]), BoxText(value.Value())) << first + r;
                }
            }
        }
        first += copy.rows;
    }
}

// A block is a run of rows alike its first: of its class, with as many values, each of the same
// member. Any other row ends it and starts the next; a row not read in place is a block alone,
// as Object cells. Data is read as it is at the call, however the application changed it.
TEST_F(RowCells, ABlockEndsBeforeARowUnlikeItsFirstAndDataIsReadAsItIsNow) {
    const MetadataClass cls = CellsClass(3);
    const MetadataClass other = CellsClass(3, u"Other");
    auto row = [&](int32_t i) {
        return StateOf(cls, {box_value(i), box_value(String::FromUtf8("row " + std::to_string(i))), box_value(2.5 * i)});
    };
    using Change = std::function<void(Vector<PersistentState>&)>;
    struct Case {
        const char* what;
        Change change;
        std::string walk;
    };
    // In "2 1 3" rows 0 and 1 form a block, row 2 differs from them, and row 3 differs from row 2,
    // so rows 3 to 5 start afresh. Replacing a box, or the values vector by another of the
    // platform's with the same values, keeps "6", as neither changes the class, the members or the
    // count. In the case of the shorter last row, rows 0 to 4 are copied, and row 5 then leads a
    // call that asks for three cells and has two.
    const Case cases[] = {
        {"as read", [](auto&) {}, "6 "},
        {"a row of another class",
         [&](auto& d) {
             // The class has the same member names and count, so only its being another class can
             // end the block.
             d.SetAt(2, StateOf(other, {box_value(1), box_value(2), box_value(3)}));
         },
         "2 1 3 "},
        {"a row with a value more", [](auto& d) { d.GetAt(2).AddValue(0, false, box_value(9)); }, "2 1 3 "},
        {"a value of another member",
         [](auto& d) { d.GetAt(2).Values().GetAt(1).Member(MetadataMember(u"System.Object", u"X1", true, false, false)); }, "2 1 3 "},
        {"a value not the component's", [](auto& d) { d.GetAt(2).Values().SetAt(0, ForeignValue::Make(box_value(5))); }, "2 1 3 "},
        {"a null row", [](auto& d) { d.SetAt(2, nullptr); }, "2 1 3 (object 2)"},
        {"a state not the component's", [&](auto& d) { d.SetAt(2, ForeignState::Make(cls, d.GetAt(2).Values())); }, "2 1 3 (object 2)"},
        {"a values vector not the platform's",
         [](auto& d) {
             // The three values stay the same and only the vector holding them changes, which
             // alone makes the row come as Object cells.
             Vector<PersistentValue> values = d.GetAt(2).Values();
             d.GetAt(2).Values(ForeignVector<PersistentValue>::Make({values.GetAt(0), values.GetAt(1), values.GetAt(2)}));
         },
         "2 1 3 (object 2)"},
        {"no values vector", [](auto& d) { d.GetAt(2).Values(nullptr); }, "2 1 3 (object 2)"},
        {"a last row with a value less", [](auto& d) { d.GetAt(5).Values().RemoveAtEnd(); },
         "5 fails " + std::to_string(static_cast<uint32_t>(pabi::E_INVALIDARG))},
        {"a value's box replaced", [](auto& d) { d.GetAt(2).Values().GetAt(1).Value(box_value(String(u"new"))); }, "6 "},
        {"a values vector replaced",
         [](auto& d) {
             // The counterpart to the foreign vector: the same kind of replacement with the
             // platform's own vector leaves the block whole.
             Vector<PersistentValue> values = d.GetAt(3).Values();
             d.GetAt(3).Values(Vector<PersistentValue>::Make({values.GetAt(0), values.GetAt(1), values.GetAt(2)}));
         },
         "6 "},
        {"a row replaced by another alike", [&](auto& d) { d.SetAt(4, row(40)); }, "6 "},
        {"rows removed",
         [](auto& d) {
             d.RemoveAt(1);
             d.RemoveAtEnd();
         },
         "4 "},
        {"rows appended",
         [&](auto& d) {
             d.Append(row(7));
             d.Append(row(8));
         },
         "8 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto data = Vector<PersistentState>::Make();
        for (int32_t i = 0; i < 6; ++i) data.Append(row(i));
        ResultInfo result = ResultWith(data);
        // Made after the result has been given its Data. The result and this handle share one
        // vector, so the walk shows the change only if each call reads the vector afresh.
        c.change(data);
        EXPECT_EQ(Walk(result, 3), c.walk);
    }
    // A Data vector not the platform's is read a row at a time, each through its interfaces.
    ResultInfo foreign = ResultWith(ForeignVector<PersistentState>::Make(std::vector<PersistentState>{row(0), row(1)}));
    // Both rows are the component's own states, yet they come as Object cells, one a call, because
    // of the vector that holds them.
    EXPECT_EQ(Walk(foreign, 3), "1 1 (object 0 1)");
}

// Copies beside replacements of a value on another thread: each copy reads the old box or the
// new one whole, under the value's lock (ThreadSanitizer checks it).
TEST_F(RowCells, CopiesBesideReplacementsOnAnotherThread) {
    const MetadataClass cls = CellsClass(1);
    PersistentState state = StateOf(cls, {box_value(int64_t{1})});
    // The second row is never written to, so it must read 3 in each copy, whatever happens to the
    // first.
    ResultInfo result = ResultWith(Vector<PersistentState>::Make({state, StateOf(cls, {box_value(int64_t{3})})}));
    PersistentValue value = state.Values().GetAt(0);
    // Both threads wait here for each other, so the replacements and the copies begin together
    // instead of one loop finishing before the other starts.
    std::latch start(2);
    std::thread writer([&] {
        start.arrive_and_wait();
        // i % 2 alternates between 0 and 1, so the value is 1 or 2 at any moment, and any other
        // reading would be a torn or freed box.
        for (int64_t i = 0; i < 2000; ++i) value.Value(box_value(int64_t{1} + i % 2));
    });
    start.arrive_and_wait();
    for (int i = 0; i < 2000; ++i) {
        Copied copy = CopyRows(result, 0, 2, 1);
        ASSERT_EQ(copy.rows, 2u);
        const std::string first = CellText(copy.cells[0]);
        ASSERT_TRUE(first == "Platform.Int64:1" || first == "Platform.Int64:2") << first;
        ASSERT_EQ(CellText(copy.cells[1]), "Platform.Int64:3");
    }
    writer.join();
}

// ---- Table<T>::Rows ---------------------------------------------------------------------------

struct Item {
    int64_t Id = 0;
    std::optional<std::string> Name;
    // Not optional, unlike Name, so a NULL in this column is an error and not an empty member.
    double Score = 0;
    bool operator==(const Item&) const = default;
};

const Table<Item>& Items() {
    // Extra, the fourth column of the table used below, is not mapped, so a row may hold more
    // values than the struct has members.
    static const Table<Item> items(u"Item", Key(&Item::Id, u"Id"), Column(&Item::Name, u"Name"), Column(&Item::Score, u"Score"));
    return items;
}

// The structs of the rows, or the code and message of what reading them threw.
using RowsOutcome = std::variant<std::vector<Item>, std::pair<uint32_t, std::string>>;
RowsOutcome OutcomeOf(const std::function<std::vector<Item>()>& read) {
    try {
        // Only the platform's errors become an outcome; any other exception passes through and
        // fails the test.
        return read();
    } catch (const Platform::HResultError& error) {
        return std::pair(static_cast<uint32_t>(error.code()), error.message().ToUtf8());
    }
}
// Rows of the result, and the structs FromState makes state by state (the reading of each state
// through its interfaces), which Rows gives the same.
void ExpectRowsAsStateByState(const ResultInfo& result) {
    RowsOutcome rows = OutcomeOf([&] { return Items().Rows(result); });
    RowsOutcome byState = OutcomeOf([&] {
        std::vector<Item> made;
        // FromState throws at the first state it cannot read and the structs made so far are
        // dropped, so Rows must report the error of that same row and not of a later one.
        for (PersistentState state : result.Data()) made.push_back(Items().FromState(state));
        return made;
    });
    // Two variants are equal only if both hold rows or both hold an error. When they differ, the
    // message shows the error text of each side that threw.
    EXPECT_TRUE(rows == byState) << (rows.index() ? std::get<1>(rows).second : "rows") << " / "
                                 << (byState.index() ? std::get<1>(byState).second : "rows");
}

TEST_F(RowCells, RowsGiveWhatEachStateGivesWhateverDataHolds) {
    const std::string path = Root() / "items.db3";
    // The columns have no declared types, so each value keeps the kind it was inserted with.
    std::string sql = "create table Item(Id, Name, Score, Extra);";
    // Row i holds the Id i, the name "name i" or NULL when i is divisible by 7, and the Score i +
    // 0.5. Ordered by Id, row i also stands at index i of Data.
    for (int i = 0; i < 600; ++i)  // more rows than one call reads
        sql += "insert into Item values(" + std::to_string(i) + ", " + (i % 7 ? "'name " + std::to_string(i) + "'" : "null") + ", " +
               std::to_string(i) + ".5, x'01');";
    ASSERT_TRUE(MorvaneTest::RawExec(path, sql));
    Database db = Database::Create(String::FromUtf8(path), DatabaseLocation::FullPath);
    // Each case reads anew, since its change alters the Data of the result it works on.
    auto read = [&] {
        ResultInfo result = db.ReadData(u"select * from Item order by Id", nullptr);
        EXPECT_FALSE(result.HasError());
        return result;
    };
    MetadataClass reordered(u"Reordered");
    // Score, Extra, Name and Id take the positions 0 to 3 here, against Id, Name, Score and Extra
    // in the table, so a column must be looked up for the class of the state and not kept from the
    // row before.
    for (const char16_t* name : {u"Score", u"Extra", u"Name", u"Id"}) reordered.AddMember(u"System.Object", name, true, false, false);
    MetadataClass partial(u"Partial");
    partial.AddMember(u"System.Int64", u"Id", false, true, false);

    using Change = std::function<void(Vector<PersistentState>&)>;
    // The changed rows range from 1 to 510, so a change is met near the start as well as after
    // hundreds of rows have already been made into structs.
    const std::pair<const char*, Change> cases[] = {
        {"as read", [](auto&) {}},
        {"a state of a class in another order",
         [&](auto& d) {
             // The values follow the order of the reordered class: Score 1.5, Extra null, Name
             // "moved", Id 3.
             d.SetAt(300, StateOf(reordered, {box_value(1.5), Object(), box_value(String(u"moved")), box_value(int64_t{3})}));
         }},
        {"a value not the component's", [](auto& d) { d.GetAt(257).Values().SetAt(1, ForeignValue::Make(box_value(String(u"far")))); }},
        {"a state not the component's", [](auto& d) { d.SetAt(2, ForeignState::Make(d.GetAt(2).Metadata(), d.GetAt(2).Values())); }},
        {"a text where a number reads", [](auto& d) { d.GetAt(400).Values().GetAt(2).Value(box_value(String(u"x"))); }},
        {"a NULL where no optional reads", [](auto& d) { d.GetAt(510).Values().GetAt(2).Value(nullptr); }},
        {"a state with a value less",
         [](auto& d) {
             // The first removal takes Extra, which no member maps; it is the second, taking
             // Score, that leaves a mapped column without a value.
             d.GetAt(299).Values().RemoveAtEnd();
             d.GetAt(299).Values().RemoveAtEnd();
         }},
        {"a state of a class without the columns", [&](auto& d) { d.SetAt(5, StateOf(partial, {box_value(int64_t{5})})); }},
        {"a null state", [](auto& d) { d.SetAt(1, nullptr); }},
        {"a null value", [](auto& d) { d.GetAt(3).Values().SetAt(1, nullptr); }},
    };
    for (const auto& [what, change] : cases) {
        SCOPED_TRACE(what);
        ResultInfo result = read();
        Vector<PersistentState> data = result.Data();
        change(data);
        ExpectRowsAsStateByState(result);
    }
    std::vector<Item> rows = Items().Rows(read());
    ASSERT_EQ(rows.size(), 600u);
    // 599 % 7 is 4, so this last row has a name; row 0 below is divisible by 7 and has none.
    EXPECT_EQ(rows[599], (Item{599, "name 599", 599.5}));
    EXPECT_EQ(rows[0].Name, std::nullopt);
    db.Close();
}

}  // namespace
