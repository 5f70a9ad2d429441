#include "metadata/MetadataClass.h"

#include <vector>

#include "Platform/abi_component.h"
#include "base/Boundary.h"
#include "base/Vectors.h"

namespace MorvaneData::Storage::impl {

using Platform::com_ptr;
using Platform::abi::HRESULT;
using Platform::abi::HSTRING;

namespace {

// The name is a view into the member's own string, so the facts hold only while the member lives
// and keeps that name. The column type is a view of a literal and has no such limit.
MemberFacts FactsOf(const MetadataMember& member) {
    return {member.Name().view(),  member.ColumnType(),      member.IsNullable(),
            member.IsPrimaryKey(), member.IsAutoIncrement(), member.IsConcurrencyCheck()};
}

// The members as they stand now, kept alive while their facts are read.
struct MemberSnapshot {
    // Filled in step with facts: entry i of both vectors is the same member, in column order.
    std::vector<com_ptr<MetadataMember>> members;
    std::vector<MemberFacts> facts;
};

MemberSnapshot SnapshotOf(const MetadataClass& metadataClass) {
    MemberSnapshot snapshot;
    metadataClass.ForEachMember([&](MetadataMember& member, uint32_t) {
        snapshot.members.push_back(com_ptr<MetadataMember>::wrap(&member));
        snapshot.facts.push_back(FactsOf(member));
        return false;
    });
    return snapshot;
}

}  // namespace

MetadataClass::MetadataClass(Platform::String name) {
    Name(std::move(name));
    m_members = MakeVector<abi::IMetadataMember>();
    m_directMembers.Start();
}

com_ptr<MetadataMember> MetadataClass::AddMember(Platform::String typeName, Platform::String name, bool isNullable, bool isPrimaryKey,
                                                 bool isConcurrencyCheck) {
    com_ptr<MemberVector> members = m_members;
    SizeOf(members.get());  // read like every other walk, before anything is made
    auto member = com_ptr<MetadataMember>::attach(
        new MetadataMember(std::move(typeName), std::move(name), isNullable, isPrimaryKey, isConcurrencyCheck));
    if (!members) Platform::ThrowHResult(Platform::abi::E_POINTER, Platform::String(u"The class has no Members vector."));
    AppendTo<abi::IMetadataMember>(members.get(), member.get());
    m_directMembers.Append(member.get());
    return member;
}

// Gives the first key member in column order and ignores further ones; null when there is none.
com_ptr<abi::IMetadataMember> MetadataClass::PrimaryKeyMember() const {
    com_ptr<abi::IMetadataMember> found;
    ForEachMember([&](MetadataMember& member, uint32_t) {
        if (!member.IsPrimaryKey()) return false;
        // Takes a reference of its own, because the walk drops its reference to the member when it
        // ends.
        found.copy_from(&member);
        return true;
    });
    return found;
}

// Compares ordinally and with case, so "id" does not find "Id". With duplicate names the lowest
// position wins.
uint32_t MetadataClass::IndexOfMember(std::u16string_view name) const {
    uint32_t found = kNotFound;
    ForEachMember([&](MetadataMember& member, uint32_t position) {
        if (member.Name().view() != name) return false;
        found = position;
        return true;
    });
    return found;
}

// A null member has no name to look up: it is never found, not even beside a nameless member.
uint32_t MetadataClass::IndexOfMember(abi::IMetadataMember* member) const {
    if (!member) return kNotFound;
    // The lookup goes by name, not by identity: another member object with the same name yields
    // the position of the one in this class.
    Platform::String name;
    Platform::CheckHResult(member->get_Name(name.put()));
    return IndexOfMember(name.view());
}

bool MetadataClass::HasAutoIncrementMember() const {
    // The walk returns true exactly when a visit stopped it, so its result is the answer; an empty
    // class gives false.
    return ForEachMember([](MetadataMember& member, uint32_t) { return member.IsAutoIncrement(); });
}

uint32_t MetadataClass::MemberCount() const { return SizeOf(m_members.get()); }

com_ptr<MetadataMember> MetadataClass::MemberAt(uint32_t index) const {
    // Without a vector no position exists, so even index 0 is out of bounds here, whereas
    // AddMember reports a null pointer.
    if (!m_members) Platform::ThrowHResult(Platform::abi::E_BOUNDS, Platform::String(u"The class has no Members vector."));
    com_ptr<abi::IMetadataMember> item = ElementAt(m_members.get(), index);
    return com_ptr<MetadataMember>::wrap(ImplementationOf<MetadataMember>(Platform::CheckPointer(item.get())));
}

com_ptr<abi::IMetadataMember> MetadataClass::KnownMemberAt(uint32_t index) const noexcept {
    com_ptr<abi::IMetadataMember> direct;
    if (m_directMembers.At(index, direct)) return direct;
    struct Visit {
        uint32_t index;
        com_ptr<abi::IMetadataMember> member;
        static HRESULT At(void* context, Platform::abi::IInspectable* const* elements, uint32_t count) noexcept {
            auto& visit = *static_cast<Visit*>(context);
            if (visit.index < count)
                visit.member.copy_from(
                    KnownImplementationOf<MetadataMember>(reinterpret_cast<abi::IMetadataMember*>(elements[visit.index])));
            return Platform::abi::S_OK;
        }
    } visit{index, nullptr};
    if (m_members) Platform::abi::PlatformVisitVector(reinterpret_cast<Platform::abi::IInspectable*>(m_members.get()), &Visit::At, &visit);
    return std::move(visit.member);
}

// The text is stored only once it is complete, so a build interrupted by an exception leaves
// the cache empty and the next request builds again.
const std::u16string& MetadataClass::Build(CachedText& cache, TextBuilder build, std::vector<std::u16string>* columns, LackFinder lack,
                                           RowsBuilder rows) {
    std::lock_guard lock(m_buildLock);
    if (!cache.built.load(std::memory_order_relaxed)) {
        MemberSnapshot snapshot = SnapshotOf(*this);
        Platform::String name = m_name;
        if (rows) cache.rows = rows(name.view(), snapshot.facts);
        std::u16string text = build(name.view(), snapshot.facts);
        if (columns)
            for (const MemberFacts& facts : snapshot.facts) columns->emplace_back(facts.name);
        if (lack) cache.lack = lack(snapshot.facts);
        cache.clash = FindColumnClash(snapshot.facts);
        cache.text = std::move(text);
        cache.built.store(true, std::memory_order_release);
    }
    return cache.text;
}

const std::u16string& MetadataClass::CreateTableStatement() { return Cached(m_createTable, &CreateTableText, &m_createTableColumns); }
const std::u16string& MetadataClass::TableInfoStatement() {
    // The text needs only the table name, so the lambda drops the facts to fit TextBuilder. Cached
    // still walks the members, so a null or foreign one fails this getter too.
    return Cached(m_tableInfo, [](std::u16string_view table, std::span<const MemberFacts>) { return TableInfoText(table); });
}
const std::u16string& MetadataClass::InsertStatement() {
    return Cached(m_insert, &InsertText, nullptr, &impl::InsertLack, &InsertRowsText);
}
const std::u16string& MetadataClass::UpdateStatement() { return Cached(m_update, &UpdateText, nullptr, &impl::UpdateLack); }
const std::u16string& MetadataClass::DeleteStatement() {
    return Cached(m_delete, &DeleteText, nullptr, &impl::DeleteLack, &DeleteRowsText);
}
std::u16string_view MetadataClass::InsertLack() {
    InsertStatement();
    return m_insert.lack;
}
const RowsText& MetadataClass::InsertRows() {
    InsertStatement();
    return m_insert.rows;
}
const RowsText& MetadataClass::DeleteRows() {
    DeleteStatement();
    return m_delete.rows;
}
std::u16string_view MetadataClass::UpdateLack() {
    UpdateStatement();
    return m_update.lack;
}
std::u16string_view MetadataClass::DeleteLack() {
    DeleteStatement();
    return m_delete.lack;
}

const ColumnClash& MetadataClass::CreateTableClash() {
    CreateTableStatement();
    return m_createTable.clash;
}
const ColumnClash& MetadataClass::InsertClash() {
    InsertStatement();
    return m_insert.clash;
}
const ColumnClash& MetadataClass::UpdateClash() {
    UpdateStatement();
    return m_update.clash;
}
const ColumnClash& MetadataClass::DeleteClash() {
    DeleteStatement();
    return m_delete.clash;
}

ColumnClash MetadataClass::MemberClash() const { return FindColumnClash(SnapshotOf(*this).facts); }

// Only the head is kept: the rest depends on the member asked for.
std::u16string MetadataClass::AddColumnStatement(const MetadataMember& member) {
    // The same double check as in Cached, but without a member walk, as the head needs only the
    // table name. For table T it is "alter table [T] add column ", to which a member Age may add
    // "[Age] INTEGER".
    if (!m_addColumnHead.built.load(std::memory_order_acquire)) {
        std::lock_guard lock(m_buildLock);
        if (!m_addColumnHead.built.load(std::memory_order_relaxed)) {
            Platform::String name = m_name;
            m_addColumnHead.text = AddColumnHead(name.view());
            m_addColumnHead.built.store(true, std::memory_order_release);
        }
    }
    // Needs no lock, because the head does not change once built is true. The member is read
    // afresh on each call and need not belong to this class.
    return AddColumnText(m_addColumnHead.text, FactsOf(member));
}

HRESULT MetadataClass::get_Name(HSTRING* value) noexcept {
    return Invoke(this, value, [&] { return Name(); });
}
HRESULT MetadataClass::put_Name(HSTRING value) noexcept {
    return Invoke(this, [&] { Name(Platform::String::Copy(value)); });
}
HRESULT MetadataClass::get_Members(MemberVector** value) noexcept {
    return Invoke(this, value, [&] { return Members(); });
}
HRESULT MetadataClass::put_Members(MemberVector* value) noexcept {
    return Invoke(this, [&] { Members(com_ptr<MemberVector>::wrap(value)); });
}
HRESULT MetadataClass::AddMember(HSTRING typeName, HSTRING name, bool isNullable, bool isPrimaryKey, bool isConcurrencyCheck,
                                 abi::IMetadataMember** member) noexcept {
    return Invoke(this, member, [&] {
        return com_ptr<abi::IMetadataMember>(
            AddMember(Platform::String::Copy(typeName), Platform::String::Copy(name), isNullable, isPrimaryKey, isConcurrencyCheck));
    });
}
HRESULT MetadataClass::get_PrimaryKeyMember(abi::IMetadataMember** value) noexcept {
    return Invoke(this, value, [&] { return PrimaryKeyMember(); });
}

}  // namespace MorvaneData::Storage::impl
