"""Reading rows: the Python projection against Python's own sqlite3 module, in one run.

Both sides read the same 100,000 rows (an Int64 key, a text, two Int32 values) from the same
file into Python tuples: sqlite3 with cursor.fetchall(), the projection with
Database.read_data(...) (the component's read, in C++) and then ResultInfo.rows() (the
crossing of every value into Python through ctypes). Each figure is the best of a few
repetitions. No time is checked: this only reports.

    MORVANE_PLATFORM_LIBRARY=build/lib python3 python/bench/read_rows.py [rows]
"""

import gc
import pathlib
import sqlite3
import sys
import tempfile
import time

import morvanedata_storage as storage

REPETITIONS = 3


def best_of(work):
    best, result = None, None
    for _ in range(REPETITIONS):
        gc.collect()
        start = time.perf_counter()
        result = work()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best, result


def fill(path, rows):
    with sqlite3.connect(path) as connection:
        connection.execute("create table [Person] ([Id] INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, [Title] TEXT NULL,"
                           " [Age] INTEGER NOT NULL, [Version] INTEGER NOT NULL)")
        connection.executemany("insert into Person (Title, Age, Version) values (?, ?, ?)",
                               ((f"person {i}", 20 + i % 60, 1) for i in range(rows)))


def person_class():
    person = storage.MetadataClass("Person")
    person.add_member("System.Int64", "Id", False, True, False).is_auto_increment = True
    person.add_member("System.String", "Title", True, False, False)
    person.add_member("System.Int32", "Age", False, False, False)
    person.add_member("System.Int32", "Version", False, False, True)
    return person


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    folder = pathlib.Path(tempfile.mkdtemp())
    path = folder / "people.db3"
    fill(path, rows)
    query = "select * from Person"

    def with_sqlite3():
        connection = sqlite3.connect(path)
        try:
            return connection.execute(query).fetchall()
        finally:
            connection.close()

    person = person_class()
    db = storage.Database.create(str(path), storage.DatabaseLocation.FullPath)
    db.auto_close = False

    def read_only():
        return db.read_data(query, None, person)

    def read_into_tuples():
        return db.read_data(query, None, person).rows()

    def read_through_states():
        return [state.as_tuple() for state in db.read_data(query, None, person).data]

    raw_time, raw_rows = best_of(with_sqlite3)
    read_time, result = best_of(read_only)
    del result
    projection_time, projection_rows = best_of(read_into_tuples)
    states_time, _ = best_of(read_through_states)
    assert projection_rows == raw_rows, "the two sides read different rows"
    db.close()

    print(f"{rows} rows, best of {REPETITIONS}")
    print(f"  sqlite3 fetchall into tuples        {raw_time * 1000:9.1f} ms")
    print(f"  projection read_data(...).rows()    {projection_time * 1000:9.1f} ms  ({projection_time / raw_time:.1f} x)")
    print(f"    of which read_data (the C++ read) {read_time * 1000:9.1f} ms")
    print(f"    of which rows() (ctypes crossing) {(projection_time - read_time) * 1000:9.1f} ms")
    print(f"  projection through PersistentState  {states_time * 1000:9.1f} ms  ({states_time / raw_time:.1f} x)")


if __name__ == "__main__":
    main()
