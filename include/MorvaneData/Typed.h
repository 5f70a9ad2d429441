// Typed records: an application struct described once, by member pointers and column names, is
// saved and read as itself through the same Database, over the generic projection.
//
//     struct Note { int64_t Id = 0; std::string Text; std::optional<int32_t> Stars; int32_t Version = 0; };
//     const Table<Note> notes(u"Note", AutoKey(&Note::Id, u"Id"), Column(&Note::Text, u"Text"),
//                             Column(&Note::Stars, u"Stars"), Version(&Note::Version, u"Version"));
//     ResultInfo saved = notes.Insert(db, items);          // one transaction; ids set after commit
//     auto [read, rows] = notes.Read(db, u"select * from Note where Stars >= ?", 3);
//
// The table makes the MetadataClass (one member per field, in order) that every save uses. A
// save writes all its structs in one transaction, as SaveChanges writes a PersistentState of
// each: when every field of its tables has a cell, it hands over the structs' cells with no
// state made (IDatabase4::SaveCells, with the same outcomes); else it makes the states. Only
// once that has committed does it give the structs what the save gave their rows: the row id
// of an auto-increment key, the raised version (the stored version plus one, wrapping at 32
// bits as the stored one does). A save that fails (a result with an error, or an exception) changes no
// struct. Reads return the rows as structs, each made straight from the statement's row with no
// state in between (IDatabase5::ReadCells2); failures and conflicts come back as the ResultInfo.
// A read is whole or it throws: every field needs a column of its exact name in the result, and
// a NULL needs a std::optional member; so no struct is ever filled partly and saved back over
// the values it never read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "MorvaneData/Storage.h"
#include "MorvaneData/ValueConversion.h"

namespace MorvaneData::Storage {

namespace detail {

template <class M> struct Unwrapped { using type = M; };
template <class M> struct Unwrapped<std::optional<M>> { using type = M; };

// The member's type name: the column type it creates and how reads box its integers.
template <class M> const char16_t* TypeNameOf() {
    using V = typename Unwrapped<M>::type;
    if constexpr (std::is_same_v<V, bool>) return u"System.Boolean";
    else if constexpr (Integer<V> && sizeof(V) <= 4 && (std::is_signed_v<V> || sizeof(V) < 4)) return u"System.Int32";
    else if constexpr (Integer<V>) return u"System.Int64";  // reads give 64-bit boxes
    else if constexpr (std::is_floating_point_v<V>) return u"System.Double";
    else if constexpr (std::is_same_v<V, Platform::DateTime> || IsTimePoint<V>::value) return u"System.DateTime";
    else if constexpr (std::is_same_v<V, Platform::TimeSpan> || IsDuration<V>::value) return u"System.TimeSpan";
    else if constexpr (std::is_same_v<V, Platform::Guid>) return u"System.Guid";
    else if constexpr (std::is_same_v<V, std::vector<uint8_t>>) return u"System.Byte[]";
    else if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::u16string> || std::is_same_v<V, Platform::String>)
        return u"System.String";
    else static_assert(sizeof(V) == 0, "this member type has no column type");
}

// Whether a member of type M is stored from one of the cells a state can be made of in one call
// (IPersistentStateFactory2::CreateStates, as PersistentStateBuilder makes them): the same value,
// as ToObject boxes it, for a bool, an integer up to 32 bits or a signed 64-bit one, a floating-point
// number or a text. A time, a Guid, bytes and an unsigned 64-bit integer (refused above
// INT64_MAX) have none.
template <class M> constexpr bool HasCell() {
    using V = typename Unwrapped<M>::type;
    if constexpr (std::is_same_v<V, bool> || std::is_floating_point_v<V>) return true;
    else if constexpr (Integer<V>) return sizeof(V) < 8 || std::is_signed_v<V>;
    else return std::is_same_v<V, std::string> || std::is_same_v<V, std::u16string> || std::is_same_v<V, Platform::String>;
}

// The cell of value (HasCell) as StateCellOf makes it, of the value ToObject would box: a
// narrower integer widened, a float as a double, a std::string decoded as strictly as there.
template <class V> abi::StateCell CellOf(const V& value, std::u16string& texts) {
    if constexpr (IsOptional<V>::value) return value ? CellOf(*value, texts) : StateCellOf(std::nullopt, texts);
    else if constexpr (Integer<V> && (sizeof(V) < 4 || (sizeof(V) == 4 && std::is_signed_v<V>)))
        return StateCellOf(static_cast<int32_t>(value), texts);
    else if constexpr (Integer<V>) return StateCellOf(static_cast<int64_t>(value), texts);
    else if constexpr (std::is_floating_point_v<V>) return StateCellOf(static_cast<double>(value), texts);
    else return StateCellOf(value, texts);  // a bool or a text
}

// Reads and writes one member of T, whatever its type.
template <class T> class FieldAccess {
public:
    virtual ~FieldAccess() = default;
    virtual Object Box(const T& item) const = 0;
    // Whether the member has a cell (HasCell), and the member's cell (see CellOf).
    virtual bool HasCell() const noexcept = 0;
    virtual abi::StateCell Cell(const T& item, std::u16string& texts) const = 0;
    // Puts the value of a non-null box into the member; where names the column in messages.
    virtual void Unbox(T& item, const Object& box, std::u16string_view where) const = 0;
    // The same for a value read as a payload (FromPayload; never Empty or Object).
    virtual void UnboxPayload(T& item, const Platform::abi::BoxPayload& payload, const PayloadText& text,
                              std::u16string_view where) const = 0;
    // Empties a std::optional member, as a NULL read into it leaves it (whatever its initializer).
    virtual void Reset(T& item) const noexcept = 0;
    // The member as an integer (keys and versions only).
    virtual int64_t IntegerOf(const T& item) const = 0;
    // Whether value fits the member, and putting it (keys and versions only).
    virtual bool FitsInteger(int64_t value) const noexcept = 0;
    virtual void AssignInteger(T& item, int64_t value) const noexcept = 0;
};

template <class T, class M> class MemberAccess final : public FieldAccess<T> {
public:
    explicit MemberAccess(M T::*member) noexcept : m_member(member) {}

    Object Box(const T& item) const override { return Platform::detail::ToObject(item.*m_member); }
    bool HasCell() const noexcept override { return detail::HasCell<M>(); }
    abi::StateCell Cell(const T& item, std::u16string& texts) const override {
        if constexpr (detail::HasCell<M>()) return CellOf(item.*m_member, texts);
        else Platform::ThrowHResult(Platform::abi::E_INVALIDARG, Platform::String(u"the member has no cell"));
    }
    void Unbox(T& item, const Object& box, std::u16string_view where) const override {
        item.*m_member = FromBox<typename Unwrapped<M>::type>(box, where);
    }
    void UnboxPayload(T& item, const Platform::abi::BoxPayload& payload, const PayloadText& text,
                      std::u16string_view where) const override {
        item.*m_member = FromPayload<typename Unwrapped<M>::type>(payload, text, [where] { return where; });
    }
    void Reset(T& item) const noexcept override {
        if constexpr (IsOptional<M>::value) item.*m_member = std::nullopt;
    }
    int64_t IntegerOf(const T& item) const override {
        if constexpr (Integer<M>) return static_cast<int64_t>(item.*m_member);
        else Platform::ThrowHResult(Platform::abi::E_INVALIDARG, Platform::String(u"the member is not an integer"));
    }
    bool FitsInteger(int64_t value) const noexcept override {
        if constexpr (Integer<M>) return std::in_range<M>(value);
        else return false;
    }
    void AssignInteger(T& item, int64_t value) const noexcept override {
        if constexpr (Integer<M>) item.*m_member = static_cast<M>(value);
    }

private:
    M T::*m_member;
};

// What a committed save gives one struct: a value for one of its integer members (the row id of
// its auto-increment key, or its raised version), or nothing.
struct Assignment {
    void (*assign)(void* item, const void* field, int64_t value) noexcept = nullptr;
    void* item = nullptr;
    const void* field = nullptr;
    int64_t value = 0;

