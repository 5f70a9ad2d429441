// Quick start: describe a stored class, create its table, save, read, update, see a
// conflict, delete. Run it twice: the data persists in the application's local folder.
#include <cstdio>

#include "MorvaneData/Storage.h"

using namespace MorvaneData::Storage;
using Platform::box_value;
using Platform::unbox_value;

static void Check(const ResultInfo& r, const char* what) {
    if (r.HasError())
        std::printf("%s failed: %d %s | %s\n", what, r.ErrorCode(), r.ErrorSource().ToUtf8().c_str(), r.ErrorMessage().ToUtf8().c_str());
}

int main() {
    Platform::ApplicationData::Initialize(u"com.example.QuickStart");
    Database db = Database::Create(u"people", DatabaseLocation::Local);
    std::printf("database file: %s\n", db.Path().ToUtf8().c_str());

    MetadataClass person(u"Person");
    person.AddMember(u"System.Int64", u"Id", false, true, false).IsAutoIncrement(true);
    person.AddMember(u"System.String", u"Title", true, false, false);
    person.AddMember(u"System.Int32", u"Age", false, false, false);
    person.AddMember(u"System.Int32", u"Version", false, false, true);  // optimistic concurrency
    db.MetadataClasses().Append(person);
    Check(db.UpdateSchema(), "UpdateSchema");

    // New objects: values in member order, without the auto-increment key.
    auto states = Vector<PersistentState>::Make();
    for (auto [title, age] : {std::pair{u"Ada", 36}, std::pair{u"Grace", 45}}) {
        PersistentState state(person);
        state.AddValue(1, false, box_value(title));
        state.AddValue(2, false, box_value(age));
        state.AddValue(3, false, box_value(1));
        state.Status(PersistentStatus::New);
        states.Append(state);
    }
    Check(db.SaveChanges(states), "SaveChanges");
    std::printf("inserted ids %d and %d\n", states.GetAt(0).Id(), states.GetAt(1).Id());

    // Read back with a positional parameter.
    ResultInfo read = db.ReadData(u"select * from Person where Age > ? order by Id", Vector<Object>::Make({box_value(40)}), person);
    Check(read, "ReadData");
    for (PersistentState row : read.Data())
        std::printf("read: Id=%lld Title=%s Age=%d Version=%d\n",
                    static_cast<long long>(unbox_value<int64_t>(row.Values().GetAt(0).Value())),
                    unbox_value<Platform::String>(row.Values().GetAt(1).Value()).ToUtf8().c_str(),
                    unbox_value<int32_t>(row.Values().GetAt(2).Value()), unbox_value<int32_t>(row.Values().GetAt(3).Value()));

    // Modify one: the save checks the version it was read with and writes version + 1.
    PersistentState grace = read.Data().GetAt(0);
    grace.Values().GetAt(2).Value(box_value(46));
    grace.Status(PersistentStatus::Modified);
    Check(db.SaveChanges(Vector<PersistentState>::Make({grace})), "SaveChanges (update)");
    std::printf("updated Grace's age\n");

    // Saving the same, now stale, state again is a conflict (code 23), and nothing is written.
    ResultInfo stale = db.SaveChanges(Vector<PersistentState>::Make({grace}));
    std::printf("stale save: code %d: %s\n", stale.ErrorCode(), stale.ErrorSource().ToUtf8().c_str());

    // Delete it.
    grace.Status(PersistentStatus::Deleted);
    Check(db.SaveChanges(Vector<PersistentState>::Make({grace})), "SaveChanges (delete)");
    ResultInfo count = db.ReadData(u"select count(*) as Rows from Person");
    std::printf("rows left: %d\n", unbox_value<int32_t>(count.Data().GetAt(0).Values().GetAt(0).Value()));
    db.Close();
    return 0;
}
