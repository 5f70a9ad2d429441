"""PersistentValue, PersistentState and ResultInfo: the records every operation takes and returns."""

import codecs
import ctypes
import enum
import struct
from ctypes import byref, c_int64, c_uint32, c_void_p

from . import _abi
from ._library import platform
from ._object import Object, activation_factory, borrow, query, query_or_raise, release_pointer
from ._properties import as_bool, bool_property, int32_property, object_property, string_property, vector_property
from ._strings import read_string
from .boxes import BoxPayload, TypeCode, as_object, datetime_from_ticks, read_box, read_payload, timedelta_from_ticks
from .errors import check
from .metadata import MetadataClass, MetadataMember

VALUE_CLASS = "MorvaneData.Storage.PersistentValue"
STATE_CLASS = "MorvaneData.Storage.PersistentState"


class PersistentStatus(enum.IntEnum):
    """What a save does with a state; compared for equality, never combined.

    The values are the binary contract's (enum class PersistentStatus in
    include/MorvaneData/Storage.abi.h); test_abi_values checks them against that header."""
    New = 2
    Modified = 4
    Deleted = 8
    Unchanged = 16


# Dates and durations are stored as their tick counts and read back as Int64 boxes; the
# member's type name says which of them a count is.
_TICK_MEMBERS = {"System.DateTime": datetime_from_ticks, "System.TimeSpan": timedelta_from_ticks}


# States of a read's rows taken with one GetMany call.
_STATES_AT_ONCE = 512
# Rows of a read copied with one GetRowCells call.
_ROWS_AT_ONCE = 512
# A RowCell (Storage.abi.h), 40 bytes: the payload's kind, the first 8 bytes of its value, the
# text's address and length (the payload's other 8 bytes are read as a BoxPayload when needed).
_CELL = struct.Struct("<i4xq8xQI4x")
_CELL_SIZE = 40
_DOUBLE = struct.Struct("<d")
# A text is decoded from a view of its code units: no copy to bytes, no codec looked up by name.
_utf16 = codecs.utf_16_le_decode
assert _CELL.size == _CELL_SIZE
# Values read with one GetMany call; a state with more takes a second call for its size.
_VALUES_AT_ONCE = 64


