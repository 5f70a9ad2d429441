// The storage benchmarks: every workload end to end as an application pays it, through the
// component (the projection in MorvaneData/Storage.h, the component activated by name), through
// raw SQLite as an application opens it by default, and through SQLiteCpp, in the same process
// and run, each side on a fresh database file of its own.
//
//   W1  build N New states and save them in one call      raw: N inserts in one transaction
//       (also with the states made by PersistentStateBuilder, with AutoUpdateSchema on, and as
//       typed records: structs through Table<T>)
//   W2  ReadData of N rows, then every value read back    raw: step, read every column into structs
//       (also with each value read by PersistentState::ValueAt, each row by ValuesAt, the
//       values read back alone, and the rows as typed records)
//   W3  N read rows changed, then saved (version check)   raw: N updates in one transaction
//       (also SaveChanges alone, the rows changed before, with AutoUpdateSchema on, and as typed
//       records)
//   W4  N read rows marked Deleted, then saved            raw: N deletes in one transaction
//       (also as typed records)
//   W5  one-row saves, one call each (durability-bound)   raw: one-row transactions (also at EXTRA)
//   W6  SaveChanges of one Unchanged state, AutoUpdateSchema on and off (the warm schema check)
//   W7  SaveChangesAsync / ReadDataAsync awaited with get(), against the synchronous calls
//   the cost curve: W1 and W2 at each row count of --curve, per row, with the heap held per row
//
// Ratios are medians over paired repetitions (see PairedRuns.h).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "MorvaneData/Storage.h"
#include "MorvaneData/Typed.h"
#include "Platform/Async.h"
#include "BenchSupport.h"
#include "PairedRuns.h"

using namespace MorvaneBench;
using namespace MorvaneData::Storage;
using Platform::box_value;
using Platform::unbox_value;

namespace {

// ---- the library side ----------------------------------------------------------------------

void Check(const ResultInfo& result, const char* what) {
    if (result.HasError())
        throw std::runtime_error(std::string(what) + " failed: " + std::to_string(result.ErrorCode()) + " " +
                                 result.ErrorSource().ToUtf8() + " | " + result.ErrorMessage().ToUtf8());
}

MetadataClass MakePerson() {
    MetadataClass person(u"Person");
    person.AddMember(u"System.Int64", u"Id", false, true, false).IsAutoIncrement(true);
    person.AddMember(u"System.String", u"Title", true, false, false);
    person.AddMember(u"System.Int32", u"Age", false, false, false);
    person.AddMember(u"System.Double", u"Score", false, false, false);
    person.AddMember(u"System.Int32", u"Version", false, false, true);
    return person;
}

// Row i as a New state: the values in member order, without the auto-increment key.
PersistentState NewState(const MetadataClass& person, uint32_t i) {
    PersistentState state(person);
    state.AddValue(1, false, TitleIsNull(i) ? Object() : box_value(Platform::String::FromUtf8(TitleOf(i))));
    state.AddValue(2, false, box_value(AgeOf(i)));
    state.AddValue(3, false, box_value(ScoreOf(i)));
    state.AddValue(4, false, box_value(int32_t{1}));
    state.Status(PersistentStatus::New);
    return state;
}

Vector<PersistentState> NewStates(const MetadataClass& person, uint32_t count) {
    auto states = Vector<PersistentState>::Make();
    for (uint32_t i = 0; i < count; ++i) states.Append(NewState(person, i));
    return states;
}

// Every value of every read row taken out of its box, as an application reading its objects
// does; the sum keeps the compiler from dropping the reads. Kept out of line for profiles.
[[gnu::noinline]] double ReadEveryValue(const Vector<PersistentState>& states) {
    double sum = 0;
    for (PersistentState row : states) {
        Vector<PersistentValue> values = row.Values();
        sum += static_cast<double>(unbox_value<int64_t>(values.GetAt(0).Value()));
        if (Object title = values.GetAt(1).Value()) sum += unbox_value<Platform::String>(title).size();
        sum += unbox_value<int32_t>(values.GetAt(2).Value());
        sum += unbox_value<double>(values.GetAt(3).Value());
        sum += unbox_value<int32_t>(values.GetAt(4).Value());
    }
    return sum;
}

// The same reads, each value taken as a plain C++ value in one call.
[[gnu::noinline]] double ReadEveryValueAt(const Vector<PersistentState>& states) {
    double sum = 0;
    for (PersistentState row : states) {
        sum += static_cast<double>(*row.ValueAt<int64_t>(0));
        if (auto title = row.ValueAt<Platform::String>(1)) sum += title->size();
        sum += *row.ValueAt<int32_t>(2);
        sum += *row.ValueAt<double>(3);
        sum += *row.ValueAt<int32_t>(4);
    }
    return sum;
}

// The same reads, each row's values taken in one call.
[[gnu::noinline]] double ReadEveryRowValuesAt(const Vector<PersistentState>& states) {
    double sum = 0;
    for (PersistentState row : states) {
        auto [id, title, age, score, version] = row.ValuesAt<int64_t, Platform::String, int32_t, double, int32_t>(0);
        sum += static_cast<double>(*id) + *age + *score + *version;
        if (title) sum += title->size();
    }
    return sum;
}

// A Database on a file of its own, with the Person class, its connection already open (the
// schema step opens it; AutoClose stays off), removed with its file at the end.
struct LibraryDatabase {
    explicit LibraryDatabase(std::string file, bool keepFile = false)
        : path(std::move(file)),
          keep(keepFile),
          db(Database::Create(Platform::String::FromUtf8(path), DatabaseLocation::FullPath)),
          person(MakePerson()) {
        db.MetadataClasses().Append(person);
        Check(db.UpdateSchema(), "UpdateSchema");
    }
    ~LibraryDatabase() {
        try {
            db.Close();
        } catch (...) {
        }
        if (!keep) RemoveDatabaseFile(path);
    }
    LibraryDatabase(const LibraryDatabase&) = delete;
    LibraryDatabase& operator=(const LibraryDatabase&) = delete;

