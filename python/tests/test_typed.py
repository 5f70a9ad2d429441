"""Typed records over dataclasses: saves and reads through cells, for plain fields and for
every column type, and what each refuses."""

import dataclasses
import datetime
import sqlite3
import uuid
from typing import Optional

import pytest

import morvanedata_storage as storage
from morvanedata_storage.errors import E_INVALIDARG, E_NOINTERFACE, HResultError

UTC = datetime.timezone.utc


@dataclasses.dataclass
class Note:
    """Fields of the kinds SaveCells carries: saved as cells."""
    id: int = 0
    text: str = ""
    stars: Optional[int] = None
    done: bool = False
    weight: float = 0.0
    note: "str | None" = None
    version: int = 1


@dataclasses.dataclass
class Record:
    """Every column type (times, durations, Guids, bytes beside the plain ones)."""
    id: int = 0
    big: int = 0
    flag: bool = False
    ratio: float = 0.0
    name: str = ""
    blob: bytes = b""
    key: uuid.UUID = dataclasses.field(default_factory=lambda: uuid.UUID(int=0))
    when: datetime.datetime = datetime.datetime(2000, 1, 1, tzinfo=UTC)
    span: datetime.timedelta = datetime.timedelta()
    maybe_int: Optional[int] = None
    maybe_blob: Optional[bytes] = None
    maybe_key: Optional[uuid.UUID] = None
    maybe_when: Optional[datetime.datetime] = None
    maybe_span: "datetime.timedelta | None" = None
    version: int = 1


def notes_table():
    return storage.Table(Note, "Note", key="id", auto_key=True, version="version")


def records_table():
    return storage.Table(Record, "Record", key="id", auto_key=True, version="version")


# Tables are made per test: each holds its class, which the check after every test would count.
BOTH = pytest.mark.parametrize("tables, make", [(notes_table, Note), (records_table, Record)], ids=["plain", "every-type"])


@pytest.fixture
def db(app_folder):
    with storage.Database.create("typed", storage.DatabaseLocation.Local) as database:
        database.auto_update_schema = True
        yield database


@pytest.fixture
def note_table():
    return notes_table()


@pytest.fixture
def record_table():
    return records_table()


def test_note_round_trip_through_cells_with_every_text_shape(db, note_table):
    texts = ["", "plain", "naïve", "two\x00parts", "astral 😀 and more 😀", "x" * 10_000]
    notes = [Note(text=t, stars=None if i % 2 else i, done=bool(i % 2), weight=i / 3, note=t or None)
             for i, t in enumerate(texts)]
    assert not note_table.insert(db, notes).has_error
    assert [n.id for n in notes] == [1, 2, 3, 4, 5, 6]
    info, read = note_table.read(db, "select * from Note order by id")
    assert not info.has_error and read == notes
    with sqlite3.connect(db.path) as independent:      # stored as the columns' own types
        assert independent.execute("select typeof(id), typeof(text), typeof(done), typeof(weight) from Note "
                                   "where id = 2").fetchone() == ("integer", "text", "integer", "real")


def test_record_round_trip_of_every_type_and_none(db, record_table):
    full = Record(big=-(1 << 63), flag=True, ratio=-2.5, name="name", blob=b"\x00\xffbytes", key=uuid.uuid4(),
                  when=datetime.datetime(2024, 2, 29, 23, 59, 59, 123456, tzinfo=UTC),
                  span=datetime.timedelta(days=-3, microseconds=7), maybe_int=(1 << 63) - 1, maybe_blob=b"",
                  maybe_key=uuid.uuid4(), maybe_when=datetime.datetime(1601, 1, 1, tzinfo=UTC),
                  maybe_span=datetime.timedelta(hours=5))
    empty = Record()
    assert not record_table.insert(db, [full, empty]).has_error
    info, read = record_table.read(db, "select * from Record order by id")
    assert not info.has_error and read == [full, empty]
    assert read[0].when.tzinfo == UTC


