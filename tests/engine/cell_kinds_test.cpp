// Cells of every kind (IDatabase7::SaveCells2, IPersistentStateFactory3::CreateStates2): each
// stored exactly as the state holding its box is stored, and boxed as that box; the first
// entries (SaveCells, CreateStates) keep refusing the kinds past String.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <type_traits>
#include <vector>

#include "MorvaneData/Storage.h"
#include "support/EngineFixture.h"
#include "support/ExpectOk.h"
#include "support/KindCells.h"

namespace {

using namespace MorvaneData::Storage;
using MorvaneTest::KindRun;
using MorvaneTest::KindValue;
using MorvaneTest::KindValues;
using MorvaneTest::RawReader;
using Platform::Object;
using Platform::String;
namespace pabi = Platform::abi;
namespace sabi = MorvaneData::Storage::abi;
using Rows = std::vector<std::vector<std::string>>;

constexpr Platform::Guid kTag{0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr Platform::Guid kOtherTag{0xFEDCBA98, 0x7654, 0x3210, {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87}};

// What a save gave: the call's HRESULT, the result's code, source and message, the New rows'
// ids and every row of both tables, each cell in its exact form.
struct Seen {
    // The HRESULT of the call itself. A refused call returns no result object, and then code,
    // source and message keep these defaults, so call is what tells a refusal from a save that
    // ran.
    pabi::HRESULT call = pabi::S_OK;
    int32_t code = 0;
    std::string source, message;
    std::vector<int64_t> rowIds;
    Rows rows;
    // Compares the fields one by one, so a single EXPECT_EQ on two Seen objects covers the
    // outcome, the ids and the contents of both tables.
    bool operator==(const Seen&) const = default;
};
// Lets a failed comparison print both sides. The row ids are compared but not printed, so two
// printouts that look alike point to a difference in the ids.
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    out << "call " << seen.call << ", code " << seen.code << " " << seen.source << " | " << seen.message << "; rows:";
    for (const auto& row : seen.rows) {
        out << "\n ";
        for (const std::string& cell : row) out << " " << cell;
    }
    return out;
}

// Two files with the same tables: runs saved on one as cells (SaveCells2), on the other as the
// states of the same boxes (SaveChanges).
class CellKinds : public MorvaneTest::AppDataTest {
protected:
    void SetUp() override {
        AppDataTest::SetUp();
        keyed.AddMember(u"System.Guid", u"Key", false, true, false);
        keyed.AddMember(u"System.Int32", u"Version", false, false, true);
        // Both databases get the same two class objects, so their tables come from one definition
        // and a difference in the rows can only come from the way they were saved. The names given
        // here are the ones Look() is later called with to find each file.
        for (Database* each : {&cells, &states}) {
            *each = Database::Create(each == &cells ? u"cells" : u"states", DatabaseLocation::Local);
            each->MetadataClasses().Append(kinds);
            each->MetadataClasses().Append(keyed);
            EXPECT_OK(each->UpdateSchema());
        }
    }
    void TearDown() override {
        cells.Close();
        states.Close();
        AppDataTest::TearDown();
    }

