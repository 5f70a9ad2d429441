// MetadataClass: a stored class (one table): its name, its members in column order, and the
// statement texts built from them, each built on first request and kept unchanged afterwards.
// Changing the class is for one thread at a time; building a text is guarded, so classes
// shared by operations on several threads build each text once.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "MorvaneData/Storage.abi.h"
#include "Platform/String.h"
#include "Platform/com_ptr.h"
#include "metadata/DirectMembers.h"
#include "metadata/MetadataMember.h"
#include "metadata/StatementText.h"
#include "base/ComponentObject.h"
#include "base/PrivateIids.h"

namespace MorvaneData::Storage::impl {

using MemberVector = Platform::abi::IVector<abi::IMetadataMember*>;

class MetadataClass final : public ComponentObject<MetadataClass, abi::IMetadataClass> {
public:
    static constexpr const char16_t* RuntimeClassName = u"MorvaneData.Storage.MetadataClass";
    static constexpr Platform::abi::GUID ImplementationIid = PrivateIid::kMetadataClass;
    static constexpr uint32_t kNotFound = 0xFFFFFFFF;

    // Sets Name, then a new empty Members vector.
    explicit MetadataClass(Platform::String name);

    Platform::String Name() const { return m_name; }
    void Name(Platform::String value) noexcept { m_name = std::move(value); }
    // Whoever holds the vector may change it, unseen by the class: see DirectMembers.
    Platform::com_ptr<MemberVector> Members() const {
        m_directMembers.GiveUp();
        return m_members;
    }
    void Members(Platform::com_ptr<MemberVector> value) noexcept {
        m_directMembers.GiveUp();
        m_members = std::move(value);
    }
    Platform::com_ptr<MetadataMember> AddMember(Platform::String typeName, Platform::String name, bool isNullable, bool isPrimaryKey,
                                                bool isConcurrencyCheck);
    Platform::com_ptr<abi::IMetadataMember> PrimaryKeyMember() const;

    uint32_t IndexOfMember(std::u16string_view name) const;
    uint32_t IndexOfMember(abi::IMetadataMember* member) const;
    bool HasAutoIncrementMember() const;

    // The statement texts. The returned reference stays valid and unchanged for the life of
    // the class.
    const std::u16string& CreateTableStatement();
    // The names of the columns the create text makes (valid once that text is built).
    const std::vector<std::u16string>& CreateTableColumns() const noexcept { return m_createTableColumns; }
    std::u16string AddColumnStatement(const MetadataMember& member);
    const std::u16string& TableInfoStatement();
    const std::u16string& InsertStatement();
    const std::u16string& UpdateStatement();
    const std::u16string& DeleteStatement();
    // What the class lacks for the text of the same name to save a state (see InsertLack in
    // StatementText.h), as it stood when that text was built; empty when nothing.
    std::u16string_view InsertLack();
    std::u16string_view UpdateLack();
    std::u16string_view DeleteLack();
    // Two members that name one column (see FindColumnClash in StatementText.h), among those
    // the text of the same name was built from; found is false when there are none.
    const ColumnClash& CreateTableClash();
    const ColumnClash& InsertClash();
    const ColumnClash& UpdateClash();
    const ColumnClash& DeleteClash();
    // The same among the members as they stand now, read anew on every call.
    ColumnClash MemberClash() const;
    // The several-state form of InsertStatement, built from the same members at the same time
    // (see RowsText in StatementText.h); empty when there is none.
    const RowsText& InsertRows();
    // Likewise for DeleteStatement.
    const RowsText& DeleteRows();

    // Calls visit(member, position) for each member, re-reading the vector and its size
    // before every element, so that a walk sees changes made while it runs. Stops when visit
    // returns true; returns whether it did. A null Members vector reads as empty; a null or
    // foreign member fails (E_POINTER, E_INVALIDARG).
    template <class Visit> bool ForEachMember(Visit&& visit) const;
    // How many members there are now.
    uint32_t MemberCount() const;
    // The member at position index (E_BOUNDS past the end), with a reference the caller owns.
    Platform::com_ptr<MetadataMember> MemberAt(uint32_t index) const;
    // The member at position index, from the class's own list while it keeps one (see
    // DirectMembers), else read in one visit of a Members vector the platform made, when it is
    // one of ours; null for anything else (another vector, another member, a null,
    // a position past the end), which the caller then asks for the ordinary way. Runs no code
    // but the component's and the platform's, so it may be called under a lock of ours.
    Platform::com_ptr<abi::IMetadataMember> KnownMemberAt(uint32_t index) const noexcept;

    Platform::abi::HRESULT get_Name(Platform::abi::HSTRING* value) noexcept override;
    Platform::abi::HRESULT put_Name(Platform::abi::HSTRING value) noexcept override;
    Platform::abi::HRESULT get_Members(MemberVector** value) noexcept override;
    Platform::abi::HRESULT put_Members(MemberVector* value) noexcept override;
    Platform::abi::HRESULT AddMember(Platform::abi::HSTRING typeName, Platform::abi::HSTRING name, bool isNullable, bool isPrimaryKey,
                                     bool isConcurrencyCheck, abi::IMetadataMember** member) noexcept override;
    Platform::abi::HRESULT get_PrimaryKeyMember(abi::IMetadataMember** value) noexcept override;

private:
    // A statement text with its build state: empty until built, then never changed; and what
    // the members it was built from lack for it to save a state, and two of them that name one
    // column.
    struct CachedText {
        std::atomic<bool> built{false};
        std::u16string text;
        std::u16string_view lack;
        ColumnClash clash;
        RowsText rows;
    };
    using TextBuilder = std::u16string (*)(std::u16string_view, std::span<const MemberFacts>);
    using LackFinder = std::u16string_view (*)(std::span<const MemberFacts>);
    using RowsBuilder = RowsText (*)(std::u16string_view, std::span<const MemberFacts>);
    // The text of cache, built first (see Build) if it is not yet. A save asks for its texts once
    // for every state, so the built text is returned without a call.
    const std::u16string& Cached(CachedText& cache, TextBuilder build, std::vector<std::u16string>* columns = nullptr,
                                 LackFinder lack = nullptr, RowsBuilder rows = nullptr) {
        if (cache.built.load(std::memory_order_acquire)) [[likely]]
            return cache.text;
        return Build(cache, build, columns, lack, rows);
    }
    const std::u16string& Build(CachedText& cache, TextBuilder build, std::vector<std::u16string>* columns, LackFinder lack,
                                RowsBuilder rows);

    std::mutex m_buildLock;
    CachedText m_createTable;
    CachedText m_addColumnHead;
    CachedText m_tableInfo;
    CachedText m_insert;
    CachedText m_update;
    CachedText m_delete;
    std::vector<std::u16string> m_createTableColumns;
    Platform::String m_name;
    Platform::com_ptr<MemberVector> m_members;
    mutable DirectMembers m_directMembers;
};

}  // namespace MorvaneData::Storage::impl

#include "metadata/MetadataClassWalk.h"
