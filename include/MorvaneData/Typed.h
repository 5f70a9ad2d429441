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
// each: it hands over the structs' cells, one of every member's kind, with no state made
// (IDatabase7::SaveCells2, with the same outcomes). Only once that has committed does it give
// the structs what the save gave their rows: the row id
// of an auto-increment key, the raised version (the stored version plus one, wrapping at 32
// bits as the stored one does). A save that fails (a result with an error, or an exception) changes no
// struct. Reads return the rows as structs, each made straight from the statement's row with no
// state in between (IDatabase6::ReadCells3), kept (Read) or handed one at a time to a visit as
// they are read (Each, for reads of any size); failures and conflicts come back as the ResultInfo.
// A read is whole or it throws: every field needs a column of its exact name in the result, and
// a NULL needs a std::optional member; so no struct is ever filled partly and saved back over
// the values it never read. Each save and read has an asynchronous form (InsertAsync, ...,
// ReadAsync, Changes::SaveToAsync) giving a TypedOperation: the values are copied at the call,
// the structs written on the worker after the commit, so they must outlive the operation.
#pragma once

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// The characters of the texts a save converts (UTF-8 members), in blocks that never move, so
// that a text cell points at its characters from the start; a save takes a handful of blocks,
// not an allocation per text.
class TextArena {
public:
    // The UTF-16 of text, refused as box_value refuses ill-formed UTF-8 (nothing kept then).
    std::u16string_view Add(std::string_view text) {
        if (m_left < text.size()) Grow(text.size());
        const size_t units = Platform::detail::WriteUtf16Strict(text, m_next);
        const std::u16string_view added(m_next, units);
        m_next += units;
        m_left -= units;
        return added;
    }

private:
    static constexpr size_t kBlockUnits = 16384;

    void Grow(size_t units) {
        const size_t size = std::max(units, kBlockUnits);
        m_blocks.push_back(std::make_unique_for_overwrite<char16_t[]>(size));
        m_next = m_blocks.back().get();
        m_left = size;
    }

    std::vector<std::unique_ptr<char16_t[]>> m_blocks;
    char16_t* m_next = nullptr;
    size_t m_left = 0;
};

// Refuses a text too long for a cell.
inline void CheckTextLength(size_t units) {
    if (units > UINT32_MAX) Platform::ThrowHResult(Platform::abi::E_INVALIDARG, Platform::String(u"A text of 4 Gi characters or more."));
}

// A text cell of characters that stay where they are during the save.
inline abi::StateCell TextCell(std::u16string_view text) {
    CheckTextLength(text.size());
    abi::StateCell cell{};
    cell.kind = abi::CellKind::String;
    cell.length = static_cast<uint32_t>(text.size());
    cell.text = text.empty() ? nullptr : text.data();
    return cell;
}

template <class V> abi::StateCell CellOf(const V& value, TextArena& texts);

// Kept out of line, as ToObject keeps its optionals (see OptionalToObject).
template <class V> [[gnu::noinline]] abi::StateCell OptionalCellOf(const std::optional<V>& value, TextArena& texts) {
    if (!value.has_value()) return abi::StateCell{};  // Null
    return CellOf(value.value(), texts);
}