    void operator()() const noexcept {
        if (assign) assign(item, field, value);
    }
};

// The structs of a Changes as runs of IDatabase4::SaveCells: each run its class, status, member
// indexes and the cells of its rows in order, whose texts hold offsets into the run's texts
// until SaveTo makes them pointers.
class CellRuns {
public:
    struct Run {
        abi::IMetadataClass* metadata = nullptr;
        int32_t status = 0;
        uint32_t rows = 0;
        std::vector<uint32_t> members;
        std::vector<abi::StateCell> cells;
        std::u16string texts;
        std::vector<int64_t> rowIds;  // a New run's, one per row
    };

    Run& Add(abi::IMetadataClass* metadata, int32_t status, uint32_t rows) {
        Run& run = m_runs.emplace_back();
        run.metadata = metadata;
        run.status = status;
        run.rows = rows;
        if (status == PersistentStatus::New) run.rowIds.resize(rows);
        return run;
    }

    // The row id the save gave each row, in the order of the runs (0 for a row not New).
    std::vector<int64_t> RowIds() const {
        std::vector<int64_t> rowIds;
        for (const Run& run : m_runs) {
            if (run.rowIds.empty()) rowIds.resize(rowIds.size() + run.rows);
            else rowIds.insert(rowIds.end(), run.rowIds.begin(), run.rowIds.end());
        }
        return rowIds;
    }

    // Saves every run in one call; returns its HRESULT, result set on success.
    Platform::abi::HRESULT SaveTo(abi::IDatabase4& db, abi::IResultInfo** result) {
        std::vector<abi::CellRun> runs;
        runs.reserve(m_runs.size());
        for (Run& run : m_runs) {
            PointTextCells(run.cells, run.texts);
            runs.push_back({run.metadata, run.status, static_cast<uint32_t>(run.members.size()), run.members.data(), run.rows,
                            run.cells.data(), run.rowIds.empty() ? nullptr : run.rowIds.data()});
        }
        return db.SaveCells(static_cast<uint32_t>(runs.size()), runs.data(), result);
    }

private:
    std::vector<Run> m_runs;
};

}  // namespace detail

/// What a Field is to its class: an ordinary column, the key, an auto-increment key, the version.
enum class FieldRole {
    Column,   ///< An ordinary column (Column).
    Key,      ///< The key, set by the application (Key).
    AutoKey,  ///< The key, numbered by the engine (AutoKey).
    Version   ///< The 32-bit version that updates check and raise (Version).
};