    std::string path;
    bool keep;
    Database db;
    MetadataClass person;
};

std::string FreshCopy(const std::string& from, std::string_view stem) {
    std::string path = Files().NewFile(stem);
    CopyDatabaseFile(from, path);
    return path;
}

// The files of N rows the read, update and delete workloads start from, one per row count;
// every run works on a fresh copy. The library's file is written by the library, the raw
// sides' by raw SQLite (SQLiteCpp uses the default raw file).
const std::string& LibraryTemplate(uint32_t rows) {
    static std::map<uint32_t, std::string> paths;
    auto [found, made] = paths.try_emplace(rows);
    if (made) {
        LibraryDatabase library(Files().NewFile("library-template"), true);
        Check(library.db.SaveChanges(NewStates(library.person, rows)), "SaveChanges (template)");
        found->second = library.path;
    }
    return found->second;
}
template <class Flavour> const std::string& RawTemplate(uint32_t rows) {
    static std::map<uint32_t, std::string> paths;
    auto [found, made] = paths.try_emplace(rows);
    if (made) {
        found->second = Files().NewFile("raw-template");
        RawDatabase<Flavour> raw(found->second);
        raw.CreatePerson();
        RawInsertRows(raw, rows);
    }
    return found->second;
}

// What measure gives (bytes per row, not negative), run in a child process (fork) so that it
// starts from this process as it is: measured before this process makes or frees any row, the
// child has no memory of freed rows kept by the component, which a later making would reuse
// and so understate what its rows hold.
template <class Measure> double MeasuredInChild(const char* what, Measure&& measure) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        double perRow = -1;
        try {
            perRow = measure();
        } catch (...) {
        }
        ssize_t written = write(pipeEnds[1], &perRow, sizeof perRow);
        _exit(written == sizeof perRow ? 0 : 1);  // no exit handlers: they belong to the parent
    }
    close(pipeEnds[1]);
    double perRow = -1;
    ssize_t got = read(pipeEnds[0], &perRow, sizeof perRow);
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (got != sizeof perRow || perRow < 0) throw std::runtime_error(std::string(what) + ": the memory was not measured");
    return perRow;
}

// Heap per row held by a library read of rows rows, in a child process that has read nothing
// before. The engine's page cache is filled first by a scan that makes one row.
double MeasureLibraryReadBytes(uint32_t rows) {
    const std::string& from = LibraryTemplate(rows);
    return MeasuredInChild("read", [&] {
        LibraryDatabase library(FreshCopy(from, "read-memory"));
        Check(library.db.ReadData(u"select count(*) from Person where Title = ''"), "ReadData (page cache)");
        int64_t before = HeapInUse();
        ResultInfo result = library.db.ReadData(u"select * from Person", library.person);
        Check(result, "ReadData");
        return static_cast<double>(HeapInUse() - before) / rows;
    });
}

std::map<uint32_t, double>& LibraryReadBytes() {
    static std::map<uint32_t, double> perRow;
    return perRow;
}

// A Database on a fresh copy of the template of rows rows, with those rows read back (untimed).
struct LibraryRows {
    LibraryRows(uint32_t rows, std::string_view stem) : library(FreshCopy(LibraryTemplate(rows), stem)) {
        ResultInfo read = library.db.ReadData(u"select * from Person", library.person);
        Check(read, "ReadData");
        states = read.Data();
        if (states.Size() != rows) throw std::runtime_error("ReadData returned " + std::to_string(states.Size()) + " rows");
    }
    LibraryDatabase library;
    Vector<PersistentState> states = nullptr;
};

using StatesBuild = Vector<PersistentState> (*)(const MetadataClass&, uint32_t);

// Heap per row held by the states build makes of rows rows, once saved: the growth of the heap
// from before the build to the end of the save, the states still held, in a child process that
// has made no row before.
double MeasureLibraryInsertBytes(StatesBuild build, uint32_t rows) {
    return MeasuredInChild("insert", [&] {
        LibraryDatabase library(Files().NewFile("insert-memory"));
        int64_t before = HeapInUse();
        Vector<PersistentState> states = build(library.person, rows);
        Check(library.db.SaveChanges(states), "SaveChanges");
        return static_cast<double>(HeapInUse() - before) / rows;
    });
}