class ValueReader:
    """Reads the Python values of PersistentValue objects for the length of one call, while
    the objects read stay alive. Remembers per member object how its Int64 cells convert (the
    rows of a read share their class's members) and per vtable the functions it calls."""

    __slots__ = ("_payload", "_payload_ref", "_out", "_out_ref", "_count", "_count_ref", "_members", "_read_box",
                 "_state", "_vector", "_items", "_value", "_member", "_release")

    def __init__(self):
        self._payload = BoxPayload()
        self._payload_ref = byref(self._payload)
        self._out = c_void_p()
        self._out_ref = byref(self._out)
        self._count = c_uint32()
        self._count_ref = byref(self._count)
        self._members = {}
        self._read_box = platform().PlatformReadBox
        self._state = _abi.VtableFunctions(_abi.IPersistentState.get_Values)
        self._vector = _abi.VtableFunctions(_abi.IVector_IPersistentValue.GetMany, _abi.IUnknown.Release)
        self._items = (c_void_p * _VALUES_AT_ONCE)()
        self._value = _abi.VtableFunctions(_abi.IPersistentValue.get_Value, _abi.IUnknown.Release)
        self._member = _abi.VtableFunctions(_abi.IMetadataMember.get_TypeName, _abi.IUnknown.Release)
        self._release = _abi.VtableFunctions(_abi.IUnknown.Release)

    def _take_out(self, hr):
        check(hr)
        pointer, self._out.value = self._out.value, None
        return pointer

    def _tick_conversion(self, value_pointer):
        member = self._take_out(_abi.IPersistentValue.get_Member(value_pointer, self._out_ref))
        if not member:
            return None
        get_type_name, release = self._member.of(member)
        try:
            if member not in self._members:
                name = self._take_out(get_type_name(member, self._out_ref))
                try:
                    self._members[member] = _TICK_MEMBERS.get(read_string(name))
                finally:
                    platform().WindowsDeleteString(name)
            return self._members[member]
        finally:
            release(member)

    def value(self, value_pointer):
        """The value held by the PersistentValue at value_pointer (borrowed)."""
        return self._value_with(value_pointer, self._value.of(value_pointer)[0])

    def _value_with(self, value_pointer, get_value):
        out = self._out
        hr = get_value(value_pointer, self._out_ref)
        if hr < 0:
            check(hr)
        box, out.value = out.value, None
        if not box:
            return None
        payload = self._payload
        try:
            if self._read_box(box, self._payload_ref) != 0:
                return read_box(box)           # not a platform box: the object itself
            kind = payload.type
            if kind == TypeCode.Int32:
                return payload.int32
            if kind == TypeCode.String:
                return read_string(payload.string)
            if kind == TypeCode.Int64:
                convert = self._tick_conversion(value_pointer)
                return convert(payload.int64) if convert is not None else payload.int64
            return read_payload(payload)
        finally:
            self._release.of(box)[0](box)

    def values(self, state_pointer):
        """The values of the PersistentState at state_pointer (borrowed), in order, as a tuple."""
        (get_values,) = self._state.of(state_pointer)
        vector = self._take_out(get_values(state_pointer, self._out_ref))
        if not vector:
            return ()
        get_many, release_vector = self._vector.of(vector)
        try:
            items = self._items
            count = self._count
            check(get_many(vector, 0, len(items), items, self._count_ref))
            if count.value == len(items):        # more values than the buffer holds
                check(_abi.IVector_IPersistentValue.get_Size(vector, self._count_ref))
                items = (c_void_p * count.value)()
                check(get_many(vector, 0, count.value, items, self._count_ref))
            pointers = items[:count.value]
            values = []
            functions_of = self._value.of
            for pointer in pointers:
                if not pointer:
                    values.append(None)
                    continue
                get_value, release = functions_of(pointer)
                try:
                    values.append(self._value_with(pointer, get_value))
                finally:
                    release(pointer)
            return tuple(values)
        finally:
            release_vector(vector)


