// A stored class, new states of it and a fixture with its database for the asynchronous tests.
#pragma once

#include <string>

#include "MorvaneData/Storage.h"
#include "Platform/abi_async.h"
#include "support/EngineFixture.h"

namespace MorvaneTest {

// Item: Id (auto-increment key), Name.
inline MorvaneData::Storage::MetadataClass ItemClass() {
    MorvaneData::Storage::MetadataClass item(u"Item");
    item.AddMember(u"System.Int64", u"Id", false, true, false).IsAutoIncrement(true);
    item.AddMember(u"System.String", u"Name", true, false, false);
    return item;
}

inline MorvaneData::Storage::PersistentState NewItem(const MorvaneData::Storage::MetadataClass& item, const std::string& name) {
    MorvaneData::Storage::PersistentState state(item);
    state.AddValue(1, false, Platform::box_value(Platform::String::FromUtf8(name)));
    state.Status(MorvaneData::Storage::PersistentStatus::New);
    return state;
}

// A database in the local folder with the Item table made.
inline MorvaneData::Storage::Database ItemDatabase(const char16_t* name, const MorvaneData::Storage::MetadataClass& item) {
    auto db = MorvaneData::Storage::Database::Create(name, MorvaneData::Storage::DatabaseLocation::Local);
    db.MetadataClasses().Append(item);
    db.UpdateSchema();
    return db;
}

// A test with a fresh application folder holding the "items" database with the Item table; the
// database is closed and the worker pool drained afterwards, so that no work of one test runs
// into the next.
class ItemDatabaseTest : public AppDataTest {
protected:
    void SetUp() override {
        AppDataTest::SetUp();
        item = ItemClass();
        db = ItemDatabase(u"items", item);
    }
    void TearDown() override {
        if (db) db.Close();
        Platform::abi::PlatformSchedulerDrain();
        AppDataTest::TearDown();
    }

    MorvaneData::Storage::MetadataClass item{nullptr};
    MorvaneData::Storage::Database db{nullptr};
};

}  // namespace MorvaneTest
