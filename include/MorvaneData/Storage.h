// The C++ projection of MorvaneData.Storage for applications.
//
// Each runtime class is a value handle: copying adds a reference, a null handle holds nothing,
// == compares object identity. Properties read as `x.Name()` and write as `x.Name(v)`. A
// failed call throws Platform::HResultError with the code and the message. Every object is
// obtained from the component through activation by runtime class name.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "MorvaneData/Storage.abi.h"
#include "MorvaneData/ValueConversion.h"
#include "Platform/Platform.h"

/// The persistence library: describe stored classes, open a database, save and read.
namespace MorvaneData::Storage {

using Platform::Object;
using Platform::String;
using Platform::Vector;

/// Where Database::Create puts the file: DatabaseLocation::Local, Roaming or Temporary (the
/// application's folders, see Platform::ApplicationData) or FullPath (the name is the path).
using DatabaseLocation = abi::DatabaseLocation;

/// Status codes of a PersistentState; compared for equality, never combined.
namespace PersistentStatus {
/// Saving inserts the row.
constexpr int32_t New = static_cast<int32_t>(abi::PersistentStatus::New);
/// Saving updates the row if its version is still the one held.
constexpr int32_t Modified = static_cast<int32_t>(abi::PersistentStatus::Modified);
/// Saving deletes the row by its key.
constexpr int32_t Deleted = static_cast<int32_t>(abi::PersistentStatus::Deleted);
/// Saving writes nothing (also every other value); reads give this.
constexpr int32_t Unchanged = static_cast<int32_t>(abi::PersistentStatus::Unchanged);
}  // namespace PersistentStatus

namespace detail {
// The factory interface Factory of a runtime class, from the platform's slot for it: the slot is
// asked for once per Factory and Class, and each use after that takes the factory without a
// lookup by name. The platform empties its slots when it unloads modules, so holding them
// keeps no module loaded.
template <class Factory, class Class> Platform::com_ptr<Factory> FactoryOf(const char16_t* runtimeClassName) {
    static Platform::abi::FactorySlot* const slot = [runtimeClassName] {
        Platform::abi::FactorySlot* made = nullptr;
        const Platform::abi::GUID iid = Platform::abi::iid_v<Factory>;
        Platform::CheckHResult(Platform::abi::PlatformGetFactorySlot(String(runtimeClassName).get(), &iid, &made));
        return made;
    }();
    Platform::com_ptr<Factory> factory;
    Platform::CheckHResult(Platform::abi::PlatformGetFactoryFromSlot(slot, factory.put_void()));
    return factory;
}
template <class T, class I, class Getter> T Get(I* object, Getter getter) {
    T value{};
    Platform::CheckHResult((Platform::CheckPointer(object)->*getter)(&value));
    return value;
}
template <class I, class Getter> String GetString(I* object, Getter getter) {
    String value;
    Platform::CheckHResult((Platform::CheckPointer(object)->*getter)(value.put()));
    return value;
}
template <class T, class I, class Getter> T GetHandle(I* object, Getter getter) {
    Platform::com_ptr<typename T::abi_type> value;
    Platform::CheckHResult((Platform::CheckPointer(object)->*getter)(value.put()));
    return T(std::move(value));
}
template <class I, class Setter, class V> void Put(I* object, Setter setter, V value) {
    Platform::CheckHResult((Platform::CheckPointer(object)->*setter)(value));
}
template <class T> T Activate(const char16_t* runtimeClassName) {
    Platform::com_ptr<Platform::abi::IInspectable> made;
    Platform::CheckHResult(FactoryOf<Platform::abi::IActivationFactory, T>(runtimeClassName)->ActivateInstance(made.put()));
    return T(Object(std::move(made)).as<typename T::abi_type>());
}
}  // namespace detail

class ResultInfo;

/// One member of a stored class: one column of its table.
///
/// A plain description: it validates nothing. Not synchronized: change it from one thread at
/// a time, and not while statements are built or values saved through it. A statement text
/// once built by its class does not change when the member does.
class MetadataMember : public Platform::Handle<abi::IMetadataMember> {
public:
    using Handle::Handle;
    /// A null handle.
    MetadataMember(std::nullptr_t) noexcept {}
    /// A new member: null names, every flag false.
    MetadataMember() : MetadataMember(detail::Activate<MetadataMember>(u"MorvaneData.Storage.MetadataMember")) {}
    /// A new member with these fields; IsAutoIncrement stays false (set it afterwards for an
    /// auto-increment key).
    MetadataMember(const String& typeName, const String& name, bool isNullable, bool isPrimaryKey, bool isConcurrencyCheck)
        : MetadataMember(Create(typeName, name, isNullable, isPrimaryKey, isConcurrencyCheck)) {}
    /// A handle adding its own reference to p.
    static MetadataMember FromAbi(abi::IMetadataMember* p) noexcept {
        return MetadataMember(Platform::com_ptr<abi::IMetadataMember>::wrap(p));
    }

