// The operation object's status machine, driven through a work object the test controls.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "FakeWork.h"
#include "Platform/Platform.h"
#include "support/Hresult.h"

using namespace Platform;
using MorvaneTest::FakeWork;
namespace pabi = Platform::abi;

namespace {

using OperationAbi = pabi::IAsyncOperation<pabi::IInspectable*>;
// The literal does not fit a signed 32-bit integer, so the cast makes the conversion explicit. The
// tests also compare a case's outcome with this value to know that the work itself failed.
constexpr pabi::HRESULT kAccessDenied = static_cast<pabi::HRESULT>(0x80070005);

// Records every call of a completion handler.
struct HandlerLog {
    // Raised after the other fields are written, so a handler that runs twice shows as 2 here
    // while called is still set only once.
    std::atomic<int> calls{0};
    std::atomic<AsyncStatus> status{AsyncStatus::Started};
    std::atomic<bool> workReleasedFirst{false};
    std::thread::id thread;
    std::promise<void> called;
};

// One operation over a FakeWork whose gate the test opens.
class Harness {
public:
    // Builds the work, wraps it in an operation and fetches that operation's interfaces. The work
    // can start on a pool thread as soon as the operation exists, but its gate stays shut until
    // Open, so a test can set handlers or cancel first.
    explicit Harness(pabi::HRESULT outcome = pabi::S_OK, Object result = box_value(42), pabi::GUID resultIid = pabi::IID_IInspectable,
                     pabi::ModuleCounter* owner = nullptr) {
        auto* work = new FakeWork(m_watch, m_gate.get_future().share(), outcome, std::move(result), owner);
        // Taken while the constructor still holds its own reference to the work. After the Release
        // below, the work lives only as long as others keep it, and the raw pointer must not be
        // used again.
        m_began = work->Started();
        com_ptr<pabi::IInspectable> made;
        EXPECT_EQ(pabi::PlatformCreateAsyncOperation(&resultIid, work, owner, made.put()), pabi::S_OK);
        work->Release();
        object = made;
        // The interface id depends on the result type, so it is derived from resultIid at run
        // time. The fixed id of OperationAbi would be refused with E_NOINTERFACE for a harness
        // made with IID_IClosable, as the identity test checks.
        made->QueryInterface(pabi::DeriveIid(pabi::IID_IAsyncOperation_generic, resultIid), operation.put_void());
        info = made.try_as<pabi::IAsyncInfo>();
        EXPECT_TRUE(operation && info);
    }
    // Opens the gate for tests that never do so themselves or that leave early through a failed
    // ASSERT. Otherwise the promise would be destroyed unset and the work's future would end in a
    // broken_promise error.
    ~Harness() { Open(); }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // Can be called again, as the destructor does after a test's own call. A second set_value on
    // the same promise would throw, and out of a destructor that ends the process.
    void Open() {
        if (!m_opened) {
            m_opened = true;
            m_gate.set_value();
        }
    }
    void WaitBegan() { m_began.wait(); }

    AsyncStatus Status() const {
        AsyncStatus s{};
        EXPECT_EQ(info->get_Status(&s), pabi::S_OK);
        return s;
    }
    pabi::HRESULT ErrorCode() const {
        // Starts at a value that no test expects, so a getter that returns S_OK without writing
        // the code is noticed.
        pabi::HRESULT code = 1;
        EXPECT_EQ(info->get_ErrorCode(&code), pabi::S_OK);
        return code;
    }
    AsyncOperation<Object> Projected() const { return AsyncOperation<Object>(operation); }

