// Progress of an operation: how the work's reports are spaced and handed to the handler, the
// last call before the completion handler, and what the handler may do. The spacing runs on a
// clock the test sets, so nothing here waits for time to pass.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "FakeWork.h"
#include "Platform/Platform.h"
#include "support/Hresult.h"

using namespace Platform;
using MorvaneTest::ScriptedWork;
namespace pabi = Platform::abi;

namespace {

std::atomic<uint64_t> g_now{0};
uint64_t TestClock() { return g_now.load(); }

// One progress call, with the clock when it came.
struct Call {
    uint64_t done;
    uint64_t total;
    uint64_t at;
};

// What the handlers saw, in order: progress calls, and the completion handler's place after them.
struct Log {
    std::mutex mutex;
    std::vector<Call> calls;
    size_t callsBeforeCompletion = SIZE_MAX;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::promise<AsyncStatus> completed;
};

// An operation object answering IAsyncOperation only.
struct Bare final : impl::UnknownImplements<Bare, pabi::IAsyncOperation<pabi::IInspectable*>> {
    pabi::HRESULT GetIids(uint32_t*, pabi::GUID**) noexcept override { return pabi::E_NOTIMPL; }
    pabi::HRESULT GetRuntimeClassName(pabi::HSTRING*) noexcept override { return pabi::E_NOTIMPL; }
    pabi::HRESULT GetTrustLevel(pabi::TrustLevel*) noexcept override { return pabi::E_NOTIMPL; }
    pabi::HRESULT put_Completed(pabi::AsyncOperationCompletedHandler<pabi::IInspectable*>*) noexcept override { return pabi::E_NOTIMPL; }
    pabi::HRESULT get_Completed(pabi::AsyncOperationCompletedHandler<pabi::IInspectable*>**) noexcept override { return pabi::E_NOTIMPL; }
    pabi::HRESULT GetResults(pabi::IInspectable**) noexcept override { return pabi::E_NOTIMPL; }
};

class ProgressTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 1000;
        pabi::PlatformSetProgressClock(&TestClock);
    }
    void TearDown() override { pabi::PlatformSetProgressClock(nullptr); }

    // Starts script as the operation's work, with the log's handlers set before it runs.
    AsyncOperation<Object> Start(ScriptedWork::Script script) {
        m_gate = std::promise<void>();
        auto* work = new ScriptedWork(m_gate.get_future().share(), std::move(script));
        AsyncOperation<Object> op(MorvaneTest::StartScripted(work));
        op.Progress([this](uint64_t done, uint64_t total) { Record(done, total); });
        op.Completed([this](const AsyncOperation<Object>&, AsyncStatus status) {
            {
                std::lock_guard lock(log.mutex);
                log.callsBeforeCompletion = log.calls.size();
            }
            log.completed.set_value(status);
        });
        return op;
    }
    void Go() { m_gate.set_value(); }
    AsyncStatus End() { return log.completed.get_future().get(); }

    void Record(uint64_t done, uint64_t total) {
        if (log.inside.fetch_add(1) != 0) log.overlapped = true;
        {
            std::lock_guard lock(log.mutex);
            log.calls.push_back({done, total, g_now.load()});
        }
        log.inside.fetch_sub(1);
    }

    // The rules every sequence of calls keeps: done never goes back, calls are 50 ms and 1 % of
    // total apart (the last may come sooner: it carries the final figures), none overlaps, and
    // all come before the completion handler.
    void ExpectSpaced(uint64_t finalDone) {
        ASSERT_FALSE(log.calls.empty());
        EXPECT_FALSE(log.overlapped);
        EXPECT_EQ(log.callsBeforeCompletion, log.calls.size()) << "no progress after the completion handler";
        EXPECT_EQ(log.calls.back().done, finalDone);
        for (size_t i = 1; i < log.calls.size(); ++i) {
            const Call& before = log.calls[i - 1];
            const Call& call = log.calls[i];
            EXPECT_GE(call.done, before.done);
            if (i + 1 == log.calls.size()) continue;
            EXPECT_GE(call.at - before.at, 50u) << "call " << i;
            uint64_t step = call.total == 0 ? 1 : std::max<uint64_t>(1, call.total / 100);
            EXPECT_GE(call.done - before.done, step) << "call " << i;
        }
    }

    Log log;

private:
    std::promise<void> m_gate;
};

pabi::HRESULT Succeed(pabi::IUnknown** result) {
    Object answer = box_value(1);
    answer.abi()->AddRef();
    *result = answer.abi();
    return pabi::S_OK;
}

}  // namespace

