// The console reporter the benchmark programs' tables start from: the console output as usual,
// and for every benchmark the run its table reads (the median of its repetitions, or its only
// run when there is one repetition), or the error it reported.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class MedianReporter : public benchmark::ConsoleReporter {
public:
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
            Take(name, run);
        }
    }

protected:
    // Keeps what the table needs of the run chosen for benchmark name.
    virtual void Take(const std::string& name, const Run& run) = 0;

    // The message of each benchmark that reported an error, by name.
    const std::map<std::string, std::string>& Errors() const { return m_errors; }

    static std::string Fixed(double value, int digits) {
        char text[64];
        std::snprintf(text, sizeof text, "%.*f", digits, value);
        return text;
    }
    static std::string Time(double s) {
        if (s >= 1) return Fixed(s, 3) + " s";
        if (s >= 1e-3) return Fixed(s * 1e3, 2) + " ms";
        if (s >= 1e-6) return Fixed(s * 1e6, 2) + " us";
        return Fixed(s * 1e9, 0) + " ns";
    }

private:
    std::map<std::string, bool> m_haveMedian;
    std::map<std::string, std::string> m_errors;
};
