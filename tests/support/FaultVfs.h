// A file system for tests that fails chosen I/O calls: a wrapper around the default "unix"
// file system, registered as "fault" and made the process's default while installed, so every
// connection opened with sqlite3_open16 (the component's way) goes through it.
//
// Once armed with an operation kind and a number n, the nth call of that kind counted since
// arming fails with the chosen code; a transient fault fails that call only, a persistent one
// every later call of the kind as well. Calls of other kinds pass through untouched. KillAt
// instead raises SIGKILL at the nth call (an application crash at a known write or sync), Jail
// refuses to open named files outside one folder, and every deletion is recorded with whether
// the engine asked for the folder to be synced after it. Every knob is process-global and atomic;
// connections that bypass it open with the "unix" file system explicitly.
#pragma once

#include <string>
#include <vector>

namespace MorvaneTest::FaultVfs {

enum class Op { Read, Write, Sync, Truncate, Open, Count };

// Registers "fault" as the default file system (once), or makes it the default again.
void Install();
// Makes "unix" the default again and unregisters "fault". Only once every connection that
// opened through it is closed.
void Uninstall();

// Fails the nth (1-based) call of op made from now on with code (an SQLITE_IOERR_* code or
// SQLITE_FULL; SQLITE_CANTOPEN for Open); persistent: that call and every later one of op.
void Arm(Op op, int n, bool persistent, int code);
// Raises SIGKILL at the nth call of op made from now on.
void KillAt(Op op, int n);
// No fault and no kill any more; the counters start again at the next Arm.
void Disarm();
// How many calls failed since the last Arm.
int Hits();
// How many calls of op were made since the last Arm or KillAt.
int Calls(Op op);

// While refused, files opened from now on offer no shared memory, as a file system without it:
// the engine then cannot put a file in write-ahead log mode (the pragma keeps the old mode).
void RefuseSharedMemory(bool refused);

// Refuses (SQLITE_CANTOPEN) to open a named file whose path does not start with folder;
// an empty folder lifts the restriction. Temporary files without a name are always allowed.
void Jail(const std::string& folder);

// While on, database files open from now on as files without write permission open: read-only,
// with SQLITE_OPEN_READONLY in the flags the engine gets back (a chmod cannot show it to root).
void ReadOnlyDatabases(bool readOnly);

struct Deletion {
    std::string name;
    int syncDir;  // 1: the folder is synced after the file is gone, so that it stays gone
};
// The files deleted since the last call (or since installing), in order.
std::vector<Deletion> TakeDeletions();

// Installs on construction and uninstalls (after disarming) on destruction.
class Scope {
public:
    Scope() { Install(); }
    ~Scope() {
        Disarm();
        Uninstall();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

}  // namespace MorvaneTest::FaultVfs
