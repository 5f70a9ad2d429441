// Binary interfaces of the MorvaneData.Storage component: the six runtime classes, their
// factories and statics, DatabaseLocation and the status codes. Members are in the published
// order; a published interface is never edited (a later feature adds a new interface).
//
// Every member keeps the platform's binary contract (Platform/abi.h), which in short is:
// - a member returns an HRESULT, never throws, and on failure may leave a message for that code
//   in the thread's error information (PlatformTakeErrorInfo);
// - a null /*out*/ slot fails with E_POINTER; the slot is nulled on entry, stays null on
//   failure, and on success the caller owns what it holds: one reference of an interface, one
//   string handle to delete;
// - inputs are borrowed: an object or handle the component keeps, it takes its own reference to;
// - the null string handle is the empty string; booleans cross as one byte;
// - a get_X/put_X pair is one property.
// Threads: MetadataMember, MetadataClass, PersistentValue, PersistentState and ResultInfo are
// not synchronized (use each from one thread at a time); a Database is, running overlapping
// calls and asynchronous operations on one object one after another, and separate Database
// objects share nothing. A member called after IClosable::Close on a Database fails with
// RO_E_CLOSED.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Platform/abi.h"
#include "Platform/abi_async.h"
#include "Platform/abi_boxes.h"
#include "Platform/abi_collections.h"

