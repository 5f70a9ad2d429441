"""Quick start in Python: a dataclass saved and read as itself, an update, a conflict, a delete,
and the generic states beside it. The same file can be opened by a C++ application: the
classes, results and errors are the component's own. Run it twice: the notes persist in the
application's folder ($XDG_DATA_HOME/com.example.Notes/LocalState/notes.db3)."""

import asyncio
import dataclasses
from typing import Optional

import morvanedata_storage as storage
from morvanedata_storage import DatabaseLocation, PersistentStatus


@dataclasses.dataclass
class Note:
    id: int = 0                      # the auto-increment key: set by the insert, once committed
    text: str = ""
    stars: Optional[int] = None      # a nullable column
    version: int = 1                 # checked and raised by updates


def check(result, what):
    if result.has_error:
        print(f"{what} failed: {result.error_code} {result.error_source} | {result.error_message}")


def main():
    storage.initialize_application("com.example.Notes")           # names the app's folders
    notes = storage.Table(Note, "Note", key="id", auto_key=True, version="version")
    with storage.Database.create("notes", DatabaseLocation.Local) as db:   # .../LocalState/notes.db3
        print("database file:", db.path)
        db.metadata_classes.append(notes.metadata_class)
        check(db.update_schema(), "update_schema")                       # creates the table

        hello = Note(text="hello", stars=3)
        check(notes.insert(db, hello), "insert")                         # hello.id is set
        info, rows = notes.read(db, "select * from Note where id = ?", hello.id)
        check(info, "read")
        print("read:", rows)

        # Update it: the save checks the version it was read with and writes version + 1.
        row = rows[0]
        stale = dataclasses.replace(row)
        row.text = "hello again"
        check(notes.update(db, row), "update")                           # row.version is now 2
        # Saving the stale copy is a conflict (code 23): a result, not an exception.
        conflict = notes.update(db, stale)
        print(f"stale save: code {conflict.error_code}: {conflict.error_source}")

        # The generic states work on the same table: row_id holds the full 64-bit row id.
        state = storage.PersistentState(notes.metadata_class)      # values in member order, no auto key
        for index, value in ((1, "generic"), (2, None), (3, 1)):
            state.add_value(index, False, value)
        state.status = PersistentStatus.New
        check(db.save_changes([state]), "save_changes")
        print("generic row:", db.read_data("select * from Note where id = ?", [state.row_id]).rows())

        # Rows of any number, one at a time in constant memory.
        notes.each(db, "select * from Note where stars is not null", lambda note: print("starred:", note.text))
        check(notes.delete(db, row), "delete")

        # The asynchronous forms are awaited from asyncio.
        async def count():
            return (await db.read_data_async("select count(*) as Notes from Note")).rows()[0][0]
        print("notes stored:", asyncio.run(count()))


if __name__ == "__main__":
    main()
