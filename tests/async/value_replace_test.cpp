// A value of a state replaced by the application while an asynchronous save of that state runs:
// the save writes the old or the new box, never a freed one. The replacement is forced into the
// worst moment (after the save has read the state's values, before it binds them) through the
// save's test hook, and the box replaced is referenced by nothing but the value, so a save
// that only borrowed it would read freed memory (which AddressSanitizer reports).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneData/Storage.h"
#include "engine/Database.h"
#include "engine/Save.h"
#include "metadata/MetadataClass.h"
#include "records/PersistentState.h"
#include "support/EngineFixture.h"
#include "support/TempFolder.h"

using namespace MorvaneData::Storage;
using Platform::box_value;
using Platform::com_ptr;
using Platform::String;
namespace pabi = Platform::abi;
namespace sabi = MorvaneData::Storage::abi;

namespace {

constexpr int kStates = 300;
uint32_t g_replacedIndex = 0;  // the position of the value the hook replaces

// Replaces the value at g_replacedIndex with a new box, dropping the only reference to the old.
void ReplaceValue(impl::PersistentState& state) {
    com_ptr<sabi::IPersistentValue> value;
    ASSERT_EQ(state.Values()->GetAt(g_replacedIndex, value.put()), pabi::S_OK);
    ASSERT_EQ(value->put_Value(box_value(u"replaced").abi()), pabi::S_OK);
}

class ValueReplacedDuringSave : public ::testing::Test {
protected:
    void SetUp() override {
        db = Database(com_ptr<sabi::IDatabase>(impl::Database::Create(String::FromUtf8(File()), sabi::DatabaseLocation::FullPath)));
        item = MetadataClass(com_ptr<sabi::IMetadataClass>(com_ptr<impl::MetadataClass>::attach(new impl::MetadataClass(String(u"Item")))));
        item.AddMember(u"System.Int64", u"Id", false, true, false).IsAutoIncrement(true);
        item.AddMember(u"System.String", u"Name", true, false, false);
        db.MetadataClasses().Append(item);
        ASSERT_EQ(db.UpdateSchema().ErrorCode(), 0);
    }
    void TearDown() override {
        impl::TEST_valuesRead.store(nullptr);
        db.Close();
        pabi::PlatformSchedulerDrain();
    }

    std::string File() const { return folder / "store.db3"; }

    // Saves states asynchronously with the hook replacing one value of each.
    ResultInfo SaveReplacing(const Vector<PersistentState>& states, uint32_t index) {
        g_replacedIndex = index;
        impl::TEST_valuesRead.store(&ReplaceValue);
        ResultInfo result = db.SaveChangesAsync(states).get();
        impl::TEST_valuesRead.store(nullptr);
        return result;
    }

    std::vector<std::vector<std::string>> Names() const { return MorvaneTest::RawReader(File()).Rows("select Name from Item order by Id"); }

    MorvaneTest::TempFolder folder;
    Database db{nullptr};
    MetadataClass item{nullptr};
};

}  // namespace

TEST_F(ValueReplacedDuringSave, InsertsAndUpdatesWriteTheBoxTheyRead) {
    auto states = Vector<PersistentState>::Make();
    for (int i = 0; i < kStates; ++i) {
        PersistentState state(
            com_ptr<sabi::IPersistentState>(com_ptr<impl::PersistentState>::attach(new impl::PersistentState(item.abi()))));
        state.AddValue(1, false, box_value(String::FromUtf8("old " + std::to_string(i))));
        state.Status(PersistentStatus::New);
        states.Append(state);
    }
    ResultInfo inserted = SaveReplacing(states, 0);
    ASSERT_FALSE(inserted.HasError()) << inserted.ErrorMessage().ToUtf8();
    auto names = Names();
    ASSERT_EQ(names.size(), static_cast<size_t>(kStates));
    for (int i = 0; i < kStates; ++i) EXPECT_EQ(names[i][0], "t:old " + std::to_string(i));

    // The same rows as Modified states: the key first, then the text the hook replaces.
    auto modified = Vector<PersistentState>::Make();
    for (int i = 0; i < kStates; ++i) {
        PersistentState state(
            com_ptr<sabi::IPersistentState>(com_ptr<impl::PersistentState>::attach(new impl::PersistentState(item.abi()))));
        state.AddValue(0, false, box_value(int64_t{states.GetAt(static_cast<uint32_t>(i)).Id()}));
        state.AddValue(1, false, box_value(String::FromUtf8("updated " + std::to_string(i))));
        state.Status(PersistentStatus::Modified);
        modified.Append(state);
    }
    ResultInfo updated = SaveReplacing(modified, 1);
    ASSERT_FALSE(updated.HasError()) << updated.ErrorMessage().ToUtf8();
    names = Names();
    ASSERT_EQ(names.size(), static_cast<size_t>(kStates));
    for (int i = 0; i < kStates; ++i) EXPECT_EQ(names[i][0], "t:updated " + std::to_string(i));
}
