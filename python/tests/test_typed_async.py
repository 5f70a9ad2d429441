"""Typed records saved and read as operations: awaited and got, ids and versions given only once
the save has committed, progress, and the read's errors at the await."""

import asyncio
import dataclasses
import threading
from typing import Optional

import pytest

import morvanedata_storage as storage
from morvanedata_storage import AsyncStatus, _library
from morvanedata_storage.errors import E_INVALIDARG, E_NOINTERFACE, HResultError


@dataclasses.dataclass
class Note:
    id: int = 0
    text: str = ""
    stars: Optional[int] = None
    version: int = 1


@dataclasses.dataclass
class Strict:
    id: int = 0
    text: str = ""
    stars: int = 0          # not Optional: a NULL is refused


@pytest.fixture
def db(app_folder):
    with storage.Database.create("typed_async", storage.DatabaseLocation.Local) as database:
        database.auto_update_schema = True
        yield database


@pytest.fixture
def table():
    return storage.Table(Note, "Note", key="id", auto_key=True, version="version")


@pytest.fixture
def held():
    """The shared scheduler held: work queued meanwhile does not start until the block ends."""
    platform = _library.platform()
    platform.PlatformSchedulerHold()
    released = False

    def release():
        nonlocal released
        if not released:
            released = True
            platform.PlatformSchedulerRelease()

    yield release
    release()


def _awaited(operation):
    async def wait():
        return await operation
    return asyncio.run(wait())


WAYS = pytest.mark.parametrize("wait", [_awaited, lambda op: op.get(timeout=120)], ids=["asyncio", "get"])


@WAYS
def test_insert_update_read_delete_round_trip(db, table, wait):
    rows = [Note(text="a", stars=3), Note(text="b"), Note(text="c", stars=5)]
    info = wait(table.insert_async(db, rows))
    assert not info.has_error
    assert [r.id for r in rows] == [1, 2, 3]

    rows[0].text = "A"
    assert not wait(table.update_async(db, rows[:2])).has_error
    assert [r.version for r in rows] == [2, 2, 1]

    info, read = wait(table.read_async(db, "select * from Note where stars >= ? order by id", 3))
    assert not info.has_error
    assert read == [Note(1, "A", 3, 2), Note(3, "c", 5, 1)]

    assert not wait(storage.Changes().delete(table, rows[1]).insert(table, Note(text="d")).save_to_async(db)).has_error
    _, read = wait(table.read_async(db, "select * from Note order by id"))
    assert [(r.id, r.text) for r in read] == [(1, "A"), (3, "c"), (4, "d")]


def test_ids_and_versions_are_set_only_once_the_save_has_ended(db, table, held):
    rows = [Note(text=f"n{i}") for i in range(3)]
    operation = table.insert_async(db, rows)
    assert operation.status == AsyncStatus.Started
    assert [r.id for r in rows] == [0, 0, 0]          # queued, not run: nothing given yet
    held()
    assert not operation.get(timeout=120).has_error
    assert [r.id for r in rows] == [1, 2, 3]


def test_a_failed_or_canceled_save_changes_no_object(db, table, held):
    row = Note(text="x")
    table.insert(db, row)
    held()
    stale = Note(id=row.id, text="stale", version=7)   # its row has version 1: the update is refused
    info = table.update_async(db, stale).get(timeout=120)
    assert info.has_error and stale.version == 7

    platform = _library.platform()
    platform.PlatformSchedulerHold()
    try:
        fresh = Note(text="never")
        operation = table.insert_async(db, fresh)
        operation.cancel()
    finally:
        platform.PlatformSchedulerRelease()
    with pytest.raises(asyncio.CancelledError):
        operation.get(timeout=120)
    assert fresh.id == 0
    _, read = table.read(db, "select * from Note")
    assert [r.text for r in read] == ["x"]


def test_progress_ends_with_the_final_figures_before_the_end(db, table, held):
    rows = [Note(text=f"r{i}") for i in range(1000)]
    operation = table.insert_async(db, rows)
    calls = []
    threads = set()
    operation.progress(lambda done, total: (calls.append((done, total)), threads.add(threading.get_ident())))
    held()
    assert not _awaited(operation).has_error
    assert calls and calls[-1] == (1000, 1000)
    assert all(done <= total for done, total in calls)
    assert threading.get_ident() not in threads        # the worker's, not this thread


def test_an_exception_from_the_progress_function_is_ignored(db, table, held):
    operation = table.insert_async(db, [Note(text="p")])

    def fails(done, total):
        raise RuntimeError("from the progress function")

    operation.progress(fails)
    held()
    assert not operation.get(timeout=120).has_error


@WAYS
@pytest.mark.parametrize("sql, code, text", [
    ("select id, text from Note", E_INVALIDARG, "the result has no column stars (it has id, text)"),
    ("select id, text, null as stars from Note", E_NOINTERFACE, "column stars is NULL"),
], ids=["missing-column", "null"])
def test_read_async_raises_what_read_raises(db, wait, sql, code, text):
    strict = storage.Table(Strict, "Note")
    storage.Table(Note, "Note", key="id", auto_key=True).insert(db, Note(text="a"))
    with pytest.raises(HResultError) as synchronous:
        strict.read(db, sql)
    with pytest.raises(HResultError) as awaited:
        wait(strict.read_async(db, sql))
    assert awaited.value.code == synchronous.value.code == code
    assert text in str(awaited.value) and str(awaited.value) == str(synchronous.value)


def test_work_outlives_a_dropped_operation(db, table, held):
    # The operation's Python object goes before the work runs: its buffers and sinks must not.
    rows = [Note(text=f"d{i}") for i in range(50)]
    table.insert_async(db, rows)
    table.read_async(db, "select * from Note")
    held()
    storage.drain_scheduler()
    assert [r.id for r in rows] == list(range(1, 51))