    // Sets a handler that records into log.
    pabi::HRESULT Watch(HandlerLog& log) {
        // The projected Completed reports a refusal by throwing. Turning the exception back into
        // its code lets tests compare refusals such as E_ILLEGAL_DELEGATE_ASSIGNMENT directly.
        try {
            // The log is captured by reference and must outlive the handler's call, so tests wait
            // for called or otherwise make sure of the end. The watch is captured as a shared
            // pointer, because it is read when the work may already be gone.
            Projected().Completed([&log, watch = m_watch](const AsyncOperation<Object>&, AsyncStatus status) {
                log.status = status;
                log.thread = std::this_thread::get_id();
                log.workReleasedFirst = watch->released.load();
                // The promise is set last, so a test woken by called sees the status, thread and
                // release flag already written. The test for 1 keeps a repeated call from setting
                // the promise twice, which would throw.
                if (++log.calls == 1) log.called.set_value();
            });
            return pabi::S_OK;
        } catch (const HResultError& e) {
            return e.code();
        }
    }

    const FakeWork::Watch& work() const { return *m_watch; }

    // These three pointers are views of one operation and each holds a reference. A test that
    // wants to let go of the operation has to clear all three.
    com_ptr<pabi::IInspectable> object;
    com_ptr<OperationAbi> operation;
    com_ptr<pabi::IAsyncInfo> info;

private:
    // Shared with the work and the handlers, so its counts and flags can still be read after the
    // work has been released.
    std::shared_ptr<FakeWork::Watch> m_watch = std::make_shared<FakeWork::Watch>();
    std::promise<void> m_gate;
    std::future<void> m_began;
    bool m_opened = false;
};

// One way for an operation to end. The code is expected both from get_ErrorCode and from
// GetResults, while outcome is only what the work returned; the two differ when the operation
// rejects the result.
struct FinalCase {
    const char* name;
    pabi::HRESULT outcome;
    bool withResult;
    pabi::GUID resultIid;
    AsyncStatus status;
    pabi::HRESULT code;
};

// In the last row the work succeeds with a boxed 42, but that object does not answer IClosable, so
// the operation ends in Error with E_NOINTERFACE. A null result has nothing to convert and still
// counts as Completed.
const FinalCase kFinalCases[] = {
    {"result", pabi::S_OK, true, pabi::IID_IInspectable, AsyncStatus::Completed, pabi::S_OK},
    {"null result", pabi::S_OK, false, pabi::IID_IInspectable, AsyncStatus::Completed, pabi::S_OK},
    {"failure code", kAccessDenied, true, pabi::IID_IInspectable, AsyncStatus::Error, kAccessDenied},
    {"result not of the result type", pabi::S_OK, true, pabi::IID_IClosable, AsyncStatus::Error, pabi::E_NOINTERFACE},
};

}  // namespace

TEST(AsyncOperationStatus, WhileTheWorkRunsNothingFinalIsAnswered) {
    Harness h;
    HandlerLog log;
    ASSERT_EQ(h.Watch(log), pabi::S_OK);
    // Without this wait the checks below might run while the work is still queued, and would not
    // show what a running operation answers.
    h.WaitBegan();
    EXPECT_EQ(h.Status(), AsyncStatus::Started);
    EXPECT_EQ(h.ErrorCode(), pabi::S_OK);
    com_ptr<pabi::IInspectable> result;
    EXPECT_EQ(h.operation->GetResults(result.put()), pabi::E_ILLEGAL_METHOD_CALL);
    // Close is refused until the operation has ended; the same call returns S_OK in the tests that
    // close after the end.
    EXPECT_EQ(h.info->Close(), pabi::E_ILLEGAL_STATE_CHANGE);
    com_ptr<pabi::AsyncOperationCompletedHandler<pabi::IInspectable*>> handler;
    EXPECT_EQ(h.operation->get_Completed(handler.put()), pabi::S_OK);
    EXPECT_TRUE(handler);
    EXPECT_EQ(log.calls, 0);
    h.Open();
    log.called.get_future().wait();
    EXPECT_EQ(h.Status(), AsyncStatus::Completed);
}

