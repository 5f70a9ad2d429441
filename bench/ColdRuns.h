// Cold runs: a workload as a fresh process meets it, the first run of that workload in a process
// of its own per side.
//
// The parent prepares the side's file (it stays in the page cache) and starts the benchmark
// program itself again (posix_spawn: a fork and an exec, so that the child starts from a new
// heap, not from a copy of the parent's warm one) with a hidden first argument naming the
// workload, the side, the row count and the file. The child times from just before the call that
// opens the file to the end of the workload and sends the time, and the minor page faults of that
// part, back through a pipe. Process start (spawn to main) and the load of the component
// (dlopen, for the sides that use it) are measured too, outside the timed part: they go on a
// line of their own. Nothing in the child touches memory ahead of the workload or runs it twice.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "BenchSupport.h"
#include "PairedRuns.h"

extern char** environ;

namespace MorvaneBench {

// The first argument of a child: the rest are workload, side, rows and file.
constexpr const char* kColdChildArgument = "--morvane-cold-child";
// The child writes its report to this descriptor (the pipe's end, put there by the spawn).
constexpr int kColdReportDescriptor = 3;

inline int64_t MinorFaults() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

inline int64_t SteadyNanoseconds(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// The timed part of a child: Start just before the call that opens the file, Stop at the end of
// the workload.
class ColdTimer {
public:
    void Start() {
        m_faults = MinorFaults();
        m_start = Clock::now();
    }
    void Stop() {
        seconds = SecondsSince(m_start);
        faults = MinorFaults() - m_faults;
    }
    double seconds = -1;
    int64_t faults = 0;

private:
    Clock::time_point m_start;
    int64_t m_faults = 0;
};

// What a child sends back. steady_clock is the system's monotonic clock, the same in every
// process, so the parent can subtract the child's time of entering main from its own.
struct ColdReport {
    int64_t enteredMain = 0;  // steady clock, nanoseconds
    double loadSeconds = -1;  // the component's dlopen; negative when the side does not use it
    int64_t loadFaults = 0;
    double seconds = -1;  // the timed part
    int64_t faults = 0;   // minor page faults of the timed part
    char error[240] = {};
};

// One side of a cold workload: run in the child with the file the parent's prepare made.
using ColdPrepare = std::string (*)(uint32_t rows);
using ColdRun = void (*)(uint32_t rows, const std::string& path, ColdTimer& timer);
struct ColdSide {
    std::string column;
    bool usesComponent;  // the library's sides: the component is loaded (and timed) first
    ColdPrepare prepare;
    ColdRun run;
};

// The figures of every child of this run that go on the line of their own.
struct ColdStartFigures {
    std::vector<double> startSeconds;  // spawn to main, every child
    std::vector<double> loadSeconds;   // the component's dlopen, library sides
    std::vector<double> loadFaults;

    static ColdStartFigures& Get() {
        static ColdStartFigures figures;
        return figures;
    }
};

inline double MedianOf(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// ---- the parent ----------------------------------------------------------------------------

// A descriptor above the standard ones and the report's, closed on exec.
inline int HighDescriptor(int fd) {
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    close(fd);
    if (high < 0) throw std::runtime_error("fcntl failed");
    return high;
}

inline ColdReport SpawnColdChild(const std::vector<std::string>& arguments) {
    int ends[2];
    if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
    const int readEnd = HighDescriptor(ends[0]);
    const int writeEnd = HighDescriptor(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd, kColdReportDescriptor);  // the copy is not closed on exec
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_t child = 0;
    const Clock::time_point spawned = Clock::now();
    int failed = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(writeEnd);
    if (failed) {
        close(readEnd);
        throw std::runtime_error(std::string("cannot start the cold child: ") + std::strerror(failed));
    }
    ColdReport report;
    size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(&report);
    while (got < sizeof report) {
        ssize_t n = read(readEnd, bytes + got, sizeof report - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(readEnd);
    int status = 0;
    waitpid(child, &status, 0);
    if (got != sizeof report) throw std::runtime_error("the cold child ended without a report (status " + std::to_string(status) + ")");
    if (report.error[0]) throw std::runtime_error(std::string("cold child: ") + report.error);
    // A child that reported, then failed on its way out (a sanitizer's report at exit, say).
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the cold child failed after its report (status " + std::to_string(status) + ")");
    ColdStartFigures& figures = ColdStartFigures::Get();
    figures.startSeconds.push_back(static_cast<double>(report.enteredMain - SteadyNanoseconds(spawned)) * 1e-9);
    if (report.loadSeconds >= 0) {
        figures.loadSeconds.push_back(report.loadSeconds);
        figures.loadFaults.push_back(static_cast<double>(report.loadFaults));
    }
    return report;
}

// One cold run of side of workload: its file prepared here, the workload run in a child.
inline Measurement RunColdSide(const std::string& workload, const ColdSide& side, uint32_t rows, const char* program) {
    const std::string path = side.prepare(rows);
    ColdReport report;
    try {
        report = SpawnColdChild({program, kColdChildArgument, workload, side.column, std::to_string(rows), path});
    } catch (...) {
        RemoveDatabaseFile(path);
        throw;
    }
    RemoveDatabaseFile(path);
    Measurement m{report.seconds};
    m.faults = static_cast<double>(report.faults);
    return m;
}

// The line of its own: process start and the component's load, medians over every child.
inline void PrintColdStartLine() {
    const ColdStartFigures& figures = ColdStartFigures::Get();
    if (figures.startSeconds.empty()) return;
    std::printf(
        "\ncold, outside the ratios: process start (spawn to main) %.2f ms, median of %zu children; the component's load (dlopen) "
        "%.2f ms and %.0f page faults, median of %zu library children\n",
        MedianOf(figures.startSeconds) * 1e3, figures.startSeconds.size(), MedianOf(figures.loadSeconds) * 1e3,
        MedianOf(figures.loadFaults), figures.loadSeconds.size());
    std::fflush(stdout);
}

// ---- the child -----------------------------------------------------------------------------

// The component's file, where activation finds it: beside the platform library.
inline std::string ComponentFile(const void* platformSymbol) {
    Dl_info info{};
    if (!dladdr(platformSymbol, &info) || !info.dli_fname) throw std::runtime_error("the platform library is not found");
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/libMorvaneData.Storage.so";
}

// Loads the component as activation loads it (same file, same flags), so that the first
// activation in the workload finds it loaded and its load is measured apart.
inline void LoadComponent(const void* platformSymbol, ColdReport& report) {
    const std::string file = ComponentFile(platformSymbol);
    int64_t faults = MinorFaults();
    Clock::time_point start = Clock::now();
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    report.loadSeconds = SecondsSince(start);
    report.loadFaults = MinorFaults() - faults;
    if (!handle) throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
}

// The child's main: argv is {program, kColdChildArgument, workload, side, rows, file}. Finds the
// side in sides (by workload and column), runs it once and reports.
template <class Find> int RunColdChild(Clock::time_point enteredMain, int argc, char** argv, const void* platformSymbol, Find&& find) {
    ColdReport report;
    report.enteredMain = SteadyNanoseconds(enteredMain);
    try {
        if (argc != 6) throw std::runtime_error("a cold child takes workload, side, rows and file");
        const ColdSide* side = find(std::string_view(argv[2]), std::string_view(argv[3]));
        if (!side) throw std::runtime_error(std::string("no cold side ") + argv[2] + " / " + argv[3]);
        if (side->usesComponent) LoadComponent(platformSymbol, report);
        ColdTimer timer;
        side->run(static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)), argv[5], timer);
        if (timer.seconds < 0) throw std::runtime_error("the side never stopped its timer");
        report.seconds = timer.seconds;
        report.faults = timer.faults;
    } catch (const std::exception& e) {
        std::snprintf(report.error, sizeof report.error, "%s", e.what());
    }
    ssize_t written = write(kColdReportDescriptor, &report, sizeof report);
    return written == static_cast<ssize_t>(sizeof report) ? 0 : 1;
}

}  // namespace MorvaneBench
