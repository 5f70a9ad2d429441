"""Python properties over get_Name/put_Name pairs of a binary interface, one maker per kind."""

from ctypes import byref, c_bool, c_int32, c_void_p

from ._object import borrow
from ._strings import StringArgument, take_string
from .errors import check

_INT32_LOW, _INT32_HIGH = -(1 << 31), (1 << 31) - 1


def as_bool(value, what):
    if not isinstance(value, bool):
        raise TypeError(f"{what} must be a bool, not {type(value).__name__}")
    return value


def as_int32(value, what):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not _INT32_LOW <= value <= _INT32_HIGH:
        raise OverflowError(f"{what} must fit 32 bits, not {value}")
    return value


def _property(interface, name, read, write, doc):
    getter = getattr(interface, "get_" + name)
    setter = getattr(interface, "put_" + name, None)

    def get(self):
        with self._borrow() as this:
            return read(this, getter)

    def put(self, value):
        with self._borrow() as this:
            write(this, setter, value, name)

    return property(get, put if setter is not None else None, doc=doc)


def _read_scalar(ctype):
    def read(pointer, getter):
        out = ctype()
        check(getter(pointer, byref(out)))
        return out.value
    return read


def _write_bool(pointer, setter, value, name):
    check(setter(pointer, as_bool(value, name)))


def _write_int32(pointer, setter, value, name):
    check(setter(pointer, as_int32(value, name)))


def _read_string(pointer, getter):
    out = c_void_p()
    check(getter(pointer, byref(out)))
    return take_string(out.value)


def _write_string(pointer, setter, value, name):
    with StringArgument(value, name) as handle:
        check(setter(pointer, handle))


def bool_property(interface, name, doc=None):
    return _property(interface, name, _read_scalar(c_bool), _write_bool, doc)


def int32_property(interface, name, doc=None):
    return _property(interface, name, _read_scalar(c_int32), _write_int32, doc)


def string_property(interface, name, doc=None):
    return _property(interface, name, _read_string, _write_string, doc)


def object_property(interface, name, cls_of, doc=None):
    """A property holding one of the library's objects (or None); cls_of() names its class."""

    def read(pointer, getter):
        out = c_void_p()
        check(getter(pointer, byref(out)))
        return cls_of()._attach(out.value)

    def write(pointer, setter, value, what):
        cls = cls_of()
        if value is not None and not isinstance(value, cls):
            raise TypeError(f"{what} must be a {cls.__name__} or None, not {type(value).__name__}")
        with borrow(value) as argument:
            check(setter(pointer, argument))

    return _property(interface, name, read, write, doc)


def vector_property(interface, name, elements_of, doc=None):
    """A property holding a vector; it reads as the vector itself (a Vector, or None) and takes
    a Vector or any iterable of the elements (copied into a new vector)."""
    from .vector import Vector, vector_argument

    def read(pointer, getter):
        out = c_void_p()
        check(getter(pointer, byref(out)))
        return Vector._attach_as(out.value, elements_of())

    def write(pointer, setter, value, what):
        vector = vector_argument(value, elements_of(), what)
        with borrow(vector) as argument:
            check(setter(pointer, argument))

    return _property(interface, name, read, write, doc)
