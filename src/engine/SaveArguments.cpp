#include "engine/SaveArguments.h"

#include <algorithm>
#include <exception>
#include <string>

#include "Platform/Object.h"
#include "Platform/abi_component.h"
#include "engine/Bind.h"
#include "records/PersistentState.h"
#include "records/PersistentValue.h"
#include "records/Results.h"
#include "base/Vectors.h"

namespace MorvaneData::Storage::impl {

using Platform::com_ptr;
using Platform::String;

namespace {

bool ReadInOneVisit(PersistentState& state, ValuesNeeded needed, RowScratch& scratch);
void ReadEachValue(ValueVector* vector, ValuesNeeded needed, RowScratch& scratch);
int32_t NextVersion(const SaveArgument& value);

}  // namespace

void ReadValues(PersistentState& state, ValuesNeeded needed, RowScratch& scratch) {
    scratch.values.clear();
    scratch.boxes.clear();
    if (ReadInOneVisit(state, needed, scratch)) return;
    scratch.values.clear();
    scratch.boxes.clear();
    ReadEachValue(state.Values().get(), needed, scratch);
}

void UpdateArguments(std::span<const SaveArgument> values, std::vector<SaveArgument>& arguments) {
    arguments.clear();
    for (const SaveArgument& value : values) {
        if (value.isPrimaryKey) continue;
        arguments.push_back(value.isConcurrencyCheck ? VersionArgument(NextVersion(value)) : value);
    }
    for (const SaveArgument& value : values)
        if (value.isPrimaryKey || value.isConcurrencyCheck) arguments.push_back(value);
}

bool UpdateBinding::BindState(PersistentState& state, int parameterCount) {
    m_scratch.boxes.clear();
    m_scratch.arguments.clear();
    bool visited = false;
    state.PeekValues([&](ValueVector* vector) {
        visited = vector && Platform::abi::PlatformVisitVector(reinterpret_cast<Platform::abi::IInspectable*>(vector),
                                                               &UpdateBinding::Visit, this) == Platform::abi::S_OK;
    });
    return visited && BindConditions(parameterCount);
}

Platform::abi::HRESULT UpdateBinding::Visit(void* context, Platform::abi::IInspectable* const* elements, uint32_t count) noexcept {
    auto& binding = *static_cast<UpdateBinding*>(context);
    try {
        for (uint32_t i = 0; i < count; ++i)
            if (!binding.Take(elements[i])) return Platform::abi::S_FALSE;
        return Platform::abi::S_OK;
    } catch (...) {
        return Platform::abi::S_FALSE;  // for want of memory: the reading one by one meets it again
    }
}

inline bool UpdateBinding::Take(Platform::abi::IInspectable* element) {
    auto* value = KnownImplementationOf<PersistentValue>(reinterpret_cast<abi::IPersistentValue*>(element));
    if (!value) return false;
    bool usable = true, isPrimaryKey = false, isConcurrencyCheck = false;
    Platform::abi::IInspectable* taken = nullptr;
    SaveArgument argument;  // a null value: SQL NULL
    value->Peek([&](abi::IMetadataMember* m, Platform::abi::IInspectable* box) {
        MetadataMember* member = KnownImplementationOf<MetadataMember>(m);
        argument.read = box != nullptr;
        usable = member != nullptr && (!box || Platform::abi::PlatformReadBox(box, &argument.payload) == Platform::abi::S_OK);
        if (!usable) return;
        isPrimaryKey = member->IsPrimaryKey();
        isConcurrencyCheck = member->IsConcurrencyCheck();
        Platform::abi::TypeCode type = argument.payload.type;
        if (box && (isPrimaryKey || type == Platform::abi::TypeCode::String || type == Platform::abi::TypeCode::UInt8Array)) {
            taken = box;
            box->AddRef();  // a box of the platform's: its AddRef runs no other code
        }
    });
    // Held from here on, outside the value's lock (a push may throw).
    if (taken) m_scratch.boxes.push_back(com_ptr<Platform::abi::IInspectable>::attach(taken));
    if (!usable) return false;
    if (isPrimaryKey) {
        m_hasKey = true;
        m_key = taken;
    }
    if (isPrimaryKey || isConcurrencyCheck) m_scratch.arguments.push_back(argument);
    if (isPrimaryKey) return true;
    if (isConcurrencyCheck) {
        if (!argument.read || argument.payload.type != Platform::abi::TypeCode::Int32) return false;
        argument = VersionArgument(NextVersion(argument));
    }
    return Bind(++m_assigned, argument);
}

// The conditions after the assignments, once every value is read: true when the state's values
// fill the statement's parameters exactly and bind.
inline bool UpdateBinding::BindConditions(int parameterCount) {
    if (m_assigned + static_cast<int>(m_scratch.arguments.size()) != parameterCount) return false;
    for (const SaveArgument& condition : m_scratch.arguments)
        if (!Bind(++m_assigned, condition)) return false;
    return true;
}

// A payload as read (a box's, which the engine may refuse), or SQL NULL.
inline bool UpdateBinding::Bind(int index, const SaveArgument& argument) {
    int code = argument.read ? BindReadPayload(m_statement, index, argument.payload) : sqlite3_bind_null(m_statement, index);
    return code == SQLITE_OK;
}

std::vector<CellRows> CheckedCellRuns(std::span<const abi::CellRun> runs, CellKinds kinds, std::vector<com_ptr<MetadataClass>>& held) {
    std::vector<CellRows> checked;
    checked.reserve(runs.size());
    for (const abi::CellRun& run : runs) {
        const auto status = static_cast<abi::PersistentStatus>(run.status);
        if (status != abi::PersistentStatus::New && status != abi::PersistentStatus::Modified && status != abi::PersistentStatus::Deleted)
            Platform::ThrowHResult(Platform::abi::E_INVALIDARG, String(u"SaveCells saves New, Modified and Deleted rows only."));
        if (!run.metadata) Platform::ThrowHResult(Platform::abi::E_BOUNDS, String(u"A run of cells has no class."));
        if ((run.memberCount > 0 && !run.memberIndexes) || (run.memberCount > 0 && run.rowCount > 0 && !run.cells))
            Platform::ThrowHResult(Platform::abi::E_POINTER, String(u"A run of cells lacks its member indexes or its cells."));
        MetadataClass* metadataClass = ImplementationOf<MetadataClass>(run.metadata);
        held.push_back(com_ptr<MetadataClass>::wrap(metadataClass));
        std::span<const uint32_t> members(run.memberIndexes, run.memberCount);
        for (uint32_t index : members) metadataClass->MemberAt(index);
        // Each cell read as the save will read it: a cell it would refuse is refused now.
        Platform::abi::BoxPayload payload;
        std::u16string_view text;
        for (const abi::StateCell& cell : std::span<const abi::StateCell>(run.cells, size_t{run.rowCount} * run.memberCount))
            PayloadOfCell(cell, kinds, payload, text);
        checked.push_back(
            {metadataClass, status, members, run.rowCount, run.cells, status == abi::PersistentStatus::New ? run.rowIds : nullptr});
    }
    // Every new row starts with the row id of a new state, whatever the save meets from here on.
    for (const CellRows& run : checked)
        if (run.rowIds) std::fill_n(run.rowIds, run.rowCount, int64_t{0});
    return checked;
}

namespace {

// The references GetMany handed out for one state's values, released when the write ends.
class HeldValues {
public:
    explicit HeldValues(std::vector<abi::IPersistentValue*>& held) : m_held(held) {}
    ~HeldValues() {
        for (abi::IPersistentValue* value : m_held)
            if (value) value->Release();
        m_held.clear();
    }

private:
    std::vector<abi::IPersistentValue*>& m_held;
};

// The state's values read in one visit of a vector the platform made, under its lock, with no
// reference taken on the values. Under that lock no code but ours may run, so the visit reads
// only values and members of the component's own and boxes of the platform's, each box taken
// with a reference of the save's own and its payload read; anything else (a null, a foreign
// object, a vector made elsewhere) gives up, for the values to be read one by one, and fail
// as they fail there.
struct ValuesVisit {
    RowScratch& scratch;
    ValuesNeeded needed;
    std::exception_ptr failure;

