// The storage benchmarks: every workload end to end as an application pays it, through the
// component (the projection in MorvaneData/Storage.h, the component activated by name), through
// raw SQLite as an application opens it by default, and through SQLiteCpp, in the same process
// and run, each side on a fresh database file of its own.
//
//   W1  build N New states and save them in one call      raw: N inserts in one transaction
//       (also with the states made by PersistentStateBuilder, with AutoUpdateSchema on, and as
//       typed records: structs through Table<T>; and typed records with a point in time, a Guid
//       and 16 bytes, against raw SQLite binding the same values in the library's stored forms)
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
// Every workload runs warm (repeated in this process) and, but for the curve, W6's AutoUpdateSchema
// comparison and W7's empty save, cold: each side the first run of its workload in a fresh
// process (see ColdRuns.h).
// Ratios are medians over paired repetitions (see PairedRuns.h).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <array>
#include <chrono>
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
#include "ColdRuns.h"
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

// A Database on a file of its own, with the Person class (or another), its connection already
// open (the schema step opens it; AutoClose stays off), removed with its file at the end.
struct LibraryDatabase {
    explicit LibraryDatabase(std::string file, bool keepFile = false) : LibraryDatabase(std::move(file), MakePerson(), keepFile) {}
    LibraryDatabase(std::string file, MetadataClass stored, bool keepFile = false)
        : path(std::move(file)),
          keep(keepFile),
          db(Database::Create(Platform::String::FromUtf8(path), DatabaseLocation::FullPath)),
          person(std::move(stored)) {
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
// Runs make in a child process (fork) and waits for it; throws when it failed.
template <class Make> void MadeInChild(const char* what, Make&& make) {
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        bool made = false;
        try {
            make();
            made = true;
        } catch (...) {
        }
        _exit(made ? 0 : 1);  // no exit handlers: they belong to the parent
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(std::string(what) + " failed");
}

// The file's rows are made in a child process: made here, the component would keep their
// memory once they are freed (its empty chunks), and a read's memory measured in a child of
// this process (MeasureReadBytes) would reuse it and understate what its rows hold.
const std::string& LibraryTemplate(uint32_t rows) {
    static std::map<uint32_t, std::string> paths;
    auto [found, made] = paths.try_emplace(rows);
    if (made) {
        std::string path = Files().NewFile("library-template");
        MadeInChild("the library's template", [&] {
            LibraryDatabase library(path, true);
            Check(library.db.SaveChanges(NewStates(library.person, rows)), "SaveChanges (template)");
        });
        found->second = path;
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

// The heap held per row: for a read, just after the read and once every value of every row was
// taken (the same for sides whose read takes the values); for an insert, both the same.
struct HeapPerRow {
    double atRead = -1;
    double taken = -1;
};

// What measure gives (bytes per row, not negative), run in a child process (fork) so that it
// starts from this process as it is: measured before this process makes or frees any row, the
// child has no memory of freed rows kept by the component, which a later making would reuse
// and so understate what its rows hold.
template <class Measure> HeapPerRow MeasuredInChild(const char* what, Measure&& measure) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        HeapPerRow perRow;
        try {
            perRow = measure();
        } catch (...) {
        }
        ssize_t written = write(pipeEnds[1], &perRow, sizeof perRow);
        _exit(written == sizeof perRow ? 0 : 1);  // no exit handlers: they belong to the parent
    }
    close(pipeEnds[1]);
    HeapPerRow perRow;
    ssize_t got = read(pipeEnds[0], &perRow, sizeof perRow);
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (got != sizeof perRow || perRow.atRead < 0 || perRow.taken < 0)
        throw std::runtime_error(std::string(what) + ": the memory was not measured");
    return perRow;
}

double PerRow(int64_t before, uint32_t rows) { return static_cast<double>(HeapInUse() - before) / rows; }

// The read sides whose heap per row is measured, each in a child that has read nothing before.
enum class Reader { Library, Typed, Raw, Wrapper };

HeapPerRow MeasureReadBytes(Reader reader, uint32_t rows);

std::map<std::pair<Reader, uint32_t>, HeapPerRow>& ReadBytes() {
    static std::map<std::pair<Reader, uint32_t>, HeapPerRow> perRow;
    return perRow;
}

// The figures of reader at rows rows, if measured, into m.
void AddReadBytes(Measurement& m, Reader reader, uint32_t rows) {
    if (auto found = ReadBytes().find({reader, rows}); found != ReadBytes().end()) {
        m.bytesPerRowAtRead = found->second.atRead;
        m.bytesPerRow = found->second.taken;
    }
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
    return MeasuredInChild("insert",
                           [&] {
                               LibraryDatabase library(Files().NewFile("insert-memory"));
                               int64_t before = HeapInUse();
                               Vector<PersistentState> states = build(library.person, rows);
                               Check(library.db.SaveChanges(states), "SaveChanges");
                               double perRow = PerRow(before, rows);
                               return HeapPerRow{perRow, perRow};
                           })
        .taken;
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
    if (readEveryValue == ReadEveryValue && !valuesOnly) AddReadBytes(m, Reader::Library, rows);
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

// Has a worker thread of the scheduler take the values of a state, as every asynchronous save
// does (one more row, which the update leaves alone): from then on that thread counts as a
// reader of the process's values.
void ReadOnAWorker(LibraryRows& read) {
    auto one = Vector<PersistentState>::Make();
    one.Append(NewState(read.library.person, 0));
    Check(read.library.db.SaveChangesAsync(one).get(), "SaveChangesAsync");
}

// W3: the change and the save timed together, or (save only) the save alone; (after async)
// once a worker thread has read values, untimed.
Measurement UpdateTimed(uint32_t rows, const char* file, bool changeTimed, bool autoUpdateSchema = false, bool afterAsync = false) {
    LibraryRows read(rows, file);
    read.library.db.AutoUpdateSchema(autoUpdateSchema);
    if (afterAsync) ReadOnAWorker(read);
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
Measurement LibraryUpdateAfterAsync(uint32_t rows) { return UpdateTimed(rows, "update-after-async", true, false, true); }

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

// Rows [0, rows) as structs, their texts built.
std::vector<TypedPerson> TypedPeopleOf(uint32_t rows) {
    std::vector<TypedPerson> people(rows);
    for (uint32_t i = 0; i < rows; ++i) {
        if (!TitleIsNull(i)) people[i].Title = TitleOf(i);
        people[i].Age = AgeOf(i);
        people[i].Score = ScoreOf(i);
    }
    return people;
}

// W1: the structs made (their texts built) and inserted.
Measurement TypedInsert(uint32_t rows) {
    LibraryDatabase library(Files().NewFile("insert-typed"));
    auto start = Clock::now();
    std::vector<TypedPerson> people = TypedPeopleOf(rows);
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
    AddReadBytes(m, Reader::Typed, rows);
    return m;
}

// W2 as typed records read by Read (every struct held) or by Each (each struct handed to a visit
// and let go): the time, and the peak growth of the heap over the read, per row (Read's after
// it returned, Each's sampled every 10,000 rows in the visit).
template <bool kEach> Measurement TypedHeld(uint32_t rows) {
    LibraryDatabase library(FreshCopy(LibraryTemplate(rows), kEach ? "read-typed-each" : "read-typed-held"));
    const int64_t before = HeapInUse();
    int64_t peak = before, ages = 0;
    uint32_t visited = 0;
    auto start = Clock::now();
    ResultInfo result{nullptr};
    if constexpr (kEach) {
        result = TypedPeople().Each(library.db, u"select * from Person", [&](const TypedPerson& person) {
            ages += person.Age;
            if (++visited % 10'000 == 0) peak = std::max(peak, HeapInUse());
        });
    } else {
        auto [read, people] = TypedPeople().Read(library.db, u"select * from Person");
        peak = std::max(peak, HeapInUse());  // every struct held
        result = read;
        for (const TypedPerson& person : people) ages += person.Age;
        visited = static_cast<uint32_t>(people.size());
    }
    Measurement m{SecondsSince(start), static_cast<double>(std::max(peak, HeapInUse()) - before) / rows};
    Check(result, kEach ? "Each" : "Read");
    if (visited != rows || ages == 0) throw std::runtime_error("the typed read gave " + std::to_string(visited) + " rows");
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

void MarkEveryDeleted(const Vector<PersistentState>& states) {
    for (PersistentState row : states) row.Status(PersistentStatus::Deleted);
}

Measurement LibraryDelete(uint32_t rows) {
    LibraryRows read(rows, "delete-library");
    auto start = Clock::now();
    MarkEveryDeleted(read.states);
    ResultInfo result = read.library.db.SaveChanges(read.states);
    Measurement m{SecondsSince(start)};
    Check(result, "SaveChanges");
    return m;
}

// calls saves of one New state each, the state built for each call.
void LibraryOneRowSaveLoop(const Database& db, const MetadataClass& person, uint32_t calls) {
    for (uint32_t i = 0; i < calls; ++i) Check(db.SaveChanges(Vector<PersistentState>::Make({NewState(person, i)})), "SaveChanges");
}

Measurement LibraryOneRowSaves(uint32_t calls) {
    LibraryDatabase library(Files().NewFile("one-row-library"));
    auto start = Clock::now();
    LibraryOneRowSaveLoop(library.db, library.person, calls);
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
    // A new file with the Person table, kept.
    static std::string Kept(std::string_view stem) {
        std::string path = Files().NewFile(stem);
        RawDatabase<Flavour>(path).CreatePerson();
        return path;
    }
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
    if constexpr (std::is_same_v<Flavour, Utf8Default>) AddReadBytes(m, Reader::Raw, rows);
    return m;
}

// Age + 1 for every row, each row updated under its version, in one transaction.
template <class Flavour> void RawUpdateRows(RawDatabase<Flavour>& db, std::vector<PersonRow<typename Flavour::Text>>& input) {
    RawStatement begin(db.get(), "begin transaction");
    RawStatement commit(db.get(), "commit");
    RawStatement update(db.get(), kUpdatePerson);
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
        if (sqlite3_changes(db.get()) != 1) throw std::runtime_error("raw update found no row");
        ++row.version;
    }
    commit.Run();
}

template <class Flavour> Measurement RawUpdate(uint32_t rows) {
    RawCopy<Flavour> raw(rows, "update-raw");
    auto input = RawReadAll(raw.db);
    auto start = Clock::now();
    RawUpdateRows(raw.db, input);
    return {SecondsSince(start)};
}

// Every row deleted by its key, in one transaction.
template <class Flavour> void RawDeleteRows(RawDatabase<Flavour>& db, const std::vector<PersonRow<typename Flavour::Text>>& input) {
    RawStatement begin(db.get(), "begin transaction");
    RawStatement commit(db.get(), "commit");
    RawStatement erase(db.get(), kDeletePerson);
    begin.Run();
    for (const auto& row : input) {
        sqlite3_bind_int64(erase.get(), 1, row.id);
        erase.Run();
        if (sqlite3_changes(db.get()) != 1) throw std::runtime_error("raw delete found no row");
    }
    commit.Run();
}

template <class Flavour> Measurement RawDelete(uint32_t rows) {
    RawCopy<Flavour> raw(rows, "delete-raw");
    auto input = RawReadAll(raw.db);
    auto start = Clock::now();
    RawDeleteRows(raw.db, input);
    return {SecondsSince(start)};
}

// calls one-row transactions, each row's text built.
void RawOneRowSaveLoop(RawDatabase<Utf8Default>& db, uint32_t calls) {
    RawStatement begin(db.get(), "begin transaction");
    RawStatement commit(db.get(), "commit");
    RawStatement insert(db.get(), kInsertPerson);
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
}

// synchronous: the pragma that sets the connection's level before the timing, or null for the
// build's default (FULL).
Measurement RawOneRowSavesAt(uint32_t calls, const char* synchronous) {
    RawFresh<Utf8Default> raw("one-row-raw");
    if (synchronous) raw.db.Exec(synchronous);
    auto start = Clock::now();
    RawOneRowSaveLoop(raw.db, calls);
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
    AddReadBytes(m, Reader::Wrapper, rows);
    return m;
}

// ---- the heap a read holds per row ---------------------------------------------------------

// Every value of rows read into structs taken once, as an application reads its structs.
template <class Row> double TakeEveryValue(const std::vector<Row>& rows) {
    double sum = 0;
    for (const Row& row : rows) {
        if constexpr (requires { row.Id; }) {
            sum += static_cast<double>(row.Id) + row.Age + row.Score + row.Version;
            if (row.Title) sum += static_cast<double>(row.Title->size());
        } else {
            sum += static_cast<double>(row.id) + row.age + row.score + row.version;
            if (row.title) sum += static_cast<double>(row.title->size());
        }
    }
    return sum;
}

// The heap growth per row from just before the read to just after it, and to once every value
// was taken; the engine's page cache filled first by a scan that makes one row. In a child that
// has read nothing before (see MeasuredInChild).
HeapPerRow MeasureReadBytes(Reader reader, uint32_t rows) {
    constexpr const char* kFillCache = "select count(*) from Person where Title = ''";
    const std::string& from = reader == Reader::Library || reader == Reader::Typed ? LibraryTemplate(rows) : RawTemplate<Utf8Default>(rows);
    return MeasuredInChild("read", [&] {
        HeapPerRow perRow;
        auto measureRows = [&](int64_t before, const auto& result) {
            if (result.size() != rows) throw std::runtime_error("the read returned " + std::to_string(result.size()) + " rows");
            perRow.atRead = PerRow(before, rows);
            benchmark::DoNotOptimize(TakeEveryValue(result));
            perRow.taken = PerRow(before, rows);
        };
        if (reader == Reader::Library || reader == Reader::Typed) {
            LibraryDatabase library(FreshCopy(from, "read-memory"));
            Check(library.db.ReadData(Platform::String::FromUtf8(kFillCache)), "ReadData (page cache)");
            const Table<TypedPerson>& people = TypedPeople();  // made before: its class is not a row's
            int64_t before = HeapInUse();
            if (reader == Reader::Typed) {
                auto [result, read] = people.Read(library.db, u"select * from Person");
                Check(result, "Read");
                measureRows(before, read);
                return perRow;
            }
            ResultInfo result = library.db.ReadData(u"select * from Person", library.person);
            Check(result, "ReadData");
            Vector<PersistentState> states = result.Data();
            if (states.Size() != rows) throw std::runtime_error("ReadData returned " + std::to_string(states.Size()) + " rows");
            perRow.atRead = PerRow(before, rows);
            benchmark::DoNotOptimize(ReadEveryValue(states));
            perRow.taken = PerRow(before, rows);
        } else if (reader == Reader::Raw) {
            RawCopy<Utf8Default> raw(rows, "read-memory");
            raw.db.Exec(kFillCache);
            int64_t before = HeapInUse();
            measureRows(before, RawReadAll(raw.db));
        } else {
            WrapperDatabase wrapper(FreshCopy(from, "read-memory"));
            wrapper.db.exec(kFillCache);
            int64_t before = HeapInUse();
            measureRows(before, WrapperReadAll(wrapper.db));
        }
        return perRow;
    });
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

// ---- W1 with a point in time, a Guid and 16 bytes: typed records against raw SQLite --------

struct RichPerson {
    int64_t Id = 0;
    std::optional<std::string> Title;
    int32_t Age = 0;
    double Score = 0;
    std::chrono::sys_time<std::chrono::microseconds> Seen;
    Platform::Guid Key{};
    std::vector<uint8_t> Tag;
    int32_t Version = 1;
};

const Table<RichPerson>& RichPeople() {
    static const Table<RichPerson> people(u"RichPerson", AutoKey(&RichPerson::Id, u"Id"), Column(&RichPerson::Title, u"Title"),
                                          Column(&RichPerson::Age, u"Age"), Column(&RichPerson::Score, u"Score"),
                                          Column(&RichPerson::Seen, u"Seen"), Column(&RichPerson::Key, u"Key"),
                                          Column(&RichPerson::Tag, u"Tag"), Version(&RichPerson::Version, u"Version"));
    return people;
}

constexpr const char* kInsertRichPerson =
    "INSERT INTO [RichPerson] ([Title],[Age],[Score],[Seen],[Key],[Tag],[Version]) values (?,?,?,?,?,?,?)";

// Row i's point in time (a second and 3 us apart from 2027 on), Guid and 16 bytes.
std::chrono::sys_time<std::chrono::microseconds> SeenOf(uint32_t i) {
    return std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(1'798'761'600'000'000 + int64_t{i} * 1'000'003));
}
Platform::Guid KeyOf(uint32_t i) {
    Platform::Guid key{};
    key.Data1 = i * 2654435761u;
    key.Data2 = static_cast<uint16_t>(i);
    key.Data3 = 0x4b1a;
    for (int k = 0; k < 8; ++k) key.Data4[k] = static_cast<uint8_t>(0x80 + 17 * k + i);
    return key;
}
std::vector<uint8_t> TagOf(uint32_t i) {
    std::vector<uint8_t> tag(16);
    for (uint32_t k = 0; k < tag.size(); ++k) tag[k] = static_cast<uint8_t>(i * 31 + k);
    return tag;
}

std::vector<RichPerson> RichPeopleOf(uint32_t rows) {
    std::vector<RichPerson> people(rows);
    for (uint32_t i = 0; i < rows; ++i) {
        if (!TitleIsNull(i)) people[i].Title = TitleOf(i);
        people[i].Age = AgeOf(i);
        people[i].Score = ScoreOf(i);
        people[i].Seen = SeenOf(i);
        people[i].Key = KeyOf(i);
        people[i].Tag = TagOf(i);
    }
    return people;
}

// What the library stores for a time point: the ticks of a DateTime (100 ns since 1601-01-01 UTC).
int64_t StoredTicksOf(std::chrono::sys_time<std::chrono::microseconds> point) {
    constexpr int64_t kUnixEpochTicks = 116'444'736'000'000'000;
    return point.time_since_epoch().count() * 10 + kUnixEpochTicks;
}
// What the library stores for a Guid: its 16 bytes in RFC 4122 order (Data1-Data3 big-endian).
std::array<uint8_t, 16> StoredBytesOf(const Platform::Guid& key) {
    std::array<uint8_t, 16> bytes{};
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(key.Data1 >> (24 - 8 * i));
    for (int i = 0; i < 2; ++i) bytes[4 + i] = static_cast<uint8_t>(key.Data2 >> (8 - 8 * i));
    for (int i = 0; i < 2; ++i) bytes[6 + i] = static_cast<uint8_t>(key.Data3 >> (8 - 8 * i));
    for (int i = 0; i < 8; ++i) bytes[8 + i] = key.Data4[i];
    return bytes;
}

// Rows [0, count) of RichPerson in one transaction, each row's text, time, Guid and bytes made
// as it goes and bound in the library's stored forms.
void RawInsertRichRows(RawDatabase<Utf8Default>& db, uint32_t count) {
    RawStatement begin(db.get(), "begin transaction");
    RawStatement commit(db.get(), "commit");
    RawStatement insert(db.get(), kInsertRichPerson);
    sqlite3_stmt* s = insert.get();
    begin.Run();
    std::optional<std::string> title;
    for (uint32_t i = 0; i < count; ++i) {
        title.reset();
        if (!TitleIsNull(i)) title = TitleOf(i);
        const std::array<uint8_t, 16> key = StoredBytesOf(KeyOf(i));
        const std::vector<uint8_t> tag = TagOf(i);
        BindTitle<Utf8Default>(s, 1, title);
        sqlite3_bind_int(s, 2, AgeOf(i));
        sqlite3_bind_double(s, 3, ScoreOf(i));
        sqlite3_bind_int64(s, 4, StoredTicksOf(SeenOf(i)));
        sqlite3_bind_blob(s, 5, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        sqlite3_bind_blob(s, 6, tag.data(), static_cast<int>(tag.size()), SQLITE_STATIC);
        sqlite3_bind_int(s, 7, 1);
        insert.Run();
    }
    commit.Run();
}

Measurement TypedRichInsert(uint32_t rows) {
    LibraryDatabase library(Files().NewFile("insert-rich-typed"), RichPeople().Class());
    auto start = Clock::now();
    std::vector<RichPerson> people = RichPeopleOf(rows);
    ResultInfo result = RichPeople().Insert(library.db, people);
    Measurement m{SecondsSince(start)};
    Check(result, "Insert");
    return m;
}

// The table the component creates for RichPerson, in its own words (a time, a Guid and bytes
// get no column type): read from a file it made.
const std::string& RichPersonCreateText() {
    static const std::string text = [] {
        RemovedAtEnd file{LibraryDatabase(Files().NewFile("rich-schema"), RichPeople().Class(), true).path};
        RawDatabase<Utf8Default> made(file.path);
        RawStatement select(made.get(), "select sql from sqlite_master where name = 'RichPerson'");
        if (sqlite3_step(select.get()) != SQLITE_ROW) RawFailure(made.get(), "the component made no RichPerson table");
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 0)));
    }();
    return text;
}

std::string RawRichFile() {
    std::string path = Files().NewFile("rich-raw");
    RawDatabase<Utf8Default> raw(path);
    raw.Exec(Utf8Default::kEncoding);
    raw.Exec(RichPersonCreateText().c_str());
    return path;
}

Measurement RawRichInsert(uint32_t rows) {
    RemovedAtEnd file{RawRichFile()};
    RawDatabase<Utf8Default> raw(file.path);
    auto start = Clock::now();
    RawInsertRichRows(raw, rows);
    return {SecondsSince(start)};
}

// ---- cold: each side the first run of its workload in a fresh process (ColdRuns.h) --------

// The parent's side: the files the children start from, left in the page cache.
std::string ColdLibraryFile(uint32_t) { return LibraryDatabase(Files().NewFile("cold-library"), true).path; }
std::string ColdLibraryCopy(uint32_t rows) { return FreshCopy(LibraryTemplate(rows), "cold-library"); }
std::string ColdRawFile(uint32_t) { return RawFresh<Utf8Default>::Kept("cold-raw"); }
std::string ColdRawUtf16File(uint32_t) { return RawFresh<Utf16NoMutex>::Kept("cold-raw-utf16"); }
std::string ColdRawCopy(uint32_t rows) { return FreshCopy(RawTemplate<Utf8Default>(rows), "cold-raw"); }
std::string ColdTypedRichFile(uint32_t) { return LibraryDatabase(Files().NewFile("cold-rich"), RichPeople().Class(), true).path; }
std::string ColdRawRichFile(uint32_t) { return RawRichFile(); }

// The child's side. The library's sides start their timing where an application starting meets
// the component: the handle on the file and the class made (the first activations by name; the
// connection opens at the first SaveChanges or ReadData). The raw sides start just before
// sqlite3_open_v2. Every side stops at the end of its workload, before its objects go.
Database ColdDatabase(const std::string& path) { return Database::Create(Platform::String::FromUtf8(path), DatabaseLocation::FullPath); }

void ColdLibraryInsert(uint32_t rows, const std::string& path, ColdTimer& timer) {
    timer.Start();
    Database db = ColdDatabase(path);
    MetadataClass person = MakePerson();
    Vector<PersistentState> states = NewStates(person, rows);
    Check(db.SaveChanges(states), "SaveChanges");
    timer.Stop();
}

// The rows of the file, read by the workload's first call.
Vector<PersistentState> ColdReadStates(const Database& db, const MetadataClass& person, uint32_t rows) {
    ResultInfo result = db.ReadData(u"select * from Person", person);
    Check(result, "ReadData");
    Vector<PersistentState> states = result.Data();
    if (states.Size() != rows) throw std::runtime_error("ReadData returned " + std::to_string(states.Size()) + " rows");
    return states;
}

void ColdLibraryRead(uint32_t rows, const std::string& path, ColdTimer& timer) {
    timer.Start();
    Database db = ColdDatabase(path);
    MetadataClass person = MakePerson();
    Vector<PersistentState> states = ColdReadStates(db, person, rows);
    benchmark::DoNotOptimize(ReadEveryValue(states));
    timer.Stop();
}

// W3 and W4 cold: the rows they change are read first, inside the timing, as a fresh process must.
void ColdLibraryUpdate(uint32_t rows, const std::string& path, ColdTimer& timer) {
    timer.Start();
    Database db = ColdDatabase(path);
    MetadataClass person = MakePerson();
    Vector<PersistentState> states = ColdReadStates(db, person, rows);
    RaiseEveryAge(states);
    Check(db.SaveChanges(states), "SaveChanges");
    timer.Stop();
}

void ColdLibraryDelete(uint32_t rows, const std::string& path, ColdTimer& timer) {
    timer.Start();
    Database db = ColdDatabase(path);
    MetadataClass person = MakePerson();
    Vector<PersistentState> states = ColdReadStates(db, person, rows);
    MarkEveryDeleted(states);
    Check(db.SaveChanges(states), "SaveChanges");
    timer.Stop();
}

void ColdLibraryOneRowSaves(uint32_t calls, const std::string& path, ColdTimer& timer) {
    timer.Start();
    Database db = ColdDatabase(path);
    MetadataClass person = MakePerson();
    LibraryOneRowSaveLoop(db, person, calls);
    timer.Stop();
}

void ColdTypedInsert(uint32_t rows, const std::string& path, ColdTimer& timer) {
    timer.Start();
    Database db = ColdDatabase(path);
    std::vector<TypedPerson> people = TypedPeopleOf(rows);
    Check(TypedPeople().Insert(db, people), "Insert");
    timer.Stop();
}

std::vector<TypedPerson> ColdReadPeople(const Database& db, uint32_t rows) {
    auto [result, people] = TypedPeople().Read(db, u"select * from Person");
    Check(result, "Read");
    if (people.size() != rows) throw std::runtime_error("Read returned " + std::to_string(people.size()) + " rows");
    return std::move(people);
}

void ColdTypedRead(uint32_t rows, const std::string& path, ColdTimer& timer) {
    timer.Start();
    Database db = ColdDatabase(path);
    std::vector<TypedPerson> people = ColdReadPeople(db, rows);
    timer.Stop();
}

void ColdTypedUpdate(uint32_t rows, const std::string& path, ColdTimer& timer) {
    timer.Start();
    Database db = ColdDatabase(path);
    std::vector<TypedPerson> people = ColdReadPeople(db, rows);
    for (TypedPerson& person : people) ++person.Age;
    Check(TypedPeople().Update(db, people), "Update");
    timer.Stop();
}

void ColdTypedDelete(uint32_t rows, const std::string& path, ColdTimer& timer) {
    timer.Start();
    Database db = ColdDatabase(path);
    std::vector<TypedPerson> people = ColdReadPeople(db, rows);
    Check(TypedPeople().Delete(db, people), "Delete");
    timer.Stop();
}

void ColdTypedRichInsert(uint32_t rows, const std::string& path, ColdTimer& timer) {
    timer.Start();
    Database db = ColdDatabase(path);
    std::vector<RichPerson> people = RichPeopleOf(rows);
    Check(RichPeople().Insert(db, people), "Insert");
    timer.Stop();
}

void ColdRawInsert(uint32_t rows, const std::string& path, ColdTimer& timer) {
    timer.Start();
    RawDatabase<Utf8Default> db(path);
    RawInsertRows(db, rows);
    timer.Stop();
}

void ColdRawRead(uint32_t rows, const std::string& path, ColdTimer& timer) {
    timer.Start();
    RawDatabase<Utf8Default> db(path);
    auto result = RawReadAll(db);
    timer.Stop();
    if (result.size() != rows) throw std::runtime_error("raw read returned " + std::to_string(result.size()) + " rows");
}

void ColdRawUpdate(uint32_t rows, const std::string& path, ColdTimer& timer) {
    timer.Start();
    RawDatabase<Utf8Default> db(path);
    auto input = RawReadAll(db);
    RawUpdateRows(db, input);
    timer.Stop();
    if (input.size() != rows) throw std::runtime_error("raw read returned " + std::to_string(input.size()) + " rows");
}

void ColdRawDelete(uint32_t rows, const std::string& path, ColdTimer& timer) {
    timer.Start();
    RawDatabase<Utf8Default> db(path);
    auto input = RawReadAll(db);
    RawDeleteRows(db, input);
    timer.Stop();
    if (input.size() != rows) throw std::runtime_error("raw read returned " + std::to_string(input.size()) + " rows");
}

void ColdRawOneRowSaves(uint32_t calls, const std::string& path, ColdTimer& timer) {
    timer.Start();
    RawDatabase<Utf8Default> db(path);
    RawOneRowSaveLoop(db, calls);
    timer.Stop();
}

void ColdRawOneRowSavesExtra(uint32_t calls, const std::string& path, ColdTimer& timer) {
    timer.Start();
    RawDatabase<Utf8Default> db(path);
    db.Exec("PRAGMA synchronous = EXTRA");
    RawOneRowSaveLoop(db, calls);
    timer.Stop();
}

void ColdRawRichInsert(uint32_t rows, const std::string& path, ColdTimer& timer) {
    timer.Start();
    RawDatabase<Utf8Default> db(path);
    RawInsertRichRows(db, rows);
    timer.Stop();
}

void ColdSaveUnchanged(uint32_t calls, const std::string& path, ColdTimer& timer) {
    timer.Start();
    Database db = ColdDatabase(path);
    MetadataClass person = MakePerson();
    PersistentState unchanged = NewState(person, 1);
    unchanged.Status(PersistentStatus::Unchanged);
    auto save = Vector<PersistentState>::Make({unchanged});
    for (uint32_t i = 0; i < calls; ++i) Check(db.SaveChanges(save), "SaveChanges");
    timer.Stop();
}

void ColdEmptyTransactions(uint32_t calls, const std::string& path, ColdTimer& timer) {
    timer.Start();
    RawDatabase<Utf16NoMutex> db(path);
    RawStatement begin(db.get(), "begin transaction");
    RawStatement commit(db.get(), "commit");
    for (uint32_t i = 0; i < calls; ++i) {
        begin.Run();
        commit.Run();
    }
    timer.Stop();
}

// W7 cold: the handle, the class and the states made first; the timing is the call that opens
// the file, asynchronous or not.
void ColdSaveNew(uint32_t rows, const std::string& path, ColdTimer& timer, bool async) {
    Database db = ColdDatabase(path);
    MetadataClass person = MakePerson();
    Vector<PersistentState> states = NewStates(person, rows);
    timer.Start();
    ResultInfo result = async ? db.SaveChangesAsync(states).get() : db.SaveChanges(states);
    timer.Stop();
    Check(result, "SaveChanges");
}
void ColdSaveNewAsync(uint32_t rows, const std::string& path, ColdTimer& timer) { ColdSaveNew(rows, path, timer, true); }
void ColdSaveNewSync(uint32_t rows, const std::string& path, ColdTimer& timer) { ColdSaveNew(rows, path, timer, false); }

void ColdReadAll(uint32_t rows, const std::string& path, ColdTimer& timer, bool async) {
    Database db = ColdDatabase(path);
    MetadataClass person = MakePerson();
    const Platform::String sql(u"select * from Person");
    timer.Start();
    ResultInfo result = async ? db.ReadDataAsync(sql, person).get() : db.ReadData(sql, person);
    timer.Stop();
    Check(result, "ReadData");
    if (result.Data().Size() != rows) throw std::runtime_error("ReadData returned " + std::to_string(result.Data().Size()) + " rows");
}
void ColdReadAllAsync(uint32_t rows, const std::string& path, ColdTimer& timer) { ColdReadAll(rows, path, timer, true); }
void ColdReadAllSync(uint32_t rows, const std::string& path, ColdTimer& timer) { ColdReadAll(rows, path, timer, false); }

// The cold sides of each workload that runs cold, by the name of its warm form: [0] the subject,
// [1] the reference, then the others.
struct ColdWorkload {
    std::string name;
    std::vector<ColdSide> sides;
};

const std::vector<ColdWorkload>& ColdWorkloads() {
    static const std::vector<ColdWorkload> all = {
        {"W1_Insert",
         {{"library", true, ColdLibraryFile, ColdLibraryInsert},
          {"raw", false, ColdRawFile, ColdRawInsert},
          {"typed", true, ColdLibraryFile, ColdTypedInsert}}},
        {"W1_InsertTimeGuidBytes",
         {{"typed", true, ColdTypedRichFile, ColdTypedRichInsert}, {"raw", false, ColdRawRichFile, ColdRawRichInsert}}},
        {"W2_Read",
         {{"library", true, ColdLibraryCopy, ColdLibraryRead},
          {"raw", false, ColdRawCopy, ColdRawRead},
          {"typed", true, ColdLibraryCopy, ColdTypedRead}}},
        {"W3_Update",
         {{"library", true, ColdLibraryCopy, ColdLibraryUpdate},
          {"raw", false, ColdRawCopy, ColdRawUpdate},
          {"typed", true, ColdLibraryCopy, ColdTypedUpdate}}},
        {"W4_Delete",
         {{"library", true, ColdLibraryCopy, ColdLibraryDelete},
          {"raw", false, ColdRawCopy, ColdRawDelete},
          {"typed", true, ColdLibraryCopy, ColdTypedDelete}}},
        {"W5_OneRowSaves",
         {{"library", true, ColdLibraryFile, ColdLibraryOneRowSaves},
          {"raw", false, ColdRawFile, ColdRawOneRowSaves},
          {"raw EXTRA", false, ColdRawFile, ColdRawOneRowSavesExtra}}},
        {"W6_SaveUnchanged/autoupdate_off_vs_raw",
         {{"library", true, ColdLibraryFile, ColdSaveUnchanged}, {"begin+commit", false, ColdRawUtf16File, ColdEmptyTransactions}}},
        {"W7_SaveNew/async_vs_sync",
         {{"async", true, ColdLibraryFile, ColdSaveNewAsync}, {"sync", true, ColdLibraryFile, ColdSaveNewSync}}},
        {"W7_ReadAll/async_vs_sync",
         {{"async", true, ColdLibraryCopy, ColdReadAllAsync}, {"sync", true, ColdLibraryCopy, ColdReadAllSync}}},
    };
    return all;
}

const ColdSide* FindColdSide(std::string_view workload, std::string_view column) {
    for (const ColdWorkload& cold : ColdWorkloads())
        if (cold.name == workload)
            for (const ColdSide& side : cold.sides)
                if (side.column == column) return &side;
    return nullptr;
}

// The program the cold children run: this one.
std::string& ProgramName() {
    static std::string name;
    return name;
}

// The cold form of a warm workload: the same title, rows and units, each side run by a child.
Workload ColdFormOf(const Workload& warm, const ColdWorkload& cold) {
    Workload w{"Cold/" + warm.name, warm.title, warm.rows, {}, warm.unit, warm.note, warm.perUnit, true};
    for (const ColdSide& side : cold.sides)
        w.sides.push_back(
            {side.column, [name = cold.name, &side](uint32_t rows) { return RunColdSide(name, side, rows, ProgramName().c_str()); }});
    return w;
}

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
        {"W1_InsertTimeGuidBytes",
         "W1 typed + time, Guid, 16 bytes: " + rows + " rows",
         knobs.rows,
         {{"typed", TypedRichInsert}, {"raw", RawRichInsert}},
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
          {"typed Read held", TypedHeld<false>},
          {"typed Each", TypedHeld<true>},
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
        // Its own workload, after W3's: the worker thread stays a reader for the rest of the
        // process, which every later run that replaces values meets.
        {"W3_Update/after_async",
         "W3 after a worker read, " + rows + " rows",
         knobs.rows,
         {{"library", LibraryUpdateAfterAsync}, {"raw", RawUpdate<Utf8Default>}},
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
                       {{"library", LibraryInsert}, {"raw", RawInsert<Utf8Default>}, {"SQLiteCpp", WrapperInsert}, {"typed", TypedInsert}},
                       kNanosecond,
                       "per row",
                       size});
    for (uint32_t size : knobs.curve)
        all.push_back({"Curve_Read/" + std::to_string(size),
                       "curve: W2 at " + std::to_string(size) + " rows, per row",
                       size,
                       {{"library", LibraryRead}, {"raw", RawRead<Utf8Default>}, {"SQLiteCpp", WrapperRead}, {"typed", TypedRead}},
                       kNanosecond,
                       "per row",
                       size});
    return all;
}

// The memory the library's new states hold, the files every read starts from, and the memory a
// read holds for every row count read, made before any side runs: each measured before this
// process makes a row.
void MeasureMemory(const Knobs& knobs) {
    std::vector<uint32_t> sizes = knobs.curve;
    sizes.push_back(knobs.rows);
    for (uint32_t size : sizes)
        if (!LibraryInsertBytes().count({NewStates, size}))
            LibraryInsertBytes()[{NewStates, size}] = MeasureLibraryInsertBytes(NewStates, size);
    LibraryInsertBytes()[{BuiltStates, knobs.rows}] = MeasureLibraryInsertBytes(BuiltStates, knobs.rows);
    RawTemplate<Utf16NoMutex>(knobs.rows);
    for (uint32_t size : sizes) {
        RawTemplate<Utf8Default>(size);
        for (Reader reader : {Reader::Library, Reader::Typed, Reader::Raw, Reader::Wrapper})
            if (!ReadBytes().count({reader, size}) && (reader == Reader::Library || reader == Reader::Raw || size == knobs.rows))
                ReadBytes()[{reader, size}] = MeasureReadBytes(reader, size);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Clock::time_point entered = Clock::now();
    if (argc > 1 && std::string_view(argv[1]) == kColdChildArgument)
        return RunColdChild(entered, argc, argv, reinterpret_cast<const void*>(&Platform::abi::WindowsCreateString), FindColdSide);
    ProgramName() = argv[0];

    std::vector<char*> args = ParseKnobs(argc, argv);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

    const Knobs& knobs = Knobs::Get();
    std::printf("MorvaneData.Storage benchmarks: rows=%u single-saves=%u per-call-repeat=%u mode=%s cold-pairs=%u curve=", knobs.rows,
                knobs.singleSaves, knobs.perCallRepeat,
                knobs.warm && knobs.cold ? "both"
                : knobs.warm             ? "warm"
                                         : "cold",
                knobs.coldPairs);
    for (uint32_t size : knobs.curve) std::printf("%u ", size);
    std::printf("sqlite=%s files in %s\n", sqlite3_libversion(), Files().Path().c_str());

    if (knobs.warm) {
        try {
            MeasureMemory(knobs);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "memory per row not measured: %s\n", e.what());
            return 1;
        }
    }

    std::vector<Workload> warm = Workloads(knobs);
    std::vector<Workload> workloads;
    if (knobs.warm) workloads = warm;
    if (knobs.cold)
        for (const Workload& w : warm)
            for (const ColdWorkload& cold : ColdWorkloads())
                if (cold.name == w.name) workloads.push_back(ColdFormOf(w, cold));
    for (const Workload& workload : workloads) {
        auto* registered = benchmark::RegisterBenchmark(workload.name.c_str(), RunPaired, workload);
        registered->UseManualTime()->Iterations(1)->Unit(workload.unit);
        if (workload.cold) registered->Repetitions(static_cast<int>(knobs.coldPairs));
    }
    PairedTableReporter reporter(workloads);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintColdStartLine();
    benchmark::Shutdown();
    return reporter.Failed() ? 1 : 0;
}