def test_an_aware_datetime_is_stored_at_its_utc_instant_and_a_naive_one_is_refused(db, record_table):
    plus_two = datetime.timezone(datetime.timedelta(hours=2))
    aware = Record(when=datetime.datetime(2024, 1, 1, 12, 0, tzinfo=plus_two))
    assert not record_table.insert(db, aware).has_error
    _, [read] = record_table.read(db, "select * from Record")
    assert read.when == datetime.datetime(2024, 1, 1, 10, 0, tzinfo=UTC) and read.when.tzinfo == UTC
    naive = Record(when=datetime.datetime(2024, 1, 1))
    with pytest.raises(ValueError, match="naive"):
        record_table.insert(db, naive)
    assert naive.id == 0 and len(record_table.read(db, "select * from Record")[1]) == 1


@BOTH
def test_the_version_wraps_at_32_bits_as_its_column_does(db, tables, make):
    table = tables()
    row = make(version=(1 << 31) - 1)
    assert not table.insert(db, row).has_error
    assert not table.update(db, row).has_error
    assert row.version == -(1 << 31)
    _, [read] = table.read(db, f"select * from {table.name}")
    assert read.version == -(1 << 31)
    assert not table.update(db, read).has_error and read.version == -(1 << 31) + 1


@BOTH
def test_ids_and_versions_change_only_once_the_save_has_committed(db, tables, make):
    table = tables()
    kept = make()
    assert not table.insert(db, kept).has_error
    stale = dataclasses.replace(kept)
    assert not table.update(db, kept).has_error                # the row is now at version 2
    fresh, other = make(), dataclasses.replace(kept)
    result = storage.Changes().insert(table, [fresh]).update(table, other).update(table, stale).save_to(db)
    assert result.error_code == 23
    assert (fresh.id, other.version, stale.version) == (0, 2, 1)
    assert len(table.read(db, f"select * from {table.name}")[1]) == 1
    assert not storage.Changes().insert(table, fresh).update(table, other).save_to(db).has_error
    assert (fresh.id, other.version) == (2, 3)
    assert not table.delete(db, [fresh, other]).has_error
    assert table.read(db, f"select * from {table.name}")[1] == []


@pytest.mark.parametrize("sql, code, message", [
    ("select id, text from Note", E_INVALIDARG,
     "Table Note: the result has no column stars, done, weight, note, version (it has id, text)"),
    ("select id, text from Note where 0", E_INVALIDARG,
     "Table Note: the result has no column stars, done, weight, note, version (it has id, text)"),
    ("select *, 1 as Extra, 'x' as ID from Note", None, None),            # other columns are ignored
    ("select id, text, stars, done, weight, note, null as version from Note", E_NOINTERFACE,
     "Table Note: column version is NULL; declare its field Optional to read NULLs"),
    ("select id, 'seven' as stars, text, done, weight, note, version from Note", E_NOINTERFACE,
     "stars holds String, which does not convert to a 64-bit signed integer"),
])
def test_a_read_is_whole_or_it_raises_naming_the_columns(db, note_table, sql, code, message):
    assert not note_table.insert(db, [Note(text="a", stars=1), Note(text="b", stars=2)]).has_error
    if code is None:
        info, rows = note_table.read(db, sql)
        assert not info.has_error and [n.text for n in rows] == ["a", "b"]
        return
    with pytest.raises(HResultError) as raised:
        note_table.read(db, sql)
    assert (raised.value.code, raised.value.message) == (code, message)
    assert not note_table.read(db, "select * from Note")[0].has_error      # the statement is finished


def test_each_stops_on_false_and_passes_on_an_exception_with_the_statement_finished(db, note_table):
    assert not note_table.insert(db, [Note(text=str(i)) for i in range(5)]).has_error
    seen = []
    info = note_table.each(db, "select * from Note where id > ? order by id", lambda n: seen.append(n.text) or len(seen) < 2, 1)
    assert not info.has_error and info.error_code == 0 and seen == ["1", "2"]

    def fail(note):
        raise KeyError(note.text)

    with pytest.raises(KeyError, match="0"):
        note_table.each(db, "select * from Note", fail)
    seen.clear()
    with pytest.raises(HResultError, match="column done is NULL") as raised:
        note_table.each(db, "select id, text, stars, case when id = 3 then null else 0 end as done, weight, note, "
                       "version from Note order by id", lambda n: seen.append(n.id))
    assert raised.value.code == E_NOINTERFACE and seen == [1, 2]
    assert [n.id for n in note_table.read(db, "select * from Note")[1]] == [1, 2, 3, 4, 5]