    /// The declared type name ("System.Int64", "System.String", "System.Int32", "System.Double",
    /// "System.Boolean", "System.DateTime", ...): it decides the column type and how reads box integers.
    String TypeName() const { return detail::GetString(abi(), &abi::IMetadataMember::get_TypeName); }
    /// Sets the type name.
    void TypeName(const String& value) const { detail::Put(abi(), &abi::IMetadataMember::put_TypeName, value.get()); }
    /// Whether the column is declared NULL.
    bool IsNullable() const { return detail::Get<bool>(abi(), &abi::IMetadataMember::get_IsNullable); }
    /// Sets IsNullable.
    void IsNullable(bool value) const { detail::Put(abi(), &abi::IMetadataMember::put_IsNullable, value); }
    /// The column name; values and result columns are matched to members by it (ordinal).
    String Name() const { return detail::GetString(abi(), &abi::IMetadataMember::get_Name); }
    /// Sets the column name.
    void Name(const String& value) const { detail::Put(abi(), &abi::IMetadataMember::put_Name, value.get()); }
    /// Whether the column is (part of) the key: compared by updates and deletes, never assigned.
    bool IsPrimaryKey() const { return detail::Get<bool>(abi(), &abi::IMetadataMember::get_IsPrimaryKey); }
    /// Sets IsPrimaryKey.
    void IsPrimaryKey(bool value) const { detail::Put(abi(), &abi::IMetadataMember::put_IsPrimaryKey, value); }
    /// Whether the key is AUTOINCREMENT: inserts leave it out and report the row id in PersistentState::Id.
    bool IsAutoIncrement() const { return detail::Get<bool>(abi(), &abi::IMetadataMember::get_IsAutoIncrement); }
    /// Sets IsAutoIncrement.
    void IsAutoIncrement(bool value) const { detail::Put(abi(), &abi::IMetadataMember::put_IsAutoIncrement, value); }
    /// Whether the column is a 32-bit version: updates compare it and write it plus one.
    bool IsConcurrencyCheck() const { return detail::Get<bool>(abi(), &abi::IMetadataMember::get_IsConcurrencyCheck); }
    /// Sets IsConcurrencyCheck.
    void IsConcurrencyCheck(bool value) const { detail::Put(abi(), &abi::IMetadataMember::put_IsConcurrencyCheck, value); }
    /// True for type name "System.String" or when IsNullable is set.
    bool AllowsNull() const { return detail::Get<bool>(abi(), &abi::IMetadataMember::get_AllowsNull); }

private:
    static MetadataMember Create(const String& typeName, const String& name, bool isNullable, bool isPrimaryKey, bool isConcurrencyCheck) {
        Platform::com_ptr<abi::IMetadataMember> made;
        Platform::CheckHResult(detail::FactoryOf<abi::IMetadataMemberFactory, MetadataMember>(u"MorvaneData.Storage.MetadataMember")
                                   ->CreateInstance(typeName.get(), name.get(), isNullable, isPrimaryKey, isConcurrencyCheck, made.put()));
        return MetadataMember(std::move(made));
    }
};

/// A stored class: a table name and its members in column order.
///
/// The class also keeps the SQL texts built from it, each on first use: a text once built
/// does not change when the class does. Not synchronized: change it from one thread at a time.
class MetadataClass : public Platform::Handle<abi::IMetadataClass> {
public:
    using Handle::Handle;
    /// A null handle.
    MetadataClass(std::nullptr_t) noexcept {}
    /// A new class named name, with a new empty Members vector.
    explicit MetadataClass(const String& name) : MetadataClass(Create(name)) {}
    /// A new class named name.
    MetadataClass(const char16_t* name) : MetadataClass(String(name)) {}
    /// A handle adding its own reference to p.
    static MetadataClass FromAbi(abi::IMetadataClass* p) noexcept { return MetadataClass(Platform::com_ptr<abi::IMetadataClass>::wrap(p)); }

    /// The table name.
    String Name() const { return detail::GetString(abi(), &abi::IMetadataClass::get_Name); }
    /// Sets the table name (texts already built keep the old one).
    void Name(const String& value) const { detail::Put(abi(), &abi::IMetadataClass::put_Name, value.get()); }
    /// The members vector itself: changes made through it change the class.
    Vector<MetadataMember> Members() const { return detail::GetHandle<Vector<MetadataMember>>(abi(), &abi::IMetadataClass::get_Members); }
    /// Replaces the members vector (null reads as no members).
    void Members(const Vector<MetadataMember>& value) const { detail::Put(abi(), &abi::IMetadataClass::put_Members, value.abi()); }
    /// Appends a new member made as MetadataMember(typeName, name, isNullable, isPrimaryKey,
    /// isConcurrencyCheck) and returns it (the very object in Members). Throws E_POINTER when
    /// Members is null.
    MetadataMember AddMember(const String& typeName, const String& name, bool isNullable, bool isPrimaryKey,
                             bool isConcurrencyCheck) const {
        Platform::com_ptr<abi::IMetadataMember> member;
        Platform::CheckHResult(Platform::CheckPointer(abi())->AddMember(typeName.get(), name.get(), isNullable, isPrimaryKey,
                                                                        isConcurrencyCheck, member.put()));
        return MetadataMember(std::move(member));
    }
    /// The first member whose IsPrimaryKey is set, or null.
    MetadataMember PrimaryKeyMember() const { return detail::GetHandle<MetadataMember>(abi(), &abi::IMetadataClass::get_PrimaryKeyMember); }

private:
    static MetadataClass Create(const String& name) {
        Platform::com_ptr<abi::IMetadataClass> made;
        Platform::CheckHResult(detail::FactoryOf<abi::IMetadataClassFactory, MetadataClass>(u"MorvaneData.Storage.MetadataClass")
                                   ->CreateInstance(name.get(), made.put()));
        return MetadataClass(std::move(made));
    }
};

/// One member value of a stored object: the member, the boxed value (null is SQL NULL) and a
/// flag the caller owns (never read or changed by the library). Not synchronized.
class PersistentValue : public Platform::Handle<abi::IPersistentValue> {
public:
    using Handle::Handle;
    /// A null handle.
    PersistentValue(std::nullptr_t) noexcept {}
    /// A new value: null Value and Member, Flag false.
    PersistentValue() : PersistentValue(detail::Activate<PersistentValue>(u"MorvaneData.Storage.PersistentValue")) {}
    /// A new value with this member, flag and value.
    PersistentValue(const MetadataMember& member, bool flag, const Object& value) : PersistentValue(Create(member, flag, value)) {}
    /// A handle adding its own reference to p.
    static PersistentValue FromAbi(abi::IPersistentValue* p) noexcept {
        return PersistentValue(Platform::com_ptr<abi::IPersistentValue>::wrap(p));
    }

