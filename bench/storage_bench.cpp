// The storage benchmarks: every workload through the component, as an application calls it
// (the projection in MorvaneData/Storage.h, the component activated by name), and the same
// work through raw SQLite in the same process, each side on a fresh database file of its own.
//
//   W1  SaveChanges of N New states in one call             raw: N inserts in one transaction
//   W2  ReadData of N rows into states of a MetadataClass    raw: step, read every column
//   W3  SaveChanges of N Modified states (version check)     raw: N updates in one transaction
//   W4  SaveChanges of N Deleted states                      raw: N deletes in one transaction
//   W5  one-row saves, one call each (durability-bound)      raw: one-row transactions
//   W6  SaveChanges of one Unchanged state, AutoUpdateSchema on and off (the warm schema check)
//   W7  SaveChangesAsync / ReadDataAsync awaited with get(), against the synchronous calls
//
// Times are medians over the repetitions; the run ends with the table of library, raw and ratio.
#include <benchmark/benchmark.h>

#include <concepts>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if __has_include("Platform/Async.h")
#include "Platform/Async.h"
#endif
#include "MorvaneData/Storage.h"
#include "BenchSupport.h"

using namespace MorvaneBench;
using namespace MorvaneData::Storage;
using Platform::box_value;
using Platform::unbox_value;

