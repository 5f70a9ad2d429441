// Database: one SQLite file and at most one open Connection to it, opened on demand by every
// operation and closed at its end when AutoClose is set. It holds the lock, the path and the
// properties, runs each operation's frame, and answers the binary members; the work itself
// (Save, Read, EnsureTable) is given an Operation (the Connection, the schema cache and the
// settings it runs under), never the Database.
//
// Thread safety: one operation at a time per object. The operation frame, Close and the
// property accessors hold the object's lock, so overlapping calls (and asynchronous work) on
// one Database run one after another; separate Database objects share nothing and may be used
// in parallel. The lock knows the thread that holds it: application code that an operation
// runs (a VectorChanged handler, a foreign box or vector) and that calls back into the same
// Database, or blocks until one of its operations ends, is refused with E_ILLEGAL_METHOD_CALL
// instead of waiting for itself for ever.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "MorvaneData/Storage.abi.h"
#include "Platform/String.h"
#include "Platform/com_ptr.h"
#include "engine/Connection.h"
#include "engine/FileIdentity.h"
#include "engine/Operation.h"
#include "engine/OperationControl.h"
#include "engine/Outcome.h"
#include "engine/Read.h"
#include "engine/Schema.h"
#include "records/CellPayload.h"
#include "records/ResultInfo.h"
#include "base/ComponentObject.h"
#include "base/PrivateIids.h"

