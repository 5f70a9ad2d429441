"""Database: one SQLite file and at most one open connection to it."""

import enum
from ctypes import byref, c_bool, c_int32, c_void_p

from . import _abi
from ._object import Object, activation_factory, borrow, query_or_raise, release_pointer
from ._properties import as_bool, as_int32, bool_property, string_property, vector_property
from ._strings import StringArgument
from .async_operation import AsyncOperation
from .errors import HResultError, check
from .metadata import MetadataClass
from .records import ResultInfo, _state_elements
from .vector import ClassElements, ObjectElements, vector_argument

DATABASE_CLASS = "MorvaneData.Storage.Database"


class DatabaseLocation(enum.IntEnum):
    """Where Database.create puts the file.

    The values are the binary contract's (enum class DatabaseLocation in
    include/MorvaneData/Storage.abi.h); test_abi_values checks them against that header."""
    Local = 0
    Roaming = 1
    Temporary = 2
    FullPath = 3


def _class_elements():
    return ClassElements(MetadataClass, _abi.IVector_IMetadataClass)


def _check_metadata(metadata_class):
    if metadata_class is not None and not isinstance(metadata_class, MetadataClass):
        raise TypeError(f"metadata_class must be a MetadataClass or None, not {type(metadata_class).__name__}")


class Database(Object):
    """One SQLite database file.

    Every operation opens the file when no connection is open and, with auto_close set, closes
    it at its end. Database failures come back as ResultInfo objects, never as exceptions;
    platform failures and calls after close() raise HResultError (RO_E_CLOSED after close).
    `with Database.create(...) as db:` closes it at the end of the block. One operation at a
    time per object: overlapping calls and asynchronous operations on one Database run one
    after another; separate Database objects may be used in parallel.
    """

    __slots__ = ()
    _interface = _abi.IDatabase

    @classmethod
    def create(cls, name, location=DatabaseLocation.Local):
        """A database for name: with Local, Roaming or Temporary the file is the application's
        folder, "/", name and ".db3"; with FullPath, name itself. Touches no file."""
        if isinstance(location, bool) or not isinstance(location, int):
            raise TypeError(f"location must be a DatabaseLocation, not {type(location).__name__}")
        statics = activation_factory(DATABASE_CLASS, _abi.IDatabaseStatics)
        try:
            with StringArgument(name, "name") as handle:
                made = c_void_p()
                check(_abi.IDatabaseStatics.Create(statics, handle, int(location), byref(made)))
        finally:
            release_pointer(statics)
        return cls._attach(made.value)

    path = string_property(_abi.IDatabase, "Path", "The file's full path; used by the next open.")
    metadata_classes = vector_property(_abi.IDatabase, "MetadataClasses", _class_elements,
                                       "The classes update_schema creates and extends tables for (the vector itself).")
    auto_update_schema = bool_property(_abi.IDatabase, "AutoUpdateSchema",
                                       "When True, saves and reads first create or extend the tables they touch.")
    auto_close = bool_property(_abi.IDatabase, "AutoClose", "When True, the connection closes after every operation.")

    def _call2(self, method, *arguments):
        with self._borrow() as this:
            second = query_or_raise(this, _abi.IDatabase2)
        try:
            check(method(second, *arguments))
        finally:
            release_pointer(second)

    @property
    def busy_timeout(self) -> int:
        """Milliseconds each connection waits for another's lock before failing with code 5
        (default 5000; 0 fails at once; a negative value raises HResultError E_INVALIDARG)."""
        out = c_int32()
        self._call2(_abi.IDatabase2.get_BusyTimeout, byref(out))
        return out.value

    @busy_timeout.setter
    def busy_timeout(self, milliseconds: int) -> None:
        self._call2(_abi.IDatabase2.put_BusyTimeout, as_int32(milliseconds, "busy_timeout"))

    @property
    def write_ahead_log(self) -> bool:
        """When True, the next connection puts the file in write-ahead log mode (default False;
        a file already in that mode stays in it). A file that cannot enter it fails the
        operation from "Database::CreateConnection"."""
        out = c_bool()
        self._call2(_abi.IDatabase2.get_WriteAheadLog, byref(out))
        return out.value

    @write_ahead_log.setter
    def write_ahead_log(self, value: bool) -> None:
        self._call2(_abi.IDatabase2.put_WriteAheadLog, as_bool(value, "write_ahead_log"))

    def _result(self, method, *arguments):
        out = c_void_p()
        with self._borrow() as this:
            check(method(this, *arguments, byref(out)))
        return ResultInfo._attach(out.value)

    def _operation(self, method, *arguments):
        out = c_void_p()
        with self._borrow() as this:
            check(method(this, *arguments, byref(out)))
        return AsyncOperation._attach(out.value)

    def update_schema(self):
        """Creates the missing tables and columns of every class in metadata_classes."""
        return self._result(_abi.IDatabase.UpdateSchema)

    def save_changes(self, states):
        """Writes the states (a Vector or any iterable of PersistentState) in one transaction."""
        vector = vector_argument(states, _state_elements(), "states")
        with borrow(vector) as pointer:
            return self._result(_abi.IDatabase.SaveChanges, pointer)

    def save_changes_async(self, states):
        """save_changes on a worker thread: an AsyncOperation to await."""
        vector = vector_argument(states, _state_elements(), "states")
        with borrow(vector) as pointer:
            return self._operation(_abi.IDatabase.SaveChangesAsync, pointer)

    def _read(self, sql, parameters, metadata_class, forms):
        with_parameters, with_class, sql_only = forms
        _check_metadata(metadata_class)
        with StringArgument(sql, "sql") as text, borrow(metadata_class) as metadata:
            if parameters is None and metadata_class is None:
                return sql_only(text)
            if parameters is None:
                return with_class(text, metadata)
            vector = vector_argument(parameters, ObjectElements, "parameters")
            with borrow(vector) as values:
                return with_parameters(text, values, metadata)

    def read_data(self, sql, parameters=None, metadata_class=None):
        """Runs the first statement of sql with parameters (Python values, bound by position)
        and returns the rows as states of metadata_class (which gains a member per result
        column it does not describe; without one, a new class with the empty name)."""
        return self._read(sql, parameters, metadata_class, (
            lambda *a: self._result(_abi.IDatabase.ReadData, *a),
            lambda *a: self._result(_abi.IDatabase.ReadDataWithClass, *a),
            lambda *a: self._result(_abi.IDatabase.ReadDataSql, *a)))

    def read_data_async(self, sql, parameters=None, metadata_class=None):
        """read_data on a worker thread: an AsyncOperation to await."""
        return self._read(sql, parameters, metadata_class, (
            lambda *a: self._operation(_abi.IDatabase.ReadDataAsync, *a),
            lambda *a: self._operation(_abi.IDatabase.ReadDataWithClassAsync, *a),
            lambda *a: self._operation(_abi.IDatabase.ReadDataSqlAsync, *a)))

    def close(self):
        """Closes the connection; every other member then raises HResultError(RO_E_CLOSED).
        Closing again does nothing."""
        with self._borrow() as this:
            closable = query_or_raise(this, _abi.IClosable)
        try:
            check(_abi.IClosable.Close(closable))
        finally:
            release_pointer(closable)

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def __repr__(self):
        if self._released:
            return "<Database released>"
        try:
            return f"<Database {self.path!r}>"
        except HResultError as error:
            return f"<Database: {error.message or error}>"