// Every final status, and every call in it, before and after Close.
TEST(AsyncOperationStatus, EachFinalStatusAnswersEachCall) {
    for (const FinalCase& c : kFinalCases) {
        SCOPED_TRACE(c.name);
        Harness h(c.outcome, c.withResult ? box_value(42) : Object(nullptr), c.resultIid);
        HandlerLog log;
        ASSERT_EQ(h.Watch(log), pabi::S_OK);
        h.Open();
        log.called.get_future().wait();

        EXPECT_EQ(log.status.load(), c.status);
        EXPECT_TRUE(log.workReleasedFirst) << "the work is released before anyone hears of the end";
        EXPECT_EQ(h.Status(), c.status);
        EXPECT_EQ(static_cast<uint32_t>(h.ErrorCode()), static_cast<uint32_t>(c.code));
        com_ptr<pabi::IInspectable> result;
        pabi::HRESULT got = h.operation->GetResults(result.put());
        EXPECT_EQ(static_cast<uint32_t>(got), static_cast<uint32_t>(c.code));
        if (c.status == AsyncStatus::Completed) {
            // GetResults returns S_OK for a null result too, so only the pointer tells the two
            // Completed rows apart.
            EXPECT_EQ(static_cast<bool>(result), c.withResult);
            if (c.withResult) {
                EXPECT_EQ(unbox_value<int32_t>(h.Projected().GetResults()), 42);
            }
        } else {
            EXPECT_FALSE(result);
        }
        // Only this row has a message from the work. In the E_NOINTERFACE row the work succeeded
        // and the error arose in the operation.
        if (c.outcome == kAccessDenied) {
            try {
                h.Projected().GetResults();
                ADD_FAILURE() << "GetResults did not throw";
            } catch (const HResultError& e) {
                EXPECT_EQ(e.message(), u"the work failed") << "the work's message reaches the caller";
            }
        }

        // A final status stays: Cancel does nothing, a second handler is refused, the first ran once.
        EXPECT_EQ(h.info->Cancel(), pabi::S_OK);
        EXPECT_EQ(h.Status(), c.status);
        HandlerLog second;
        EXPECT_EQ(static_cast<uint32_t>(h.Watch(second)), static_cast<uint32_t>(pabi::E_ILLEGAL_DELEGATE_ASSIGNMENT));
        EXPECT_EQ(second.calls, 0);
        EXPECT_EQ(log.calls, 1);
        EXPECT_EQ(h.work().runs, 1);

        // Close may be repeated. From here on the getters, GetResults and setting a handler answer
        // E_ILLEGAL_METHOD_CALL, and only Close and Cancel still succeed.
        EXPECT_EQ(h.info->Close(), pabi::S_OK);
        EXPECT_EQ(h.info->Close(), pabi::S_OK);
        AsyncStatus status{};
        pabi::HRESULT code = 0;
        uint32_t id = 0;
        com_ptr<pabi::AsyncOperationCompletedHandler<pabi::IInspectable*>> handler;
        EXPECT_EQ(h.info->get_Status(&status), pabi::E_ILLEGAL_METHOD_CALL);
        EXPECT_EQ(h.info->get_ErrorCode(&code), pabi::E_ILLEGAL_METHOD_CALL);
        EXPECT_EQ(h.info->get_Id(&id), pabi::E_ILLEGAL_METHOD_CALL);
        EXPECT_EQ(h.operation->GetResults(result.put()), pabi::E_ILLEGAL_METHOD_CALL);
        EXPECT_EQ(h.operation->get_Completed(handler.put()), pabi::E_ILLEGAL_METHOD_CALL);
        // The same call gave E_ILLEGAL_DELEGATE_ASSIGNMENT before Close, so being closed takes
        // precedence over the handler slot being taken.
        EXPECT_EQ(static_cast<uint32_t>(h.Watch(second)), static_cast<uint32_t>(pabi::E_ILLEGAL_METHOD_CALL));
        EXPECT_EQ(h.info->Cancel(), pabi::S_OK);
    }
}

