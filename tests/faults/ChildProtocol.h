// What the crash and two-process tests and their child program agree on: the classes of the
// batch file, its sizes, and how to start the child.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "faults/Workload.h"

namespace MorvaneTest::ChildProtocol {

using namespace MorvaneTest::Workload;

constexpr int kBatch = 40;      // rows per batch save
constexpr int kPayload = 1000;  // characters per row
constexpr int kCounters = 3;    // counter rows the racing processes share
constexpr int kPool = 6;        // rows they both update and delete

// Batch: Id (key), Save (the batch number), Payload.
inline MetadataClass BatchClass() {
    MetadataClass batch(u"Batch");
    batch.AddMember(u"System.Int64", u"Id", false, true, false);
    batch.AddMember(u"System.Int32", u"Save", false, false, false);
    batch.AddMember(u"System.String", u"Payload", true, false, false);
    return batch;
}

// Id (key), Value, Version (concurrency check).
inline MetadataClass CounterClass(const char16_t* name) {
    MetadataClass counter(name);
    counter.AddMember(u"System.Int64", u"Id", false, true, false);
    counter.AddMember(u"System.Int32", u"Value", false, false, false);
    counter.AddMember(u"System.Int32", u"Version", false, false, true);
    return counter;
}

inline int64_t BatchRowId(int32_t save, int k) { return int64_t{save} * 1000 + k; }

// Starts program with arguments by fork and execv; the child's standard output goes to
// stdoutFd when it is not -1. Only async-signal-safe calls run between fork and execv.
inline pid_t Spawn(const std::string& program, const std::vector<std::string>& arguments, int stdoutFd = -1) {
    std::vector<std::string> all{program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (stdoutFd >= 0) dup2(stdoutFd, STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

}  // namespace MorvaneTest::ChildProtocol