namespace {

// ---- the library side ----------------------------------------------------------------------

class NotAvailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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

Vector<PersistentState> NewStates(const MetadataClass& person, uint32_t first, uint32_t count) {
    auto states = Vector<PersistentState>::Make();
    for (uint32_t i = first; i < first + count; ++i) states.Append(NewState(person, i));
    return states;
}

// A Database on a file of its own, with the Person class, its connection already open (the
// schema step opens it; AutoClose stays off), removed with its file at the end.
struct LibraryDatabase {
    explicit LibraryDatabase(std::string file, bool keepFile = false)
        : path(std::move(file)), keep(keepFile), db(Database::Create(Platform::String::FromUtf8(path), DatabaseLocation::FullPath)),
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

// The files with N rows each side starts its read, update and delete workloads from; each
// iteration works on a fresh copy. The library's file is written by the library.
const std::string& LibraryTemplate() {
    static const std::string path = [] {
        LibraryDatabase made(Files().NewFile("library-template"), true);
        Check(made.db.SaveChanges(NewStates(made.person, 0, Knobs::Get().rows)), "SaveChanges (template)");
        return made.path;
    }();
    return path;
}
const std::string& RawTemplate() {
    static const std::string path = [] {
        std::string file = Files().NewFile("raw-template");
        RawDatabase made(file);
        made.Exec(kCreatePerson);
        RawInsertRows(made, 0, Knobs::Get().rows);
        return file;
    }();
    return path;
}

std::string FreshCopy(const std::string& from, std::string_view stem) {
    std::string path = Files().NewFile(stem);
    CopyDatabaseFile(from, path);
    return path;
}

// A raw connection on a fresh copy, its schema read before any timing (as the library's
// schema step reads it on its side).
struct RawCopy {
    explicit RawCopy(const std::string& from, std::string_view stem) : path(FreshCopy(from, stem)), db(path) {
        db.Exec("PRAGMA table_info('Person')");
    }
    ~RawCopy() { RemoveDatabaseFile(path); }
    std::string path;
    RawDatabase db;
};
struct RawFresh {
    explicit RawFresh(std::string_view stem) : path(Files().NewFile(stem)), db(path) { db.Exec(kCreatePerson); }
    ~RawFresh() { RemoveDatabaseFile(path); }
    std::string path;
    RawDatabase db;
};

// Runs body; a failure becomes the benchmark's error instead of ending the program.
template <class State, class Body> void Guarded(State& state, Body&& body) {
    try {
        body();
    } catch (const NotAvailable& e) {
        state.SkipWithError((std::string("not available: ") + e.what()).c_str());
    } catch (const Platform::HResultError& e) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(e.code()));
        state.SkipWithError((std::string("HRESULT ") + code + " " + e.what()).c_str());
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

// ---- the asynchronous members, when the projection has them --------------------------------

template <class D>
concept HasSaveChangesAsync = requires(const D& db, const Vector<PersistentState>& states) {
    { db.SaveChangesAsync(states).get() } -> std::convertible_to<ResultInfo>;
};
template <class D>
concept HasReadDataAsync = requires(const D& db, const Platform::String& sql, const MetadataClass& metadataClass) {
    { db.ReadDataAsync(sql, metadataClass).get() } -> std::convertible_to<ResultInfo>;
};

template <class D> ResultInfo SaveChangesAndWait(const D& db, const Vector<PersistentState>& states) {
    if constexpr (HasSaveChangesAsync<D>) return db.SaveChangesAsync(states).get();
    else throw NotAvailable("Database::SaveChangesAsync is not in the projection of this build");
}
template <class D> ResultInfo ReadDataAndWait(const D& db, const Platform::String& sql, const MetadataClass& metadataClass) {
    if constexpr (HasReadDataAsync<D>) return db.ReadDataAsync(sql, metadataClass).get();
    else throw NotAvailable("Database::ReadDataAsync is not in the projection of this build");
}

// ---- W1: N New states in one save ----------------------------------------------------------

template <class State> void SaveNewLibrary(State& state, bool async) {
    const uint32_t rows = Knobs::Get().rows;
    Guarded(state, [&] {
        for (auto _ : state) {
            LibraryDatabase library(Files().NewFile(async ? "w7-save-async" : "w1-library"));
            Vector<PersistentState> states = NewStates(library.person, 0, rows);
            auto start = Clock::now();
            ResultInfo result = async ? SaveChangesAndWait(library.db, states) : library.db.SaveChanges(states);
            state.SetIterationTime(SecondsSince(start));
            Check(result, "SaveChanges");
        }
    });
    state.counters["rows"] = rows;
}
template <class State> void W1Library(State& state) { SaveNewLibrary(state, false); }

template <class State> void W1Raw(State& state) {
    const uint32_t rows = Knobs::Get().rows;
    Guarded(state, [&] {
        for (auto _ : state) {
            RawFresh raw("w1-raw");
            // The rows as the application holds them before the save.
            std::vector<PersonRow> input(rows);
            for (uint32_t i = 0; i < rows; ++i) {
                if (!TitleIsNull(i)) input[i].title = TitleText(i);
                input[i].age = AgeOf(i);
                input[i].score = ScoreOf(i);
                input[i].version = 1;
            }
            auto start = Clock::now();
            RawStatement begin(raw.db.get(), "begin transaction");
            RawStatement commit(raw.db.get(), "commit");
            RawStatement insert(raw.db.get(), "INSERT INTO [Person] ([Title],[Age],[Score],[Version]) values (?,?,?,?)");
            begin.Run();
            for (PersonRow& row : input) {
                BindTitle(insert.get(), 1, row.title);
                sqlite3_bind_int(insert.get(), 2, row.age);
                sqlite3_bind_double(insert.get(), 3, row.score);
                sqlite3_bind_int(insert.get(), 4, row.version);
                insert.Run();
                row.id = sqlite3_last_insert_rowid(raw.db.get());
            }
            commit.Run();
            state.SetIterationTime(SecondsSince(start));
        }
    });
    state.counters["rows"] = rows;
}

// ---- W2: N rows read ----------------------------------------------------------------------

// The heap a result of N rows holds. Measured once, on the process's first read (main runs it
// before any workload): the component keeps the memory of freed rows for the reads after it,
// and the heap counts that memory as in use. The engine's page cache is filled first by a scan
// that makes one row, so that its growth is not counted as the result's.
double LibraryBytesPerRow() {
    static const double perRow = [] {
        LibraryDatabase library(FreshCopy(LibraryTemplate(), "w2-memory"));
        Check(library.db.ReadData(u"select count(*) from Person where Title = ''"), "ReadData (page cache)");
        int64_t before = HeapInUse();
        ResultInfo result = library.db.ReadData(u"select * from Person", library.person);
        Check(result, "ReadData");
        return static_cast<double>(HeapInUse() - before) / Knobs::Get().rows;
    }();
    return perRow;
}

template <class State> void ReadAllLibrary(State& state, bool async) {
    const uint32_t rows = Knobs::Get().rows;
    Guarded(state, [&] {
        for (auto _ : state) {
            LibraryDatabase library(FreshCopy(LibraryTemplate(), async ? "w7-read-async" : "w2-library"));
            const Platform::String sql(u"select * from Person");
            auto start = Clock::now();
            ResultInfo result = async ? ReadDataAndWait(library.db, sql, library.person) : library.db.ReadData(sql, library.person);
            state.SetIterationTime(SecondsSince(start));
            Check(result, "ReadData");
            uint32_t size = result.Data().Size();
            if (size != rows) throw std::runtime_error("ReadData returned " + std::to_string(size) + " rows");
        }
    });
    state.counters["rows"] = rows;
    if (!async) state.counters["bytes_per_row"] = LibraryBytesPerRow();
}
template <class State> void W2Library(State& state) { ReadAllLibrary(state, false); }

template <class State> void W2Raw(State& state) {
    const uint32_t rows = Knobs::Get().rows;
    double bytesPerRow = 0;
    Guarded(state, [&] {
        for (auto _ : state) {
            RawCopy raw(RawTemplate(), "w2-raw");
            auto start = Clock::now();
            std::vector<PersonRow> result = RawReadAll(raw.db);
            state.SetIterationTime(SecondsSince(start));
            if (result.size() != rows) throw std::runtime_error("raw read returned " + std::to_string(result.size()) + " rows");
            int64_t held = HeapInUse();
            std::vector<PersonRow>().swap(result);
            held -= HeapInUse();
            bytesPerRow = static_cast<double>(held) / rows;
        }
    });
    state.counters["rows"] = rows;
    state.counters["bytes_per_row"] = bytesPerRow;
}

// ---- W3, W4: N Modified or Deleted states, read back first --------------------------------

template <class State> void SaveReadBackLibrary(State& state, int32_t status) {
    const uint32_t rows = Knobs::Get().rows;
    Guarded(state, [&] {
        for (auto _ : state) {
            LibraryDatabase library(FreshCopy(LibraryTemplate(), status == PersistentStatus::Modified ? "w3-library" : "w4-library"));
            ResultInfo read = library.db.ReadData(u"select * from Person", library.person);
            Check(read, "ReadData");
            Vector<PersistentState> states = read.Data();
            for (PersistentState row : states) {
                if (status == PersistentStatus::Modified) {
                    PersistentValue age = row.Values().GetAt(2);
                    age.Value(box_value(unbox_value<int32_t>(age.Value()) + 1));
                }
                row.Status(status);
            }
            auto start = Clock::now();
            ResultInfo result = library.db.SaveChanges(states);
            state.SetIterationTime(SecondsSince(start));
            Check(result, "SaveChanges");
        }
    });
    state.counters["rows"] = rows;
}
template <class State> void W3Library(State& state) { SaveReadBackLibrary(state, PersistentStatus::Modified); }
template <class State> void W4Library(State& state) { SaveReadBackLibrary(state, PersistentStatus::Deleted); }

template <class State> void W3Raw(State& state) {
    const uint32_t rows = Knobs::Get().rows;
    Guarded(state, [&] {
        for (auto _ : state) {
            RawCopy raw(RawTemplate(), "w3-raw");
            std::vector<PersonRow> input = RawReadAll(raw.db);
            for (PersonRow& row : input) ++row.age;
            auto start = Clock::now();
            RawStatement begin(raw.db.get(), "begin transaction");
            RawStatement commit(raw.db.get(), "commit");
            RawStatement update(raw.db.get(),
                                "UPDATE [Person] SET [Title] = ?, [Age] = ?, [Score] = ?, [Version] = ? WHERE [Id] = ? AND [Version] = ?");
            begin.Run();
            for (PersonRow& row : input) {
                BindTitle(update.get(), 1, row.title);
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
            state.SetIterationTime(SecondsSince(start));
        }
    });
    state.counters["rows"] = rows;
}

template <class State> void W4Raw(State& state) {
    const uint32_t rows = Knobs::Get().rows;
    Guarded(state, [&] {
        for (auto _ : state) {
            RawCopy raw(RawTemplate(), "w4-raw");
            std::vector<PersonRow> input = RawReadAll(raw.db);
            auto start = Clock::now();
            RawStatement begin(raw.db.get(), "begin transaction");
            RawStatement commit(raw.db.get(), "commit");
            RawStatement erase(raw.db.get(), "DELETE FROM [Person] where [Id] = ?");
            begin.Run();
            for (const PersonRow& row : input) {
                sqlite3_bind_int64(erase.get(), 1, row.id);
                erase.Run();
                if (sqlite3_changes(raw.db.get()) != 1) throw std::runtime_error("raw delete found no row");
            }
            commit.Run();
            state.SetIterationTime(SecondsSince(start));
        }
    });
    state.counters["rows"] = rows;
}

// ---- W5: one-row saves ---------------------------------------------------------------------

template <class State> void W5Library(State& state) {
    const uint32_t calls = Knobs::Get().singleSaves;
    Guarded(state, [&] {
        for (auto _ : state) {
            LibraryDatabase library(Files().NewFile("w5-library"));
            std::vector<Vector<PersistentState>> saves;
            saves.reserve(calls);
            for (uint32_t i = 0; i < calls; ++i) saves.push_back(Vector<PersistentState>::Make({NewState(library.person, i)}));
            auto start = Clock::now();
            for (const Vector<PersistentState>& save : saves) Check(library.db.SaveChanges(save), "SaveChanges");
            state.SetIterationTime(SecondsSince(start) / calls);
        }
    });
    state.counters["calls"] = calls;
}

template <class State> void W5Raw(State& state) {
    const uint32_t calls = Knobs::Get().singleSaves;
    Guarded(state, [&] {
        for (auto _ : state) {
            RawFresh raw("w5-raw");
            auto start = Clock::now();
            RawStatement begin(raw.db.get(), "begin transaction");
            RawStatement commit(raw.db.get(), "commit");
            RawStatement insert(raw.db.get(), "INSERT INTO [Person] ([Title],[Age],[Score],[Version]) values (?,?,?,?)");
            std::optional<std::u16string> title;
            for (uint32_t i = 0; i < calls; ++i) {
                begin.Run();
                BindNewRow(insert.get(), i, title);
                insert.Run();
                commit.Run();
            }
            state.SetIterationTime(SecondsSince(start) / calls);
        }
    });
    state.counters["calls"] = calls;
}

// ---- W6: the warm schema check, through a save that writes nothing -----------------------

template <class State> void W6Library(State& state, bool autoUpdateSchema) {
    const uint32_t calls = Knobs::Get().perCallRepeat;
    Guarded(state, [&] {
        for (auto _ : state) {
            LibraryDatabase library(Files().NewFile(autoUpdateSchema ? "w6-on" : "w6-off"));
            library.db.AutoUpdateSchema(autoUpdateSchema);
            PersistentState unchanged = NewState(library.person, 1);
            unchanged.Status(PersistentStatus::Unchanged);
            auto save = Vector<PersistentState>::Make({unchanged});
            Check(library.db.SaveChanges(save), "SaveChanges (warm-up)");
            auto start = Clock::now();
            for (uint32_t i = 0; i < calls; ++i) Check(library.db.SaveChanges(save), "SaveChanges");
            state.SetIterationTime(SecondsSince(start) / calls);
        }
    });
    state.counters["calls"] = calls;
}
template <class State> void W6LibraryOn(State& state) { W6Library(state, true); }
template <class State> void W6LibraryOff(State& state) { W6Library(state, false); }

// What a save of nothing costs the engine: an empty transaction.
template <class State> void W6Raw(State& state) {
    const uint32_t calls = Knobs::Get().perCallRepeat;
    Guarded(state, [&] {
        for (auto _ : state) {
            RawFresh raw("w6-raw");
            RawStatement begin(raw.db.get(), "begin transaction");
            RawStatement commit(raw.db.get(), "commit");
            auto start = Clock::now();
            for (uint32_t i = 0; i < calls; ++i) {
                begin.Run();
                commit.Run();
            }
            state.SetIterationTime(SecondsSince(start) / calls);
        }
    });
    state.counters["calls"] = calls;
}

// ---- W7: the asynchronous forms ------------------------------------------------------------

// The synchronous calls again, run next to the asynchronous ones so that both meet the same
// state of the heap and of the file cache.
template <class State> void W7SaveSync(State& state) { SaveNewLibrary(state, false); }
template <class State> void W7SaveAsync(State& state) { SaveNewLibrary(state, true); }
template <class State> void W7ReadSync(State& state) { ReadAllLibrary(state, false); }
template <class State> void W7ReadAsync(State& state) { ReadAllLibrary(state, true); }

template <class State> void SaveEmpty(State& state, bool async) {
    const uint32_t calls = Knobs::Get().perCallRepeat;
    Guarded(state, [&] {
        for (auto _ : state) {
            LibraryDatabase library(Files().NewFile(async ? "w7-empty-async" : "w7-empty-sync"));
            auto empty = Vector<PersistentState>::Make();
            Check(async ? SaveChangesAndWait(library.db, empty) : library.db.SaveChanges(empty), "SaveChanges (warm-up)");
            auto start = Clock::now();
            for (uint32_t i = 0; i < calls; ++i)
                Check(async ? SaveChangesAndWait(library.db, empty) : library.db.SaveChanges(empty), "SaveChanges");
            state.SetIterationTime(SecondsSince(start) / calls);
        }
    });
    state.counters["calls"] = calls;
}
template <class State> void W7EmptySync(State& state) { SaveEmpty(state, false); }
template <class State> void W7EmptyAsync(State& state) { SaveEmpty(state, true); }

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args = ParseKnobs(argc, argv);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

    const Knobs& knobs = Knobs::Get();
    const std::string rows = std::to_string(knobs.rows);
    const std::string saves = std::to_string(knobs.singleSaves);
    const std::string repeat = std::to_string(knobs.perCallRepeat);
    std::printf("MorvaneData.Storage benchmarks: rows=%u single-saves=%u per-call-repeat=%u sqlite=%s files in %s\n", knobs.rows,
                knobs.singleSaves, knobs.perCallRepeat, sqlite3_libversion(), Files().Path().c_str());
    std::printf("async members in the projection: SaveChangesAsync %s, ReadDataAsync %s\n",
                HasSaveChangesAsync<Database> ? "yes" : "no", HasReadDataAsync<Database> ? "yes" : "no");

    // Every workload is one paired benchmark: each repetition runs the library's side and the
    // reference side back to back (see RunPaired).
    struct Entry {
        std::string name;
        std::string workload;
        Side subject;
        Side reference;
        benchmark::TimeUnit unit;
        std::string note;
        bool difference = false;
    };
    const Entry entries[] = {
        {"W1_SaveNew", "W1 SaveChanges, " + rows + " New states", W1Library<OneRun>, W1Raw<OneRun>, benchmark::kMillisecond,
         "whole call"},
        {"W2_ReadAll", "W2 ReadData, " + rows + " rows", W2Library<OneRun>, W2Raw<OneRun>, benchmark::kMillisecond, "whole call"},
        {"W3_SaveModified", "W3 SaveChanges, " + rows + " Modified states", W3Library<OneRun>, W3Raw<OneRun>,
         benchmark::kMillisecond, "whole call"},
        {"W4_SaveDeleted", "W4 SaveChanges, " + rows + " Deleted states", W4Library<OneRun>, W4Raw<OneRun>,
         benchmark::kMillisecond, "whole call"},
        {"W5_SaveOnePerCall", "W5 SaveChanges of 1 New state, x" + saves, W5Library<OneRun>, W5Raw<OneRun>,
         benchmark::kMicrosecond, "per call"},
        {"W6_SaveUnchanged/autoupdate_off_vs_raw", "W6 SaveChanges of 1 Unchanged, AutoUpdateSchema off",
         W6LibraryOff<OneRun>, W6Raw<OneRun>, benchmark::kMicrosecond, "per call; raw = begin+commit"},
        {"W6_SaveUnchanged/autoupdate_on_vs_off", "W6 AutoUpdateSchema on vs off (warm EnsureTable)", W6LibraryOn<OneRun>,
         W6LibraryOff<OneRun>, benchmark::kMicrosecond, "per call; ref = off", true},
        {"W7_SaveNew/async_vs_sync", "W7 SaveChangesAsync+get vs SaveChanges, " + rows + " New", W7SaveAsync<OneRun>,
         W7SaveSync<OneRun>, benchmark::kMillisecond, "ref = sync", true},
        {"W7_ReadAll/async_vs_sync", "W7 ReadDataAsync+get vs ReadData, " + rows + " rows", W7ReadAsync<OneRun>,
         W7ReadSync<OneRun>, benchmark::kMillisecond, "ref = sync", true},
        {"W7_SaveEmpty/async_vs_sync", "W7 SaveChangesAsync+get vs SaveChanges, empty list", W7EmptyAsync<OneRun>,
         W7EmptySync<OneRun>, benchmark::kMicrosecond, "per call; ref = sync", true},
    };
    std::vector<SummaryLine> lines;
    for (const Entry& entry : entries) {
        benchmark::RegisterBenchmark(entry.name.c_str(), RunPaired, entry.subject, entry.reference)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(entry.unit);
        lines.push_back({entry.workload, entry.name, "", entry.note, entry.difference});
    }
    try {
        LibraryBytesPerRow();  // before any other read, see there
    } catch (const std::exception& e) {
        std::fprintf(stderr, "memory per row not measured: %s\n", e.what());
        return 1;
    }
    SummaryReporter reporter(std::move(lines));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.Failed() ? 1 : 0;
}
