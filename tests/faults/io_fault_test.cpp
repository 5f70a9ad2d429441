// I/O faults during saves, schema updates and reads: every write, sync and read the engine
// makes for one operation is failed in turn (once, or from then on), and each time the
// operation must report the failure, the file must hold exactly what it held before, and the
// same Database must work again once the fault is gone.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "faults/Workload.h"
#include "support/KindCells.h"
#include "support/FaultVfs.h"
#include "support/TempFolder.h"

namespace {

using namespace MorvaneTest::Workload;
using MorvaneTest::FaultVfs::Op;
namespace FaultVfs = MorvaneTest::FaultVfs;

// One row of a fault table, and so one test run per row in each suite that uses the table. It
// holds what FaultVfs::Arm needs besides the call number, which the tests count up themselves.
struct FaultCase {
    // Becomes the last part of the test's name through CaseName, so it must be unique within its
    // table and hold only letters and digits.
    const char* name;
    Op op;
    int code;
    // False fails the nth call alone, so a retry of that call gets through; true keeps failing
    // calls of op until Disarm.
    bool persistent;
};

// For the suites that write. A full disk is paired with writes only, while I/O errors are paired
// with writes, syncs and reads.
const FaultCase kCases[] = {
    {"WriteIoerrOnce", Op::Write, SQLITE_IOERR_WRITE, false}, {"WriteIoerrFromThenOn", Op::Write, SQLITE_IOERR_WRITE, true},
    {"WriteFullOnce", Op::Write, SQLITE_FULL, false},         {"WriteFullFromThenOn", Op::Write, SQLITE_FULL, true},
    {"SyncIoerrOnce", Op::Sync, SQLITE_IOERR_FSYNC, false},   {"SyncIoerrFromThenOn", Op::Sync, SQLITE_IOERR_FSYNC, true},
    {"ReadIoerrOnce", Op::Read, SQLITE_IOERR_READ, false},    {"ReadIoerrFromThenOn", Op::Read, SQLITE_IOERR_READ, true},
};

// For the suite that only reads. Write or sync cases would never be hit there and would break its
// check that at least one point was tried. Open is here because each run opens the file while the
// fault is armed.
const FaultCase kReadCases[] = {
    {"ReadIoerrOnce", Op::Read, SQLITE_IOERR_READ, false},
    {"ReadIoerrFromThenOn", Op::Read, SQLITE_IOERR_READ, true},
    {"OpenOnce", Op::Open, SQLITE_CANTOPEN, false},
    {"OpenFromThenOn", Op::Open, SQLITE_CANTOPEN, true},
};

constexpr int kMaxPoints = 2000;  // far above any operation here; reaching it means the loop never ended

// SavePlan and WidePlan rely on these counts: they change items 1 to 25, delete items 41 to 52 and
// insert from key 101 up, so lowering this below 52 or raising it past 100 breaks them.
constexpr int kItems = 60;
// The plans change notes 1 to 15, delete notes 31 to 38 and insert from key 101, so the same care
// applies here.
constexpr int kNotes = 40;

// The file every run starts from: kItems items and kNotes notes at version 1.
void WriteTemplate(const std::string& path, const MetadataClass& item, const MetadataClass& note) {
    Database db = OpenFile(path, {item, note});
    ASSERT_FALSE(db.UpdateSchema().HasError());
    auto states = Vector<PersistentState>::Make();
    // Qty equals the key, so all 60 rows have a Qty above 0 and the read test's "Qty > 0" must
    // return every one.
    for (int i = 1; i <= kItems; ++i)
        states.Append(MakeState(item, PersistentStatus::New, {box_value(int64_t{i}), box_value(Text(i, 300)), box_value(i), box_value(1)}));
    for (int i = 1; i <= kNotes; ++i)
        states.Append(MakeState(note, PersistentStatus::New, {box_value(int64_t{i}), box_value(Text(1000 + i, 200)), box_value(1)}));
    ResultInfo saved = db.SaveChanges(states);
    ASSERT_FALSE(saved.HasError()) << Describe(saved);
    // Closed before anyone copies the file, since CopyOfTemplate takes the .db3 file alone and no
    // journal beside it.
    db.Close();
}

// 100 states over both classes, interleaved: 40 inserts, 40 version-checked updates, 20 deletes.
Vector<PersistentState> SavePlan(const MetadataClass& item, const MetadataClass& note) {
    // Kept apart by operation first and woven together at the end: 25 + 15 inserts, 25 + 15
    // updates and 12 + 8 deletes.
    std::vector<PersistentState> inserts, updates, deletes;
    for (int i = 1; i <= 25; ++i)
        inserts.push_back(MakeState(item, PersistentStatus::New,
                                    {box_value(int64_t{100 + i}), box_value(Text(5000 + i, 300)), box_value(i), box_value(1)}));
    for (int i = 1; i <= 15; ++i)
        inserts.push_back(
            MakeState(note, PersistentStatus::New, {box_value(int64_t{100 + i}), box_value(Text(6000 + i, 200)), box_value(1)}));
    // The last value, version 1, is the one the template stored, so the concurrency check passes.
    // Titles grow from 300 to 310 characters here, while the note bodies below shrink from 200 to
    // 190.
    for (int i = 1; i <= 25; ++i)
        updates.push_back(MakeState(item, PersistentStatus::Modified,
                                    {box_value(int64_t{i}), box_value(Text(7000 + i, 310)), box_value(1000 + i), box_value(1)}));
    for (int i = 1; i <= 15; ++i)
        updates.push_back(
            MakeState(note, PersistentStatus::Modified, {box_value(int64_t{i}), box_value(Text(8000 + i, 190)), box_value(1)}));
    // MakeState assigns values by position, so the null only holds Title's place and keeps version
    // 1 at index 3. Keys 41 to 52 stay clear of the updated 1 to 25, so the order of the states
    // cannot change the outcome.
    for (int i = 41; i <= 52; ++i)
        deletes.push_back(MakeState(item, PersistentStatus::Deleted, {box_value(int64_t{i}), Object(nullptr), box_value(0), box_value(1)}));
    for (int i = 31; i <= 38; ++i)
        deletes.push_back(MakeState(note, PersistentStatus::Deleted, {box_value(int64_t{i}), Object(nullptr), box_value(1)}));
    auto plan = Vector<PersistentState>::Make();
    // Each step adds an insert and an update, and each even step a delete: k = 38 takes
    // deletes[19], the last of the 20. Neighbouring states therefore always differ in operation,
    // unlike the long runs of WidePlan.
    for (size_t k = 0; k < 40; ++k) {
        plan.Append(inserts[k]);
        plan.Append(updates[k]);
        if (k % 2 == 0) plan.Append(deletes[k / 2]);
    }
    return plan;
}

// SavePlan's shape as runs of cells of the kinds only SaveCells2 takes: unsigned and small keys
// and quantities, titles as Guids and bytes, runs long enough to be written several rows a
// statement. values keeps what the cells point at.
std::vector<MorvaneTest::KindRun> WidePlan(const MetadataClass& item, const MetadataClass& note, MorvaneTest::KindValues& v) {
    namespace S = PersistentStatus;
    // Member indexes in class order; each row below must give its cells in this order, key first.
    const std::vector<uint32_t> items{0, 1, 2, 3}, notes{0, 1, 2};
    MorvaneTest::KindRun newItems{item, S::New, items, {}}, changedItems{item, S::Modified, items, {}};
    MorvaneTest::KindRun newNotes{note, S::New, notes, {}}, goneNotes{note, S::Deleted, notes, {}};
    for (int i = 1; i <= 25; ++i) {
        const auto n = static_cast<uint8_t>(i);
        // Keys 101 to 125. The Guid's first field peaks at 25 * 168,496,141 = 4,212,403,525, still
        // below 2^32, so it does not wrap and every title differs.
        newItems.rows.push_back({v.UInt32(100u + n), v.Guid({0x0A0B0C0Du * n, 1, 2, {n, 0, 0, 0, 0, 0, 0, n}}), v.UInt16(n), v.Int32(1)});
        // The bytes include a 0 in the middle, which would cut the value short if it were handled
        // as zero-terminated text. Quantities run from 201 to 225: within a uint8_t, but past what
        // a signed byte holds.
        changedItems.rows.push_back({v.UInt64(n), v.Bytes({n, 0, 255, n}), v.UInt8(static_cast<uint8_t>(200 + i)), v.Int32(1)});
    }
    for (int i = 1; i <= 15; ++i) newNotes.rows.push_back({v.Int16(static_cast<int16_t>(100 + i)), v.Char16(u'a'), v.Int32(1)});
    for (int i = 31; i <= 38; ++i) goneNotes.rows.push_back({v.UInt8(static_cast<uint8_t>(i)), v.Null(), v.Int32(1)});
    // 25 + 15 + 25 + 8 = 73 rows in four runs. No key appears in two runs of one class, so every
    // row applies to the template once.
    return {newItems, newNotes, changedItems, goneNotes};
}

// Gives each test a template file, its content before any fault, and cheap copies to damage. The
// members are public because ExpectEveryFaultFailsWhole is a free function. The suites below are
// aliases of this class, which lets each have its own name and its own table of cases.
class IoFaultTest : public ::testing::TestWithParam<FaultCase> {
public:
    void SetUp() override {
        m_item = ItemClass();
        m_note = NoteClass();
        m_template = m_folder / "template.db3";
        WriteTemplate(m_template, m_item, m_note);
        // The before-state that failed operations are compared with. It is taken once, as every
        // run starts from the same bytes.
        m_before = Inspect(m_template);
        ASSERT_EQ(m_before.integrity, "ok");
    }