namespace MorvaneData::Storage::impl {

class MetadataClass;
class PersistentState;
struct CellRows;
using ClassVector = Platform::abi::IVector<abi::IMetadataClass*>;
using ObjectVector = Platform::abi::IVector<Platform::abi::IInspectable*>;
using StateList = std::vector<Platform::com_ptr<abi::IPersistentState>>;
using ObjectList = std::vector<Platform::com_ptr<Platform::abi::IInspectable>>;

class Database final : public ComponentObject<Database, abi::IDatabase, abi::IDatabase2, abi::IDatabase3, abi::IDatabase4, abi::IDatabase5,
                                              abi::IDatabase6, abi::IDatabase7, abi::IDatabase8, Platform::abi::IClosable> {
public:
    static constexpr const char16_t* RuntimeClassName = u"MorvaneData.Storage.Database";
    static constexpr Platform::abi::GUID ImplementationIid = PrivateIid::kDatabase;

    // Fixes the path from name and location; touches no file. Platform failures (no
    // application data, an unreachable folder) are thrown; no object is made then.
    static Platform::com_ptr<Database> Create(const Platform::String& name, abi::DatabaseLocation location);

    Platform::String Path();
    void Path(const Platform::String& value);
    Platform::com_ptr<ClassVector> MetadataClasses();
    void MetadataClasses(ClassVector* value);
    bool AutoUpdateSchema();
    void AutoUpdateSchema(bool value);
    bool AutoClose();
    void AutoClose(bool value);
    int32_t BusyTimeout();
    // E_INVALIDARG for a negative value; an open connection waits by the new value at once.
    void BusyTimeout(int32_t milliseconds);
    bool WriteAheadLog();
    void WriteAheadLog(bool value);

    Platform::com_ptr<ResultInfo> UpdateSchema();
    // control: that of asynchronous work (cancel and progress), or null.
    Platform::com_ptr<ResultInfo> SaveChanges(const StateList& states, OperationControl* control = nullptr);
    Platform::com_ptr<ResultInfo> ReadData(const Platform::String& sql, ObjectVector* parameters, abi::IMetadataClass* metadataClass);
    // The read frame with parameters already copied (the asynchronous form copies them early).
    Platform::com_ptr<ResultInfo> ReadDataCopied(const Platform::String& sql, const ObjectList& parameters,
                                                 abi::IMetadataClass* metadataClass, OperationControl* control = nullptr);
    // ReadData with each row handed to sink as its cells (see abi::IDatabase3::ReadCells), and,
    // when columns is not null, the result's columns to columns first (abi::IDatabase5::ReadCells2);
    // with SinkStop::OnFalse, the sink's S_FALSE ends the read (abi::IDatabase6::ReadCells3).
    Platform::com_ptr<ResultInfo> ReadCells(const Platform::String& sql, ObjectVector* parameters, abi::IMetadataClass* metadataClass,
                                            abi::ColumnSink columns, abi::RowSink sink, void* context, SinkStop stop);
    // ReadCells with parameters already copied, as the work of ReadCells3Async runs it.
    Platform::com_ptr<ResultInfo> ReadCellsCopied(const Platform::String& sql, const ObjectList& parameters,
                                                  abi::IMetadataClass* metadataClass, abi::ColumnSink columns, abi::RowSink sink,
                                                  void* context, OperationControl* control);
    // The rows of runs saved as SaveChanges saves states of them (see abi::IDatabase4::SaveCells).
    Platform::com_ptr<ResultInfo> SaveCells(std::span<const CellRows> runs, OperationControl* control = nullptr);
    // SaveCells of the binary runs, checked with cells of the kinds given.
    Platform::com_ptr<ResultInfo> SaveCells(std::span<const abi::CellRun> runs, CellKinds kinds);
    // Closes the connection (its outcome ignored), releases MetadataClasses, empties Path and
    // the schema cache, and refuses every later member. Runs once.
    void Dispose() noexcept;

    // E_ILLEGAL_METHOD_CALL on the thread running one of this object's operations; RO_E_CLOSED
    // once Close has run. Every binary member starts with it.
    void ThrowIfClosed() const;
    // Whether the calling thread is inside one of this object's operations (holds its lock).
    bool HeldByCurrentThread() const noexcept { return m_holder.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
    // Runs Close before the object goes.
    void FinalRelease() noexcept;

    // Test hooks: how many times the file was opened; the engine's handle of the open
    // connection (null when none is open).
    uint32_t TEST_OpenCount() const noexcept { return m_openCount; }
    sqlite3* TEST_Handle() const noexcept { return m_connection.Handle(); }
    // Test hook: EnsureTable on the open connection, as an operation's worker runs it (nothing
    // else may use the object meanwhile).
    Outcome TEST_EnsureTable(MetadataClass& metadataClass) { return EnsureTable(CurrentOperation(), metadataClass); }

    // Binary members.
    Platform::abi::HRESULT get_Path(Platform::abi::HSTRING* value) noexcept override;
    Platform::abi::HRESULT put_Path(Platform::abi::HSTRING value) noexcept override;
    Platform::abi::HRESULT get_MetadataClasses(ClassVector** value) noexcept override;
    Platform::abi::HRESULT put_MetadataClasses(ClassVector* value) noexcept override;
    Platform::abi::HRESULT get_AutoUpdateSchema(bool* value) noexcept override;
    Platform::abi::HRESULT put_AutoUpdateSchema(bool value) noexcept override;
    Platform::abi::HRESULT get_AutoClose(bool* value) noexcept override;
    Platform::abi::HRESULT put_AutoClose(bool value) noexcept override;
    Platform::abi::HRESULT UpdateSchema(abi::IResultInfo** result) noexcept override;
    Platform::abi::HRESULT SaveChangesAsync(Platform::abi::IVector<abi::IPersistentState*>* states,
                                            Platform::abi::IAsyncOperation<abi::IResultInfo*>** operation) noexcept override;
    Platform::abi::HRESULT ReadDataAsync(Platform::abi::HSTRING sql, ObjectVector* parameters, abi::IMetadataClass* metadataClass,
                                         Platform::abi::IAsyncOperation<abi::IResultInfo*>** operation) noexcept override;
    Platform::abi::HRESULT ReadDataWithClassAsync(Platform::abi::HSTRING sql, abi::IMetadataClass* metadataClass,
                                                  Platform::abi::IAsyncOperation<abi::IResultInfo*>** operation) noexcept override;
    Platform::abi::HRESULT ReadDataSqlAsync(Platform::abi::HSTRING sql,
                                            Platform::abi::IAsyncOperation<abi::IResultInfo*>** operation) noexcept override;
    Platform::abi::HRESULT SaveChanges(Platform::abi::IVector<abi::IPersistentState*>* states, abi::IResultInfo** result) noexcept override;
    Platform::abi::HRESULT ReadData(Platform::abi::HSTRING sql, ObjectVector* parameters, abi::IMetadataClass* metadataClass,
                                    abi::IResultInfo** result) noexcept override;
    Platform::abi::HRESULT ReadDataWithClass(Platform::abi::HSTRING sql, abi::IMetadataClass* metadataClass,
                                             abi::IResultInfo** result) noexcept override;
    Platform::abi::HRESULT ReadDataSql(Platform::abi::HSTRING sql, abi::IResultInfo** result) noexcept override;
    Platform::abi::HRESULT ReadCells(Platform::abi::HSTRING sql, ObjectVector* parameters, abi::IMetadataClass* metadataClass,
                                     abi::RowSink sink, void* context, abi::IResultInfo** result) noexcept override;
    Platform::abi::HRESULT ReadCells2(Platform::abi::HSTRING sql, ObjectVector* parameters, abi::IMetadataClass* metadataClass,
                                      abi::ColumnSink columns, abi::RowSink rows, void* context,
                                      abi::IResultInfo** result) noexcept override;
    Platform::abi::HRESULT ReadCells3(Platform::abi::HSTRING sql, ObjectVector* parameters, abi::IMetadataClass* metadataClass,
                                      abi::ColumnSink columns, abi::RowSink rows, void* context,
                                      abi::IResultInfo** result) noexcept override;
    Platform::abi::HRESULT SaveCells(uint32_t runCount, const abi::CellRun* runs, abi::IResultInfo** result) noexcept override;
    Platform::abi::HRESULT SaveCells2(uint32_t runCount, const abi::CellRun* runs, abi::IResultInfo** result) noexcept override;
    Platform::abi::HRESULT SaveCells2Async(uint32_t runCount, const abi::CellRun* runs, abi::SavedSink saved,
                                           Platform::abi::IUnknown* context,
                                           Platform::abi::IAsyncOperation<abi::IResultInfo*>** operation) noexcept override;
    Platform::abi::HRESULT ReadCells3Async(Platform::abi::HSTRING sql, ObjectVector* parameters, abi::IMetadataClass* metadataClass,
                                           abi::ColumnSink columns, abi::RowSink rows, Platform::abi::IUnknown* context,
                                           Platform::abi::IAsyncOperation<abi::IResultInfo*>** operation) noexcept override;
    Platform::abi::HRESULT Close() noexcept override;
    Platform::abi::HRESULT get_BusyTimeout(int32_t* value) noexcept override;
    Platform::abi::HRESULT put_BusyTimeout(int32_t value) noexcept override;
    Platform::abi::HRESULT get_WriteAheadLog(bool* value) noexcept override;
    Platform::abi::HRESULT put_WriteAheadLog(bool value) noexcept override;

private:
    Database() = default;
    ~Database() = default;
    friend class Platform::impl::ObjectBase<Database, ModuleOwner, abi::IDatabase, abi::IDatabase2, abi::IDatabase3, abi::IDatabase4,
                                            abi::IDatabase5, abi::IDatabase6, abi::IDatabase7, abi::IDatabase8, Platform::abi::IClosable>;

    // The object's lock, taken by a thread that does not hold it already.
    class Lock {
    public:
        explicit Lock(const Database& database);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        const Database& m_database;
    };
    static void ThrowReentered();
    void ThrowIfDisposed() const;

    // Whether the frame checks, before the worker, that a connection kept from an earlier
    // operation still has the file at the path open, or leaves that to the worker.
    enum class KeptFileCheck { AtStart, ByWorker };
    // CreateConnection, the worker, CloseConnection; also clean on an exception. The worker
    // returns its outcome and leaves the rows of a read in the vector it is given; the frame
    // makes the operation's ResultInfo from them.
    // control (null: none) is the operation's for as long as it runs, and gets its last progress
    // figures before the frame lets go of the lock.
    template <class Worker> Platform::com_ptr<ResultInfo> RunFrame(Worker&& worker, KeptFileCheck check = KeptFileCheck::AtStart,
                                                                   OperationControl* control = nullptr);
    // The frame of a save: once writes() says the save writes anything, a kept connection whose
    // file moved is reopened, then worker(operation) saves.
    template <class Writes, class Worker>
    Platform::com_ptr<ResultInfo> RunSave(Writes&& writes, Worker&& worker, OperationControl* control = nullptr);
    // What the work of the operation running now is given: this object's connection, schema
    // cache and settings.
    Operation CurrentOperation() noexcept { return {m_connection, m_schema, m_autoUpdateSchema, *m_control}; }
    // Opens the connection with this object's settings, unless it is open.
    Outcome CreateConnection();
    // Empties the schema cache unless the file just opened is the one it describes.
    void CheckSchemaFile();
    // Whether the path the kept connection was opened by now names another file, or none.
    bool OpenFileMoved() const;
    // Before the first statement of an operation: a connection kept from an earlier operation
    // whose file was renamed over or removed is closed and the file at the path opened. Does
    // nothing on later calls within the operation.
    Outcome ReopenIfMoved();
    // The end of an operation: closes the connection when AutoClose is set.
    Outcome CloseConnection(Outcome outcome);
    Outcome UpdateSchemaWorker();
    void SetPath(const Platform::String& value);

    mutable std::mutex m_lock;
    mutable std::atomic<std::thread::id> m_holder{};  // the thread inside an operation, if any
    Connection m_connection;
    SchemaCache m_schema;
    Platform::String m_path;
    // The file the schema cache describes (and the open connection has open, if any): its path
    // and its identity when it was last opened.
    Platform::String m_schemaPath;
    FileIdentity m_schemaFile;
    Platform::com_ptr<ClassVector> m_metadataClasses;
    bool m_autoUpdateSchema = false;
    bool m_autoClose = false;
    int32_t m_busyTimeout = 5000;
    bool m_writeAheadLog = false;
    // The connection of this operation was kept open from an earlier one (and not checked yet).
    bool m_keptConnection = false;
    std::atomic<bool> m_closed{false};
    uint32_t m_openCount = 0;
    // The control of the operation running now: its own when asynchronous, else m_noControl.
    OperationControl m_noControl;
    OperationControl* m_control = &m_noControl;
};

}  // namespace MorvaneData::Storage::impl