    static Platform::abi::HRESULT Visit(void* context, Platform::abi::IInspectable* const* elements, uint32_t count) noexcept {
        auto& visit = *static_cast<ValuesVisit*>(context);
        try {
            switch (visit.needed) {
            case ValuesNeeded::Values: return visit.TakeAll<ValuesNeeded::Values>(elements, count);
            case ValuesNeeded::WithMembers: return visit.TakeAll<ValuesNeeded::WithMembers>(elements, count);
            case ValuesNeeded::Keys: return visit.TakeAll<ValuesNeeded::Keys>(elements, count);
            }
            return Platform::abi::S_FALSE;
        } catch (...) {
            visit.failure = std::current_exception();
            return Platform::abi::E_FAIL;
        }
    }

    // Each kind of read in a loop of its own.
    template <ValuesNeeded Needed> Platform::abi::HRESULT TakeAll(Platform::abi::IInspectable* const* elements, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i)
            if (!Take<Needed>(elements[i])) return Platform::abi::S_FALSE;
        return Platform::abi::S_OK;
    }

    template <ValuesNeeded Needed> bool Take(Platform::abi::IInspectable* element) {
        auto* value = KnownImplementationOf<PersistentValue>(reinterpret_cast<abi::IPersistentValue*>(element));
        if (!value) return false;
        bool known = true, wanted = true, isPrimaryKey = false, isConcurrencyCheck = false;
        Platform::abi::IInspectable* taken = nullptr;
        Platform::abi::BoxPayload payload;
        value->Peek([&](abi::IMetadataMember* m, Platform::abi::IInspectable* box) {
            if constexpr (Needed != ValuesNeeded::Values) {
                MetadataMember* member = KnownImplementationOf<MetadataMember>(m);
                known = member != nullptr;
                if (!known) return;
                isPrimaryKey = member->IsPrimaryKey();
                if constexpr (Needed == ValuesNeeded::Keys) wanted = isPrimaryKey;
                else isConcurrencyCheck = member->IsConcurrencyCheck();
            }
            if (!wanted || !box) return;
            known = Platform::abi::PlatformReadBox(box, &payload) == Platform::abi::S_OK;
            if (!known) return;
            taken = box;
            box->AddRef();  // a box of the platform's: its AddRef runs no other code
        });
        // Held from here on, outside the value's lock (a push may throw).
        if (taken) scratch.boxes.push_back(com_ptr<Platform::abi::IInspectable>::attach(taken));
        if (!known || !wanted) return known;
        SaveArgument& entry = scratch.values.emplace_back();
        entry.value = taken;
        entry.isPrimaryKey = isPrimaryKey;
        entry.isConcurrencyCheck = isConcurrencyCheck;
        if (taken) {
            entry.read = true;
            entry.payload = payload;
        }
        return true;
    }
};

// True when the values were read in one visit; a throw of the visit is thrown on here.
bool ReadInOneVisit(PersistentState& state, ValuesNeeded needed, RowScratch& scratch) {
    ValuesVisit visit{scratch, needed, nullptr};
    Platform::abi::HRESULT hr = Platform::abi::S_FALSE;
    state.PeekValues([&](ValueVector* vector) {
        if (vector)
            hr = Platform::abi::PlatformVisitVector(reinterpret_cast<Platform::abi::IInspectable*>(vector), &ValuesVisit::Visit, &visit);
    });
    if (visit.failure) std::rethrow_exception(visit.failure);
    return hr == Platform::abi::S_OK;
}

// The values as ValuesVisit reads them, one by one: GetMany, then each value's box and member by
// their getters.
void ReadEachValue(ValueVector* vector, ValuesNeeded needed, RowScratch& scratch) {
    HeldValues held(scratch.heldValues);
    // One call fetches the values of any ordinary class; only a longer list asks for its size.
    constexpr uint32_t kUsual = 16;
    uint32_t actual = 0;
    scratch.heldValues.assign(kUsual, nullptr);
    if (vector) Platform::CheckHResult(vector->GetMany(0, kUsual, scratch.heldValues.data(), &actual));
    if (actual == kUsual) {
        uint32_t size = SizeOf(vector);
        scratch.heldValues.resize(std::max(size, kUsual), nullptr);
        uint32_t more = 0;
        if (size > kUsual) Platform::CheckHResult(vector->GetMany(kUsual, size - kUsual, scratch.heldValues.data() + kUsual, &more));
        actual += more;
    }
    scratch.heldValues.resize(actual);
    for (abi::IPersistentValue* item : scratch.heldValues) {
        PersistentValue* value = ImplementationOf<PersistentValue>(Platform::CheckPointer(item));
        SaveArgument entry;
        com_ptr<Platform::abi::IInspectable> box = value->Value();
        entry.value = box.get();
        if (needed != ValuesNeeded::Values) {
            com_ptr<abi::IMetadataMember> member = value->Member();
            MetadataMember& implementation = *ImplementationOf<MetadataMember>(Platform::CheckPointer(member.get()));
            entry.isPrimaryKey = implementation.IsPrimaryKey();
            entry.isConcurrencyCheck = implementation.IsConcurrencyCheck();
        }
        if (needed != ValuesNeeded::Keys || entry.isPrimaryKey) {
            scratch.values.push_back(entry);
            scratch.boxes.push_back(std::move(box));
        }
    }
}

[[noreturn]] void ThrowNotAVersion() {
    Platform::ThrowHResult(Platform::abi::E_NOINTERFACE, String(u"A concurrency-check value must be a boxed 32-bit integer."));
}

// The version held by the state plus one, with 32-bit wrap-around: the largest positive value is
// followed by the smallest negative one.
int32_t RaisedVersion(int32_t version) { return static_cast<int32_t>(static_cast<uint32_t>(version) + 1u); }

int32_t NextVersion(Platform::abi::IInspectable* value) {
    Platform::abi::BoxPayload payload;
    if (Platform::abi::PlatformReadBox(value, &payload) == Platform::abi::S_OK) {
        if (payload.type != Platform::abi::TypeCode::Int32) ThrowNotAVersion();
        return RaisedVersion(payload.int32);
    }
    com_ptr<Platform::abi::IPropertyValue> box;
    if (!value || Platform::abi::Failed(value->QueryInterface(Platform::abi::IID_IPropertyValue, box.put_void())) || !box)
        ThrowNotAVersion();
    int32_t version = 0;
    Platform::CheckHResult(box->GetInt32(&version));
    return RaisedVersion(version);
}

// The same for a value as read: a platform box's payload is read already.
int32_t NextVersion(const SaveArgument& value) {
    if (!value.read) return NextVersion(value.value);
    if (value.payload.type != Platform::abi::TypeCode::Int32) ThrowNotAVersion();
    return RaisedVersion(value.payload.int32);
}

}  // namespace

}  // namespace MorvaneData::Storage::impl