class _RowCells:
    """The rows of a result read a block at a time by IResultInfo2.GetRowCells into RowCells,
    each as ValueReader.values reads its state. A block's rows are alike its first (its class,
    its value count, the member of each value): the first row's state gives the block's width
    and, through its values' members, how its Int64 cells convert. A row that comes with an
    Object cell, or that the call refuses, is read through its state as before."""

    __slots__ = ("_cells", "_data", "_reader", "_count", "_count_ref", "_copied", "_copied_ref", "_buffers", "_release")

    def __init__(self, cells_pointer, data_pointer):
        self._cells = cells_pointer
        self._data = data_pointer
        self._reader = ValueReader()
        self._count = c_uint32()
        self._count_ref = byref(self._count)
        self._copied = c_uint32()
        self._copied_ref = byref(self._copied)
        self._buffers = {}
        self._release = _abi.VtableFunctions(_abi.IUnknown.Release)

    def _state_at(self, index):
        out = c_void_p()
        check(_abi.IVector_IPersistentState.GetAt(self._data, index, byref(out)))
        return out.value

    def _released_after(self, pointer, read):
        try:
            return read(pointer)
        finally:
            self._release.of(pointer)[0](pointer)

    def rows(self):
        check(_abi.IVector_IPersistentState.get_Size(self._data, self._count_ref))
        size = self._count.value
        rows = []
        start = 0
        while start < size:
            state = self._state_at(start)
            if not state:
                rows.append(())
                start += 1
            else:
                start += self._released_after(state, lambda first: self._block(first, start, size - start, rows))
        return rows

    def _block(self, state, start, left, rows):
        """Rows start.. of data, state being row start's, appended to rows; returns how many."""
        vector = self._reader._take_out(_abi.IPersistentState.get_Values(state, self._reader._out_ref))
        if not vector:
            rows.append(())
            return 1
        return self._released_after(vector, lambda values: self._block_of(state, values, start, left, rows))

    def _block_of(self, state, values, start, left, rows):
        check(_abi.IVector_IPersistentValue.get_Size(values, self._count_ref))
        width = self._count.value
        wanted = min(left, _ROWS_AT_ONCE)
        buffer = self._buffers.get((wanted, width))
        if buffer is None:
            buffer = self._buffers[(wanted, width)] = ctypes.create_string_buffer(max(1, wanted * width) * _CELL_SIZE)
        hr = _abi.IResultInfo2.GetRowCells(self._cells, start, wanted, width, buffer, self._copied_ref)
        copied = self._copied.value if hr >= 0 else 0
        if hr < 0:
            platform().WindowsDeleteString(platform().PlatformTakeErrorInfo(hr))  # the state's own read says why
        if copied == 0:
            rows.append(self._reader.values(state))
            return 1
        cells = list(_CELL.iter_unpack(memoryview(buffer)[:copied * width * _CELL_SIZE]))
        conversions = {}
        for r in range(copied):
            row = self._row(cells, r * width, width, buffer, values, conversions)
            if row is None:                       # a value the call gave as an Object cell
                row = self._released_after(self._state_at(start + r), self._reader.values) if r else self._reader.values(state)
            rows.append(row)
        return copied

    def _row(self, cells, first, width, buffer, values, conversions):
        """The tuple of cells[first:first + width], or None when one of them is an Object cell."""
        row = []
        for i in range(width):
            kind, word, text, length = cells[first + i]
            if kind == TypeCode.Int32:
                row.append(((word & 0xFFFFFFFF) ^ 0x80000000) - 0x80000000)
            elif kind == TypeCode.String:
                row.append(_utf16((ctypes.c_char * (length * 2)).from_address(text), "surrogatepass")[0] if length else "")
            elif kind == TypeCode.Int64:
                convert = conversions.get(i, conversions)
                if convert is conversions:
                    convert = conversions[i] = self._conversion_at(values, i)
                row.append(convert(word) if convert is not None else word)
            elif kind == TypeCode.Empty:
                row.append(None)
            elif kind == TypeCode.Double:
                row.append(_DOUBLE.unpack_from(buffer, (first + i) * _CELL_SIZE + 8)[0])
            elif kind == TypeCode.Object:
                return None
            else:
                row.append(read_payload(BoxPayload.from_buffer_copy(buffer, (first + i) * _CELL_SIZE)))
        return tuple(row)

    def _conversion_at(self, values, position):
        """How Int64 cells at position convert, from the member of the block's first row's value
        there (every row of the block has a value of that member there)."""
        out = c_void_p()
        check(_abi.IVector_IPersistentValue.GetAt(values, position, byref(out)))
        return self._released_after(out.value, self._reader._tick_conversion)


class PersistentValue(Object):
    """One member value of a stored object: the member, the value (None is SQL NULL) and a flag
    the caller owns. PersistentValue() has no member, no value and flag False;
    PersistentValue(member, flag, value) sets them. Not synchronized."""

    __slots__ = ()
    _interface = _abi.IPersistentValue

    def __init__(self, member=None, flag=False, value=None):
        if member is not None and not isinstance(member, MetadataMember):
            raise TypeError(f"member must be a MetadataMember or None, not {type(member).__name__}")
        holder = as_object(value)
        factory = activation_factory(VALUE_CLASS, _abi.IPersistentValueFactory)
        try:
            made = c_void_p()
            with borrow(member) as member_pointer, borrow(holder) as value_pointer:
                check(_abi.IPersistentValueFactory.CreateInstance(
                    factory, member_pointer, as_bool(flag, "flag"), value_pointer, byref(made)))
        finally:
            release_pointer(factory)
        Object._adopt(self, made.value)

    @property
    def value(self):
        """The value as a Python value (None for SQL NULL); Int64 cells of "System.DateTime"
        and "System.TimeSpan" members read as datetime and timedelta."""
        with self._borrow() as this:
            return ValueReader().value(this)

    @value.setter
    def value(self, value):
        holder = as_object(value)
        with self._borrow() as this, borrow(holder) as pointer:
            check(_abi.IPersistentValue.put_Value(this, pointer))

    @property
    def boxed(self):
        """The value as the object held (a Box, another runtime object, or None)."""
        from .boxes import Box
        out = c_void_p()
        with self._borrow() as this:
            check(_abi.IPersistentValue.get_Value(this, byref(out)))
        if out.value and platform().PlatformGetTypeCode(out.value) != TypeCode.Object:
            return Box._attach(out.value)
        return Object._attach(out.value)

    member = object_property(_abi.IPersistentValue, "Member", lambda: MetadataMember, "The member the value belongs to.")
    flag = bool_property(_abi.IPersistentValue, "Flag", "The caller's flag (never read or changed by the library).")

    def __repr__(self):
        return "<PersistentValue released>" if self._released else f"<PersistentValue {self.value!r}>"