    /// The boxed value, or null for SQL NULL.
    Object Value() const { return detail::GetHandle<Object>(abi(), &abi::IPersistentValue::get_Value); }
    /// Holds value (putting the object already held does nothing).
    void Value(const Object& value) const { detail::Put(abi(), &abi::IPersistentValue::put_Value, value.abi()); }
    /// The member (column) the value belongs to, or null.
    MetadataMember Member() const { return detail::GetHandle<MetadataMember>(abi(), &abi::IPersistentValue::get_Member); }
    /// Holds member.
    void Member(const MetadataMember& value) const { detail::Put(abi(), &abi::IPersistentValue::put_Member, value.abi()); }
    /// The caller's flag.
    bool Flag() const { return detail::Get<bool>(abi(), &abi::IPersistentValue::get_Flag); }
    /// Stores the caller's flag.
    void Flag(bool value) const { detail::Put(abi(), &abi::IPersistentValue::put_Flag, value); }

private:
    static PersistentValue Create(const MetadataMember& member, bool flag, const Object& value) {
        Platform::com_ptr<abi::IPersistentValue> made;
        Platform::CheckHResult(detail::FactoryOf<abi::IPersistentValueFactory, PersistentValue>(u"MorvaneData.Storage.PersistentValue")
                                   ->CreateInstance(member.abi(), flag, value.abi(), made.put()));
        return PersistentValue(std::move(made));
    }
};

/// One stored object: its class, its values in member order, a status (PersistentStatus)
/// telling a save what to do, and the row id an insert gave it. Not synchronized.
class PersistentState : public Platform::Handle<abi::IPersistentState> {
public:
    using Handle::Handle;
    /// A null handle.
    PersistentState(std::nullptr_t) noexcept {}
    /// A new state of metadata's class: Status 0, Id 0, an empty Values vector.
    explicit PersistentState(const MetadataClass& metadata) : PersistentState(Create(metadata)) {}
    /// A handle adding its own reference to p.
    static PersistentState FromAbi(abi::IPersistentState* p) noexcept {
        return PersistentState(Platform::com_ptr<abi::IPersistentState>::wrap(p));
    }

    /// The status code (PersistentStatus); a save never changes it.
    int32_t Status() const { return detail::Get<int32_t>(abi(), &abi::IPersistentState::get_Status); }
    /// Sets the status code.
    void Status(int32_t value) const { detail::Put(abi(), &abi::IPersistentState::put_Status, value); }
    /// The stored class.
    MetadataClass Metadata() const { return detail::GetHandle<MetadataClass>(abi(), &abi::IPersistentState::get_Metadata); }
    /// Holds metadata.
    void Metadata(const MetadataClass& value) const { detail::Put(abi(), &abi::IPersistentState::put_Metadata, value.abi()); }
    /// The values vector itself. A save binds them in this order: for a New state of a class
    /// with an auto-increment key, without a value for that key.
    Vector<PersistentValue> Values() const { return detail::GetHandle<Vector<PersistentValue>>(abi(), &abi::IPersistentState::get_Values); }
    /// Holds another values vector.
    void Values(const Vector<PersistentValue>& value) const { detail::Put(abi(), &abi::IPersistentState::put_Values, value.abi()); }
    /// The row id of the last insert into a class with an auto-increment member, while it fits
    /// 32 bits; a larger one throws HResultError(E_BOUNDS) (read RowId()).
    int32_t Id() const { return detail::Get<int32_t>(abi(), &abi::IPersistentState::get_Id); }
    /// Sets the row id (RowId() reads the same number).
    void Id(int32_t value) const { detail::Put(abi(), &abi::IPersistentState::put_Id, value); }
    /// The full row id of the last insert into a class with an auto-increment member.
    int64_t RowId() const { return detail::Get<int64_t>(State2().get(), &abi::IPersistentState2::get_RowId); }
    /// Sets the row id.
    void RowId(int64_t value) const { detail::Put(State2().get(), &abi::IPersistentState2::put_RowId, value); }
    /// Appends PersistentValue(member at memberIndex of Metadata's members, flag, value).
    /// Throws E_BOUNDS (nothing appended) for an index past the end or a state without class.
    void AddValue(uint32_t memberIndex, bool flag, const Object& value) const {
        Platform::CheckHResult(Platform::CheckPointer(abi())->AddValue(memberIndex, flag, value.abi()));
    }
    /// The first value whose member has the same Name as member (ordinal), or null.
    PersistentValue FindValue(const MetadataMember& member) const {
        Platform::com_ptr<abi::IPersistentValue> value;
        Platform::CheckHResult(Platform::CheckPointer(abi())->FindValue(member.abi(), value.put()));
        return PersistentValue(std::move(value));
    }