namespace MorvaneData::Storage::abi {

using Platform::abi::GUID;
using Platform::abi::HRESULT;
using Platform::abi::HSTRING;
using Platform::abi::IInspectable;
template <class T> using IVector = Platform::abi::IVector<T>;
template <class T> using IAsyncOperation = Platform::abi::IAsyncOperation<T>;

enum class DatabaseLocation : int32_t { Local = 0, Roaming = 1, Temporary = 2, FullPath = 3 };
static_assert(sizeof(DatabaseLocation) == 4);

// The status of a PersistentState, which crosses as an int32_t (get_Status, CreateStates, a
// CellRun's status): saving inserts a New state's row, updates a Modified one's, deletes a
// Deleted one's and writes nothing for Unchanged (also every other value); reads give Unchanged.
// Compared for equality, never combined. Every language's projection takes these values from
// here.
enum class PersistentStatus : int32_t { New = 2, Modified = 4, Deleted = 8, Unchanged = 16 };
static_assert(sizeof(PersistentStatus) == 4);
static_assert(static_cast<int32_t>(PersistentStatus::New) == 2 && static_cast<int32_t>(PersistentStatus::Modified) == 4 &&
              static_cast<int32_t>(PersistentStatus::Deleted) == 8 && static_cast<int32_t>(PersistentStatus::Unchanged) == 16);

struct IMetadataMember;
struct IMetadataClass;
struct IPersistentValue;
struct IPersistentState;
struct IResultInfo;
struct IDatabase;

// __IResultInfoPublicNonVirtuals
struct IResultInfo : IInspectable {
    virtual HRESULT get_ErrorCode(/*out*/ int32_t* value) noexcept = 0;
    virtual HRESULT put_ErrorCode(int32_t value) noexcept = 0;
    virtual HRESULT get_ErrorSource(/*out*/ HSTRING* value) noexcept = 0;
    virtual HRESULT put_ErrorSource(HSTRING value) noexcept = 0;
    virtual HRESULT get_ErrorMessage(/*out*/ HSTRING* value) noexcept = 0;
    virtual HRESULT put_ErrorMessage(HSTRING value) noexcept = 0;
    virtual HRESULT get_HasError(/*out*/ bool* value) noexcept = 0;
    virtual HRESULT get_TableNotFound(/*out*/ bool* value) noexcept = 0;
    virtual HRESULT put_TableNotFound(bool value) noexcept = 0;
    virtual HRESULT get_Data(/*out*/ IVector<IPersistentState*>** value) noexcept = 0;
    virtual HRESULT put_Data(IVector<IPersistentState*>* value) noexcept = 0;
};

// __IPersistentValuePublicNonVirtuals
struct IPersistentValue : IInspectable {
    virtual HRESULT get_Value(/*out*/ IInspectable** value) noexcept = 0;
    virtual HRESULT put_Value(IInspectable* value) noexcept = 0;
    virtual HRESULT get_Member(/*out*/ IMetadataMember** value) noexcept = 0;
    virtual HRESULT put_Member(IMetadataMember* value) noexcept = 0;
    virtual HRESULT get_Flag(/*out*/ bool* value) noexcept = 0;
    virtual HRESULT put_Flag(bool value) noexcept = 0;
};

// __IPersistentValueFactory
struct IPersistentValueFactory : IInspectable {
    virtual HRESULT CreateInstance(IMetadataMember* member, bool flag, IInspectable* value,
                                   /*out*/ IPersistentValue** instance) noexcept = 0;
};

// __IPersistentStatePublicNonVirtuals
struct IPersistentState : IInspectable {
    virtual HRESULT get_Status(/*out*/ int32_t* value) noexcept = 0;
    virtual HRESULT put_Status(int32_t value) noexcept = 0;
    virtual HRESULT get_Metadata(/*out*/ IMetadataClass** value) noexcept = 0;
    virtual HRESULT put_Metadata(IMetadataClass* value) noexcept = 0;
    virtual HRESULT get_Values(/*out*/ IVector<IPersistentValue*>** value) noexcept = 0;
    virtual HRESULT put_Values(IVector<IPersistentValue*>* value) noexcept = 0;
    virtual HRESULT get_Id(/*out*/ int32_t* value) noexcept = 0;
    virtual HRESULT put_Id(int32_t value) noexcept = 0;
    virtual HRESULT AddValue(uint32_t memberIndex, bool flag, IInspectable* value) noexcept = 0;
    virtual HRESULT FindValue(IMetadataMember* member, /*out*/ IPersistentValue** value) noexcept = 0;
};

// The full 64-bit row id of a state (Id holds it only while it fits 32 bits); answered by
// every PersistentState of the component.
struct IPersistentState2 : IInspectable {
    virtual HRESULT get_RowId(/*out*/ int64_t* value) noexcept = 0;
    virtual HRESULT put_RowId(int64_t value) noexcept = 0;
};

// Reading a state's values in one call, without a handle per value or per box; answered by every
// PersistentState of the component. IPersistentState2 is its first part: one pointer answers both.
// GetValuesAt fills payloads[0 .. count) with the values at positions position .. position +
// count - 1 of the state's Values vector, as they are at the call. Each payload is, for a box of
// the platform's own, its kind and value, a string with a reference of the caller's own (to
// delete: another thread replacing the value cannot free it); Empty for SQL NULL (a null box);
// Object, with nothing else set, for any other value (a byte array, a box or value or vector
// made elsewhere, a null value or vector), which the caller reads through get_Values instead.
// E_BOUNDS, with every payload Empty, when a position is past the end of a vector the platform made.
struct IPersistentState3 : IPersistentState2 {
    virtual HRESULT GetValuesAt(uint32_t position, uint32_t count, /*out*/ Platform::abi::BoxPayload* payloads) noexcept = 0;
};

// __IPersistentStateFactory
struct IPersistentStateFactory : IInspectable {
    virtual HRESULT CreateInstance(IMetadataClass* metadata, /*out*/ IPersistentState** instance) noexcept = 0;
};

// The kind of one cell given to IPersistentStateFactory2::CreateStates and IDatabase4::SaveCells,
// which take Null to String only, or to IPersistentStateFactory3::CreateStates2 and
// IDatabase7::SaveCells2, which take every kind. A cell of a kind other than Null is boxed, and
// saved, as a box of the type code of its name is: UInt8Array as bytes, DateTime and TimeSpan as
// their ticks.
enum class CellKind : int32_t {
    Null = 0,
    Boolean = 1,
    Int32 = 2,
    Int64 = 3,
    Double = 4,
    String = 5,
    DateTime = 6,
    TimeSpan = 7,
    Guid = 8,
    UInt8Array = 9,
    UInt8 = 10,
    Int16 = 11,
    UInt16 = 12,
    UInt32 = 13,
    UInt64 = 14,
    Single = 15,
    Char16 = 16
};
static_assert(sizeof(CellKind) == 4);

// One value of a row given to CreateStates: Null is SQL NULL; String is the UTF-16 text of
// length code units at text (copied by the call; null for the empty text). The kinds that only
// CreateStates2 and SaveCells2 take: DateTime and TimeSpan hold their ticks in int64
// (UniversalTime, Duration); Guid the GUID at guid, length 16; UInt8Array the length bytes at
// bytes (null for none); UInt8, Int16, UInt16, UInt32, UInt64, Single and Char16 the member of
// their name. What a pointer names is read during the call only (a state copies it).
struct StateCell {
    CellKind kind;
    uint32_t length;
    union {
        bool boolean;
        int32_t int32;
        int64_t int64;
        double float64;
        const char16_t* text;
        const GUID* guid;
        const uint8_t* bytes;
        uint8_t uint8;
        int16_t int16;
        uint16_t uint16;
        uint32_t uint32;
        uint64_t uint64;
        float single;
        char16_t char16;
    };
};
static_assert(sizeof(StateCell) == 16 && alignof(StateCell) == 8);
static_assert(offsetof(StateCell, kind) == 0 && offsetof(StateCell, length) == 4 && offsetof(StateCell, int64) == 8 &&
              offsetof(StateCell, guid) == 8 && offsetof(StateCell, bytes) == 8 && offsetof(StateCell, char16) == 8);

// Answered by the PersistentState factory beside IPersistentStateFactory.
struct IPersistentStateFactory2 : IInspectable {
    // Makes rowCount states of metadata's class, each of this status with memberCount values: the
    // value of row r for member memberIndexes[i] is cells[r * memberCount + i], boxed as its kind
    // says, with flag false. Each state is as CreateInstance and AddValue would make it, its
    // state, values, boxes and texts in one allocation; as in ReadData's rows, the values of
    // booleans and of small 32-bit integers share one box per value across the call. Fails as
    // AddValue does for a null class or a member index past the end (E_BOUNDS), with
    // E_INVALIDARG for a cell of an unknown kind or of a kind past String (CreateStates2 takes
    // those) and E_POINTER for missing arrays; nothing is made then.
    virtual HRESULT CreateStates(IMetadataClass* metadata, int32_t status, uint32_t memberCount, const uint32_t* memberIndexes,
                                 uint32_t rowCount, const StateCell* cells, /*out*/ IVector<IPersistentState*>** states) noexcept = 0;
};

// __IMetadataMemberPublicNonVirtuals
struct IMetadataMember : IInspectable {
    virtual HRESULT get_TypeName(/*out*/ HSTRING* value) noexcept = 0;
    virtual HRESULT put_TypeName(HSTRING value) noexcept = 0;
    virtual HRESULT get_IsNullable(/*out*/ bool* value) noexcept = 0;
    virtual HRESULT put_IsNullable(bool value) noexcept = 0;
    virtual HRESULT get_Name(/*out*/ HSTRING* value) noexcept = 0;
    virtual HRESULT put_Name(HSTRING value) noexcept = 0;
    virtual HRESULT get_IsPrimaryKey(/*out*/ bool* value) noexcept = 0;
    virtual HRESULT put_IsPrimaryKey(bool value) noexcept = 0;
    virtual HRESULT get_IsAutoIncrement(/*out*/ bool* value) noexcept = 0;
    virtual HRESULT put_IsAutoIncrement(bool value) noexcept = 0;
    virtual HRESULT get_IsConcurrencyCheck(/*out*/ bool* value) noexcept = 0;
    virtual HRESULT put_IsConcurrencyCheck(bool value) noexcept = 0;
    virtual HRESULT get_AllowsNull(/*out*/ bool* value) noexcept = 0;
};

// __IMetadataMemberFactory
struct IMetadataMemberFactory : IInspectable {
    virtual HRESULT CreateInstance(HSTRING typeName, HSTRING name, bool isNullable, bool isPrimaryKey, bool isConcurrencyCheck,
                                   /*out*/ IMetadataMember** instance) noexcept = 0;
};

// __IMetadataClassPublicNonVirtuals
struct IMetadataClass : IInspectable {
    virtual HRESULT get_Name(/*out*/ HSTRING* value) noexcept = 0;
    virtual HRESULT put_Name(HSTRING value) noexcept = 0;
    virtual HRESULT get_Members(/*out*/ IVector<IMetadataMember*>** value) noexcept = 0;
    virtual HRESULT put_Members(IVector<IMetadataMember*>* value) noexcept = 0;
    virtual HRESULT AddMember(HSTRING typeName, HSTRING name, bool isNullable, bool isPrimaryKey, bool isConcurrencyCheck,
                              /*out*/ IMetadataMember** member) noexcept = 0;
    virtual HRESULT get_PrimaryKeyMember(/*out*/ IMetadataMember** value) noexcept = 0;
};

// __IMetadataClassFactory
struct IMetadataClassFactory : IInspectable {
    virtual HRESULT CreateInstance(HSTRING name, /*out*/ IMetadataClass** instance) noexcept = 0;
};

// __IDatabasePublicNonVirtuals
struct IDatabase : IInspectable {
    virtual HRESULT get_Path(/*out*/ HSTRING* value) noexcept = 0;
    virtual HRESULT put_Path(HSTRING value) noexcept = 0;
    virtual HRESULT get_MetadataClasses(/*out*/ IVector<IMetadataClass*>** value) noexcept = 0;
    virtual HRESULT put_MetadataClasses(IVector<IMetadataClass*>* value) noexcept = 0;
    virtual HRESULT get_AutoUpdateSchema(/*out*/ bool* value) noexcept = 0;
    virtual HRESULT put_AutoUpdateSchema(bool value) noexcept = 0;
    virtual HRESULT get_AutoClose(/*out*/ bool* value) noexcept = 0;
    virtual HRESULT put_AutoClose(bool value) noexcept = 0;
    virtual HRESULT UpdateSchema(/*out*/ IResultInfo** result) noexcept = 0;
    virtual HRESULT SaveChangesAsync(IVector<IPersistentState*>* states,
                                     /*out*/ IAsyncOperation<IResultInfo*>** operation) noexcept = 0;
    virtual HRESULT ReadDataAsync(HSTRING sql, IVector<IInspectable*>* parameters, IMetadataClass* metadataClass,
                                  /*out*/ IAsyncOperation<IResultInfo*>** operation) noexcept = 0;
    virtual HRESULT ReadDataWithClassAsync(HSTRING sql, IMetadataClass* metadataClass,
                                           /*out*/ IAsyncOperation<IResultInfo*>** operation) noexcept = 0;
    virtual HRESULT ReadDataSqlAsync(HSTRING sql, /*out*/ IAsyncOperation<IResultInfo*>** operation) noexcept = 0;
    virtual HRESULT SaveChanges(IVector<IPersistentState*>* states, /*out*/ IResultInfo** result) noexcept = 0;
    virtual HRESULT ReadData(HSTRING sql, IVector<IInspectable*>* parameters, IMetadataClass* metadataClass,
                             /*out*/ IResultInfo** result) noexcept = 0;
    virtual HRESULT ReadDataWithClass(HSTRING sql, IMetadataClass* metadataClass, /*out*/ IResultInfo** result) noexcept = 0;
    virtual HRESULT ReadDataSql(HSTRING sql, /*out*/ IResultInfo** result) noexcept = 0;
};

// Waiting for other connections' locks and the file's journal mode; answered by Database.
// BusyTimeout: milliseconds each connection waits for another's lock (default 5000, 0 fails at
// once with code 5, negative is E_INVALIDARG). WriteAheadLog: when true, the next connection puts
// the file in write-ahead log mode (default false; a file already in that mode stays in it). A
// file that cannot enter it fails the operation from "Database::CreateConnection": code 14 when
// the engine answers another mode, the engine's own code otherwise (8 for a read-only file).
struct IDatabase2 : IInspectable {
    virtual HRESULT get_BusyTimeout(/*out*/ int32_t* value) noexcept = 0;
    virtual HRESULT put_BusyTimeout(int32_t value) noexcept = 0;
    virtual HRESULT get_WriteAheadLog(/*out*/ bool* value) noexcept = 0;
    virtual HRESULT put_WriteAheadLog(bool value) noexcept = 0;
};

// One value of a row handed to a RowSink: payload is what the value's box would hold after
// ReadData (Empty for SQL NULL, and for a member no column fills), except that a String's text
// is the length UTF-16 code units at text (payload.string is null; text is null only when
// length is 0). Texts and the bytes of a UInt8Array are borrowed for the sink's call only.
struct RowCell {
    Platform::abi::BoxPayload payload;
    const char16_t* text;
    uint32_t length;
};
static_assert(sizeof(RowCell) == 40);

// Takes one row: count cells, one per member of the read's class in member order. A failure
// ends the read, and ReadCells returns it.
using RowSink = HRESULT (*)(void* context, uint32_t count, const RowCell* cells) noexcept;

// Reading rows without objects; answered by Database.
struct IDatabase3 : IInspectable {
    // Runs sql as ReadData(sql, parameters, metadataClass) runs it (AutoUpdateSchema, the
    // parameters, the members a result column adds to the class, every failure), and hands
    // each row to sink as it is read, on the calling thread, instead of making a state of it.
    // result is the read's outcome as ReadData gives it, with no Data. E_POINTER for a null
    // sink. The sink runs inside the operation: a call it makes to this Database fails with
    // E_ILLEGAL_METHOD_CALL.
    virtual HRESULT ReadCells(HSTRING sql, IVector<IInspectable*>* parameters, IMetadataClass* metadataClass, RowSink sink, void* context,
                              /*out*/ IResultInfo** result) noexcept = 0;
};

// The name of one result column handed to a ColumnSink: the UTF-16 text of length code units at
// text (null only when length is 0), borrowed for the sink's call only.
struct ColumnName {
    const char16_t* text;
    uint32_t length;
};
static_assert(sizeof(ColumnName) == 16);

// Takes the columns of a read once, before its first row: the result's columnCount columns in
// order, and for each of the memberCount members of the read's class (in member order, the
// members the columns add included) the column that fills it, memberColumns[i], or -1 when no
// column does. A column fills the member of its exact name (compared ordinally, case
// included), and of a repeated name only its last column fills it. A failure ends the read
// before any row, and ReadCells2 returns it.
using ColumnSink = HRESULT (*)(void* context, uint32_t columnCount, const ColumnName* columns, uint32_t memberCount,
                               const int32_t* memberColumns) noexcept;

// Reading rows without objects, told which members the result's columns fill; answered by
// Database beside IDatabase3.
struct IDatabase5 : IInspectable {
    // Runs as IDatabase3::ReadCells(sql, parameters, metadataClass, rows, context, result), and
    // hands the result's columns to columns once the statement has run to its first row or to
    // its end: so also when no row comes back, and then too the class gains the members that
    // the result's columns add to it. columns runs before rows is given any row, on the calling
    // thread, inside the operation (as rows does); a statement that fails before (to prepare,
    // to bind, at its first step) calls neither. E_POINTER for a null sink of either kind.
    virtual HRESULT ReadCells2(HSTRING sql, IVector<IInspectable*>* parameters, IMetadataClass* metadataClass, ColumnSink columns,
                               RowSink rows, void* context, /*out*/ IResultInfo** result) noexcept = 0;
};

// Reading rows without objects, with a row sink that may end the read early; answered by
// Database beside IDatabase5.
struct IDatabase6 : IInspectable {
    // Runs as IDatabase5::ReadCells2(sql, parameters, metadataClass, columns, rows, context,
    // result), except that rows may answer S_FALSE: the read then ends after that row as a
    // success, its statement finalized before the call returns, and result is the outcome of a
    // read that ran to its end (code 0, no Data). Any other success reads on; a failure ends the
    // read, as there.
    virtual HRESULT ReadCells3(HSTRING sql, IVector<IInspectable*>* parameters, IMetadataClass* metadataClass, ColumnSink columns,
                               RowSink rows, void* context, /*out*/ IResultInfo** result) noexcept = 0;
};

// One run of rows given to IDatabase4::SaveCells: rowCount rows of metadata's class to be saved
// with status, row r's value for member memberIndexes[i] being cells[r * memberCount + i] (cells
// as CreateStates takes them). For a New run, rowIds (or null, for none) has rowCount slots:
// each row's is what a state's RowId would be, 0 at the call and the row's id once an insert
// into a table with an auto-increment key has written it. Other runs leave rowIds unread.
struct CellRun {
    IMetadataClass* metadata;
    int32_t status;
    uint32_t memberCount;
    const uint32_t* memberIndexes;
    uint32_t rowCount;
    const StateCell* cells;
    int64_t* rowIds;
};

// Answered by Database beside IDatabase3.
struct IDatabase4 : IInspectable {
    // Saves the rows of runs, in order, as SaveChanges saves the list of states CreateStates would
    // make of them (one state per row, in order, each of its run's status): in one transaction,
    // with the same statements, result, failures and row ids, and nothing written when it fails (the
    // row ids then are as the states' RowIds would be). No state
    // is made, and the cells are read during the call only. Takes New, Modified and Deleted runs
    // only: E_INVALIDARG for any other status, and, as CreateStates, E_BOUNDS for a null class or a
    // member index past the end, E_INVALIDARG for a cell of an unknown kind or of a kind past
    // String (SaveCells2 takes those) or a class or member not of the component's own, E_POINTER
    // for missing arrays; nothing is written then.
    virtual HRESULT SaveCells(uint32_t runCount, const CellRun* runs, /*out*/ IResultInfo** result) noexcept = 0;
};

// Making states of cells of every kind; answered by the PersistentState factory beside
// IPersistentStateFactory2.
struct IPersistentStateFactory3 : IInspectable {
    // As IPersistentStateFactory2::CreateStates, taking cells of every CellKind: each value's box
    // is of its cell's kind, with a copy of a Guid's or a byte array's bytes. Fails as
    // CreateStates does, and besides with E_POINTER for a Guid cell without its GUID or a byte
    // array of a length without its bytes, and E_INVALIDARG for a Guid cell of a length other
    // than 16; nothing is made then.
    virtual HRESULT CreateStates2(IMetadataClass* metadata, int32_t status, uint32_t memberCount, const uint32_t* memberIndexes,
                                  uint32_t rowCount, const StateCell* cells, /*out*/ IVector<IPersistentState*>** states) noexcept = 0;
};

// Saving runs of cells of every kind; answered by Database beside IDatabase4.
struct IDatabase7 : IInspectable {
    // As IDatabase4::SaveCells, taking cells of every CellKind: the rows are saved as SaveChanges
    // saves the states CreateStates2 would make of them, each value stored as its box is (a
    // Guid as its 16-byte BLOB, a UInt64 above INT64_MAX refused as its box is refused, ...).
    // Fails as SaveCells does, and besides as CreateStates2 does for a Guid or byte array cell
    // it refuses; nothing is written then.
    virtual HRESULT SaveCells2(uint32_t runCount, const CellRun* runs, /*out*/ IResultInfo** result) noexcept = 0;
};

// Called once on the worker by a save of IDatabase8::SaveCells2Async that committed (result
// without an error; also a save that had nothing to write), after the Database has been let go
// and before the operation's status becomes final: so a completion handler, get() or co_await
// sees what it did. context is the one given to SaveCells2Async. A failure ends the operation
// with status Error and that code (the save stays committed); the message it leaves in the
// thread's error information goes with it.
using SavedSink = HRESULT (*)(void* context, IResultInfo* result) noexcept;

// Saving and reading cells as asynchronous operations, as SaveChangesAsync and ReadDataAsync
// are; answered by Database beside IDatabase7. Each operation runs its work on the shared
// scheduler under the Database's lock, one after another with the Database's other work; a
// cancel reaches it and it reports progress as SaveChangesAsync's and ReadDataAsync's do (a save
// canceled before its commit is rolled back whole and ends Canceled, its sink not called; a read
// canceled while it runs stops at its next row and ends Canceled). Everything the caller passes
// is checked and copied at the call (failures then are the synchronous member's, and no
// operation is made), except what names the caller's own memory on purpose: the row id slots of
// a save and the context, both documented below. context is an object the operation holds a
// reference of its own to until its work has ended (it lets go of it before the status becomes
// final); the sinks get it as their void* context. It may be null.
struct IDatabase8 : IInspectable {
    // SaveCells2(runCount, runs) as an operation whose result is the save's IResultInfo. The
    // classes, member indexes, cells and what each cell points at (texts, GUIDs, bytes) are copied
    // at the call, and runs is not read after it. The rowIds of a New run are not copied: those
    // slots are zeroed at the call and written on the worker as SaveCells2 writes them, so they
    // must stay valid until the operation has ended, and read only in saved or once it has. saved
    // (may be null) is called as SavedSink says.
    virtual HRESULT SaveCells2Async(uint32_t runCount, const CellRun* runs, SavedSink saved, Platform::abi::IUnknown* context,
                                    /*out*/ IAsyncOperation<IResultInfo*>** operation) noexcept = 0;
    // ReadCells3(sql, parameters, metadataClass, columns, rows, context) as an operation whose
    // result is the read's IResultInfo (no Data). sql and the parameters (the vector's items at
    // the call; the texts a box holds are its own) are copied at the call. columns and rows run on
    // the worker inside the operation, as ReadCells3's run inside the call; a failure of either
    // ends the read and the operation with status Error and that code (its message with it).
    // E_POINTER at the call for a null sink.
    virtual HRESULT ReadCells3Async(HSTRING sql, IVector<IInspectable*>* parameters, IMetadataClass* metadataClass, ColumnSink columns,
                                    RowSink rows, Platform::abi::IUnknown* context,
                                    /*out*/ IAsyncOperation<IResultInfo*>** operation) noexcept = 0;
};

// __IDatabaseStatics
struct IDatabaseStatics : IInspectable {
    virtual HRESULT Create(HSTRING name, DatabaseLocation location, /*out*/ IDatabase** database) noexcept = 0;
};

// Reading the rows of a result's Data in blocks into the caller's cells, with no handle, box or
// string made per row or value; answered by ResultInfo.
struct IResultInfo2 : IInspectable {
    // Copies the values of rows first .. first + rowCount - 1 of Data, as Data is at the call, into
    // cells: row r's value at position i (of its state's Values vector) into cells[r * memberCount
    // + i], for i < memberCount (a row's values past memberCount are not copied). *copied is the
    // number of rows copied: 0 when first is at or past the end of Data (or Data is null), fewer
    // than rowCount at the end of Data, and fewer also before the first row unlike row first (see
    // below). Cells past the copied rows are unspecified.
    //
    // Each cell is a RowCell as ReadCells gives it: the payload of a box of the platform's own
    // (every kind: DateTime, TimeSpan, Guid, ...; a String's text as text and length, payload.string
    // null; a UInt8Array's bytes as payload.bytes), Empty for SQL NULL (a null box), and Object,
    // with nothing else set, for a value the call does not read in place: a box made elsewhere, a
    // value that is not the component's own, a null value. Texts and bytes are borrowed: they stay
    // valid while the row's state stays in Data with the values it had at the call (no Values
    // replaced, no value's Value replaced, no change of Data that removes the state) and while the
    // result lives.
    //
    // A block is a run of rows alike: after row first, a row is copied while it is a state of the
    // component's own holding a values vector the platform made, with row first's class (the same
    // object), as many values as row first, and at each position below memberCount a value of the
    // component's own whose member is the same object as row first's value there. So a caller
    // that has read row first's class and the members of its values reads every copied row as
    // row first. A row the call cannot read in place (a null state, a state or values vector not
    // of the component's own, any row of a Data vector not made by the platform) ends the block
    // before it; as row first it is copied alone, as memberCount Object cells, for the caller to
    // read through its interfaces.
    //
    // E_POINTER for a null copied, or null cells when rowCount is not 0. E_INVALIDARG when row
    // first is read in place and has fewer values than memberCount (an absent value is never
    // given as a NULL). On failure *copied is 0.
    virtual HRESULT GetRowCells(uint32_t first, uint32_t rowCount, uint32_t memberCount, /*out*/ RowCell* cells,
                                /*out*/ uint32_t* copied) noexcept = 0;
};

inline constexpr GUID IID_IResultInfo{0x1F3A9C20, 0x5B7E, 0x4D21, {0x9A, 0x10, 0x3C, 0x55, 0x7E, 0x01, 0xA2, 0x11}};
inline constexpr GUID IID_IPersistentValue{0x1F3A9C21, 0x5B7E, 0x4D21, {0x9A, 0x10, 0x3C, 0x55, 0x7E, 0x01, 0xA2, 0x12}};
inline constexpr GUID IID_IPersistentValueFactory{0x1F3A9C22, 0x5B7E, 0x4D21, {0x9A, 0x10, 0x3C, 0x55, 0x7E, 0x01, 0xA2, 0x13}};
inline constexpr GUID IID_IPersistentState{0x1F3A9C23, 0x5B7E, 0x4D21, {0x9A, 0x10, 0x3C, 0x55, 0x7E, 0x01, 0xA2, 0x14}};
inline constexpr GUID IID_IPersistentState2{0x1F3A9C2B, 0x5B7E, 0x4D21, {0x9A, 0x10, 0x3C, 0x55, 0x7E, 0x01, 0xA2, 0x1C}};
inline constexpr GUID IID_IPersistentStateFactory{0x1F3A9C24, 0x5B7E, 0x4D21, {0x9A, 0x10, 0x3C, 0x55, 0x7E, 0x01, 0xA2, 0x15}};
inline constexpr GUID IID_IMetadataMember{0x1F3A9C25, 0x5B7E, 0x4D21, {0x9A, 0x10, 0x3C, 0x55, 0x7E, 0x01, 0xA2, 0x16}};
inline constexpr GUID IID_IMetadataMemberFactory{0x1F3A9C26, 0x5B7E, 0x4D21, {0x9A, 0x10, 0x3C, 0x55, 0x7E, 0x01, 0xA2, 0x17}};
inline constexpr GUID IID_IMetadataClass{0x1F3A9C27, 0x5B7E, 0x4D21, {0x9A, 0x10, 0x3C, 0x55, 0x7E, 0x01, 0xA2, 0x18}};
inline constexpr GUID IID_IMetadataClassFactory{0x1F3A9C28, 0x5B7E, 0x4D21, {0x9A, 0x10, 0x3C, 0x55, 0x7E, 0x01, 0xA2, 0x19}};
inline constexpr GUID IID_IDatabase{0x1F3A9C29, 0x5B7E, 0x4D21, {0x9A, 0x10, 0x3C, 0x55, 0x7E, 0x01, 0xA2, 0x1A}};
inline constexpr GUID IID_IDatabaseStatics{0x1F3A9C2A, 0x5B7E, 0x4D21, {0x9A, 0x10, 0x3C, 0x55, 0x7E, 0x01, 0xA2, 0x1B}};
inline constexpr GUID IID_IDatabase2{0x7D4B1E90, 0x2C61, 0x4A8F, {0xB3, 0x5E, 0x0A, 0x9C, 0x71, 0xD2, 0x48, 0x15}};
inline constexpr GUID IID_IPersistentStateFactory2{0x5A0C7E31, 0x9D42, 0x4B6E, {0x8F, 0x21, 0x6B, 0x3D, 0x90, 0xC4, 0x17, 0xE8}};
inline constexpr GUID IID_IPersistentState3{0x3E6D2A47, 0x81C5, 0x4F09, {0xA7, 0x2B, 0x5D, 0x14, 0xC8, 0x93, 0x60, 0x2F}};
inline constexpr GUID IID_IDatabase3{0x9B27E4C1, 0x6F0A, 0x4D53, {0x8E, 0x19, 0x2A, 0x7C, 0x45, 0xB0, 0xD3, 0x6E}};
inline constexpr GUID IID_IDatabase4{0x4C81F2D6, 0xA93B, 0x4E70, {0x9D, 0x46, 0x1B, 0xE8, 0x57, 0x2C, 0x0F, 0xA3}};
inline constexpr GUID IID_IDatabase5{0x6E2A9D48, 0x3B17, 0x4C05, {0xA1, 0x8F, 0x72, 0x4D, 0xC6, 0x09, 0xE3, 0x5B}};
inline constexpr GUID IID_IDatabase6{0x2F95C4B7, 0xD06E, 0x4A31, {0x8B, 0x5C, 0x19, 0xE7, 0x3A, 0x64, 0xF2, 0xD0}};

inline constexpr GUID IID_IPersistentStateFactory3{0x2B9F4C17, 0xE605, 0x4A3D, {0x96, 0x0E, 0x58, 0xC1, 0x2F, 0x7A, 0xB4, 0x93}};
inline constexpr GUID IID_IDatabase7{0xC4E07A52, 0x19D8, 0x4F6B, {0xB2, 0x7C, 0x0D, 0x93, 0x6A, 0x41, 0xE8, 0x25}};
inline constexpr GUID IID_IResultInfo2{0x8A3F5C12, 0x47D9, 0x4E6B, {0xB2, 0x81, 0x0D, 0x6E, 0x93, 0xA4, 0x5C, 0x27}};
inline constexpr GUID IID_IDatabase8{0x8A3D5F16, 0x4E29, 0x4C7B, {0x9F, 0x62, 0x31, 0xB8, 0x0E, 0xD7, 0x5C, 0x94}};

}  // namespace MorvaneData::Storage::abi

