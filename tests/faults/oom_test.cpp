// Allocation failures inside SQLite: the engine's allocator is replaced, before anything
// initializes it, by one that fails the nth allocation (once, or from then on). Opening and
// creating tables, saving and reading are each run with n = 1, 2, ... until a run hits no
// fault. Every run must succeed or report out of memory, leave the file consistent, let the
// same Database work again once memory is back, and give back every byte it took.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include "Platform/Error.h"
#include "faults/Workload.h"
#include "support/KindCells.h"
#include "support/RowCellBox.h"
#include "support/TempFolder.h"

namespace {

using namespace MorvaneTest::Workload;

// --- the countdown allocator --------------------------------------------------------------

sqlite3_mem_methods g_real;
std::atomic<bool> g_armed{false};
std::atomic<bool> g_persistent{false};
std::atomic<bool> g_fired{false};
std::atomic<int> g_countdown{0};
std::atomic<int> g_hits{0};

bool FailThisOne() {
    if (!g_armed.load(std::memory_order_relaxed)) return false;
    if (g_fired.load() && g_persistent.load()) {
        ++g_hits;
        return true;
    }
    if (--g_countdown == 0) {
        g_fired = true;
        ++g_hits;
        return true;
    }
    return false;
}
void* CountdownMalloc(int size) { return FailThisOne() ? nullptr : g_real.xMalloc(size); }
void* CountdownRealloc(void* old, int size) { return FailThisOne() ? nullptr : g_real.xRealloc(old, size); }

void Arm(int n, bool persistent) {
    g_hits = 0;
    g_fired = false;
    g_persistent = persistent;
    g_countdown = n;
    g_armed = true;
}
int Disarm() {
    g_armed = false;
    return g_hits.load();
}

// --- the sweep ----------------------------------------------------------------------------

constexpr int kMaxPoints = 100000;
constexpr int kRows = 10;

enum class Outcome { Success, OutOfMemory, Other };

// What one call gave: a result, or an exception at the boundary.
struct Call {
    Outcome outcome = Outcome::Success;
    std::string text;
    bool rows = false;    // the result held rows
    std::string summary;  // the rows of a successful read
};

Call Observe(const std::function<ResultInfo()>& body) {
    Call call;
    try {
        ResultInfo result = body();
        Vector<PersistentState> data = result.Data();
        call.rows = data && data.Size() > 0;
        if (!result.HasError()) {
            call.summary = RowsText(result);
            return call;
        }
        call.text = Describe(result);
        call.outcome = result.ErrorCode() == SQLITE_NOMEM ? Outcome::OutOfMemory : Outcome::Other;
    } catch (const Platform::HResultError& error) {
        call.text = "HRESULT " + std::to_string(static_cast<uint32_t>(error.code()));
        call.outcome = static_cast<uint32_t>(error.code()) == 0x8007000Eu ? Outcome::OutOfMemory : Outcome::Other;
    }
    return call;
}

// Entry: Id (auto-increment key), Title (text), Qty. A run of New states of it is written by
// several-row inserts.
MetadataClass EntryClass() {
    MetadataClass entry(u"Entry");
    entry.AddMember(u"System.Int64", u"Id", false, true, false).IsAutoIncrement(true);
    entry.AddMember(u"System.String", u"Title", true, false, false);
    entry.AddMember(u"System.Int32", u"Qty", false, false, false);
    return entry;
}

void WriteRows(const std::string& path) {
    MetadataClass item = ItemClass();
    Database db = OpenFile(path, {item, EntryClass()});
    ASSERT_FALSE(db.UpdateSchema().HasError());
    auto states = Vector<PersistentState>::Make();
    for (int i = 1; i <= kRows; ++i)
        states.Append(MakeState(item, PersistentStatus::New, {box_value(int64_t{i}), box_value(Text(i, 40)), box_value(i), box_value(1)}));
    db.AutoUpdateSchema(true);
    ASSERT_FALSE(db.SaveChanges(states).HasError());
    db.Close();
}

// New Entry states enough for the first alone and one several-row insert after it.
constexpr int kRunRows = 65;
Vector<PersistentState> RunPlan(const MetadataClass& entry) {
    auto plan = Vector<PersistentState>::Make();
    for (int i = 1; i <= kRunRows; ++i) {
        PersistentState state(entry);  // no value for the key: the engine assigns it
        state.AddValue(1, false, box_value(Text(300 + i, 12)));
        state.AddValue(2, false, box_value(i));
        state.Status(PersistentStatus::New);
        plan.Append(state);
    }
    return plan;
}

std::vector<int64_t> RowIdsOf(const Vector<PersistentState>& states) {
    std::vector<int64_t> ids;
    for (uint32_t i = 0; i < states.Size(); ++i) ids.push_back(states.GetAt(i).RowId());
    return ids;
}

Vector<PersistentState> SavePlan(const MetadataClass& item) {
    auto plan = Vector<PersistentState>::Make();
    for (int i = 1; i <= 3; ++i) {
        plan.Append(MakeState(item, PersistentStatus::New,
                              {box_value(int64_t{100 + i}), box_value(Text(100 + i, 40)), box_value(i), box_value(1)}));
        plan.Append(MakeState(item, PersistentStatus::Modified,
                              {box_value(int64_t{i}), box_value(Text(200 + i, 40)), box_value(50 + i), box_value(1)}));
        plan.Append(MakeState(item, PersistentStatus::Deleted, {box_value(int64_t{5 + i}), Object(nullptr), box_value(0), box_value(1)}));
    }
    return plan;
}

// The changes of SavePlan as cells, one run a change, saved by SaveCells (IDatabase4): they
// write what SaveChanges of the plan writes.
ResultInfo SaveCellsOfPlan(const Database& db, const MetadataClass& item) {
    namespace sabi = MorvaneData::Storage::abi;
    auto integer = [](int32_t value) {
        sabi::StateCell cell{};
        cell.kind = sabi::CellKind::Int32;
        cell.int32 = value;
        return cell;
    };
    auto key = [](int64_t value) {
        sabi::StateCell cell{};
        cell.kind = sabi::CellKind::Int64;
        cell.int64 = value;
        return cell;
    };
    std::vector<String> texts;
    auto text = [&](const String& value) {
        sabi::StateCell cell{};
        cell.kind = sabi::CellKind::String;
        cell.text = texts.emplace_back(value).data();
        cell.length = static_cast<uint32_t>(value.size());
        return cell;
    };
    std::vector<sabi::StateCell> cells;
    std::vector<int32_t> statuses;
    texts.reserve(6);
    for (int i = 1; i <= 3; ++i) {
        cells.insert(cells.end(), {key(100 + i), text(Text(100 + i, 40)), integer(i), integer(1)});
        cells.insert(cells.end(), {key(i), text(Text(200 + i, 40)), integer(50 + i), integer(1)});
        cells.insert(cells.end(), {key(5 + i), sabi::StateCell{}, integer(0), integer(1)});
        statuses.insert(statuses.end(), {PersistentStatus::New, PersistentStatus::Modified, PersistentStatus::Deleted});
    }
    static constexpr uint32_t kMembers[] = {0, 1, 2, 3};
    std::vector<int64_t> rowIds(statuses.size());
    std::vector<sabi::CellRun> runs;
    for (size_t k = 0; k < statuses.size(); ++k)
        runs.push_back({item.abi(), statuses[k], 4, kMembers, 1, cells.data() + 4 * k, &rowIds[k]});
    Platform::com_ptr<sabi::IResultInfo> slot;
    Platform::CheckHResult(db.pointer().try_as<sabi::IDatabase4>()->SaveCells(static_cast<uint32_t>(runs.size()), runs.data(), slot.put()));
    return ResultInfo(std::move(slot));
}

// Appends to runs the changes of SavePlan's shape in the kinds only SaveCells2 takes (IDatabase7):
// keys and quantities of unsigned and small kinds, titles as Guids and bytes, their values made
// by v. Both must outlive the cells made of them.
void AddPlanKindRuns(const MetadataClass& item, MorvaneTest::KindValues& v, std::vector<MorvaneTest::KindRun>& runs) {
    namespace S = PersistentStatus;
    const std::vector<uint32_t> members{0, 1, 2, 3};
    for (int i = 1; i <= 3; ++i) {
        const auto n = static_cast<uint8_t>(i);
        const Platform::Guid tag{0x01020304u * n, 0x0506, 0x0708, {n, 2, 3, 4, 5, 6, 7, 8}};
        runs.push_back({item, S::New, members, {{v.UInt32(100u + n), v.Guid(tag), v.UInt16(n), v.Int32(1)}}});
        runs.push_back(
            {item, S::Modified, members, {{v.UInt64(n), v.Bytes({1, 2, n}), v.UInt8(static_cast<uint8_t>(50 + i)), v.Int32(1)}}});
        runs.push_back({item, S::Deleted, members, {{v.Int16(static_cast<int16_t>(5 + i)), v.Null(), v.Int16(0), v.Int32(1)}}});
    }
}

// SaveChanges of SavePlan's shape through IDatabase7::SaveCells2, of AddPlanKindRuns's cells.
ResultInfo SaveCells2OfPlan(const Database& db, const MetadataClass& item) {
    MorvaneTest::KindValues v;
    std::vector<MorvaneTest::KindRun> runs;
    AddPlanKindRuns(item, v, runs);
    MorvaneTest::KindCellRuns cells(runs);
    ResultInfo result{nullptr};
    Platform::CheckHResult(MorvaneTest::SaveCells2(db, cells, result));
    return result;
}

// SaveCells2OfPlan through IDatabase8::SaveCells2Async, waited for: the same save on the worker,
// of cells copied at the call.
ResultInfo SaveCells2AsyncOfPlan(const Database& db, const MetadataClass& item) {
    MorvaneTest::KindValues v;
    std::vector<MorvaneTest::KindRun> runs;
    AddPlanKindRuns(item, v, runs);
    MorvaneTest::KindCellRuns cells(runs);
    Platform::com_ptr<Platform::abi::IAsyncOperation<MorvaneData::Storage::abi::IResultInfo*>> operation;
    Platform::CheckHResult(db.pointer().try_as<MorvaneData::Storage::abi::IDatabase8>()->SaveCells2Async(
        cells.size(), cells.data(), nullptr, nullptr, operation.put()));
    return Platform::AsyncOperation<ResultInfo>(std::move(operation)).get();
}

// The rows a read hands over as cells, each written into text in the words RowsText gives a
// read's states, and (ReadCells2) the columns before them into columns: their names, then the
// column of each member.
struct CellsText {
    std::vector<std::string> names;
    std::string& text;
    std::string& columns;