    // Gathers the outcome and reads the tables straight from the file with a raw reader, not
    // through the Database under test. The tables are read even when result is null, so whatever a
    // refused save left behind shows up too. The ORDER BY clauses make the row order independent
    // of the order of writing; rows of Kinds come first, those of GuidKeyed follow in the same
    // list.
    Seen Look(const std::string& file, pabi::HRESULT call, const ResultInfo& result, std::vector<int64_t> rowIds) const {
        Seen seen{call, 0, {}, {}, std::move(rowIds), {}};
        if (result) {
            seen.code = result.ErrorCode();
            seen.source = result.ErrorSource().ToUtf8();
            seen.message = result.ErrorMessage().ToUtf8();
        }
        RawReader reader(LocalFile(file));
        seen.rows = reader.ExactRows("select * from Kinds order by Id");
        for (auto& row : reader.ExactRows("select * from GuidKeyed order by Key")) seen.rows.push_back(row);
        return seen;
    }
    // Saves the runs as cells. The object holding the cells lives until the function returns, and
    // its row ids are asked for only once the save has returned.
    Seen AsCells(const std::vector<KindRun>& runs) const {
        MorvaneTest::KindCellRuns made(runs);
        ResultInfo result{nullptr};
        pabi::HRESULT call = MorvaneTest::SaveCells2(cells, made, result);
        return Look("cells", call, result, made.RowIds());
    }
    Seen AsStates(const std::vector<KindRun>& runs) const {
        Vector<PersistentState> made = MorvaneTest::StatesOf(runs);
        ResultInfo result{nullptr};
        pabi::HRESULT call = pabi::S_OK;
        // SaveChanges reports a failed HRESULT by throwing, while SaveCells2 hands it back.
        // Catching it here puts both in the same field, with result left null, so the two paths
        // can be compared.
        try {
            result = states.SaveChanges(made);
        } catch (const Platform::HResultError& error) {
            call = error.code();
        }
        std::vector<int64_t> rowIds;
        // Only New states contribute an id, in the order of the runs; updated and deleted ones are
        // left out.
        for (PersistentState state : made)
            if (state.Status() == PersistentStatus::New) rowIds.push_back(state.RowId());
        return Look("states", call, result, rowIds);
    }

