// A work object the test controls: Run reports that it began, waits until the test opens its
// gate, then returns the outcome it was given.
#pragma once

#include <atomic>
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