// The cell of value: of the kind of the box ToObject makes of it (an int8_t as an Int16, as
// there), read by SaveCells2 during the call only. A Guid, bytes and a UTF-16 text point at the
// value itself, which outlives the save; a UTF-8 text is decoded into texts as strictly as
// box_value decodes it; a time point converts as from_time_point and a duration as
// TimeSpanOf (E_BOUNDS, as there).
template <class V> abi::StateCell CellOf(const V& value, TextArena& texts) {
    using abi::CellKind;
    abi::StateCell cell{};
    auto set = [&cell](CellKind kind, auto& slot, auto content) {
        cell.kind = kind;
        slot = content;
    };
    if constexpr (IsOptional<V>::value) {
        return OptionalCellOf(value, texts);
    } else if constexpr (std::is_same_v<V, bool>) {
        set(CellKind::Boolean, cell.boolean, value);
    } else if constexpr (Integer<V> && std::is_signed_v<V> && sizeof(V) <= 2) {
        set(CellKind::Int16, cell.int16, static_cast<int16_t>(value));
    } else if constexpr (Integer<V> && std::is_signed_v<V> && sizeof(V) == 4) {
        set(CellKind::Int32, cell.int32, static_cast<int32_t>(value));
    } else if constexpr (Integer<V> && std::is_signed_v<V>) {
        set(CellKind::Int64, cell.int64, static_cast<int64_t>(value));
    } else if constexpr (Integer<V> && sizeof(V) == 1) {
        set(CellKind::UInt8, cell.uint8, static_cast<uint8_t>(value));
    } else if constexpr (Integer<V> && sizeof(V) == 2) {
        set(CellKind::UInt16, cell.uint16, static_cast<uint16_t>(value));
    } else if constexpr (Integer<V> && sizeof(V) == 4) {
        set(CellKind::UInt32, cell.uint32, static_cast<uint32_t>(value));
    } else if constexpr (Integer<V>) {
        set(CellKind::UInt64, cell.uint64, static_cast<uint64_t>(value));
    } else if constexpr (std::is_same_v<V, float>) {
        set(CellKind::Single, cell.single, value);
    } else if constexpr (std::is_floating_point_v<V>) {
        set(CellKind::Double, cell.float64, static_cast<double>(value));
    } else if constexpr (std::is_same_v<V, Platform::DateTime>) {
        set(CellKind::DateTime, cell.int64, value.UniversalTime);
    } else if constexpr (IsTimePoint<V>::value) {
        set(CellKind::DateTime, cell.int64, Platform::from_time_point(value).UniversalTime);
    } else if constexpr (std::is_same_v<V, Platform::TimeSpan>) {
        set(CellKind::TimeSpan, cell.int64, value.Duration);
    } else if constexpr (IsDuration<V>::value) {
        set(CellKind::TimeSpan, cell.int64, Platform::detail::TimeSpanOf(value).Duration);
    } else if constexpr (std::is_same_v<V, Platform::Guid>) {
        set(CellKind::Guid, cell.guid, &value);
        cell.length = sizeof(Platform::Guid);
    } else if constexpr (std::is_same_v<V, std::vector<uint8_t>>) {
        if (value.size() > UINT32_MAX)
            Platform::ThrowHResult(Platform::abi::E_INVALIDARG, Platform::String(u"A byte array box holds less than 4 GiB."));
        set(CellKind::UInt8Array, cell.bytes, value.empty() ? nullptr : value.data());
        cell.length = static_cast<uint32_t>(value.size());
    } else if constexpr (std::is_same_v<V, std::string>) {
        return TextCell(texts.Add(value));
    } else if constexpr (std::is_same_v<V, std::u16string> || std::is_same_v<V, Platform::String>) {
        return TextCell(std::u16string_view(value));
    } else {
        static_assert(sizeof(V) == 0, "this member type has no cell");
    }
    return cell;
}

// The UTF-16 units of text, refused as TextArena::Add refuses it, with nothing written: a
// member a save reads no cell of is still checked as one it reads.
inline size_t Utf16UnitsStrict(std::string_view text) {
    size_t units = 0;
    Platform::detail::ForEachUtf8Character(
        text, [&](char32_t c) { units += c < 0x10000 ? 1 : 2; },
        [](size_t offset) -> char32_t { Platform::detail::ThrowInvalidUtf8(offset); });
    return units;
}

// Throws what CellOf throws for value, making no cell.
template <class V> void CheckCellOf(const V& value) {
    if constexpr (IsOptional<V>::value) {
        if (value.has_value()) CheckCellOf(value.value());
    } else if constexpr (std::is_same_v<V, std::string>) {
        CheckTextLength(Utf16UnitsStrict(value));
    } else if constexpr (std::is_same_v<V, std::u16string> || std::is_same_v<V, Platform::String>) {
        CheckTextLength(std::u16string_view(value).size());
    } else if constexpr (IsTimePoint<V>::value || IsDuration<V>::value || std::is_same_v<V, std::vector<uint8_t>>) {
        TextArena none;  // these cells hold no text
        (void)CellOf(value, none);
    }
}

