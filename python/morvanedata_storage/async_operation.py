"""AsyncOperation: an asynchronous operation of the component, awaitable from asyncio.

The operation has one completion-handler slot. The first wait of any kind (await, get(),
add_done_callback) fills it with a handler written here in Python: a small COM object whose
vtable is made of ctypes callbacks. The platform calls it once, on the worker that finished the
work (or at once, when the work has already finished); it then wakes every Python waiter: an
asyncio future through its loop's call_soon_threadsafe, a blocking get() through an Event.
The handler holds no reference to the operation, so releasing the Python object releases the
operation whether or not it has finished.

Two more such objects are written here the same way: the progress handler progress() sets, and
the context an operation of the typed forms is given. The operation holds the context until its
work has ended, and the context holds what the work's callbacks and buffers need, so they stay
alive for as long as the component may call them, even when the Python object goes first.
"""

import asyncio
import ctypes
import enum
import threading
from ctypes import POINTER, byref, c_int32, c_uint32, c_uint64, c_void_p
from typing import Any, Callable, Generator, Optional

from . import _abi
from ._object import Object
from .errors import E_NOINTERFACE, E_POINTER, check
from .records import ResultInfo

S_OK = 0


class AsyncStatus(enum.IntEnum):
    Started = 0
    Completed = 1
    Canceled = 2
    Error = 3


# ---- the completion handler, a COM object implemented in Python ----------------------------

_QueryInterface = ctypes.CFUNCTYPE(c_int32, c_void_p, POINTER(_abi.GUID), POINTER(c_void_p))
_AddRefRelease = ctypes.CFUNCTYPE(c_uint32, c_void_p)
_Invoke = ctypes.CFUNCTYPE(c_int32, c_void_p, c_void_p, c_int32)


class _HandlerVtable(ctypes.Structure):
    _fields_ = [("QueryInterface", _QueryInterface), ("AddRef", _AddRefRelease), ("Release", _AddRefRelease),
                ("Invoke", _Invoke)]


class _HandlerObject(ctypes.Structure):
    _fields_ = [("vtable", POINTER(_HandlerVtable))]


# Reentrant: a finalizer run by the garbage collector inside the lock may release a handler.
_handlers_lock = threading.RLock()
_handlers = {}  # address -> [reference count, _HandlerObject, Completion]


def _handler_query_interface(this, iid, out):
    if not out:
        return E_POINTER - (1 << 32)
    if iid.contents in (_abi.IID_IUnknown, _abi.IID_CompletedHandler_IResultInfo):
        _handler_add_ref(this)
        out[0] = this
        return S_OK
    out[0] = None
    return E_NOINTERFACE - (1 << 32)


def _handler_add_ref(this):
    with _handlers_lock:
        entry = _handlers[this]
        entry[0] += 1
        return entry[0]


def _handler_release(this):
    with _handlers_lock:
        entry = _handlers[this]
        entry[0] -= 1
        count = entry[0]
        if count == 0:
            del _handlers[this]
        return count


def _handler_invoke(this, operation, status):
    with _handlers_lock:
        completion = _handlers[this][2]
    completion.finish(status)
    return S_OK


# Made once and kept for the life of the process: the platform may call them from any thread.
_VTABLE = _HandlerVtable(_QueryInterface(_handler_query_interface), _AddRefRelease(_handler_add_ref),
                         _AddRefRelease(_handler_release), _Invoke(_handler_invoke))


def _make_handler(completion):
    """A new handler object (its first reference is the caller's) that finishes completion."""
    handler = _HandlerObject(ctypes.pointer(_VTABLE))
    address = ctypes.addressof(handler)
    with _handlers_lock:
        _handlers[address] = [1, handler, completion]
    return address


# ---- the progress handler and the work's context, COM objects of the same kind ------------

IID_IAsyncProgressHandler = _abi.GUID.parse("d3a65e80-7b1c-4f49-8e37-5209af6c1de4")
IAsyncProgressSource = _abi.Interface("IAsyncProgressSource", _abi.GUID.parse("6e29d4b3-a870-4c15-a45b-931f08c7e26a"),
                                      _abi.IUnknown, [("put_Progress", [c_void_p])])

_ProgressInvoke = ctypes.CFUNCTYPE(c_int32, c_void_p, c_void_p, c_uint64, c_uint64)


class _ProgressVtable(ctypes.Structure):
    _fields_ = [("QueryInterface", _QueryInterface), ("AddRef", _AddRefRelease), ("Release", _AddRefRelease),
                ("Invoke", _ProgressInvoke)]


