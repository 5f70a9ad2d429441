"""Typed records: the package's Table against sqlite3, peewee and SQLAlchemy, in one run.

Every side inserts the same rows (a dataclass Note: an auto-increment key, a text, an int, a
float, a 32-bit version) in one transaction into a file of its own, then reads them all back
into the objects it will use:

- typed: Table.insert(db, rows) and Table.read(db, "select * from Note");
- rows(): db.read_data(...).rows(), tuples (no objects), beside fetchall();
- sqlite3: executemany(sql, ((n.text, n.stars, ...) for n in rows)) by attribute access in one
  transaction; fetchall() for rows(), and [Note(*r) for r in cur.fetchall()] for the typed read;
- peewee: Model.insert_many(...) in atomic() batches, Model.select() iterated;
- SQLAlchemy (its ORM, 1.4 or 2.x): session.add_all + commit, session.execute(select(...)).scalars().all().

peewee and SQLAlchemy are Debian's python3-peewee and python3-sqlalchemy; a side that is not
installed is skipped with a line saying so. Each figure is the best of a few repetitions, at
20,000 and 100,000 rows (or the counts given). No time is checked: this only reports.

    MORVANE_PLATFORM_LIBRARY=build/lib python3 python/bench/typed_rows.py [rows ...]
"""

import dataclasses
import gc
import os
import pathlib
import sqlite3
import sys
import tempfile
import time

import morvanedata_storage as storage

REPETITIONS = 3


@dataclasses.dataclass
class Note:
    id: int = 0
    text: str = ""
    stars: int = 0
    weight: float = 0.0
    version: int = 1


def make_notes(count):
    return [Note(text=f"note number {i}", stars=i % 5, weight=i / 7) for i in range(count)]


def best_of(prepare, work):
    """The best time of work(prepare()) over the repetitions, and its last result."""
    best, result = None, None
    for _ in range(REPETITIONS):
        argument = prepare()
        gc.collect()
        start = time.perf_counter()
        result = work(argument)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best, result


class Folder:
    def __init__(self):
        self.root = pathlib.Path(tempfile.mkdtemp())
        self.count = 0

    def fresh(self, name):
        self.count += 1
        path = self.root / f"{name}{self.count}.db3"
        return path


CREATE = ("create table [Note] ([id] INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, [text] TEXT NOT NULL, "
          "[stars] INTEGER NOT NULL, [weight] REAL NOT NULL, [version] INTEGER NOT NULL)")


def sqlite3_side(folder, count):
    def prepare():
        path = folder.fresh("sqlite3")
        connection = sqlite3.connect(path)
        connection.execute(CREATE)
        connection.commit()
        return connection, make_notes(count)

    def insert(argument):
        connection, rows = argument
        with connection:
            connection.executemany("insert into Note (text, stars, weight, version) values (?, ?, ?, ?)",
                                   ((n.text, n.stars, n.weight, n.version) for n in rows))
        connection.close()

    insert_time, _ = best_of(prepare, insert)
    path = folder.fresh("sqlite3")
    connection = sqlite3.connect(path)
    connection.execute(CREATE)
    insert((connection, make_notes(count)))

    def fetch(_):
        connection = sqlite3.connect(path)
        try:
            return connection.execute("select * from Note").fetchall()
        finally:
            connection.close()

    def fetch_typed(_):
        connection = sqlite3.connect(path)
        try:
            cursor = connection.execute("select * from Note")
            return [Note(*r) for r in cursor.fetchall()]
        finally:
            connection.close()

    fetch_time, fetched = best_of(lambda: None, fetch)
    typed_time, typed = best_of(lambda: None, fetch_typed)
    assert len(fetched) == count and len(typed) == count
    return insert_time, fetch_time, typed_time


def package_side(folder, count):
    notes = storage.Table(Note, "Note", key="id", auto_key=True, version="version")

    def open_db(path):
        db = storage.Database.create(str(path), storage.DatabaseLocation.FullPath)
        db.auto_close = False
        db.metadata_classes.append(notes.metadata_class)
        assert not db.update_schema().has_error
        return db

    def prepare():
        return open_db(folder.fresh("typed")), make_notes(count)

    def insert(argument):
        db, rows = argument
        result = notes.insert(db, rows)
        assert not result.has_error and rows[-1].id == count
        db.close()

    insert_time, _ = best_of(prepare, insert)
    db = open_db(folder.fresh("typed"))
    assert not notes.insert(db, make_notes(count)).has_error

    def read(_):
        info, rows = notes.read(db, "select * from Note")
        assert not info.has_error
        return rows

    def read_rows(_):
        return db.read_data("select * from Note").rows()

    read_time, rows = best_of(lambda: None, read)
    rows_time, tuples = best_of(lambda: None, read_rows)
    assert len(rows) == count and len(tuples) == count and rows[0] == Note(*tuples[0])
    db.close()
    return insert_time, read_time, rows_time