std::map<std::pair<StatesBuild, uint32_t>, double>& LibraryInsertBytes() {
    static std::map<std::pair<StatesBuild, uint32_t>, double> perRow;
    return perRow;
}

// W1: states made by build, then saved.
Measurement InsertBuiltBy(StatesBuild build, const char* file, uint32_t rows, bool autoUpdateSchema = false) {
    LibraryDatabase library(Files().NewFile(file));
    library.db.AutoUpdateSchema(autoUpdateSchema);
    auto start = Clock::now();
    Vector<PersistentState> states = build(library.person, rows);
    ResultInfo result = library.db.SaveChanges(states);
    Measurement m{SecondsSince(start)};
    Check(result, "SaveChanges");
    if (auto found = LibraryInsertBytes().find({build, rows}); found != LibraryInsertBytes().end() && !autoUpdateSchema)
        m.bytesPerRow = found->second;
    return m;
}

Measurement LibraryInsert(uint32_t rows) { return InsertBuiltBy(NewStates, "insert-library", rows); }
// The same with the schema checked by every save, as an application that sets AutoUpdateSchema has it.
Measurement LibraryInsertCheckingSchema(uint32_t rows) { return InsertBuiltBy(NewStates, "insert-auto-schema", rows, true); }

// W1 with the states made by PersistentStateBuilder: all rows in one call, each state with its
// values, boxes and text in one allocation.
Vector<PersistentState> BuiltStates(const MetadataClass& person, uint32_t count) {
    PersistentStateBuilder builder(person, {1, 2, 3, 4});
    for (uint32_t i = 0; i < count; ++i) {
        if (TitleIsNull(i)) builder.Add(std::nullopt, AgeOf(i), ScoreOf(i), int32_t{1});
        else builder.Add(TitleOf(i), AgeOf(i), ScoreOf(i), int32_t{1});
    }
    return builder.Build();
}

Measurement LibraryBuilderInsert(uint32_t rows) { return InsertBuiltBy(BuiltStates, "insert-builder", rows); }

// SaveChanges alone, the states built before the timing.
Measurement LibrarySaveOnly(uint32_t rows) {
    LibraryDatabase library(Files().NewFile("save-library"));
    Vector<PersistentState> states = NewStates(library.person, rows);
    auto start = Clock::now();
    ResultInfo result = library.db.SaveChanges(states);
    Measurement m{SecondsSince(start)};
    Check(result, "SaveChanges");
    return m;
}

// W2: the read and the taking of its values timed together, or (valuesOnly) the taking alone.
Measurement LibraryReadWith(uint32_t rows, double (*readEveryValue)(const Vector<PersistentState>&), bool valuesOnly = false) {
    LibraryDatabase library(FreshCopy(LibraryTemplate(rows), "read-library"));
    const Platform::String sql(u"select * from Person");
    auto start = Clock::now();
    ResultInfo result = library.db.ReadData(sql, library.person);
    Check(result, "ReadData");
    Vector<PersistentState> states = result.Data();
    if (valuesOnly) start = Clock::now();
    benchmark::DoNotOptimize(readEveryValue(states));
    Measurement m{SecondsSince(start)};
    if (states.Size() != rows) throw std::runtime_error("ReadData returned " + std::to_string(states.Size()) + " rows");
    if (auto found = LibraryReadBytes().find(rows); found != LibraryReadBytes().end()) m.bytesPerRow = found->second;
    return m;
}
Measurement LibraryRead(uint32_t rows) { return LibraryReadWith(rows, ReadEveryValue); }
Measurement LibraryReadValueAt(uint32_t rows) { return LibraryReadWith(rows, ReadEveryValueAt); }
Measurement LibraryReadValuesAt(uint32_t rows) { return LibraryReadWith(rows, ReadEveryRowValuesAt); }
Measurement LibraryValuesOnly(uint32_t rows) { return LibraryReadWith(rows, ReadEveryValue, true); }

// W3's change to every read row, as an application makes it.
void RaiseEveryAge(const Vector<PersistentState>& states) {
    for (PersistentState row : states) {
        PersistentValue age = row.Values().GetAt(2);
        age.Value(box_value(unbox_value<int32_t>(age.Value()) + 1));
        row.Status(PersistentStatus::Modified);
    }
}

// W3: the change and the save timed together, or (save only) the save alone.
Measurement UpdateTimed(uint32_t rows, const char* file, bool changeTimed, bool autoUpdateSchema = false) {
    LibraryRows read(rows, file);
    read.library.db.AutoUpdateSchema(autoUpdateSchema);
    if (!changeTimed) RaiseEveryAge(read.states);
    auto start = Clock::now();
    if (changeTimed) RaiseEveryAge(read.states);
    ResultInfo result = read.library.db.SaveChanges(read.states);
    Measurement m{SecondsSince(start)};
    Check(result, "SaveChanges");
    return m;
}
Measurement LibraryUpdate(uint32_t rows) { return UpdateTimed(rows, "update-library", true); }
Measurement LibraryUpdateSaveOnly(uint32_t rows) { return UpdateTimed(rows, "update-save-only", false); }
Measurement LibraryUpdateCheckingSchema(uint32_t rows) { return UpdateTimed(rows, "update-auto-schema", true, true); }

