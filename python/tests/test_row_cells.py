"""ResultInfo.rows() copies a block of rows per call out of the result (IResultInfo2.GetRowCells)
and gives what reading each state through its interfaces gives, whatever the result's Data
holds now: the rows as read, rows replaced or removed, values and members changed."""

import datetime
import sqlite3
import uuid

import pytest

import morvanedata_storage as storage

ROWS = 700  # more than one call copies


def state_by_state(result):
    """The rows read the way rows() read them before it took cells: state by state."""
    return [state.as_tuple() if state is not None else () for state in result.data]


def event_class(name="Event"):
    event = storage.MetadataClass(name)
    event.add_member("System.Int64", "Id", False, True, False)
    for type_name, member in (("System.DateTime", "At"), ("System.TimeSpan", "Took"), ("System.String", "Title"),
                              ("System.Byte[]", "Blob"), ("System.Guid", "Key"), ("System.Double", "Real"),
                              ("System.Boolean", "Flag"), ("System.Int64", "Count"), ("System.Int32", "Small")):
        event.add_member(type_name, member, True)
    return event


@pytest.fixture
def events(tmp_path):
    path = tmp_path / "events.db3"
    with sqlite3.connect(path) as raw:
        raw.execute("create table Event (Id integer primary key, At integer, Took integer, Title text, Blob blob,"
                    " Key blob, Real real, Flag integer, Count integer, Small integer)")
        raw.executemany("insert into Event values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", (
            (i, 638000000000000000 + i * 10, i * 36000000000 if i % 5 else None, f"title {i}" * (i % 3) if i % 7 else None,
             bytes([i % 256, 1]) if i % 4 else b"", uuid.UUID(int=i).bytes_le, i + 0.25, i % 2, 2**40 + i, i - 300)
            for i in range(ROWS)))
        raw.execute("update Event set Title = ? where Id = 3", ("x" * 600,))
    db = storage.Database.create(str(path), storage.DatabaseLocation.FullPath)
    yield db, event_class()
    db.close()


def change_member(data):
    # Row 10's At is now of a plain Int64 member: its ticks read as an int.
    data[10].values[1].member = storage.MetadataMember("System.Int64", "At", True, False, False)


def another_class(data):
    # A row of a class whose Int64 members are all plain, amid rows that convert them.
    other = event_class("Other")
    state = storage.PersistentState(other)
    for index, value in enumerate((1, 2, 3, "other", b"", None, 0.5, False, 4, 5)):
        state.add_value(index, False, value)
    data[300] = state


def one_value_more(data):
    data[511].add_value(0, False, 99)


def values_replaced(data):
    data[20].values[4].value = "now a text"
    data[21].values = [data[22].values[i] for i in range(3)]
    data[23].values = None


def rows_removed_and_appended(data):
    del data[0]
    del data[400]
    data.append(data[5])
    data[6] = None


@pytest.mark.parametrize("change", [lambda data: None, change_member, another_class, one_value_more, values_replaced,
                                    rows_removed_and_appended])
def test_rows_give_what_each_state_gives(events, change):
    db, event = events
    result = db.read_data("select * from Event order by Id", None, event)
    assert not result.has_error
    change(result.data)
    rows = result.rows()
    assert rows == state_by_state(result)
    assert len(rows) >= ROWS - 2


def test_rows_read_every_kind_as_its_member_says(events):
    db, event = events
    rows = db.read_data("select * from Event order by Id", None, event).rows()
    assert len(rows) == ROWS
    epoch = datetime.datetime(1601, 1, 1, tzinfo=datetime.timezone.utc)
    assert rows[1] == (1, epoch + datetime.timedelta(microseconds=63800000000000000 + 1), datetime.timedelta(hours=1),
                       "title 1", bytes([1, 1]), uuid.UUID(int=1), 1.25, 1, 2**40 + 1, -299)
    assert rows[0][2] is None and rows[0][3] is None and rows[0][4] == b""
    assert rows[3][3] == "x" * 600
