// What the benchmark programs share: the knobs (row counts, call counts), a temporary folder
// for the fresh database files, the raw SQLite side (one connection, prepared statements,
// rows read into plain structs), heap accounting, and a console reporter that ends the run
// with the table "workload | library | reference | ratio" built from the medians.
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

#include "MedianReporter.h"

namespace MorvaneBench {

// ---- knobs ---------------------------------------------------------------------------------

// The knobs come from "--rows=N" style arguments (removed from argv before Google Benchmark
// sees it) or from the environment (MORVANE_BENCH_ROWS ...); arguments win.
struct Knobs {
    uint32_t rows = 100000;                                  // W1-W4, W7 bulk: rows per call
    uint32_t singleSaves = 1000;                             // W5: one-row saves per iteration
    uint32_t perCallRepeat = 10000;                          // W6, W7 empty save: calls per iteration, time reported per call
    std::vector<uint32_t> curve = {10000, 100000, 1000000};  // the cost curve of insert and read
    bool warm = true;                                        // --mode=warm or both: every workload repeated in this process
    bool cold = true;                                        // --mode=cold or both: each run in a fresh process per side
    uint32_t coldPairs = 15;                                 // cold: paired runs per workload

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

// A comma-separated list of row counts ("10000,100000"); zeros are dropped.
inline std::vector<uint32_t> ParseCounts(std::string_view text) {
    std::vector<uint32_t> counts;
    std::string copy(text);
    for (const char* p = copy.c_str(); *p;) {
        char* end = nullptr;
        unsigned long value = std::strtoul(p, &end, 10);
        if (end == p) break;
        if (value) counts.push_back(static_cast<uint32_t>(value));
        p = *end == ',' ? end + 1 : end;
    }
    return counts;
}

// "warm", "cold" or "both"; anything else leaves the mode as it was and says so.
inline void SetMode(std::string_view text, Knobs& knobs) {
    if (text == "warm" || text == "cold" || text == "both") {
        knobs.warm = text != "cold";
        knobs.cold = text != "warm";
    } else {
        std::fprintf(stderr, "unknown mode '%.*s' (warm, cold or both): keeping both\n", static_cast<int>(text.size()), text.data());
    }
}

inline bool TakeMode(std::string_view arg, Knobs& knobs) {
    constexpr std::string_view prefix = "--mode=";
    if (arg.substr(0, prefix.size()) != prefix) return false;
    SetMode(arg.substr(prefix.size()), knobs);
    return true;
}

inline bool TakeCounts(std::string_view arg, std::string_view name, std::vector<uint32_t>& out) {
    std::string prefix = "--" + std::string(name) + "=";
    if (arg.substr(0, prefix.size()) != prefix) return false;
    out = ParseCounts(arg.substr(prefix.size()));
    return true;
}

// Reads the knobs, removes their arguments, and adds --benchmark_repetitions=5 (medians of
// five runs) unless repetitions were asked for.
inline std::vector<char*> ParseKnobs(int argc, char** argv) {
    Knobs& knobs = Knobs::Get();
    FromEnvironment("MORVANE_BENCH_ROWS", knobs.rows);
    FromEnvironment("MORVANE_BENCH_SINGLE_SAVES", knobs.singleSaves);
    FromEnvironment("MORVANE_BENCH_PER_CALL_REPEAT", knobs.perCallRepeat);
    FromEnvironment("MORVANE_BENCH_COLD_PAIRS", knobs.coldPairs);
    if (const char* text = std::getenv("MORVANE_BENCH_CURVE"); text && *text) knobs.curve = ParseCounts(text);
    if (const char* text = std::getenv("MORVANE_BENCH_MODE"); text && *text) SetMode(text, knobs);
    std::vector<char*> rest;
    bool repetitionsGiven = false;
    for (int i = 0; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (i > 0 && (TakeUnsigned(arg, "rows", knobs.rows) || TakeUnsigned(arg, "single-saves", knobs.singleSaves) ||
                      TakeUnsigned(arg, "per-call-repeat", knobs.perCallRepeat) || TakeCounts(arg, "curve", knobs.curve) ||
                      TakeUnsigned(arg, "cold-pairs", knobs.coldPairs) || TakeMode(arg, knobs)))
            continue;
        if (arg.substr(0, 24) == "--benchmark_repetitions=") repetitionsGiven = true;
        rest.push_back(argv[i]);
    }
    if (knobs.rows == 0) knobs.rows = 1;
    if (knobs.singleSaves == 0) knobs.singleSaves = 1;
    if (knobs.perCallRepeat == 0) knobs.perCallRepeat = 1;
    if (knobs.coldPairs == 0) knobs.coldPairs = 1;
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
    std::string NewFile(std::string_view stem) { return m_path + "/" + std::string(stem) + "-" + std::to_string(++m_counter) + ".db3"; }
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
inline int32_t AgeOf(uint32_t i) { return static_cast<int32_t>(18 + i % 60); }
inline double ScoreOf(uint32_t i) { return static_cast<double>(i) * 0.5; }

// The table the component creates for the Person class, in the same words.
constexpr const char* kCreatePerson =
    "CREATE TABLE [Person]\r\n(\r\n\t[Id] INTEGER PRIMARY KEY AUTOINCREMENT,\r\n\t[Title] VARCHAR NULL,\r\n"
    "\t[Age] INTEGER,\r\n\t[Score] REAL,\r\n\t[Version] INTEGER\r\n)\r\n";
constexpr const char* kInsertPerson = "INSERT INTO [Person] ([Title],[Age],[Score],[Version]) values (?,?,?,?)";
constexpr const char* kUpdatePerson =
    "UPDATE [Person] SET [Title] = ?, [Age] = ?, [Score] = ?, [Version] = ? WHERE [Id] = ? AND [Version] = ?";
constexpr const char* kDeletePerson = "DELETE FROM [Person] where [Id] = ?";
constexpr const char* kSelectPerson = "select * from Person";

// A row as an application written against SQLite holds it; Text is its string type.
template <class Text> struct PersonRow {
    int64_t id = 0;
    std::optional<Text> title;
    int32_t age = 0;
    double score = 0;
    int32_t version = 0;
};

// ---- the raw side --------------------------------------------------------------------------

// How a raw application opens its files. Utf8Default is what an application gets by default:
// sqlite3_open_v2 with the plain read-write-create flags (SQLite's per-connection mutex on) and
// a UTF-8 file, its text in std::string. Utf16NoMutex is the closest raw match to the library's
// own connections: no per-call mutex, a UTF-16 file, text in std::u16string.
struct Utf8Default {
    using Text = std::string;
    static constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    static constexpr const char* kEncoding = "PRAGMA encoding = 'UTF-8';";
    static Text TitleText(uint32_t i) { return TitleOf(i); }
    static void Bind(sqlite3_stmt* s, int index, const Text& text) {
        sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    }
    static Text Column(sqlite3_stmt* s, int index) {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(s, index));
        return Text(data, static_cast<size_t>(sqlite3_column_bytes(s, index)));
    }
};
struct Utf16NoMutex {
    using Text = std::u16string;
    static constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    static constexpr const char* kEncoding = "PRAGMA encoding = 'UTF-16';";
    static Text TitleText(uint32_t i) {
        std::string ascii = TitleOf(i);
        return Text(ascii.begin(), ascii.end());
    }
    static void Bind(sqlite3_stmt* s, int index, const Text& text) {
        sqlite3_bind_text16(s, index, text.data(), static_cast<int>(text.size() * sizeof(char16_t)), SQLITE_STATIC);
    }
    static Text Column(sqlite3_stmt* s, int index) {
        const auto* data = static_cast<const char16_t*>(sqlite3_column_text16(s, index));
        return Text(data, static_cast<size_t>(sqlite3_column_bytes16(s, index)) / sizeof(char16_t));
    }
};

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

// One connection with the default journal mode and synchronous setting, opened as Flavour says.
template <class Flavour> class RawDatabase {
public:
    explicit RawDatabase(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &m_db, Flavour::kOpenFlags, nullptr) != SQLITE_OK) RawFailure(m_db, "open");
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
    void CreatePerson() {
        Exec(Flavour::kEncoding);
        Exec(kCreatePerson);
    }

private:
    sqlite3* m_db = nullptr;
};

// The text is bound without a copy: every caller keeps it until the statement ran.
template <class Flavour> void BindTitle(sqlite3_stmt* statement, int index, const std::optional<typename Flavour::Text>& title) {
    if (title) Flavour::Bind(statement, index, *title);
    else sqlite3_bind_null(statement, index);
}

// Inserts rows [0, count) in one transaction through one prepared statement, building each
// row's text as it goes.
template <class Flavour> void RawInsertRows(RawDatabase<Flavour>& db, uint32_t count) {
    RawStatement begin(db.get(), "begin transaction");
    RawStatement commit(db.get(), "commit");
    RawStatement insert(db.get(), kInsertPerson);
    begin.Run();
    std::optional<typename Flavour::Text> title;
    for (uint32_t i = 0; i < count; ++i) {
        title.reset();
        if (!TitleIsNull(i)) title = Flavour::TitleText(i);
        BindTitle<Flavour>(insert.get(), 1, title);
        sqlite3_bind_int(insert.get(), 2, AgeOf(i));
        sqlite3_bind_double(insert.get(), 3, ScoreOf(i));
        sqlite3_bind_int(insert.get(), 4, 1);
        insert.Run();
    }
    commit.Run();
}

// Every row of Person, every column read, the text copied.
template <class Flavour> std::vector<PersonRow<typename Flavour::Text>> RawReadAll(RawDatabase<Flavour>& db) {
    std::vector<PersonRow<typename Flavour::Text>> rows;
    RawStatement select(db.get(), kSelectPerson);
    sqlite3_stmt* s = select.get();
    int code;
    while ((code = sqlite3_step(s)) == SQLITE_ROW) {
        auto& row = rows.emplace_back();
        row.id = sqlite3_column_int64(s, 0);
        if (sqlite3_column_type(s, 1) != SQLITE_NULL) row.title = Flavour::Column(s, 1);
        row.age = sqlite3_column_int(s, 2);
        row.score = sqlite3_column_double(s, 3);
        row.version = sqlite3_column_int(s, 4);
    }
    if (code != SQLITE_DONE) RawFailure(db.get(), "select");
    return rows;
}

// ---- heap accounting -----------------------------------------------------------------------

// The process's resident anonymous bytes (RssAnon of /proc/self/status).
inline int64_t ResidentAnonymousBytes() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) throw std::runtime_error("/proc/self/status cannot be read");
    char line[256];
    long long kib = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::strncmp(line, "RssAnon:", 8) == 0 && std::sscanf(line + 8, "%lld", &kib) == 1) break;
    std::fclose(status);
    if (kib < 0) throw std::runtime_error("no RssAnon in /proc/self/status");
    return kib * 1024;
}