    // A fresh copy of the template for run n.
    std::string CopyOfTemplate(int n) const {
        // The number keeps the files of one test apart: 0 is the reference save, 1 and up are the
        // runs of a sweep, and negative numbers are free for a test's own use.
        std::string path = m_folder / ("run-" + std::to_string(n) + ".db3");
        std::filesystem::copy_file(m_template, path, std::filesystem::copy_options::overwrite_existing);
        return path;
    }
    void Remove(const std::string& path) const {
        // Cleaning up must not end a test, so errors are swallowed instead of thrown.
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        // SQLite finds a rollback journal by the database's name, so one left behind could be
        // applied to a later file at the same path.
        std::filesystem::remove(path + "-journal", ignored);
    }

    MorvaneTest::TempFolder m_folder;
    // Held for the whole test, so every Arm, Hits and Disarm falls within its lifetime.
    FaultVfs::Scope m_vfs;
    MetadataClass m_item{nullptr};
    MetadataClass m_note{nullptr};
    std::string m_template;
    FileView m_before;
};

std::string CaseName(const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; }

// --- SaveChanges --------------------------------------------------------------------------

using SaveUnderIoFaults = IoFaultTest;

// Each fault during save(db) fails the save whole and leaves the file as it was, and the same
// Database then saves as a save without faults does.
void ExpectEveryFaultFailsWhole(IoFaultTest& test, const FaultCase& c, const char* what, const std::function<ResultInfo(Database&)>& save) {
    // What the file holds after a save without faults, found by the block below on a copy of its
    // own.
    FileView after;
    {
        std::string path = test.CopyOfTemplate(0);
        Database db = OpenFile(path, {test.m_item, test.m_note});
        ResultInfo saved = save(db);
        ASSERT_FALSE(saved.HasError()) << Describe(saved);
        db.Close();
        after = Inspect(path);
        ASSERT_EQ(after.integrity, "ok");
        // A save that changed nothing would make "the file is as it was" true after any fault, and
        // the sweep would prove nothing.
        ASSERT_NE(after.content, test.m_before.content);
        test.Remove(path);
    }

    // points counts the runs in which a fault struck; the other three feed the printed summary.
    // The checks inside the loop are mostly EXPECT, so one bad point does not hide the rest.
    int points = 0, partial = 0, reportedSuccess = 0, unusable = 0;
    bool finished = false;
    // The number of calls is not known beforehand, so n rises until a run ends with its fault
    // unhit. If a save made 12 writes, runs 1 to 12 would each lose one and run 13 would complete,
    // giving 12 points.
    for (int n = 1; n <= kMaxPoints && !finished; ++n) {
        std::string path = test.CopyOfTemplate(n);
        Database db = OpenFile(path, {test.m_item, test.m_note});
        ASSERT_FALSE(db.UpdateSchema().HasError());  // opens the file and learns its columns, unarmed

        FaultVfs::Arm(c.op, n, c.persistent, c.code);
        ResultInfo saved = save(db);
        // Read before disarming, and disarmed before the retry below, which must run without
        // faults.
        int hits = FaultVfs::Hits();
        FaultVfs::Disarm();

        // The save made fewer than n such calls, so it ran undisturbed and must match the
        // reference.
        if (hits == 0) {
            EXPECT_FALSE(saved.HasError()) << Describe(saved);
            EXPECT_EQ(Inspect(path).content, after.content);
            finished = true;
        } else {
            ++points;
            if (!saved.HasError()) ++reportedSuccess;
            FileView seen = Inspect(path);
            EXPECT_EQ(seen.integrity, "ok") << "fault at " << n;
            // Any difference from the before-state counts, even a complete save that was reported
            // as failed.
            if (seen.content != test.m_before.content) ++partial;
            EXPECT_TRUE(saved.HasError()) << "fault at call " << n << " reported as success";
            EXPECT_EQ(seen.content, test.m_before.content) << "fault at call " << n << ": the file is not in its before-state";

            // Retried on the same Database without reopening it. The plan inserts fixed keys, so
            // rows left by the failed attempt would get in its way, and a transaction or lock
            // still held would show here too.
            ResultInfo again = save(db);
            if (again.HasError() || Inspect(path).content != after.content) ++unusable;
            EXPECT_FALSE(again.HasError()) << "after a fault at call " << n << ": " << Describe(again);
            EXPECT_EQ(Inspect(path).content, after.content) << "after a fault at call " << n;
        }
        db.Close();
        test.Remove(path);
    }
    EXPECT_TRUE(finished) << "the save still hit a fault at call " << kMaxPoints;
    // Guards against a sweep that passes because no fault ever struck.
    EXPECT_GT(points, 0);
    std::printf("I/O faults, %s, %s: %d points, %d partial saves, %d reported as success, %d not saving afterwards\n", what, c.name, points,
                partial, reportedSuccess, unusable);
}

TEST_P(SaveUnderIoFaults, FailsWholeAndTheSameDatabaseSavesAfterwards) {
    // The lambda builds the plan anew for each call, so a retry never reuses states that went
    // through a failed save.
    ExpectEveryFaultFailsWhole(*this, GetParam(), "SaveChanges", [&](Database& db) { return db.SaveChanges(SavePlan(m_item, m_note)); });
}

// The same for rows given as cells of the kinds past String; what they write is what the
// states of the same boxes write.
TEST_P(SaveUnderIoFaults, CellsOfEveryKindFailWholeAndTheSameDatabaseSavesAfterwards) {
    // Must outlive plan, whose cells point into it and are read again in every run of the sweep.
    MorvaneTest::KindValues values;
    const std::vector<MorvaneTest::KindRun> plan = WidePlan(m_item, m_note, values);
    auto asCells = [&](Database& db) {
        MorvaneTest::KindCellRuns cells(plan);
        ResultInfo result{nullptr};
        // The call's own HRESULT is checked here; a save that fails under a fault is judged by the
        // error in result.
        Platform::CheckHResult(MorvaneTest::SaveCells2(db, cells, result));
        return result;
    };
    std::string viaStates = CopyOfTemplate(-1), viaCells = CopyOfTemplate(-2);
    {
        // One plan saved both ways into two copies of the template. Inspect shows each value's
        // storage class, so a number stored as text by one way would be seen.
        Database states = OpenFile(viaStates, {m_item, m_note}), cells = OpenFile(viaCells, {m_item, m_note});
        ASSERT_FALSE(states.SaveChanges(MorvaneTest::StatesOf(plan)).HasError());
        ASSERT_FALSE(asCells(cells).HasError());
        states.Close();
        cells.Close();
    }
    EXPECT_EQ(Inspect(viaCells).content, Inspect(viaStates).content);
    Remove(viaStates);
    Remove(viaCells);
    ExpectEveryFaultFailsWhole(*this, GetParam(), "SaveCells2", asCells);
}

// Names come out as Faults/SaveUnderIoFaults, then the test, then a case such as WriteIoerrOnce.
INSTANTIATE_TEST_SUITE_P(Faults, SaveUnderIoFaults, ::testing::ValuesIn(kCases), CaseName);

// --- UpdateSchema -------------------------------------------------------------------------

using SchemaUpdateUnderIoFaults = IoFaultTest;

// Item gains two columns and Tag is a new table. After a fault each of them is either there or
// not, the rows are untouched, and the schema the Database believes in never runs ahead of the
// file: the next UpdateSchema completes it, and a save that needs every column succeeds.
TEST_P(SchemaUpdateUnderIoFaults, LeavesTablesWholeAndTheNextUpdateCompletesThem) {
    const FaultCase& c = GetParam();
    // The new members follow the old ones, matching SQLite, which adds columns at the end of a
    // table; the expected column list further down relies on that.
    auto wideItem = [] {
        MetadataClass item = ItemClass();
        item.AddMember(u"System.Int32", u"Extra", true, false, false);
        item.AddMember(u"System.String", u"Label", true, false, false);
        return item;
    };
    auto tagClass = [] {
        MetadataClass tag(u"Tag");
        tag.AddMember(u"System.Int64", u"Id", false, true, false);
        tag.AddMember(u"System.String", u"Name", true, false, false);
        return tag;
    };
    // Names the four original columns instead of using *, so the text stays comparable whether or
    // not Extra and Label have been added. Note gains no column and can use *.
    const std::string kRows = "select Id, Title, Qty, Version from Item order by Id";
    // Each query gets a connection of its own and so sees the file, not what db remembers. A query
    // that fails returns its error text, which then matches none of the expected rows.
    auto rowsOf = [&](const std::string& path, const std::string& sql) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, "unix");
        std::string rows = raw::Rows(db, sql);
        sqlite3_close(db);
        return rows;
    };
    const std::string itemRows = rowsOf(m_template, kRows);
    const std::string noteRows = rowsOf(m_template, "select * from Note order by Id");
    const std::string fullColumns = "select group_concat(name) from (select name from pragma_table_info('Item') order by cid)";

    int points = 0, damaged = 0, incomplete = 0;
    bool finished = false;
    for (int n = 1; n <= kMaxPoints && !finished; ++n) {
        std::string path = CopyOfTemplate(n);
        MetadataClass item = wideItem(), tag = tagClass();
        Database db = OpenFile(path, {m_note, item, tag});

        // No UpdateSchema goes before this one, unlike in the save sweep: it would do the very
        // work under test. Opening the file therefore falls under the fault as well.
        FaultVfs::Arm(c.op, n, c.persistent, c.code);
        ResultInfo updated = db.UpdateSchema();
        int hits = FaultVfs::Hits();
        FaultVfs::Disarm();

        if (hits == 0) {
            EXPECT_FALSE(updated.HasError()) << Describe(updated);
            finished = true;
        } else {
            ++points;
            EXPECT_TRUE(updated.HasError()) << "fault at call " << n << " reported as success";
            FileView seen = Inspect(path);
            EXPECT_EQ(seen.integrity, "ok") << "fault at call " << n;
            // The whole content is not compared with m_before, because a failed update may have
            // added some of the columns; only the rows must be unchanged.
            bool intact = rowsOf(path, kRows) == itemRows && rowsOf(path, "select * from Note order by Id") == noteRows;
            std::string tagRows = rowsOf(path, "select count(*) from sqlite_master where name = 'Tag'");
            // Asked only when Tag exists, since the count would otherwise fail to prepare. A table
            // that was made must be empty.
            if (tagRows == "i:1|\n") intact = intact && rowsOf(path, "select count(*) from Tag") == "i:0|\n";
            if (!intact) ++damaged;
            EXPECT_TRUE(intact) << "fault at call " << n << " changed rows";

            // If db wrongly remembered a column as added, this update would skip it, and the
            // column check and the save below would fail.
            ResultInfo again = db.UpdateSchema();
            EXPECT_FALSE(again.HasError()) << "after a fault at call " << n << ": " << Describe(again);
        }
        // Whatever happened before, the file now has every column of every class.
        bool complete = rowsOf(path, fullColumns) == "t:Id,Title,Qty,Version,Extra,Label|\n" &&
                        rowsOf(path, "select count(*) from sqlite_master where name = 'Tag'") == "i:1|\n";
        // Runs after faulted and undisturbed updates alike. Key 500 is unused in the template, and
        // the item sets all six members, so its insert needs Extra and Label to exist.
        auto states = Vector<PersistentState>::Make(
            {MakeState(item, PersistentStatus::New,
                       {box_value(int64_t{500}), box_value(Text(1, 10)), box_value(5), box_value(1), box_value(7), box_value(Text(2, 5))}),
             MakeState(tag, PersistentStatus::New, {box_value(int64_t{1}), box_value(Text(3, 8))})});
        ResultInfo saved = db.SaveChanges(states);
        if (!complete || saved.HasError()) ++incomplete;
        EXPECT_TRUE(complete) << "after a fault at call " << n << " the schema is incomplete";
        EXPECT_FALSE(saved.HasError()) << "after a fault at call " << n << ": " << Describe(saved);
        db.Close();
        Remove(path);
    }
    EXPECT_TRUE(finished);
    EXPECT_GT(points, 0);
    std::printf("I/O faults, UpdateSchema, %s: %d points, %d with changed rows, %d with an incomplete schema afterwards\n", c.name, points,
                damaged, incomplete);
}