/// One member of a struct T mapped to a column: made by Column, Key, AutoKey or Version and
/// given to a Table. A plain description, shared by copies.
template <class T> class Field {
public:
    /// The column name.
    const String& Name() const noexcept { return m_name; }
    /// The member's type name ("System.Int64", "System.String", ...), from the member's type.
    const String& TypeName() const noexcept { return m_typeName; }
    /// Whether the column takes NULL: the member is a std::optional.
    bool IsNullable() const noexcept { return m_nullable; }
    /// Whether the column is the key (Key or AutoKey).
    bool IsPrimaryKey() const noexcept { return m_role == FieldRole::Key || m_role == FieldRole::AutoKey; }
    /// Whether the key is numbered by the engine (AutoKey).
    bool IsAutoIncrement() const noexcept { return m_role == FieldRole::AutoKey; }
    /// Whether the column is the 32-bit version that updates check and raise (Version).
    bool IsConcurrencyCheck() const noexcept { return m_role == FieldRole::Version; }

    /// The member's value of item, boxed as its column stores it (null for an empty optional).
    Object Box(const T& item) const {
        if (IsConcurrencyCheck()) return Platform::box_value(static_cast<int32_t>(static_cast<uint32_t>(m_access->IntegerOf(item))));
        return m_access->Box(item);
    }
    /// The member's value of item as the cell of a state made in one call, as Box boxes it.
    abi::StateCell Cell(const T& item, std::u16string& texts) const {
        if (!IsConcurrencyCheck()) return m_access->Cell(item, texts);
        abi::StateCell cell{};
        cell.kind = abi::CellKind::Int32;
        cell.int32 = static_cast<int32_t>(static_cast<uint32_t>(m_access->IntegerOf(item)));
        return cell;
    }
    /// Puts a read value into item's member; null leaves the member as it is (a new struct's
    /// default: an empty optional, the member's initializer).
    void Unbox(T& item, const Object& box) const {
        if (!box) return;
        if (IsConcurrencyCheck()) return m_access->AssignInteger(item, WrappedVersion(detail::IntegerFrom<int64_t>(box, m_name.view())));
        m_access->Unbox(item, box, m_name.view());
    }
    /// Unbox for a value read as a payload of one of the platform's boxes or of a read's cell
    /// (not Object).
    void UnboxPayload(T& item, const Platform::abi::BoxPayload& payload, const detail::PayloadText& text) const {
        if (payload.type == Platform::abi::TypeCode::Empty) return;
        if (IsConcurrencyCheck()) {
            int64_t stored = 0;
            if (!detail::IntegerFromPayload(payload, stored))
                stored = detail::IntegerFrom<int64_t>(Platform::detail::MakeBox(payload), m_name.view());
            return m_access->AssignInteger(item, WrappedVersion(stored));
        }
        m_access->UnboxPayload(item, payload, text, m_name.view());
    }

    /// A field of member: made by Column, Key, AutoKey and Version, which give the role and the
    /// type name.
    template <class M> Field(FieldRole role, M T::*member, const String& name, const String& typeName)
        : m_role(role),
          m_name(name),
          m_typeName(typeName),
          m_nullable(detail::IsOptional<M>::value),
          m_access(std::make_shared<detail::MemberAccess<T, M>>(member)) {}

private:
    template <class U> friend class Table;

    // A version as the member holds it: the 32-bit pattern, as an int32_t or uint32_t reads it.
    int64_t WrappedVersion(int64_t stored) const noexcept {
        const auto bits = static_cast<uint32_t>(stored);
        return m_access->FitsInteger(bits) ? static_cast<int64_t>(bits) : static_cast<int64_t>(static_cast<int32_t>(bits));
    }

    FieldRole m_role;
    String m_name;
    String m_typeName;
    bool m_nullable;
    std::shared_ptr<const detail::FieldAccess<T>> m_access;
};

/// An ordinary column: any member type with a column type (integers, bool, double, float,
/// std::string in UTF-8, std::u16string, String, std::chrono::sys_time and durations, DateTime,
/// TimeSpan, Guid, std::vector<uint8_t>), nullable when it is a std::optional of one. A save of
/// a std::string that is not well-formed UTF-8 throws HResultError(E_INVALIDARG) "invalid UTF-8
/// at byte N" (as box_value) and writes nothing.
template <class T, class M> Field<T> Column(M T::*member, const String& name) {
    return Field<T>(FieldRole::Column, member, name, detail::TypeNameOf<M>());
}
/// The key column, which the application sets: updates and deletes find their row by it.
template <class T, class M> Field<T> Key(M T::*member, const String& name) {
    return Field<T>(FieldRole::Key, member, name, detail::TypeNameOf<M>());
}
/// An auto-increment key ("System.Int64"): inserts leave it to the engine and, once committed,
/// put the new row id into the member (int64_t holds every row id).
// clang-format off
template <class T, class M>
    requires detail::Integer<M>
Field<T> AutoKey(M T::*member, const String& name) {
    return Field<T>(FieldRole::AutoKey, member, name, u"System.Int64");
}
// clang-format on
/// The version column ("System.Int32"): an update succeeds only while the row still holds the
/// member's version and then raises it by one, wrapping at 32 bits; so does the member, once
/// the update has committed.
// clang-format off
template <class T, class M>
    requires(std::is_same_v<M, int32_t> || std::is_same_v<M, uint32_t>)
Field<T> Version(M T::*member, const String& name) {
    return Field<T>(FieldRole::Version, member, name, u"System.Int32");
}
// clang-format on

/// The outcome of a typed read: Info is the read's ResultInfo (check HasError()), Rows the rows
/// as structs. `auto [info, rows] = table.Read(...)`.
template <class T> struct ReadResult {
    ResultInfo Info;      ///< The read's outcome: ErrorCode 0 on success.
    std::vector<T> Rows;  ///< The rows, in the order the statement gave them; empty on failure.
};

template <class T> class Table;

