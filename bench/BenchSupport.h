// What the benchmark programs share: the knobs (row count, call counts), a temporary folder
// for the fresh database files, the raw SQLite side (one connection, prepared statements,
// rows read into plain structs), heap accounting, and a console reporter that ends the run
// with the table "workload | library | raw | ratio" built from the medians.
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace MorvaneBench {

// ---- knobs ---------------------------------------------------------------------------------

// The knobs come from "--rows=N" style arguments (removed from argv before Google Benchmark
// sees it) or from the environment (MORVANE_BENCH_ROWS ...); arguments win.
struct Knobs {
    uint32_t rows = 100000;        // W1-W4, W7 bulk: rows per call
    uint32_t singleSaves = 1000;   // W5: one-row saves per iteration
    uint32_t perCallRepeat = 10000;  // W6, W7 empty save: calls per iteration, time reported per call

    static Knobs& Get() {
        static Knobs knobs;
        return knobs;
    }
};

inline bool TakeUnsigned(std::string_view arg, std::string_view name, uint32_t& out) {
    std::string prefix = "--" + std::string(name) + "=";
    if (arg.substr(0, prefix.size()) != prefix) return false;
    out = static_cast<uint32_t>(std::strtoul(std::string(arg.substr(prefix.size())).c_str(), nullptr, 10));
    return true;
}

inline void FromEnvironment(const char* variable, uint32_t& out) {
    if (const char* text = std::getenv(variable); text && *text) out = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

// Reads the knobs, removes their arguments, and adds --benchmark_repetitions=5 (medians of
// five runs) unless repetitions were asked for.
inline std::vector<char*> ParseKnobs(int argc, char** argv) {
    Knobs& knobs = Knobs::Get();
    FromEnvironment("MORVANE_BENCH_ROWS", knobs.rows);
    FromEnvironment("MORVANE_BENCH_SINGLE_SAVES", knobs.singleSaves);
    FromEnvironment("MORVANE_BENCH_PER_CALL_REPEAT", knobs.perCallRepeat);
    std::vector<char*> rest;
    bool repetitionsGiven = false;
    for (int i = 0; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (i > 0 && (TakeUnsigned(arg, "rows", knobs.rows) || TakeUnsigned(arg, "single-saves", knobs.singleSaves) ||
                      TakeUnsigned(arg, "per-call-repeat", knobs.perCallRepeat)))
            continue;
        if (arg.substr(0, 24) == "--benchmark_repetitions=") repetitionsGiven = true;
        rest.push_back(argv[i]);
    }
    if (knobs.rows == 0) knobs.rows = 1;
    if (knobs.singleSaves == 0) knobs.singleSaves = 1;
    if (knobs.perCallRepeat == 0) knobs.perCallRepeat = 1;
    static char repetitions[] = "--benchmark_repetitions=5";
    if (!repetitionsGiven) rest.push_back(repetitions);
    rest.push_back(nullptr);
    return rest;
}

// ---- files ---------------------------------------------------------------------------------

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at the end.
class TempFolder {
public:
    TempFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/morvane-bench-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data())) throw std::runtime_error("cannot make a temporary folder");
        m_path = buffer.data();
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // A new file name in the folder, never handed out before.
    std::string NewFile(std::string_view stem) {
        return m_path + "/" + std::string(stem) + "-" + std::to_string(++m_counter) + ".db3";
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    uint64_t m_counter = 0;
};

inline TempFolder& Files() {
    static TempFolder folder;
    return folder;
}

// Removes a database file and whatever journal it left.
inline void RemoveDatabaseFile(const std::string& path) {
    std::error_code ignored;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ignored);
}