// ---- the library's typed records: the same rows as structs ----------------------------------

struct TypedPerson {
    int64_t Id = 0;
    std::optional<std::string> Title;
    int32_t Age = 0;
    double Score = 0;
    int32_t Version = 1;
};

const Table<TypedPerson>& TypedPeople() {
    static const Table<TypedPerson> people(u"Person", AutoKey(&TypedPerson::Id, u"Id"), Column(&TypedPerson::Title, u"Title"),
                                           Column(&TypedPerson::Age, u"Age"), Column(&TypedPerson::Score, u"Score"),
                                           Version(&TypedPerson::Version, u"Version"));
    return people;
}

// W1: the structs made (their texts built) and inserted.
Measurement TypedInsert(uint32_t rows) {
    LibraryDatabase library(Files().NewFile("insert-typed"));
    auto start = Clock::now();
    std::vector<TypedPerson> people(rows);
    for (uint32_t i = 0; i < rows; ++i) {
        if (!TitleIsNull(i)) people[i].Title = TitleOf(i);
        people[i].Age = AgeOf(i);
        people[i].Score = ScoreOf(i);
    }
    ResultInfo result = TypedPeople().Insert(library.db, people);
    Measurement m{SecondsSince(start)};
    Check(result, "Insert");
    return m;
}

// W2: every row read as a struct (a struct holds every value).
Measurement TypedRead(uint32_t rows) {
    LibraryDatabase library(FreshCopy(LibraryTemplate(rows), "read-typed"));
    auto start = Clock::now();
    auto [result, people] = TypedPeople().Read(library.db, u"select * from Person");
    Measurement m{SecondsSince(start)};
    Check(result, "Read");
    if (people.size() != rows) throw std::runtime_error("Read returned " + std::to_string(people.size()) + " rows");
    return m;
}

// W2: the rows read as states (ReadData), then every one made a struct by Rows.
Measurement TypedRowsRead(uint32_t rows) {
    LibraryDatabase library(FreshCopy(LibraryTemplate(rows), "read-typed-rows"));
    auto start = Clock::now();
    ResultInfo result = library.db.ReadData(u"select * from Person", library.person);
    Check(result, "ReadData");
    std::vector<TypedPerson> people = TypedPeople().Rows(result);
    Measurement m{SecondsSince(start)};
    if (people.size() != rows) throw std::runtime_error("Rows returned " + std::to_string(people.size()) + " rows");
    return m;
}

// W3: the structs read first (untimed), then each one's Age raised and all updated.
Measurement TypedUpdate(uint32_t rows) {
    LibraryDatabase library(FreshCopy(LibraryTemplate(rows), "update-typed"));
    auto [read, people] = TypedPeople().Read(library.db, u"select * from Person");
    Check(read, "Read");
    auto start = Clock::now();
    for (TypedPerson& person : people) ++person.Age;
    ResultInfo result = TypedPeople().Update(library.db, people);
    Measurement m{SecondsSince(start)};
    Check(result, "Update");
    return m;
}

// W4: the structs read first (untimed), then all deleted.
Measurement TypedDelete(uint32_t rows) {
    LibraryDatabase library(FreshCopy(LibraryTemplate(rows), "delete-typed"));
    auto [read, people] = TypedPeople().Read(library.db, u"select * from Person");
    Check(read, "Read");
    auto start = Clock::now();
    ResultInfo result = TypedPeople().Delete(library.db, people);
    Measurement m{SecondsSince(start)};
    Check(result, "Delete");
    return m;
}

Measurement LibraryDelete(uint32_t rows) {
    LibraryRows read(rows, "delete-library");
    auto start = Clock::now();
    for (PersistentState row : read.states) row.Status(PersistentStatus::Deleted);
    ResultInfo result = read.library.db.SaveChanges(read.states);
    Measurement m{SecondsSince(start)};
    Check(result, "SaveChanges");
    return m;
}

Measurement LibraryOneRowSaves(uint32_t calls) {
    LibraryDatabase library(Files().NewFile("one-row-library"));
    auto start = Clock::now();
    for (uint32_t i = 0; i < calls; ++i)
        Check(library.db.SaveChanges(Vector<PersistentState>::Make({NewState(library.person, i)})), "SaveChanges");
    return {SecondsSince(start)};
}

// ---- the raw side: one prepared statement reused in one transaction -----------------------

// A database file removed with whatever journal it left, once the connection declared after
// it has closed.
struct RemovedAtEnd {
    ~RemovedAtEnd() { RemoveDatabaseFile(path); }
    std::string path;
};

// A raw connection on a fresh copy, its schema read before any timing (as the library's
// schema step reads it on its side).
template <class Flavour> struct RawCopy {
    RawCopy(uint32_t rows, std::string_view stem) : file{FreshCopy(RawTemplate<Flavour>(rows), stem)}, db(file.path) {
        db.Exec("PRAGMA table_info('Person')");
    }
    RemovedAtEnd file;
    RawDatabase<Flavour> db;
};
template <class Flavour> struct RawFresh {
    explicit RawFresh(std::string_view stem) : file{Files().NewFile(stem)}, db(file.path) { db.CreatePerson(); }
    RemovedAtEnd file;
    RawDatabase<Flavour> db;
};