    /// The value of the member named member (ordinal; the last value of that name, which is the
    /// one a read fills) as T, or nullopt for SQL NULL. Integers convert by value whatever
    /// integer kind the box is (a column reads Int32 or Int64): HResultError(E_BOUNDS) when the
    /// value does not fit T. T may be any integer type, bool (from a Boolean, or an integer not
    /// 0), double or float, String, std::u16string, std::string (UTF-8), DateTime and TimeSpan
    /// (from their boxes or the Int64 ticks they are read back as), or any other boxable type
    /// (exact kind). Throws HResultError(E_INVALIDARG) naming member when the state holds no
    /// value for it, and E_NOINTERFACE naming both kinds for a value of another kind.
    template <class T> std::optional<T> Get(std::u16string_view member) const {
        Object value = ValueNamed(member).Value();
        if (!value) return std::nullopt;
        return detail::FromBox<T>(value, member);
    }
    /// The value at position of Values as T, or nullopt for SQL NULL, converted as Get converts
    /// (messages name "the value at position N" where Get names the member). A state, values
    /// vector, value and box of the library's and the platform's own are read in one call, a
    /// text with a reference of the result's own; any other is read as
    /// `Values().GetAt(position).Value()` and fails as that does. Throws HResultError(E_BOUNDS)
    /// for a position past the end.
    template <class T> std::optional<T> ValueAt(uint32_t position) const { return std::get<0>(ValuesAt<T>(position)); }
    /// The values at position, position + 1, ... as T..., each as ValueAt gives it, read in one
    /// call: `auto [id, name] = state.ValuesAt<int64_t, std::string>(0);`. Throws
    /// HResultError(E_BOUNDS), reading nothing, when a position is past the end.
    template <class... T> std::tuple<std::optional<T>...> ValuesAt(uint32_t position) const {
        static_assert(sizeof...(T) > 0, "ValuesAt reads one value or more");
        Platform::CheckPointer(abi());
        constexpr uint32_t kCount = sizeof...(T);
        Platform::abi::BoxPayload payloads[kCount]{};
        for (Platform::abi::BoxPayload& payload : payloads) payload.type = Platform::abi::TypeCode::Object;  // the ordinary way
        String texts[kCount];
        if (auto state3 = pointer().try_as<abi::IPersistentState3>()) {
            Platform::CheckHResult(state3->GetValuesAt(position, kCount, payloads));
            for (uint32_t i = 0; i < kCount; ++i)
                if (payloads[i].type == Platform::abi::TypeCode::String) texts[i] = String::Attach(payloads[i].string);
        }
        Vector<PersistentValue> values;  // asked for once, when a value is read the ordinary way
        return ReadPayloads<T...>(payloads, texts, position, values, std::make_index_sequence<kCount>());
    }
    /// Puts value into the value of the member named member (the last of that name); a null
    /// Object is SQL NULL. Throws HResultError(E_INVALIDARG) naming member when the state holds no
    /// value for it (add values with AddValue).
    void Set(std::u16string_view member, const Object& value) const { ValueNamed(member).Value(value); }
    /// Set with a plain C++ value, boxed as Vector<Object>::Of boxes it (Platform/ToObject.h):
    /// an integer, bool, double, a text (String, std::u16string, or UTF-8 as a string literal,
    /// `u8"..."`, std::string, std::u8string or their views), DateTime, a std::chrono time point
    /// or duration (rounded down to the tick), ...; an empty std::optional is SQL NULL. UTF-8
    /// that is not well-formed throws HResultError(E_INVALIDARG) "invalid UTF-8 at byte N",
    /// changing nothing; a pointer that is not a text does not compile.
    // clang-format off
    template <class V>
        requires(!std::is_convertible_v<const V&, Object>)
    void Set(std::u16string_view member, const V& value) const {
        Set(member, Platform::detail::ToObject(value));
    }
    // clang-format on

private:
    template <class... T, size_t... I>
    std::tuple<std::optional<T>...> ReadPayloads(Platform::abi::BoxPayload* payloads, const String* texts, uint32_t position,
                                                 Vector<PersistentValue>& values, std::index_sequence<I...>) const {
        // A braced list runs its parts in order: the values are read, and fail, as they come.
        return std::tuple<std::optional<T>...>{ReadPayload<T>(payloads[I], texts[I], position + static_cast<uint32_t>(I), values)...};
    }
    // A payload of GetValuesAt as T (its string held by text), or the value read the ordinary way.
    template <class T> std::optional<T> ReadPayload(const Platform::abi::BoxPayload& payload, const String& text, uint32_t position,
                                                    Vector<PersistentValue>& values) const {
        if (payload.type == Platform::abi::TypeCode::Empty) return std::nullopt;
        if (payload.type != Platform::abi::TypeCode::Object)
            return detail::FromPayload<T>(payload, text, [position] { return detail::PositionName(position); });
        if (!values) values = Values();
        Object value = values.GetAt(position).Value();
        if (!value) return std::nullopt;
        return detail::FromBox<T>(value, detail::PositionName(position));
    }

    // The last value whose member is named name: searched from the end, so that it is the one
    // a read fills when a class has two members of one name.
    PersistentValue ValueNamed(std::u16string_view name) const {
        Vector<PersistentValue> values = Values();
        for (uint32_t i = values ? values.Size() : 0; i-- > 0;) {
            PersistentValue value = values.GetAt(i);
            MetadataMember member = value ? value.Member() : nullptr;
            if (member && member.Name() == name) return value;
        }
        Platform::ThrowHResult(Platform::abi::E_INVALIDARG,
                               String(u"the state holds no value for a member named \"") + String(name) + String(u"\""));
    }

    Platform::com_ptr<abi::IPersistentState2> State2() const {
        Platform::CheckPointer(abi());
        auto state2 = pointer().try_as<abi::IPersistentState2>();
        if (!state2) Platform::ThrowHResult(Platform::abi::E_NOINTERFACE, String(u"the state has no RowId: it is not the component's own"));
        return state2;
    }

    static PersistentState Create(const MetadataClass& metadata) {
        Platform::com_ptr<abi::IPersistentState> made;
        Platform::CheckHResult(detail::FactoryOf<abi::IPersistentStateFactory, PersistentState>(u"MorvaneData.Storage.PersistentState")
                                   ->CreateInstance(metadata.abi(), made.put()));
        return PersistentState(std::move(made));
    }
};

namespace detail {

// A text cell for IPersistentStateFactory2::CreateStates: append puts its characters at the end
// of texts, and the cell holds their offset there (in int64) until PointTextCells.
template <class Append> abi::StateCell TextCell(std::u16string& texts, Append&& append) {
    abi::StateCell cell{};
    cell.kind = abi::CellKind::String;
    size_t start = texts.size();
    append();
    cell.length = static_cast<uint32_t>(texts.size() - start);
    cell.int64 = static_cast<int64_t>(start);
    return cell;
}

// The cell of value (a bool, an int32_t, an int64_t, a double, a text, or std::nullopt or an
// empty std::optional for SQL NULL), a text's characters appended to texts. A UTF-8 text is
// decoded as box_value decodes it: ill-formed UTF-8 throws HResultError(E_INVALIDARG) "invalid
// UTF-8 at byte N", texts as it was.
template <class T> abi::StateCell StateCellOf(const T& value, std::u16string& texts) {
    abi::StateCell cell{};
    if constexpr (std::is_same_v<T, std::nullopt_t>) {
        cell.kind = abi::CellKind::Null;
    } else if constexpr (IsOptional<T>::value) {
        return value ? StateCellOf(*value, texts) : StateCellOf(std::nullopt, texts);
    } else if constexpr (std::is_same_v<T, bool>) {
        cell.kind = abi::CellKind::Boolean;
        cell.boolean = value;
    } else if constexpr (std::is_same_v<T, int32_t>) {
        cell.kind = abi::CellKind::Int32;
        cell.int32 = value;
    } else if constexpr (std::is_same_v<T, int64_t>) {
        cell.kind = abi::CellKind::Int64;
        cell.int64 = value;
    } else if constexpr (std::is_same_v<T, double>) {
        cell.kind = abi::CellKind::Double;
        cell.float64 = value;
    } else if constexpr (std::is_convertible_v<const T&, std::u16string_view>) {
        return TextCell(texts, [&] { texts.append(std::u16string_view(value)); });
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return TextCell(texts, [&] { Platform::detail::AppendUtf16Strict(texts, std::string_view(value)); });
    } else {
        static_assert(!sizeof(T), "a builder's value is a bool, int32_t, int64_t, double, text, or std::nullopt");
    }
    return cell;
}

// Turns the text cells' offsets in texts into pointers, for the call that takes the cells.
inline void PointTextCells(std::span<abi::StateCell> cells, const std::u16string& texts) noexcept {
    for (abi::StateCell& cell : cells)
        if (cell.kind == abi::CellKind::String) cell.text = texts.data() + cell.int64;
}

}  // namespace detail

/// Makes many new states of one class in one call: each state with its values, their boxes and
/// texts in one allocation, as ReadData makes its rows, where PersistentState(metadata) and
/// AddValue make a dozen. Each state is a full PersistentState (its Values vector and values
/// can be changed and replaced as any other's). Not synchronized.
///
///     PersistentStateBuilder rows(person, {1, 2, 3});    // Title, Age, Score
///     rows.Add("Dr.", 42, 0.5);
///     rows.Add(std::nullopt, 7, 1.5);                   // a null Title
///     Vector<PersistentState> states = rows.Build();    // two New states
class PersistentStateBuilder {
public:
    /// Rows of metadata's class, each with one value for each member index, in that order.
    PersistentStateBuilder(const MetadataClass& metadata, std::initializer_list<uint32_t> memberIndexes)
        : m_metadata(metadata), m_memberIndexes(memberIndexes) {}

