// The program the crash and two-process tests start, as an application would run: it reaches
// the component by activation and works on one database file given by path.
//
//   save_child loop <path> [saves]       saves batch after batch (forever, or the given number);
//                                        writes "R" to standard output once it has read the file
//                                        and "+" after every save that returned success
//   save_child killat <path> <op> <n>    one batch save that raises SIGKILL at its nth write or
//                                        sync ("write" or "sync")
//   save_child race <path> <index> <rounds> <log>
//                                        rounds of read, change, save against the rows another
//                                        process changes too; every outcome is logged
//
//   save_child cycles <path> <cycles> <timeout> <barrier fd>
//                                        after the start barrier, cycles of read, increment, save
//                                        on counter row 1; a lost race (23) is read and tried
//                                        again; prints "saves S conflicts C busy B other O"
//   save_child schema <path> <barrier fd> <extra>
//                                        after the start barrier, UpdateSchema for Counter and
//                                        Batch (Counter with member Extra when extra is 1), then
//                                        an AutoUpdateSchema save of a new Note row keyed by the
//                                        process id; prints "<update code> <save code> <messages>"
//   save_child writer <path> <batches>   saves batches of kBatch new rows, one save each
//   save_child reader <path> <rows>      reads every Batch row until it has seen rows of them;
//                                        prints "reads R busy B partial P other O"
//   save_child hold <path> <timeout>     writes "S" to standard output, then one save of
//                                        counter row 2; prints its code
//   save_child drift <path> <sql>        runs sql on a connection of its own (no component);
//                                        "backup:<other>" copies the database other over it
//
// MORVANE_CHILD_JOURNAL=wal in the environment makes every Database of the child use the
// write-ahead log (WriteAheadLog true); otherwise the file keeps its mode.
//
// A batch save s inserts kBatch rows tagged s, deletes the rows of batch s - 1 and sets the
// counter row to s under its version check: after any crash the file must hold exactly one
// whole batch, the one the counter names. Exit codes: 0 done, 2 bad arguments, 3 a save or
// read that must succeed failed (the reason on standard error).
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "faults/ChildProtocol.h"
#include "support/FaultVfs.h"

using namespace MorvaneTest::Workload;
using namespace MorvaneTest::ChildProtocol;

namespace {

// The file as the parent set it up, with the journal mode the environment names.
Database Open(const std::string& path, std::initializer_list<MetadataClass> classes) {
    Database db = OpenFile(path, classes);
    const char* journal = std::getenv("MORVANE_CHILD_JOURNAL");
    if (journal && std::strcmp(journal, "wal") == 0) db.WriteAheadLog(true);
    return db;
}

// Blocks until the parent closes the write end of the start barrier's pipe, so that all the
// children it started go on at once.
void AwaitStart(int barrier) {
    char byte = 0;
    while (read(barrier, &byte, 1) > 0) {
    }
    close(barrier);
}

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "save_child: %s\n", what.c_str());
    std::fflush(stderr);
    _exit(3);
}

struct Counter {
    int32_t value = 0;
    int32_t version = 0;
};

// The counter row as read, or the read's failure code in code.
bool ReadCounter(const Database& db, const MetadataClass& counter, int64_t id, Counter& out, int& code) {
    ResultInfo read = db.ReadData(u"select * from Counter where Id = ?", Vector<Object>::Make({box_value(id)}), counter);
    code = read.ErrorCode();
    if (read.HasError()) return false;
    Vector<PersistentState> rows = read.Data();
    if (!rows || rows.Size() != 1) Fail("the counter row is missing");
    Vector<PersistentValue> values = rows.GetAt(0).Values();
    out.value = unbox_value<int32_t>(values.GetAt(1).Value());
    out.version = unbox_value<int32_t>(values.GetAt(2).Value());
    return true;
}