TEST(AsyncOperationStatus, HandlerSetAfterTheEndRunsAtOnceOnTheCallingThread) {
    Harness late;
    late.Open();
    // No handler is set yet that could signal the end, so the test drains the scheduler to be sure
    // the work has finished.
    pabi::PlatformSchedulerDrain();
    ASSERT_EQ(late.Status(), AsyncStatus::Completed);
    HandlerLog log;
    ASSERT_EQ(late.Watch(log), pabi::S_OK);
    // Checked without waiting: the handler has to run inside Watch, which the thread id below
    // confirms.
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.thread, std::this_thread::get_id());
    EXPECT_EQ(log.status.load(), AsyncStatus::Completed);
}

TEST(AsyncOperationCancel, BeforeTheWorkBeginsTheWorkNeverRuns) {
    // Holding the scheduler keeps the work queued, so the cancel surely comes before it begins.
    // The matching Release further down is needed for the drain to finish.
    pabi::PlatformSchedulerHold();
    Harness h;
    HandlerLog log;
    ASSERT_EQ(h.Watch(log), pabi::S_OK);
    EXPECT_EQ(h.Status(), AsyncStatus::Started);
    EXPECT_EQ(h.info->Cancel(), pabi::S_OK);
    // Final at once: the handler ran inside Cancel and the unrun work is gone.
    EXPECT_EQ(h.Status(), AsyncStatus::Canceled);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.status.load(), AsyncStatus::Canceled);
    EXPECT_TRUE(h.work().released);
    // A cancel is not an error: the code stays S_OK, and the missing result shows as
    // E_ILLEGAL_METHOD_CALL from GetResults and get.
    EXPECT_EQ(h.ErrorCode(), pabi::S_OK);
    com_ptr<pabi::IInspectable> result;
    EXPECT_EQ(h.operation->GetResults(result.put()), pabi::E_ILLEGAL_METHOD_CALL);
    EXPECT_HRESULT(pabi::E_ILLEGAL_METHOD_CALL, h.Projected().get());
    // Lets the pool go through its queue after the cancel, so that a run count of 0 proves the
    // work was dropped and not merely delayed.
    pabi::PlatformSchedulerRelease();
    pabi::PlatformSchedulerDrain();
    EXPECT_EQ(h.work().runs, 0);
    EXPECT_EQ(h.Status(), AsyncStatus::Canceled);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(h.info->Close(), pabi::S_OK);
}

// A cancel while the work runs, by where the work stands: what Status reads while it is pending,
// what the work sees, and the end. Only work that can learn of a cancel (IAsyncWork2) and has not
// begun its commit can end Canceled; Status never promises an end that cannot come.
struct RunningCancelCase {
    const char* name;
    bool cancelable;        // the work answers IAsyncWork2
    bool committingFirst;   // it has begun its commit when the cancel comes
    pabi::HRESULT outcome;  // a work that cannot learn of a cancel returns it; a cancelable one
                            // returns it unless it saw the cancel
    AsyncStatus pending;
    // True only in the row that is cancelable and not yet committing. There the script returns the
    // cancel code in place of its S_OK outcome, which turns both the pending and the final status
    // into Canceled.
    bool workSeesCancel;
    AsyncStatus final;
};

const RunningCancelCase kRunningCancelCases[] = {
    {"cannot learn of it, succeeds", false, false, pabi::S_OK, AsyncStatus::Started, false, AsyncStatus::Completed},
    {"cannot learn of it, fails", false, false, kAccessDenied, AsyncStatus::Started, false, AsyncStatus::Error},
    {"cancelable, before its commit", true, false, pabi::S_OK, AsyncStatus::Canceled, true, AsyncStatus::Canceled},
    {"cancelable, committing", true, true, pabi::S_OK, AsyncStatus::Started, false, AsyncStatus::Completed},
    {"cancelable, committing, fails", true, true, kAccessDenied, AsyncStatus::Started, false, AsyncStatus::Error},
};