// Reports of every unit, one millisecond apart, by the size of the whole (0: not known).
TEST_F(ProgressTest, ReportsAreSpacedByTimeAndByShareOfTheTotal) {
    struct Case {
        uint64_t total;
        uint64_t units;
        uint64_t msPerUnit;
        size_t calls;  // the first, one per spacing, and the last
    };
    const Case cases[] = {
        {1000, 1000, 1, 21},   // 50 ms pass before 1 % does: every 50 units
        {100000, 5000, 1, 6},  // 1 % (1000 units) takes 1000 ms: every 1000 units
        {0, 500, 10, 101},     // not known: every 50 ms (5 units) while done grows
        {10, 10, 100, 11},     // few units: every unit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        log.calls.clear();
        log.completed = {};
        AsyncOperation<Object> op = Start([&](pabi::IAsyncWorkContext* context, pabi::IUnknown** result) {
            for (uint64_t done = 0; done <= c.units; ++done) {
                if (done > 0) g_now += c.msPerUnit;
                context->ReportProgress(done, c.total);
            }
            return Succeed(result);
        });
        Go();
        EXPECT_EQ(End(), AsyncStatus::Completed);
        ExpectSpaced(c.units);
        EXPECT_EQ(log.calls.size(), c.calls);
    }
}

// Reports that the spacing held back: the last figures reach the handler before the completion
// handler, from the operation when the work did not flush them itself, once only.
TEST_F(ProgressTest, TheLastFiguresComeBeforeTheCompletionHandler) {
    for (bool workFlushes : {false, true}) {
        SCOPED_TRACE(workFlushes);
        log.calls.clear();
        log.completed = {};
        std::atomic<size_t> callsAtFlush{0};
        AsyncOperation<Object> op = Start([&](pabi::IAsyncWorkContext* context, pabi::IUnknown** result) {
            context->ReportProgress(0, 10);
            context->ReportProgress(3, 10);  // held back: no time has passed
            if (workFlushes) {
                context->FlushProgress();
                callsAtFlush = log.calls.size();
                context->FlushProgress();  // nothing new to hand over
            }
            return Succeed(result);
        });
        Go();
        EXPECT_EQ(End(), AsyncStatus::Completed);
        ASSERT_EQ(log.calls.size(), 2u);
        EXPECT_EQ(log.calls[1].done, 3u);
        if (workFlushes) {
            EXPECT_EQ(callsAtFlush.load(), 2u) << "the work's flush hands them over inside the work";
        }
        ExpectSpaced(3);
    }
}

// The handler may cancel: the work sees it at its next look and ends Canceled, and the handler
// gets the final figures all the same. A failure out of the handler changes nothing.
TEST_F(ProgressTest, TheHandlerMayCancelAndItsFailuresAreIgnored) {
    std::atomic<uint64_t> stoppedAt{0};
    constexpr uint64_t kCancelAt = 4;
    AsyncOperation<Object> op;
    std::promise<void> gate;
    auto* work = new ScriptedWork(gate.get_future().share(), [&](pabi::IAsyncWorkContext* context, pabi::IUnknown** result) {
        for (uint64_t done = 0; done < 10; ++done) {
            g_now += 100;
            context->ReportProgress(done, 10);
            if (MorvaneTest::CancelRequested(context)) {
                stoppedAt = done;
                return pabi::E_ASYNC_WORK_CANCELED;
            }
        }
        return Succeed(result);
    });
    op = AsyncOperation<Object>(MorvaneTest::StartScripted(work));
    std::vector<uint64_t> seen;
    op.Progress([&](const AsyncOperation<Object>& self, uint64_t done, uint64_t) {
        seen.push_back(done);
        if (done == kCancelAt) self.Cancel();
        throw HResultError(pabi::E_FAIL, String(u"a failing handler"));
    });
    std::promise<AsyncStatus> completed;
    op.Completed([&](const AsyncOperation<Object>&, AsyncStatus status) { completed.set_value(status); });
    gate.set_value();
    EXPECT_EQ(completed.get_future().get(), AsyncStatus::Canceled);
    EXPECT_EQ(stoppedAt.load(), 4u) << "the cancel is seen at the work's next look";
    EXPECT_EQ(seen, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(op.Status(), AsyncStatus::Canceled);
}

// After the end no call comes and a new handler is taken without complaint; an operation that
// reports no progress refuses a handler.
TEST_F(ProgressTest, AfterTheEndAndWithoutTheInterface) {
    pabi::IAsyncWorkContext* kept = nullptr;
    AsyncOperation<Object> op = Start([&](pabi::IAsyncWorkContext* context, pabi::IUnknown** result) {
        context->AddRef();
        kept = context;
        return Succeed(result);
    });
    Go();
    EXPECT_EQ(End(), AsyncStatus::Completed);
    op.Progress([&](uint64_t done, uint64_t total) { Record(done, total); });
    // A work that keeps its context past Run reaches nothing with it.
    g_now += 1000;
    EXPECT_EQ(kept->ReportProgress(5, 5), pabi::S_OK);
    EXPECT_EQ(kept->FlushProgress(), pabi::S_OK);
    EXPECT_TRUE(log.calls.empty());
    EXPECT_FALSE(MorvaneTest::CancelRequested(kept));
    EXPECT_FALSE(MorvaneTest::BeginCommit(kept));
    kept->Release();

    // The operation handle over an object answering only IAsyncOperation.
    AsyncOperation<Object> bare(com_ptr<pabi::IAsyncOperation<pabi::IInspectable*>>::attach(new Bare()));
    EXPECT_HRESULT(pabi::E_NOINTERFACE, bare.Progress([](uint64_t, uint64_t) {}));
}
