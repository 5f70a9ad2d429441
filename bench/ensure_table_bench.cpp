// The schema check from inside the component: how many statements EnsureTable runs on the
// connection when its cache is cold and when it is warm (the warm figure must be 0), and what
// the warm check costs per call, alone and inside a SaveChanges of one Unchanged state.
//
// This program links the component's sources (morvane_storage_internal) to reach the
// connection; it counts the statements the engine starts with sqlite3_trace_v2.
// With --check it exits with 1 when a warm check ran any statement (a count, not a time).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "engine/Database.h"
#include "metadata/MetadataClass.h"
#include "metadata/MetadataMember.h"
#include "records/PersistentState.h"
#include "records/ResultInfo.h"
#include "base/Vectors.h"

using namespace MorvaneBench;
namespace impl = MorvaneData::Storage::impl;
namespace sabi = MorvaneData::Storage::abi;
using Platform::com_ptr;
using Platform::String;

namespace {

constexpr int32_t kUnchanged = 16;

void Check(const com_ptr<impl::ResultInfo>& result, const char* what) {
    if (!result || result->HasError()) throw std::runtime_error(std::string(what) + " failed");
}

com_ptr<impl::MetadataClass> MakePerson() {
    auto person = com_ptr<impl::MetadataClass>::attach(new impl::MetadataClass(String(u"Person")));
    person->AddMember(String(u"System.Int64"), String(u"Id"), false, true, false)->IsAutoIncrement(true);
    person->AddMember(String(u"System.String"), String(u"Title"), true, false, false);
    person->AddMember(String(u"System.Int32"), String(u"Age"), false, false, false);
    person->AddMember(String(u"System.Double"), String(u"Score"), false, false, false);
    person->AddMember(String(u"System.Int32"), String(u"Version"), false, false, true);
    return person;
}

// A Database of the component on a file, with the Person class and one Unchanged state; the
// connection stays open between operations (AutoClose is off).
struct Subject {
    explicit Subject(const std::string& file, bool createTable = true)
        : path(file), db(impl::Database::Create(String::FromUtf8(file), sabi::DatabaseLocation::FullPath)), person(MakePerson()) {
        impl::AppendTo<sabi::IMetadataClass>(db->MetadataClasses().get(), person.get());
        auto state = com_ptr<impl::PersistentState>::attach(new impl::PersistentState(person.get()));
        state->Status(kUnchanged);
        unchanged.push_back(com_ptr<sabi::IPersistentState>(state));
        if (createTable) Check(db->UpdateSchema(), "UpdateSchema");
        // Opens the connection (if the schema step did not) without touching the schema cache.
        db->AutoUpdateSchema(false);
        Check(db->SaveChanges(unchanged), "SaveChanges");
    }
    ~Subject() { db->Dispose(); }