TEST(AsyncOperationCancel, WhileRunningEndsByWhereTheWorkStands) {
    for (const RunningCancelCase& c : kRunningCancelCases) {
        SCOPED_TRACE(c.name);
        std::promise<void> gate;
        std::future<void> began;
        std::atomic<bool> sawCancel{false}, mayCommitAfter{false};
        AsyncOperation<Object> op;
        if (c.cancelable) {
            auto* scripted = new MorvaneTest::ScriptedWork(
                gate.get_future().share(),
                [&](pabi::IAsyncWorkContext* context, pabi::IUnknown** result) {
                    // The cancel is looked up before BeginCommit is tried, so the two answers can
                    // be compared: a pending cancel must make BeginCommit answer false.
                    sawCancel = MorvaneTest::CancelRequested(context);
                    mayCommitAfter = MorvaneTest::BeginCommit(context);
                    if (sawCancel) return pabi::E_ASYNC_WORK_CANCELED;
                    if (pabi::Failed(c.outcome)) return c.outcome;
                    Object answer = box_value(7);
                    // The result leaves as a raw pointer that owns a reference. Without this
                    // AddRef, answer would release the object on return and the operation would
                    // receive a dangling pointer.
                    answer.abi()->AddRef();
                    *result = answer.abi();
                    return pabi::S_OK;
                },
                [&](pabi::IAsyncWorkContext* context) {
                    // In the committing rows the commit has to be under way before the test calls
                    // Cancel. The BeginCommit in the script above is then the second one, and it
                    // is still expected to answer true.
                    if (c.committingFirst) {
                        EXPECT_TRUE(MorvaneTest::BeginCommit(context));
                    }
                });
            began = scripted->Started();
            op = AsyncOperation<Object>(MorvaneTest::StartScripted(scripted));
        } else {
            auto* plain = new FakeWork(std::make_shared<FakeWork::Watch>(), gate.get_future().share(), c.outcome, box_value(7));
            began = plain->Started();
            pabi::GUID iid = pabi::IID_IInspectable;
            com_ptr<pabi::IInspectable> made;
            ASSERT_EQ(pabi::PlatformCreateAsyncOperation(&iid, plain, nullptr, made.put()), pabi::S_OK);
            plain->Release();
            op = AsyncOperation<Object>(made.try_as<OperationAbi>());
        }
        std::promise<AsyncStatus> handled;
        op.Completed([&](const AsyncOperation<Object>&, AsyncStatus status) { handled.set_value(status); });
        began.wait();
        op.Cancel();
        // Read while the gate is still shut, so this is the pending status. For work that cannot
        // learn of the cancel, or is committing, it must stay Started.
        EXPECT_EQ(op.Status(), c.pending);
        gate.set_value();
        EXPECT_EQ(handled.get_future().get(), c.final);
        EXPECT_EQ(op.Status(), c.final);
        EXPECT_EQ(sawCancel.load(), c.workSeesCancel);
        if (c.cancelable) {
            EXPECT_EQ(mayCommitAfter.load(), !c.workSeesCancel) << "BeginCommit refuses a pending cancel";
        }
        if (c.final == AsyncStatus::Canceled) {
            EXPECT_EQ(op.ErrorCode(), pabi::S_OK);
            EXPECT_HRESULT(pabi::E_ILLEGAL_METHOD_CALL, op.get());
        }
    }
}