template <class Flavour> Measurement RawInsert(uint32_t rows) {
    RawFresh<Flavour> raw("insert-raw");
    int64_t before = HeapInUse();
    auto start = Clock::now();
    RawInsertRows(raw.db, rows);
    Measurement m{SecondsSince(start)};
    m.bytesPerRow = static_cast<double>(HeapInUse() - before) / rows;
    return m;
}

template <class Flavour> Measurement RawRead(uint32_t rows) {
    RawCopy<Flavour> raw(rows, "read-raw");
    auto start = Clock::now();
    auto result = RawReadAll(raw.db);
    Measurement m{SecondsSince(start)};
    if (result.size() != rows) throw std::runtime_error("raw read returned " + std::to_string(result.size()) + " rows");
    int64_t held = HeapInUse();
    decltype(result)().swap(result);
    m.bytesPerRow = static_cast<double>(held - HeapInUse()) / rows;
    return m;
}

template <class Flavour> Measurement RawUpdate(uint32_t rows) {
    RawCopy<Flavour> raw(rows, "update-raw");
    auto input = RawReadAll(raw.db);
    auto start = Clock::now();
    RawStatement begin(raw.db.get(), "begin transaction");
    RawStatement commit(raw.db.get(), "commit");
    RawStatement update(raw.db.get(), kUpdatePerson);
    begin.Run();
    for (auto& row : input) {
        ++row.age;
        BindTitle<Flavour>(update.get(), 1, row.title);
        sqlite3_bind_int(update.get(), 2, row.age);
        sqlite3_bind_double(update.get(), 3, row.score);
        sqlite3_bind_int(update.get(), 4, static_cast<int32_t>(static_cast<uint32_t>(row.version) + 1u));
        sqlite3_bind_int64(update.get(), 5, row.id);
        sqlite3_bind_int(update.get(), 6, row.version);
        update.Run();
        if (sqlite3_changes(raw.db.get()) != 1) throw std::runtime_error("raw update found no row");
        ++row.version;
    }
    commit.Run();
    return {SecondsSince(start)};
}

template <class Flavour> Measurement RawDelete(uint32_t rows) {
    RawCopy<Flavour> raw(rows, "delete-raw");
    auto input = RawReadAll(raw.db);
    auto start = Clock::now();
    RawStatement begin(raw.db.get(), "begin transaction");
    RawStatement commit(raw.db.get(), "commit");
    RawStatement erase(raw.db.get(), kDeletePerson);
    begin.Run();
    for (const auto& row : input) {
        sqlite3_bind_int64(erase.get(), 1, row.id);
        erase.Run();
        if (sqlite3_changes(raw.db.get()) != 1) throw std::runtime_error("raw delete found no row");
    }
    commit.Run();
    return {SecondsSince(start)};
}

// synchronous: the pragma that sets the connection's level before the timing, or null for the
// build's default (FULL).
Measurement RawOneRowSavesAt(uint32_t calls, const char* synchronous) {
    RawFresh<Utf8Default> raw("one-row-raw");
    if (synchronous) raw.db.Exec(synchronous);
    auto start = Clock::now();
    RawStatement begin(raw.db.get(), "begin transaction");
    RawStatement commit(raw.db.get(), "commit");
    RawStatement insert(raw.db.get(), kInsertPerson);
    std::optional<std::string> title;
    for (uint32_t i = 0; i < calls; ++i) {
        begin.Run();
        title.reset();
        if (!TitleIsNull(i)) title = TitleOf(i);
        BindTitle<Utf8Default>(insert.get(), 1, title);
        sqlite3_bind_int(insert.get(), 2, AgeOf(i));
        sqlite3_bind_double(insert.get(), 3, ScoreOf(i));
        sqlite3_bind_int(insert.get(), 4, 1);
        insert.Run();
        commit.Run();
    }
    return {SecondsSince(start)};
}

Measurement RawOneRowSaves(uint32_t calls) { return RawOneRowSavesAt(calls, nullptr); }
// At the library's own level in the rollback journal: the folder synced after every commit.
Measurement RawOneRowSavesExtra(uint32_t calls) { return RawOneRowSavesAt(calls, "PRAGMA synchronous = EXTRA"); }

// ---- SQLiteCpp, written as its documentation shows ----------------------------------------

// A connection opened with the wrapper's usual flags (the same defaults as the raw side's), on a
// fresh file or a copy of the default raw template; the file goes once the connection closed.
struct WrapperDatabase {
    explicit WrapperDatabase(std::string path) : file{std::move(path)}, db(file.path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE) {}
    RemovedAtEnd file;
    SQLite::Database db;
};

