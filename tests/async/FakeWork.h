// A work object the test controls: Run reports that it began, waits until the test opens its
// gate, then returns the outcome it was given.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>

#include "Platform/Platform.h"

namespace MorvaneTest {

class FakeWork final : public Platform::abi::IAsyncWork {
public:
    // outcome S_OK: Run returns result (which may be null). A failure: Run leaves message in the
    // thread's error information and returns the code.
    struct Watch {
        std::atomic<int> runs{0};
        std::atomic<bool> released{false};
        std::atomic<long> ownerCountAtRelease{-1};
    };

    FakeWork(std::shared_ptr<Watch> watch, std::shared_future<void> gate, Platform::abi::HRESULT outcome, Platform::Object result,
             Platform::abi::ModuleCounter* owner = nullptr)
        : m_watch(std::move(watch)), m_gate(std::move(gate)), m_outcome(outcome), m_result(std::move(result)), m_owner(owner) {}

    Platform::abi::HRESULT QueryInterface(const Platform::abi::GUID& iid, void** out) noexcept override {
        if (iid == Platform::abi::IID_IUnknown || iid == Platform::abi::IID_IAsyncWork) {
            AddRef();
            *out = this;
            return Platform::abi::S_OK;
        }
        *out = nullptr;
        return Platform::abi::E_NOINTERFACE;
    }
    uint32_t AddRef() noexcept override { return ++m_refs; }
    uint32_t Release() noexcept override {
        uint32_t left = --m_refs;
        if (left == 0) {
            m_watch->ownerCountAtRelease = Platform::impl::ModuleCount(m_owner);
            m_watch->released = true;
            delete this;
        }
        return left;
    }

    Platform::abi::HRESULT Run(Platform::abi::IUnknown** result) noexcept override {
        m_started.set_value();
        m_gate.wait();
        ++m_watch->runs;
        if (Platform::abi::Failed(m_outcome)) {
            Platform::abi::PlatformSetErrorInfo(m_outcome, Platform::String(u"the work failed").get());
            return m_outcome;
        }
        if (m_result) m_result.abi()->AddRef();
        *result = m_result.abi();
        return Platform::abi::S_OK;
    }

    std::future<void> Started() { return m_started.get_future(); }

private:
    ~FakeWork() = default;

    std::atomic<uint32_t> m_refs{1};
    std::shared_ptr<Watch> m_watch;  // the test may be gone before the work
    std::shared_future<void> m_gate;
    Platform::abi::HRESULT m_outcome;
    Platform::Object m_result;
    Platform::abi::ModuleCounter* m_owner;
    std::promise<void> m_started;
};

}  // namespace MorvaneTest

namespace MorvaneTest {

// A work object that can learn of a cancel and report progress (IAsyncWork2): Run reports that
// it began (after running before, when given), waits until the test opens its gate, then runs
// script with the context it was given.
class ScriptedWork final : public Platform::abi::IAsyncWork, public Platform::abi::IAsyncWork2 {
public:
    using Script = std::function<Platform::abi::HRESULT(Platform::abi::IAsyncWorkContext*, Platform::abi::IUnknown**)>;
    using Before = std::function<void(Platform::abi::IAsyncWorkContext*)>;
    ScriptedWork(std::shared_future<void> gate, Script script, Before before = nullptr)
        : m_gate(std::move(gate)), m_script(std::move(script)), m_before(std::move(before)) {}

    Platform::abi::HRESULT QueryInterface(const Platform::abi::GUID& iid, void** out) noexcept override {
        if (iid == Platform::abi::IID_IUnknown || iid == Platform::abi::IID_IAsyncWork)
            *out = static_cast<Platform::abi::IAsyncWork*>(this);
        else if (iid == Platform::abi::IID_IAsyncWork2) *out = static_cast<Platform::abi::IAsyncWork2*>(this);
        else {
            *out = nullptr;
            return Platform::abi::E_NOINTERFACE;
        }
        AddRef();
        return Platform::abi::S_OK;
    }
    uint32_t AddRef() noexcept override { return ++m_refs; }
    uint32_t Release() noexcept override {
        uint32_t left = --m_refs;
        if (left == 0) delete this;
        return left;
    }

    // Never called: the operation runs the work through IAsyncWork2.
    Platform::abi::HRESULT Run(Platform::abi::IUnknown**) noexcept override { return Platform::abi::E_NOTIMPL; }
    Platform::abi::HRESULT Run(Platform::abi::IAsyncWorkContext* context, Platform::abi::IUnknown** result) noexcept override {
        if (m_before) m_before(context);
        m_started.set_value();
        m_gate.wait();
        return m_script(context, result);
    }
    std::future<void> Started() { return m_started.get_future(); }
    Platform::abi::IAsyncWork* AsWork() noexcept { return this; }

private:
    ~ScriptedWork() = default;

    std::atomic<uint32_t> m_refs{1};
    std::shared_future<void> m_gate;
    Script m_script;
    Before m_before;
    std::promise<void> m_started;
};

// Makes an operation of IInspectable results over work (whose reference it takes).
inline Platform::com_ptr<Platform::abi::IAsyncOperation<Platform::abi::IInspectable*>> StartScripted(ScriptedWork* work) {
    Platform::abi::GUID iid = Platform::abi::IID_IInspectable;
    Platform::com_ptr<Platform::abi::IInspectable> made;
    Platform::CheckHResult(Platform::abi::PlatformCreateAsyncOperation(&iid, work->AsWork(), nullptr, made.put()));
    work->AsWork()->Release();
    return made.try_as<Platform::abi::IAsyncOperation<Platform::abi::IInspectable*>>();
}

// Whether a cancel is waiting, as the work sees it.
inline bool CancelRequested(Platform::abi::IAsyncWorkContext* context) {
    bool requested = false;
    context->get_CancelRequested(&requested);
    return requested;
}
// BeginCommit's answer.
inline bool BeginCommit(Platform::abi::IAsyncWorkContext* context) {
    bool mayCommit = false;
    context->BeginCommit(&mayCommit);
    return mayCommit;
}

}  // namespace MorvaneTest
