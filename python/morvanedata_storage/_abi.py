"""The binary interfaces, as ctypes sees them: interface ids and vtable slots.

An interface pointer is an address whose first word points at an array of function pointers
(the vtable). A method is called by reading its slot from that array and calling it with the
interface pointer first. Slots follow the published order: IUnknown 0-2, IInspectable 3-5,
then each interface's own members in declaration order.
"""

import ctypes
import uuid
from ctypes import POINTER, c_bool, c_int32, c_int64, c_uint8, c_uint16, c_uint32, c_void_p

HRESULT = c_int32
HSTRING = c_void_p


class GUID(ctypes.Structure):
    _fields_ = [("Data1", c_uint32), ("Data2", c_uint16), ("Data3", c_uint16), ("Data4", c_uint8 * 8)]

    @classmethod
    def parse(cls, text):
        """A GUID from its canonical text."""
        return cls.from_buffer_copy(uuid.UUID(text).bytes_le)

    def to_uuid(self):
        return uuid.UUID(bytes_le=bytes(self))

    def __eq__(self, other):
        return isinstance(other, GUID) and bytes(self) == bytes(other)

    def __hash__(self):
        return hash(bytes(self))


_MASK64 = (1 << 64) - 1


def derive_iid(generic, argument):
    """The id of a parameterised interface (IVector<T>, IAsyncOperation<T>, ...): the generic
    interface's id mixed with the element's id by FNV-1a over their 32 bytes, as the platform
    derives it."""
    h1 = 1469598103934665603
    h2 = (1099511628211 * 31) & _MASK64
    for byte in bytes(generic) + bytes(argument):
        h1 = ((h1 ^ byte) * 1099511628211) & _MASK64
        h2 = ((h2 ^ byte) * 14029467366897019727) & _MASK64
    derived = GUID()
    derived.Data1 = h1 & 0xFFFFFFFF
    derived.Data2 = (h1 >> 32) & 0xFFFF
    derived.Data3 = ((h1 >> 48) & 0x0FFF) | 0x5000
    for i in range(8):
        derived.Data4[i] = (h2 >> (8 * i)) & 0xFF
    derived.Data4[0] = (derived.Data4[0] & 0x3F) | 0x80
    return derived


_POINTER_SIZE = ctypes.sizeof(c_void_p)


class NullPointerCall(ValueError):
    """A method was about to be called on a null interface pointer (a fault of the projection)."""


class Method:
    """One vtable slot with its C signature; calling it calls the slot of the given pointer.

    The ctypes function for a code address is made once and kept: the address read from the
    vtable is the function itself, so the cache stays right even if a module is unloaded and
    another one is loaded at the same place.
    """

    __slots__ = ("name", "slot", "_prototype", "_functions")

    def __init__(self, name, slot, restype, argtypes):
        self.name = name
        self.slot = slot
        self._prototype = ctypes.CFUNCTYPE(restype, c_void_p, *argtypes)
        self._functions = {}

    def function_at(self, vtable):
        """The ctypes function in this method's slot of the vtable at address vtable."""
        address = c_void_p.from_address(vtable + self.slot * _POINTER_SIZE).value
        function = self._functions.get(address)
        if function is None:
            function = self._functions[address] = self._prototype(address)
        return function

    def __call__(self, this, *arguments):
        if not this:
            raise NullPointerCall(f"{self.name} called on a null interface pointer")
        return self.function_at(c_void_p.from_address(this).value)(this, *arguments)


class VtableFunctions:
    """The functions of a few methods, read once per vtable, for one pass over objects that
    stay alive during it: a module cannot be unloaded while objects of it live, so their
    vtables and code stay where they are for the whole pass. Keep one only as long as that."""

    __slots__ = ("_methods", "_by_vtable")

    def __init__(self, *methods):
        self._methods = methods
        self._by_vtable = {}

    def of(self, pointer):
        if not pointer:
            raise NullPointerCall("a method call on a null interface pointer")
        vtable = c_void_p.from_address(pointer).value
        functions = self._by_vtable.get(vtable)
        if functions is None:
            functions = self._by_vtable[vtable] = tuple(method.function_at(vtable) for method in self._methods)
        return functions


class Interface:
    """An interface: its id and its methods, each an attribute (a Method)."""

    def __init__(self, name, iid, base, members):
        self.name = name
        self.iid = iid
        self.slot_count = base.slot_count if base else 0
        if base:
            for method_name in base.method_names:
                setattr(self, method_name, getattr(base, method_name))
        self.method_names = list(base.method_names) if base else []
        for member in members:
            method_name, restype, argtypes = member if len(member) == 3 else (member[0], HRESULT, member[1])
            setattr(self, method_name, Method(method_name, self.slot_count, restype, argtypes))
            self.method_names.append(method_name)
            self.slot_count += 1

    def __repr__(self):
        return f"<interface {self.name}>"


P = POINTER(c_void_p)
PHSTRING = POINTER(HSTRING)
PBOOL = POINTER(c_bool)
PI32 = POINTER(c_int32)
PU32 = POINTER(c_uint32)