Vector<PersistentState> BatchSave(const MetadataClass& batch, const MetadataClass& counter, int32_t save, const Counter& current) {
    auto states = Vector<PersistentState>::Make();
    for (int k = 0; k < kBatch; ++k) {
        states.Append(MakeState(batch, PersistentStatus::New,
                                {box_value(BatchRowId(save, k)), box_value(save), box_value(Text(save * 100 + k, kPayload))}));
        if (save > 1)
            states.Append(
                MakeState(batch, PersistentStatus::Deleted, {box_value(BatchRowId(save - 1, k)), Object(nullptr), Object(nullptr)}));
    }
    states.Append(MakeState(counter, PersistentStatus::Modified, {box_value(int64_t{1}), box_value(save), box_value(current.version)}));
    return states;
}

int Loop(const std::string& path, long saves) {
    MetadataClass batch = BatchClass(), counter = CounterClass(u"Counter");
    Database db = Open(path, {batch, counter});
    Counter current;
    int code = 0;
    if (!ReadCounter(db, counter, 1, current, code)) Fail("cannot read the counter: " + std::to_string(code));
    if (write(STDOUT_FILENO, "R", 1) != 1) Fail("cannot signal readiness");
    for (long done = 0; saves < 0 || done < saves; ++done) {
        int32_t save = current.value + 1;
        ResultInfo saved = db.SaveChanges(BatchSave(batch, counter, save, current));
        if (saved.HasError()) Fail("save " + std::to_string(save) + ": " + Describe(saved));
        // The acknowledgement an application would give its user: this save must survive.
        if (write(STDOUT_FILENO, "+", 1) != 1) Fail("cannot acknowledge a save");
        current.value = save;
        current.version += 1;
    }
    db.Close();
    return 0;
}

int KillAt(const std::string& path, const std::string& op, int n) {
    MetadataClass batch = BatchClass(), counter = CounterClass(u"Counter");
    MorvaneTest::FaultVfs::Install();
    Database db = Open(path, {batch, counter});
    Counter current;
    int code = 0;
    if (!ReadCounter(db, counter, 1, current, code)) Fail("cannot read the counter: " + std::to_string(code));
    MorvaneTest::FaultVfs::KillAt(op == "sync" ? MorvaneTest::FaultVfs::Op::Sync : MorvaneTest::FaultVfs::Op::Write, n);
    ResultInfo saved = db.SaveChanges(BatchSave(batch, counter, current.value + 1, current));
    MorvaneTest::FaultVfs::Disarm();
    if (saved.HasError()) Fail("save: " + Describe(saved));
    db.Close();
    return 0;
}

// Between reading a row and saving it, a pause of up to 6 ms (about one commit): it widens the window
// in which the other process changes the same row.
void Pause(int round) { usleep(static_cast<useconds_t>((round * 7919) % 6000)); }