    static Platform::abi::HRESULT Take(void* context, uint32_t count, const MorvaneData::Storage::abi::RowCell* cells) noexcept {
        auto& sink = *static_cast<CellsText*>(context);
        try {
            for (uint32_t i = 0; i < count; ++i) {
                sink.text += ValueText(i < sink.names.size() ? sink.names[i] : "<no member>", MorvaneTest::BoxOfCell(cells[i]));
            }
            sink.text += "\n";
            return Platform::abi::S_OK;
        } catch (...) {
            return Platform::abi::E_FAIL;  // the heap is not what these runs fail
        }
    }
    static Platform::abi::HRESULT Columns(void* context, uint32_t columnCount, const MorvaneData::Storage::abi::ColumnName* names,
                                          uint32_t memberCount, const int32_t* memberColumns) noexcept {
        auto& sink = *static_cast<CellsText*>(context);
        try {
            for (uint32_t k = 0; k < columnCount; ++k)
                sink.columns += String(std::u16string_view(names[k].text, names[k].length)).ToUtf8() + " ";
            sink.columns += "->";
            for (uint32_t i = 0; i < memberCount; ++i) sink.columns += " " + std::to_string(memberColumns[i]);
            return Platform::abi::S_OK;
        } catch (...) {
            return Platform::abi::E_FAIL;
        }
    }
};

// ReadCells (IDatabase3) of sql into metadata's members, the rows into text (see CellsText).
ResultInfo ReadCellsAsText(const Database& db, const String& sql, const MetadataClass& metadata, std::string& text) {
    std::string columns;
    CellsText sink{{}, text, columns};
    text.clear();
    for (MetadataMember member : metadata.Members()) sink.names.push_back(member.Name().ToUtf8());
    Platform::com_ptr<MorvaneData::Storage::abi::IResultInfo> slot;
    Platform::CheckHResult(db.pointer().try_as<MorvaneData::Storage::abi::IDatabase3>()->ReadCells(sql.get(), nullptr, metadata.abi(),
                                                                                                   &CellsText::Take, &sink, slot.put()));
    return ResultInfo(std::move(slot));
}

// ReadCells2 (IDatabase5) of the same: the columns into columns, the rows into text.
ResultInfo ReadCells2AsText(const Database& db, const String& sql, const MetadataClass& metadata, std::string& columns, std::string& text) {
    CellsText sink{{}, text, columns};
    text.clear();
    columns.clear();
    for (MetadataMember member : metadata.Members()) sink.names.push_back(member.Name().ToUtf8());
    Platform::com_ptr<MorvaneData::Storage::abi::IResultInfo> slot;
    Platform::CheckHResult(db.pointer().try_as<MorvaneData::Storage::abi::IDatabase5>()->ReadCells2(
        sql.get(), nullptr, metadata.abi(), &CellsText::Columns, &CellsText::Take, &sink, slot.put()));
    return ResultInfo(std::move(slot));
}

// ReadData of sql into metadata's members, its rows then copied out of the result three at a
// time by GetRowCells (IResultInfo2) into text, in the words RowsText gives a read's states.
ResultInfo ReadRowCellsAsText(const Database& db, const String& sql, const MetadataClass& metadata, std::string& text) {
    namespace sabi = MorvaneData::Storage::abi;
    text.clear();
    ResultInfo read = db.ReadData(sql, metadata);
    if (read.HasError()) return read;
    std::vector<std::string> names;
    for (MetadataMember member : metadata.Members()) names.push_back(member.Name().ToUtf8());
    const auto width = static_cast<uint32_t>(names.size());
    std::vector<sabi::RowCell> cells(3 * width);
    auto reader = read.pointer().try_as<sabi::IResultInfo2>();
    uint32_t copied = 0;
    for (uint32_t first = 0;; first += copied) {
        Platform::CheckHResult(reader->GetRowCells(first, 3, width, cells.data(), &copied));
        if (copied == 0) return read;
        for (uint32_t r = 0; r < copied; ++r) {
            for (uint32_t i = 0; i < width; ++i) text += ValueText(names[i], MorvaneTest::BoxOfCell(cells[r * width + i]));
            text += "\n";
        }
    }
}

enum class Operation {
    OpenAndEnsureTable,
    SaveChanges,
    SaveCells,
    SaveCells2,
    SaveRun,
    ReadData,
    ReadCells,
    ReadCells2,
    ReadRowCells,
    SaveCells2Async,
    ReadCells3Async
};
// ReadCells2AsText through IDatabase8::ReadCells3Async, waited for; the sinks run on the worker.
ResultInfo ReadCells3AsyncAsText(const Database& db, const String& sql, const MetadataClass& metadata, std::string& columns,
                                 std::string& text) {
    // The context is an object the operation holds; the sinks get it as their context.
    struct Holder final : Platform::impl::UnknownImplements<Holder, Platform::abi::IUnknown> {
        Holder(std::string& text, std::string& columns) : sink{{}, text, columns} {}
        CellsText sink;
        static CellsText& Of(void* context) { return static_cast<Holder*>(static_cast<Platform::abi::IUnknown*>(context))->sink; }
        static Platform::abi::HRESULT Take(void* context, uint32_t count, const MorvaneData::Storage::abi::RowCell* cells) noexcept {
            return CellsText::Take(&Of(context), count, cells);
        }
        static Platform::abi::HRESULT Columns(void* context, uint32_t columnCount, const MorvaneData::Storage::abi::ColumnName* names,
                                              uint32_t memberCount, const int32_t* memberColumns) noexcept {
            return CellsText::Columns(&Of(context), columnCount, names, memberCount, memberColumns);
        }
    };
    text.clear();
    columns.clear();
    auto holder = Platform::com_ptr<Holder>::attach(new Holder(text, columns));
    for (MetadataMember member : metadata.Members()) holder->sink.names.push_back(member.Name().ToUtf8());
    Platform::com_ptr<Platform::abi::IAsyncOperation<MorvaneData::Storage::abi::IResultInfo*>> operation;
    Platform::CheckHResult(db.pointer().try_as<MorvaneData::Storage::abi::IDatabase8>()->ReadCells3Async(
        sql.get(), nullptr, metadata.abi(), &Holder::Columns, &Holder::Take, holder.get(), operation.put()));
    return Platform::AsyncOperation<ResultInfo>(std::move(operation)).get();
}

struct OomCase {
    const char* name;
    Operation operation;
    bool persistent;
};

// Known engine faults these sweeps catch (see the two regression notes in the report of each
// failing point): SaveChangesFromThenOn, a transaction left open after a failed rollback (see
// the regression test below); ReadData, a column name or text the engine could not convert
// for want of memory read as an empty name or text and reported as success (Read.cpp,
// MatchColumns and ConvertCell: sqlite3_column_name16 and sqlite3_column_text16 return null
// then, which must fail the read with code 7).
const OomCase kCases[] = {
    {"OpenAndEnsureTableOnce", Operation::OpenAndEnsureTable, false},
    {"OpenAndEnsureTableFromThenOn", Operation::OpenAndEnsureTable, true},
    {"SaveChangesOnce", Operation::SaveChanges, false},
    {"SaveChangesFromThenOn", Operation::SaveChanges, true},
    {"SaveCellsOnce", Operation::SaveCells, false},
    {"SaveCellsFromThenOn", Operation::SaveCells, true},
    {"SaveCells2Once", Operation::SaveCells2, false},
    {"SaveCells2FromThenOn", Operation::SaveCells2, true},
    {"SaveRunOnce", Operation::SaveRun, false},
    {"SaveRunFromThenOn", Operation::SaveRun, true},
    {"ReadDataOnce", Operation::ReadData, false},
    {"ReadDataFromThenOn", Operation::ReadData, true},
    {"ReadCellsOnce", Operation::ReadCells, false},
    {"ReadCellsFromThenOn", Operation::ReadCells, true},
    {"ReadCells2Once", Operation::ReadCells2, false},
    {"ReadCells2FromThenOn", Operation::ReadCells2, true},
    {"ReadRowCellsOnce", Operation::ReadRowCells, false},
    {"ReadRowCellsFromThenOn", Operation::ReadRowCells, true},
    {"SaveCells2AsyncOnce", Operation::SaveCells2Async, false},
    {"SaveCells2AsyncFromThenOn", Operation::SaveCells2Async, true},
    {"ReadCells3AsyncOnce", Operation::ReadCells3Async, false},
    {"ReadCells3AsyncFromThenOn", Operation::ReadCells3Async, true},
};

class AllocationFailures : public ::testing::TestWithParam<OomCase> {};

TEST_P(AllocationFailures, EachRunSucceedsOrReportsOutOfMemoryAndGivesEverythingBack) {
    const OomCase& c = GetParam();
    MorvaneTest::TempFolder folder;
    const std::string source = folder / "rows.db3";
    WriteRows(source);
    const FileView before = Inspect(source);
    ASSERT_EQ(before.integrity, "ok");

    // The expected outcomes, from one run without faults.
    std::string afterSave, afterRun, afterSchema, rows, columns;
    std::string afterSave2;  // of SaveCells2's plan
    std::vector<int64_t> runIds;
    {
        std::string path = folder / "expected.db3";
        std::filesystem::copy_file(source, path);
        Database db = OpenFile(path, {ItemClass()});
        ASSERT_FALSE(db.SaveChanges(SavePlan(ItemClass())).HasError());
        db.Close();
        afterSave = Inspect(path).content;
        std::string runPath = folder / "expected-run.db3";
        std::filesystem::copy_file(source, runPath);
        Vector<PersistentState> run = RunPlan(EntryClass());
        ResultInfo ran = OpenFile(runPath, {}).SaveChanges(run);
        ASSERT_FALSE(ran.HasError()) << Describe(ran);
        afterRun = Inspect(runPath).content;
        runIds = RowIdsOf(run);
        std::string path2 = folder / "expected2.db3";
        std::filesystem::copy_file(source, path2);
        Database db2 = OpenFile(path2, {ItemClass()});
        ASSERT_FALSE(SaveCells2OfPlan(db2, ItemClass()).HasError());
        db2.Close();
        afterSave2 = Inspect(path2).content;
        ResultInfo read = OpenFile(source, {}).ReadData(u"select * from Item order by Id", ItemClass());
        ASSERT_FALSE(read.HasError());
        rows = RowsText(read);
        ASSERT_FALSE(rows.empty());
        std::string handed;
        ASSERT_FALSE(ReadCells2AsText(OpenFile(source, {}), u"select * from Item order by Id", ItemClass(), columns, handed).HasError());
        ASSERT_EQ(handed, rows);
        std::string fresh = folder / "fresh.db3";
        Database created = OpenFile(fresh, {ItemClass(), NoteClass()});
        ASSERT_FALSE(created.UpdateSchema().HasError());
        created.Close();
        afterSchema = Inspect(fresh).content;
    }
    const sqlite3_int64 baseline = sqlite3_memory_used();

    int points = 0, failures = 0, leaks = 0;
    std::vector<std::string> problems;
    bool finished = false;
    for (int n = 1; n <= kMaxPoints && !finished; ++n) {
        std::string path = folder / ("run-" + std::to_string(n) + ".db3");
        if (c.operation != Operation::OpenAndEnsureTable) std::filesystem::copy_file(source, path);
        MetadataClass item = ItemClass();
        {
            Database db = OpenFile(path, {item, NoteClass()});
            Vector<PersistentState> plan = SavePlan(item), run = RunPlan(EntryClass());
            if (c.operation == Operation::SaveChanges || c.operation == Operation::SaveCells || c.operation == Operation::SaveCells2 ||
                c.operation == Operation::SaveCells2Async || c.operation == Operation::SaveRun) {
                ASSERT_FALSE(db.ReadData(u"select 1").HasError());  // opened, unarmed
            }

            std::string cells, named;  // the rows ReadCells handed over, and the columns ReadCells2 named
            Arm(n, c.persistent);
            Call call = Observe([&] {
                switch (c.operation) {
                case Operation::OpenAndEnsureTable: return db.UpdateSchema();
                case Operation::SaveChanges: return db.SaveChanges(plan);
                case Operation::SaveCells: return SaveCellsOfPlan(db, item);
                case Operation::SaveCells2: return SaveCells2OfPlan(db, item);
                case Operation::SaveRun: return db.SaveChanges(run);
                case Operation::ReadData: return db.ReadData(u"select * from Item order by Id", ItemClass());
                case Operation::ReadCells: return ReadCellsAsText(db, u"select * from Item order by Id", ItemClass(), cells);
                case Operation::ReadCells2: return ReadCells2AsText(db, u"select * from Item order by Id", ItemClass(), named, cells);
                case Operation::ReadRowCells: return ReadRowCellsAsText(db, u"select * from Item order by Id", ItemClass(), cells);
                case Operation::SaveCells2Async: return SaveCells2AsyncOfPlan(db, item);
                case Operation::ReadCells3Async:
                    return ReadCells3AsyncAsText(db, u"select * from Item order by Id", ItemClass(), named, cells);
                }
                return ResultInfo();
            });
            int hits = Disarm();
            const bool asCells = c.operation == Operation::ReadCells || c.operation == Operation::ReadCells2 ||
                                 c.operation == Operation::ReadRowCells || c.operation == Operation::ReadCells3Async;
            if (asCells && call.outcome == Outcome::Success) call.summary = cells;
            if (hits == 0) finished = true;
            else ++points;
            if (call.outcome != Outcome::Success) ++failures;
            auto check = [&](bool ok, const std::string& what) {
                if (!ok) problems.push_back("allocation " + std::to_string(n) + ": " + what);
            };
            check(call.outcome != Outcome::Other, "neither success nor out of memory: " + call.text);
            check(hits != 0 || call.outcome == Outcome::Success, "failed with no fault: " + call.text);

            // The file, through a connection of its own, and the same Database again.
            bool exists = std::filesystem::exists(path);  // a failed first open may leave no file at all
            FileView seen = exists ? Inspect(path) : FileView{"ok", ""};
            check(seen.integrity == "ok", "integrity " + seen.integrity);
            switch (c.operation) {
            case Operation::OpenAndEnsureTable: {
                ResultInfo again = db.UpdateSchema();
                check(!again.HasError(), "after " + call.text + ", UpdateSchema failed: " + Describe(again));
                check(Inspect(path).content == afterSchema, "after " + call.text + ", the tables are incomplete");
                // The cache must agree with the file: a save through the table works.
                auto one = Vector<PersistentState>::Make(
                    {MakeState(item, PersistentStatus::New, {box_value(int64_t{1}), box_value(Text(1, 5)), box_value(1), box_value(1)})});
                ResultInfo saved = db.SaveChanges(one);
                check(!saved.HasError(), "after " + call.text + ", a save failed: " + Describe(saved));
                break;
            }
            case Operation::SaveChanges:
            case Operation::SaveCells:
            case Operation::SaveCells2:
            case Operation::SaveCells2Async: {
                const bool cells2 = c.operation == Operation::SaveCells2 || c.operation == Operation::SaveCells2Async;
                const std::string& expected = cells2 ? afterSave2 : afterSave;
                if (call.outcome == Outcome::Success) {
                    check(seen.content == expected, "a save reported as success wrote something else");
                } else {
                    check(seen.content == before.content, "the failed save (" + call.text + ") changed the file");
                    ResultInfo again = c.operation == Operation::SaveCells ? SaveCellsOfPlan(db, item)
                                       : cells2                            ? SaveCells2OfPlan(db, item)
                                                                           : db.SaveChanges(plan);
                    check(!again.HasError(), "after " + call.text + ", the next save failed: " + Describe(again));
                    check(Inspect(path).content == expected, "after " + call.text + ", the next save wrote something else");
                }
                break;
            }
            case Operation::SaveRun:
                // Each New state's row id is its row's, whether the save succeeded or was made again.
                if (call.outcome == Outcome::Success) {
                    check(seen.content == afterRun && RowIdsOf(run) == runIds, "a save reported as success wrote something else");
                } else {
                    check(seen.content == before.content, "the failed save (" + call.text + ") changed the file");
                    ResultInfo again = db.SaveChanges(run);
                    check(!again.HasError(), "after " + call.text + ", the next save failed: " + Describe(again));
                    check(Inspect(path).content == afterRun && RowIdsOf(run) == runIds,
                          "after " + call.text + ", the next save wrote something else");
                }
                break;
            case Operation::ReadData: {
                check(seen.content == before.content, "a read changed the file");
                if (call.outcome == Outcome::Success)
                    check(call.summary == rows, "a read reported as success returned other rows:\n" + call.summary);
                else check(!call.rows, "a failed read returned rows");
                ResultInfo again = db.ReadData(u"select * from Item order by Id", ItemClass());
                check(!again.HasError(), "after " + call.text + ", the next read failed: " + Describe(again));
                check(RowsText(again) == rows, "after " + call.text + ", the next read returned other rows");
                break;
            }
            case Operation::ReadCells: {
                // A failed read may have handed over rows before it failed; its result says so.
                check(seen.content == before.content, "a read changed the file");
                if (call.outcome == Outcome::Success)
                    check(call.summary == rows, "a read reported as success handed over other rows:\n" + call.summary);
                ResultInfo again = ReadCellsAsText(db, u"select * from Item order by Id", ItemClass(), cells);
                check(!again.HasError(), "after " + call.text + ", the next read failed: " + Describe(again));
                check(cells == rows, "after " + call.text + ", the next read handed over other rows");
                break;
            }
            case Operation::ReadRowCells: {
                // A read that failed has no rows to copy; one that succeeded copies them all.
                check(seen.content == before.content, "a read changed the file");
                if (call.outcome == Outcome::Success)
                    check(call.summary == rows, "a read reported as success copied other rows:\n" + call.summary);
                else check(!call.rows && cells.empty(), "a failed read copied rows");
                ResultInfo again = ReadRowCellsAsText(db, u"select * from Item order by Id", ItemClass(), cells);
                check(!again.HasError(), "after " + call.text + ", the next read failed: " + Describe(again));
                check(cells == rows, "after " + call.text + ", the next read copied other rows");
                break;
            }
            case Operation::ReadCells2:
            case Operation::ReadCells3Async: {
                // As ReadCells; the columns, when named, are named whole.
                check(seen.content == before.content, "a read changed the file");
                if (call.outcome == Outcome::Success) {
                    check(call.summary == rows, "a read reported as success handed over other rows:\n" + call.summary);
                    check(named == columns, "a read reported as success named other columns: " + named);
                }
                check(named.empty() || named == columns, "the columns were named in part: " + named);
                ResultInfo again = ReadCells2AsText(db, u"select * from Item order by Id", ItemClass(), named, cells);
                check(!again.HasError(), "after " + call.text + ", the next read failed: " + Describe(again));
                check(cells == rows && named == columns, "after " + call.text + ", the next read handed over other rows or columns");
                break;
            }
            }
            db.Close();
        }
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        sqlite3_int64 used = sqlite3_memory_used();
        if (used != baseline) {
            ++leaks;
            problems.push_back("allocation " + std::to_string(n) + ": " + std::to_string(used - baseline) + " bytes not given back");
        }
    }
    std::string first;
    for (size_t i = 0; i < problems.size() && i < 4; ++i) first += problems[i] + "\n";
    EXPECT_TRUE(problems.empty()) << problems.size() << " problems; the first:\n" << first;
    EXPECT_TRUE(finished) << "still failing at allocation " << kMaxPoints;
    std::printf("allocation failures, %s: %d points, %d reported out of memory, %d leaking, %zu problems\n", c.name, points, failures,
                leaks, problems.size());
}

INSTANTIATE_TEST_SUITE_P(Sqlite, AllocationFailures, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<OomCase>& info) { return std::string(info.param.name); });