IID_IUnknown = GUID.parse("00000000-0000-0000-c000-000000000046")
IID_IInspectable = GUID.parse("af86e2e0-b12d-4c6a-9c5a-d7aa65101e90")
IID_IActivationFactory = GUID.parse("00000035-0000-0000-c000-000000000046")
IID_IClosable = GUID.parse("30d5a829-7fa4-4026-83bb-d75bae4ea99e")
IID_IAsyncInfo = GUID.parse("00000036-0000-0000-c000-000000000046")
IID_IVector_generic = GUID.parse("913337e9-11a1-4345-a3a2-4e7f956e222d")
IID_IAsyncOperation_generic = GUID.parse("9fc2b0bb-e446-44e2-aa61-9cab8f636af2")
IID_AsyncOperationCompletedHandler_generic = GUID.parse("fcdcf02c-e5d8-4478-915a-4d90b7a583a5")

IUnknown = Interface("IUnknown", IID_IUnknown, None, [
    ("QueryInterface", HRESULT, [POINTER(GUID), P]),
    ("AddRef", c_uint32, []),
    ("Release", c_uint32, []),
])
IInspectable = Interface("IInspectable", IID_IInspectable, IUnknown, [
    ("GetIids", [PU32, P]),
    ("GetRuntimeClassName", [PHSTRING]),
    ("GetTrustLevel", [PI32]),
])
IActivationFactory = Interface("IActivationFactory", IID_IActivationFactory, IInspectable, [
    ("ActivateInstance", [P]),
])
IClosable = Interface("IClosable", IID_IClosable, IInspectable, [("Close", [])])

def vector_of(element_iid, name):
    """IVector<T*> for the element interface with id element_iid."""
    return Interface(f"IVector<{name}>", derive_iid(IID_IVector_generic, element_iid), IInspectable, [
        ("GetAt", [c_uint32, P]),
        ("get_Size", [PU32]),
        ("GetView", [P]),
        ("IndexOf", [c_void_p, PU32, PBOOL]),
        ("SetAt", [c_uint32, c_void_p]),
        ("InsertAt", [c_uint32, c_void_p]),
        ("RemoveAt", [c_uint32]),
        ("Append", [c_void_p]),
        ("RemoveAtEnd", []),
        ("Clear", []),
        ("GetMany", [c_uint32, c_uint32, P, PU32]),
        ("ReplaceAll", [c_uint32, P]),
    ])


IAsyncInfo = Interface("IAsyncInfo", IID_IAsyncInfo, IInspectable, [
    ("get_Id", [PU32]),
    ("get_Status", [PI32]),
    ("get_ErrorCode", [PI32]),
    ("Cancel", []),
    ("Close", []),
])


def async_operation_of(result_iid, name):
    """IAsyncOperation<T*> for the result interface with id result_iid."""
    return Interface(f"IAsyncOperation<{name}>", derive_iid(IID_IAsyncOperation_generic, result_iid), IInspectable, [
        ("put_Completed", [c_void_p]),
        ("get_Completed", [P]),
        ("GetResults", [P]),
    ])


# ---- the component's interfaces ----------------------------------------------------------

