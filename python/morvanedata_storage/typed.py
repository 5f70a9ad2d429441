"""Typed records: dataclasses saved and read as themselves, as include/MorvaneData/Typed.h does
for C++ structs.

    @dataclasses.dataclass
    class Note:
        id: int = 0
        text: str = ""
        stars: Optional[int] = None
        version: int = 1

    notes = storage.Table(Note, "Note", key="id", auto_key=True, version="version")
    info = notes.insert(db, [Note(text="hello")])      # one transaction; ids set after the commit
    info, rows = notes.read(db, "select * from Note where stars >= ?", 3)

A dataclass field is a column of the same name. Its annotation gives the column's type name:
int "System.Int64" (the version field "System.Int32"), bool "System.Boolean", float
"System.Double", str "System.String", bytes "System.Byte[]", uuid.UUID "System.Guid",
datetime.datetime "System.DateTime" (aware values, stored at their UTC instant, read back
UTC-aware to the microsecond), datetime.timedelta "System.TimeSpan"; Optional[X] or X | None
makes the column nullable.

A save writes all its rows in one transaction and only once that has committed gives the
objects what it gave their rows: the row id of an auto-increment key, the raised version. A save
that fails (a result with an error, or an exception) changes no object. A read is whole or it
raises: every field needs a column of its exact name, checked before any row (also when none
comes back), and a NULL needs an Optional field; columns no field names are ignored. Rows are
made by one cls(...) call with every field (by position in field order, keyword-only fields by
name), straight from the statement's cells, with no state in between.

The asynchronous forms (insert_async, update_async, delete_async, Changes.save_to_async,
read_async) do the same work on the component's worker and return an AsyncOperation: awaited
or got, a save gives its ResultInfo and a read (info, rows). A save gives the objects their row
ids and versions on the worker once it has committed, before the operation's end is seen, and
never when it fails or is canceled; a read makes its rows on the worker with the converters
read uses, and raises the same errors at the await. Until the end is seen, leave the objects a
save was given alone.
"""

from __future__ import annotations

import codecs
import ctypes
import dataclasses
import datetime
import itertools
import operator
import struct
import types
import typing
import uuid
from array import array
from contextlib import ExitStack
from ctypes import CFUNCTYPE, byref, c_int32, c_int64, c_uint32, c_void_p
from typing import Any, Callable, Generic, Iterable, List, Optional, Tuple, Type, TypeVar, Union

from . import _abi
from ._library import platform
from ._object import borrow, query, query_or_raise, release_pointer
from ._strings import StringArgument, take_string
from .boxes import (BoxPayload, TypeCode, datetime_from_ticks, read_payload, ticks_from_datetime, ticks_from_timedelta,
                    timedelta_from_ticks)
from .errors import E_FAIL, E_INVALIDARG, E_NOINTERFACE, HResultError, check
from .metadata import MetadataClass
from .async_operation import AsyncOperation, make_context, release_object
from .records import PersistentStatus, ResultInfo
from .vector import ObjectElements, vector_argument

if typing.TYPE_CHECKING:
    from .database import Database

__all__ = ["Table", "Changes"]

T = TypeVar("T")

# ---- the component's cell entries (include/MorvaneData/Storage.abi.h) ---------------------

IDatabase7 = _abi.Interface("IDatabase7", _abi.GUID.parse("c4e07a52-19d8-4f6b-b27c-0d936a41e825"), _abi.IInspectable, [
    ("SaveCells2", [c_uint32, c_void_p, _abi.P]),
])
IDatabase6 = _abi.Interface("IDatabase6", _abi.GUID.parse("2f95c4b7-d06e-4a31-8b5c-19e73a64f2d0"), _abi.IInspectable, [
    ("ReadCells3", [_abi.HSTRING, c_void_p, c_void_p, c_void_p, c_void_p, c_void_p, _abi.P]),
])

IDatabase8 = _abi.Interface("IDatabase8", _abi.GUID.parse("8a3d5f16-4e29-4c7b-9f62-31b80ed75c94"), _abi.IInspectable, [
    ("SaveCells2Async", [c_uint32, c_void_p, c_void_p, c_void_p, _abi.P]),
    ("ReadCells3Async", [_abi.HSTRING, c_void_p, c_void_p, c_void_p, c_void_p, c_void_p, _abi.P]),
])


class _CellRun(ctypes.Structure):
    _fields_ = [("metadata", c_void_p), ("status", c_int32), ("member_count", c_uint32), ("member_indexes", c_void_p),
                ("row_count", c_uint32), ("cells", c_void_p), ("row_ids", c_void_p)]


class _RowCell(ctypes.Structure):
    _fields_ = [("payload", BoxPayload), ("text", c_void_p), ("length", c_uint32)]


