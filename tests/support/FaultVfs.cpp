/*
 * Puts a layer between SQLite and the real file system: each file opened through it is a FaultFile
 * whose methods forward to the real file's. Reads, writes, truncations, syncs and opens first pass
 * through Check, which counts them and may kill the process or answer with an error instead of
 * making the real call. Tests set the process-wide Knobs, and the engine's calls read them as they
 * run, possibly on other threads. Counts run over all files and connections together, so the nth
 * write may fall on a journal rather than the database.
 */
#include "support/FaultVfs.h"

#include <sqlite3.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <utility>

namespace MorvaneTest::FaultVfs {
namespace {

// Count stands last in Op, so its value is the number of kinds before it, here 5.
constexpr int kOps = static_cast<int>(Op::Count);

// Numbers and flags are atomics, so the engine's calls read them without a lock; the deletion list
// and the jail path cannot be, and have a mutex each. In armedOp and killOp, -1 matches no Op and
// means off.
struct Knobs {
    std::atomic<int> armedOp{-1};
    std::atomic<int> failAt{0};
    std::atomic<bool> persistent{false};
    std::atomic<int> code{SQLITE_IOERR};
    std::atomic<int> killOp{-1};
    std::atomic<int> killAt{0};
    std::atomic<int> hits{0};
    std::atomic<int> calls[kOps] = {};
    std::atomic<bool> noSharedMemory{false};
    std::atomic<bool> readOnly{false};
    std::mutex deletionsLock;
    std::vector<Deletion> deletions;
    std::mutex jailLock;
    std::string jail;
};

Knobs& State() {
    static Knobs* knobs = new Knobs;  // never destroyed: connections may outlive static destructors
    return *knobs;
}

// Counts one call of op; returns the code it must fail with, or SQLITE_OK.
int Check(Op op) {
    Knobs& k = State();
    int index = static_cast<int>(op);
    // fetch_add gives concurrent calls distinct numbers from 1 up, so exactly one of them is the
    // nth. This runs even with nothing armed.
    int n = k.calls[index].fetch_add(1) + 1;
    // The signal comes before the caller forwards to the real file, so the nth operation itself is
    // not carried out: with killAt 3, two writes are made and the third is not.
    if (k.killOp.load() == index && n == k.killAt.load()) raise(SIGKILL);
    if (k.armedOp.load() != index) return SQLITE_OK;
    int at = k.failAt.load();
    // With failAt 3, calls 1 and 2 pass and call 3 fails; call 4 passes after a transient fault
    // and fails under a persistent one.
    if (n == at || (n > at && k.persistent.load())) {
        k.hits.fetch_add(1);
        return k.code.load();
    }
    return SQLITE_OK;
}

// Null until the first Install, then kept through Uninstall, which registers it again as the
// default.
sqlite3_vfs* g_root = nullptr;
sqlite3_vfs g_vfs;
bool g_registered = false;
std::mutex g_installLock;

// SQLite knows only base, which must stay the first member: the engine's sqlite3_file pointer is
// cast straight to FaultFile.
struct FaultFile {
    sqlite3_file base;
    sqlite3_file* real;  // the root file system's file, placed right after this struct
};

sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<FaultFile*>(file)->real; }

// Not counted and never failed by a knob, so an armed fault cannot keep the real file from being
// closed.
int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
int Read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    // A nonzero code returns with buffer and the real file untouched. SQLITE_OK is 0, so arming
    // with it would count hits while the real call still went ahead.
    if (int code = Check(Op::Read)) return code;
    return Real(f)->pMethods->xRead(Real(f), buffer, amount, offset);
}
int Write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
    // A failed write is never partial: no byte of it reaches the real file.
    if (int code = Check(Op::Write)) return code;
    return Real(f)->pMethods->xWrite(Real(f), buffer, amount, offset);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
    if (int code = Check(Op::Truncate)) return code;
    return Real(f)->pMethods->xTruncate(Real(f), size);
}
int Sync(sqlite3_file* f, int flags) {
    if (int code = Check(Op::Sync)) return code;
    return Real(f)->pMethods->xSync(Real(f), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); }
// Locks are the real file's own, so connections opened here and through "unix" still exclude each
// other.
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); }
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) { return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags); }
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int deleteFlag) { return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag); }

// Version 2: shared memory is forwarded; memory-mapped reads (version 3) are not offered, so
// every read of the file reaches Read above.
const sqlite3_io_methods kMethods = {
    2,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,
    Unlock,
    CheckReservedLock,
    FileControl,
    SectorSize,
    DeviceCharacteristics,
    ShmMap,
    ShmLock,
    ShmBarrier,
    ShmUnmap,
    nullptr,
    nullptr,
};

// Version 1: no shared memory, so no write-ahead log.
const sqlite3_io_methods kMethodsWithoutSharedMemory = {
    1,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,
    Unlock,
    CheckReservedLock,
    FileControl,
    SectorSize,
    DeviceCharacteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

bool Jailed(const char* name) {
    // A null name must be let through before strncmp could read it.
    if (!name) return false;
    Knobs& k = State();
    std::lock_guard lock(k.jailLock);
    return !k.jail.empty() && std::strncmp(name, k.jail.c_str(), k.jail.size()) != 0;
}

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto* fault = reinterpret_cast<FaultFile*>(file);
    fault->base.pMethods = nullptr;  // a failed open must leave nothing for the engine to close
    fault->real = reinterpret_cast<sqlite3_file*>(fault + 1);
    // Refused before Check, so a jailed open is not counted and cannot use up an armed Open fault.
    if (Jailed(name)) return SQLITE_CANTOPEN;
    if (int code = Check(Op::Open)) return code;
    // As the root file system does when the file refuses writing: opened for reading only.
    if ((flags & SQLITE_OPEN_MAIN_DB) && State().readOnly.load())
        flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
    int code = g_root->xOpen(g_root, name, fault->real, flags, outFlags);
    // The real file's method table decides, not code: SQLite calls xClose whenever the table is
    // set, even after a failed open, and the real file must then be closed through Close. The
    // choice of table holds until the file is closed.
    if (fault->real->pMethods) fault->base.pMethods = State().noSharedMemory.load() ? &kMethodsWithoutSharedMemory : &kMethods;
    return code;
}

