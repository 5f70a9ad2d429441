// Saves rows and reads them back through an installed library, with the typed records and the
// generic API both.
#include <cstdio>
#include <string>
#include <vector>

#include "MorvaneData/Typed.h"

using namespace MorvaneData::Storage;

struct Item {
    int64_t Id = 0;
    std::string Name;
};

int main(int argc, char** argv) {
    // Exit code 2 means that no folder was given, 1 that saving or reading failed, and 0 that the
    // row came back.
    if (argc < 2) return 2;
    Database db = Database::Create(Platform::String::FromUtf8(std::string(argv[1]) + "/consumer.db3"), DatabaseLocation::FullPath);
    db.AutoUpdateSchema(true);
    const Table<Item> items(u"Item", AutoKey(&Item::Id, u"Id"), Column(&Item::Name, u"Name"));
    std::vector<Item> added{{0, "installed"}};
    ResultInfo saved = items.Insert(db, added);
    // The key is read from added after Insert, so finding exactly one row also shows that the
    // vector's Id matches the stored row.
    ResultInfo read = db.ReadData(u"select * from Item where Id = ?", Vector<Object>::Of(added[0].Id));
    if (saved.HasError() || read.HasError() || read.Data().Size() != 1) {
        // A failed save is reported before a failed read.
        std::printf("consumer failed: %s\n", (saved.HasError() ? saved : read).ErrorSource().ToUtf8().c_str());
        return 1;
    }
    std::printf("consumer read: %s\n", read.Data().GetAt(0).Get<std::string>(u"Name")->c_str());
    return 0;
}