    MetadataClass kinds = MorvaneTest::EveryKindClass();
    MetadataClass keyed{u"GuidKeyed"};
    Database cells{nullptr};
    Database states{nullptr};
};

// The thirteen member indexes of Kinds: 0 is the id, 1 to 11 are the columns of the various kinds,
// 12 is the version. A row listed with these indexes must have exactly thirteen cells.
const std::vector<uint32_t> kEveryMember{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST_F(CellKinds, EveryKindIsStoredAsTheStateOfItsBoxIsStored) {
    namespace S = PersistentStatus;
    KindValues v;
    // Puts the id in front of the eleven middle cells and the version behind them: 1 + 11 + 1 =
    // 13, the length kEveryMember calls for. The middle is taken by value, so the caller's list is
    // left alone.
    auto row = [&](int64_t id, int32_t version, std::vector<KindValue> middle) {
        middle.insert(middle.begin(), v.Int64(id));
        middle.push_back(v.Int32(version));
        return middle;
    };
    // Values at or near the limits of their kinds. The UInt64 stops at INT64_MAX, the largest
    // integer an SQLite column can hold; anything above it has a case of its own below.
    auto extremes = [&](int64_t id) {
        return row(id, 1,
                   {v.DateTime(INT64_MIN), v.TimeSpan(INT64_MAX), v.Guid(kTag), v.Bytes({0, 1, 255}), v.UInt8(255), v.Int16(-32768),
                    v.UInt16(65535), v.UInt32(UINT32_MAX), v.UInt64(INT64_MAX), v.Single(-3.25e30f), v.Char16(u'\uFEFF')});
    };
    // Zeros, an empty byte array and a NUL character sit here on purpose: they must stay distinct
    // from the real nulls of the next helper. The two times depend on the id, so id 2 gives
    // 20,000,000 and -2.
    auto plain = [&](int64_t id, int32_t version) {
        return row(id, version,
                   {v.DateTime(id * 10'000'000), v.TimeSpan(-id), v.Guid(kOtherTag), v.Bytes({}), v.UInt8(0), v.Int16(7), v.UInt16(0),
                    v.UInt32(0), v.UInt64(0), v.Single(1.5f), v.Char16(u'\0')});
    };
    auto nulls = [&](int64_t id) {
        return row(id, 1, {v.Null(), v.Null(), v.Null(), v.Null(), v.Null(), v.Null(), v.Null(), v.Null(), v.Null(), v.Null(), v.Null()});
    };
    // Kinds into columns of other types: each column's affinity meets them alike.
    auto crossed = [&](int64_t id) {
        // The cells follow the column order seen in plain(), but with other kinds: the character
        // '7' lands in the byte array's column and a GUID in the UInt64's.
        return row(id, 1,
                   {v.Char16(u'x'), v.Guid(kTag), v.Single(0.1f), v.Char16(u'7'), v.DateTime(5), v.UInt64(1), v.Bytes({9}), v.TimeSpan(-1),
                    v.Guid(kOtherTag), v.UInt32(3), v.UInt16(4)});
    };
    KindRun longRun{kinds, S::New, kEveryMember, {}};
    // Gives 200 rows that take turns: 100 is plain, 101 is nulls, 102 is extremes, and so on.
    // Neighbouring rows therefore bring different kinds, or none, to the same column.
    for (int64_t id = 100; id < 300; ++id) longRun.rows.push_back(id % 3 == 0 ? extremes(id) : id % 3 == 1 ? plain(id, 1) : nulls(id));
    const uint32_t keyedMembers[] = {0, 1};
    auto keyedRow = [&](const Platform::Guid& key, int32_t version) { return std::vector<KindValue>{v.Guid(key), v.Int32(version)}; };
    const std::vector<uint32_t> keyedIndexes(std::begin(keyedMembers), std::end(keyedMembers));
    auto withVersion = [&](std::vector<KindValue> values, KindValue version) {
        values.back() = version;
        return values;
    };
    std::vector<KindValue> tooLarge = plain(6, 1);
    // Index 9 is the UInt64 column. The value exceeds SQLite's signed 64-bit integers. In its case
    // this row comes after a good one, id 5, so the comparison also covers what becomes of a good
    // row saved along with a bad one.
    tooLarge[9] = v.UInt64(UINT64_MAX);  // Big

    // The order of the cases matters, since they share the two files: the updates need the rows of
    // the first insert, and the deletes remove rows 3 and 100 and the second GUID key inserted
    // earlier.
    const struct {
        const char* name;
        std::vector<KindRun> runs;
    } cases[] = {
        {"inserts", {{kinds, S::New, kEveryMember, {extremes(1), plain(2, 1), nulls(3), crossed(4)}}}},
        {"a long run, several rows a statement", {longRun}},
        {"updates", {{kinds, S::Modified, kEveryMember, {plain(1, 1), extremes(2), crossed(3), nulls(4)}}}},
        {"a version that is not a 32-bit integer", {{kinds, S::Modified, kEveryMember, {withVersion(plain(1, 2), v.UInt32(2))}}}},
        {"a stale version", {{kinds, S::Modified, kEveryMember, {plain(1, 2), plain(2, 9)}}}},
        {"a UInt64 past INT64_MAX", {{kinds, S::New, kEveryMember, {plain(5, 1), tooLarge}}}},
        {"a Guid key", {{keyed, S::New, keyedIndexes, {keyedRow(kTag, 1), keyedRow(kOtherTag, 1)}}}},
        {"a Guid key's update and a conflict named by it",
         {{keyed, S::Modified, keyedIndexes, {keyedRow(kTag, 1)}}, {keyed, S::Modified, keyedIndexes, {keyedRow(kOtherTag, 5)}}}},
        {"deletes", {{kinds, S::Deleted, {0}, {{v.Int64(3)}, {v.Int64(100)}}}, {keyed, S::Deleted, {0}, {{v.Guid(kOtherTag)}}}}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // The states' path supplies the expected outcome. Each path writes its own file, so
        // running one does not disturb the other, and the files are compared after every case.
        const Seen expected = AsStates(each.runs);
        EXPECT_EQ(AsCells(each.runs), expected);
    }
    // An empty save changes nothing and just reads the tables. Four rows plus 200 were inserted
    // and two deleted, which leaves 202, so neither id 5 nor id 6 was kept. Two GUID keys less one
    // leave the last row.
    EXPECT_EQ(AsStates({}).rows.size(), 203u) << "202 rows of Kinds and one of GuidKeyed are left";
}

// The kinds past String, each in a cell of its own.
std::vector<KindValue> WideKinds(KindValues& v) {
    // The order is relied on: CreateStates2BoxesEachCellAsItsKind replaces the GUID at index 2 and
    // the bytes at index 3.
    return {v.DateTime(1), v.TimeSpan(2), v.Guid(kTag), v.Bytes({1}), v.UInt8(3),    v.Int16(4),
            v.UInt16(5),   v.UInt32(6),   v.UInt64(7),  v.Single(8),  v.Char16(u'9')};
}

TEST_F(CellKinds, TheFirstEntriesRefuseTheKindsPastStringAndTheNewOnesRefuseBrokenCells) {
    KindValues v;
    auto factory = Platform::GetActivationFactory(String(u"MorvaneData.Storage.PersistentState"));
    auto first = factory.as<sabi::IPersistentStateFactory2>();
    auto every = factory.as<sabi::IPersistentStateFactory3>();
    auto firstSave = cells.pointer().try_as<sabi::IDatabase4>();
    auto everySave = cells.pointer().try_as<sabi::IDatabase7>();
    ASSERT_TRUE(first && every && firstSave && everySave);
    const uint32_t member[] = {1};
    // The type of the factory pointer selects the entry at compile time, so one helper serves
    // both. made tells whether a vector came back, which a refusal must not give.
    auto create = [&](auto& made, auto* bulk, const sabi::StateCell& cell) {
        Platform::com_ptr<pabi::IVector<sabi::IPersistentState*>> states;
        pabi::HRESULT code;
        if constexpr (std::is_same_v<decltype(bulk), sabi::IPersistentStateFactory2*>)
            code = bulk->CreateStates(kinds.abi(), PersistentStatus::New, 1, member, 1, &cell, states.put());
        else code = bulk->CreateStates2(kinds.abi(), PersistentStatus::New, 1, member, 1, &cell, states.put());
        made = static_cast<bool>(states);
        return code;
    };
    // A good row first: a refused run writes nothing of it either.
    const sabi::StateCell id = v.Int64(1).cell;
    // Every save uses id 1 and, on failure, must return no result. The wide kinds are saved only
    // through the first entry, which refuses them, so the table is still empty when the broken
    // cells are tried.
    auto save = [&](bool everyKind, const sabi::StateCell& cell) {
        const sabi::StateCell row[] = {id, cell};
        const uint32_t members[] = {0, 1};
        const sabi::CellRun run{kinds.abi(), PersistentStatus::New, 2, members, 1, row, nullptr};
        Platform::com_ptr<sabi::IResultInfo> result;
        pabi::HRESULT code = everyKind ? everySave->SaveCells2(1, &run, result.put()) : firstSave->SaveCells(1, &run, result.put());
        if (code == pabi::S_OK) EXPECT_OK(ResultInfo(std::move(result)));
        else EXPECT_FALSE(result);
        return code;
    };
    auto stored = [&] { return RawReader(LocalFile("cells")).Rows("select count(*) from Kinds")[0][0]; };
    for (const KindValue& value : WideKinds(v)) {
        SCOPED_TRACE("kind " + std::to_string(static_cast<int>(value.cell.kind)));
        bool made = true;
        EXPECT_EQ(create(made, first.get(), value.cell), pabi::E_INVALIDARG);
        EXPECT_FALSE(made);
        EXPECT_EQ(save(false, value.cell), pabi::E_INVALIDARG);
        EXPECT_EQ(stored(), "i:0");
        EXPECT_EQ(create(made, every.get(), value.cell), pabi::S_OK);
        EXPECT_TRUE(made);
    }

    // Each broken cell starts from a usable one and has one field spoiled, so the refusal can only
    // be due to that field. shortGuid is copied before the pointer in noGuid is cleared and keeps
    // its GUID. noKind alone starts from zeros.
    sabi::StateCell noGuid = v.Guid(kTag).cell, shortGuid = noGuid, noBytes = v.Bytes({1, 2, 3}).cell, noKind{},
                    noText = v.Text(u"abc").cell;
    noGuid.guid = nullptr;
    shortGuid.length = 15;
    noBytes.bytes = nullptr;
    noKind.kind = static_cast<sabi::CellKind>(17);
    noText.text = nullptr;
    const struct {
        const char* name;
        sabi::StateCell cell;
        pabi::HRESULT expected;
    } broken[] = {
        {"a Guid without its GUID", noGuid, pabi::E_POINTER},    {"a Guid of 15 bytes", shortGuid, pabi::E_INVALIDARG},
        {"bytes without their bytes", noBytes, pabi::E_POINTER}, {"a kind past Char16", noKind, pabi::E_INVALIDARG},
        {"a text without its text", noText, pabi::E_POINTER},
    };
    for (const auto& each : broken) {
        SCOPED_TRACE(each.name);
        bool made = true;
        EXPECT_EQ(create(made, every.get(), each.cell), each.expected);
        EXPECT_FALSE(made);
        EXPECT_EQ(save(true, each.cell), each.expected);
        EXPECT_EQ(stored(), "i:0");
    }
    // The counterpart of noBytes, which had a length but no pointer. This is the only save here
    // that succeeds, and the blob of length 0 read next shows that an empty array is not stored as
    // NULL.
    EXPECT_EQ(save(true, v.Bytes({}).cell), pabi::S_OK) << "an empty byte array needs no bytes";
    EXPECT_EQ(RawReader(LocalFile("cells")).Rows("select typeof(\"When\"), length(\"When\") from Kinds"), (Rows{{"t:blob", "i:0"}}));
}

// A state CreateStates2 makes holds the box of its cell's kind, with its own copy of what the
// cell pointed at.
TEST_F(CellKinds, CreateStates2BoxesEachCellAsItsKind) {
    KindValues v;
    std::vector<KindValue> values = WideKinds(v);
    values.push_back(v.Text(u"text"));
    values.push_back(v.Null());
    std::vector<sabi::StateCell> row;
    std::vector<uint32_t> members;
    for (const KindValue& value : values) {
        row.push_back(value.cell);
        members.push_back(1);  // any member: the class does not decide the box
    }
    // The pointers are redirected to local storage that the test can overwrite once the call has
    // returned.
    std::vector<uint8_t> bytes{7, 8, 9};
    row[3].bytes = bytes.data();
    row[3].length = 3;
    Platform::Guid tag = kTag;
    row[2].guid = &tag;
    auto every = Platform::GetActivationFactory(String(u"MorvaneData.Storage.PersistentState")).as<sabi::IPersistentStateFactory3>();
    Platform::com_ptr<pabi::IVector<sabi::IPersistentState*>> made;
    ASSERT_EQ(every->CreateStates2(kinds.abi(), PersistentStatus::Modified, static_cast<uint32_t>(members.size()), members.data(), 1,
                                   row.data(), made.put()),
              pabi::S_OK);
    // Overwrites what the cells pointed at before any value is looked at. A state that had kept
    // the pointers would now show zeros. The size stays three, so the bytes change in place.
    bytes.assign({0, 0, 0});
    tag = Platform::Guid{};
    Vector<PersistentState> states(std::move(made));
    ASSERT_EQ(states.Size(), 1u);
    PersistentState state = states.GetAt(0);
    EXPECT_EQ(state.Status(), PersistentStatus::Modified);
    Vector<PersistentValue> got = state.Values();
    ASSERT_EQ(got.Size(), values.size());
    for (uint32_t i = 0; i < got.Size(); ++i) {
        SCOPED_TRACE("value " + std::to_string(i));
        Object box = got.GetAt(i).Value();
        // The bytes of index 3 were replaced above, so the box made with the original value no
        // longer applies there; the others are compared with their own boxes.
        Object expected = i == 3 ? Platform::box_value(std::span<const uint8_t>(std::vector<uint8_t>{7, 8, 9})) : values[i].box;
        // A null cell must give no box at all. The check comes first because there is nothing
        // further to compare when both are empty.
        ASSERT_EQ(static_cast<bool>(box), static_cast<bool>(expected));
        if (!box) continue;
        // The type code is compared as well as the text, because integers of different widths can
        // print the same.
        EXPECT_EQ(Platform::type_code(box), Platform::type_code(expected));
        EXPECT_EQ(Platform::to_string(box), Platform::to_string(expected));
    }
    EXPECT_EQ(Platform::unbox_value<std::vector<uint8_t>>(got.GetAt(3).Value()), (std::vector<uint8_t>{7, 8, 9}))
        << "the bytes were copied";
    EXPECT_EQ(Platform::unbox_value<Platform::Guid>(got.GetAt(2).Value()), kTag) << "the GUID was copied";
}

}  // namespace