class _ProgressObject(ctypes.Structure):
    _fields_ = [("vtable", POINTER(_ProgressVtable))]


class _ContextVtable(ctypes.Structure):
    _fields_ = [("QueryInterface", _QueryInterface), ("AddRef", _AddRefRelease), ("Release", _AddRefRelease)]


class _ContextObject(ctypes.Structure):
    _fields_ = [("vtable", POINTER(_ContextVtable))]


def _query_interface_of(*iids):
    def query_interface(this, iid, out):
        if not out:
            return E_POINTER - (1 << 32)
        if iid.contents == _abi.IID_IUnknown or iid.contents in iids:
            _handler_add_ref(this)
            out[0] = this
            return S_OK
        out[0] = None
        return E_NOINTERFACE - (1 << 32)

    return query_interface


def _progress_invoke(this, operation, done, total):
    with _handlers_lock:
        report = _handlers[this][2]
    try:
        report(done, total)
    except Exception:  # noqa: BLE001 - the component ignores a handler's failure, and so does this
        pass
    return S_OK


_PROGRESS_VTABLE = _ProgressVtable(_QueryInterface(_query_interface_of(IID_IAsyncProgressHandler)),
                                   _AddRefRelease(_handler_add_ref), _AddRefRelease(_handler_release),
                                   _ProgressInvoke(_progress_invoke))
_CONTEXT_VTABLE = _ContextVtable(_QueryInterface(_query_interface_of()), _AddRefRelease(_handler_add_ref),
                                 _AddRefRelease(_handler_release))


def _make_object(structure, vtable, payload):
    """A new COM object (its first reference is the caller's) that holds payload until its last
    reference goes."""
    made = structure(ctypes.pointer(vtable))
    address = ctypes.addressof(made)
    with _handlers_lock:
        _handlers[address] = [1, made, payload]
    return address


def make_context(kept):
    """A context object for an operation's work: it keeps kept alive until the operation lets go
    of it, which it does once its work has ended. The caller releases its own reference with
    release_object once the call that hands it over has returned."""
    return _make_object(_ContextObject, _CONTEXT_VTABLE, kept)


def release_object(address):
    _handler_release(address)


def handlers_alive():
    """How many Python completion handlers, progress handlers and contexts the platform still
    holds (for tests)."""
    with _handlers_lock:
        return len(_handlers)


class Completion:
    """The final status of one operation once its handler has run, and who waits for it."""

    def __init__(self):
        self._lock = threading.Lock()
        self._event = threading.Event()
        self._callbacks = []
        self.status = None

    def finish(self, status):
        with self._lock:
            self.status = AsyncStatus(status)
            callbacks, self._callbacks = self._callbacks, []
        self._event.set()
        for callback in callbacks:
            _run_callback(callback, self.status)

    def add_callback(self, callback):
        with self._lock:
            if self.status is None:
                self._callbacks.append(callback)
                return
        _run_callback(callback, self.status)

    def wait(self, timeout):
        return self._event.wait(timeout)


def _run_callback(callback, status):
    try:
        callback(status)
    except Exception:  # noqa: BLE001 - a callback's failure must not stop the others
        import traceback
        traceback.print_exc()


def _settle(future):
    if not future.done():
        future.set_result(None)


