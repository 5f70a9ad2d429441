"""Object: the Python side of one reference to a runtime object.

Every wrapper holds exactly one reference, taken over from the call that returned the
pointer, and gives it back when the wrapper goes (CPython frees it as soon as the last Python
name goes) or with release(), at once or, while other threads are calling through the wrapper,
when the last of those calls ends. live_references() counts the references held by
wrappers now, so a test can see that nothing is kept.
"""

import itertools
import threading
from ctypes import byref, c_void_p

from . import _abi
from ._library import platform
from .errors import E_NOINTERFACE, HResultError, check

# Two counters that only ever go up, each step one call into C: a wrapper freed by the garbage
# collector in the middle of another count (a finalizer runs wherever an allocation happens)
# then changes nothing it should not, which a lock or a read-modify-write of an int would.
_made = itertools.count()
_given_back = itertools.count()


def live_references():
    """How many references Python wrappers hold now."""
    # Reading a counter steps it; stepping both keeps their difference.
    return next(_made) - next(_given_back)


def query(pointer, interface):
    """A new reference to pointer's interface, or None when the object does not answer it."""
    out = c_void_p()
    hr = _abi.IUnknown.QueryInterface(pointer, byref(interface.iid), byref(out))
    return out.value if hr >= 0 and out.value else None


def query_or_raise(pointer, interface):
    answered = query(pointer, interface)
    if answered is None:
        raise HResultError(E_NOINTERFACE, f"the object does not answer {interface.name}")
    return answered


def add_ref(pointer):
    _abi.IUnknown.AddRef(pointer)
    return pointer


def release_pointer(pointer):
    if pointer:
        _abi.IUnknown.Release(pointer)


def identity(pointer):
    """The object's IUnknown address: equal for every interface of one object."""
    unknown = query(pointer, _abi.IUnknown)
    release_pointer(unknown)
    return unknown


class _Borrow:
    """The wrapper's pointer for the length of a `with` block: one call (or one pass of calls)
    in flight. release() meanwhile only marks the wrapper; the last block to end gives the
    reference back."""

    __slots__ = ("_wrapper",)

    def __init__(self, wrapper):
        self._wrapper = wrapper

    def __enter__(self):
        wrapper = self._wrapper
        with wrapper._lock:
            if not wrapper._released:
                wrapper._entered += 1
                return wrapper._pointer
        raise ValueError(f"this {type(wrapper).__name__} has been released")

    def __exit__(self, kind, error, trace):
        wrapper = self._wrapper
        if next(wrapper._left) + 1 == wrapper._entered:      # Object._leave, written out: it runs per call
            wrapper._give_back()


class _NoObject:
    """Borrows nothing: the null pointer of an optional argument."""

    __slots__ = ()

    def __enter__(self):
        return None

    def __exit__(self, kind, error, trace):
        pass


_NO_OBJECT = _NoObject()


def borrow(wrapper):
    """wrapper._borrow(), or a null pointer for None."""
    return _NO_OBJECT if wrapper is None else _Borrow(wrapper)


class Object:
    """Any runtime object: a component instance, a vector, a box, an operation.

    Compared by identity (==, hash). Not made directly: the library hands them out. Safe to
    release from any thread while other threads use it: they finish first, later calls raise
    ValueError.
    """

    # The reference is counted as tokens: one for the wrapper's own ownership, one per block in
    # flight. _entered counts tokens handed out and grows under _lock only while the wrapper is
    # not released; _left counts tokens given back, without the lock (next() on a count is one
    # step under the interpreter lock, as for _made). release() marks the wrapper under the lock,
    # so _entered stops growing, then gives back its own token; a call gives back its token as it
    # ends. Tokens given back can reach _entered only once the ownership token is among them and
    # _entered is final, so exactly one giver sees them meet, and it alone releases the pointer.
    # A call so costs one lock acquire and release.
    __slots__ = ("_pointer", "_lock", "_entered", "_left", "_released", "__weakref__")
    _interface = _abi.IInspectable

    def __init__(self, *args, **kwargs):
        raise TypeError(f"{type(self).__name__} objects come from the library")

    @classmethod
    def _attach(cls, pointer):
        """Wraps pointer, taking over the reference it carries; None for a null pointer."""
        if not pointer:
            return None
        wrapper = object.__new__(cls)
        Object._adopt(wrapper, pointer)
        return wrapper

    @classmethod
    def _adopt(cls, wrapper, pointer):
        """Gives a wrapper made by a subclass constructor its reference."""
        wrapper._pointer = pointer
        wrapper._entered = 1
        wrapper._left = itertools.count()
        wrapper._released = False
        wrapper._lock = threading.Lock()
        next(_made)

    def _borrow(self):
        """`with self._borrow() as pointer:` the pointer, alive until the block ends; ValueError
        once the wrapper is released. Every foreign call on the pointer goes through it."""
        return _Borrow(self)

    def _leave(self):
        """Gives back one token; the giver of the last one gives back the reference."""
        if next(self._left) + 1 == self._entered:
            self._give_back()

    def _give_back(self):
        pointer, self._pointer = self._pointer, None
        release_pointer(pointer)
        next(_given_back)

    def release(self):
        """Gives back the wrapper's reference: at once, or when the calls other threads are
        making through it end. The wrapper is unusable afterwards (ValueError); releasing again
        does nothing."""
        lock = getattr(self, "_lock", None)
        if lock is None:        # a constructor that failed before it had a reference
            return
        with lock:
            if self._released:
                return
            self._released = True
        self._leave()

    def __del__(self):
        try:
            self.release()
        except Exception:  # noqa: BLE001 - nothing can be reported from a finalizer
            pass

    @property
    def runtime_class_name(self):
        """The object's runtime class name ("MorvaneData.Storage.Database", "Platform.Int32")."""
        from ._strings import take_string
        handle = c_void_p()
        with self._borrow() as this:
            check(_abi.IInspectable.GetRuntimeClassName(this, byref(handle)))
        return take_string(handle.value)

    def _identity(self):
        with self._borrow() as this:
            return identity(this)

    def __eq__(self, other):
        if not isinstance(other, Object):
            return NotImplemented
        return self._identity() == other._identity()

    def __hash__(self):
        return hash(self._identity())

    def __repr__(self):
        if self._released:
            return f"<{type(self).__name__} released>"
        with self._borrow() as this:
            return f"<{type(self).__name__} {self.runtime_class_name} at 0x{this:x}>"


def activation_factory(class_name, interface):
    """A new reference to a class's factory interface; the platform caches the factory itself."""
    from ._strings import StringArgument
    factory = c_void_p()
    with StringArgument(class_name) as name:
        check(platform().PlatformGetActivationFactory(name, byref(factory)))
    try:
        return query_or_raise(factory.value, interface)
    finally:
        release_pointer(factory.value)