    std::string path;
    com_ptr<impl::Database> db;
    com_ptr<impl::MetadataClass> person;
    impl::StateList unchanged;
};

// The statements the engine starts on connection while work runs.
template <class Work> int CountStatements(sqlite3* connection, Work&& work) {
    int count = 0;
    sqlite3_trace_v2(
        connection, SQLITE_TRACE_STMT,
        [](unsigned, void* context, void*, void*) -> int {
            ++*static_cast<int*>(context);
            return 0;
        },
        &count);
    work();
    sqlite3_trace_v2(connection, 0, nullptr, nullptr);
    return count;
}

struct Counts {
    int coldEnsureTable = -1;
    int warmEnsureTable = -1;
    int saveOn = -1;
    int saveOff = -1;
};

Counts CountEverything() {
    Counts counts;
    std::string file = Files().NewFile("ensure-table-count");
    {
        Subject made(file);  // creates the table
    }
    // A new Database on the file: its cache knows nothing yet.
    Subject subject(file, false);
    sqlite3* connection = subject.db->TEST_Handle();
    if (!connection) throw std::runtime_error("the connection is not open");
    // EnsureTable is called here as an operation's worker calls it; nothing else uses the
    // object meanwhile.
    counts.coldEnsureTable = CountStatements(
        connection, [&] { Check(subject.db->TEST_EnsureTable(*subject.person).ToResult(), "EnsureTable (cold)"); });
    counts.warmEnsureTable = CountStatements(
        connection, [&] { Check(subject.db->TEST_EnsureTable(*subject.person).ToResult(), "EnsureTable (warm)"); });
    subject.db->AutoUpdateSchema(true);
    counts.saveOn = CountStatements(connection, [&] { Check(subject.db->SaveChanges(subject.unchanged), "SaveChanges (on)"); });
    subject.db->AutoUpdateSchema(false);
    counts.saveOff = CountStatements(connection, [&] { Check(subject.db->SaveChanges(subject.unchanged), "SaveChanges (off)"); });
    RemoveDatabaseFile(file);
    return counts;
}

void EnsureTableWarm(benchmark::State& state) {
    std::string file = Files().NewFile("ensure-table-warm");
    {
        Subject subject(file);
        Check(subject.db->TEST_EnsureTable(*subject.person).ToResult(), "EnsureTable");
        for (auto _ : state) benchmark::DoNotOptimize(subject.db->TEST_EnsureTable(*subject.person).Failed());
    }
    RemoveDatabaseFile(file);
}

void SaveUnchanged(benchmark::State& state, bool autoUpdateSchema) {
    std::string file = Files().NewFile("save-unchanged");
    {
        Subject subject(file);
        subject.db->AutoUpdateSchema(autoUpdateSchema);
        Check(subject.db->SaveChanges(subject.unchanged), "SaveChanges");
        for (auto _ : state) benchmark::DoNotOptimize(subject.db->SaveChanges(subject.unchanged).get());
    }
    RemoveDatabaseFile(file);
}

}  // namespace

int main(int argc, char** argv) {
    bool check = false;
    std::vector<char*> kept;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strcmp(argv[i], "--check") == 0) check = true;
        else kept.push_back(argv[i]);
    }
    std::vector<char*> args = ParseKnobs(static_cast<int>(kept.size()), kept.data());
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

    Counts counts;
    try {
        counts = CountEverything();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "counting failed: %s\n", e.what());
        return 2;
    }
    std::printf("statements run on the connection (sqlite3_trace_v2, SQLITE_TRACE_STMT)\n");
    std::printf("  EnsureTable, cold cache, table exists        %d\n", counts.coldEnsureTable);
    std::printf("  EnsureTable, warm cache                      %d   (must be 0)\n", counts.warmEnsureTable);
    std::printf("  SaveChanges(1 Unchanged), AutoUpdateSchema on   %d\n", counts.saveOn);
    std::printf("  SaveChanges(1 Unchanged), AutoUpdateSchema off  %d\n", counts.saveOff);
    std::printf("  of which the warm schema check               %d   (must be 0)\n\n", counts.saveOn - counts.saveOff);
    std::fflush(stdout);

    benchmark::RegisterBenchmark("EnsureTable/warm", EnsureTableWarm)->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("SaveChanges_Unchanged/autoupdate_on", [](benchmark::State& s) {
        SaveUnchanged(s, true);
    })->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("SaveChanges_Unchanged/autoupdate_off", [](benchmark::State& s) {
        SaveUnchanged(s, false);
    })->Unit(benchmark::kNanosecond);
    SummaryReporter reporter({
        {"EnsureTable, warm cache (direct call)", "EnsureTable/warm", "", "per call"},
        {"SaveChanges(1 Unchanged), AutoUpdateSchema on vs off", "SaveChanges_Unchanged/autoupdate_on",
         "SaveChanges_Unchanged/autoupdate_off", "per call; ref = off", true},
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    bool warmRanStatements = counts.warmEnsureTable != 0 || counts.saveOn != counts.saveOff;
    if (check && warmRanStatements) {
        std::fprintf(stderr, "a warm schema check ran statements\n");
        return 1;
    }
    return 0;
}
