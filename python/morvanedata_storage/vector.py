"""Vector: a platform vector of runtime objects, as a Python mutable sequence.

len(), iteration, indexing (negative positions too, and slices for reading), assignment,
del, append, insert, extend, pop, clear, index and `in`. Elements are the library's objects
(PersistentState, MetadataMember, ...) or, for a vector of values, Python values boxed on the
way in and unboxed on the way out. The vector is shared: a change made through it is seen by
every holder, the library's objects included. A position out of range raises IndexError.
"""

import collections.abc
from ctypes import byref, c_bool, c_uint32, c_void_p

from . import _abi
from ._library import platform
from ._object import Object, borrow, query_or_raise, release_pointer
from .boxes import as_object, take_box
from .errors import check

_BATCH = 256


class ObjectElements:
    """How a vector of boxed values converts its elements."""
    interface = _abi.IVector_IInspectable
    element_iid = _abi.IID_IInspectable
    name = "value"

    @staticmethod
    def take(pointer):
        return take_box(pointer)

    @staticmethod
    def argument(value):
        return as_object(value)


class ClassElements:
    """How a vector of one of the library's classes converts its elements."""

    def __init__(self, cls, interface):
        self.cls = cls
        self.interface = interface
        self.element_iid = cls._interface.iid
        self.name = cls.__name__

    def take(self, pointer):
        return self.cls._attach(pointer)

    def argument(self, value):
        if value is None or isinstance(value, self.cls):
            return value
        raise TypeError(f"a vector of {self.name} holds {self.name} objects or None, not {type(value).__name__}")


class Vector(Object, collections.abc.MutableSequence):
    """A shared, observable vector of the platform (see the module's text)."""

    __slots__ = ("_elements",)

    @classmethod
    def _attach_as(cls, pointer, elements):
        vector = cls._attach(pointer)
        if vector is not None:
            vector._elements = elements
        return vector

    @classmethod
    def new(cls, elements, items=()):
        """A new vector holding items, in order."""
        made = c_void_p()
        check(platform().PlatformCreateVector(byref(elements.element_iid), None, byref(made)))
        try:
            vector = cls._attach_as(query_or_raise(made.value, elements.interface), elements)
        finally:
            release_pointer(made.value)
        vector.extend(items)
        return vector

    @classmethod
    def of_values(cls, items=()):
        """A new vector of boxed values (the kind read_data takes as parameters) holding items."""
        return cls.new(ObjectElements, items)

    def _call(self, name, *arguments):
        with self._borrow() as this:
            check(getattr(self._elements.interface, name)(this, *arguments))

    def _call_with_element(self, name, element, *arguments):
        """_call with element's pointer (an Object or None) last, held for the call."""
        with borrow(element) as pointer:
            self._call(name, *arguments, pointer)

    def __len__(self):
        size = c_uint32()
        self._call("get_Size", byref(size))
        return size.value

    def _position(self, index, size, inserting=False):
        """The position index names (negative ones count from the end); insert clamps as list.insert does."""
        if isinstance(index, bool) or not isinstance(index, int):
            raise TypeError(f"vector positions are int, not {type(index).__name__}")
        position = index + size if index < 0 else index
        if inserting:
            return min(max(position, 0), size)
        if not 0 <= position < size:
            raise IndexError(f"vector position {index} is out of range (size {size})")
        return position

    def __getitem__(self, index):
        if isinstance(index, slice):
            return [self[i] for i in range(*index.indices(len(self)))]
        position = self._position(index, len(self))
        item = c_void_p()
        self._call("GetAt", position, byref(item))
        return self._elements.take(item.value)

    def __setitem__(self, index, value):
        if isinstance(index, slice):
            raise TypeError("vectors take one element at a time; assign positions, not slices")
        argument = self._elements.argument(value)
        self._call_with_element("SetAt", argument, self._position(index, len(self)))

    def __delitem__(self, index):
        if isinstance(index, slice):
            for position in sorted(range(*index.indices(len(self))), reverse=True):
                self._call("RemoveAt", position)
            return
        self._call("RemoveAt", self._position(index, len(self)))

    def insert(self, index, value):
        argument = self._elements.argument(value)
        self._call_with_element("InsertAt", argument, self._position(index, len(self), inserting=True))

    def append(self, value):
        argument = self._elements.argument(value)
        self._call_with_element("Append", argument)

    def clear(self):
        self._call("Clear")

    def __iter__(self):
        # Reads in batches with GetMany: one call for many elements.
        buffer = (c_void_p * _BATCH)()
        actual = c_uint32()
        start = 0
        take = self._elements.take
        while True:
            self._call("GetMany", start, _BATCH, buffer, byref(actual))
            count = actual.value
            items = [take(buffer[i]) for i in range(count)]
            start += count
            yield from items
            if count < _BATCH:
                return

    def index(self, value, start=0, stop=None):
        """The position of the first element that is value (the same object, for objects)."""
        if isinstance(value, Object) and start == 0 and stop is None:
            found = c_bool()
            position = c_uint32()
            with value._borrow() as pointer:
                self._call("IndexOf", pointer, byref(position), byref(found))
            if not found.value:
                raise ValueError(f"{value!r} is not in the vector")
            return position.value
        return super().index(value, start, *(() if stop is None else (stop,)))

    def __repr__(self):
        return "<Vector released>" if self._released else f"<Vector of {self._elements.name}, {len(self)} elements>"


def vector_argument(value, elements, what):
    """A Vector standing for value as an argument: value itself when it is a Vector, a new one
    holding its items when it is another iterable, None for None."""
    if value is None:
        return None
    if isinstance(value, Vector):
        if value._elements.interface is not elements.interface:
            raise TypeError(f"{what} must be a vector of {elements.name}, not of {value._elements.name}")
        return value
    if isinstance(value, (str, bytes, bytearray)) or not isinstance(value, collections.abc.Iterable):
        raise TypeError(f"{what} must be a Vector or an iterable of {elements.name}, not {type(value).__name__}")
    return Vector.new(elements, value)