// One line per attempt: "<kind> <row> <code>", kind U (counter update), PU (pool update), PD
// (pool delete), R (a read that failed), G (the pool row was already gone).
int Race(const std::string& path, int index, int rounds, const std::string& logPath) {
    FILE* log = std::fopen(logPath.c_str(), "w");
    if (!log) Fail("cannot write " + logPath);
    MetadataClass counter = CounterClass(u"Counter"), pool = CounterClass(u"Pool");
    Database db = Open(path, {counter, pool});
    for (int r = 0; r < rounds; ++r) {
        int64_t row = r % kCounters + 1;  // both processes work on the same row in the same round
        Counter current;
        int code = 0;
        if (!ReadCounter(db, counter, row, current, code)) {
            std::fprintf(log, "R %lld %d\n", static_cast<long long>(row), code);
            Pause(r);  // the other process is committing: give it time rather than burn the rounds
        } else {
            Pause(r);
            auto change = MakeState(counter, PersistentStatus::Modified,
                                    {box_value(row), box_value(current.value + 1), box_value(current.version)});
            std::fprintf(log, "U %lld %d\n", static_cast<long long>(row),
                         db.SaveChanges(Vector<PersistentState>::Make({change})).ErrorCode());
        }

        int64_t target = r % kPool + 1;
        ResultInfo read = db.ReadData(u"select * from Pool where Id = ?", Vector<Object>::Make({box_value(target)}), pool);
        if (read.HasError()) {
            std::fprintf(log, "R %lld %d\n", static_cast<long long>(target), read.ErrorCode());
            Pause(r);
        } else if (!read.Data() || read.Data().Size() == 0) {
            std::fprintf(log, "G %lld 0\n", static_cast<long long>(target));
        } else {
            PersistentState state = read.Data().GetAt(0);
            Pause(r);
            bool remove = (r + index) % 3 == 2;
            if (remove) {
                state.Status(PersistentStatus::Deleted);
            } else {
                PersistentValue hits = state.Values().GetAt(1);
                hits.Value(box_value(unbox_value<int32_t>(hits.Value()) + 1));
                state.Status(PersistentStatus::Modified);
            }
            int result = db.SaveChanges(Vector<PersistentState>::Make({state})).ErrorCode();
            std::fprintf(log, "%s %lld %d\n", remove ? "PD" : "PU", static_cast<long long>(target), result);
        }
        std::fflush(log);
    }
    db.Close();
    std::fclose(log);
    return 0;
}

int Cycles(const std::string& path, int cycles, int32_t timeout, int barrier) {
    MetadataClass counter = CounterClass(u"Counter");
    Database db = Open(path, {counter});
    db.BusyTimeout(timeout);
    AwaitStart(barrier);
    int saves = 0, conflicts = 0, busy = 0, other = 0;
    while (saves < cycles) {
        Counter current;
        int code = 0;
        if (ReadCounter(db, counter, 1, current, code)) {
            auto change = MakeState(counter, PersistentStatus::Modified,
                                    {box_value(int64_t{1}), box_value(current.value + 1), box_value(current.version)});
            code = db.SaveChanges(Vector<PersistentState>::Make({change})).ErrorCode();
        }
        if (code == 0) ++saves;
        else if (code == 23) ++conflicts;
        else if (code == SQLITE_BUSY) ++busy;
        else ++other;
        // With no wait at all, busy results would spin the loop for ever: give up after many.
        if (busy + other > 100 * cycles) break;
    }
    db.Close();
    std::printf("saves %d conflicts %d busy %d other %d\n", saves, conflicts, busy, other);
    return 0;
}

int Schema(const std::string& path, int barrier, bool extra) {
    MetadataClass counter = CounterClass(u"Counter"), batch = BatchClass(), note = NoteClass();
    if (extra) counter.AddMember(u"System.String", u"Extra", true, false, false);
    Database db = Open(path, {counter, batch});
    db.BusyTimeout(60000);
    AwaitStart(barrier);
    ResultInfo updated = db.UpdateSchema();
    db.AutoUpdateSchema(true);
    auto row = MakeState(note, PersistentStatus::New, {box_value(int64_t{getpid()}), box_value(u"from a racing process"), box_value(1)});
    ResultInfo saved = db.SaveChanges(Vector<PersistentState>::Make({row}));
    db.Close();
    std::printf("%d %d %s | %s\n", updated.ErrorCode(), saved.ErrorCode(), Describe(updated).c_str(), Describe(saved).c_str());
    return 0;
}

int Writer(const std::string& path, int batches) {
    MetadataClass batch = BatchClass();
    Database db = Open(path, {batch});
    db.BusyTimeout(60000);
    for (int32_t save = 1; save <= batches; ++save) {
        auto states = Vector<PersistentState>::Make();
        for (int k = 0; k < kBatch; ++k)
            states.Append(
                MakeState(batch, PersistentStatus::New, {box_value(BatchRowId(save, k)), box_value(save), box_value(Text(k, 50))}));
        ResultInfo saved = db.SaveChanges(states);
        if (saved.HasError()) Fail("batch " + std::to_string(save) + ": " + Describe(saved));
    }
    db.Close();
    return 0;
}