std::vector<PersonRow<std::string>> WrapperReadAll(SQLite::Database& db) {
    std::vector<PersonRow<std::string>> rows;
    SQLite::Statement query(db, kSelectPerson);
    while (query.executeStep()) {
        auto& row = rows.emplace_back();
        row.id = query.getColumn(0).getInt64();
        if (SQLite::Column title = query.getColumn(1); !title.isNull()) row.title = title.getString();
        row.age = query.getColumn(2).getInt();
        row.score = query.getColumn(3).getDouble();
        row.version = query.getColumn(4).getInt();
    }
    return rows;
}

void WrapperBindRow(SQLite::Statement& insert, uint32_t i) {
    if (TitleIsNull(i)) insert.bind(1);
    else insert.bind(1, TitleOf(i));
    insert.bind(2, AgeOf(i));
    insert.bind(3, ScoreOf(i));
    insert.bind(4, 1);
}

Measurement WrapperInsert(uint32_t rows) {
    WrapperDatabase wrapper(Files().NewFile("insert-wrapper"));
    wrapper.db.exec(Utf8Default::kEncoding);
    wrapper.db.exec(kCreatePerson);
    int64_t before = HeapInUse();
    auto start = Clock::now();
    SQLite::Transaction transaction(wrapper.db);
    SQLite::Statement insert(wrapper.db, kInsertPerson);
    int64_t lastId = 0;
    for (uint32_t i = 0; i < rows; ++i) {
        WrapperBindRow(insert, i);
        insert.exec();
        insert.reset();
        lastId = wrapper.db.getLastInsertRowid();
    }
    transaction.commit();
    Measurement m{SecondsSince(start)};
    if (lastId != rows) throw std::runtime_error("SQLiteCpp insert ended on row id " + std::to_string(lastId));
    m.bytesPerRow = static_cast<double>(HeapInUse() - before) / rows;
    return m;
}

Measurement WrapperRead(uint32_t rows) {
    WrapperDatabase wrapper(FreshCopy(RawTemplate<Utf8Default>(rows), "read-wrapper"));
    wrapper.db.exec("PRAGMA table_info('Person')");
    auto start = Clock::now();
    auto result = WrapperReadAll(wrapper.db);
    Measurement m{SecondsSince(start)};
    if (result.size() != rows) throw std::runtime_error("SQLiteCpp read returned " + std::to_string(result.size()) + " rows");
    int64_t held = HeapInUse();
    decltype(result)().swap(result);
    m.bytesPerRow = static_cast<double>(held - HeapInUse()) / rows;
    return m;
}

Measurement WrapperUpdate(uint32_t rows) {
    WrapperDatabase wrapper(FreshCopy(RawTemplate<Utf8Default>(rows), "update-wrapper"));
    auto input = WrapperReadAll(wrapper.db);
    auto start = Clock::now();
    SQLite::Transaction transaction(wrapper.db);
    SQLite::Statement update(wrapper.db, kUpdatePerson);
    for (auto& row : input) {
        ++row.age;
        if (row.title) update.bind(1, *row.title);
        else update.bind(1);
        update.bind(2, row.age);
        update.bind(3, row.score);
        update.bind(4, static_cast<int32_t>(static_cast<uint32_t>(row.version) + 1u));
        update.bind(5, row.id);
        update.bind(6, row.version);
        if (update.exec() != 1) throw std::runtime_error("SQLiteCpp update found no row");
        update.reset();
        ++row.version;
    }
    transaction.commit();
    return {SecondsSince(start)};
}

Measurement WrapperDelete(uint32_t rows) {
    WrapperDatabase wrapper(FreshCopy(RawTemplate<Utf8Default>(rows), "delete-wrapper"));
    auto input = WrapperReadAll(wrapper.db);
    auto start = Clock::now();
    SQLite::Transaction transaction(wrapper.db);
    SQLite::Statement erase(wrapper.db, kDeletePerson);
    for (const auto& row : input) {
        erase.bind(1, row.id);
        if (erase.exec() != 1) throw std::runtime_error("SQLiteCpp delete found no row");
        erase.reset();
    }
    transaction.commit();
    return {SecondsSince(start)};
}

Measurement WrapperOneRowSaves(uint32_t calls) {
    WrapperDatabase wrapper(Files().NewFile("one-row-wrapper"));
    wrapper.db.exec(kCreatePerson);
    auto start = Clock::now();
    SQLite::Statement insert(wrapper.db, kInsertPerson);
    for (uint32_t i = 0; i < calls; ++i) {
        SQLite::Transaction transaction(wrapper.db);
        WrapperBindRow(insert, i);
        insert.exec();
        insert.reset();
        transaction.commit();
    }
    return {SecondsSince(start)};
}

// ---- W6: the warm schema check, through a save that writes nothing -----------------------

Measurement SaveUnchanged(uint32_t calls, bool autoUpdateSchema) {
    LibraryDatabase library(Files().NewFile(autoUpdateSchema ? "unchanged-on" : "unchanged-off"));
    library.db.AutoUpdateSchema(autoUpdateSchema);
    PersistentState unchanged = NewState(library.person, 1);
    unchanged.Status(PersistentStatus::Unchanged);
    auto save = Vector<PersistentState>::Make({unchanged});
    Check(library.db.SaveChanges(save), "SaveChanges (warm-up)");
    auto start = Clock::now();
    for (uint32_t i = 0; i < calls; ++i) Check(library.db.SaveChanges(save), "SaveChanges");
    return {SecondsSince(start)};
}
Measurement SaveUnchangedOn(uint32_t calls) { return SaveUnchanged(calls, true); }
Measurement SaveUnchangedOff(uint32_t calls) { return SaveUnchanged(calls, false); }

