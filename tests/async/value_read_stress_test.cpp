// Values read by four threads while a fifth replaces them, both ways an application can: a new
// value put into a row's vector (SetAt) and a new box put into a value (Value). The readers take
// the values without locks (a row's unmodified vector, a value's box word), so every replaced
// object must outlive the readers that may still be taking it: under AddressSanitizer a freed
// box or value read is reported, under ThreadSanitizer an unordered one. The rows are read again
// now and then, so that vectors keep leaving their unmodified state while they are being read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "async/DatabaseHelpers.h"
#include "support/EngineFixture.h"
#include "support/Watchdog.h"

using namespace MorvaneData::Storage;
using Platform::box_value;
using Platform::String;
using Platform::Vector;

namespace {

constexpr int kRows = 64;
constexpr int kReaders = 4;
// How long the threads run into one another: a stress loop, not a measure of anything.
constexpr auto kDuration = std::chrono::seconds(10);

// The rows read now, handed to the readers a copy at a time.
class CurrentRows {
public:
    void Set(Vector<PersistentState> rows) {
        std::lock_guard guard(m_lock);
        m_rows = std::move(rows);
    }
    Vector<PersistentState> Get() const {
        std::lock_guard guard(m_lock);
        return m_rows;
    }

private:
    mutable std::mutex m_lock;
    Vector<PersistentState> m_rows{nullptr};
};

// Whether text is one the test ever stored: an original name or a replacement.
bool Known(const String& text) {
    std::string utf8 = text.ToUtf8();
    return utf8.rfind("name ", 0) == 0 || utf8.rfind("set ", 0) == 0 || utf8.rfind("put ", 0) == 0;
}

class ValueReadStress : public MorvaneTest::ItemDatabaseTest {};

}  // namespace

TEST_F(ValueReadStress, ReadersNeverTakeAReplacedValueOrBox) {
    MorvaneTest::Watchdog watchdog("ValueReadStress", std::chrono::seconds(180));
    auto states = Vector<PersistentState>::Make();
    for (int i = 0; i < kRows; ++i) states.Append(MorvaneTest::NewItem(item, "name " + std::to_string(i)));
    ASSERT_FALSE(db.SaveChanges(states).HasError());
    auto readRows = [&] {
        ResultInfo read = db.ReadData(u"select * from Item", item);
        EXPECT_FALSE(read.HasError());
        return read.Data();
    };
    CurrentRows current;
    current.Set(readRows());
    MetadataMember name = item.Members().GetAt(1);

    std::latch start(kReaders + 1);
    std::atomic<bool> stop{false};
    std::atomic<int> unknown{0};
    std::atomic<long> taken{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            start.arrive_and_wait();
            long mine = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                Vector<PersistentState> rows = current.Get();
                for (uint32_t i = 0; i < rows.Size(); ++i) {
                    Vector<PersistentValue> values = rows.GetAt(i).Values();
                    if (values.Size() != 2) unknown.fetch_add(1);
                    if (!Known(Platform::unbox_value<String>(values.GetAt(1).Value()))) unknown.fetch_add(1);
                    ++mine;
                }
            }
            taken.fetch_add(mine);
        });
    }

    start.arrive_and_wait();
    auto end = std::chrono::steady_clock::now() + kDuration;
    for (int pass = 0; std::chrono::steady_clock::now() < end; ++pass) {
        Vector<PersistentState> rows = current.Get();
        for (uint32_t i = 0; i < rows.Size(); ++i) {
            Vector<PersistentValue> values = rows.GetAt(i).Values();
            std::string text = std::to_string(pass) + "/" + std::to_string(i);
            // Half the rows first get a new box in their read value, the others a new value.
            if ((i + static_cast<uint32_t>(pass)) % 2 == 0) values.GetAt(1).Value(box_value(String::FromUtf8("put " + text)));
            else values.SetAt(1, PersistentValue(name, false, box_value(String::FromUtf8("set " + text))));
        }
        if (pass % 4 == 3) current.Set(readRows());
    }
    stop.store(true);
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(unknown.load(), 0);
    EXPECT_GT(taken.load(), 0);
}
