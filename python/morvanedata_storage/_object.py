"""Object: the Python side of one reference to a runtime object.

Every wrapper holds exactly one reference, taken over from the call that returned the
pointer, and gives it back when the wrapper goes (CPython frees it as soon as the last Python
name goes) or at once with release(). live_references() counts the references held by
wrappers now, so a test can see that nothing is kept.
"""

import itertools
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


class Object:
    """Any runtime object: a component instance, a vector, a box, an operation.

    Compared by identity (==, hash). Not made directly: the library hands them out.
    """

    __slots__ = ("_pointer", "__weakref__")
    _interface = _abi.IInspectable

    def __init__(self, *args, **kwargs):
        raise TypeError(f"{type(self).__name__} objects come from the library")

    @classmethod
    def _attach(cls, pointer):
        """Wraps pointer, taking over the reference it carries; None for a null pointer."""
        if not pointer:
            return None
        wrapper = object.__new__(cls)
        wrapper._pointer = pointer
        next(_made)
        return wrapper

    @classmethod
    def _adopt(cls, wrapper, pointer):
        """Gives a wrapper made by a subclass constructor its reference."""
        wrapper._pointer = pointer
        next(_made)

    @property
    def _abi(self):
        pointer = self._pointer
        if not pointer:
            raise ValueError(f"this {type(self).__name__} has been released")
        return pointer

    def release(self):
        """Gives back the wrapper's reference now; the wrapper is unusable afterwards."""
        pointer, self._pointer = getattr(self, "_pointer", None), None
        if pointer:
            release_pointer(pointer)
            next(_given_back)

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
        check(_abi.IInspectable.GetRuntimeClassName(self._abi, byref(handle)))
        return take_string(handle.value)

    def __eq__(self, other):
        if not isinstance(other, Object):
            return NotImplemented
        return identity(self._abi) == identity(other._abi)

    def __hash__(self):
        return hash(identity(self._abi))

    def __repr__(self):
        if not self._pointer:
            return f"<{type(self).__name__} released>"
        return f"<{type(self).__name__} {self.runtime_class_name} at 0x{self._pointer:x}>"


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