class _ColumnName(ctypes.Structure):
    _fields_ = [("text", c_void_p), ("length", c_uint32)]


assert ctypes.sizeof(_CellRun) == 48 and ctypes.sizeof(_RowCell) == 40 and ctypes.sizeof(_ColumnName) == 16

_ColumnSink = CFUNCTYPE(c_int32, c_void_p, c_uint32, c_void_p, c_uint32, c_void_p)
_RowSink = CFUNCTYPE(c_int32, c_void_p, c_uint32, c_void_p)
_SavedSink = CFUNCTYPE(c_int32, c_void_p, c_void_p)

_S_OK, _S_FALSE = 0, 1
_E_FAIL = E_FAIL - (1 << 32)   # as the signed HRESULT a sink returns
_CELL_SIZE = 16                # a StateCell: kind, length, an 8-byte value
_ROW_CELL_SIZE = 40

# CellKind
_NULL, _BOOLEAN, _INT32, _INT64, _DOUBLE, _STRING, _DATETIME, _TIMESPAN, _GUID, _BYTES = range(10)

_INTEGER_KINDS = frozenset({TypeCode.UInt8, TypeCode.Int16, TypeCode.UInt16, TypeCode.Int32, TypeCode.UInt32,
                            TypeCode.Int64, TypeCode.UInt64})


def _wrapped32(value):
    """A version as its 32-bit column holds it: the low 32 bits, signed."""
    return ((value + 0x80000000) & 0xFFFFFFFF) - 0x80000000


# ---- what each Python type is as a column -------------------------------------------------

class _Kind:
    """One column type: its type name, the cell kind SaveCells2 takes it as,
    how a read's cell is unpacked, the payload type a read gives and how it becomes the value."""

    def __init__(self, name, type_name, cell, unpacked, expected, described, convert=None, accepts=()):
        self.name = name
        self.type_name = type_name
        self.cell = cell
        # The struct codes of a RowCell's 16-byte value and of its 16-byte text part, and how
        # many values each gives.
        self.unpacked = unpacked
        self.expected = expected
        self.described = described
        self.convert = convert        # of the unpacked value of the expected payload type
        self.accepts = accepts        # other payload types, as (types, function of the Python value)


_KINDS = {
    int: _Kind("int", "System.Int64", _INT64, ("q8x", "16x"), TypeCode.Int64, "a 64-bit signed integer",
               accepts=(_INTEGER_KINDS, int)),
    bool: _Kind("bool", "System.Boolean", _BOOLEAN, ("?15x", "16x"), TypeCode.Boolean, "a bool",
                accepts=(_INTEGER_KINDS, lambda v: v != 0)),
    float: _Kind("float", "System.Double", _DOUBLE, ("d8x", "16x"), TypeCode.Double, "a floating-point number",
                 accepts=(_INTEGER_KINDS | {TypeCode.Single}, float)),
    str: _Kind("str", "System.String", _STRING, ("16x", "QI4x"), TypeCode.String, "a text"),
    bytes: _Kind("bytes", "System.Byte[]", _BYTES, ("QI4x", "16x"), TypeCode.UInt8Array, "a byte array"),
    uuid.UUID: _Kind("uuid", "System.Guid", _GUID, ("16s", "16x"), TypeCode.Guid, "a Guid",
                     convert=lambda raw: uuid.UUID(bytes_le=raw)),
    datetime.datetime: _Kind("datetime", "System.DateTime", _DATETIME, ("q8x", "16x"), TypeCode.Int64, "a point in time",
                             convert=datetime_from_ticks, accepts=(_INTEGER_KINDS, datetime_from_ticks)),
    datetime.timedelta: _Kind("timedelta", "System.TimeSpan", _TIMESPAN, ("q8x", "16x"), TypeCode.Int64, "a duration",
                              convert=timedelta_from_ticks, accepts=(_INTEGER_KINDS, timedelta_from_ticks)),
}
# The version: a 32-bit integer that updates check and raise, wrapping as its column does.
_VERSION = _Kind("version", "System.Int32", _INT32, ("i12x", "16x"), TypeCode.Int32, "a 32-bit signed integer",
                 accepts=(_INTEGER_KINDS, _wrapped32))
# A DateTime or TimeSpan box (a value not read from a column) is its tick count too.
_KINDS[datetime.datetime].accepts = (_INTEGER_KINDS | {TypeCode.DateTime}, datetime_from_ticks)
_KINDS[datetime.timedelta].accepts = (_INTEGER_KINDS | {TypeCode.TimeSpan}, timedelta_from_ticks)

_UNION_TYPES = tuple(t for t in (typing.Union, getattr(types, "UnionType", None)) if t is not None)


