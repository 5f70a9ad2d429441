// The program the crash and two-process tests start, as an application would run: it reaches
// the component by activation and works on one database file given by path.
//
//   save_child loop <path> [saves]       saves batch after batch (forever, or the given number);
//                                        writes "R" to standard output once it has read the file
//   save_child killat <path> <op> <n>    one batch save that raises SIGKILL at its nth write or
//                                        sync ("write" or "sync")
//   save_child race <path> <index> <rounds> <log>
//                                        rounds of read, change, save against the rows another
//                                        process changes too; every outcome is logged
//
// A batch save s inserts kBatch rows tagged s, deletes the rows of batch s - 1 and sets the
// counter row to s under its version check: after any crash the file must hold exactly one
// whole batch, the one the counter names. Exit codes: 0 done, 2 bad arguments, 3 a save or
// read that must succeed failed (the reason on standard error).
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
            states.Append(MakeState(batch, PersistentStatus::Deleted, {box_value(BatchRowId(save - 1, k)), Object(nullptr), Object(nullptr)}));
    }
    states.Append(MakeState(counter, PersistentStatus::Modified, {box_value(int64_t{1}), box_value(save), box_value(current.version)}));
    return states;
}

int Loop(const std::string& path, long saves) {
    MetadataClass batch = BatchClass(), counter = CounterClass(u"Counter");
    Database db = OpenFile(path, {batch, counter});
    Counter current;
    int code = 0;
    if (!ReadCounter(db, counter, 1, current, code)) Fail("cannot read the counter: " + std::to_string(code));
    if (write(STDOUT_FILENO, "R", 1) != 1) Fail("cannot signal readiness");
    for (long done = 0; saves < 0 || done < saves; ++done) {
        int32_t save = current.value + 1;
        ResultInfo saved = db.SaveChanges(BatchSave(batch, counter, save, current));
        if (saved.HasError()) Fail("save " + std::to_string(save) + ": " + Describe(saved));
        current.value = save;
        current.version += 1;
    }
    db.Close();
    return 0;
}

int KillAt(const std::string& path, const std::string& op, int n) {
    MetadataClass batch = BatchClass(), counter = CounterClass(u"Counter");
    MorvaneTest::FaultVfs::Install();
    Database db = OpenFile(path, {batch, counter});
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
    Database db = OpenFile(path, {counter, pool});
    for (int r = 0; r < rounds; ++r) {
        int64_t row = r % kCounters + 1;  // both processes work on the same row in the same round
        Counter current;
        int code = 0;
        if (!ReadCounter(db, counter, row, current, code)) {
            std::fprintf(log, "R %lld %d\n", static_cast<long long>(row), code);
            Pause(r);  // the other process is committing: give it time rather than burn the rounds
        } else {
            Pause(r);
            auto change = MakeState(counter, PersistentStatus::Modified, {box_value(row), box_value(current.value + 1), box_value(current.version)});
            std::fprintf(log, "U %lld %d\n", static_cast<long long>(row), db.SaveChanges(Vector<PersistentState>::Make({change})).ErrorCode());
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

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 2 ? argv[1] : "";
    if (mode == "loop") return Loop(argv[2], argc > 3 ? std::atol(argv[3]) : -1);
    if (mode == "killat" && argc == 5) return KillAt(argv[2], argv[3], std::atoi(argv[4]));
    if (mode == "race" && argc == 6) return Race(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
    std::fprintf(stderr, "usage: save_child loop|killat|race <path> ...\n");
    return 2;
}