    /// Adds a row: one value for each member index, each a bool, an int32_t, an int64_t, a
    /// double, a text (String, UTF-16 or UTF-8 strings and views, string literals), or
    /// std::nullopt or an empty std::optional for SQL NULL. Throws HResultError(E_INVALIDARG),
    /// adding nothing, for another number of values than of member indexes, and for a UTF-8
    /// text that is not well-formed ("invalid UTF-8 at byte N", as box_value says).
    template <class... V> void Add(const V&... values) {
        if (sizeof...(V) != m_memberIndexes.size())
            Platform::ThrowHResult(Platform::abi::E_INVALIDARG, String(u"a row needs one value for each member index of the builder"));
        size_t cells = m_cells.size(), texts = m_texts.size();
        try {
            (m_cells.push_back(detail::StateCellOf(values, m_texts)), ...);
        } catch (...) {
            m_cells.resize(cells);
            m_texts.resize(texts);
            throw;
        }
        ++m_rows;
    }
    /// How many rows were added since the last Build.
    uint32_t Size() const noexcept { return m_rows; }

    /// Makes a state of status for every row added, in order, and empties the builder. Throws
    /// as AddValue does (E_BOUNDS for a member index past the class's last member, or a null
    /// class), keeping the rows.
    Vector<PersistentState> Build(int32_t status = PersistentStatus::New) {
        auto factory = detail::FactoryOf<abi::IPersistentStateFactory2, PersistentState>(u"MorvaneData.Storage.PersistentState");
        // The texts' offsets in m_texts (kept so by Add) are pointers for the call only, which throws nothing.
        detail::PointTextCells(m_cells, m_texts);
        Platform::com_ptr<Platform::abi::IVector<abi::IPersistentState*>> made;
        Platform::abi::HRESULT hr = factory->CreateStates(m_metadata.abi(), status, static_cast<uint32_t>(m_memberIndexes.size()),
                                                          m_memberIndexes.data(), m_rows, m_cells.data(), made.put());
        for (abi::StateCell& cell : m_cells)
            if (cell.kind == abi::CellKind::String) cell.int64 = cell.text - m_texts.data();
        Platform::CheckHResult(hr);
        m_cells.clear();
        m_texts.clear();
        m_rows = 0;
        return Vector<PersistentState>(std::move(made));
    }

private:
    MetadataClass m_metadata;
    std::vector<uint32_t> m_memberIndexes;
    std::vector<abi::StateCell> m_cells;  // row after row
    std::u16string m_texts;               // the characters of every text cell
    uint32_t m_rows = 0;
};

/// The outcome of an operation.
///
/// ErrorCode is 0 for success; otherwise it is the engine's result code (5 busy, 19
/// constraint, ...) or one of the library's own: 23 (an update found no row with the version
/// held), 9 (a delete found no row), 1 (a value that cannot be stored, a state whose class
/// lacks a key member or a member to write, or a save or read of a class with two members whose
/// names differ only in the case of ASCII letters, which SQLite takes for one column).
/// ErrorSource names the step that failed
/// ("Database::ReadData", the statement text, ...), ErrorMessage is the engine's message. A read that returned rows carries them in Data.
/// Every other success is one shared result, which refuses changes (E_ILLEGAL_METHOD_CALL).
class ResultInfo : public Platform::Handle<abi::IResultInfo> {
public:
    using Handle::Handle;
    /// A null handle (results come only from the library).
    ResultInfo() noexcept = default;
    /// A null handle.
    ResultInfo(std::nullptr_t) noexcept {}
    /// A handle adding its own reference to p.
    static ResultInfo FromAbi(abi::IResultInfo* p) noexcept { return ResultInfo(Platform::com_ptr<abi::IResultInfo>::wrap(p)); }

