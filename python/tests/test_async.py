"""Asynchronous saves and reads awaited from asyncio, and the operation's own members."""

import asyncio
import threading

import pytest

import morvanedata_storage as storage
from morvanedata_storage import AsyncStatus, _library
from morvanedata_storage.errors import RO_E_CLOSED, HResultError
from helpers import new_note


def test_save_and_read_awaited_from_asyncio(notes):
    db, note = notes

    async def save_then_read():
        saved = await db.save_changes_async([new_note(note, "async")])
        assert not saved.has_error
        read = await db.read_data_async("select * from Note where Text = ?", ["async"], note)
        return read.rows()

    assert asyncio.run(save_then_read()) == [(1, "async", 1)]


def test_many_operations_awaited_together(notes):
    db, note = notes

    async def gather():
        saves = [db.save_changes_async([new_note(note, f"n{i}")]) for i in range(8)]
        results = await asyncio.gather(*saves)
        count = await db.read_data_async("select count(*) as N from Note")
        return [r.has_error for r in results], count.rows()

    assert asyncio.run(gather()) == ([False] * 8, [(8,)])


def test_get_blocks_for_the_result_and_callbacks_get_the_operation_once_final(notes):
    db, _ = notes
    operation = db.read_data_async("select 42 as Answer")
    seen = []
    operation.add_done_callback(lambda op: seen.append((op, op.status)))
    assert operation.get(timeout=120).rows() == [(42,)]
    assert operation.status == AsyncStatus.Completed and operation.error_code == 0
    storage.drain_scheduler()
    assert seen == [(operation, AsyncStatus.Completed)]
    operation.add_done_callback(lambda op: seen.append((op, op.status)))       # already final: at once
    assert seen == [(operation, AsyncStatus.Completed)] * 2
    assert seen[0][0] is operation
    seen.clear()
    assert operation.id > 0
    operation.close()


def test_work_that_starts_after_close_ends_in_error_and_await_raises_it(notes):
    db, _ = notes
    platform = _library.platform()
    platform.PlatformSchedulerHold()
    try:
        operation = db.read_data_async("select 1 as One")
        db.close()
    finally:
        platform.PlatformSchedulerRelease()

    async def wait():
        return await operation

    with pytest.raises(HResultError) as raised:
        asyncio.run(wait())
    assert raised.value.code == RO_E_CLOSED
    assert operation.status == AsyncStatus.Error and operation.error_code == RO_E_CLOSED


def test_a_canceled_operation_raises_cancelled_error_from_get_and_await(notes):
    db, _ = notes
    platform = _library.platform()
    platform.PlatformSchedulerHold()
    try:
        operations = [db.read_data_async("select 1 as One") for _ in range(2)]
        for operation in operations:
            operation.cancel()
    finally:
        platform.PlatformSchedulerRelease()
    with pytest.raises(asyncio.CancelledError):
        operations[0].get(timeout=120)

    async def wait():
        return await operations[1]

    with pytest.raises(asyncio.CancelledError):
        asyncio.run(wait())
    assert [operation.status for operation in operations] == [AsyncStatus.Canceled] * 2


def test_threads_waiting_on_one_operation_share_its_one_handler(notes):
    db, _ = notes
    platform = _library.platform()
    platform.PlatformSchedulerHold()            # the work cannot end before every waiter runs
    try:
        operation = db.read_data_async("select 7 as Seven")
        start = threading.Barrier(5)
        results = []

        def wait():
            start.wait(timeout=120)
            results.append(operation.get(timeout=120).rows())

        threads = [threading.Thread(target=wait) for _ in range(4)]
        for thread in threads:
            thread.start()
        start.wait(timeout=120)
    finally:
        platform.PlatformSchedulerRelease()
    for thread in threads:
        thread.join(timeout=120)
    assert results == [[(7,)]] * 4