// Every read must show whole batches only: kBatch rows of each Save number it holds.
int Reader(const std::string& path, int rows) {
    MetadataClass batch = BatchClass();
    Database db = Open(path, {batch});
    db.BusyTimeout(60000);
    int reads = 0, busy = 0, partial = 0, other = 0;
    for (int seen = 0; seen < rows && reads < 1000000;) {
        ResultInfo read = db.ReadData(u"select Save, count(*) from Batch group by Save");
        ++reads;
        if (read.ErrorCode() == SQLITE_BUSY) {
            ++busy;
            continue;
        }
        if (read.HasError()) {
            ++other;
            continue;
        }
        seen = 0;
        Vector<PersistentState> groups = read.Data();
        if (!groups) continue;
        for (PersistentState group : groups) {
            int count = unbox_value<int32_t>(group.Values().GetAt(1).Value());
            partial += count != kBatch;
            seen += count;
        }
    }
    db.Close();
    std::printf("reads %d busy %d partial %d other %d\n", reads, busy, partial, other);
    return 0;
}

int Hold(const std::string& path, int32_t timeout) {
    MetadataClass counter = CounterClass(u"Counter");
    Database db = Open(path, {counter});
    db.BusyTimeout(timeout);
    auto row = MakeState(counter, PersistentStatus::New, {box_value(int64_t{2}), box_value(0), box_value(1)});
    auto states = Vector<PersistentState>::Make({row});
    std::fputs("S", stdout);
    std::fflush(stdout);
    int code = db.SaveChanges(states).ErrorCode();
    db.Close();
    std::printf(" %d\n", code);
    return 0;
}

// Writes the content of the database at source over db's file, page by page (the file stays).
int CopyOver(sqlite3* db, const std::string& source) {
    sqlite3* from = nullptr;
    int code = sqlite3_open_v2(source.c_str(), &from, SQLITE_OPEN_READONLY, "unix");
    if (code == SQLITE_OK) {
        sqlite3_backup* backup = sqlite3_backup_init(db, "main", from, "main");
        code = backup ? sqlite3_backup_step(backup, -1) : sqlite3_errcode(db);
        if (backup) sqlite3_backup_finish(backup);
        if (code == SQLITE_DONE) code = SQLITE_OK;
    }
    sqlite3_close(from);
    return code;
}

int Drift(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    int code = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, "unix");
    if (code == SQLITE_OK) {
        sqlite3_busy_timeout(db, 60000);
        if (sql.rfind("backup:", 0) == 0) {
            code = CopyOver(db, sql.substr(7));
        } else {
            code = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        }
    }
    if (code != SQLITE_OK) std::fprintf(stderr, "save_child drift: %s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    return code == SQLITE_OK ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 2 ? argv[1] : "";
    if (mode == "loop") return Loop(argv[2], argc > 3 ? std::atol(argv[3]) : -1);
    if (mode == "killat" && argc == 5) return KillAt(argv[2], argv[3], std::atoi(argv[4]));
    if (mode == "race" && argc == 6) return Race(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
    if (mode == "cycles" && argc == 6) return Cycles(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    if (mode == "schema" && argc == 5) return Schema(argv[2], std::atoi(argv[3]), std::atoi(argv[4]) != 0);
    if (mode == "writer" && argc == 4) return Writer(argv[2], std::atoi(argv[3]));
    if (mode == "reader" && argc == 4) return Reader(argv[2], std::atoi(argv[3]));
    if (mode == "hold" && argc == 4) return Hold(argv[2], std::atoi(argv[3]));
    if (mode == "drift" && argc == 4) return Drift(argv[2], argv[3]);
    std::fprintf(stderr, "usage: save_child loop|killat|race|cycles|schema|writer|reader|hold|drift <path> ...\n");
    return 2;
}