def _column_type(annotation):
    """(the Python type, whether None is allowed) of a field's annotation; None when it has no column type."""
    optional = False
    if typing.get_origin(annotation) in _UNION_TYPES:
        arguments = typing.get_args(annotation)
        others = [a for a in arguments if a is not type(None)]
        if len(others) != 1 or len(arguments) != 2:
            return None, False
        annotation, optional = others[0], True
    return (annotation if annotation in _KINDS else None), optional


class _Field:
    __slots__ = ("name", "index", "kind", "nullable", "is_key", "is_auto", "is_version")

    def __init__(self, name, index, kind, nullable, is_key, is_auto, is_version):
        self.name, self.index, self.kind, self.nullable = name, index, kind, nullable
        self.is_key, self.is_auto, self.is_version = is_key, is_auto, is_version


def _fold_ascii(name):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in name)


# ---- Table ------------------------------------------------------------------------------

class Table(Generic[T]):
    """The mapping of a dataclass to a table: its fields, in column order, and the MetadataClass
    made from them (metadata_class). One operation at a time through one Table; reads use a
    class of their own and may run in parallel.

    key names the key field (updates and deletes find their row by it); auto_key=True makes it
    an auto-increment key (an int field: inserts leave it to the engine and put the new row id
    into it once committed); version names an int field that updates check and raise by one,
    wrapping at 32 bits. A frozen dataclass is refused with auto_key or version (a save could not
    give it its id or version); so are fields whose types have no column type, fields that are
    not init fields, and names equal ignoring ASCII case (SQLite takes them for one column).
    """

    def __init__(self, cls: Type[T], name: str, *, key: Optional[str] = None, auto_key: bool = False,
                 version: Optional[str] = None) -> None:
        if not (isinstance(cls, type) and dataclasses.is_dataclass(cls)):
            raise TypeError(f"Table takes a dataclass, not {cls!r}")
        if not isinstance(name, str) or not name:
            raise TypeError("the table name must be a non-empty str")
        self._cls = cls
        self._name = name
        where = f"Table {name}"
        if (auto_key or version is not None) and cls.__dataclass_params__.frozen:
            raise TypeError(f"{where}: {cls.__name__} is a frozen dataclass, which a save cannot give its "
                            f"{'row id' if auto_key else 'raised version'}: drop frozen=True")
        hints = typing.get_type_hints(cls)
        fields = []
        for index, field in enumerate(dataclasses.fields(cls)):
            if not field.init:
                raise TypeError(f"{where}: field {field.name} is not an init field (rows are made by {cls.__name__}(**fields))")
            python_type, nullable = _column_type(hints.get(field.name))
            if python_type is None:
                raise TypeError(f"{where}: field {field.name} has type {hints.get(field.name)!r}, which has no column type "
                                f"(int, bool, float, str, bytes, uuid.UUID, datetime.datetime, datetime.timedelta or Optional of one)")
            is_version = field.name == version
            if is_version and (python_type is not int or nullable):
                raise TypeError(f"{where}: the version field {field.name} must be an int")
            is_key = field.name == key
            if is_key and auto_key and (python_type is not int or nullable):
                raise TypeError(f"{where}: the auto-increment key {field.name} must be an int")
            fields.append(_Field(field.name, index, _VERSION if is_version else _KINDS[python_type], nullable, is_key,
                                 is_key and auto_key, is_version))
        names = [f.name for f in fields]
        for chosen, what in ((key, "key"), (version, "version")):
            if chosen is not None and chosen not in names:
                raise ValueError(f"{where}: {cls.__name__} has no field {chosen!r} for the {what}")
        if auto_key and key is None:
            raise ValueError(f"{where}: auto_key needs a key field")
        if not fields:
            raise ValueError(f"{where}: {cls.__name__} has no fields")
        folded = {}
        for field in fields:
            other = folded.setdefault(_fold_ascii(field.name), field.name)
            if other != field.name:
                raise ValueError(f'{where}: fields "{other}" and "{field.name}" name one column (column names ignore ASCII case)')
        self._fields = fields
        self._class = self._make_class()
        self._read_maker = _compile_reader(self)

    @property
    def cls(self) -> Type[T]:
        """The dataclass."""
        return self._cls

    @property
    def name(self) -> str:
        """The table name."""
        return self._name

    @property
    def metadata_class(self) -> MetadataClass:
        """The class every save uses: append it to db.metadata_classes for update_schema, or let
        auto_update_schema create its table."""
        return self._class

    def _make_class(self):
        made = MetadataClass(self._name)
        for field in self._fields:
            member = made.add_member(field.kind.type_name, field.name, field.nullable, field.is_key, field.is_version)
            if field.is_auto:
                member.is_auto_increment = True
        return made

    def insert(self, db: Database, rows: Union[T, Iterable[T]]) -> ResultInfo:
        """Inserts rows (one dataclass object or an iterable of them) in one transaction; once
        committed, each gets its row id in its auto-increment key."""
        return Changes().insert(self, rows).save_to(db)

    def update(self, db: Database, rows: Union[T, Iterable[T]]) -> ResultInfo:
        """Updates rows in one transaction under their versions (code 23 when a row changed or
        went: nothing is written); once committed, each gets its raised version."""
        return Changes().update(self, rows).save_to(db)

    def delete(self, db: Database, rows: Union[T, Iterable[T]]) -> ResultInfo:
        """Deletes rows by their keys in one transaction (code 9 when a row went: nothing is deleted)."""
        return Changes().delete(self, rows).save_to(db)

    def insert_async(self, db: Database, rows: Union[T, Iterable[T]]) -> AsyncOperation:
        """insert as an operation whose result is the ResultInfo; the row ids are set on the
        worker once committed, before the end is seen."""
        return Changes().insert(self, rows).save_to_async(db)

    def update_async(self, db: Database, rows: Union[T, Iterable[T]]) -> AsyncOperation:
        """update as an operation whose result is the ResultInfo."""
        return Changes().update(self, rows).save_to_async(db)

    def delete_async(self, db: Database, rows: Union[T, Iterable[T]]) -> AsyncOperation:
        """delete as an operation whose result is the ResultInfo."""
        return Changes().delete(self, rows).save_to_async(db)

    def read(self, db: Database, sql: str, *parameters: Any) -> Tuple[ResultInfo, List[T]]:
        """Runs sql with parameters bound by position and returns (info, rows), rows a list of
        the dataclass. Each field is filled by the result column of its exact name (of a
        repeated name, the last); other columns are ignored. Raises HResultError E_INVALIDARG
        ("Table Note: the result has no column stars (it has id, text)") when a field has no
        column, also when no row comes back, and E_NOINTERFACE for a NULL into a field that is
        not Optional or a value of another type, naming the column. A failed read gives its
        ResultInfo and no rows."""
        rows: List[T] = []
        info = self._read_cells(db, sql, parameters, rows.append)
        if info.has_error:
            rows.clear()
        return info, rows

    def read_async(self, db: Database, sql: str, *parameters: Any) -> AsyncOperation:
        """read as an operation whose result is (info, rows): the rows are made on the worker,
        and the await (or get()) raises what read raises."""
        failures: List[BaseException] = []
        rows: List[T] = []
        columns_sink = _ColumnSink(_columns_checker(self, failures))
        rows_sink = _RowSink(self._read_maker(rows.append, failures))
        values = vector_argument(list(parameters), ObjectElements, "parameters") if parameters else None
        metadata = self._make_class()
        kept = (columns_sink, rows_sink, metadata, rows, failures)

        def results(operation):
            if failures:            # a sink's own failure: the code the operation ended with is not the news
                raise failures[0]
            info = operation.get_results()
            return info, ([] if info.has_error else rows)

        with StringArgument(sql, "sql") as text, borrow(values) as vector, metadata._borrow() as cls:
            return _start_operation(db, lambda database, context, out: IDatabase8.ReadCells3Async(
                database, text, vector, cls, columns_sink, rows_sink, context, out), kept, results)

    def each(self, db: Database, sql: str, fn: Callable[[T], Optional[bool]], *parameters: Any) -> ResultInfo:
        """read, with each row handed to fn(row) as it is read instead of kept: a read of any
        size in constant memory. fn returning False ends the read there as a success (the
        statement finished, code 0). An exception from fn ends the read, with its statement
        finished and db ready for the next call, and propagates; so do read's errors, after the
        rows before the faulty one were handed over. fn runs inside the operation: a call it
        makes to db raises HResultError E_ILLEGAL_METHOD_CALL. Returns the read's ResultInfo."""
        return self._read_cells(db, sql, parameters, fn)

    def _read_cells(self, db, sql, parameters, consume):
        failures = []
        columns_sink = _ColumnSink(_columns_checker(self, failures))
        rows_sink = _RowSink(self._read_maker(consume, failures))
        values = vector_argument(list(parameters), ObjectElements, "parameters") if parameters else None
        metadata = self._make_class()       # a read adds members for the columns no field names
        out = c_void_p()
        with db._borrow() as this:
            reader = query_or_raise(this, IDatabase6)
        try:
            with StringArgument(sql, "sql") as text, borrow(values) as vector, metadata._borrow() as cls:
                code = IDatabase6.ReadCells3(reader, text, vector, cls, columns_sink, rows_sink, None, byref(out))
        finally:
            release_pointer(reader)
        if failures:             # a sink's own failure: the message the read left is not the news
            release_pointer(out.value)
            take_string(platform().PlatformTakeErrorInfo(code))
            raise failures[0]
        check(code)
        return ResultInfo._attach(out.value)

    # A save's rows of this table with one status, as one run of SaveCells2.
    def _cells(self, items, status):
        fields = [f for f in self._fields if not (status == PersistentStatus.New and f.is_auto)]
        return _CellsOfRun(self, fields, items, status)

    # What a committed save gives item, as (field name, value), or None.
    def _after_commit(self, item, status, row_id):
        for field in self._fields:
            if status == PersistentStatus.New and field.is_auto:
                return field.name, row_id
            if status == PersistentStatus.Modified and field.is_version:
                return field.name, _wrapped32(getattr(item, field.name) + 1)
        return None

    def __repr__(self):
        return f"<Table {self._name} of {self._cls.__name__}>"