// Reads and writes one member of T, whatever its type.
template <class T> class FieldAccess {
public:
    virtual ~FieldAccess() = default;
    virtual Object Box(const T& item) const = 0;
    // The member's cell (see CellOf) of each of items (structs T) into cells, stride cells apart:
    // for a version, the Int32 cell of its 32-bit pattern. One call a column, not a cell.
    virtual void Cells(std::span<void* const> items, bool version, abi::StateCell* cells, size_t stride, TextArena& texts) const = 0;
    // Throws what Cells would throw for items, making no cell.
    virtual void Check(std::span<void* const> items) const = 0;
    // Puts the value of a non-null box into the member; where names the column in messages.
    virtual void Unbox(T& item, const Object& box, std::u16string_view where) const = 0;
    // The same for a value read as a payload (FromPayload; never Empty or Object). where's
    // characters are asked for only to make a message: this runs for every cell a read takes.
    virtual void UnboxPayload(T& item, const Platform::abi::BoxPayload& payload, const PayloadText& text,
                              const Platform::String& where) const = 0;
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
    void Cells(std::span<void* const> items, bool version, abi::StateCell* cells, size_t stride, TextArena& texts) const override {
        if constexpr (Integer<M>) {
            if (version) {
                for (void* item : items) {
                    cells->kind = abi::CellKind::Int32;
                    cells->int32 = static_cast<int32_t>(static_cast<uint32_t>(static_cast<const T*>(item)->*m_member));
                    cells += stride;
                }
                return;
            }
        }
        for (void* item : items) {
            *cells = CellOf(static_cast<const T*>(item)->*m_member, texts);
            cells += stride;
        }
    }
    void Check(std::span<void* const> items) const override {
        for (void* item : items) CheckCellOf(static_cast<const T*>(item)->*m_member);
    }
    void Unbox(T& item, const Object& box, std::u16string_view where) const override {
        item.*m_member = FromBox<typename Unwrapped<M>::type>(box, where);
    }
    void UnboxPayload(T& item, const Platform::abi::BoxPayload& payload, const PayloadText& text,
                      const Platform::String& where) const override {
        item.*m_member = FromPayload<typename Unwrapped<M>::type>(payload, text, [&where] { return where.view(); });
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

// The structs of a Changes as runs of IDatabase7::SaveCells2: each run its class, status, member
// indexes and the cells of its rows in order, the characters of their UTF-8 texts in texts.
class CellRuns {
public:
    struct Run {
        abi::IMetadataClass* metadata = nullptr;
        int32_t status = 0;
        uint32_t rows = 0;
        std::vector<uint32_t> members;
        std::vector<abi::StateCell> cells;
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
    TextArena& Texts() noexcept { return m_texts; }

    // The row ids the save gave the rows of the run at index (null for a run not New).
    const int64_t* RowIdsOf(size_t index) const noexcept {
        const Run& run = m_runs[index];
        return run.rowIds.empty() ? nullptr : run.rowIds.data();
    }

    // Saves every run in one call; returns its HRESULT, result set on success.
    Platform::abi::HRESULT SaveTo(abi::IDatabase7& db, abi::IResultInfo** result) {
        const std::vector<abi::CellRun> runs = Binary();
        return db.SaveCells2(static_cast<uint32_t>(runs.size()), runs.data(), result);
    }
    // Starts the save of every run as an operation: saved is called with context once it has
    // committed. The row ids are written here on the worker, so this object must outlive the
    // operation; the cells and texts are copied by the call.
    Platform::abi::HRESULT SaveToAsync(abi::IDatabase8& db, abi::SavedSink saved, Platform::abi::IUnknown* context,
                                       Platform::abi::IAsyncOperation<abi::IResultInfo*>** operation) {
        const std::vector<abi::CellRun> runs = Binary();
        return db.SaveCells2Async(static_cast<uint32_t>(runs.size()), runs.data(), saved, context, operation);
    }

private:
    std::vector<abi::CellRun> Binary() {
        std::vector<abi::CellRun> runs;
        runs.reserve(m_runs.size());
        for (Run& run : m_runs)
            runs.push_back({run.metadata, run.status, static_cast<uint32_t>(run.members.size()), run.members.data(), run.rows,
                            run.cells.data(), run.rowIds.empty() ? nullptr : run.rowIds.data()});
        return runs;
    }

    std::vector<Run> m_runs;
    TextArena m_texts;
};

// What a typed operation and the sinks its work runs on the worker share: the operation holds
// it, and so does the work until it has ended (it is the context of IDatabase8's entries). The
// first throw of a sink is kept in failure (written on the worker before the operation ends)
// to be thrown again by get() and co_await, as the synchronous form throws it.
template <class R> struct TypedWork : Platform::abi::IUnknown {
    std::exception_ptr failure;

    // The operation's result once it has Completed with info; take: the result's parts may be
    // moved out (the caller holds the only reference).
    virtual R Result(const ResultInfo& info, bool take) = 0;
    virtual uint32_t References() const noexcept = 0;

    // From inside a catch block: keeps the exception and answers its code, its message left in
    // the thread's error information for the operation to keep.
    Platform::abi::HRESULT Fail() noexcept {
        failure = std::current_exception();
        return Platform::impl::TranslateException(Platform::impl::ExceptionPolicy::AsyncWork);
    }
    // The work of a sink's context (the context is the IUnknown the entry was given).
    template <class Work> static Work& Of(void* context) noexcept {
        return static_cast<Work&>(*static_cast<TypedWork*>(static_cast<Platform::abi::IUnknown*>(context)));
    }

protected:
    ~TypedWork() = default;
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
    /// The member's value of each of items (structs T) as the cell that saves it as Box boxes
    /// it, into cells, stride cells apart; UTF-8 texts are decoded into texts, every other
    /// cell points into the struct where it points at all (see detail::CellOf).
    void Cells(std::span<void* const> items, abi::StateCell* cells, size_t stride, detail::TextArena& texts) const {
        m_access->Cells(items, IsConcurrencyCheck(), cells, stride, texts);
    }
    /// Throws what Cells would throw for items (an ill-formed UTF-8 text, a time out of range,
    /// ...), making no cell.
    void Check(std::span<void* const> items) const { m_access->Check(items); }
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
        m_access->UnboxPayload(item, payload, text, m_name);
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

/// An asynchronous typed save or read (Table's InsertAsync, UpdateAsync, DeleteAsync, ReadAsync,
/// Changes::SaveToAsync): its result R is a ResultInfo for a save, a ReadResult<T> for a read.
/// A handle, shared by copies; releasing it does not stop the work.
///
/// The work runs on the shared scheduler as the Database's other asynchronous work does, one
/// operation of a Database at a time. A save writes the structs' row ids and raised versions on
/// the worker once it has committed and before its status becomes final, so a completion
/// handler, get() and co_await see them; a save that fails, gives a result with an error or ends
/// Canceled changes no struct. A read makes its structs on the worker as Read makes them.
/// Status: Started, then Completed (get() gives R), Error (get() throws what the synchronous
/// form would have thrown: the same HResultError, code and message) or Canceled (get() throws,
/// as AsyncOperation's get() does).
template <class R> class TypedOperation {
public:
    /// A completion handler: the operation and its final status.
    using CompletedHandler = std::function<void(const TypedOperation&, Platform::AsyncStatus)>;

    /// A null handle.
    TypedOperation() noexcept = default;
    /// The operation of the work whose sinks share work.
    TypedOperation(Platform::AsyncOperation<ResultInfo> operation, Platform::com_ptr<detail::TypedWork<R>> work) noexcept
        : m_operation(std::move(operation)), m_work(std::move(work)) {}

    /// True unless null.
    explicit operator bool() const noexcept { return static_cast<bool>(m_operation); }
    /// The untyped operation beneath (its result is the ResultInfo alone).
    const Platform::AsyncOperation<ResultInfo>& Operation() const noexcept { return m_operation; }

    /// The status now (see AsyncOperation::Status).
    Platform::AsyncStatus Status() const { return m_operation.Status(); }
    /// The failure code when the status is Error, else 0.
    Platform::abi::HRESULT ErrorCode() const { return m_operation.ErrorCode(); }
    /// Asks that the work stop: a save not yet committing rolls back whole and ends Canceled,
    /// its structs unchanged; a read stops at its next row (see AsyncOperation::Cancel).
    void Cancel() const { m_operation.Cancel(); }
    /// Sets the progress handler, handler(done, total), called on the worker inside the work
    /// (see AsyncOperation::Progress): rows saved of the rows to save, or rows read of 0.
    template <class Handler> void Progress(Handler handler) const {
        static_assert(std::is_invocable_v<Handler&, uint64_t, uint64_t>, "a progress handler takes (done, total)");
        m_operation.Progress([handler = std::move(handler)](uint64_t done, uint64_t total) mutable { handler(done, total); });
    }
    /// Sets the completion handler, once (see AsyncOperation::Completed); the structs a save
    /// changes are changed before it runs.
    void Completed(CompletedHandler handler) const {
        m_operation.Completed([self = *this, handler = std::move(handler)](const Platform::AsyncOperation<ResultInfo>&,
                                                                           Platform::AsyncStatus status) { handler(self, status); });
    }

    /// Waits until the work has ended and returns its result (see AsyncOperation::get): a
    /// read's rows are copied, unless the handle is an rvalue holding them alone.
    R get() const& { return Result(Ended(), false); }
    /// As get() const&, moving the rows out when this handle alone holds them.
    R get() && { return Result(Ended(), Alone()); }

    /// co_await in a coroutine: the result once the work has ended, resumed as co_await on an
    /// AsyncOperation resumes.
    auto operator co_await() const& { return Awaiter{*this, m_operation.operator co_await(), false}; }
    /// As co_await of a const handle, moving the rows out when this handle alone holds them.
    auto operator co_await() && {
        auto inner = m_operation.operator co_await();
        return Awaiter{std::move(*this), std::move(inner), true};
    }

private:
    using InnerAwaiter = decltype(std::declval<const Platform::AsyncOperation<ResultInfo>&>().operator co_await());

    struct Awaiter {
        TypedOperation operation;
        InnerAwaiter inner;
        bool owned;

        bool await_ready() const { return inner.await_ready(); }
        void await_suspend(std::coroutine_handle<> coroutine) const { inner.await_suspend(coroutine); }
        R await_resume() {
            ResultInfo info;
            try {
                info = inner.await_resume();
            } catch (...) {
                operation.RethrowFailure();
                throw;
            }
            return operation.Result(info, owned && operation.Alone());
        }
    };

    ResultInfo Ended() const {
        Platform::CheckPointer(m_work.get());
        try {
            return m_operation.get();
        } catch (...) {
            RethrowFailure();
            throw;
        }
    }
    // An operation that ended Error by a throw of its own steps throws that again.
    void RethrowFailure() const {
        if (m_work && m_operation.Status() == Platform::AsyncStatus::Error && m_work->failure) std::rethrow_exception(m_work->failure);
    }
    R Result(const ResultInfo& info, bool take) const { return m_work->Result(info, take); }
    bool Alone() const noexcept { return m_work->References() == 1; }

    Platform::AsyncOperation<ResultInfo> m_operation;
    Platform::com_ptr<detail::TypedWork<R>> m_work;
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
        Platform::CheckPointer(db.abi());
        auto saver = db.pointer().template try_as<abi::IDatabase7>();
        if (!saver) Platform::ThrowHResult(Platform::abi::E_NOINTERFACE, String(u"the Database takes no cells (IDatabase7)"));
        detail::CellRuns runs;
        ForEachRun([&](const Entry& entry, std::span<void* const> items) { entry.appendCells(entry.table, items, entry.status, runs); });
        Platform::com_ptr<abi::IResultInfo> slot;
        Platform::CheckHResult(runs.SaveTo(*saver, slot.put()));
        ResultInfo result(std::move(slot));
        if (result.HasError()) return result;
        GiveCommitted(m_entries, m_items, runs);
        return result;
    }

    /// SaveTo as an asynchronous operation (see TypedOperation): the list's entries and every
    /// value of the structs are copied at the call (the list may go once it returns), and once the
    /// save has committed the worker gives the structs their row ids and raised versions, before
    /// the status becomes final. The structs, and the Tables that map them, must stay where they
    /// are until the operation has ended, and their keys and versions be left alone meanwhile
    /// (the worker writes them); their other members are read at the call only. Throws at the call what SaveTo
    /// throws before it saves (an ill-formed UTF-8 text, ...), and E_NOINTERFACE for a Database
    /// that takes no asynchronous cells (IDatabase8).
    TypedOperation<ResultInfo> SaveToAsync(const Database& db) const {
        Platform::CheckPointer(db.abi());
        auto saver = db.pointer().template try_as<abi::IDatabase8>();
        if (!saver) Platform::ThrowHResult(Platform::abi::E_NOINTERFACE, String(u"the Database takes no asynchronous cells (IDatabase8)"));
        auto work = Platform::com_ptr<SaveWork>::attach(new SaveWork(*this));
        ForEachRun(
            [&](const Entry& entry, std::span<void* const> items) { entry.appendCells(entry.table, items, entry.status, work->runs); });
        Platform::com_ptr<Platform::abi::IAsyncOperation<abi::IResultInfo*>> operation;
        Platform::CheckHResult(work->runs.SaveToAsync(*saver, &SaveWork::Saved, work->Context(), operation.put()));
        return TypedOperation<ResultInfo>(Platform::AsyncOperation<ResultInfo>(std::move(operation)),
                                          Platform::com_ptr<detail::TypedWork<ResultInfo>>(std::move(work)));
    }

private:
    // A run of structs to save, of one table and status, with the table that maps them: the
    // structs are items[first] .. items[first + count - 1] of the list's items; the functions are
    // the table's, for its struct type.
    struct Entry {
        const void* table;
        int32_t status;
        size_t first;
        size_t count;
        // Appends the structs' cells as one run.
        void (*appendCells)(const void* table, std::span<void* const> items, int32_t status, detail::CellRuns& runs);
        // Puts into each struct what the committed save gave its row (its row id, of rowIds, for
        // a New one); without apply, only throws what putting it would refuse.
        void (*afterCommit)(const void* table, std::span<void* const> items, int32_t status, const int64_t* rowIds, bool apply);
    };

    // Structs added to the run before them when it is of the same table and status: a run is
    // one entry, whatever the number of its structs.
    template <class T> Changes& Add(const Table<T>& table, std::span<T> items, int32_t status) {
        if (items.empty()) return *this;
        if (m_items.capacity() - m_items.size() < items.size())
            m_items.reserve(std::max(m_items.size() + items.size(), 2 * m_items.capacity()));
        const size_t first = m_items.size();
        for (T& item : items) m_items.push_back(&item);
        if (!m_entries.empty() && m_entries.back().table == &table && m_entries.back().status == status)
            m_entries.back().count += items.size();
        else m_entries.push_back({&table, status, first, items.size(), &Table<T>::AppendCellsOf, &Table<T>::AfterCommitOf});
        return *this;
    }

    // Calls visit(entry, items) for each run, with its structs.
    template <class Visit> void ForEachRun(Visit&& visit) const { ForEachRunOf(m_entries, m_items, visit); }
    template <class Visit> static void ForEachRunOf(const std::vector<Entry>& entries, const std::vector<void*>& items, Visit&& visit) {
        for (const Entry& entry : entries) visit(entry, std::span<void* const>(items.data() + entry.first, entry.count));
    }

    // What the committed save of runs gave the structs of entries, put into them: everything
    // that can fail is done before the first struct changes.
    static void GiveCommitted(const std::vector<Entry>& entries, const std::vector<void*>& items, const detail::CellRuns& runs) {
        for (const bool apply : {false, true}) {
            size_t run = 0;
            ForEachRunOf(entries, items, [&](const Entry& entry, std::span<void* const> structs) {
                entry.afterCommit(entry.table, structs, entry.status, runs.RowIdsOf(run++), apply);
            });
        }
    }

    std::vector<Entry> m_entries;
    std::vector<void*> m_items;

    // An asynchronous save: a copy of the list, the runs it saves (whose row id slots the worker
    // fills) and, once committed, the structs' new ids and versions put there on the worker.
    class SaveWork final : public Platform::impl::UnknownImplements<SaveWork, detail::TypedWork<ResultInfo>> {
    public:
        static constexpr Platform::abi::GUID InterfaceIid = Platform::abi::IID_IUnknown;

        explicit SaveWork(const Changes& changes)
            : Platform::impl::UnknownImplements<SaveWork, detail::TypedWork<ResultInfo>>(Platform::impl::CurrentModule()),
              entries(changes.m_entries),
              items(changes.m_items) {}

        Platform::abi::IUnknown* Context() noexcept { return static_cast<detail::TypedWork<ResultInfo>*>(this); }
        ResultInfo Result(const ResultInfo& info, bool) override { return info; }
        uint32_t References() const noexcept override { return this->ReferenceCount(); }

        // As SaveTo after its commit: everything that can fail is done before the first struct
        // changes.
        static Platform::abi::HRESULT Saved(void* context, abi::IResultInfo*) noexcept {
            SaveWork& work = Of<SaveWork>(context);
            try {
                GiveCommitted(work.entries, work.items, work.runs);
                return Platform::abi::S_OK;
            } catch (...) {
                return work.Fail();
            }
        }

        const std::vector<Entry> entries;
        const std::vector<void*> items;
        detail::CellRuns runs;
    };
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

    /// Insert, Update and Delete as asynchronous operations (see TypedOperation and
    /// Changes::SaveToAsync): the values are copied at the call, and once the save has committed
    /// the worker puts the row ids or raised versions into the structs, before the status becomes
    /// final. The structs and this Table must stay where they are until the operation has ended
    /// (see Changes::SaveToAsync).
    ///
    ///     auto saving = notes.InsertAsync(db, items);
    ///     ResultInfo saved = co_await saving;  // or saving.get(); items[i].Id set once committed
    TypedOperation<ResultInfo> InsertAsync(const Database& db, std::span<T> items) const {
        return Changes().Insert(*this, items).SaveToAsync(db);
    }
    /// Update as an asynchronous operation (code 23 when a row changed or went: nothing written).
    TypedOperation<ResultInfo> UpdateAsync(const Database& db, std::span<T> items) const {
        return Changes().Update(*this, items).SaveToAsync(db);
    }
    /// Delete as an asynchronous operation (code 9 when a row went: nothing deleted).
    TypedOperation<ResultInfo> DeleteAsync(const Database& db, std::span<T> items) const {
        return Changes().Delete(*this, items).SaveToAsync(db);
    }
    /// Inserts one item asynchronously.
    TypedOperation<ResultInfo> InsertAsync(const Database& db, T& item) const { return InsertAsync(db, std::span<T>(&item, 1)); }
    /// Updates one item asynchronously.
    TypedOperation<ResultInfo> UpdateAsync(const Database& db, T& item) const { return UpdateAsync(db, std::span<T>(&item, 1)); }
    /// Deletes one item asynchronously.
    TypedOperation<ResultInfo> DeleteAsync(const Database& db, T& item) const { return DeleteAsync(db, std::span<T>(&item, 1)); }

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
        std::vector<T> rows;
        ResultInfo info = ReadRows(db, sql, ParametersOf(parameters...), [&rows](T&& item) {
            rows.push_back(std::move(item));
            return true;
        });
        if (info.HasError()) rows.clear();
        return {info, std::move(rows)};
    }
    /// Read as an asynchronous operation (see TypedOperation): sql and the parameters are copied
    /// at the call, and the structs are made on the worker as Read makes them. A read that Read
    /// would throw from (a missing column, a NULL for a member that is not optional, a cell that
    /// does not convert) ends with status Error, and get() and co_await throw the same
    /// HResultError; a failed read is Completed with its ResultInfo and no rows. Cancel stops it
    /// at its next row (Canceled). Nothing of the caller's needs to outlive the call.
    ///
    ///     auto [read, rows] = co_await notes.ReadAsync(db, u"select * from Note where Stars >= ?", 3);
    template <class... Parameters>
    TypedOperation<ReadResult<T>> ReadAsync(const Database& db, const String& sql, const Parameters&... parameters) const {
        Platform::CheckPointer(db.abi());
        auto reader = db.pointer().template try_as<abi::IDatabase8>();
        if (!reader)
            Platform::ThrowHResult(Platform::abi::E_NOINTERFACE, String(u"the Database reads no cells asynchronously (IDatabase8)"));
        auto work = Platform::com_ptr<ReadWork>::attach(new ReadWork(*this));
        Platform::com_ptr<Platform::abi::IAsyncOperation<abi::IResultInfo*>> operation;
        Platform::CheckHResult(reader->ReadCells3Async(sql.get(), ParametersOf(parameters...).abi(), MakeClass().abi(), &ReadWork::Columns,
                                                       &ReadWork::Take, work->Context(), operation.put()));
        return TypedOperation<ReadResult<T>>(Platform::AsyncOperation<ResultInfo>(std::move(operation)),
                                             Platform::com_ptr<detail::TypedWork<ReadResult<T>>>(std::move(work)));
    }
    /// Read, with each row handed to visit(const T&) as it is read instead of kept: a read of any
    /// size in constant memory. visit returns void (every row is read) or bool (false ends the
    /// read there, as a success: the statement is finalized and the ResultInfo has code 0). The
    /// read's rules are Read's: a result without a column for every field throws before any row
    /// (also when none comes back), and a row with a NULL for a member that is not optional, or a
    /// cell that does not convert, throws when it comes, after the rows before it were visited.
    /// The visit runs inside the operation: a call it makes to db throws
    /// HResultError(E_ILLEGAL_METHOD_CALL). An exception out of the visit ends the read (its
    /// statement finalized, db ready for the next call) and is thrown on. Returns the read's
    /// ResultInfo (a failed read visits no row).
    ///
    ///     notes.Each(db, u"select * from Note where Stars >= ?", [&](const Note& note) { total += note.Text.size(); }, 3);
    template <class Visit, class... Parameters>
    ResultInfo Each(const Database& db, const String& sql, Visit&& visit, const Parameters&... parameters) const {
        return ReadRows(db, sql, ParametersOf(parameters...),
                        [&visit](T&& item) { return detail::VisitGoesOn(visit, std::as_const(item)); });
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

    template <class... Parameters> static Vector<Object> ParametersOf(const Parameters&... parameters) {
        auto values = Vector<Object>::Make();
        (values.Append(Platform::detail::ToObject(parameters)), ...);
        return values;
    }

    // Reads sql with values, handing each row's struct to consume(T&&) until it returns false;
    // the read's ResultInfo. Read and Each are this with what they do with a struct.
    template <class Consume>
    ResultInfo ReadRows(const Database& db, const String& sql, const Vector<Object>& values, Consume&& consume) const {
        Platform::CheckPointer(db.abi());
        auto reader = db.pointer().template try_as<abi::IDatabase6>();
        if (!reader) {  // a Database not of the component: the rows through states
            ResultInfo info = db.ReadData(sql, values, MakeClass());
            if (!info.HasError())
                for (T& item : Rows(info))
                    if (!consume(std::move(item))) break;
            return info;
        }
        RowsRead<Consume> read{{this, nullptr}, consume};
        return detail::ReadCellsUntil(*reader, sql, values, MakeClass().abi(), &ColumnsRead::Columns, &RowsRead<Consume>::Take,
                                      static_cast<ColumnsRead*>(&read), read.failure);
    }

    // Every field needs a column of a read (as ReadCells3 hands its columns over): one missing
    // fails the read before any row.
    void CheckColumns(uint32_t columnCount, const abi::ColumnName* columns, uint32_t memberCount, const int32_t* memberColumns) const {
        std::vector<String> missing;
        for (uint32_t i = 0; i < m_fields.size(); ++i)
            if (i >= memberCount || memberColumns[i] < 0) missing.push_back(m_fields[i].Name());
        if (missing.empty()) return;
        std::vector<String> has;
        for (uint32_t k = 0; k < columnCount; ++k) has.push_back(String(std::u16string_view(columns[k].text, columns[k].length)));
        ThrowMissingColumns(missing, has);
    }

    // The columns of a read as ReadCells3 hands them over; the first throw of the columns or of a
    // row ends the read and is thrown again once the read has ended.
    struct ColumnsRead {
        const Table* table;
        std::exception_ptr failure;

        static Platform::abi::HRESULT Columns(void* context, uint32_t columnCount, const abi::ColumnName* columns, uint32_t memberCount,
                                              const int32_t* memberColumns) noexcept {
            auto& read = *static_cast<ColumnsRead*>(context);
            try {
                read.table->CheckColumns(columnCount, columns, memberCount, memberColumns);
                return Platform::abi::S_OK;
            } catch (...) {
                read.failure = std::current_exception();
                return Platform::abi::E_FAIL;
            }
        }
    };

    // An asynchronous read: a copy of the table, and the rows its sinks make on the worker.
    class ReadWork final : public Platform::impl::UnknownImplements<ReadWork, detail::TypedWork<ReadResult<T>>> {
        using Base = Platform::impl::UnknownImplements<ReadWork, detail::TypedWork<ReadResult<T>>>;

    public:
        static constexpr Platform::abi::GUID InterfaceIid = Platform::abi::IID_IUnknown;

        explicit ReadWork(const Table& table) : Base(Platform::impl::CurrentModule()), m_table(table) {}

        Platform::abi::IUnknown* Context() noexcept { return static_cast<detail::TypedWork<ReadResult<T>>*>(this); }
        // A read whose result has an error gives no rows, as Read.
        ReadResult<T> Result(const ResultInfo& info, bool take) override {
            if (info.HasError()) return {info, {}};
            if (take) return {info, std::move(m_rows)};
            return {info, m_rows};
        }
        uint32_t References() const noexcept override { return this->ReferenceCount(); }

        static Platform::abi::HRESULT Columns(void* context, uint32_t columnCount, const abi::ColumnName* columns, uint32_t memberCount,
                                              const int32_t* memberColumns) noexcept {
            ReadWork& work = ReadWork::template Of<ReadWork>(context);
            try {
                work.m_table.CheckColumns(columnCount, columns, memberCount, memberColumns);
                return Platform::abi::S_OK;
            } catch (...) {
                return work.Fail();
            }
        }
        static Platform::abi::HRESULT Take(void* context, uint32_t count, const abi::RowCell* cells) noexcept {
            ReadWork& work = ReadWork::template Of<ReadWork>(context);
            try {
                work.m_rows.push_back(work.m_table.FromCells(std::span(cells, count)));
                return Platform::abi::S_OK;
            } catch (...) {
                return work.Fail();
            }
        }

    private:
        const Table m_table;
        std::vector<T> m_rows;
    };
    // And its rows, each made a struct and given to consume (S_FALSE, ending the read, once it
    // says so).
    template <class Consume> struct RowsRead : ColumnsRead {
        Consume& consume;

        static Platform::abi::HRESULT Take(void* context, uint32_t count, const abi::RowCell* cells) noexcept {
            auto& read = static_cast<RowsRead&>(*static_cast<ColumnsRead*>(context));
            try {
                return read.consume(read.table->FromCells(std::span(cells, count))) ? Platform::abi::S_OK : Platform::abi::S_FALSE;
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

    // What the committed save of items (structs of this table saved with status, the row ids of
    // New ones in rowIds) gave each, put into it (apply), or only the refusal of what does not
    // fit (not apply): a table has at most one auto-increment key and one version, and a save
    // of one status gives at most one of them.
    void AfterCommit(std::span<void* const> items, int32_t status, const int64_t* rowIds, bool apply) const {
        const Field<T>* given = nullptr;
        for (const Field<T>& field : m_fields)
            if ((status == PersistentStatus::New && field.IsAutoIncrement()) ||
                (status == PersistentStatus::Modified && field.IsConcurrencyCheck())) {
                given = &field;
                break;
            }
        if (!given) return;
        for (size_t r = 0; r < items.size(); ++r) {
            T& item = *static_cast<T*>(items[r]);
            if (status == PersistentStatus::New) {
                if (apply) given->m_access->AssignInteger(item, rowIds[r]);
                else if (!given->m_access->FitsInteger(rowIds[r]))
                    Platform::ThrowHResult(
                        Platform::abi::E_BOUNDS,
                        String(u"the row is saved, but its row id does not fit the member of ") + given->Name() + String(u": use int64_t"));
            } else if (apply) {
                // The stored version plus one, wrapping at 32 bits as the stored version does. A
                // version member is an integer: nothing here throws.
                const auto raised = static_cast<uint32_t>(given->m_access->IntegerOf(item)) + 1u;
                given->m_access->AssignInteger(item, given->WrappedVersion(raised));
            }
        }
    }
    // Whether a save of status writes field's cell: a new row's every field but its
    // auto-increment key, a changed row's every field, a deleted row's key (a delete finds its
    // row by the key alone, as a state's does).
    static bool WritesCell(const Field<T>& field, int32_t status) noexcept {
        if (status == PersistentStatus::New) return !field.IsAutoIncrement();
        if (status == PersistentStatus::Deleted) return field.IsPrimaryKey();
        return true;
    }
    // The cells of items (structs of this table saved with status) as one run of SaveCells2,
    // holding what StateOf's states would hold of the fields the save writes (WritesCell); every
    // other field is checked as its cell would be, so that a struct a save refuses is refused
    // whatever its status. Filled a column at a time over blocks of rows: one call a field, not
    // a cell, over cells that stay in the cache; the fields in order, so that the first refusal
    // is the one a cell of every field would meet.
    void AppendCells(std::span<void* const> items, int32_t status, detail::CellRuns& runs) const {
        detail::CellRuns::Run& run = runs.Add(m_class.abi(), status, static_cast<uint32_t>(items.size()));
        for (uint32_t i = 0; i < m_fields.size(); ++i)
            if (WritesCell(m_fields[i], status)) run.members.push_back(i);
        const size_t stride = run.members.size();
        run.cells.resize(items.size() * stride);
        constexpr size_t kBlockRows = 256;
        for (size_t first = 0; first < items.size(); first += kBlockRows) {
            const std::span<void* const> block = items.subspan(first, std::min(kBlockRows, items.size() - first));
            for (size_t i = 0, k = 0; i < m_fields.size(); ++i) {
                if (k < stride && run.members[k] == i) {
                    m_fields[i].Cells(block, run.cells.data() + first * stride + k, stride, runs.Texts());
                    ++k;
                } else {
                    m_fields[i].Check(block);
                }
            }
        }
    }
    // AppendCells and AfterCommit for a Changes entry, which keeps the table and the struct untyped.
    static void AppendCellsOf(const void* table, std::span<void* const> items, int32_t status, detail::CellRuns& runs) {
        static_cast<const Table*>(table)->AppendCells(items, status, runs);
    }
    static void AfterCommitOf(const void* table, std::span<void* const> items, int32_t status, const int64_t* rowIds, bool apply) {
        static_cast<const Table*>(table)->AfterCommit(items, status, rowIds, apply);
    }

    String m_name;
    std::vector<Field<T>> m_fields;
    MetadataClass m_class{nullptr};
};

}  // namespace MorvaneData::Storage