    /// 0 for success, else the failure's code.
    int32_t ErrorCode() const { return detail::Get<int32_t>(abi(), &abi::IResultInfo::get_ErrorCode); }
    /// Sets the code (E_ILLEGAL_METHOD_CALL on the shared success result).
    void ErrorCode(int32_t value) const { detail::Put(abi(), &abi::IResultInfo::put_ErrorCode, value); }
    /// The step that failed, or the library's own failure text; empty on success.
    String ErrorSource() const { return detail::GetString(abi(), &abi::IResultInfo::get_ErrorSource); }
    /// Sets the source.
    void ErrorSource(const String& value) const { detail::Put(abi(), &abi::IResultInfo::put_ErrorSource, value.get()); }
    /// The engine's message at the failure ("" when no connection was open); empty on success.
    String ErrorMessage() const { return detail::GetString(abi(), &abi::IResultInfo::get_ErrorMessage); }
    /// Sets the message.
    void ErrorMessage(const String& value) const { detail::Put(abi(), &abi::IResultInfo::put_ErrorMessage, value.get()); }
    /// True exactly when ErrorCode is not 0.
    bool HasError() const { return detail::Get<bool>(abi(), &abi::IResultInfo::get_HasError); }
    /// True for code 1 with a message beginning "no such table:".
    bool TableNotFound() const { return detail::Get<bool>(abi(), &abi::IResultInfo::get_TableNotFound); }
    /// Sets TableNotFound.
    void TableNotFound(bool value) const { detail::Put(abi(), &abi::IResultInfo::put_TableNotFound, value); }
    /// The rows of a read (states of status Unchanged), the vector itself; empty otherwise.
    Vector<PersistentState> Data() const { return detail::GetHandle<Vector<PersistentState>>(abi(), &abi::IResultInfo::get_Data); }
    /// Replaces the rows vector.
    void Data(const Vector<PersistentState>& value) const { detail::Put(abi(), &abi::IResultInfo::put_Data, value.abi()); }
};

/// One row of Database::Each, valid only during the visit it is given to (its texts and bytes
/// are the statement's): the row's values, one for each column name of the result in the order
/// the names first come (a repeated name holds its last column's value), read by position or by
/// name and converted as PersistentState::Get converts. Copy out what is kept.
class RowView {
public:
    /// A row of count cells, the values of the members named names (both borrowed).
    RowView(const abi::RowCell* cells, uint32_t count, const std::vector<std::u16string>& names) noexcept
        : m_cells(cells), m_count(count), m_names(&names) {}

    /// How many values the row has.
    uint32_t Size() const noexcept { return m_count; }
    /// The column name of the value at position; HResultError(E_BOUNDS) past the end.
    std::u16string_view Name(uint32_t position) const { return (*m_names)[Checked(position)]; }
    /// Whether the value at position is SQL NULL; HResultError(E_BOUNDS) past the end.
    bool IsNull(uint32_t position) const { return m_cells[Checked(position)].payload.type == Platform::abi::TypeCode::Empty; }
    /// The value at position as T (as PersistentState::ValueAt converts it), or nullopt for SQL
    /// NULL; HResultError(E_BOUNDS) for a position past the end, and E_NOINTERFACE or E_BOUNDS
    /// naming the column for a value that does not convert.
    template <class T> std::optional<T> Get(uint32_t position) const {
        const abi::RowCell& cell = m_cells[Checked(position)];
        if (cell.payload.type == Platform::abi::TypeCode::Empty) return std::nullopt;
        const std::u16string_view name = (*m_names)[position];
        return detail::FromPayload<T>(cell.payload, detail::PayloadText(std::u16string_view(cell.text, cell.length)),
                                      [name] { return name; });
    }
    /// The value of the column named name (ordinal, case included) as T, as Get(position) gives
    /// it; HResultError(E_INVALIDARG) naming it when the result has no such column.
    template <class T> std::optional<T> Get(std::u16string_view name) const { return Get<T>(PositionOf(name)); }

private:
    uint32_t Checked(uint32_t position) const {
        if (position >= m_count)
            Platform::ThrowHResult(Platform::abi::E_BOUNDS,
                                   String(detail::PositionName(position)) + String(u" is past the end of the row"));
        return position;
    }
    uint32_t PositionOf(std::u16string_view name) const {
        for (uint32_t i = m_count; i-- > 0;)
            if ((*m_names)[i] == name) return i;
        Platform::ThrowHResult(Platform::abi::E_INVALIDARG, String(u"the row has no column named \"") + String(name) + String(u"\""));
    }

    const abi::RowCell* m_cells;
    uint32_t m_count;
    const std::vector<std::u16string>* m_names;
};

namespace detail {
// A read through IDatabase6::ReadCells3 whose sinks keep the first exception they meet in
// failure and answer with a failure code: that exception is thrown once the read has ended (its
// statement finalized, the call's own word for the code dropped); else the read's result.
inline ResultInfo ReadCellsUntil(abi::IDatabase6& reader, const String& sql, const Vector<Object>& parameters,
                                 abi::IMetadataClass* metadata, abi::ColumnSink columns, abi::RowSink rows, void* context,
                                 const std::exception_ptr& failure) {
    Platform::com_ptr<abi::IResultInfo> slot;
    const Platform::abi::HRESULT code = reader.ReadCells3(sql.get(), parameters.abi(), metadata, columns, rows, context, slot.put());
    if (failure) {
        String::Attach(Platform::abi::PlatformTakeErrorInfo(code));
        std::rethrow_exception(failure);
    }
    Platform::CheckHResult(code);
    return ResultInfo(std::move(slot));
}

// What a visit's answer says: go on (a visit that returns nothing reads every row) or stop.
template <class Visit, class Row> bool VisitGoesOn(Visit& visit, const Row& row) {
    using Answer = std::invoke_result_t<Visit&, const Row&>;
    static_assert(std::is_void_v<Answer> || std::is_same_v<Answer, bool>, "a visit returns void or bool (false ends the read)");
    if constexpr (std::is_void_v<Answer>) {
        visit(row);
        return true;
    } else {
        return visit(row);
    }
}
}  // namespace detail

/// One SQLite database file and at most one open connection to it.
///
/// Every operation opens the file when no connection is open and, with AutoClose set, closes
/// it at its end. Database failures are results (ResultInfo), never exceptions; platform
/// failures and calls after Close throw (RO_E_CLOSED). Thread safety: one operation at a time
/// per object — overlapping calls and asynchronous operations on one Database run one after
/// another; separate Database objects share nothing and may be used in parallel.
class Database : public Platform::Handle<abi::IDatabase> {
public:
    using Handle::Handle;
    /// A null handle (databases come from Create).
    Database() noexcept = default;
    /// A null handle.
    Database(std::nullptr_t) noexcept {}
    /// A handle adding its own reference to p.
    static Database FromAbi(abi::IDatabase* p) noexcept { return Database(Platform::com_ptr<abi::IDatabase>::wrap(p)); }

