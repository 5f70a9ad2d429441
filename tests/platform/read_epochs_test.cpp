// Boxes retired by a writer while another thread reads: the platform's own wait on the writer's
// list for a batched release, but never more than the bound at a time, and none is left behind
// when the writer ends or frees unused modules; another implementation's box is released before
// its retirement returns. The boxes count in a module counter of the test's, so the count is the
// number of retired boxes not yet released.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "Platform/Platform.h"
#include "Platform/abi_component.h"
#include "Platform/abi_runtime.h"
#include "support/ForeignTextBox.h"

namespace {

namespace abi = Platform::abi;
using Platform::com_ptr;

// A thread that has read once and holds its read slot until the object goes, so that writers
// elsewhere cannot take themselves for the only reader.
class OtherReader {
public:
    OtherReader()
        : m_thread([this] {
              abi::PlatformReadEnter();
              abi::PlatformReadExit();
              m_ready.count_down();
              m_done.wait();
          }) {
        m_ready.wait();
    }
    ~OtherReader() {
        m_done.count_down();
        m_thread.join();
    }

private:
    std::latch m_ready{1};
    std::latch m_done{1};
    std::thread m_thread;
};

long Count(const abi::ModuleCounter& counter) { return std::atomic_ref<const long>(counter.count).load(); }

// A box counted in counter, its only reference handed to the retirement.
void RetireBox(abi::ModuleCounter& counter, int32_t value) {
    abi::BoxPayload payload{};
    payload.type = abi::TypeCode::Int32;
    payload.int32 = value;
    abi::IInspectable* box = nullptr;
    ASSERT_EQ(abi::PlatformCreateBox(&payload, &counter, &box), abi::S_OK);
    abi::PlatformRetireBox(box);
}

TEST(RetiredBoxes, NeverMoreThanTheBoundWaitAndFreeingModulesReleasesTheRest) {
    OtherReader reader;
    abi::ModuleCounter counter{0};
    const long bound = abi::kRetiredBoxesHeld;
    long most = 0;
    for (int i = 0; i < 3 * bound + 5; ++i) {
        RetireBox(counter, i);
        most = std::max(most, Count(counter));
    }
    EXPECT_LE(most, bound);
    EXPECT_GT(Count(counter), 0) << "with another reader, boxes wait to be released together";
    abi::PlatformFreeUnusedModules();
    EXPECT_EQ(Count(counter), 0);
}

TEST(RetiredBoxes, AThreadThatEndsReleasesWhatItRetired) {
    OtherReader reader;
    abi::ModuleCounter counter{0};
    std::thread writer([&] {
        for (int i = 0; i < 10; ++i) RetireBox(counter, i);
        EXPECT_EQ(Count(counter), 10);
    });
    writer.join();
    EXPECT_EQ(Count(counter), 0);
}

TEST(RetiredBoxes, AnotherImplementationsBoxIsReleasedBeforeRetirementReturns) {
    OtherReader reader;
    Platform::Object foreign = MorvaneTest::ForeignTextBox::Make(Platform::String(u"foreign"), nullptr);
    abi::IInspectable* box = foreign.abi();
    box->AddRef();
    abi::PlatformRetireBox(box);
    box->AddRef();
    EXPECT_EQ(box->Release(), 1u) << "its release may run any code: it is not kept for later";
}

}  // namespace