// The cancel code means Canceled only for a cancel the work was asked for, before its commit.
TEST(AsyncOperationCancel, TheCancelCodeWithoutACancelIsAFailure) {
    for (bool committing : {false, true}) {
        SCOPED_TRACE(committing);
        std::promise<void> gate;
        // No cancel has to be timed here, so the gate is open from the start. As nobody asks for a
        // cancel, the returned code is passed on like any other failure.
        gate.set_value();
        auto* scripted = new MorvaneTest::ScriptedWork(gate.get_future().share(), [&](pabi::IAsyncWorkContext* context, pabi::IUnknown**) {
            if (committing) MorvaneTest::BeginCommit(context);
            return pabi::E_ASYNC_WORK_CANCELED;
        });
        AsyncOperation<Object> op(MorvaneTest::StartScripted(scripted));
        EXPECT_HRESULT(pabi::E_ASYNC_WORK_CANCELED, op.get());
        EXPECT_EQ(op.Status(), AsyncStatus::Error);
    }
}

TEST(AsyncOperationLifetime, ReleasingTheOperationDoesNotStopTheWork) {
    auto h = std::make_unique<Harness>();
    HandlerLog log;
    ASSERT_EQ(h->Watch(log), pabi::S_OK);
    // With the gate still shut the operation is unfinished when the harness drops its last
    // references. The handler call awaited below shows that the running work keeps the operation
    // going.
    h->object = nullptr;
    h->operation = nullptr;
    h->info = nullptr;
    h->Open();
    log.called.get_future().wait();
    EXPECT_EQ(log.status.load(), AsyncStatus::Completed);
    EXPECT_EQ(h->work().runs, 1);
}

// What a finished operation still holds (its result) counts on its own: the operation itself
// keeps its owner's module only until it ends, and lets go of the work before that.
TEST(AsyncOperationLifetime, CountsInItsOwnerUntilItEndsAndReleasesTheWorkBeforeThat) {
    // Declared before the harness so that it is destroyed after it, since the operation counts
    // itself in this counter.
    pabi::ModuleCounter owner{0};
    Harness h(pabi::S_OK, box_value(1), pabi::IID_IInspectable, &owner);
    EXPECT_GE(Platform::impl::ModuleCount(&owner), 1);
    h.Open();
    h.Projected().get();
    // The count was recorded at the moment the work was released. Above zero, it shows that the
    // owner's module was still held while the work's own code was being left.
    EXPECT_GT(h.work().ownerCountAtRelease, 0);
    EXPECT_EQ(Platform::impl::ModuleCount(&owner), 0) << "ended, though still held";
}

namespace {

// A queued call that runs a function of the test's.
class Call final : public Platform::impl::UnknownImplements<Call, pabi::IWorkItem> {
public:
    explicit Call(std::function<void()> body) : m_body(std::move(body)) {}
    // Being noexcept, it ends the process if the body throws, so bodies must not let an exception
    // out.
    void Invoke() noexcept override { m_body(); }

private:
    std::function<void()> m_body;
};

}  // namespace