// What a save of nothing costs the engine: an empty transaction, on the closest raw match to
// the library's own connection.
Measurement RawEmptyTransactions(uint32_t calls) {
    RawFresh<Utf16NoMutex> raw("empty-raw");
    RawStatement begin(raw.db.get(), "begin transaction");
    RawStatement commit(raw.db.get(), "commit");
    auto start = Clock::now();
    for (uint32_t i = 0; i < calls; ++i) {
        begin.Run();
        commit.Run();
    }
    return {SecondsSince(start)};
}

// ---- W7: the asynchronous forms, against the synchronous calls run next to them ----------

Measurement SaveNew(uint32_t rows, bool async) {
    LibraryDatabase library(Files().NewFile(async ? "save-async" : "save-sync"));
    Vector<PersistentState> states = NewStates(library.person, rows);
    auto start = Clock::now();
    ResultInfo result = async ? library.db.SaveChangesAsync(states).get() : library.db.SaveChanges(states);
    Measurement m{SecondsSince(start)};
    Check(result, "SaveChanges");
    return m;
}
Measurement SaveNewAsync(uint32_t rows) { return SaveNew(rows, true); }
Measurement SaveNewSync(uint32_t rows) { return SaveNew(rows, false); }

Measurement ReadAll(uint32_t rows, bool async) {
    LibraryDatabase library(FreshCopy(LibraryTemplate(rows), async ? "read-async" : "read-sync"));
    const Platform::String sql(u"select * from Person");
    auto start = Clock::now();
    ResultInfo result = async ? library.db.ReadDataAsync(sql, library.person).get() : library.db.ReadData(sql, library.person);
    Measurement m{SecondsSince(start)};
    Check(result, "ReadData");
    if (result.Data().Size() != rows) throw std::runtime_error("ReadData returned " + std::to_string(result.Data().Size()) + " rows");
    return m;
}
Measurement ReadAllAsync(uint32_t rows) { return ReadAll(rows, true); }
Measurement ReadAllSync(uint32_t rows) { return ReadAll(rows, false); }

Measurement SaveEmpty(uint32_t calls, bool async) {
    LibraryDatabase library(Files().NewFile(async ? "empty-async" : "empty-sync"));
    auto empty = Vector<PersistentState>::Make();
    auto save = [&] { Check(async ? library.db.SaveChangesAsync(empty).get() : library.db.SaveChanges(empty), "SaveChanges"); };
    save();
    auto start = Clock::now();
    for (uint32_t i = 0; i < calls; ++i) save();
    return {SecondsSince(start)};
}
Measurement SaveEmptyAsync(uint32_t calls) { return SaveEmpty(calls, true); }
Measurement SaveEmptySync(uint32_t calls) { return SaveEmpty(calls, false); }

// ---- the workloads -------------------------------------------------------------------------