# ---- reading -------------------------------------------------------------------------------

def _missing_columns(table, missing, has):
    text = f"Table {table._name}: the result has no column {', '.join(missing)}"
    text += f" (it has {', '.join(has)})" if has else " (it has no columns)"
    return HResultError(E_INVALIDARG, text)


def _columns_checker(table, failures):
    """The column sink of a read: every field needs a column, or the read fails before any row."""
    fields = table._fields

    def columns(context, column_count, names, member_count, member_columns):
        try:
            filled = (c_int32 * member_count).from_address(member_columns) if member_count else ()
            missing = [f.name for i, f in enumerate(fields) if i >= member_count or filled[i] < 0]
            if not missing:
                return _S_OK
            has = []
            for column in (_ColumnName * column_count).from_address(names) if column_count else ():
                has.append(ctypes.string_at(column.text, column.length * 2).decode("utf-16-le", "surrogatepass")
                           if column.length else "")
            raise _missing_columns(table, missing, has)
        except BaseException as error:  # noqa: BLE001 - raised again once the read has ended
            failures.append(error)
            return _E_FAIL

    return columns


def _slow_cell(table, field):
    """How a field takes a cell whose payload is not the type its kind reads: a NULL, another
    integer kind, a value of another type (raising as the C++ tables do)."""
    kind = field.kind
    accepted, accept = kind.accepts or ((), None)

    def slow(address):
        cell = _RowCell.from_address(address)
        payload_type = cell.payload.type
        if payload_type == TypeCode.Empty:
            if field.nullable:
                return None
            raise HResultError(E_NOINTERFACE, f"Table {table._name}: column {field.name} is NULL; "
                                              f"declare its field Optional to read NULLs")
        if payload_type in accepted:
            return accept(read_payload(cell.payload))
        try:
            held = TypeCode(payload_type).name
        except ValueError:
            held = f"type {payload_type}"
        raise HResultError(E_NOINTERFACE, f"{field.name} holds {held}, which does not convert to {kind.described}")

    return slow