IResultInfo = Interface("IResultInfo", GUID.parse("1f3a9c20-5b7e-4d21-9a10-3c557e01a211"), IInspectable, [
    ("get_ErrorCode", [PI32]), ("put_ErrorCode", [c_int32]),
    ("get_ErrorSource", [PHSTRING]), ("put_ErrorSource", [HSTRING]),
    ("get_ErrorMessage", [PHSTRING]), ("put_ErrorMessage", [HSTRING]),
    ("get_HasError", [PBOOL]),
    ("get_TableNotFound", [PBOOL]), ("put_TableNotFound", [c_bool]),
    ("get_Data", [P]), ("put_Data", [c_void_p]),
])
IPersistentValue = Interface("IPersistentValue", GUID.parse("1f3a9c21-5b7e-4d21-9a10-3c557e01a212"), IInspectable, [
    ("get_Value", [P]), ("put_Value", [c_void_p]),
    ("get_Member", [P]), ("put_Member", [c_void_p]),
    ("get_Flag", [PBOOL]), ("put_Flag", [c_bool]),
])
IPersistentValueFactory = Interface("IPersistentValueFactory", GUID.parse("1f3a9c22-5b7e-4d21-9a10-3c557e01a213"), IInspectable, [
    ("CreateInstance", [c_void_p, c_bool, c_void_p, P]),
])
IPersistentState = Interface("IPersistentState", GUID.parse("1f3a9c23-5b7e-4d21-9a10-3c557e01a214"), IInspectable, [
    ("get_Status", [PI32]), ("put_Status", [c_int32]),
    ("get_Metadata", [P]), ("put_Metadata", [c_void_p]),
    ("get_Values", [P]), ("put_Values", [c_void_p]),
    ("get_Id", [PI32]), ("put_Id", [c_int32]),
    ("AddValue", [c_uint32, c_bool, c_void_p]),
    ("FindValue", [c_void_p, P]),
])
IPersistentState2 = Interface("IPersistentState2", GUID.parse("1f3a9c2b-5b7e-4d21-9a10-3c557e01a21c"), IInspectable, [
    ("get_RowId", [POINTER(c_int64)]), ("put_RowId", [c_int64]),
])
IPersistentStateFactory = Interface("IPersistentStateFactory", GUID.parse("1f3a9c24-5b7e-4d21-9a10-3c557e01a215"), IInspectable, [
    ("CreateInstance", [c_void_p, P]),
])
IMetadataMember = Interface("IMetadataMember", GUID.parse("1f3a9c25-5b7e-4d21-9a10-3c557e01a216"), IInspectable, [
    ("get_TypeName", [PHSTRING]), ("put_TypeName", [HSTRING]),
    ("get_IsNullable", [PBOOL]), ("put_IsNullable", [c_bool]),
    ("get_Name", [PHSTRING]), ("put_Name", [HSTRING]),
    ("get_IsPrimaryKey", [PBOOL]), ("put_IsPrimaryKey", [c_bool]),
    ("get_IsAutoIncrement", [PBOOL]), ("put_IsAutoIncrement", [c_bool]),
    ("get_IsConcurrencyCheck", [PBOOL]), ("put_IsConcurrencyCheck", [c_bool]),
    ("get_AllowsNull", [PBOOL]),
])
IMetadataMemberFactory = Interface("IMetadataMemberFactory", GUID.parse("1f3a9c26-5b7e-4d21-9a10-3c557e01a217"), IInspectable, [
    ("CreateInstance", [HSTRING, HSTRING, c_bool, c_bool, c_bool, P]),
])
IMetadataClass = Interface("IMetadataClass", GUID.parse("1f3a9c27-5b7e-4d21-9a10-3c557e01a218"), IInspectable, [
    ("get_Name", [PHSTRING]), ("put_Name", [HSTRING]),
    ("get_Members", [P]), ("put_Members", [c_void_p]),
    ("AddMember", [HSTRING, HSTRING, c_bool, c_bool, c_bool, P]),
    ("get_PrimaryKeyMember", [P]),
])
IMetadataClassFactory = Interface("IMetadataClassFactory", GUID.parse("1f3a9c28-5b7e-4d21-9a10-3c557e01a219"), IInspectable, [
    ("CreateInstance", [HSTRING, P]),
])
IDatabase = Interface("IDatabase", GUID.parse("1f3a9c29-5b7e-4d21-9a10-3c557e01a21a"), IInspectable, [
    ("get_Path", [PHSTRING]), ("put_Path", [HSTRING]),
    ("get_MetadataClasses", [P]), ("put_MetadataClasses", [c_void_p]),
    ("get_AutoUpdateSchema", [PBOOL]), ("put_AutoUpdateSchema", [c_bool]),
    ("get_AutoClose", [PBOOL]), ("put_AutoClose", [c_bool]),
    ("UpdateSchema", [P]),
    ("SaveChangesAsync", [c_void_p, P]),
    ("ReadDataAsync", [HSTRING, c_void_p, c_void_p, P]),
    ("ReadDataWithClassAsync", [HSTRING, c_void_p, P]),
    ("ReadDataSqlAsync", [HSTRING, P]),
    ("SaveChanges", [c_void_p, P]),
    ("ReadData", [HSTRING, c_void_p, c_void_p, P]),
    ("ReadDataWithClass", [HSTRING, c_void_p, P]),
    ("ReadDataSql", [HSTRING, P]),
])
# GetRowCells(first, rowCount, memberCount, RowCell* cells, uint32_t* copied): see Storage.abi.h.
IResultInfo2 = Interface("IResultInfo2", GUID.parse("8a3f5c12-47d9-4e6b-b281-0d6e93a45c27"), IInspectable, [
    ("GetRowCells", [c_uint32, c_uint32, c_uint32, c_void_p, PU32]),
])
# Waiting for other connections' locks and the file's journal mode; answered by Database.
IDatabase2 = Interface("IDatabase2", GUID.parse("7d4b1e90-2c61-4a8f-b35e-0a9c71d24815"), IInspectable, [
    ("get_BusyTimeout", [PI32]), ("put_BusyTimeout", [c_int32]),
    ("get_WriteAheadLog", [PBOOL]), ("put_WriteAheadLog", [c_bool]),
])
IDatabaseStatics = Interface("IDatabaseStatics", GUID.parse("1f3a9c2a-5b7e-4d21-9a10-3c557e01a21b"), IInspectable, [
    ("Create", [HSTRING, c_int32, P]),
])

IVector_IInspectable = vector_of(IID_IInspectable, "IInspectable")
IVector_IPersistentState = vector_of(IPersistentState.iid, "IPersistentState")
IVector_IPersistentValue = vector_of(IPersistentValue.iid, "IPersistentValue")
IVector_IMetadataMember = vector_of(IMetadataMember.iid, "IMetadataMember")
IVector_IMetadataClass = vector_of(IMetadataClass.iid, "IMetadataClass")
IAsyncOperation_IResultInfo = async_operation_of(IResultInfo.iid, "IResultInfo")
IID_CompletedHandler_IResultInfo = derive_iid(IID_AsyncOperationCompletedHandler_generic, IResultInfo.iid)