/// Changes to structs of one or more tables, written in one SaveChanges (one transaction).
///
/// It keeps pointers to the structs it is given: they must stay where they are until SaveTo
/// returns. Once the save has committed, the structs get their new row ids and versions;
/// a save that fails changes none of them. Not synchronized.
class Changes {
public:
    /// Adds items to be inserted.
    template <class T> Changes& Insert(const Table<T>& table, std::type_identity_t<std::span<T>> items) {
        return Add(table, items, PersistentStatus::New);
    }
    /// Adds items to be updated under their version.
    template <class T> Changes& Update(const Table<T>& table, std::type_identity_t<std::span<T>> items) {
        return Add(table, items, PersistentStatus::Modified);
    }
    /// Adds items to be deleted by their key.
    template <class T> Changes& Delete(const Table<T>& table, std::type_identity_t<std::span<T>> items) {
        return Add(table, items, PersistentStatus::Deleted);
    }
    /// Adds one item to be inserted.
    template <class T> Changes& Insert(const Table<T>& table, std::type_identity_t<T>& item) {
        return Insert(table, std::span<T>(&item, 1));
    }
    /// Adds one item to be updated.
    template <class T> Changes& Update(const Table<T>& table, std::type_identity_t<T>& item) {
        return Update(table, std::span<T>(&item, 1));
    }
    /// Adds one item to be deleted.
    template <class T> Changes& Delete(const Table<T>& table, std::type_identity_t<T>& item) {
        return Delete(table, std::span<T>(&item, 1));
    }

    /// Writes every change in one transaction and returns its result: the first failure (code
    /// 23 for an update whose row changed or went, 9 for a delete whose row went, ...) rolls
    /// everything back and changes no struct. On success the structs get their row ids and
    /// raised versions. The list may be saved again, once its structs are current.
    ResultInfo SaveTo(const Database& db) const {
        // The row id each struct's row got, by entry (read for a New one only).
        std::vector<int64_t> rowIds;
        ResultInfo result = SavedAsCells(db, rowIds);
        if (!result) result = SavedAsStates(db, rowIds);
        if (result.HasError()) return result;
        // Everything that can fail is done before the first struct changes.
        std::vector<detail::Assignment> updates;
        updates.reserve(m_entries.size());
        for (size_t i = 0; i < m_entries.size(); ++i) {
            const Entry& entry = m_entries[i];
            updates.push_back(entry.afterCommit(entry.table, entry.item, entry.status, rowIds[i]));
        }
        for (const detail::Assignment& update : updates) update();
        return result;
    }

private:
    // One struct to save, with the table that maps it; the functions are the table's, for its
    // struct type.
    struct Entry {
        const void* table;
        void* item;
        int32_t status;
        void (*appendStates)(const void* table, std::span<const void* const> items, int32_t status, Vector<PersistentState>& states);
        // False, appending nothing, when a field of the table has no cell.
        bool (*appendCells)(const void* table, std::span<const void* const> items, int32_t status, detail::CellRuns& runs);
        // What puts into the struct what the committed save gave its row (its row id, for a New one).
        detail::Assignment (*afterCommit)(const void* table, void* item, int32_t status, int64_t rowId);
    };

    template <class T> Changes& Add(const Table<T>& table, std::span<T> items, int32_t status) {
        m_entries.reserve(m_entries.size() + items.size());
        for (T& item : items)
            m_entries.push_back({&table, &item, status, &Table<T>::AppendStatesOf, &Table<T>::AppendCellsOf, &Table<T>::AfterCommitOf});
        return *this;
    }

    // Calls visit(entry, items) for each run of entries of one table and status, with their
    // structs, until it returns false; returns whether every run was visited.
    template <class Visit> bool ForEachRun(Visit&& visit) const {
        std::vector<const void*> run;
        for (size_t first = 0, end = 0; first < m_entries.size(); first = end) {
            const Entry& entry = m_entries[first];
            run.clear();
            for (end = first; end < m_entries.size() && m_entries[end].table == entry.table && m_entries[end].status == entry.status; ++end)
                run.push_back(m_entries[end].item);
            if (!visit(entry, std::span<const void* const>(run))) return false;
        }
        return true;
    }

    // A list of structs of tables whose every field has a cell is saved from their cells, with
    // no state made (IDatabase4::SaveCells): the result, with each entry's row id in rowIds; or
    // null when the list or the Database is not one for it.
    ResultInfo SavedAsCells(const Database& db, std::vector<int64_t>& rowIds) const {
        Platform::CheckPointer(db.abi());
        auto saver = db.pointer().template try_as<abi::IDatabase4>();
        detail::CellRuns runs;
        if (!saver || !ForEachRun([&](const Entry& entry, std::span<const void* const> run) {
                return entry.appendCells(entry.table, run, entry.status, runs);
            }))
            return nullptr;
        Platform::com_ptr<abi::IResultInfo> result;
        Platform::CheckHResult(runs.SaveTo(*saver, result.put()));
        rowIds = runs.RowIds();
        return ResultInfo(std::move(result));
    }

    // Any other list, as states in one SaveChanges.
    ResultInfo SavedAsStates(const Database& db, std::vector<int64_t>& rowIds) const {
        auto states = Vector<PersistentState>::Make();
        ForEachRun([&](const Entry& entry, std::span<const void* const> run) {
            entry.appendStates(entry.table, run, entry.status, states);
            return true;
        });
        ResultInfo result = db.SaveChanges(states);
        rowIds.assign(m_entries.size(), 0);
        if (result.HasError()) return result;
        // Only a new row takes something of its state: the others are not fetched.
        for (uint32_t i = 0; i < m_entries.size(); ++i)
            if (m_entries[i].status == PersistentStatus::New) rowIds[i] = states.GetAt(i).RowId();
        return result;
    }