def _constructor_arguments(table):
    """The arguments of the generated cls(...) call: fields by position in field order, as the
    dataclass's __init__ takes them, and keyword-only fields by name."""
    by_name = {f.name: f for f in dataclasses.fields(table._cls)}
    positional = [f"v{f.index}" for f in table._fields if not getattr(by_name[f.name], "kw_only", False)]
    keywords = [f"{f.name}=v{f.index}" for f in table._fields if getattr(by_name[f.name], "kw_only", False)]
    return ", ".join(positional + keywords)


def _compile_reader(table):
    """The row sink maker of a table: a function written for its fields, which unpacks a row's
    cells with one struct call and makes the row with one cls(...) call, each field's value from
    the payload type its kind reads in one test; anything else goes to the field's slow path.

    The component hands every row of a read in the same cells, so the ctypes view of them is
    made again only when their address changes."""
    namespace = {"string_at": ctypes.string_at, "char": ctypes.c_char, "decode": codecs.utf_16_le_decode, "cls": table._cls,
                 "_S_OK": _S_OK, "_S_FALSE": _S_FALSE, "_E_FAIL": _E_FAIL, "BaseException": BaseException}
    formats, targets, lines = ["<"], [], []
    for i, field in enumerate(table._fields):
        kind = field.kind
        union, tail = kind.unpacked
        formats.append("i4x" + union + tail)
        namespace[f"slow{i}"] = _slow_cell(table, field)
        t, slow = f"t{i}", f"slow{i}(cells + {i * _ROW_CELL_SIZE})"
        expected = int(kind.expected)
        if kind.name == "str":
            targets += [t, f"p{i}", f"n{i}"]
            lines.append(f"v{i} = (decode((char * (n{i} + n{i})).from_address(p{i}), 'surrogatepass')[0] if n{i} else '') "
                         f"if {t} == {expected} else {slow}")
        elif kind.name == "bytes":
            targets += [t, f"p{i}", f"n{i}"]
            lines.append(f"v{i} = string_at(p{i}, n{i}) if {t} == {expected} else {slow}")
        elif kind.convert is not None:
            targets += [t, f"v{i}"]
            namespace[f"convert{i}"] = kind.convert
            lines.append(f"v{i} = convert{i}(v{i}) if {t} == {expected} else {slow}")
        else:
            targets += [t, f"v{i}"]
            lines.append(f"if {t} != {expected}: v{i} = {slow}")
    layout = struct.Struct("".join(formats))
    namespace["unpack_from"] = layout.unpack_from
    namespace["view_at"] = (ctypes.c_char * layout.size).from_address
    body = "\n".join("            " + line for line in lines)
    source = f"""
def make(consume, failures):
    view = at = None
    def take(context, count, cells):
        nonlocal view, at
        try:
            if cells != at:
                view, at = view_at(cells), cells
            {", ".join(targets)}, = unpack_from(view)
{body}
            return _S_FALSE if consume(cls({_constructor_arguments(table)})) is False else _S_OK
        except BaseException as error:
            failures.append(error)
            return _E_FAIL
    return take
"""
    exec(compile(source, f"<rows of Table {table._name}>", "exec"), namespace)  # noqa: S102 - our own text
    return namespace["make"]


