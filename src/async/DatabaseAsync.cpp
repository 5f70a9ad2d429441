// The asynchronous members of Database. Each one copies its arguments on the calling thread,
// inside the boundary, and hands a work object to an operation on the shared scheduler; the work
// runs the same frame as the synchronous member, under the Database's lock, so overlapping
// operations on one Database run one after another and read its properties when they start.
// The work runs through IAsyncWork2: a cancel reaches it until a save begins its commit or a
// read has read its last row (see OperationControl.h), and it reports its progress. The
// asynchronous cell entries (IDatabase8) copy their cells as the others copy their vectors, and
// run their sinks on the worker: a read's inside the operation, a save's once it has committed.
#include <utility>

#include "engine/CopiedCellRuns.h"
#include "engine/Database.h"
#include "engine/Save.h"
#include "metadata/MetadataClass.h"
#include "base/Boundary.h"
#include "base/PrivateIids.h"
#include "base/Prefetch.h"
#include "base/Vectors.h"

namespace MorvaneData::Storage::impl {

using Platform::com_ptr;
using Platform::String;
using Platform::abi::HRESULT;
using Platform::abi::HSTRING;
using ResultOperation = Platform::abi::IAsyncOperation<abi::IResultInfo*>;

namespace {

// One save or one read on one Database. It counts in the module like every object of the
// component, and runs its work through the boundary under ExceptionPolicy::AsyncWork: a failure
// becomes its code, with the message left in the worker's error information for the operation
// to keep. As the operation's wait
// guard it refuses a blocking wait on a thread inside an operation of the same Database: the
// work needs that Database's lock, which the waiting thread would never give back.
class DatabaseWork final : public ComponentObject<DatabaseWork, Platform::abi::IInspectable, Platform::abi::IAsyncWork,
                                                  Platform::abi::IAsyncWork2, Platform::abi::IAsyncWaitGuard> {
public:
    static constexpr const char16_t* RuntimeClassName = u"MorvaneData.Storage.DatabaseWork";
    static constexpr Platform::abi::GUID ImplementationIid = PrivateIid::kDatabaseWork;

    // What the work runs: SaveChanges, ReadData, SaveCells2 or ReadCells3.
    enum class Kind { SaveStates, ReadStates, SaveCells, ReadCells };

    DatabaseWork(com_ptr<Database> database, StateList states) noexcept
        : m_database(std::move(database)), m_kind(Kind::SaveStates), m_states(std::move(states)) {}
    DatabaseWork(com_ptr<Database> database, String sql, ObjectList parameters, com_ptr<abi::IMetadataClass> metadataClass) noexcept
        : m_database(std::move(database)),
          m_kind(Kind::ReadStates),
          m_sql(std::move(sql)),
          m_parameters(std::move(parameters)),
          m_class(std::move(metadataClass)) {}
    // A save of cells: runs copied, checked into rows (pointing into runs), their classes held.
    DatabaseWork(com_ptr<Database> database, std::unique_ptr<CopiedCellRuns> runs, std::vector<CellRows> rows,
                 std::vector<com_ptr<MetadataClass>> held, abi::SavedSink saved, com_ptr<Platform::abi::IUnknown> context) noexcept
        : m_database(std::move(database)),
          m_kind(Kind::SaveCells),
          m_cellRuns(std::move(runs)),
          m_cellRows(std::move(rows)),
          m_heldClasses(std::move(held)),
          m_saved(saved),
          m_context(std::move(context)) {}
    // A read of cells handed to the sinks, with context.
    DatabaseWork(com_ptr<Database> database, String sql, ObjectList parameters, com_ptr<abi::IMetadataClass> metadataClass,
                 abi::ColumnSink columns, abi::RowSink rows, com_ptr<Platform::abi::IUnknown> context) noexcept
        : m_database(std::move(database)),
          m_kind(Kind::ReadCells),
          m_sql(std::move(sql)),
          m_parameters(std::move(parameters)),
          m_class(std::move(metadataClass)),
          m_columns(columns),
          m_rows(rows),
          m_context(std::move(context)) {}

    HRESULT CheckWait() noexcept override {
        if (!m_database->HeldByCurrentThread()) return Platform::abi::S_OK;
        Platform::abi::PlatformSetErrorInfo(
            Platform::abi::E_ILLEGAL_METHOD_CALL,
            String(u"Waiting for an operation of a Database from inside another operation of it, on the thread that runs "
                   u"that one, would never end; wait after the operation returns.")
                .get());
        return Platform::abi::E_ILLEGAL_METHOD_CALL;
    }

    HRESULT Run(Platform::abi::IUnknown** result) noexcept override { return Run(nullptr, result); }

    // The end is Canceled when a cancel waits as the work ends without having begun its commit:
    // whatever stopped it (its own look between rows, the engine's interrupt, or a failure of
    // any kind meanwhile), a save has then been rolled back whole and a read gives nothing.
    // Work that ended without a commit of its own (a read, a save with nothing to write, work
    // that failed) passes the point of a cancel here, so that a later cancel cannot make the
    // status read Canceled before an end that is not.
    HRESULT Run(Platform::abi::IAsyncWorkContext* context, Platform::abi::IUnknown** result) noexcept override {
        OperationControl control(context);
        bool canceled = false;
        HRESULT hr = Invoke(ExceptionPolicy::AsyncWork, NoCheck(), result, [&] {
            com_ptr<ResultInfo> made = RunOperation(control);
            canceled = !control.Finish();
            if (canceled) return com_ptr<abi::IResultInfo>();
            if (!made->HasError()) Saved(made.get());
            return com_ptr<abi::IResultInfo>(made);
        });
        if (Platform::abi::Failed(hr) && !control.Finish()) {
            Platform::abi::WindowsDeleteString(Platform::abi::PlatformTakeErrorInfo(hr));
            canceled = true;
        }
        return canceled ? Platform::abi::E_ASYNC_WORK_CANCELED : hr;
    }

private:
    ~DatabaseWork() { ReleaseInOrder(m_states); }

    com_ptr<ResultInfo> RunOperation(OperationControl& control) {
        switch (m_kind) {
        case Kind::SaveStates: return m_database->SaveChanges(m_states, &control);
        case Kind::ReadStates: return m_database->ReadDataCopied(m_sql, m_parameters, m_class.get(), &control);
        case Kind::SaveCells: return m_database->SaveCells(m_cellRows, &control);
        case Kind::ReadCells: break;
        }
        return m_database->ReadCellsCopied(m_sql, m_parameters, m_class.get(), m_columns, m_rows, m_context.get(), &control);
    }
    // A committed save of cells tells its sink, outside the Database's lock and before the
    // operation ends; the sink's failure, with its message, becomes the operation's.
    void Saved(ResultInfo* made) {
        if (m_kind != Kind::SaveCells || !m_saved) return;
        const HRESULT hr = m_saved(m_context.get(), made);
        if (Platform::abi::Failed(hr)) Platform::ThrowHResult(hr, String::Attach(Platform::abi::PlatformTakeErrorInfo(hr)));
    }
    friend class Platform::impl::ObjectBase<DatabaseWork, ModuleOwner, Platform::abi::IInspectable, Platform::abi::IAsyncWork,
                                            Platform::abi::IAsyncWork2, Platform::abi::IAsyncWaitGuard>;

    com_ptr<Database> m_database;
    Kind m_kind;
    StateList m_states;
    String m_sql;
    ObjectList m_parameters;
    com_ptr<abi::IMetadataClass> m_class;
    std::unique_ptr<CopiedCellRuns> m_cellRuns;
    std::vector<CellRows> m_cellRows;
    std::vector<com_ptr<MetadataClass>> m_heldClasses;
    abi::SavedSink m_saved = nullptr;
    abi::ColumnSink m_columns = nullptr;
    abi::RowSink m_rows = nullptr;
    com_ptr<Platform::abi::IUnknown> m_context;
};

com_ptr<ResultOperation> Start(com_ptr<DatabaseWork> work) {
    Platform::abi::GUID resultIid = Platform::abi::iid_v<abi::IResultInfo>;
    com_ptr<Platform::abi::IInspectable> made;
    Platform::CheckHResult(Platform::abi::PlatformCreateAsyncOperation(&resultIid, static_cast<Platform::abi::IAsyncWork*>(work.get()),
                                                                       Platform::impl::CurrentModule(), made.put()));
    com_ptr<ResultOperation> operation;
    Platform::CheckHResult(made->QueryInterface(Platform::abi::iid_v<ResultOperation>, operation.put_void()));
    return operation;
}

}  // namespace

HRESULT Database::SaveChangesAsync(Platform::abi::IVector<abi::IPersistentState*>* states, ResultOperation** operation) noexcept {
    return Invoke(this, operation, [&] {
        StateList copy = CopyVector(states);
        return Start(com_ptr<DatabaseWork>::attach(new DatabaseWork(com_ptr<Database>::wrap(this), std::move(copy))));
    });
}
HRESULT Database::ReadDataAsync(HSTRING sql, ObjectVector* parameters, abi::IMetadataClass* metadataClass,
                                ResultOperation** operation) noexcept {
    return Invoke(this, operation, [&] {
        ObjectList copy = CopyVector(parameters);
        return Start(com_ptr<DatabaseWork>::attach(new DatabaseWork(com_ptr<Database>::wrap(this), String::Copy(sql), std::move(copy),
                                                                    com_ptr<abi::IMetadataClass>::wrap(metadataClass))));
    });
}
HRESULT Database::SaveCells2Async(uint32_t runCount, const abi::CellRun* runs, abi::SavedSink saved, Platform::abi::IUnknown* context,
                                  ResultOperation** operation) noexcept {
    return Invoke(this, operation, [&] {
        if (runCount > 0 && !runs) Platform::ThrowHResult(Platform::abi::E_POINTER, String(u"SaveCells2Async needs its runs."));
        auto copy = std::make_unique<CopiedCellRuns>(std::span<const abi::CellRun>(runs, runCount));
        std::vector<com_ptr<MetadataClass>> held;
        std::vector<CellRows> rows = CheckedCellRuns(copy->Runs(), CellKinds::Every, held);
        return Start(
            com_ptr<DatabaseWork>::attach(new DatabaseWork(com_ptr<Database>::wrap(this), std::move(copy), std::move(rows), std::move(held),
                                                           saved, com_ptr<Platform::abi::IUnknown>::wrap(context))));
    });
}
HRESULT Database::ReadCells3Async(HSTRING sql, ObjectVector* parameters, abi::IMetadataClass* metadataClass, abi::ColumnSink columns,
                                  abi::RowSink rows, Platform::abi::IUnknown* context, ResultOperation** operation) noexcept {
    return Invoke(this, operation, [&] {
        if (!columns || !rows)
            Platform::ThrowHResult(Platform::abi::E_POINTER, String(u"ReadCells3Async needs a sink for the columns and one for the rows."));
        ObjectList copy = CopyVector(parameters);
        return Start(com_ptr<DatabaseWork>::attach(new DatabaseWork(com_ptr<Database>::wrap(this), String::Copy(sql), std::move(copy),
                                                                    com_ptr<abi::IMetadataClass>::wrap(metadataClass), columns, rows,
                                                                    com_ptr<Platform::abi::IUnknown>::wrap(context))));
    });
}
HRESULT Database::ReadDataWithClassAsync(HSTRING sql, abi::IMetadataClass* metadataClass, ResultOperation** operation) noexcept {
    return ReadDataAsync(sql, nullptr, metadataClass, operation);
}
HRESULT Database::ReadDataSqlAsync(HSTRING sql, ResultOperation** operation) noexcept {
    return ReadDataAsync(sql, nullptr, nullptr, operation);
}

}  // namespace MorvaneData::Storage::impl
