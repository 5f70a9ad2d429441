"""MetadataMember and MetadataClass: the description of a stored class (a table) and its
members (its columns)."""

from ctypes import byref, c_void_p

from . import _abi
from ._object import Object, activation_factory, release_pointer
from ._properties import as_bool, bool_property, object_property, string_property, vector_property
from ._strings import StringArgument
from .errors import check

MEMBER_CLASS = "MorvaneData.Storage.MetadataMember"
CLASS_CLASS = "MorvaneData.Storage.MetadataClass"


def _activate(class_name):
    factory = activation_factory(class_name, _abi.IActivationFactory)
    try:
        made = c_void_p()
        check(_abi.IActivationFactory.ActivateInstance(factory, byref(made)))
        return made.value
    finally:
        release_pointer(factory)


def _new_member_pointer(type_name, name, is_nullable, is_primary_key, is_concurrency_check, call):
    with StringArgument(type_name, "type_name") as type_handle, StringArgument(name, "name") as name_handle:
        made = c_void_p()
        check(call(type_handle, name_handle, as_bool(is_nullable, "is_nullable"), as_bool(is_primary_key, "is_primary_key"),
                   as_bool(is_concurrency_check, "is_concurrency_check"), byref(made)))
        return made.value


class MetadataMember(Object):
    """One member of a stored class: one column of its table.

    MetadataMember() is a member with no names and every flag false;
    MetadataMember(type_name, name, is_nullable, is_primary_key, is_concurrency_check) sets
    them (is_auto_increment stays False: set it afterwards for an auto-increment key). A plain
    description: it validates nothing. Not synchronized: change it from one thread at a time.
    """

    __slots__ = ()
    _interface = _abi.IMetadataMember

    def __init__(self, type_name=None, name=None, is_nullable=False, is_primary_key=False, is_concurrency_check=False):
        if type_name is None and name is None and not (is_nullable or is_primary_key or is_concurrency_check):
            pointer = _query_default(_activate(MEMBER_CLASS), _abi.IMetadataMember)
        else:
            factory = activation_factory(MEMBER_CLASS, _abi.IMetadataMemberFactory)
            try:
                pointer = _new_member_pointer(type_name, name, is_nullable, is_primary_key, is_concurrency_check,
                                              lambda *a: _abi.IMetadataMemberFactory.CreateInstance(factory, *a))
            finally:
                release_pointer(factory)
        Object._adopt(self, pointer)

    type_name = string_property(_abi.IMetadataMember, "TypeName",
                                "The declared type name (\"System.Int64\", \"System.String\", ...): the column type and how reads box integers.")
    name = string_property(_abi.IMetadataMember, "Name", "The column name; values and result columns match members by it.")
    is_nullable = bool_property(_abi.IMetadataMember, "IsNullable", "Whether the column is declared NULL.")
    is_primary_key = bool_property(_abi.IMetadataMember, "IsPrimaryKey", "Whether the column is (part of) the key.")
    is_auto_increment = bool_property(_abi.IMetadataMember, "IsAutoIncrement",
                                      "Whether the key is AUTOINCREMENT: inserts leave it out and report the row id.")
    is_concurrency_check = bool_property(_abi.IMetadataMember, "IsConcurrencyCheck",
                                         "Whether the column is a 32-bit version, compared and raised by updates.")
    allows_null = bool_property(_abi.IMetadataMember, "AllowsNull", "True for \"System.String\" or when is_nullable is set.")

    def __repr__(self):
        if self._released:
            return "<MetadataMember released>"
        return f"<MetadataMember {self.name!r} {self.type_name!r}>"


def _query_default(pointer, interface):
    from ._object import query_or_raise
    try:
        return query_or_raise(pointer, interface)
    finally:
        release_pointer(pointer)


def _member_elements():
    from .vector import ClassElements
    return ClassElements(MetadataMember, _abi.IVector_IMetadataMember)


class MetadataClass(Object):
    """A stored class: a table name and its members in column order.

    The class keeps the SQL texts built from it, each on first use: change it before it is
    first used. Not synchronized: change it from one thread at a time.
    """

    __slots__ = ()
    _interface = _abi.IMetadataClass

    def __init__(self, name):
        factory = activation_factory(CLASS_CLASS, _abi.IMetadataClassFactory)
        try:
            with StringArgument(name, "name") as handle:
                made = c_void_p()
                check(_abi.IMetadataClassFactory.CreateInstance(factory, handle, byref(made)))
        finally:
            release_pointer(factory)
        Object._adopt(self, made.value)

    name = string_property(_abi.IMetadataClass, "Name", "The table name.")
    members = vector_property(_abi.IMetadataClass, "Members", _member_elements,
                              "The members vector itself: changes made through it change the class.")
    primary_key_member = object_property(_abi.IMetadataClass, "PrimaryKeyMember", lambda: MetadataMember,
                                         "The first member whose is_primary_key is set, or None.")

    def add_member(self, type_name, name, is_nullable=False, is_primary_key=False, is_concurrency_check=False):
        """Appends a new member made from these fields and returns it (the very object in members)."""
        with self._borrow() as this:
            pointer = _new_member_pointer(type_name, name, is_nullable, is_primary_key, is_concurrency_check,
                                          lambda *a: _abi.IMetadataClass.AddMember(this, *a))
        return MetadataMember._attach(pointer)

    def __repr__(self):
        return "<MetadataClass released>" if self._released else f"<MetadataClass {self.name!r}>"


