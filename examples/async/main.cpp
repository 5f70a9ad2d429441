// Asynchronous saving and reading: a long save shows a progress bar, a C++20 coroutine awaits
// the operations, and a completion handler posted to a dispatcher (a queue this thread pumps,
// like a user-interface thread) reports a second read without blocking the thread.
#include <coroutine>
#include <cstdio>
#include <exception>
#include <string>

#include "MorvaneData/Storage.h"

using namespace MorvaneData::Storage;
using Platform::box_value;

namespace {

// The smallest coroutine type: starts at once, keeps no result, reports an escaped error.
struct Task {
    struct promise_type {
        Task get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
};

MetadataClass NoteClass() {
    MetadataClass note(u"Note");
    note.AddMember(u"System.Int64", u"Id", false, true, false).IsAutoIncrement(true);
    note.AddMember(u"System.String", u"Text", true, false, false);
    return note;
}

// Saves three notes, then reads them back, without blocking between the two.
Task SaveAndRead(Database db, MetadataClass note, bool& done) {
    auto states = Vector<PersistentState>::Make();
    for (const char16_t* text : {u"buy milk", u"call Ada", u"water the plants"}) {
        PersistentState state(note);
        state.AddValue(1, false, box_value(text));
        state.Status(PersistentStatus::New);
        states.Append(state);
    }
    ResultInfo saved = co_await db.SaveChangesAsync(states);
    std::printf("saved: code %d\n", saved.ErrorCode());

    // Parameters made inside the co_await expression: Of boxes each argument. The file stays
    // from one run to the next, so the read asks for this run's notes only.
    ResultInfo read = co_await db.ReadDataAsync(u"select * from Note where Id >= ? order by Id",
                                                Vector<Object>::Of(states.GetAt(0).RowId()), note);
    for (PersistentState row : read.Data())
        std::printf("note %d: %s\n", static_cast<int>(*row.Get<int64_t>(u"Id")), row.Get<std::string>(u"Text")->c_str());
    done = true;
}

// Saves count notes with a text progress bar drawn from the operation's progress calls (on the
// worker, at most every 50 ms and every 1 %, the last one with the final count).
void SaveWithProgressBar(const Database& db, const MetadataClass& note, uint32_t count) {
    auto states = Vector<PersistentState>::Make();
    for (uint32_t i = 0; i < count; ++i) {
        PersistentState state(note);
        state.AddValue(1, false, box_value("note " + std::to_string(i)));
        state.Status(PersistentStatus::New);
        states.Append(state);
    }
    Platform::AsyncOperation<ResultInfo> saving = db.SaveChangesAsync(states);
    saving.Progress([](uint64_t done, uint64_t total) {
        constexpr int kWidth = 40;
        const int filled = total == 0 ? 0 : static_cast<int>(done * kWidth / total);
        std::printf("\r[%s%s] %3d%% ", std::string(filled, '#').c_str(), std::string(kWidth - filled, ' ').c_str(),
                    total == 0 ? 0 : static_cast<int>(done * 100 / total));
        std::fflush(stdout);
    });
    ResultInfo saved = saving.get();
    std::printf("\nsaved %u notes: code %d\n", count, saved.ErrorCode());
}

}  // namespace

int main() {
    Platform::ApplicationData::Initialize(u"com.example.Async");
    Database db = Database::Create(u"notes", DatabaseLocation::Temporary);
    db.AutoUpdateSchema(true);
    MetadataClass note = NoteClass();

    // This thread pumps a dispatcher: the coroutine resumes here, never on a worker.
    Platform::Dispatcher::Install();
    bool done = false;
    SaveAndRead(db, note, done);
    while (!done) Platform::Dispatcher::RunWait(1000);

    // A completion handler, also posted to this thread.
    bool counted = false;
    db.ReadDataAsync(u"select count(*) as Notes from Note")
        .Completed([&](Platform::AsyncOperation<ResultInfo> operation, Platform::AsyncStatus status) {
            if (status == Platform::AsyncStatus::Completed)
                std::printf("notes in the file: %d\n", *operation.GetResults().Data().GetAt(0).Get<int32_t>(u"Notes"));
            counted = true;
        });

    while (!counted) Platform::Dispatcher::RunWait(1000);
    Platform::Dispatcher::Uninstall();

    // get() blocks, so it is used only on a thread without a dispatcher.
    SaveWithProgressBar(db, note, 200000);
    return 0;
}
