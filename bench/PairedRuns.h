// Paired runs of several sides of one workload, and the table of their medians.
//
// A workload has a subject (the library), a reference (raw SQLite) and other sides (SQLiteCpp,
// other forms of the same call). Every repetition runs each side once, back to back, starting
// from another side each time, and records each side's time and its ratio to the reference of
// that same repetition. The median of those ratios compares runs that met the same state of the
// machine; on a shared virtual machine whose speed drifts by half between one second and the
// next, medians taken side by side, each over its own stretch of time, do not.
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "MedianReporter.h"

namespace MorvaneBench {

// What one side measured in one run: its time, the heap it holds per row (reads: once every
// value was taken, and just after the read), and the minor page faults of the timed part
// (cold runs). Negative: not measured.
struct Measurement {
    double seconds = 0;
    double bytesPerRow = -1;
    double bytesPerRowAtRead = -1;
    double faults = -1;
};

// One side of a workload: rows is the workload's row (or call) count.
struct Side {
    std::string column;
    std::function<Measurement(uint32_t rows)> run;
};

struct Workload {
    std::string name;         // the registered benchmark
    std::string title;        // the first column of the table
    uint32_t rows = 0;        // handed to every side
    std::vector<Side> sides;  // [0] the subject, [1] the reference, then the others
    benchmark::TimeUnit unit = benchmark::kMillisecond;
    std::string note;
    uint32_t perUnit = 1;  // times are reported per call or per row: divided by this
    bool cold = false;     // each side's run is the first in a fresh process (ColdRuns.h)
};

inline std::string SecondsCounter(const Side& side) { return side.column + " s"; }
inline std::string BytesCounter(const Side& side) { return side.column + " B/row"; }
inline std::string BytesAtReadCounter(const Side& side) { return side.column + " B/row at read"; }
inline std::string FaultsCounter(const Side& side) { return side.column + " faults"; }
inline std::string RatioCounter(const Side& side, const Side& reference) { return side.column + "/" + reference.column; }

inline void RunPaired(benchmark::State& state, const Workload& workload) {
    static unsigned turn = 0;
    const size_t count = workload.sides.size();
    for (auto _ : state) {
        std::vector<Measurement> measured(count);
        const size_t first = turn++ % count;
        try {
            for (size_t k = 0; k < count; ++k) {
                size_t i = (first + k) % count;
                measured[i] = workload.sides[i].run(workload.rows);
            }
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
        const Side& reference = workload.sides[1];
        state.SetIterationTime(measured[0].seconds / workload.perUnit);
        for (size_t i = 0; i < count; ++i) {
            const Side& side = workload.sides[i];
            state.counters[SecondsCounter(side)] = measured[i].seconds / workload.perUnit;
            if (i != 1)
                state.counters[RatioCounter(side, reference)] = measured[1].seconds > 0 ? measured[i].seconds / measured[1].seconds : 0;
            if (measured[i].bytesPerRow >= 0) state.counters[BytesCounter(side)] = measured[i].bytesPerRow;
            if (measured[i].bytesPerRowAtRead >= 0) state.counters[BytesAtReadCounter(side)] = measured[i].bytesPerRowAtRead;
            if (measured[i].faults >= 0) state.counters[FaultsCounter(side)] = measured[i].faults;
        }
    }
}

// The console output as usual, then one table for the warm workloads and one for the cold: per
// workload the times of the subject, the reference and the table's third side (SQLiteCpp warm,
// typed cold), the subject's and the third side's ratios to the reference, and any other side,
// bytes per row, page faults and error in the note. The figures are the medians over the
// repetitions (or the single run).
class PairedTableReporter : public MedianReporter {
public:
    explicit PairedTableReporter(std::vector<Workload> workloads) : m_workloads(std::move(workloads)) {}

    void Finalize() override {
        ConsoleReporter::Finalize();
        PrintTable(false, "SQLiteCpp", "cpp/raw");
        PrintTable(true, "typed", "typed/raw");
        std::fflush(stdout);
    }

    bool Failed() const { return !Errors().empty(); }

private:
    void Take(const std::string& name, const Run& run) override {
        auto& counters = m_counters[name];
        counters.clear();
        for (const auto& [counter, value] : run.counters) counters[counter] = value.value;
    }

    void PrintTable(bool cold, const std::string& third, const std::string& thirdRatio) {
        bool any = false;
        for (const Workload& workload : m_workloads) any |= workload.cold == cold;
        if (!any) return;
        std::printf("\n%s\n", cold ? "cold: each side the first run in a fresh process, medians over the pairs"
                                   : "warm: every side repeated in this process, medians over the repetitions");
        std::printf("%-52s | %11s | %11s | %11s | %7s | %9s | %s\n", "workload", "library", "raw", third.c_str(), "lib/raw",
                    thirdRatio.c_str(), "note");
        std::printf("%s\n", std::string(52 + 3 * 14 + 22 + 30, '-').c_str());
        for (const Workload& workload : m_workloads)
            if (workload.cold == cold) PrintLine(workload, third);
    }

    void PrintLine(const Workload& w, const std::string& third) {
        const std::map<std::string, double>* counters = Find(w.name);
        if (!counters && !Errors().count(w.name)) return;  // not run (--benchmark_filter)
        auto value = [&](const std::string& counter) -> const double* {
            if (!counters) return nullptr;
            auto found = counters->find(counter);
            return found == counters->end() ? nullptr : &found->second;
        };
        auto time = [&](size_t i) { return i < w.sides.size() ? Time(value(SecondsCounter(w.sides[i]))) : std::string("-"); };
        auto ratio = [&](size_t i) {
            if (i >= w.sides.size()) return std::string("-");
            const double* r = value(RatioCounter(w.sides[i], w.sides[1]));
            return r ? Fixed(*r, 2) : std::string("n/a");
        };
        // The table's third column is the side of that name; every other side goes in the note.
        size_t thirdIndex = w.sides.size();
        for (size_t i = 2; i < w.sides.size(); ++i)
            if (w.sides[i].column == third) thirdIndex = i;
        std::string note = w.note;
        auto add = [&](const std::string& text) { note += (note.empty() ? "" : "; ") + text; };
        if (w.sides[0].column != "library") add("library column = " + w.sides[0].column);
        if (w.sides.size() == 2 || w.sides[1].column != "raw") add("raw column = " + w.sides[1].column);
        for (size_t i = 2; i < w.sides.size(); ++i)
            if (i != thirdIndex) add(w.sides[i].column + " " + time(i) + " (" + ratio(i) + ")");
        for (const Side& side : w.sides) {
            const double* bytes = value(BytesCounter(side));
            const double* atRead = value(BytesAtReadCounter(side));
            if (bytes && atRead) add(side.column + " " + Fixed(*bytes, 0) + " B/row (" + Fixed(*atRead, 0) + " at read)");
            else if (bytes) add(side.column + " " + Fixed(*bytes, 0) + " B/row");
        }
        std::string faults;
        for (const Side& side : w.sides)
            if (const double* count = value(FaultsCounter(side)))
                faults += (faults.empty() ? "" : " / ") + side.column + " " + Fixed(*count, 0);
        if (!faults.empty()) add("page faults " + faults);
        if (auto error = Errors().find(w.name); error != Errors().end()) add("error: " + error->second);
        std::printf("%-52s | %11s | %11s | %11s | %7s | %9s | %s\n", w.title.c_str(), time(0).c_str(), time(1).c_str(),
                    time(thirdIndex).c_str(), ratio(0).c_str(), ratio(thirdIndex).c_str(), note.c_str());
    }

    const std::map<std::string, double>* Find(const std::string& name) const {
        auto found = m_counters.find(name);
        return found == m_counters.end() ? nullptr : &found->second;
    }
    using MedianReporter::Time;
    static std::string Time(const double* seconds) { return seconds ? MedianReporter::Time(*seconds) : "n/a"; }

    std::vector<Workload> m_workloads;
    std::map<std::string, std::map<std::string, double>> m_counters;
};

}  // namespace MorvaneBench