# ---- saving -----------------------------------------------------------------------------------

def _ticks_of(python_type, to_ticks):
    """A DateTime or TimeSpan cell's ticks of a value: the datetime or timedelta's, or a tick
    count as it is (as a box of the kind takes them)."""

    def ticks(value):
        if isinstance(value, python_type):
            return to_ticks(value)
        if isinstance(value, int) and not isinstance(value, bool):
            return value
        raise TypeError(f"a {python_type.__name__} cell holds a {python_type.__name__} or a tick count, "
                        f"not {type(value).__name__}")

    return ticks


_TICKS = {_DATETIME: _ticks_of(datetime.datetime, ticks_from_datetime),
          _TIMESPAN: _ticks_of(datetime.timedelta, ticks_from_timedelta)}
_NO_GUID = bytes(16)
_LARGEST_BYTES = (1 << 32) - 1


def _guid_bytes(value):
    if not isinstance(value, uuid.UUID):
        raise TypeError(f"a Guid cell holds a uuid.UUID, not {type(value).__name__}")
    return value.bytes_le


def _bytes_of(value):
    if isinstance(value, bytes):
        data = value
    elif isinstance(value, (bytearray, memoryview)):
        data = bytes(value)
    else:
        raise TypeError(f"a byte array cell holds bytes, not {type(value).__name__}")
    if len(data) > _LARGEST_BYTES:
        raise OverflowError(f"a byte array cell holds less than 4 GiB, not {len(data)} bytes")
    return data


def _buffer_of(data):
    """A ctypes copy of data (kept alive by the run for the call) and its address."""
    copy = (ctypes.c_char * max(len(data), 1)).from_buffer_copy(data or b"\0")
    return copy, ctypes.addressof(copy)