INSTANTIATE_TEST_SUITE_P(Faults, SchemaUpdateUnderIoFaults, ::testing::ValuesIn(kCases), CaseName);

// --- ReadData -----------------------------------------------------------------------------

using ReadUnderIoFaults = IoFaultTest;

// Each run opens the file within the fault window (a new Database), so the open, the schema
// and every page of the table are read under it. A failed read returns no rows at all.
TEST_P(ReadUnderIoFaults, FailsWithoutRowsAndTheSameDatabaseReadsAfterwards) {
    const FaultCase& c = GetParam();
    const Platform::String sql(u"select * from Item where Qty > ? order by Id");
    auto parameters = Vector<Object>::Make({box_value(0)});
    std::string expected;
    {
        // Opened without classes, as ReadData is handed its class. Each read gets a new ItemClass,
        // so nothing carries over from an earlier one.
        Database db = OpenFile(m_template, {});
        ResultInfo read = db.ReadData(sql, parameters, ItemClass());
        ASSERT_FALSE(read.HasError()) << Describe(read);
        ASSERT_EQ(read.Data().Size(), static_cast<uint32_t>(kItems));
        expected = RowsText(read);
        db.Close();
    }

    int points = 0, partial = 0;
    bool finished = false;
    for (int n = 1; n <= kMaxPoints && !finished; ++n) {
        // Runs on the template itself, not on copies, because a read must not write; the
        // comparison after the loop confirms that the file stayed the same.
        Database db = OpenFile(m_template, {});
        FaultVfs::Arm(c.op, n, c.persistent, c.code);
        ResultInfo read = db.ReadData(sql, parameters, ItemClass());
        int hits = FaultVfs::Hits();
        FaultVfs::Disarm();
        if (hits == 0) {
            EXPECT_FALSE(read.HasError()) << Describe(read);
            EXPECT_EQ(RowsText(read), expected);
            finished = true;
        } else {
            ++points;
            Vector<PersistentState> rows = read.Data();
            // Data may be null after a failure, so that is tested before the size.
            bool anyRows = rows && rows.Size() > 0;
            // Two wrong outcomes count as partial: success with rows missing or changed, and
            // failure that still hands over rows.
            if (!read.HasError() && RowsText(read) != expected) ++partial;
            if (read.HasError() && anyRows) ++partial;
            EXPECT_TRUE(read.HasError()) << "fault at call " << n << " reported as success";
            EXPECT_FALSE(anyRows && read.HasError()) << "fault at call " << n << " returned rows with its failure";

            // When the fault hit the open, this read has to open the file again through the same
            // Database.
            ResultInfo again = db.ReadData(sql, parameters, ItemClass());
            EXPECT_FALSE(again.HasError()) << "after a fault at call " << n << ": " << Describe(again);
            EXPECT_EQ(RowsText(again), expected) << "after a fault at call " << n;
        }
        db.Close();
    }
    EXPECT_TRUE(finished);
    EXPECT_GT(points, 0);
    EXPECT_EQ(Inspect(m_template).content, m_before.content);
    std::printf("I/O faults, ReadData, %s: %d points, %d partial results\n", c.name, points, partial);
}

INSTANTIATE_TEST_SUITE_P(Faults, ReadUnderIoFaults, ::testing::ValuesIn(kReadCases), CaseName);

}  // namespace