namespace Platform::abi {
PLATFORM_INTERFACE_ID(MorvaneData::Storage::abi::IResultInfo, MorvaneData::Storage::abi::IID_IResultInfo);
PLATFORM_INTERFACE_ID(MorvaneData::Storage::abi::IPersistentValue, MorvaneData::Storage::abi::IID_IPersistentValue);
PLATFORM_INTERFACE_ID(MorvaneData::Storage::abi::IPersistentValueFactory, MorvaneData::Storage::abi::IID_IPersistentValueFactory);
PLATFORM_INTERFACE_ID(MorvaneData::Storage::abi::IPersistentState, MorvaneData::Storage::abi::IID_IPersistentState);
PLATFORM_INTERFACE_ID(MorvaneData::Storage::abi::IPersistentState2, MorvaneData::Storage::abi::IID_IPersistentState2);
PLATFORM_INTERFACE_ID(MorvaneData::Storage::abi::IPersistentStateFactory, MorvaneData::Storage::abi::IID_IPersistentStateFactory);
PLATFORM_INTERFACE_ID(MorvaneData::Storage::abi::IMetadataMember, MorvaneData::Storage::abi::IID_IMetadataMember);
PLATFORM_INTERFACE_ID(MorvaneData::Storage::abi::IMetadataMemberFactory, MorvaneData::Storage::abi::IID_IMetadataMemberFactory);
PLATFORM_INTERFACE_ID(MorvaneData::Storage::abi::IMetadataClass, MorvaneData::Storage::abi::IID_IMetadataClass);
PLATFORM_INTERFACE_ID(MorvaneData::Storage::abi::IMetadataClassFactory, MorvaneData::Storage::abi::IID_IMetadataClassFactory);
PLATFORM_INTERFACE_ID(MorvaneData::Storage::abi::IDatabase, MorvaneData::Storage::abi::IID_IDatabase);
PLATFORM_INTERFACE_ID(MorvaneData::Storage::abi::IDatabaseStatics, MorvaneData::Storage::abi::IID_IDatabaseStatics);
PLATFORM_INTERFACE_ID(MorvaneData::Storage::abi::IDatabase2, MorvaneData::Storage::abi::IID_IDatabase2);
PLATFORM_INTERFACE_ID(MorvaneData::Storage::abi::IPersistentStateFactory2, MorvaneData::Storage::abi::IID_IPersistentStateFactory2);
PLATFORM_INTERFACE_ID(MorvaneData::Storage::abi::IPersistentState3, MorvaneData::Storage::abi::IID_IPersistentState3);
PLATFORM_INTERFACE_ID(MorvaneData::Storage::abi::IDatabase3, MorvaneData::Storage::abi::IID_IDatabase3);
PLATFORM_INTERFACE_ID(MorvaneData::Storage::abi::IDatabase4, MorvaneData::Storage::abi::IID_IDatabase4);
PLATFORM_INTERFACE_ID(MorvaneData::Storage::abi::IDatabase5, MorvaneData::Storage::abi::IID_IDatabase5);
PLATFORM_INTERFACE_ID(MorvaneData::Storage::abi::IDatabase6, MorvaneData::Storage::abi::IID_IDatabase6);
PLATFORM_INTERFACE_ID(MorvaneData::Storage::abi::IPersistentStateFactory3, MorvaneData::Storage::abi::IID_IPersistentStateFactory3);
PLATFORM_INTERFACE_ID(MorvaneData::Storage::abi::IDatabase7, MorvaneData::Storage::abi::IID_IDatabase7);
PLATFORM_INTERFACE_ID(MorvaneData::Storage::abi::IResultInfo2, MorvaneData::Storage::abi::IID_IResultInfo2);
PLATFORM_INTERFACE_ID(MorvaneData::Storage::abi::IDatabase8, MorvaneData::Storage::abi::IID_IDatabase8);
}  // namespace Platform::abi
