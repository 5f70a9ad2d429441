"""Boxed values: Python values in and out of the platform's boxes.

Python to box: None is null; bool is Boolean (tested before int, since bool is an int); int
is Int32 when it fits, else Int64 (a version column needs an Int32 box, a large key an Int64
one); float is Double; str is String; bytes, bytearray and memoryview are a byte array
(UInt8Array); datetime.datetime is DateTime (aware values only, at their UTC instant);
datetime.timedelta is TimeSpan; uuid.UUID is Guid; a runtime object passes as itself.
box(value, kind) picks another kind explicitly.

Box to Python: the reverse (a byte array reads as bytes), with every integer kind as int, Single as float, Char16 as a
one-character str and Point, Size and Rect as named tuples. DateTime and TimeSpan keep 100 ns
ticks; Python's datetime keeps microseconds, so reading one cuts the last digit.
"""

import collections
import ctypes
import datetime
import enum
import uuid
from ctypes import byref, c_bool, c_double, c_float, c_int16, c_int32, c_int64, c_uint8, c_uint16, c_uint32, c_uint64, c_void_p

from . import _abi
from ._library import platform
from ._object import Object, borrow
from ._strings import delete_string, make_string, read_string, take_string
from .errors import check


class TypeCode(enum.IntEnum):
    """The kind of a boxed value."""
    Empty = 0
    Object = 1
    Boolean = 3
    Char16 = 4
    Int8 = 5
    UInt8 = 6
    Int16 = 7
    UInt16 = 8
    Int32 = 9
    UInt32 = 10
    Int64 = 11
    UInt64 = 12
    Single = 13
    Double = 14
    DateTime = 16
    String = 18
    TimeSpan = 19
    Point = 20
    Size = 21
    Rect = 22
    Guid = 23
    Custom = 24
    UInt8Array = 1030


Point = collections.namedtuple("Point", "x y")
Size = collections.namedtuple("Size", "width height")
Rect = collections.namedtuple("Rect", "x y width height")


class _ByteArray(ctypes.Structure):
    _fields_ = [("data", c_void_p), ("length", c_uint32)]


class _Union(ctypes.Union):
    _fields_ = [
        ("boolean", c_bool), ("char16", c_uint16), ("uint8", c_uint8), ("int16", c_int16), ("uint16", c_uint16),
        ("int32", c_int32), ("uint32", c_uint32), ("int64", c_int64), ("uint64", c_uint64), ("single", c_float),
        ("float64", c_double), ("string", c_void_p), ("floats", c_float * 4), ("guid", _abi.GUID),
        ("bytes", _ByteArray),
    ]


class BoxPayload(ctypes.Structure):
    """The platform's one payload for every kind: the member named by type is the one read."""
    _anonymous_ = ("u",)
    _fields_ = [("type", c_int32), ("u", _Union)]


assert ctypes.sizeof(BoxPayload) == 24

EPOCH = datetime.datetime(1601, 1, 1, tzinfo=datetime.timezone.utc)
_TICKS_PER_MICROSECOND = 10
_INT32 = (-(1 << 31), (1 << 31) - 1)
_INT64 = (-(1 << 63), (1 << 63) - 1)


