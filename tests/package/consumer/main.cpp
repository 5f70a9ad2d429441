// Saves a row and reads it back through an installed library.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "MorvaneData/Storage.h"

using namespace MorvaneData::Storage;

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    Database db = Database::Create(Platform::String::FromUtf8(std::string(argv[1]) + "/consumer.db3"), DatabaseLocation::FullPath);
    MetadataClass item(u"Item");
    item.AddMember(u"System.Int64", u"Id", false, true, false).IsAutoIncrement(true);
    item.AddMember(u"System.String", u"Name", true, false, false);
    db.AutoUpdateSchema(true);
    PersistentState state(item);
    state.AddValue(1, false, Platform::box_value(u"installed"));
    state.Status(PersistentStatus::New);
    ResultInfo saved = db.SaveChanges(Vector<PersistentState>::Make({state}));
    ResultInfo read = db.ReadData(u"select * from Item", item);
    if (saved.HasError() || read.HasError() || read.Data().Size() != 1) {
        std::printf("consumer failed: %s\n", (saved.HasError() ? saved : read).ErrorSource().ToUtf8().c_str());
        return 1;
    }
    std::printf("consumer read: %s\n", Platform::unbox_value<Platform::String>(read.Data().GetAt(0).Values().GetAt(1).Value()).ToUtf8().c_str());
    return 0;
}
