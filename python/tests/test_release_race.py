"""release() from several threads at once, and while another thread's call runs through the
wrapper: the one reference is given back exactly once, never while a call uses it, and every
call after release() raises ValueError.

The tests keep extra references of their own on the objects, so that a reference given back
twice (or too early) shows as a count that is off instead of a crash, and read the counts with
an AddRef and Release pair.
"""

import sys
import threading

import pytest

import morvanedata_storage as storage
from morvanedata_storage import _abi, async_operation

_DEADLINE = 120     # seconds; only detects a hang
_THREADS = 8
_ROUNDS = 1000


def _pointer_with_references(wrapper, extra):
    """The wrapper's object, with extra references of the test's own on it."""
    pointer = wrapper._pointer      # read before any other thread uses the wrapper
    for _ in range(extra):
        _abi.IUnknown.AddRef(pointer)
    return pointer


def _count(pointer):
    _abi.IUnknown.AddRef(pointer)
    return _abi.IUnknown.Release(pointer)


def _give_back(pointer, extra):
    for _ in range(extra):
        _abi.IUnknown.Release(pointer)


@pytest.fixture
def frequent_switches():
    """Threads switch as often as the interpreter allows, so that a release done in two
    unguarded steps would interleave with another one."""
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(before)


def _run_together(count, act):
    """act(thread index, round) on count threads, every round started by one barrier; the
    exceptions the threads raised."""
    barrier = threading.Barrier(count, timeout=_DEADLINE)
    failures = []

    def work(index):
        try:
            for round_ in range(_ROUNDS):
                barrier.wait()
                act(index, round_)
        except BaseException as error:  # noqa: BLE001 - reported by the test
            failures.append(error)
            barrier.abort()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(_DEADLINE)
    assert not any(thread.is_alive() for thread in threads), "a racing thread hung"
    return failures


class _Meeting:
    """Holds each thread that reads a wrapper's pointer until every one of parties threads has
    read it too or has returned from release()."""

    def __init__(self, parties):
        self._condition = threading.Condition()
        self._parties = parties
        self._came = set()

    def come(self):
        with self._condition:
            self._came.add(threading.get_ident())
            self._condition.notify_all()

    def come_and_wait(self):
        self.come()
        with self._condition:
            assert self._condition.wait_for(lambda: len(self._came) >= self._parties, _DEADLINE)


class _MeetingClass(storage.MetadataClass):
    """A MetadataClass whose pointer, once it has a meeting, is read only when every releasing
    thread has read it or returned: a release that reads the pointer and clears it in two
    steps then gives the one reference back once per thread."""

    __slots__ = ("meeting",)

    @property
    def _pointer(self):
        pointer = storage.Object._pointer.__get__(self)
        meeting = getattr(self, "meeting", None)
        if meeting is not None:
            meeting.come_and_wait()
        return pointer

    @_pointer.setter
    def _pointer(self, value):
        storage.Object._pointer.__set__(self, value)


def _release_all(wrapper):
    wrapper.release()
    wrapper.meeting.come()


def _release_half(index):
    def act(wrapper):
        if index % 2:
            wrapper.release()
            return
        try:
            assert wrapper.name == "Race"
        except ValueError as error:
            assert "has been released" in str(error)
    return act


@pytest.mark.parametrize("make, act_of", [
    (_MeetingClass, lambda index: _release_all),
    (storage.MetadataClass, _release_half),
], ids=["all release, meeting at the pointer", "half release, half read"])
def test_threads_released_together_give_the_reference_back_once(frequent_switches, make, act_of):
    wrappers = [make("Race") for _ in range(_ROUNDS)]
    pointers = [_pointer_with_references(wrapper, _THREADS) for wrapper in wrappers]
    counts = [_count(pointer) for pointer in pointers]
    live = storage.live_references()
    for wrapper in wrappers:
        if isinstance(wrapper, _MeetingClass):
            wrapper.meeting = _Meeting(_THREADS)

    def work(index, round_):
        act_of(index)(wrappers[round_])

    try:
        assert _run_together(_THREADS, work) == []
        assert [_count(pointer) for pointer in pointers] == [count - 1 for count in counts]
        assert storage.live_references() == live - _ROUNDS
        for wrapper in wrappers:
            with pytest.raises(ValueError, match="has been released"):
                wrapper.name
            assert repr(wrapper) == "<MetadataClass released>"
    finally:
        for wrapper, pointer in zip(wrappers, pointers):
            if isinstance(wrapper, _MeetingClass):
                wrapper.meeting = None
            wrapper.release()
            _give_back(pointer, _count(pointer))     # what is left is the test's own


def test_release_during_a_call_waits_for_the_call_to_end(notes, monkeypatch):
    in_call, go_on = threading.Event(), threading.Event()

    class HeldCompletion(async_operation.Completion):
        """Stops in the completion handler, which the platform calls inside put_Completed when
        the work has already ended: the waiting thread's call stays in flight."""

        def finish(self, status):
            in_call.set()
            if go_on.wait(_DEADLINE):
                super().finish(status)

    monkeypatch.setattr(async_operation, "Completion", HeldCompletion)
    db, _ = notes
    operation = db.read_data_async("select 1 as One")
    storage.drain_scheduler()       # the work has ended; no one waits for it yet
    pointer = _pointer_with_references(operation, 1)
    outcome = []

    def wait_for_the_results():
        try:
            outcome.append(operation.get(timeout=_DEADLINE))
        except ValueError as error:
            outcome.append(error)

    caller = threading.Thread(target=wait_for_the_results)
    try:
        caller.start()
        assert in_call.wait(_DEADLINE)
        held_count, live = _count(pointer), storage.live_references()
        operation.release()
        assert (_count(pointer), storage.live_references()) == (held_count, live), \
            "the reference went back while a call ran through it"
        with pytest.raises(ValueError, match="this AsyncOperation has been released"):
            operation.status
        operation.release()         # again: still nothing, and nothing twice later
    finally:
        go_on.set()
        caller.join(_DEADLINE)
    assert not caller.is_alive()
    # The call in flight gave the reference back as it ended; the wait's next call was refused.
    assert (_count(pointer), storage.live_references()) == (held_count - 1, live - 1)
    assert [str(error) for error in outcome] == ["this AsyncOperation has been released"]
    _give_back(pointer, 1)


def test_the_finalizer_of_a_released_wrapper_gives_nothing_back_again():
    wrapper = storage.MetadataClass("Once")
    pointer = _pointer_with_references(wrapper, 1)
    count, live = _count(pointer), storage.live_references()
    wrapper.release()
    del wrapper
    assert (_count(pointer), storage.live_references()) == (count - 1, live - 1)
    _give_back(pointer, 1)
