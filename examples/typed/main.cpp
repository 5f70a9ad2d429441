// Typed records: two notes inserted in one save, read back with a parameter, one updated, a stale copy refused.
#include <iostream>
#include <string>
#include <vector>

#include "MorvaneData/Typed.h"

using namespace MorvaneData::Storage;

struct Note {
    int64_t Id = 0;
    std::string Text;
    int32_t Version = 1;
};

int main() {
    Platform::ApplicationData::Initialize(u"com.example.Typed");
    Database db = Database::Create(u"notes", DatabaseLocation::Local);
    db.AutoUpdateSchema(true);
    const Table<Note> notes(u"Note", AutoKey(&Note::Id, u"Id"), Column(&Note::Text, u"Text"), Version(&Note::Version, u"Version"));
    std::vector<Note> added{{.Text = "buy milk"}, {.Text = "call Ada"}};
    notes.Insert(db, added);  // one transaction; the structs get their ids once it has committed
    auto [read, rows] = notes.Read(db, u"select * from Note where Id >= ? order by Id", added[0].Id);
    for (const Note& note : rows) std::cout << note.Id << ": " << note.Text << " (version " << note.Version << ")\n";
    rows[0].Text = "buy oat milk";
    std::cout << "update: code " << notes.Update(db, rows[0]).ErrorCode() << ", version now " << rows[0].Version << '\n';
    std::cout << "stale update: code " << notes.Update(db, added[0]).ErrorCode() << '\n';  // added[0] holds version 1: 23
}