std::vector<Workload> Workloads(const Knobs& knobs) {
    using benchmark::kMicrosecond;
    using benchmark::kMillisecond;
    using benchmark::kNanosecond;
    const std::string rows = std::to_string(knobs.rows);
    std::vector<Workload> all = {
        {"W1_Insert",
         "W1 build + save " + rows + " New states",
         knobs.rows,
         {{"library", LibraryInsert},
          {"raw", RawInsert<Utf8Default>},
          {"SQLiteCpp", WrapperInsert},
          {"library builder", LibraryBuilderInsert},
          {"AutoUpdateSchema on", LibraryInsertCheckingSchema},
          {"typed", TypedInsert},
          {"save only", LibrarySaveOnly},
          {"raw no-mutex UTF-16", RawInsert<Utf16NoMutex>}},
         kMillisecond,
         "whole call"},
        {"W2_Read",
         "W2 read " + rows + " rows + every value",
         knobs.rows,
         {{"library", LibraryRead},
          {"raw", RawRead<Utf8Default>},
          {"SQLiteCpp", WrapperRead},
          {"library ValueAt", LibraryReadValueAt},
          {"library ValuesAt", LibraryReadValuesAt},
          {"values only", LibraryValuesOnly},
          {"typed", TypedRead},
          {"typed Rows", TypedRowsRead},
          {"raw no-mutex UTF-16", RawRead<Utf16NoMutex>}},
         kMillisecond,
         "whole call"},
        {"W3_Update",
         "W3 change + save " + rows + " versioned rows",
         knobs.rows,
         {{"library", LibraryUpdate},
          {"raw", RawUpdate<Utf8Default>},
          {"SQLiteCpp", WrapperUpdate},
          {"save only", LibraryUpdateSaveOnly},
          {"AutoUpdateSchema on", LibraryUpdateCheckingSchema},
          {"typed", TypedUpdate},
          {"raw no-mutex UTF-16", RawUpdate<Utf16NoMutex>}},
         kMillisecond,
         "whole call"},
        {"W4_Delete",
         "W4 mark + save " + rows + " Deleted rows",
         knobs.rows,
         {{"library", LibraryDelete},
          {"raw", RawDelete<Utf8Default>},
          {"SQLiteCpp", WrapperDelete},
          {"typed", TypedDelete},
          {"raw no-mutex UTF-16", RawDelete<Utf16NoMutex>}},
         kMillisecond,
         "whole call"},
        {"W5_OneRowSaves",
         "W5 build + save 1 New state, x" + std::to_string(knobs.singleSaves),
         knobs.singleSaves,
         {{"library", LibraryOneRowSaves}, {"raw", RawOneRowSaves}, {"SQLiteCpp", WrapperOneRowSaves}, {"raw EXTRA", RawOneRowSavesExtra}},
         kMicrosecond,
         "per call",
         knobs.singleSaves},
        {"W6_SaveUnchanged/autoupdate_off_vs_raw",
         "W6 SaveChanges of 1 Unchanged, AutoUpdateSchema off",
         knobs.perCallRepeat,
         {{"library", SaveUnchangedOff}, {"begin+commit", RawEmptyTransactions}},
         kMicrosecond,
         "per call",
         knobs.perCallRepeat},
        {"W6_SaveUnchanged/autoupdate_on_vs_off",
         "W6 AutoUpdateSchema on vs off (warm EnsureTable)",
         knobs.perCallRepeat,
         {{"on", SaveUnchangedOn}, {"off", SaveUnchangedOff}},
         kMicrosecond,
         "per call",
         knobs.perCallRepeat},
        {"W7_SaveNew/async_vs_sync",
         "W7 SaveChangesAsync+get vs SaveChanges, " + rows + " New",
         knobs.rows,
         {{"async", SaveNewAsync}, {"sync", SaveNewSync}},
         kMillisecond,
         "states built before"},
        {"W7_ReadAll/async_vs_sync",
         "W7 ReadDataAsync+get vs ReadData, " + rows + " rows",
         knobs.rows,
         {{"async", ReadAllAsync}, {"sync", ReadAllSync}},
         kMillisecond,
         "the read alone"},
        {"W7_SaveEmpty/async_vs_sync",
         "W7 SaveChangesAsync+get vs SaveChanges, empty list",
         knobs.perCallRepeat,
         {{"async", SaveEmptyAsync}, {"sync", SaveEmptySync}},
         kMicrosecond,
         "per call",
         knobs.perCallRepeat},
    };
    for (uint32_t size : knobs.curve)
        all.push_back({"Curve_Insert/" + std::to_string(size),
                       "curve: W1 at " + std::to_string(size) + " rows, per row",
                       size,
                       {{"library", LibraryInsert}, {"raw", RawInsert<Utf8Default>}, {"SQLiteCpp", WrapperInsert}},
                       kNanosecond,
                       "per row",
                       size});
    for (uint32_t size : knobs.curve)
        all.push_back({"Curve_Read/" + std::to_string(size),
                       "curve: W2 at " + std::to_string(size) + " rows, per row",
                       size,
                       {{"library", LibraryRead}, {"raw", RawRead<Utf8Default>}, {"SQLiteCpp", WrapperRead}},
                       kNanosecond,
                       "per row",
                       size});
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args = ParseKnobs(argc, argv);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

    const Knobs& knobs = Knobs::Get();
    std::printf("MorvaneData.Storage benchmarks: rows=%u single-saves=%u per-call-repeat=%u curve=", knobs.rows, knobs.singleSaves,
                knobs.perCallRepeat);
    for (uint32_t size : knobs.curve) std::printf("%u ", size);
    std::printf("sqlite=%s files in %s\n", sqlite3_libversion(), Files().Path().c_str());

    // The memory the library's new states hold, and the files every read starts from, made
    // before any side runs, with the memory a library read holds for every row count read: each
    // measured before this process makes a row.
    try {
        std::vector<uint32_t> sizes = knobs.curve;
        sizes.push_back(knobs.rows);
        for (uint32_t size : sizes)
            if (!LibraryInsertBytes().count({NewStates, size}))
                LibraryInsertBytes()[{NewStates, size}] = MeasureLibraryInsertBytes(NewStates, size);
        LibraryInsertBytes()[{BuiltStates, knobs.rows}] = MeasureLibraryInsertBytes(BuiltStates, knobs.rows);
        RawTemplate<Utf16NoMutex>(knobs.rows);
        for (uint32_t size : sizes) {
            RawTemplate<Utf8Default>(size);
            if (!LibraryReadBytes().count(size)) LibraryReadBytes()[size] = MeasureLibraryReadBytes(size);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "memory per row not measured: %s\n", e.what());
        return 1;
    }

    std::vector<Workload> workloads = Workloads(knobs);
    for (const Workload& workload : workloads)
        benchmark::RegisterBenchmark(workload.name.c_str(), RunPaired, workload)->UseManualTime()->Iterations(1)->Unit(workload.unit);
    PairedTableReporter reporter(workloads);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.Failed() ? 1 : 0;
}