    std::vector<Entry> m_entries;
};

/// The mapping of a struct T to a table: its fields, in column order, and the MetadataClass
/// made from them. T must be default-constructible and copyable.
///
/// Thread safety: as the MetadataClass it holds — one operation at a time through one Table
/// (reads use a class of their own and may run in parallel with each other).
template <class T> class Table {
public:
    /// A table named name with these fields (at least one; at most one AutoKey and one
    /// Version; column names distinct, also ignoring the case of ASCII letters, as SQLite compares
    /// them). Throws HResultError(E_INVALIDARG) naming the fault.
    template <class... More> Table(const String& name, Field<T> first, More... more) : m_name(name), m_fields{first, more...} {
        static_assert((std::is_same_v<More, Field<T>> && ...), "every field must be a Field of this struct");
        Validate();
        m_class = MakeClass();
        m_everyFieldHasACell = std::all_of(m_fields.begin(), m_fields.end(),
                                           [](const Field<T>& field) { return field.m_access->HasCell(); });
    }

    /// The table name.
    const String& Name() const noexcept { return m_name; }
    /// The fields in column order.
    const std::vector<Field<T>>& Fields() const noexcept { return m_fields; }
    /// The class every save uses: add it to Database::MetadataClasses for UpdateSchema, or let
    /// AutoUpdateSchema create its table.
    const MetadataClass& Class() const noexcept { return m_class; }

    /// Inserts items in one SaveChanges; once committed, each gets its row id in its AutoKey.
    ResultInfo Insert(const Database& db, std::span<T> items) const { return Changes().Insert(*this, items).SaveTo(db); }
    /// Updates items in one SaveChanges under their versions (code 23 when a row changed or
    /// went: nothing is written); once committed, each gets its raised version.
    ResultInfo Update(const Database& db, std::span<T> items) const { return Changes().Update(*this, items).SaveTo(db); }
    /// Deletes items by their keys in one SaveChanges (code 9 when a row went: nothing is deleted).
    ResultInfo Delete(const Database& db, std::span<T> items) const { return Changes().Delete(*this, items).SaveTo(db); }
    /// Inserts one item.
    ResultInfo Insert(const Database& db, T& item) const { return Insert(db, std::span<T>(&item, 1)); }
    /// Updates one item.
    ResultInfo Update(const Database& db, T& item) const { return Update(db, std::span<T>(&item, 1)); }
    /// Deletes one item.
    ResultInfo Delete(const Database& db, T& item) const { return Delete(db, std::span<T>(&item, 1)); }

    /// Runs sql with parameters (each boxed as Set boxes it: integers, texts, time points,
    /// std::optional, Object ...) bound by position, and returns the rows as structs: each
    /// field is filled by the result column of its exact name (compared ordinally, case
    /// included; of a repeated name, the last column). Columns no field describes are ignored
    /// (`select *, rowid` reads). The read is whole or it throws, before any struct is made:
    ///  - a result without a column for every field throws HResultError(E_INVALIDARG), "Table
    ///    Note: the result has no column Rating, Version (it has Id, Title)", also when no row
    ///    comes back;
    ///  - a NULL reads as an empty std::optional; into any other member it throws
    ///    HResultError(E_NOINTERFACE), "Table Note: column Rating is NULL; declare its member
    ///    std::optional to read NULLs";
    ///  - a cell that does not convert to its member's type throws HResultError naming the
    ///    column (E_NOINTERFACE, or E_BOUNDS when out of range).
    /// A failed read gives its ResultInfo and no rows. The rows go straight from the statement
    /// into the structs, as ReadData and Rows would make them, with no state made (Info has no Data).
    template <class... Parameters> ReadResult<T> Read(const Database& db, const String& sql, const Parameters&... parameters) const {
        auto values = Vector<Object>::Make();
        (values.Append(Platform::detail::ToObject(parameters)), ...);
        Platform::CheckPointer(db.abi());
        auto reader = db.pointer().template try_as<abi::IDatabase5>();
        if (!reader) {
            ResultInfo info = db.ReadData(sql, values, MakeClass());
            return {info, info.HasError() ? std::vector<T>() : Rows(info)};
        }
        RowsRead read{this, {}, nullptr};
        Platform::com_ptr<abi::IResultInfo> slot;
        Platform::abi::HRESULT code = reader->ReadCells2(sql.get(), values.abi(), MakeClass().abi(), &RowsRead::Columns, &RowsRead::Take,
                                                         &read, slot.put());
        if (read.failure) {
            Platform::String::Attach(Platform::abi::PlatformTakeErrorInfo(code));  // the call's word for the row's throw
            std::rethrow_exception(read.failure);
        }
        Platform::CheckHResult(code);
        ResultInfo info(std::move(slot));
        if (info.HasError()) read.rows.clear();
        return {info, std::move(read.rows)};
    }
    /// The rows of a read (ReadData, ReadDataAsync) as structs, as Read makes them: each field
    /// from the value of the member of its name in the states' class (the last of a repeated
    /// name), which throws as Read does when that class has no such member or the value is a NULL
    /// for a member that is not a std::optional. A class has a member for every column of the
    /// result and for every member it had before, so only a read with a class of no members of
    /// its own (a null class, say) sees every missing column; with Class(), a column the result
    /// lacks reads as NULL.
    std::vector<T> Rows(const ResultInfo& read) const {
        std::vector<T> rows;
        Vector<PersistentState> data = read.Data();
        const uint32_t size = data.Size();
        rows.reserve(size);
        // The states of one read share their class: its members are matched once.
        MemberMatch match;
        auto reader = read.pointer().template try_as<abi::IResultInfo2>();
        if (!reader) {
            for (const PersistentState& state : data) rows.push_back(FromState(state, match));
            return rows;
        }
        std::vector<abi::RowCell> cells;
        for (uint32_t first = 0; first < size;) first += ReadBlock(*reader, data, first, size - first, match, cells, rows);
        return rows;
    }

    /// The state that saves item with status (PersistentStatus): its values in member order,
    /// without the auto-increment key for an insert.
    PersistentState StateOf(const T& item, int32_t status) const {
        PersistentState state(m_class);
        for (uint32_t i = 0; i < m_fields.size(); ++i)
            if (status != PersistentStatus::New || !m_fields[i].IsAutoIncrement()) state.AddValue(i, false, m_fields[i].Box(item));
        state.Status(status);
        return state;
    }
    /// The struct of a read state, as Rows makes it.
    T FromState(const PersistentState& state) const {
        MemberMatch match;
        return FromState(state, match);
    }

private:
    friend class Changes;

    // The position of each field's member in the class of the states it was matched for.
    struct MemberMatch {
        MetadataClass metadata{nullptr};
        std::vector<String> names;        // the class's members'
        std::vector<uint32_t> positions;  // by field
    };

    // Matches the fields to the members of metadata by name, each to its last member of that name.
    void Match(const MetadataClass& metadata, MemberMatch& match) const {
        std::vector<String>& names = match.names;
        names.clear();
        if (metadata)
            for (const MetadataMember& member : metadata.Members()) names.push_back(member.Name());
        std::vector<String> missing;
        match.positions.assign(m_fields.size(), 0);
        for (size_t i = 0; i < m_fields.size(); ++i) {
            auto last = std::find(names.rbegin(), names.rend(), m_fields[i].Name());
            if (last == names.rend()) missing.push_back(m_fields[i].Name());
            else match.positions[i] = static_cast<uint32_t>(names.rend() - last - 1);
        }
        if (!missing.empty()) ThrowMissingColumns(missing, names);
        match.metadata = metadata;
    }

    T FromState(const PersistentState& state, MemberMatch& match) const {
        MetadataClass metadata = state.Metadata();
        if (!match.metadata || match.metadata != metadata) Match(metadata, match);
        T item{};
        Vector<PersistentValue> values = state.Values();
        const uint32_t size = values.Size();
        uint32_t count = 0;
        for (uint32_t position : match.positions) count = std::max(count, position + 1);
        if (count > size) {  // a state with fewer values than its class has members: not one a read made
            std::vector<String> missing;
            for (size_t i = 0; i < m_fields.size(); ++i)
                if (match.positions[i] >= size) missing.push_back(m_fields[i].Name());
            ThrowMissingColumns(missing, std::vector<String>(match.names.begin(), match.names.begin() + size));
        }
        // The values are read in one call where the state answers it (see PersistentState::ValuesAt);
        // a value it does not read, and every value of any other state, is read through the vector.
        // A row of up to kFieldsOnStack values is read without an allocation of its own.
        constexpr uint32_t kFieldsOnStack = 16;
        Platform::abi::BoxPayload payloadsOnStack[kFieldsOnStack];
        String textsOnStack[kFieldsOnStack];
        std::vector<Platform::abi::BoxPayload> payloadsOnHeap;
        std::vector<String> textsOnHeap;
        if (count > kFieldsOnStack) {
            payloadsOnHeap.resize(count);
            textsOnHeap.resize(count);
        }
        const std::span<Platform::abi::BoxPayload> payloads = count > kFieldsOnStack ? std::span(payloadsOnHeap)
                                                                                     : std::span(payloadsOnStack, count);
        const std::span<String> texts = count > kFieldsOnStack ? std::span(textsOnHeap) : std::span(textsOnStack, count);
        for (Platform::abi::BoxPayload& payload : payloads) payload.type = Platform::abi::TypeCode::Object;
        if (auto state3 = count ? state.pointer().try_as<abi::IPersistentState3>() : nullptr) {
            Platform::CheckHResult(state3->GetValuesAt(0, count, payloads.data()));
            for (uint32_t i = 0; i < count; ++i)
                if (payloads[i].type == Platform::abi::TypeCode::String) texts[i] = String::Attach(payloads[i].string);
        }
        for (size_t i = 0; i < m_fields.size(); ++i) {
            const uint32_t position = match.positions[i];
            const Field<T>& field = m_fields[i];
            if (payloads[position].type != Platform::abi::TypeCode::Object) {
                ReadPayload(item, field, payloads[position], texts[position]);
                continue;
            }
            Object box = values.GetAt(position).Value();
            if (box) field.Unbox(item, box);
            else ReadNull(item, field);
        }
        return item;
    }

    // The rows a GetRowCells call reads at most: their cells stay in the caches.
    static constexpr uint32_t kRowsPerBlock = 256;

    // Up to left rows of data from first on, read in one IResultInfo2::GetRowCells call (whose
    // rows all share row first's class, see there) and appended to rows; returns how many. A row
    // the call does not read in place (an Object cell where a field reads), or refuses, is read
    // as FromState reads it, with FromState's outcome.
    uint32_t ReadBlock(abi::IResultInfo2& reader, const Vector<PersistentState>& data, uint32_t first, uint32_t left, MemberMatch& match,
                       std::vector<abi::RowCell>& cells, std::vector<T>& rows) const {
        PersistentState state = data.GetAt(first);
        if (!state) {
            rows.push_back(FromState(state, match));
            return 1;
        }
        MetadataClass metadata = state.Metadata();
        if (!match.metadata || match.metadata != metadata) Match(metadata, match);
        uint32_t count = 0;
        for (uint32_t position : match.positions) count = std::max(count, position + 1);
        const uint32_t wanted = std::min(left, kRowsPerBlock);
        cells.resize(size_t{wanted} * count);
        uint32_t copied = 0;
        const Platform::abi::HRESULT code = reader.GetRowCells(first, wanted, count, cells.data(), &copied);
        if (Platform::abi::Failed(code)) Platform::String::Attach(Platform::abi::PlatformTakeErrorInfo(code));
        if (Platform::abi::Failed(code) || copied == 0) {
            rows.push_back(FromState(state, match));
            return 1;
        }
        for (uint32_t r = 0; r < copied; ++r) {
            const abi::RowCell* row = cells.data() + size_t{r} * count;
            if (ReadsInPlace(row, match)) rows.push_back(FromRowCells(row, match));
            else rows.push_back(FromState(r == 0 ? state : data.GetAt(first + r), match));
        }
        return copied;
    }
    // Whether every field's cell of a row holds its value (none is Object).
    bool ReadsInPlace(const abi::RowCell* row, const MemberMatch& match) const noexcept {
        for (uint32_t position : match.positions)
            if (row[position].payload.type == Platform::abi::TypeCode::Object) return false;
        return true;
    }
    // The struct of a row of GetRowCells, each field from the cell at its member's position.
    T FromRowCells(const abi::RowCell* row, const MemberMatch& match) const {
        T item{};
        for (size_t i = 0; i < m_fields.size(); ++i) {
            const abi::RowCell& cell = row[match.positions[i]];
            ReadPayload(item, m_fields[i], cell.payload, detail::PayloadText(std::u16string_view(cell.text, cell.length)));
        }
        return item;
    }

    // A field's value read as a payload: a NULL (Empty) as ReadNull takes it.
    void ReadPayload(T& item, const Field<T>& field, const Platform::abi::BoxPayload& payload, const detail::PayloadText& text) const {
        if (payload.type == Platform::abi::TypeCode::Empty) ReadNull(item, field);
        else field.UnboxPayload(item, payload, text);
    }
    // A NULL empties an optional member, whatever its initializer says; no other member holds one.
    void ReadNull(T& item, const Field<T>& field) const {
        if (!field.IsNullable())
            Platform::ThrowHResult(Platform::abi::E_NOINTERFACE, String(u"Table ") + m_name + String(u": column ") + field.Name() +
                                                                     String(u" is NULL; declare its member std::optional to read NULLs"));
        field.m_access->Reset(item);
    }

    [[noreturn]] void ThrowMissingColumns(const std::vector<String>& missing, const std::vector<String>& has) const {
        String text = String(u"Table ") + m_name + String(u": the result has no column ") + Joined(missing);
        text = text + (has.empty() ? String(u" (it has no columns)") : String(u" (it has ") + Joined(has) + String(u")"));
        Platform::ThrowHResult(Platform::abi::E_INVALIDARG, text);
    }
    static String Joined(const std::vector<String>& names) {
        std::u16string text;
        for (const String& name : names) text.append(text.empty() ? u"" : u", ").append(name.view());
        return String(text);
    }

    // The rows of a read as ReadCells2 hands them over; the first throw of the columns or of a
    // row ends the read and is thrown again once ReadCells2 returns.
    struct RowsRead {
        const Table* table;
        std::vector<T> rows;
        std::exception_ptr failure;

        // Every field needs a column: one missing fails the read before any row.
        static Platform::abi::HRESULT Columns(void* context, uint32_t columnCount, const abi::ColumnName* columns, uint32_t memberCount,
                                              const int32_t* memberColumns) noexcept {
            auto& read = *static_cast<RowsRead*>(context);
            try {
                const std::vector<Field<T>>& fields = read.table->m_fields;
                std::vector<String> missing;
                for (uint32_t i = 0; i < fields.size(); ++i)
                    if (i >= memberCount || memberColumns[i] < 0) missing.push_back(fields[i].Name());
                if (missing.empty()) return Platform::abi::S_OK;
                std::vector<String> has;
                for (uint32_t k = 0; k < columnCount; ++k) has.push_back(String(std::u16string_view(columns[k].text, columns[k].length)));
                read.table->ThrowMissingColumns(missing, has);
            } catch (...) {
                read.failure = std::current_exception();
                return Platform::abi::E_FAIL;
            }
        }

        static Platform::abi::HRESULT Take(void* context, uint32_t count, const abi::RowCell* cells) noexcept {
            auto& read = *static_cast<RowsRead*>(context);
            try {
                read.rows.push_back(read.table->FromCells(std::span(cells, count)));
                return Platform::abi::S_OK;
            } catch (...) {
                read.failure = std::current_exception();
                return Platform::abi::E_FAIL;
            }
        }
    };

    // The struct of a row read as cells, one per member in this table's fields' order, each
    // filled by a column (RowsRead::Columns saw to it): an Empty cell is a NULL.
    T FromCells(std::span<const abi::RowCell> cells) const {
        T item{};
        const size_t count = std::min(cells.size(), m_fields.size());
        for (size_t i = 0; i < count; ++i) {
            const abi::RowCell& cell = cells[i];
            ReadPayload(item, m_fields[i], cell.payload, detail::PayloadText(std::u16string_view(cell.text, cell.length)));
        }
        return item;
    }

    void Validate() const {
        int autoKeys = 0, versions = 0;
        for (size_t i = 0; i < m_fields.size(); ++i) {
            autoKeys += m_fields[i].IsAutoIncrement();
            versions += m_fields[i].IsConcurrencyCheck();
            for (size_t j = 0; j < i; ++j) {
                if (m_fields[j].Name() == m_fields[i].Name()) Fail(String(u"two fields are named \"") + m_fields[i].Name() + String(u"\""));
                if (SameColumn(m_fields[j].Name(), m_fields[i].Name()))
                    Fail(String(u"fields \"") + m_fields[j].Name() + String(u"\" and \"") + m_fields[i].Name() +
                         String(u"\" name one column (column names ignore ASCII case)"));
            }
        }
        if (autoKeys > 1) Fail(String(u"more than one AutoKey"));
        if (versions > 1) Fail(String(u"more than one Version"));
    }
    // Whether SQLite takes both names for one column: it folds A-Z to a-z and nothing else.
    static bool SameColumn(std::u16string_view a, std::u16string_view b) {
        const auto fold = [](char16_t unit) { return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit - u'A' + u'a') : unit; };
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](char16_t x, char16_t y) { return fold(x) == fold(y); });
    }
    [[noreturn]] void Fail(const String& what) const {
        Platform::ThrowHResult(Platform::abi::E_INVALIDARG, String(u"Table ") + m_name + String(u": ") + what);
    }

    MetadataClass MakeClass() const {
        MetadataClass made(m_name);
        for (const Field<T>& field : m_fields)
            made.AddMember(field.TypeName(), field.Name(), field.IsNullable(), field.IsPrimaryKey(), field.IsConcurrencyCheck())
                .IsAutoIncrement(field.IsAutoIncrement());
        return made;
    }

    // What the committed save of item's state gave it, as the assignment that puts it there (a
    // table has at most one auto-increment key and one version, and a save of one status gives
    // at most one of them). state is null for any status but New, whose row id is all a save
    // gives a state.
    detail::Assignment AfterCommit(T& item, int32_t status, int64_t rowId) const {
        for (const Field<T>& field : m_fields) {
            if (status == PersistentStatus::New && field.IsAutoIncrement()) {
                if (!field.m_access->FitsInteger(rowId))
                    Platform::ThrowHResult(
                        Platform::abi::E_BOUNDS,
                        String(u"the row is saved, but its row id does not fit the member of ") + field.Name() + String(u": use int64_t"));
                return {&Assign, &item, &field, rowId};
            }
            if (status == PersistentStatus::Modified && field.IsConcurrencyCheck()) {
                // The stored version plus one, wrapping at 32 bits as the stored version does.
                const auto raised = static_cast<uint32_t>(field.m_access->IntegerOf(item)) + 1u;
                return {&Assign, &item, &field, field.WrappedVersion(raised)};
            }
        }
        return {};
    }
    static void Assign(void* item, const void* field, int64_t value) noexcept {
        static_cast<const Field<T>*>(field)->m_access->AssignInteger(*static_cast<T*>(item), value);
    }
    // The states of items (structs of this table saved with status), appended to states, each as
    // StateOf makes it: a save of structs with a field that has no cell (or through a Database
    // that takes no cells).
    void AppendStates(std::span<const void* const> items, int32_t status, Vector<PersistentState>& states) const {
        for (const void* item : items) states.Append(StateOf(*static_cast<const T*>(item), status));
    }
    // The cells of items (structs of this table saved with status) as one run of SaveCells,
    // holding what StateOf's states would hold (every field, the auto-increment key of a new row
    // aside); false when a field has no cell.
    bool AppendCells(std::span<const void* const> items, int32_t status, detail::CellRuns& runs) const {
        if (!m_everyFieldHasACell) return false;
        detail::CellRuns::Run& run = runs.Add(m_class.abi(), status, static_cast<uint32_t>(items.size()));
        for (uint32_t i = 0; i < m_fields.size(); ++i)
            if (status != PersistentStatus::New || !m_fields[i].IsAutoIncrement()) run.members.push_back(i);
        run.cells.reserve(items.size() * run.members.size());
        for (const void* item : items)
            for (uint32_t i : run.members) run.cells.push_back(m_fields[i].Cell(*static_cast<const T*>(item), run.texts));
        return true;
    }
    // AppendStates and AfterCommit for a Changes entry, which keeps the table and the struct untyped.
    static void AppendStatesOf(const void* table, std::span<const void* const> items, int32_t status, Vector<PersistentState>& states) {
        static_cast<const Table*>(table)->AppendStates(items, status, states);
    }
    static bool AppendCellsOf(const void* table, std::span<const void* const> items, int32_t status, detail::CellRuns& runs) {
        return static_cast<const Table*>(table)->AppendCells(items, status, runs);
    }
    static detail::Assignment AfterCommitOf(const void* table, void* item, int32_t status, int64_t rowId) {
        return static_cast<const Table*>(table)->AfterCommit(*static_cast<T*>(item), status, rowId);
    }

    String m_name;
    std::vector<Field<T>> m_fields;
    MetadataClass m_class{nullptr};
    bool m_everyFieldHasACell = false;
};

}  // namespace MorvaneData::Storage