// A cancel that came after the work began: the status reads Canceled, but waiters and watchers
// learn of the real end, any number of them, and the handler slot stays free.
TEST(AsyncOperationEnd, WaitersAndWatchersSeeTheRealEndAndLeaveTheHandlerFree) {
    Harness h;
    h.WaitBegan();
    ASSERT_EQ(h.info->Cancel(), pabi::S_OK);
    auto end = h.object.try_as<pabi::IAsyncEnd>();
    ASSERT_TRUE(end);
    // Starts as true so that the expected false must have been written by the call.
    bool ended = true;
    EXPECT_EQ(end->get_HasEnded(&ended), pabi::S_OK);
    EXPECT_FALSE(ended) << "Canceled is only the pending request";
    std::atomic<int> told{0};
    for (int i = 0; i < 2; ++i) {
        // attach takes over the reference that new created. The local pointer is gone at the end
        // of each round, so the operation has to keep the watcher alive until it is told.
        auto watcher = com_ptr<pabi::IWorkItem>::attach(new Call([&] { ++told; }));
        EXPECT_EQ(end->WhenEnded(watcher.get()), pabi::S_OK);
    }
    // The loop that follows waits until a thread is counted as waiting. Opening the gate earlier
    // could let WaitForEnd find the operation already ended and return without ever blocking.
    std::thread waiter([&] { EXPECT_EQ(end->WaitForEnd(), pabi::S_OK); });
    while (pabi::PlatformAsyncWaitingThreads() == 0) std::this_thread::yield();
    EXPECT_EQ(told, 0);
    h.Open();
    waiter.join();
    EXPECT_EQ(h.Status(), AsyncStatus::Completed);
    EXPECT_EQ(end->get_HasEnded(&ended), pabi::S_OK);
    EXPECT_TRUE(ended);
    pabi::PlatformSchedulerDrain();  // the watchers are told right after the waiters wake
    EXPECT_EQ(told, 2);
    auto late = com_ptr<pabi::IWorkItem>::attach(new Call([&] { ++told; }));
    EXPECT_EQ(end->WhenEnded(late.get()), pabi::S_OK);
    EXPECT_EQ(told, 3) << "registered after the end: called at once";
    HandlerLog log;
    // Accepted although two watchers and a waiter were registered: they do not use the single
    // handler slot. The handler runs at once, as the operation has ended.
    EXPECT_EQ(h.Watch(log), pabi::S_OK);
    EXPECT_EQ(log.status.load(), AsyncStatus::Completed);
    EXPECT_EQ(h.info->Close(), pabi::S_OK);
    EXPECT_EQ(end->WaitForEnd(), pabi::E_ILLEGAL_METHOD_CALL);
}

TEST(AsyncOperationIdentity, AnswersItsInterfacesAndDistinctIds) {
    const pabi::GUID closableResult = pabi::DeriveIid(pabi::IID_IAsyncOperation_generic, pabi::IID_IClosable);
    Harness a(pabi::S_OK, box_value(1), pabi::IID_IClosable);
    Harness b;
    EXPECT_EQ(Object(a.object).RuntimeClassName(), u"Platform.AsyncOperation");
    EXPECT_TRUE(a.object.try_as<pabi::IWeakReferenceSource>());
    com_ptr<pabi::IUnknown> other;
    EXPECT_EQ(a.object->QueryInterface(pabi::iid_v<OperationAbi>, other.put_void()), pabi::E_NOINTERFACE)
        << "an operation of one result type does not pass for another";
    // GetIids allocates the array and the caller frees it with PlatformFree. The count is asserted
    // first because the indexes 0 to 3 below rely on it. IWeakReferenceSource is answered above
    // but is not in this list.
    uint32_t count = 0;
    pabi::GUID* iids = nullptr;
    ASSERT_EQ(a.object->GetIids(&count, &iids), pabi::S_OK);
    ASSERT_EQ(count, 4u);
    EXPECT_TRUE(iids[0] == closableResult);
    EXPECT_TRUE(iids[1] == pabi::IID_IAsyncInfo);
    EXPECT_TRUE(iids[2] == pabi::IID_IAsyncEnd);
    EXPECT_TRUE(iids[3] == pabi::IID_IAsyncProgressSource);
    pabi::PlatformFree(iids);
    uint32_t idA = 0, idB = 0;
    EXPECT_EQ(a.info->get_Id(&idA), pabi::S_OK);
    EXPECT_EQ(b.info->get_Id(&idB), pabi::S_OK);
    EXPECT_NE(idA, 0u);
    // Ids grow in order of creation: a was made before b, so b must have the larger one.
    EXPECT_GT(idB, idA);
}

TEST(AsyncOperationCreate, RefusesMissingArguments) {
    pabi::GUID iid = pabi::IID_IInspectable;
    com_ptr<pabi::IInspectable> made;
    // The work is the missing argument. The owner after it is null as well, but that is allowed,
    // as the harness leaves it null by default.
    EXPECT_EQ(pabi::PlatformCreateAsyncOperation(&iid, nullptr, nullptr, made.put()), pabi::E_POINTER);
    EXPECT_FALSE(made);
}