def peewee_side(folder, count):
    try:
        import peewee
    except ImportError:
        return None
    database = peewee.SqliteDatabase(None)

    class PeeweeNote(peewee.Model):
        text = peewee.TextField()
        stars = peewee.IntegerField()
        weight = peewee.FloatField()
        version = peewee.IntegerField()

        class Meta:
            table_name = "Note"

    PeeweeNote._meta.database = database

    def prepare():
        database.init(str(folder.fresh("peewee")))
        database.connect(reuse_if_open=True)
        database.create_tables([PeeweeNote])
        return make_notes(count)

    def insert(rows):
        with database.atomic():
            # SQLite takes at most 32,766 bound values per statement: batches of 1,000 rows.
            fields = [PeeweeNote.text, PeeweeNote.stars, PeeweeNote.weight, PeeweeNote.version]
            values = [(n.text, n.stars, n.weight, n.version) for n in rows]
            for start in range(0, len(values), 1000):
                PeeweeNote.insert_many(values[start:start + 1000], fields=fields).execute()

    insert_time, _ = best_of(prepare, insert)
    read_time, read = best_of(lambda: None, lambda _: list(PeeweeNote.select()))
    assert len(read) == count
    database.close()
    return insert_time, read_time


def sqlalchemy_side(folder, count):
    try:
        import sqlalchemy
        from sqlalchemy import Column, Float, Integer, Text, orm
    except ImportError:
        return None
    # The declarative mapping both 1.4 (Debian 12) and 2.x take.
    Base = orm.declarative_base()

    class AlchemyNote(Base):
        __tablename__ = "Note"
        id = Column(Integer, primary_key=True)
        text = Column(Text, nullable=False)
        stars = Column(Integer, nullable=False)
        weight = Column(Float, nullable=False)
        version = Column(Integer, nullable=False)

    engines = []

    def prepare():
        engine = sqlalchemy.create_engine(f"sqlite:///{folder.fresh('sqlalchemy')}")
        Base.metadata.create_all(engine)
        engines.append(engine)
        return engine, make_notes(count)

    def insert(argument):
        engine, rows = argument
        with orm.Session(engine) as session:
            session.add_all([AlchemyNote(text=n.text, stars=n.stars, weight=n.weight, version=n.version) for n in rows])
            session.commit()

    insert_time, _ = best_of(prepare, insert)
    engine = engines[-1]

    def read(_):
        with orm.Session(engine) as session:
            return session.execute(sqlalchemy.select(AlchemyNote)).scalars().all()

    read_time, read = best_of(lambda: None, read)
    assert len(read) == count
    for made in engines:
        made.dispose()
    return insert_time, read_time


def report(count):
    folder = Folder()
    insert_raw, fetch_raw, typed_raw = sqlite3_side(folder, count)
    insert_typed, read_typed, rows_time = package_side(folder, count)
    print(f"== {count:,} rows (best of {REPETITIONS})")
    print(f"insert  typed {insert_typed * 1e3:8.1f} ms   sqlite3 executemany {insert_raw * 1e3:8.1f} ms   "
          f"ratio {insert_typed / insert_raw:.2f}x")
    print(f"read    typed {read_typed * 1e3:8.1f} ms   sqlite3 [Note(*r) ...] {typed_raw * 1e3:8.1f} ms   "
          f"ratio {read_typed / typed_raw:.2f}x")
    print(f"rows()        {rows_time * 1e3:8.1f} ms   sqlite3 fetchall {fetch_raw * 1e3:8.1f} ms   "
          f"ratio {rows_time / fetch_raw:.2f}x")
    for name, side in (("peewee", peewee_side), ("SQLAlchemy", sqlalchemy_side)):
        figures = side(folder, count)
        if figures is None:
            print(f"{name}: not installed; skipped (apt-get install python3-{name.lower()})")
            continue
        insert_other, read_other = figures
        print(f"{name:10} insert {insert_other * 1e3:8.1f} ms ({insert_other / insert_typed:.1f}x typed)   "
              f"read {read_other * 1e3:8.1f} ms ({read_other / read_typed:.1f}x typed)")


def main():
    counts = [int(a) for a in sys.argv[1:]] or [20_000, 100_000]
    os.environ.setdefault("XDG_DATA_HOME", tempfile.mkdtemp())
    for count in counts:
        report(count)


if __name__ == "__main__":
    main()