inline void CopyDatabaseFile(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// ---- the rows ------------------------------------------------------------------------------

// Row i of every workload (i from 0): every tenth title is null.
inline bool TitleIsNull(uint32_t i) { return i % 10 == 0; }
inline std::string TitleOf(uint32_t i) { return "Person " + std::to_string(i); }
// The same title as UTF-16, the files' encoding, which the raw side binds and reads as it is.
inline std::u16string TitleText(uint32_t i) {
    std::string ascii = TitleOf(i);
    return std::u16string(ascii.begin(), ascii.end());
}
inline int32_t AgeOf(uint32_t i) { return static_cast<int32_t>(18 + i % 60); }
inline double ScoreOf(uint32_t i) { return static_cast<double>(i) * 0.5; }

// The table the component creates for the Person class, in the same words.
// The raw side stores text as the library's files do (UTF-16), so that both sides write the
// same pages and the ratio measures the library, not the text encoding.
constexpr const char* kCreatePerson =
    "PRAGMA encoding = 'UTF-16';\n"
    "CREATE TABLE [Person]\r\n(\r\n\t[Id] INTEGER PRIMARY KEY AUTOINCREMENT,\r\n\t[Title] VARCHAR NULL,\r\n"
    "\t[Age] INTEGER,\r\n\t[Score] REAL,\r\n\t[Version] INTEGER\r\n)\r\n";

struct PersonRow {
    int64_t id = 0;
    std::optional<std::u16string> title;
    int32_t age = 0;
    double score = 0;
    int32_t version = 0;
};

// ---- the raw side --------------------------------------------------------------------------

[[noreturn]] inline void RawFailure(sqlite3* db, const char* what) {
    throw std::runtime_error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "no connection"));
}

class RawStatement {
public:
    RawStatement(sqlite3* db, const char* sql) : m_db(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr) != SQLITE_OK) RawFailure(db, sql);
    }
    ~RawStatement() { sqlite3_finalize(m_statement); }
    RawStatement(const RawStatement&) = delete;
    RawStatement& operator=(const RawStatement&) = delete;

    sqlite3_stmt* get() const { return m_statement; }
    // Steps a statement that returns no row, then resets it for the next use.
    void Run() {
        if (sqlite3_step(m_statement) != SQLITE_DONE) RawFailure(m_db, "step");
        sqlite3_reset(m_statement);
    }

private:
    sqlite3* m_db;
    sqlite3_stmt* m_statement = nullptr;
};

// One connection with the default journal mode and synchronous setting, used by one thread at a
// time and so opened without SQLite's per-call lock, as the library opens its own.
class RawDatabase {
public:
    explicit RawDatabase(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK)
            RawFailure(m_db, "open");
    }
    ~RawDatabase() { sqlite3_close_v2(m_db); }
    RawDatabase(const RawDatabase&) = delete;
    RawDatabase& operator=(const RawDatabase&) = delete;

    sqlite3* get() const { return m_db; }
    void Exec(const char* sql) {
        char* message = nullptr;
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = std::string(sql) + ": " + (message ? message : "?");
            sqlite3_free(message);
            throw std::runtime_error(text);
        }
    }

private:
    sqlite3* m_db = nullptr;
};

// The text in the file's encoding, not copied: every caller keeps it until the statement ran.
inline void BindTitle(sqlite3_stmt* statement, int index, const std::optional<std::u16string>& title) {
    if (title)
        sqlite3_bind_text16(statement, index, title->data(), static_cast<int>(title->size() * sizeof(char16_t)), SQLITE_STATIC);
    else
        sqlite3_bind_null(statement, index);
}

// Binds row i to the insert statement "... ([Title],[Age],[Score],[Version]) values (?,?,?,?)".
// The title is bound without a copy, so title keeps it until the statement has run.
inline void BindNewRow(sqlite3_stmt* insert, uint32_t i, std::optional<std::u16string>& title) {
    title.reset();
    if (!TitleIsNull(i)) title = TitleText(i);
    BindTitle(insert, 1, title);
    sqlite3_bind_int(insert, 2, AgeOf(i));
    sqlite3_bind_double(insert, 3, ScoreOf(i));
    sqlite3_bind_int(insert, 4, 1);
}

// Inserts rows [first, first + count) in one transaction through one prepared statement.
inline void RawInsertRows(RawDatabase& db, uint32_t first, uint32_t count) {
    RawStatement begin(db.get(), "begin transaction");
    RawStatement commit(db.get(), "commit");
    RawStatement insert(db.get(), "INSERT INTO [Person] ([Title],[Age],[Score],[Version]) values (?,?,?,?)");
    begin.Run();
    std::optional<std::u16string> title;
    for (uint32_t i = first; i < first + count; ++i) {
        BindNewRow(insert.get(), i, title);
        insert.Run();
    }
    commit.Run();
}