    /// A database for name: with Local, Roaming or Temporary the file is the application's
    /// folder, "/", name and ".db3"; with FullPath, name itself. Touches no file. Throws
    /// HResultError(0x80073D54) when no application is named (Platform::ApplicationData).
    static Database Create(const String& name, DatabaseLocation location) {
        Platform::com_ptr<abi::IDatabase> made;
        Platform::CheckHResult(
            detail::FactoryOf<abi::IDatabaseStatics, Database>(u"MorvaneData.Storage.Database")->Create(name.get(), location, made.put()));
        return Database(std::move(made));
    }

    /// The file's full path.
    String Path() const { return detail::GetString(abi(), &abi::IDatabase::get_Path); }
    /// Sets the path (up to its first NUL); used by the next open, once the connection is closed.
    void Path(const String& value) const { detail::Put(abi(), &abi::IDatabase::put_Path, value.get()); }
    /// The classes UpdateSchema creates and extends tables for (the vector itself).
    Vector<MetadataClass> MetadataClasses() const {
        return detail::GetHandle<Vector<MetadataClass>>(abi(), &abi::IDatabase::get_MetadataClasses);
    }
    /// Replaces the classes vector.
    void MetadataClasses(const Vector<MetadataClass>& value) const {
        detail::Put(abi(), &abi::IDatabase::put_MetadataClasses, value.abi());
    }
    /// When true, SaveChanges and ReadData first create or extend the tables of the classes they touch.
    bool AutoUpdateSchema() const { return detail::Get<bool>(abi(), &abi::IDatabase::get_AutoUpdateSchema); }
    /// Sets AutoUpdateSchema.
    void AutoUpdateSchema(bool value) const { detail::Put(abi(), &abi::IDatabase::put_AutoUpdateSchema, value); }
    /// When true, the connection is closed at the end of every operation.
    bool AutoClose() const { return detail::Get<bool>(abi(), &abi::IDatabase::get_AutoClose); }
    /// Sets AutoClose.
    void AutoClose(bool value) const { detail::Put(abi(), &abi::IDatabase::put_AutoClose, value); }
    /// Milliseconds every connection waits for a lock another connection (or process) holds
    /// before failing with code 5 (busy); default 5000. 0 fails at once.
    int32_t BusyTimeout() const { return detail::Get<int32_t>(Second().get(), &abi::IDatabase2::get_BusyTimeout); }
    /// Sets BusyTimeout, also for a connection already open; a negative value throws
    /// HResultError(E_INVALIDARG).
    void BusyTimeout(int32_t milliseconds) const { detail::Put(Second().get(), &abi::IDatabase2::put_BusyTimeout, milliseconds); }
    /// When true, the next connection puts the file in write-ahead log mode, in which reading and
    /// saving proceed side by side across connections and processes; default false. The mode
    /// belongs to the file: it stays after the Database goes, and a file already in it stays in
    /// it whatever this says. A file that cannot enter it fails the operation, with ErrorSource
    /// "Database::CreateConnection": code 14 when the engine answers another mode (a file system
    /// without shared memory; the message names the mode the file stayed in), the engine's own
    /// code and message otherwise (8 for a read-only file).
    bool WriteAheadLog() const { return detail::Get<bool>(Second().get(), &abi::IDatabase2::get_WriteAheadLog); }
    /// Sets WriteAheadLog; used when the next connection opens.
    void WriteAheadLog(bool value) const { detail::Put(Second().get(), &abi::IDatabase2::put_WriteAheadLog, value); }

    /// Creates the missing table, or adds the missing columns, of every class in
    /// MetadataClasses, in order; the first failure ends it. The file's schema is read at most
    /// once per table and Database, so later calls run no statement.
    ResultInfo UpdateSchema() const {
        return Call([&](auto& r) { return abi()->UpdateSchema(r.put()); });
    }
    /// Writes the states in one transaction: New inserts, Modified updates under the version
    /// check (code 23 when the row changed or went), Deleted deletes by key (code 9 when it
    /// went); the first failure rolls everything back. The caller's vector is copied first.
    ResultInfo SaveChanges(const Vector<PersistentState>& states) const {
        return Call([&](auto& r) { return abi()->SaveChanges(states.abi(), r.put()); });
    }
    /// Runs the first statement of sql with parameters bound by position (the first to
    /// parameter 1) and returns the rows as states of metadataClass, which gains a member for
    /// each result column it does not describe. No row: the shared success result.
    ResultInfo ReadData(const String& sql, const Vector<Object>& parameters, const MetadataClass& metadataClass) const {
        return Call([&](auto& r) { return abi()->ReadData(sql.get(), parameters.abi(), metadataClass.abi(), r.put()); });
    }
    /// ReadData without parameters.
    ResultInfo ReadData(const String& sql, const MetadataClass& metadataClass) const {
        return Call([&](auto& r) { return abi()->ReadDataWithClass(sql.get(), metadataClass.abi(), r.put()); });
    }
    /// ReadData without parameters, into a new class with the empty name and one member per column.
    ResultInfo ReadData(const String& sql) const {
        return Call([&](auto& r) { return abi()->ReadDataSql(sql.get(), r.put()); });
    }
    /// ReadData with parameters, into a new class with the empty name and one member per column
    /// (read the values by name with PersistentState::Get).
    ResultInfo ReadData(const String& sql, const Vector<Object>& parameters) const {
        return Call([&](auto& r) { return abi()->ReadData(sql.get(), parameters.abi(), nullptr, r.put()); });
    }
    /// ReadData without parameters or class: `db.ReadData(sql, nullptr)` is ReadData(sql).
    ResultInfo ReadData(const String& sql, std::nullptr_t) const {
        return Call([&](auto& r) { return abi()->ReadDataWithClass(sql.get(), nullptr, r.put()); });
    }
    /// SaveChanges on a worker of the shared scheduler: the vector is copied now, the work runs
    /// later (after any other operation on this Database). The operation completes with the
    /// ResultInfo SaveChanges would give; it ends in Error only when the work throws. Cancel()
    /// before the save has begun its commit rolls it back (the states keep their row ids) and
    /// ends it Canceled; after that it ends Completed. Progress(handler) gets (states written,
    /// New, Modified and Deleted states given).
    Platform::AsyncOperation<ResultInfo> SaveChangesAsync(const Vector<PersistentState>& states) const {
        return CallAsync([&](auto& op) { return abi()->SaveChangesAsync(states.abi(), op.put()); });
    }
    /// ReadData on a worker of the shared scheduler; the parameters are copied now. Cancel()
    /// stops it at its next row (Canceled) until it has read its last; Progress(handler) gets
    /// (rows read, 0).
    Platform::AsyncOperation<ResultInfo> ReadDataAsync(const String& sql, const Vector<Object>& parameters,
                                                       const MetadataClass& metadataClass) const {
        return CallAsync([&](auto& op) { return abi()->ReadDataAsync(sql.get(), parameters.abi(), metadataClass.abi(), op.put()); });
    }
    /// ReadDataAsync without parameters.
    Platform::AsyncOperation<ResultInfo> ReadDataAsync(const String& sql, const MetadataClass& metadataClass) const {
        return CallAsync([&](auto& op) { return abi()->ReadDataWithClassAsync(sql.get(), metadataClass.abi(), op.put()); });
    }
    /// ReadDataAsync without parameters or class.
    Platform::AsyncOperation<ResultInfo> ReadDataAsync(const String& sql) const {
        return CallAsync([&](auto& op) { return abi()->ReadDataSqlAsync(sql.get(), op.put()); });
    }
    /// ReadDataAsync with parameters, into a new class with the empty name; the parameters are copied now.
    Platform::AsyncOperation<ResultInfo> ReadDataAsync(const String& sql, const Vector<Object>& parameters) const {
        return CallAsync([&](auto& op) { return abi()->ReadDataAsync(sql.get(), parameters.abi(), nullptr, op.put()); });
    }
    /// ReadDataAsync without parameters or class: `db.ReadDataAsync(sql, nullptr)` is ReadDataAsync(sql).
    Platform::AsyncOperation<ResultInfo> ReadDataAsync(const String& sql, std::nullptr_t) const {
        return CallAsync([&](auto& op) { return abi()->ReadDataWithClassAsync(sql.get(), nullptr, op.put()); });
    }

