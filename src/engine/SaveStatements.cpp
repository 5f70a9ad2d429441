#include "engine/SaveStatements.h"

#include "Platform/Object.h"
#include "metadata/MetadataClass.h"

namespace MorvaneData::Storage::impl {

SaveStatements::Entry* SaveStatements::Acquire(Connection& connection, MetadataClass& metadataClass, Kind kind, const std::u16string& text,
                                               int& code) {
    if (Entry* found = Find(metadataClass, kind)) {
        code = SQLITE_OK;
        return found;
    }
    auto entry = std::make_unique<Entry>();
    entry->kept = connection.TakeStatement(text, code);
    if (!entry->kept) return nullptr;
    entry->parameterCount = sqlite3_bind_parameter_count(entry->get());
    if (kind == Kind::Insert) entry->hasAutoIncrement = metadataClass.HasAutoIncrementMember();
    m_slots.push_back({&metadataClass, kind, std::move(entry)});
    return m_slots.back().entry.get();
}

void SaveStatements::Discard(MetadataClass& metadataClass, Kind kind) {
    for (auto slot = m_slots.begin(); slot != m_slots.end(); ++slot)
        if (slot->metadataClass == &metadataClass && slot->kind == kind) {
            m_slots.erase(slot);
            return;
        }
}

void SaveStatements::KeepAll(Connection& connection) noexcept {
    for (Slot& slot : m_slots) connection.KeepStatement(std::move(slot.entry->kept));
    m_slots.clear();
}

MetadataClass& SaveStatements::HoldClassOf(const PersistentState& state) {
    Platform::com_ptr<abi::IMetadataClass> held = state.Metadata();
    MetadataClass* implementation = ImplementationOf<MetadataClass>(Platform::CheckPointer(held.get()));
    m_class = std::move(held);
    m_classImplementation = implementation;
    return *m_classImplementation;
}

}  // namespace MorvaneData::Storage::impl