def _value_elements():
    from .vector import ClassElements
    return ClassElements(PersistentValue, _abi.IVector_IPersistentValue)


class PersistentState(Object):
    """One stored object: its class, its values in member order, a status telling a save what to
    do, and the row id an insert gave it. Not synchronized.

    state["Title"] reads the value of the last value whose member is named "Title" (reads fill
    the last one), state["Title"] = "x" replaces it; an unknown name raises KeyError.
    """

    __slots__ = ()
    _interface = _abi.IPersistentState

    def __init__(self, metadata):
        if metadata is not None and not isinstance(metadata, MetadataClass):
            raise TypeError(f"metadata must be a MetadataClass, not {type(metadata).__name__}")
        factory = activation_factory(STATE_CLASS, _abi.IPersistentStateFactory)
        try:
            made = c_void_p()
            with borrow(metadata) as metadata_pointer:
                check(_abi.IPersistentStateFactory.CreateInstance(factory, metadata_pointer, byref(made)))
        finally:
            release_pointer(factory)
        Object._adopt(self, made.value)

    status = int32_property(_abi.IPersistentState, "Status", "The status code (PersistentStatus); a save never changes it.")
    metadata = object_property(_abi.IPersistentState, "Metadata", lambda: MetadataClass, "The stored class.")
    values = vector_property(_abi.IPersistentState, "Values", _value_elements, "The values vector itself.")
    id = int32_property(_abi.IPersistentState, "Id",
                        "The row id of the last insert into a class with an auto-increment member, while it fits "
                        "32 bits (a larger one raises HResultError E_BOUNDS: read row_id).")

    @property
    def row_id(self):
        """The full 64-bit row id of the last insert into a class with an auto-increment member."""
        out = c_int64()
        self._call2("get_RowId", byref(out))
        return out.value

    @row_id.setter
    def row_id(self, value):
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"row_id must be an int, not {type(value).__name__}")
        if not -(1 << 63) <= value < (1 << 63):
            raise OverflowError(f"row_id must fit 64 bits, not {value}")
        self._call2("put_RowId", value)

    def _call2(self, name, *arguments):
        with self._borrow() as this:
            second = query_or_raise(this, _abi.IPersistentState2)
        try:
            check(getattr(_abi.IPersistentState2, name)(second, *arguments))
        finally:
            release_pointer(second)

    def add_value(self, member_index, flag, value):
        """Appends PersistentValue(member at member_index of metadata's members, flag, value)."""
        if isinstance(member_index, bool) or not isinstance(member_index, int):
            raise TypeError(f"member_index must be an int, not {type(member_index).__name__}")
        if not 0 <= member_index <= 0xFFFFFFFF:
            raise IndexError(f"member_index {member_index} is out of range")
        holder = as_object(value)
        with self._borrow() as this, borrow(holder) as pointer:
            check(_abi.IPersistentState.AddValue(this, member_index, as_bool(flag, "flag"), pointer))

    def find_value(self, member):
        """The first value whose member has the same name as member, or None."""
        if not isinstance(member, MetadataMember):
            raise TypeError(f"member must be a MetadataMember, not {type(member).__name__}")
        out = c_void_p()
        with self._borrow() as this, member._borrow() as member_pointer:
            check(_abi.IPersistentState.FindValue(this, member_pointer, byref(out)))
        return PersistentValue._attach(out.value)

    def as_tuple(self):
        """The Python values of values, in order."""
        with self._borrow() as this:
            return ValueReader().values(this)

    def as_dict(self):
        """Member name to Python value (the last value of a name wins, as reads fill it)."""
        reader = ValueReader()
        named = {}
        for value in self.values or ():
            member = value.member
            with value._borrow() as pointer:
                named[member.name if member is not None else None] = reader.value(pointer)
        return named

    def _last_value_named(self, name):
        if not isinstance(name, str):
            raise TypeError(f"members are looked up by str name, not {type(name).__name__}")
        found = None
        for value in self.values or ():
            member = value.member
            if member is not None and member.name == name:
                found = value
        if found is None:
            raise KeyError(f"the state holds no value for a member named {name!r}")
        return found

    def __getitem__(self, name):
        return self._last_value_named(name).value

    def __setitem__(self, name, value):
        self._last_value_named(name).value = value

    def __repr__(self):
        if self._released:
            return "<PersistentState released>"
        return f"<PersistentState status {self.status} {self.as_tuple()!r}>"


