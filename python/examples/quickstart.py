"""Quick start in Python: describe a stored class, create its table, save, read, update, see a
conflict, delete. The same file can be opened by a C++ application: the classes, results and
errors are the component's own. Run it twice: the notes persist in the application's folder
($XDG_DATA_HOME/com.example.Notes/LocalState/notes.db3)."""

import asyncio

import morvanedata_storage as storage
from morvanedata_storage import DatabaseLocation, PersistentStatus


def check(result, what):
    if result.has_error:
        print(f"{what} failed: {result.error_code} {result.error_source} | {result.error_message}")


def main():
    storage.initialize_application("com.example.Notes")           # names the app's folders
    with storage.Database.create("notes", DatabaseLocation.Local) as db:   # .../LocalState/notes.db3
        print("database file:", db.path)
        note = storage.MetadataClass("Note")
        note.add_member("System.Int64", "Id", False, True, False).is_auto_increment = True
        note.add_member("System.String", "Text", True, False, False)
        note.add_member("System.Int32", "Version", False, False, True)   # version column
        db.metadata_classes.append(note)
        check(db.update_schema(), "update_schema")                       # creates the table

        state = storage.PersistentState(note)      # values in member order, without the auto key
        state.add_value(1, False, "hello")
        state.add_value(2, False, 1)
        state.status = PersistentStatus.New
        check(db.save_changes([state]), "save_changes")                  # state.id is set
        read = db.read_data("select * from Note where Id = ?", [state.id], note)
        check(read, "read_data")
        print("read:", read.rows())

        # Modify it: the save checks the version it was read with and writes version + 1.
        row = read.data[0]
        row["Text"] = "hello again"
        row.status = PersistentStatus.Modified
        check(db.save_changes([row]), "save_changes (update)")

        # Saving the same, now stale, state again is a conflict (code 23): a result, not an exception.
        stale = db.save_changes([row])
        print(f"stale save: code {stale.error_code}: {stale.error_source}")

        # The asynchronous forms are awaited from asyncio.
        async def count():
            return (await db.read_data_async("select count(*) as Notes from Note")).rows()[0][0]
        print("notes stored:", asyncio.run(count()))


if __name__ == "__main__":
    main()