class _CellsOfRun:
    """One run of SaveCells2: the rows' cells packed column by column into one buffer, their
    texts in one UTF-16 buffer, their GUIDs and byte arrays in one buffer each, and a New run's
    row id slots."""

    def __init__(self, table, fields, items, status):
        self.table, self.status, self.rows = table, status, len(items)
        count = len(fields)
        self.indexes = (c_uint32 * max(count, 1))(*(f.index for f in fields))
        self.member_count = count
        self.row_ids = (c_int64 * self.rows)() if status == PersistentStatus.New and self.rows else None
        self.buffer = bytearray(_CELL_SIZE * count * self.rows)
        self.kept = []                # what the cells point at, alive until the call has returned
        if not count or not self.rows:
            self.cells = (ctypes.c_char * 1)()
            return
        # Column by column: a list of values per field, and no tuple per row for the collector
        # to walk over.
        columns = [list(map(operator.attrgetter(f.name), items)) for f in fields]
        view = memoryview(self.buffer)
        words = {code: view.cast(code) for code in "qQd"}
        text_columns = []
        for j, (field, column) in enumerate(zip(fields, columns)):
            head, value = slice(2 * j, None, 2 * count), slice(2 * j + 1, None, 2 * count)
            try:
                if field.kind.cell == _STRING:
                    text_columns.append((field, column, head, value))
                elif field.kind.cell in (_GUID, _BYTES):
                    self._pack_pointed(field, column, words, head, value)
                else:
                    self._pack(field, column, words, head, value)
            except (TypeError, ValueError, OverflowError) as error:
                raise type(error)(f"Table {table._name}: field {field.name}: {error}") from None
        if text_columns:
            self._pack_texts(text_columns, words)
        self.cells = (ctypes.c_char * len(self.buffer)).from_buffer(self.buffer)

    @staticmethod
    def _heads(field, column):
        kind = field.kind.cell
        if field.nullable:
            return array("Q", [_NULL if v is None else kind for v in column]), [0 if v is None else v for v in column]
        return array("Q", [kind]) * len(column), column

    @classmethod
    def _pack(cls, field, column, words, head, value):
        kind = field.kind.cell
        heads, column = cls._heads(field, column)
        words["Q"][head] = heads
        if kind == _DOUBLE:
            words["d"][value] = array("d", column)
        elif kind == _BOOLEAN:
            words["q"][value] = array("q", [1 if v else 0 for v in column])
        elif kind == _INT32:
            words["q"][value] = array("q", [_wrapped32(v) for v in column])
        elif kind in _TICKS:
            words["q"][value] = array("q", map(_TICKS[kind], column))
        else:
            words["q"][value] = array("q", column)

    def _pack_pointed(self, field, column, words, head, value):
        """A Guid or byte array column: the values in one buffer, each cell its address and length."""
        present = [v is not None for v in column] if field.nullable else None
        if field.kind.cell == _GUID:
            parts = [_guid_bytes(v) if v is not None else _NO_GUID for v in column] if present else list(map(_guid_bytes, column))
            lengths = [16] * len(parts)
        else:
            parts = [_bytes_of(v) if v is not None else b"" for v in column] if present else list(map(_bytes_of, column))
            lengths = list(map(len, parts))
        copy, base = _buffer_of(b"".join(parts))
        self.kept.append(copy)
        starts = itertools.accumulate(lengths, initial=0)
        words["q"][value] = array("q", [base + s if n else 0 for s, n in zip(starts, lengths)])
        kind = field.kind.cell
        if present is None:
            words["Q"][head] = array("Q", [kind | (n << 32) for n in lengths])
        else:
            words["Q"][head] = array("Q", [(kind | (n << 32)) if p else _NULL for p, n in zip(present, lengths)])

    def _pack_texts(self, text_columns, words):
        prepared = []
        for field, column, head, value in text_columns:
            present = [_STRING if v is not None else _NULL for v in column] if field.nullable else None
            if present is not None:
                column = ["" if v is None else v for v in column]
            prepared.append((field, column, present, head, value))
        joined = "".join(itertools.chain.from_iterable(p[1] for p in prepared))
        encoded = joined.encode("utf-16-le", "surrogatepass")
        texts, base = _buffer_of(encoded)
        self.kept.append(texts)
        # Each text's length in UTF-16 code units: its length in characters, unless a
        # character beyond the first plane (two units) is among them.
        astral = len(encoded) != 2 * len(joined)
        offset = 0
        for field, column, present, head, value in prepared:
            lengths = [len(t.encode("utf-16-le", "surrogatepass")) // 2 for t in column] if astral else list(map(len, column))
            starts = itertools.accumulate(lengths, initial=offset)
            words["q"][value] = array("q", [base + 2 * s if n else 0 for s, n in zip(starts, lengths)])
            if present is None:
                words["Q"][head] = array("Q", [_STRING | (n << 32) for n in lengths])
            else:
                words["Q"][head] = array("Q", [k | (n << 32) for k, n in zip(present, lengths)])
            offset += sum(lengths)

    def run(self, metadata_pointer):
        return _CellRun(metadata_pointer, int(self.status), self.member_count, ctypes.addressof(self.indexes), self.rows,
                        ctypes.addressof(self.cells), ctypes.addressof(self.row_ids) if self.row_ids is not None else None)

    def row_id(self, i):
        return self.row_ids[i] if self.row_ids is not None else 0


def _start_operation(db, call, kept, results=None):
    """The AsyncOperation of call(database, context, out) on db's IDatabase8: the context keeps
    kept alive until the work has ended, the operation for as long as it lives."""
    with db._borrow() as this:
        database = query(this, IDatabase8)
    if database is None:
        raise HResultError(E_NOINTERFACE, "the Database has no asynchronous cell entries (IDatabase8)")
    context = make_context(kept)
    out = c_void_p()
    try:
        check(call(database, context, byref(out)))
    finally:
        release_object(context)
        release_pointer(database)
    return AsyncOperation._of_work(out.value, kept, results)


def _updates_after_commit(runs, row_ids):
    """What a committed save gives its objects, as (item, field name, value): all of it worked
    out before the first object changes."""
    updates = []
    i = 0
    for table, status, items in runs:
        for item in items:
            update = table._after_commit(item, status, row_ids[i])
            if update is not None:
                updates.append((item, update[0], update[1]))
            i += 1
    return updates


def _apply(updates):
    for item, name, value in updates:
        setattr(item, name, value)


def _save_runs(db, runs):
    """Saves runs, each (table, status, items), in one transaction through SaveCells2: the
    ResultInfo, and the row id each item's row got (0 for all but New rows), in order. Every
    value is checked and packed before the call; one that cannot be a cell of its field raises
    and nothing is written."""
    packed = [table._cells(items, status) for table, status, items in runs]
    out = c_void_p()
    with ExitStack() as stack:
        cell_runs = (_CellRun * max(len(packed), 1))(
            *(p.run(stack.enter_context(p.table._class._borrow())) for p in packed))
        with db._borrow() as this:
            saver = query(this, IDatabase7)
        if saver is None:
            raise HResultError(E_NOINTERFACE, "the Database takes no cells (IDatabase7)")
        try:
            check(IDatabase7.SaveCells2(saver, len(packed), cell_runs, byref(out)))
        finally:
            release_pointer(saver)
    result = ResultInfo._attach(out.value)
    row_ids = [p.row_id(i) for p in packed for i in range(p.rows)]
    return result, row_ids


def _as_items(rows):
    if dataclasses.is_dataclass(rows) and not isinstance(rows, type):
        return [rows]
    if isinstance(rows, (str, bytes)) or not isinstance(rows, Iterable):
        raise TypeError(f"rows must be a dataclass object or an iterable of them, not {type(rows).__name__}")
    return list(rows)


class Changes:
    """Changes to rows of one or more tables, written in one transaction by save_to.

    Keeps the objects it is given; once the save has committed they get their row ids and
    raised versions, and a save that fails changes none of them. The list may be saved again
    once its objects are current. Not synchronized."""

    def __init__(self) -> None:
        self._runs: List[Tuple[Table, int, list]] = []

    def _add(self, table, rows, status):
        if not isinstance(table, Table):
            raise TypeError(f"table must be a Table, not {type(table).__name__}")
        items = _as_items(rows)
        if self._runs and self._runs[-1][0] is table and self._runs[-1][1] == status:
            self._runs[-1][2].extend(items)
        elif items:
            self._runs.append((table, status, items))
        return self

    def insert(self, table: Table[T], rows: Union[T, Iterable[T]]) -> Changes:
        """Adds rows (one dataclass object or an iterable of them) to be inserted."""
        return self._add(table, rows, PersistentStatus.New)

    def update(self, table: Table[T], rows: Union[T, Iterable[T]]) -> Changes:
        """Adds rows to be updated under their versions."""
        return self._add(table, rows, PersistentStatus.Modified)

    def delete(self, table: Table[T], rows: Union[T, Iterable[T]]) -> Changes:
        """Adds rows to be deleted by their keys."""
        return self._add(table, rows, PersistentStatus.Deleted)

    def save_to(self, db: Database) -> ResultInfo:
        """Writes every change in one transaction and returns its result: the first failure
        (code 23 for an update whose row changed or went, 9 for a delete whose row went, ...)
        rolls everything back and changes no object. On success the objects get their row ids
        and raised versions."""
        runs = [(table, status, list(items)) for table, status, items in self._runs]
        result, row_ids = _save_runs(db, runs)
        if result.has_error:
            return result
        _apply(_updates_after_commit(runs, row_ids))
        return result

    def save_to_async(self, db: Database) -> AsyncOperation:
        """save_to as an operation whose result is the ResultInfo. The values are checked and
        copied at the call (a value that cannot be a cell raises there, and nothing is started);
        the objects get their row ids and versions on the worker once the save has committed,
        before the end is seen, and none when it fails or is canceled."""
        runs = [(table, status, list(items)) for table, status, items in self._runs]
        packed = [table._cells(items, status) for table, status, items in runs]
        failures: List[BaseException] = []

        def saved(context, result):
            # Runs on the worker after the commit; the row id slots are final by now.
            try:
                _apply(_updates_after_commit(runs, [p.row_id(i) for p in packed for i in range(p.rows)]))
                return _S_OK
            except BaseException as error:  # noqa: BLE001 - raised again at the await
                failures.append(error)
                return _E_FAIL

        def results(operation):
            if failures:
                raise failures[0]
            return operation.get_results()

        saved_sink = _SavedSink(saved)
        # The row id slots are written on the worker: packed stays alive until the work has ended.
        kept = (packed, saved_sink, runs, failures)
        with ExitStack() as stack:
            cell_runs = (_CellRun * max(len(packed), 1))(
                *(p.run(stack.enter_context(p.table._class._borrow())) for p in packed))
            return _start_operation(db, lambda database, context, out: IDatabase8.SaveCells2Async(
                database, len(packed), cell_runs, saved_sink, context, out), kept, results)
