#include "engine/Database.h"

#include <algorithm>

#include "Platform/abi_runtime.h"
#include "engine/Read.h"
#include "engine/Save.h"
#include "metadata/MetadataClass.h"
#include "records/PersistentState.h"
#include "base/Boundary.h"
#include "base/Prefetch.h"
#include "base/Vectors.h"

namespace MorvaneData::Storage::impl {

using Platform::com_ptr;
using Platform::String;
using Platform::abi::HRESULT;
using Platform::abi::HSTRING;

namespace {

String FolderPath(abi::DatabaseLocation location) {
    String path;
    auto folder = static_cast<Platform::abi::ApplicationFolder>(location);
    Platform::CheckHResult(Platform::abi::PlatformGetApplicationFolder(folder, path.put()));
    return path;
}

}  // namespace

com_ptr<Database> Database::Create(const String& name, abi::DatabaseLocation location) {
    auto database = com_ptr<Database>::attach(new Database());
    switch (location) {
    case abi::DatabaseLocation::Local:
    case abi::DatabaseLocation::Roaming:
    case abi::DatabaseLocation::Temporary:
        // The platform's separator: on this platform a backslash would be part of the file name.
        database->SetPath(FolderPath(location) + String(u"/") + name + String(u".db3"));
        break;
    case abi::DatabaseLocation::FullPath: database->SetPath(name); break;
    default: database->SetPath(String(u"/") + name + String(u".db3")); break;
    }
    database->m_metadataClasses = MakeVector<abi::IMetadataClass>();
    return database;
}

// The path is taken up to its first NUL: that is all the engine's open would see of it.
void Database::SetPath(const String& value) {
    std::u16string_view text = value.view();
    m_path = String(text.substr(0, text.find(u'\0')));
}

// Only the holder stores its own id in m_holder, and clears it before it unlocks, so a thread
// reads its own id there exactly while it holds the lock.
Database::Lock::Lock(const Database& database) : m_database(database) {
    if (database.HeldByCurrentThread()) ThrowReentered();
    database.m_lock.lock();
    database.m_holder.store(std::this_thread::get_id(), std::memory_order_relaxed);
}
Database::Lock::~Lock() {
    m_database.m_holder.store(std::thread::id(), std::memory_order_relaxed);
    m_database.m_lock.unlock();
}

void Database::ThrowReentered() {
    Platform::ThrowHResult(Platform::abi::E_ILLEGAL_METHOD_CALL,
                           String(u"The Database was called back from code that one of its own operations runs on this thread "
                                  u"(a handler, a box or a vector); call it, or wait for its operations, after that operation returns."));
}

void Database::ThrowIfDisposed() const {
    if (m_closed.load(std::memory_order_acquire))
        Platform::ThrowHResult(Platform::abi::RO_E_CLOSED, String(u"The Database has been closed."));
}

void Database::ThrowIfClosed() const {
    if (HeldByCurrentThread()) ThrowReentered();
    ThrowIfDisposed();
}

String Database::Path() {
    Lock lock(*this);
    ThrowIfDisposed();
    return m_path;
}
void Database::Path(const String& value) {
    Lock lock(*this);
    ThrowIfDisposed();
    SetPath(value);
}
com_ptr<ClassVector> Database::MetadataClasses() {
    Lock lock(*this);
    ThrowIfDisposed();
    return m_metadataClasses;
}
void Database::MetadataClasses(ClassVector* value) {
    Lock lock(*this);
    ThrowIfDisposed();
    m_metadataClasses.copy_from(value);
}
bool Database::AutoUpdateSchema() {
    Lock lock(*this);
    ThrowIfDisposed();
    return m_autoUpdateSchema;
}
void Database::AutoUpdateSchema(bool value) {
    Lock lock(*this);
    ThrowIfDisposed();
    m_autoUpdateSchema = value;
}
bool Database::AutoClose() {
    Lock lock(*this);
    ThrowIfDisposed();
    return m_autoClose;
}
void Database::AutoClose(bool value) {
    Lock lock(*this);
    ThrowIfDisposed();
    m_autoClose = value;
}

int32_t Database::BusyTimeout() {
    Lock lock(*this);
    ThrowIfDisposed();
    return m_busyTimeout;
}
void Database::BusyTimeout(int32_t milliseconds) {
    Lock lock(*this);
    ThrowIfDisposed();
    if (milliseconds < 0)
        Platform::ThrowHResult(Platform::abi::E_INVALIDARG,
                               String::FromUtf8("BusyTimeout must be 0 or more milliseconds; got " + std::to_string(milliseconds) + "."));
    m_busyTimeout = milliseconds;
    m_connection.BusyTimeout(m_busyTimeout);
}
bool Database::WriteAheadLog() {
    Lock lock(*this);
    ThrowIfDisposed();
    return m_writeAheadLog;
}
void Database::WriteAheadLog(bool value) {
    Lock lock(*this);
    ThrowIfDisposed();
    m_writeAheadLog = value;
}

// A failed open closes the handle again, so the next operation opens once the cause is mended.
Outcome Database::CreateConnection() {
    if (m_connection.IsOpen()) return {};
    ++m_openCount;
    if (Outcome failure = m_connection.Open(m_path, m_busyTimeout); failure.Failed()) return failure;
    CheckSchemaFile();
    // Without WriteAheadLog the file keeps the mode it has: the engine reads it from the file.
    if (m_writeAheadLog)
        if (Outcome failure = m_connection.EnterWriteAheadLog(m_busyTimeout); failure.Failed()) return failure;
    return m_connection.FollowJournalMode(m_writeAheadLog);
}

// The cache describes one file. Another path is another file; and between operations with
// AutoClose nothing holds the file, so the one at the same path may have been removed (the open
// then made a new, empty one) or replaced. An empty file, or one that cannot be identified (a
// temporary or in-memory database), has no tables the cache could know.
void Database::CheckSchemaFile() {
    FileIdentity opened = FileIdentity::Of(m_path.ToUtf8());
    bool same = !opened.empty && m_schemaPath == m_path && opened.SameFile(m_schemaFile);
    if (!same) m_schema.Clear();
    m_schemaPath = m_path;
    m_schemaFile = opened;
}

// A file that could not be identified when it was opened (a temporary database) has no path to
// compare; one that could is compared by device and inode.
bool Database::OpenFileMoved() const { return m_schemaFile.known && !FileIdentity::Of(m_schemaFile.path).SameFile(m_schemaFile); }

// Asking the file system costs a system call, so it is asked only of a connection kept from an
// earlier operation, and only once per operation.
Outcome Database::ReopenIfMoved() {
    if (!std::exchange(m_keptConnection, false) || !m_connection.IsOpen() || !OpenFileMoved()) return {};
    // The kept connection would go on writing to a file no one can reach by its path any more:
    // open the one there now (or a new one, when the path was removed), once nothing of the old
    // file's log is left beside the path for it.
    if (Outcome refused = m_connection.LetGoOfReplacedFile(m_schemaFile.path); refused.Failed()) return refused;
    return CreateConnection();
}

Outcome Database::CloseConnection(Outcome outcome) {
    if (m_autoClose) m_connection.Close(outcome);
    return outcome;
}

namespace {

// On an exception out of the worker, the end-of-operation close still runs when AutoClose is set.
struct CloseOnUnwind {
    Connection& connection;
    bool autoClose;
    int uncaught = std::uncaught_exceptions();
    ~CloseOnUnwind() {
        // Its outcome cannot be reported on this way out.
        if (std::uncaught_exceptions() > uncaught && autoClose) connection.Drop();
    }
};

}  // namespace

// The frame holds a reference of its own: application code it runs may drop the caller's last one.
template <class Worker> com_ptr<ResultInfo> Database::RunFrame(Worker&& worker, KeptFileCheck check, OperationControl* control) {
    com_ptr<Database> self = com_ptr<Database>::wrap(this);
    Lock lock(*this);
    ThrowIfDisposed();
    struct ControlFor {
        Database& database;
        OperationControl* control;
        ControlFor(Database& d, OperationControl* c) noexcept : database(d), control(c) { database.m_control = c ? c : &d.m_noControl; }
        ~ControlFor() {
            // The final figures come from inside the operation, whichever way it ends.
            if (control) control->Flush();
            database.m_control = &database.m_noControl;
        }
    } controlFor(*this, control);
    m_keptConnection = m_connection.IsOpen();
    Outcome outcome = check == KeptFileCheck::AtStart ? ReopenIfMoved() : Outcome();
    if (!outcome.Failed()) outcome = CreateConnection();
    if (outcome.Failed()) return outcome.ToResult();
    CloseOnUnwind guard{m_connection, m_autoClose};
    com_ptr<StateVector> rows;
    outcome = worker(rows);
    guard.autoClose = false;
    return CloseConnection(std::move(outcome)).ToResult(std::move(rows));
}

com_ptr<ResultInfo> Database::UpdateSchema() {
    return RunFrame([&](com_ptr<StateVector>&) { return UpdateSchemaWorker(); });
}

// The vector and its size are read again before every class: the list may change as it runs.
Outcome Database::UpdateSchemaWorker() {
    for (uint32_t i = 0;; ++i) {
        com_ptr<ClassVector> classes = m_metadataClasses;
        if (i >= SizeOf(classes.get())) return {};
        com_ptr<abi::IMetadataClass> item = ElementAt(classes.get(), i);
        MetadataClass* metadataClass = ImplementationOf<MetadataClass>(Platform::CheckPointer(item.get()));
        if (Outcome failure = EnsureTable(CurrentOperation(), *metadataClass); failure.Failed()) return failure;
    }
}

// A save that writes nothing reaches no file: the kept connection's file is checked only once
// the save knows there is something to write.
template <class Writes, class Worker> com_ptr<ResultInfo> Database::RunSave(Writes&& writes, Worker&& worker, OperationControl* control) {
    return RunFrame(
        [&](com_ptr<StateVector>&) {
            if (writes())
                if (Outcome reopened = ReopenIfMoved(); reopened.Failed()) return reopened;
            return worker(CurrentOperation());
        },
        KeptFileCheck::ByWorker, control);
}

com_ptr<ResultInfo> Database::SaveChanges(const StateList& states, OperationControl* control) {
    return RunSave([&] { return WritesAnything(states); }, [&](const Operation& operation) { return Save(operation, states); }, control);
}

com_ptr<ResultInfo> Database::ReadData(const String& sql, ObjectVector* parameters, abi::IMetadataClass* metadataClass) {
    return RunFrame([&](com_ptr<StateVector>& rows) {
        // Copied only once the connection is open: a failed open reads nothing of them.
        ObjectList copied = CopyVector(parameters);
        return Read(CurrentOperation(), sql, copied, metadataClass, rows);
    });
}

com_ptr<ResultInfo> Database::ReadDataCopied(const String& sql, const ObjectList& parameters, abi::IMetadataClass* metadataClass,
                                             OperationControl* control) {
    return RunFrame([&](com_ptr<StateVector>& rows) { return Read(CurrentOperation(), sql, parameters, metadataClass, rows); },
                    KeptFileCheck::AtStart, control);
}

com_ptr<ResultInfo> Database::ReadCells(const String& sql, ObjectVector* parameters, abi::IMetadataClass* metadataClass,
                                        abi::ColumnSink columns, abi::RowSink sink, void* context, SinkStop stop) {
    if (!sink) Platform::ThrowHResult(Platform::abi::E_POINTER, String(u"ReadCells needs a sink for the rows."));
    return RunFrame([&](com_ptr<StateVector>&) {
        ObjectList copied = CopyVector(parameters);
        return impl::ReadCells(CurrentOperation(), sql, copied, metadataClass, columns, sink, context, stop);
    });
}

com_ptr<ResultInfo> Database::ReadCellsCopied(const String& sql, const ObjectList& parameters, abi::IMetadataClass* metadataClass,
                                              abi::ColumnSink columns, abi::RowSink sink, void* context, OperationControl* control) {
    return RunFrame(
        [&](com_ptr<StateVector>&) {
            return impl::ReadCells(CurrentOperation(), sql, parameters, metadataClass, columns, sink, context, SinkStop::OnFalse);
        },
        KeptFileCheck::AtStart, control);
}

com_ptr<ResultInfo> Database::SaveCells(std::span<const CellRows> runs, OperationControl* control) {
    return RunSave([&] { return std::any_of(runs.begin(), runs.end(), [](const CellRows& run) { return run.rowCount > 0; }); },
                   [&](const Operation& operation) { return impl::SaveCells(operation, runs); }, control);
}

com_ptr<ResultInfo> Database::SaveCells(std::span<const abi::CellRun> runs, CellKinds kinds) {
    std::vector<com_ptr<MetadataClass>> held;
    std::vector<CellRows> checked = CheckedCellRuns(runs, kinds, held);
    return SaveCells(checked);
}

// Never reached by the thread holding the lock: Close refuses it first, and the last release
// cannot come while an operation's frame holds its own reference.
void Database::Dispose() noexcept {
    com_ptr<ClassVector> classes;  // released after the lock: it may be the application's vector
    std::lock_guard lock(m_lock);
    if (m_closed.exchange(true, std::memory_order_acq_rel)) return;
    // A file replaced under the kept connection must not get its log either; when that cannot
    // be sure (another connection has the old file open), that connection leaves the log anyway.
    try {
        if (m_connection.IsOpen() && OpenFileMoved()) m_connection.LetGoOfReplacedFile(m_schemaFile.path);
    } catch (...) {
        // Without memory for the check the connection is closed as it is.
    }
    m_connection.Drop();
    classes = std::move(m_metadataClasses);
    m_path = String();
    m_schema.Clear();
}

void Database::FinalRelease() noexcept {
    Dispose();
    delete this;
}

HRESULT Database::get_Path(HSTRING* value) noexcept {
    return Invoke(this, value, [&] { return Path(); });
}
HRESULT Database::put_Path(HSTRING value) noexcept {
    return Invoke(this, [&] { Path(String::Copy(value)); });
}
HRESULT Database::get_MetadataClasses(ClassVector** value) noexcept {
    return Invoke(this, value, [&] { return MetadataClasses(); });
}
HRESULT Database::put_MetadataClasses(ClassVector* value) noexcept {
    return Invoke(this, [&] { MetadataClasses(value); });
}
HRESULT Database::get_AutoUpdateSchema(bool* value) noexcept {
    return Invoke(this, value, [&] { return AutoUpdateSchema(); });
}
HRESULT Database::put_AutoUpdateSchema(bool value) noexcept {
    return Invoke(this, [&] { AutoUpdateSchema(value); });
}
HRESULT Database::get_AutoClose(bool* value) noexcept {
    return Invoke(this, value, [&] { return AutoClose(); });
}
HRESULT Database::put_AutoClose(bool value) noexcept {
    return Invoke(this, [&] { AutoClose(value); });
}
HRESULT Database::UpdateSchema(abi::IResultInfo** result) noexcept {
    return Invoke(this, result, [&] { return com_ptr<abi::IResultInfo>(UpdateSchema()); });
}
HRESULT Database::SaveChanges(Platform::abi::IVector<abi::IPersistentState*>* states, abi::IResultInfo** result) noexcept {
    return Invoke(this, result, [&] {
        StateList copy = CopyVector(states);
        com_ptr<abi::IResultInfo> saved(SaveChanges(copy));
        ReleaseInOrder(copy);
        return saved;
    });
}
HRESULT Database::ReadData(HSTRING sql, ObjectVector* parameters, abi::IMetadataClass* metadataClass, abi::IResultInfo** result) noexcept {
    return Invoke(this, result, [&] { return com_ptr<abi::IResultInfo>(ReadData(String::Copy(sql), parameters, metadataClass)); });
}
HRESULT Database::ReadDataWithClass(HSTRING sql, abi::IMetadataClass* metadataClass, abi::IResultInfo** result) noexcept {
    return ReadData(sql, nullptr, metadataClass, result);
}
HRESULT Database::ReadDataSql(HSTRING sql, abi::IResultInfo** result) noexcept { return ReadData(sql, nullptr, nullptr, result); }
HRESULT Database::ReadCells(HSTRING sql, ObjectVector* parameters, abi::IMetadataClass* metadataClass, abi::RowSink sink, void* context,
                            abi::IResultInfo** result) noexcept {
    return Invoke(this, result, [&] {
        return com_ptr<abi::IResultInfo>(ReadCells(String::Copy(sql), parameters, metadataClass, nullptr, sink, context, SinkStop::Never));
    });
}
HRESULT Database::ReadCells2(HSTRING sql, ObjectVector* parameters, abi::IMetadataClass* metadataClass, abi::ColumnSink columns,
                             abi::RowSink rows, void* context, abi::IResultInfo** result) noexcept {
    return Invoke(this, result, [&] {
        if (!columns) Platform::ThrowHResult(Platform::abi::E_POINTER, String(u"ReadCells2 needs a sink for the columns."));
        return com_ptr<abi::IResultInfo>(ReadCells(String::Copy(sql), parameters, metadataClass, columns, rows, context, SinkStop::Never));
    });
}
HRESULT Database::ReadCells3(HSTRING sql, ObjectVector* parameters, abi::IMetadataClass* metadataClass, abi::ColumnSink columns,
                             abi::RowSink rows, void* context, abi::IResultInfo** result) noexcept {
    return Invoke(this, result, [&] {
        if (!columns) Platform::ThrowHResult(Platform::abi::E_POINTER, String(u"ReadCells3 needs a sink for the columns."));
        return com_ptr<abi::IResultInfo>(
            ReadCells(String::Copy(sql), parameters, metadataClass, columns, rows, context, SinkStop::OnFalse));
    });
}
HRESULT Database::SaveCells(uint32_t runCount, const abi::CellRun* runs, abi::IResultInfo** result) noexcept {
    return Invoke(this, result, [&] {
        if (runCount > 0 && !runs) Platform::ThrowHResult(Platform::abi::E_POINTER, String(u"SaveCells needs its runs."));
        return com_ptr<abi::IResultInfo>(SaveCells(std::span<const abi::CellRun>(runs, runCount), CellKinds::UpToString));
    });
}
HRESULT Database::SaveCells2(uint32_t runCount, const abi::CellRun* runs, abi::IResultInfo** result) noexcept {
    return Invoke(this, result, [&] {
        if (runCount > 0 && !runs) Platform::ThrowHResult(Platform::abi::E_POINTER, String(u"SaveCells2 needs its runs."));
        return com_ptr<abi::IResultInfo>(SaveCells(std::span<const abi::CellRun>(runs, runCount), CellKinds::Every));
    });
}
HRESULT Database::get_BusyTimeout(int32_t* value) noexcept {
    return Invoke(this, value, [&] { return BusyTimeout(); });
}
HRESULT Database::put_BusyTimeout(int32_t value) noexcept {
    return Invoke(this, [&] { BusyTimeout(value); });
}
HRESULT Database::get_WriteAheadLog(bool* value) noexcept {
    return Invoke(this, value, [&] { return WriteAheadLog(); });
}
HRESULT Database::put_WriteAheadLog(bool value) noexcept {
    return Invoke(this, [&] { WriteAheadLog(value); });
}
HRESULT Database::Close() noexcept {
    return Invoke(NoCheck(), [&] {
        if (HeldByCurrentThread()) ThrowReentered();
        Dispose();
    });
}

}  // namespace MorvaneData::Storage::impl
