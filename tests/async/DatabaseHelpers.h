// A stored class and new states of it for the asynchronous tests.
#pragma once

#include <string>

#include "MorvaneData/Storage.h"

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

}  // namespace MorvaneTest