// Bytes in use on the heap now (every module of the process allocates from this heap), with
// the blocks the C library maps on their own (a large list, say), plus the anonymous memory
// resident outside the C library's heap: the component carves its rows from chunks it maps
// itself, which the heap's figures never see. That part is the resident anonymous memory less
// what the heap took from the system (used or free); in a difference it is those chunks' pages
// (a whole chunk once it is touched as one huge page), give or take the heap's untouched top
// pad (up to 128 KiB an arena) and the stack.
inline int64_t HeapInUse() {
    struct mallinfo2 heap = mallinfo2();
    auto inUse = static_cast<int64_t>(heap.uordblks + heap.hblkhd);
    auto fromSystem = static_cast<int64_t>(heap.arena + heap.hblkhd);
    return inUse + ResidentAnonymousBytes() - fromSystem;
}

// ---- timing --------------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;
inline double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---- the summary table ---------------------------------------------------------------------

// One line of the table: the benchmark measured through the library and its reference (another
// form of the same call), both by registered name.
struct SummaryLine {
    std::string workload;
    std::string library;
    std::string reference;
    std::string note;         // how to read the figures (per call, whole call ...)
    bool difference = false;  // also show library - reference
};

// The console output as usual, then the table of medians (or of the single run when there is
// one repetition). A benchmark that reported an error shows as "n/a" with its message.
class SummaryReporter : public MedianReporter {
public:
    explicit SummaryReporter(std::vector<SummaryLine> lines) : m_lines(std::move(lines)) {}

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-58s | %12s | %12s | %7s | %s\n", "workload", "library", "raw/ref", "ratio", "note");
        std::printf("%s\n", std::string(58 + 3 + 12 + 3 + 12 + 3 + 7 + 3 + 30, '-').c_str());
        for (const SummaryLine& line : m_lines) {
            const Figure* library = Find(line.library);
            const Figure* reference = Find(line.reference);
            std::string ratio = "n/a";
            if (library && reference && reference->seconds > 0) ratio = Fixed(library->seconds / reference->seconds, 2);
            std::string note = line.note;
            if (line.difference && library && reference) {
                double delta = library->seconds - reference->seconds;
                note += std::string("; difference ") + (delta < 0 ? "-" : "+") + Time(std::abs(delta));
            }
            for (const std::string* name : {&line.library, &line.reference})
                if (auto error = Errors().find(*name); error != Errors().end() && !Find(*name)) note += "; " + *name + ": " + error->second;
            std::printf("%-58s | %12s | %12s | %7s | %s\n", line.workload.c_str(), Time(library).c_str(), Time(reference).c_str(),
                        ratio.c_str(), note.c_str());
        }
        std::fflush(stdout);
    }

    // A workload failed (one whose feature is missing from the build does not count).
    bool Failed() const {
        for (const auto& [name, message] : Errors())
            if (!message.starts_with("not available")) return true;
        return false;
    }

private:
    struct Figure {
        double seconds = 0;
    };
    void Take(const std::string& name, const Run& run) override {
        m_figures[name].seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
    const Figure* Find(const std::string& name) const {
        auto found = m_figures.find(name);
        return found == m_figures.end() ? nullptr : &found->second;
    }
    using MedianReporter::Time;
    static std::string Time(const Figure* figure) { return figure ? MedianReporter::Time(figure->seconds) : "n/a"; }

    std::vector<SummaryLine> m_lines;
    std::map<std::string, Figure> m_figures;
};

}  // namespace MorvaneBench