    /// Runs the first statement of sql with parameters bound by position, as ReadData does, and
    /// hands each row to visit(const RowView&) as it is read, with no state made: a read of any
    /// size in constant memory. visit returns void (every row is read) or bool (false ends the
    /// read there, as a success). The row is valid during the visit only. The visit runs inside
    /// the operation: a call it makes to this Database throws HResultError(E_ILLEGAL_METHOD_CALL).
    /// An exception out of the visit ends the read (its statement finalized) and is thrown on.
    /// Returns the read's outcome as ReadData gives it, without Data.
    ///
    ///     db.Each(u"select Name, Age from Person where Age > ?", Vector<Object>::Of(30), [&](const RowView& row) {
    ///         names.push_back(row.Get<std::string>(u"Name").value_or(""));
    ///     });
    // clang-format off
    template <class Visit>
        requires std::invocable<Visit&, const RowView&>
    ResultInfo Each(const String& sql, const Vector<Object>& parameters, Visit&& visit) const {
        // clang-format on
        RowsVisit<Visit> read{{}, visit, {}};
        Platform::CheckPointer(abi());
        return detail::ReadCellsUntil(*Object(*this).as<abi::IDatabase6>(), sql, parameters, nullptr, &RowsVisit<Visit>::Columns,
                                      &RowsVisit<Visit>::Take, &read, read.failure);
    }
    /// Each without parameters.
    // clang-format off
    template <class Visit>
        requires std::invocable<Visit&, const RowView&>
    ResultInfo Each(const String& sql, Visit&& visit) const {
        // clang-format on
        return Each(sql, Vector<Object>(nullptr), std::forward<Visit>(visit));
    }

    /// Closes the connection and releases what the object holds; every other member then throws
    /// RO_E_CLOSED. Closing again does nothing. Also runs when the last reference goes.
    void Close() const {
        auto closable = Object(*this).as<Platform::abi::IClosable>();
        Platform::CheckHResult(closable->Close());
    }

private:
    // Each's sinks: the names of the members the columns fill, then each row to the visit; the
    // first throw is kept for ReadCellsUntil.
    template <class Visit> struct RowsVisit {
        std::vector<std::u16string> names;  // by member
        Visit& visit;
        std::exception_ptr failure;

        static Platform::abi::HRESULT Columns(void* context, uint32_t, const abi::ColumnName* columns, uint32_t memberCount,
                                              const int32_t* memberColumns) noexcept {
            auto& read = *static_cast<RowsVisit*>(context);
            try {
                // A read without a class has a member for each column name, each filled by a column.
                for (uint32_t i = 0; i < memberCount; ++i) {
                    if (memberColumns[i] < 0) read.names.emplace_back();
                    else read.names.emplace_back(columns[memberColumns[i]].text, columns[memberColumns[i]].length);
                }
                return Platform::abi::S_OK;
            } catch (...) {
                read.failure = std::current_exception();
                return Platform::abi::E_FAIL;
            }
        }
        static Platform::abi::HRESULT Take(void* context, uint32_t count, const abi::RowCell* cells) noexcept {
            auto& read = *static_cast<RowsVisit*>(context);
            try {
                return detail::VisitGoesOn(read.visit, RowView(cells, count, read.names)) ? Platform::abi::S_OK : Platform::abi::S_FALSE;
            } catch (...) {
                read.failure = std::current_exception();
                return Platform::abi::E_FAIL;
            }
        }
    };

    Platform::com_ptr<abi::IDatabase2> Second() const {
        Platform::CheckPointer(abi());
        return Object(*this).as<abi::IDatabase2>();
    }
    template <class F> ResultInfo Call(F&& call) const {
        Platform::CheckPointer(abi());
        Platform::com_ptr<abi::IResultInfo> slot;
        Platform::CheckHResult(call(slot));
        return ResultInfo(std::move(slot));
    }
    template <class F> Platform::AsyncOperation<ResultInfo> CallAsync(F&& call) const {
        Platform::CheckPointer(abi());
        Platform::com_ptr<Platform::AsyncOperation<ResultInfo>::abi_type> operation;
        Platform::CheckHResult(call(operation));
        return Platform::AsyncOperation<ResultInfo>(std::move(operation));
    }
};

}  // namespace MorvaneData::Storage