def datetime_from_ticks(ticks):
    """The aware UTC datetime of a tick count (100 ns since 1601-01-01 UTC), to the microsecond."""
    try:
        return EPOCH + datetime.timedelta(microseconds=ticks // _TICKS_PER_MICROSECOND)
    except OverflowError:
        raise OverflowError(f"{ticks} ticks is outside the dates datetime can hold") from None


def ticks_from_datetime(value):
    if value.tzinfo is None or value.utcoffset() is None:
        raise ValueError(f"a naive datetime ({value}) names no instant: give it a tzinfo (datetime.timezone.utc)")
    delta = value - EPOCH
    return (delta.days * 86_400_000_000 + delta.seconds * 1_000_000 + delta.microseconds) * _TICKS_PER_MICROSECOND


def timedelta_from_ticks(ticks):
    try:
        return datetime.timedelta(microseconds=ticks // _TICKS_PER_MICROSECOND)
    except OverflowError:
        raise OverflowError(f"{ticks} ticks is outside the durations timedelta can hold") from None


def ticks_from_timedelta(value):
    return (value.days * 86_400_000_000 + value.seconds * 1_000_000 + value.microseconds) * _TICKS_PER_MICROSECOND


def _integer(value, kind, low, high):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"a {kind.name} box holds an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise OverflowError(f"{value} does not fit a {kind.name} box ({low} to {high})")
    return value


def _ranged(field, bits, signed):
    low, high = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1)
    return lambda payload, value, kind: setattr(payload, field, _integer(value, kind, low, high))


def _set_boolean(payload, value, kind):
    if not isinstance(value, bool):
        raise TypeError(f"a Boolean box holds a bool, not {type(value).__name__}")
    payload.boolean = value


def _set_char16(payload, value, kind):
    if not isinstance(value, str) or len(value.encode("utf-16-le", "surrogatepass")) != 2:
        raise TypeError(f"a Char16 box holds one UTF-16 code unit, not {value!r}")
    payload.char16 = ord(value)


def _set_float(field):
    def setter(payload, value, kind):
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise TypeError(f"a {kind.name} box holds a float, not {type(value).__name__}")
        setattr(payload, field, float(value))
    return setter


def _set_ticks(python_type, to_ticks):
    def setter(payload, value, kind):
        if isinstance(value, python_type):
            payload.int64 = _integer(to_ticks(value), kind, *_INT64)
        elif isinstance(value, int) and not isinstance(value, bool):
            payload.int64 = _integer(value, kind, *_INT64)
        else:
            raise TypeError(f"a {kind.name} box holds a {python_type.__name__} or a tick count, not {type(value).__name__}")
    return setter


def _set_floats(count):
    def setter(payload, value, kind):
        try:
            numbers = [float(v) for v in value]
        except (TypeError, ValueError):
            raise TypeError(f"a {kind.name} box holds {count} numbers, not {value!r}") from None
        if len(numbers) != count:
            raise TypeError(f"a {kind.name} box holds {count} numbers, not {len(numbers)}")
        for i, number in enumerate(numbers):
            payload.floats[i] = number
    return setter


def _set_guid(payload, value, kind):
    if not isinstance(value, uuid.UUID):
        raise TypeError(f"a Guid box holds a uuid.UUID, not {type(value).__name__}")
    payload.guid = _abi.GUID.from_buffer_copy(value.bytes_le)


_LARGEST_BYTE_ARRAY = (1 << 32) - 1


def _set_bytes(payload, value):
    """Points the payload at a copy of value's bytes and returns that copy (the box copies it again)."""
    if not isinstance(value, (bytes, bytearray, memoryview)):
        raise TypeError(f"a UInt8Array box holds bytes, not {type(value).__name__}")
    data = bytes(value)
    if len(data) > _LARGEST_BYTE_ARRAY:
        raise OverflowError(f"a byte array box holds less than 4 GiB, not {len(data)} bytes")
    buffer = ctypes.create_string_buffer(data, len(data)) if data else None
    payload.bytes.data = ctypes.addressof(buffer) if buffer is not None else None
    payload.bytes.length = len(data)
    return buffer


_SETTERS = {
    TypeCode.Boolean: _set_boolean,
    TypeCode.Char16: _set_char16,
    TypeCode.UInt8: _ranged("uint8", 8, False),
    TypeCode.Int16: _ranged("int16", 16, True),
    TypeCode.UInt16: _ranged("uint16", 16, False),
    TypeCode.Int32: _ranged("int32", 32, True),
    TypeCode.UInt32: _ranged("uint32", 32, False),
    TypeCode.Int64: _ranged("int64", 64, True),
    TypeCode.UInt64: _ranged("uint64", 64, False),
    TypeCode.Single: _set_float("single"),
    TypeCode.Double: _set_float("float64"),
    TypeCode.DateTime: _set_ticks(datetime.datetime, ticks_from_datetime),
    TypeCode.TimeSpan: _set_ticks(datetime.timedelta, ticks_from_timedelta),
    TypeCode.Point: _set_floats(2),
    TypeCode.Size: _set_floats(2),
    TypeCode.Rect: _set_floats(4),
    TypeCode.Guid: _set_guid,
}


def _kind_of(value):
    """The box kind a plain Python value takes."""
    if isinstance(value, bool):
        return TypeCode.Boolean
    if isinstance(value, int):
        if _INT32[0] <= value <= _INT32[1]:
            return TypeCode.Int32
        if _INT64[0] <= value <= _INT64[1]:
            return TypeCode.Int64
        raise OverflowError(f"{value} does not fit a 64-bit integer")
    if isinstance(value, float):
        return TypeCode.Double
    if isinstance(value, str):
        return TypeCode.String
    if isinstance(value, datetime.datetime):
        return TypeCode.DateTime
    if isinstance(value, datetime.timedelta):
        return TypeCode.TimeSpan
    if isinstance(value, uuid.UUID):
        return TypeCode.Guid
    if isinstance(value, (bytes, bytearray, memoryview)):
        return TypeCode.UInt8Array
    raise TypeError(f"a value of type {type(value).__name__} cannot be boxed (use bool, int, float, str, bytes, datetime, "
                    f"timedelta, uuid.UUID, None or a runtime object)")


class Box(Object):
    """A platform box: an object holding one value of one kind."""

    __slots__ = ()

    @property
    def type_code(self):
        with self._borrow() as this:
            return TypeCode(platform().PlatformGetTypeCode(this))

    @property
    def value(self):
        with self._borrow() as this:
            return read_box(this)

    def __repr__(self):
        return "<Box released>" if self._released else f"<Box {self.type_code.name} {self.value!r}>"


def box(value, kind=None):
    """A new box holding value, of the kind given or the kind value takes (see the module's text)."""
    if kind is None:
        kind = _kind_of(value)
    kind = TypeCode(kind)
    payload = BoxPayload()
    payload.type = kind
    string = None
    kept = None  # what the payload points at, alive until the box has copied it
    if kind == TypeCode.String:
        if not isinstance(value, str):
            raise TypeError(f"a String box holds a str, not {type(value).__name__}")
        string = payload.string = make_string(value)
    elif kind == TypeCode.UInt8Array:
        kept = _set_bytes(payload, value)
    else:
        setter = _SETTERS.get(kind)
        if setter is None:
            raise ValueError(f"the platform makes no box of kind {kind.name}")
        setter(payload, value, kind)
    made = c_void_p()
    try:
        check(platform().PlatformCreateBox(byref(payload), None, byref(made)))
    finally:
        delete_string(string)
        del kept
    return Box._attach(made.value)


def as_object(value):
    """An Object standing for value as an argument: the runtime object itself, or a new box.
    None stays None (a null pointer)."""
    if value is None or isinstance(value, Object):
        return value
    return box(value)


def read_payload(payload):
    """The Python value of a payload PlatformReadBox filled."""
    kind = payload.type
    if kind == TypeCode.String:
        return read_string(payload.string)
    if kind == TypeCode.Int32:
        return payload.int32
    if kind == TypeCode.Int64:
        return payload.int64
    if kind == TypeCode.Double:
        return payload.float64
    if kind == TypeCode.Boolean:
        return payload.boolean
    return _READERS[kind](payload)


_READERS = {
    TypeCode.Char16: lambda p: chr(p.char16),
    TypeCode.UInt8: lambda p: p.uint8,
    TypeCode.Int16: lambda p: p.int16,
    TypeCode.UInt16: lambda p: p.uint16,
    TypeCode.UInt32: lambda p: p.uint32,
    TypeCode.UInt64: lambda p: p.uint64,
    TypeCode.Single: lambda p: p.single,
    TypeCode.DateTime: lambda p: datetime_from_ticks(p.int64),
    TypeCode.TimeSpan: lambda p: timedelta_from_ticks(p.int64),
    TypeCode.Point: lambda p: Point(*p.floats[:2]),
    TypeCode.Size: lambda p: Size(*p.floats[:2]),
    TypeCode.Rect: lambda p: Rect(*p.floats[:4]),
    TypeCode.Guid: lambda p: uuid.UUID(bytes_le=bytes(p.guid)),
    TypeCode.UInt8Array: lambda p: ctypes.string_at(p.bytes.data, p.bytes.length) if p.bytes.length else b"",
}

_S_OK = 0


def read_box(pointer, payload=None):
    """The Python value of the object at pointer (borrowed): None for null, the value of a
    platform box, else the object itself as a new Object reference."""
    if not pointer:
        return None
    payload = payload or BoxPayload()
    if platform().PlatformReadBox(pointer, byref(payload)) == _S_OK:
        return read_payload(payload)
    _abi.IUnknown.AddRef(pointer)
    return Object._attach(pointer)


def take_box(pointer, payload=None):
    """read_box, then the caller's reference to pointer is released."""
    try:
        return read_box(pointer, payload)
    finally:
        if pointer:
            _abi.IUnknown.Release(pointer)


def type_name(value):
    """The full type name of a value's box or object ("Platform.Int32", "MorvaneData.Storage.Database")."""
    holder = as_object(value)
    handle = c_void_p()
    with borrow(holder) as pointer:
        check(platform().PlatformGetTypeName(pointer, byref(handle)))
    return take_string(handle.value)


def unbox(value):
    """The Python value of a Box (or of any value, which is returned as it is)."""
    return value.value if isinstance(value, Box) else value