int Delete(sqlite3_vfs*, const char* name, int syncDir) {
    {
        // The lock covers only the record, not the deletion on disk that follows.
        Knobs& k = State();
        std::lock_guard lock(k.deletionsLock);
        k.deletions.push_back({name, syncDir});
    }
    return g_root->xDelete(g_root, name, syncDir);
}
int Access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_root->xAccess(g_root, name, flags, out); }
int FullPathname(sqlite3_vfs*, const char* name, int size, char* out) { return g_root->xFullPathname(g_root, name, size, out); }
void* DlOpen(sqlite3_vfs*, const char* name) { return g_root->xDlOpen(g_root, name); }
void DlError(sqlite3_vfs*, int size, char* out) { g_root->xDlError(g_root, size, out); }
void (*DlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) { return g_root->xDlSym(g_root, handle, symbol); }
void DlClose(sqlite3_vfs*, void* handle) { g_root->xDlClose(g_root, handle); }
int Randomness(sqlite3_vfs*, int size, char* out) { return g_root->xRandomness(g_root, size, out); }
int Sleep(sqlite3_vfs*, int microseconds) { return g_root->xSleep(g_root, microseconds); }
int CurrentTime(sqlite3_vfs*, double* out) { return g_root->xCurrentTime(g_root, out); }
int GetLastError(sqlite3_vfs*, int size, char* out) { return g_root->xGetLastError ? g_root->xGetLastError(g_root, size, out) : 0; }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return g_root->xCurrentTimeInt64(g_root, out); }

}  // namespace

void Install() {
    std::lock_guard lock(g_installLock);
    // The root must be found before "fault" becomes the default: the fallback lookup of the
    // default could otherwise return g_vfs itself, and forwarding would recurse without end.
    if (!g_root) {
        g_root = sqlite3_vfs_find("unix");
        if (!g_root) g_root = sqlite3_vfs_find(nullptr);
        g_vfs = sqlite3_vfs{};
        g_vfs.iVersion = 2;
        // SQLite allocates this many bytes per file, enough for both structs in one block. With
        // 8-byte pointers FaultFile takes 16, so the real file starts at byte 16.
        g_vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + g_root->szOsFile;
        g_vfs.mxPathname = g_root->mxPathname;
        g_vfs.zName = "fault";
        g_vfs.xOpen = Open;
        g_vfs.xDelete = Delete;
        g_vfs.xAccess = Access;
        g_vfs.xFullPathname = FullPathname;
        g_vfs.xDlOpen = DlOpen;
        g_vfs.xDlError = DlError;
        g_vfs.xDlSym = DlSym;
        g_vfs.xDlClose = DlClose;
        g_vfs.xRandomness = Randomness;
        g_vfs.xSleep = Sleep;
        g_vfs.xCurrentTime = CurrentTime;
        g_vfs.xGetLastError = GetLastError;
        g_vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    }
    sqlite3_vfs_register(&g_vfs, 1);
    g_registered = true;
}

// The jail, the read-only and shared-memory switches and the deletion list are left as they are
// and carry over to the next Install.
void Uninstall() {
    std::lock_guard lock(g_installLock);
    if (!g_registered) return;
    sqlite3_vfs_unregister(&g_vfs);
    sqlite3_vfs_register(g_root, 1);
    g_registered = false;
}

void Arm(Op op, int n, bool persistent, int code) {
    Knobs& k = State();
    // Switched off first and on last, so that a call arriving during the change does not meet the
    // new kind with the old number or code.
    k.armedOp.store(-1);
    for (auto& calls : k.calls) calls.store(0);
    k.hits.store(0);
    k.failAt.store(n);
    k.persistent.store(persistent);
    k.code.store(code);
    k.armedOp.store(static_cast<int>(op));
}

void KillAt(Op op, int n) {
    Knobs& k = State();
    // The counters are shared with Arm, so a fault still armed starts counting from 1 again as
    // well.
    for (auto& calls : k.calls) calls.store(0);
    k.killAt.store(n);
    k.killOp.store(static_cast<int>(op));
}

// Counters are left alone, so Hits and Calls can still be read afterwards; Calls keeps growing as
// the engine works on.
void Disarm() {
    Knobs& k = State();
    k.armedOp.store(-1);
    k.killOp.store(-1);
}

// Counts injected failures only, not jail refusals or errors of the real file. 0 after a run means
// the armed call was never reached.
int Hits() { return State().hits.load(); }
int Calls(Op op) { return State().calls[static_cast<int>(op)].load(); }

void RefuseSharedMemory(bool refused) { State().noSharedMemory.store(refused); }

void ReadOnlyDatabases(bool readOnly) { State().readOnly.store(readOnly); }

std::vector<Deletion> TakeDeletions() {
    Knobs& k = State();
    std::lock_guard lock(k.deletionsLock);
    // Taking and emptying under one lock puts a deletion made meanwhile in this list or the next,
    // never in both.
    return std::exchange(k.deletions, {});
}

void Jail(const std::string& folder) {
    Knobs& k = State();
    std::lock_guard lock(k.jailLock);
    k.jail = folder;
}

}  // namespace MorvaneTest::FaultVfs