// Known engine fault (Save.cpp, Save): when a write fails for want of memory
// and the memory stays short, the "rollback" the save then runs fails too and its outcome is
// ignored, so the transaction stays open on the connection. The same Database then sees the
// failed save's rows and refuses every later save ("cannot start a transaction within a
// transaction"). Fails until the engine makes sure the transaction is gone.
TEST(AllocationFailureRegression, ASaveThatFailsInsideItsTransactionLeavesNoTransactionOpen) {
    MorvaneTest::TempFolder folder;
    const std::string path = folder / "rows.db3";
    WriteRows(path);
    MetadataClass item = ItemClass();
    Database db = OpenFile(path, {item});
    ASSERT_FALSE(db.ReadData(u"select 1").HasError());
    bool reached = false;
    for (int n = 1; n < 1000 && !reached; ++n) {
        Arm(n, true);
        ResultInfo saved = db.SaveChanges(SavePlan(item));
        Disarm();
        // The first point past "begin transaction": a statement of the save itself failed.
        reached = saved.HasError() && saved.ErrorSource().ToUtf8().rfind("INSERT", 0) == 0;
    }
    ASSERT_TRUE(reached);
    ResultInfo count = db.ReadData(u"select count(*) as Rows from Item");
    ASSERT_FALSE(count.HasError()) << Describe(count);
    EXPECT_EQ(unbox_value<int32_t>(count.Data().GetAt(0).Values().GetAt(0).Value()), kRows) << "the failed save's rows are visible";
    ResultInfo again = db.SaveChanges(SavePlan(item));
    EXPECT_FALSE(again.HasError()) << Describe(again);
    db.Close();
}

}  // namespace

int main(int argc, char** argv) {
    // Before any connection: every open initializes the engine, after which the allocator is fixed.
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_real) != SQLITE_OK) return 2;
    sqlite3_mem_methods countdown = g_real;
    countdown.xMalloc = CountdownMalloc;
    countdown.xRealloc = CountdownRealloc;
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &countdown) != SQLITE_OK) {
        std::fprintf(stderr, "cannot install the countdown allocator: SQLite is already initialized\n");
        return 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