def test_a_failed_read_gives_its_result_and_no_rows(db, note_table):
    info, rows = note_table.read(db, "select * from NoSuchTable")
    assert info.has_error and info.table_not_found and rows == []


@dataclasses.dataclass(frozen=True)
class Frozen:
    id: int = 0
    version: int = 1


@dataclasses.dataclass
class Cased:
    Name: str = ""
    name: str = ""


@dataclasses.dataclass
class Untyped:
    id: int = 0
    items: list = dataclasses.field(default_factory=list)


@pytest.mark.parametrize("make, error, match", [
    (lambda: storage.Table(Frozen, "F", key="id", auto_key=True), TypeError, "frozen"),
    (lambda: storage.Table(Frozen, "F", key="id", version="version"), TypeError, "frozen"),
    (lambda: storage.Table(Cased, "C"), ValueError, 'fields "Name" and "name" name one column'),
    (lambda: storage.Table(Untyped, "U"), TypeError, "field items has type"),
    (lambda: storage.Table(Note, "Note", key="missing"), ValueError, "no field 'missing'"),
    (lambda: storage.Table(Note, "Note", key="text", auto_key=True), TypeError, "auto-increment key text must be an int"),
])
def test_tables_that_could_not_save_or_read_their_rows_are_refused(make, error, match):
    with pytest.raises(error, match=match):
        make()


def test_a_frozen_dataclass_without_assigned_fields_is_taken(db):
    frozen = storage.Table(Frozen, "F", key="id")
    assert not frozen.insert(db, Frozen(id=7)).has_error
    assert frozen.read(db, "select * from F")[1] == [Frozen(id=7)]


def test_a_value_of_the_wrong_type_is_refused_before_anything_is_written(db, note_table):
    with pytest.raises(TypeError, match="Table Note: field stars"):
        note_table.insert(db, [Note(text="fine"), Note(stars="many")])
    assert note_table.read(db, "select * from Note")[1] == []


@pytest.mark.parametrize("change, error, match", [
    (dict(key="not a uuid"), TypeError, "Table Record: field key: a Guid cell holds a uuid.UUID, not str"),
    (dict(maybe_blob="text"), TypeError, "Table Record: field maybe_blob: a byte array cell holds bytes, not str"),
    (dict(when="2024-01-01"), TypeError, "Table Record: field when: a datetime cell holds a datetime or a tick count"),
    (dict(span=datetime.timedelta(days=999_999_999)), OverflowError, "Table Record: field span"),
])
def test_a_value_a_cell_cannot_hold_is_refused_before_anything_is_written(db, record_table, change, error, match):
    with pytest.raises(error, match=match):
        record_table.insert(db, [Record(), Record(**change)])
    assert record_table.read(db, "select * from Record")[1] == []


def test_byte_arrays_of_every_buffer_type_and_tick_counts_are_taken(db, record_table):
    row = Record(blob=bytearray(b"\x01\x02"), maybe_blob=memoryview(b"\x03"), when=10_000_000, maybe_span=70)
    assert not record_table.insert(db, row).has_error
    _, [read] = record_table.read(db, "select * from Record")
    assert (read.blob, read.maybe_blob) == (b"\x01\x02", b"\x03")
    assert read.when == datetime.datetime(1601, 1, 1, 0, 0, 1, tzinfo=UTC)
    assert read.maybe_span == datetime.timedelta(microseconds=7)


@dataclasses.dataclass
class Mixed:
    id: int = 0
    label: str = dataclasses.field(default="", kw_only=True)
    score: float = 0.0


def test_rows_are_made_with_keyword_only_fields_by_name(db):
    mixed = storage.Table(Mixed, "Mixed", key="id")
    assert not mixed.insert(db, [Mixed(1, 2.5, label="a"), Mixed(2, label="b")]).has_error
    assert mixed.read(db, "select * from Mixed order by id")[1] == [Mixed(1, 2.5, label="a"), Mixed(2, label="b")]