def _state_elements():
    from .vector import ClassElements
    return ClassElements(PersistentState, _abi.IVector_IPersistentState)


class ResultInfo(Object):
    """The outcome of an operation: error_code 0 for success, else the engine's code (5 busy, 19
    constraint, ...) or the library's own (23 conflict, 9 deleted row missing, 1 unbindable
    value). Every success but a read with rows is one shared object, which
    refuses changes. Results come only from the library."""

    __slots__ = ()
    _interface = _abi.IResultInfo

    error_code = int32_property(_abi.IResultInfo, "ErrorCode", "0 for success, else the failure's code.")
    error_source = string_property(_abi.IResultInfo, "ErrorSource", "The step that failed, or the library's own text.")
    error_message = string_property(_abi.IResultInfo, "ErrorMessage", "The engine's message at the failure.")
    has_error = bool_property(_abi.IResultInfo, "HasError", "True exactly when error_code is not 0.")
    table_not_found = bool_property(_abi.IResultInfo, "TableNotFound", "True for code 1 with \"no such table:\".")
    data = vector_property(_abi.IResultInfo, "Data", _state_elements, "The rows of a read (the vector itself).")

    def rows(self):
        """The rows of data as tuples of Python values, in order."""
        data = c_void_p()
        with self._borrow() as this:
            check(_abi.IResultInfo.get_Data(this, byref(data)))
            cells = query(this, _abi.IResultInfo2) if data.value else None
        if not data.value:
            return []
        try:
            if cells:
                return _RowCells(cells, data.value).rows()
            return self._rows_state_by_state(data.value)
        finally:
            release_pointer(cells)
            release_pointer(data.value)

    def _rows_state_by_state(self, data):
        """rows(), each state's values read through its interfaces (a result of no IResultInfo2)."""
        reader = ValueReader()
        release = _abi.VtableFunctions(_abi.IUnknown.Release)
        rows = []
        batch = (c_void_p * _STATES_AT_ONCE)()
        actual = c_uint32()
        start = 0
        while True:
            check(_abi.IVector_IPersistentState.GetMany(data, start, _STATES_AT_ONCE, batch, byref(actual)))
            states = batch[:actual.value]
            try:
                rows.extend(reader.values(state) if state else () for state in states)
            finally:
                for state in states:
                    if state:
                        release.of(state)[0](state)
            start += len(states)
            if len(states) < _STATES_AT_ONCE:
                return rows

    def __repr__(self):
        if self._released:
            return "<ResultInfo released>"
        if not self.has_error:
            return "<ResultInfo success>"
        return f"<ResultInfo {self.error_code} {self.error_source!r} {self.error_message!r}>"