// Every row of Person, every column read, the text copied.
inline std::vector<PersonRow> RawReadAll(RawDatabase& db) {
    std::vector<PersonRow> rows;
    RawStatement select(db.get(), "select * from Person");
    sqlite3_stmt* s = select.get();
    int code;
    while ((code = sqlite3_step(s)) == SQLITE_ROW) {
        PersonRow& row = rows.emplace_back();
        row.id = sqlite3_column_int64(s, 0);
        if (sqlite3_column_type(s, 1) != SQLITE_NULL)
            row.title.emplace(static_cast<const char16_t*>(sqlite3_column_text16(s, 1)),
                              static_cast<size_t>(sqlite3_column_bytes16(s, 1)) / sizeof(char16_t));
        row.age = sqlite3_column_int(s, 2);
        row.score = sqlite3_column_double(s, 3);
        row.version = sqlite3_column_int(s, 4);
    }
    if (code != SQLITE_DONE) RawFailure(db.get(), "select");
    return rows;
}

// ---- heap accounting -----------------------------------------------------------------------

// Bytes in use on the heap now (every module of the process allocates from this heap), with
// the blocks the C library maps on their own (a large list, say).
inline int64_t HeapInUse() {
    struct mallinfo2 heap = mallinfo2();
    return static_cast<int64_t>(heap.uordblks + heap.hblkhd);
}

// ---- timing --------------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;
inline double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---- the summary table ---------------------------------------------------------------------

// One line of the table: the benchmark measured through the library and its reference
// (raw SQLite, or another form of the same call), both by registered name.
// ---- paired runs ---------------------------------------------------------------------------

// One run of a workload's side outside Google Benchmark's own loop: the body sees one iteration
// and records its measured time, its counters and its error here.
class OneRun {
public:
    struct Value {
        ~Value() {}  // a loop variable the body does not use, as with benchmark::State
    };
    struct Iterator {
        bool done;
        bool operator!=(const Iterator& other) const { return done != other.done; }
        void operator++() { done = true; }
        Value operator*() const { return {}; }
    };
    Iterator begin() { return {false}; }
    Iterator end() { return {true}; }
    void SetIterationTime(double seconds) { m_seconds = seconds; }
    void SkipWithError(const char* message) { m_error = message; }

    std::map<std::string, double> counters;
    double Seconds() const { return m_seconds; }
    const std::string& Error() const { return m_error; }

private:
    double m_seconds = 0;
    std::string m_error;
};

using Side = void (*)(OneRun&);

// Each repetition runs both sides back to back, the reference first in every other one, and
// reports the subject's time, the reference's time (counter "reference_seconds") and their ratio
// (counter "ratio"). The medians of the ratios then compare runs that met the same state of the
// machine; on a shared virtual machine whose speed drifts by half between one second and the
// next, medians taken side by side, each over its own stretch of time, do not.
inline void RunPaired(benchmark::State& state, Side subject, Side reference) {
    static unsigned turn = 0;
    for (auto _ : state) {
        OneRun subjectRun, referenceRun;
        if (turn++ % 2 == 0) {
            reference(referenceRun);
            subject(subjectRun);
        } else {
            subject(subjectRun);
            reference(referenceRun);
        }
        for (const OneRun* run : {&subjectRun, &referenceRun})
            if (!run->Error().empty()) {
                state.SkipWithError(run->Error().c_str());
                return;
            }
        state.SetIterationTime(subjectRun.Seconds());
        state.counters["reference_seconds"] = referenceRun.Seconds();
        state.counters["ratio"] = referenceRun.Seconds() > 0 ? subjectRun.Seconds() / referenceRun.Seconds() : 0;
        for (const auto& [name, value] : subjectRun.counters) state.counters[name] = value;
        for (const auto& [name, value] : referenceRun.counters)
            if (!(subjectRun.counters.count(name) && subjectRun.counters.at(name) == value)) state.counters["reference_" + name] = value;
    }
}

struct SummaryLine {
    std::string workload;
    std::string library;
    std::string reference;    // empty: library names a paired benchmark (RunPaired)
    std::string note;         // how to read the figures (per call, whole call ...)
    bool difference = false;  // also show library - reference
};