class AsyncOperation(Object):
    """An asynchronous operation whose result is a ResultInfo.

    `await operation` in a coroutine gives the ResultInfo (or raises the HResultError the work
    ended with, or asyncio.CancelledError when it ended Canceled); get(timeout) blocks for it
    and raises the same; add_done_callback(fn) calls fn(operation) once the status is final, as
    asyncio.Future calls its callbacks, but on the thread that finished the work (hand over to a
    loop with loop.call_soon_threadsafe). status reads Canceled also while a cancel request
    waits for work already running: every wait here waits for the real end.
    """

    __slots__ = ("_completion", "_completion_lock", "_kept", "_results")
    _interface = _abi.IAsyncOperation_IResultInfo

    @classmethod
    def _attach(cls, pointer):
        operation = super()._attach(pointer)
        if operation is not None:
            operation._completion = None
            operation._completion_lock = threading.Lock()
            operation._kept = None         # what the work's callbacks use, for as long as this lives
            operation._results = None      # how a Completed operation gives its result, when not get_results()
        return operation

    @classmethod
    def _of_work(cls, pointer, kept, results=None):
        """An operation of a typed form: kept held with it, and results(operation) its result."""
        operation = cls._attach(pointer)
        operation._kept = kept
        operation._results = results
        return operation

    def _info(self, method, *arguments):
        from ._object import query_or_raise, release_pointer
        with self._borrow() as this:
            info = query_or_raise(this, _abi.IAsyncInfo)
        try:
            check(getattr(_abi.IAsyncInfo, method)(info, *arguments))
        finally:
            release_pointer(info)

    @property
    def status(self) -> AsyncStatus:
        """The status now (AsyncStatus)."""
        out = c_int32()
        self._info("get_Status", byref(out))
        return AsyncStatus(out.value)

    @property
    def id(self) -> int:
        """A number unique among the process's operations."""
        out = c_uint32()
        self._info("get_Id", byref(out))
        return out.value

    @property
    def error_code(self) -> int:
        """The failure code (unsigned) when the status is Error, else 0."""
        out = c_int32()
        self._info("get_ErrorCode", byref(out))
        return out.value & 0xFFFFFFFF

    def cancel(self) -> None:
        """Asks that the work not start; work already running is not interrupted."""
        self._info("Cancel")

    def close(self) -> None:
        """Ends the use of a finished operation (HResultError E_ILLEGAL_STATE_CHANGE while it runs)."""
        self._info("Close")

    def get_results(self) -> ResultInfo:
        """The ResultInfo of a Completed operation; an Error one raises its HResultError."""
        out = c_void_p()
        with self._borrow() as this:
            check(_abi.IAsyncOperation_IResultInfo.GetResults(this, byref(out)))
        return ResultInfo._attach(out.value)

    def _completion_state(self):
        # The lock is held across put_Completed so that every waiter shares the one handler; the
        # handler may run inside that call (work already finished), and it takes only the
        # completion's own lock.
        with self._completion_lock:
            if self._completion is None:
                completion = Completion()
                handler = _make_handler(completion)
                try:
                    with self._borrow() as this:
                        check(_abi.IAsyncOperation_IResultInfo.put_Completed(this, handler))
                finally:
                    _handler_release(handler)
                self._completion = completion
            return self._completion

    def add_done_callback(self, callback: Callable[["AsyncOperation"], object]) -> None:
        """Calls callback(operation) once the status is final (at once, on this thread, when it
        already is; else on the thread that finished the work). The operation is kept alive
        until then, as asyncio.Future keeps itself for its callbacks."""
        self._completion_state().add_callback(lambda status: callback(self))

    def progress(self, fn: Optional[Callable[[int, int], object]]) -> None:
        """Sets fn(done, total) as the operation's progress handler (None: none), replacing any
        earlier one: called with the rows done and the rows in all (0 when not known), at most
        about every 1 % or 50 ms, the final figures last and before the end is seen. It runs on
        the worker doing the work, inside that work: hand over to a loop with
        loop.call_soon_threadsafe, and make no call to the Database from it. An exception from fn
        is ignored. HResultError E_NOINTERFACE when the operation reports no progress."""
        from ._object import query_or_raise, release_pointer
        with self._borrow() as this:
            source = query_or_raise(this, IAsyncProgressSource)
        handler = _make_object(_ProgressObject, _PROGRESS_VTABLE, fn) if fn is not None else None
        try:
            check(IAsyncProgressSource.put_Progress(source, handler))
        finally:
            if handler is not None:
                _handler_release(handler)
            release_pointer(source)

    def _final_results(self, status):
        if status == AsyncStatus.Canceled:
            raise asyncio.CancelledError("the operation was canceled")
        if self._results is not None:
            return self._results(self)
        return self.get_results()

    def get(self, timeout: Optional[float] = None) -> ResultInfo:
        """Waits for the end and returns get_results(); an operation that ended Canceled raises
        asyncio.CancelledError (as Future.result() does), one that ended in Error its
        HResultError; TimeoutError after timeout seconds."""
        completion = self._completion_state()
        if not completion.wait(timeout):
            raise TimeoutError(f"the operation did not end within {timeout} s")
        return self._final_results(completion.status)

    def __await__(self) -> Generator[Any, None, ResultInfo]:
        loop = asyncio.get_running_loop()
        future = loop.create_future()

        def wake(status):
            try:
                loop.call_soon_threadsafe(_settle, future)
            except RuntimeError:  # the loop is closed: no one waits any more
                pass

        completion = self._completion_state()
        completion.add_callback(wake)
        yield from future.__await__()
        return self._final_results(completion.status)

    def __repr__(self):
        return "<AsyncOperation released>" if self._released else f"<AsyncOperation {self.status.name}>"