// The console output as usual, then the table of medians (or of the single run when there is
// one repetition). A benchmark that reported an error shows as "n/a" with its message.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    explicit SummaryReporter(std::vector<SummaryLine> lines) : m_lines(std::move(lines)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const std::string& name = run.run_name.function_name;
            if (run.error_occurred) {
                m_errors[name] = run.error_message;
                continue;
            }
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            bool single = run.run_type == Run::RT_Iteration;
            if (!median && !(single && !m_haveMedian.count(name))) continue;
            if (median) m_haveMedian[name] = true;
            Figure& figure = m_figures[name];
            figure.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            figure.counters.clear();
            for (const auto& [counter, value] : run.counters) figure.counters[counter] = value.value;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-58s | %12s | %12s | %7s | %s\n", "workload", "library", "raw/ref", "ratio", "note");
        std::printf("%s\n", std::string(58 + 3 + 12 + 3 + 12 + 3 + 7 + 3 + 30, '-').c_str());
        for (const SummaryLine& line : m_lines) {
            const Figure* library = Find(line.library);
            Figure paired;
            const Figure* reference = line.reference.empty() ? PairedReference(library, paired) : Find(line.reference);
            std::string ratio = "n/a";
            if (library && reference && line.reference.empty())
                ratio = Fixed(library->counters.at("ratio"), 2);
            else if (library && reference && reference->seconds > 0)
                ratio = Fixed(library->seconds / reference->seconds, 2);
            std::string note = line.note;
            if (line.difference && library && reference) {
                double delta = library->seconds - reference->seconds;
                note += std::string("; difference ") + (delta < 0 ? "-" : "+") + Time(std::abs(delta));
            }
            if (library)
                for (const auto& [counter, value] : library->counters)
                    if (counter.find("bytes_per_row") != std::string::npos)
                        note += std::string("; ") + (counter.starts_with("reference_") ? "raw/ref " : "library ") + Fixed(value, 0) + " B/row";
            if (reference && !line.reference.empty())
                for (const auto& [counter, value] : reference->counters)
                    if (counter.find("bytes_per_row") != std::string::npos) note += "; raw/ref " + Fixed(value, 0) + " B/row";
            for (const std::string* name : {&line.library, &line.reference})
                if (auto error = m_errors.find(*name); error != m_errors.end() && !Find(*name))
                    note += "; " + *name + ": " + error->second;
            std::printf("%-58s | %12s | %12s | %7s | %s\n", line.workload.c_str(), Time(library).c_str(), Time(reference).c_str(),
                        ratio.c_str(), note.c_str());
        }
        std::fflush(stdout);
    }

    // A workload failed (one whose feature is missing from the build does not count).
    bool Failed() const {
        for (const auto& [name, message] : m_errors)
            if (!message.starts_with("not available")) return true;
        return false;
    }

private:
    struct Figure {
        double seconds = 0;
        std::map<std::string, double> counters;
    };
    // The reference side of a paired benchmark, from its counters.
    static const Figure* PairedReference(const Figure* library, Figure& out) {
        if (!library || !library->counters.count("reference_seconds") || !library->counters.count("ratio")) return nullptr;
        out.seconds = library->counters.at("reference_seconds");
        return &out;
    }
    const Figure* Find(const std::string& name) const {
        auto found = m_figures.find(name);
        return found == m_figures.end() ? nullptr : &found->second;
    }
    static std::string Fixed(double value, int digits) {
        char text[64];
        std::snprintf(text, sizeof text, "%.*f", digits, value);
        return text;
    }
    static std::string Time(const Figure* figure) { return figure ? Time(figure->seconds) : "n/a"; }
    static std::string Time(double s) {
        if (s >= 1) return Fixed(s, 3) + " s";
        if (s >= 1e-3) return Fixed(s * 1e3, 2) + " ms";
        if (s >= 1e-6) return Fixed(s * 1e6, 2) + " us";
        return Fixed(s * 1e9, 0) + " ns";
    }

    std::vector<SummaryLine> m_lines;
    std::map<std::string, Figure> m_figures;
    std::map<std::string, bool> m_haveMedian;
    std::map<std::string, std::string> m_errors;
};

}  // namespace MorvaneBench
