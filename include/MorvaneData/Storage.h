// The C++ projection of MorvaneData.Storage for applications.
//
// Each runtime class is a value handle: copying adds a reference, a default-constructed handle
// is null, == compares object identity. Properties read as `x.Name()` and write as `x.Name(v)`.
// A failed call throws Platform::HResultError with the code and the message. Every object is
// obtained from the component through activation by runtime class name.
#pragma once

#include <cstdint>

#include "MorvaneData/Storage.abi.h"
#include "Platform/Platform.h"

namespace MorvaneData::Storage {

using Platform::Object;
using Platform::String;
using Platform::Vector;

using DatabaseLocation = abi::DatabaseLocation;

// Status codes of a PersistentState; compared for equality, never combined.
namespace PersistentStatus {
constexpr int32_t New = 2;
constexpr int32_t Modified = 4;
constexpr int32_t Deleted = 8;
constexpr int32_t Unchanged = 16;
}  // namespace PersistentStatus

namespace detail {
template <class Factory> Platform::com_ptr<Factory> FactoryOf(const char16_t* runtimeClassName) {
    return Platform::GetActivationFactory(String(runtimeClassName)).template as<Factory>();
}
}  // namespace detail

class MetadataMember;
class MetadataClass;
class PersistentValue;
class PersistentState;
class ResultInfo;
class Database;

#define MORVANE_HANDLE(Class, Interface)                                                \
    using Handle::Handle;                                                               \
    Class(std::nullptr_t) noexcept {}                                                   \
    static Class FromAbi(abi::Interface* p) noexcept { return Class(Platform::com_ptr<abi::Interface>::wrap(p)); }

#define MORVANE_GET(Type, Name)                                                         \
    Type Name() const {                                                                 \
        Type value{};                                                                   \
        Platform::CheckHResult(Platform::CheckPointer(abi())->get_##Name(&value));      \
        return value;                                                                   \
    }
#define MORVANE_PUT(Type, Name) \
    void Name(Type value) const { Platform::CheckHResult(Platform::CheckPointer(abi())->put_##Name(value)); }
#define MORVANE_GET_STRING(Name)                                                        \
    String Name() const {                                                               \
        String value;                                                                   \
        Platform::CheckHResult(Platform::CheckPointer(abi())->get_##Name(value.put())); \
        return value;                                                                   \
    }
#define MORVANE_PUT_STRING(Name) \
    void Name(const String& value) const { Platform::CheckHResult(Platform::CheckPointer(abi())->put_##Name(value.get())); }
#define MORVANE_GET_OBJECT(Type, Name)                                                      \
    Type Name() const {                                                                     \
        Platform::com_ptr<typename Type::abi_type> value;                                   \
        Platform::CheckHResult(Platform::CheckPointer(abi())->get_##Name(value.put()));     \
        return Type(std::move(value));                                                      \
    }
#define MORVANE_PUT_OBJECT(Type, Name) \
    void Name(const Type& value) const { Platform::CheckHResult(Platform::CheckPointer(abi())->put_##Name(value.abi())); }

// One column of a stored class. Not synchronized: change it from one thread at a time.
class MetadataMember : public Platform::Handle<abi::IMetadataMember> {
public:
    MORVANE_HANDLE(MetadataMember, IMetadataMember)
    // A member with null names and every flag false.
    MetadataMember() : MetadataMember(Activate()) {}
    // isAutoIncrement stays false; set it afterwards for an auto-increment key.
    MetadataMember(const String& typeName, const String& name, bool isNullable, bool isPrimaryKey, bool isConcurrencyCheck)
        : MetadataMember(Create(typeName, name, isNullable, isPrimaryKey, isConcurrencyCheck)) {}

    MORVANE_GET_STRING(TypeName)
    MORVANE_PUT_STRING(TypeName)
    MORVANE_GET(bool, IsNullable)
    MORVANE_PUT(bool, IsNullable)
    MORVANE_GET_STRING(Name)
    MORVANE_PUT_STRING(Name)
    MORVANE_GET(bool, IsPrimaryKey)
    MORVANE_PUT(bool, IsPrimaryKey)
    MORVANE_GET(bool, IsAutoIncrement)
    MORVANE_PUT(bool, IsAutoIncrement)
    MORVANE_GET(bool, IsConcurrencyCheck)
    MORVANE_PUT(bool, IsConcurrencyCheck)
    // True for type name "System.String" or when IsNullable is set.
    MORVANE_GET(bool, AllowsNull)

private:
    static MetadataMember Activate() {
        Platform::com_ptr<Platform::abi::IInspectable> made;
        Platform::CheckHResult(
            detail::FactoryOf<Platform::abi::IActivationFactory>(u"MorvaneData.Storage.MetadataMember")->ActivateInstance(made.put()));
        return MetadataMember(Object(std::move(made)).as<abi::IMetadataMember>());
    }
    static MetadataMember Create(const String& typeName, const String& name, bool isNullable, bool isPrimaryKey,
                                 bool isConcurrencyCheck) {
        Platform::com_ptr<abi::IMetadataMember> made;
        Platform::CheckHResult(detail::FactoryOf<abi::IMetadataMemberFactory>(u"MorvaneData.Storage.MetadataMember")
                                   ->CreateInstance(typeName.get(), name.get(), isNullable, isPrimaryKey, isConcurrencyCheck,
                                                    made.put()));
        return MetadataMember(std::move(made));
    }
};

// A stored class: a table name and its members in column order. Not synchronized.
class MetadataClass : public Platform::Handle<abi::IMetadataClass> {
public:
    MORVANE_HANDLE(MetadataClass, IMetadataClass)
    explicit MetadataClass(const String& name) : MetadataClass(Create(name)) {}
    MetadataClass(const char16_t* name) : MetadataClass(String(name)) {}

    MORVANE_GET_STRING(Name)
    MORVANE_PUT_STRING(Name)
    // The vector itself: changes made through it change the class.
    Vector<MetadataMember> Members() const {
        Platform::com_ptr<Vector<MetadataMember>::abi_type> value;
        Platform::CheckHResult(Platform::CheckPointer(abi())->get_Members(value.put()));
        return Vector<MetadataMember>(std::move(value));
    }
    void Members(const Vector<MetadataMember>& value) const {
        Platform::CheckHResult(Platform::CheckPointer(abi())->put_Members(value.abi()));
    }
    // Appends a new member (as the five-argument MetadataMember constructor makes it) and returns it.
    MetadataMember AddMember(const String& typeName, const String& name, bool isNullable, bool isPrimaryKey,
                             bool isConcurrencyCheck) const {
        Platform::com_ptr<abi::IMetadataMember> member;
        Platform::CheckHResult(Platform::CheckPointer(abi())->AddMember(typeName.get(), name.get(), isNullable, isPrimaryKey,
                                                                        isConcurrencyCheck, member.put()));
        return MetadataMember(std::move(member));
    }
    // The first member whose IsPrimaryKey is set, or null.
    MORVANE_GET_OBJECT(MetadataMember, PrimaryKeyMember)

private:
    static MetadataClass Create(const String& name) {
        Platform::com_ptr<abi::IMetadataClass> made;
        Platform::CheckHResult(
            detail::FactoryOf<abi::IMetadataClassFactory>(u"MorvaneData.Storage.MetadataClass")->CreateInstance(name.get(), made.put()));
        return MetadataClass(std::move(made));
    }
};

// One member value of a stored object: the member, the boxed value (null is SQL NULL) and a
// flag owned by the caller. Not synchronized.
class PersistentValue : public Platform::Handle<abi::IPersistentValue> {
public:
    MORVANE_HANDLE(PersistentValue, IPersistentValue)
    PersistentValue() : PersistentValue(Activate()) {}
    PersistentValue(const MetadataMember& member, bool flag, const Object& value) : PersistentValue(Create(member, flag, value)) {}

    MORVANE_GET_OBJECT(Object, Value)
    MORVANE_PUT_OBJECT(Object, Value)
    MORVANE_GET_OBJECT(MetadataMember, Member)
    MORVANE_PUT_OBJECT(MetadataMember, Member)
    MORVANE_GET(bool, Flag)
    MORVANE_PUT(bool, Flag)

private:
    static PersistentValue Activate() {
        Platform::com_ptr<Platform::abi::IInspectable> made;
        Platform::CheckHResult(
            detail::FactoryOf<Platform::abi::IActivationFactory>(u"MorvaneData.Storage.PersistentValue")->ActivateInstance(made.put()));
        return PersistentValue(Object(std::move(made)).as<abi::IPersistentValue>());
    }
    static PersistentValue Create(const MetadataMember& member, bool flag, const Object& value) {
        Platform::com_ptr<abi::IPersistentValue> made;
        Platform::CheckHResult(detail::FactoryOf<abi::IPersistentValueFactory>(u"MorvaneData.Storage.PersistentValue")
                                   ->CreateInstance(member.abi(), flag, value.abi(), made.put()));
        return PersistentValue(std::move(made));
    }
};

// One stored object: its class, its values in member order, a status (PersistentStatus) and
// the row id an insert gave it. Not synchronized.
class PersistentState : public Platform::Handle<abi::IPersistentState> {
public:
    MORVANE_HANDLE(PersistentState, IPersistentState)
    explicit PersistentState(const MetadataClass& metadata) : PersistentState(Create(metadata)) {}

    MORVANE_GET(int32_t, Status)
    MORVANE_PUT(int32_t, Status)
    MORVANE_GET_OBJECT(MetadataClass, Metadata)
    MORVANE_PUT_OBJECT(MetadataClass, Metadata)
    Vector<PersistentValue> Values() const {
        Platform::com_ptr<Vector<PersistentValue>::abi_type> value;
        Platform::CheckHResult(Platform::CheckPointer(abi())->get_Values(value.put()));
        return Vector<PersistentValue>(std::move(value));
    }
    void Values(const Vector<PersistentValue>& value) const { Platform::CheckHResult(Platform::CheckPointer(abi())->put_Values(value.abi())); }
    MORVANE_GET(int32_t, Id)
    MORVANE_PUT(int32_t, Id)
    // Appends a value for the member at memberIndex of Metadata's members; E_BOUNDS past the end.
    void AddValue(uint32_t memberIndex, bool flag, const Object& value) const {
        Platform::CheckHResult(Platform::CheckPointer(abi())->AddValue(memberIndex, flag, value.abi()));
    }
    // The first value whose member has the same Name (ordinal), or null.
    PersistentValue FindValue(const MetadataMember& member) const {
        Platform::com_ptr<abi::IPersistentValue> value;
        Platform::CheckHResult(Platform::CheckPointer(abi())->FindValue(member.abi(), value.put()));
        return PersistentValue(std::move(value));
    }

private:
    static PersistentState Create(const MetadataClass& metadata) {
        Platform::com_ptr<abi::IPersistentState> made;
        Platform::CheckHResult(detail::FactoryOf<abi::IPersistentStateFactory>(u"MorvaneData.Storage.PersistentState")
                                   ->CreateInstance(metadata.abi(), made.put()));
        return PersistentState(std::move(made));
    }
};

// The outcome of an operation: ErrorCode 0 for success, else the step's source, the engine's
// message, and for reads the rows in Data. Successful operations share one frozen result.
class ResultInfo : public Platform::Handle<abi::IResultInfo> {
public:
    MORVANE_HANDLE(ResultInfo, IResultInfo)
    ResultInfo() noexcept = default;

    MORVANE_GET(int32_t, ErrorCode)
    MORVANE_PUT(int32_t, ErrorCode)
    MORVANE_GET_STRING(ErrorSource)
    MORVANE_PUT_STRING(ErrorSource)
    MORVANE_GET_STRING(ErrorMessage)
    MORVANE_PUT_STRING(ErrorMessage)
    MORVANE_GET(bool, HasError)
    MORVANE_GET(bool, TableNotFound)
    MORVANE_PUT(bool, TableNotFound)
    Vector<PersistentState> Data() const {
        Platform::com_ptr<Vector<PersistentState>::abi_type> value;
        Platform::CheckHResult(Platform::CheckPointer(abi())->get_Data(value.put()));
        return Vector<PersistentState>(std::move(value));
    }
    void Data(const Vector<PersistentState>& value) const { Platform::CheckHResult(Platform::CheckPointer(abi())->put_Data(value.abi())); }
};

// One SQLite database file and at most one open connection to it. One operation at a time per
// object (overlapping calls run one after another); separate objects may be used in parallel.
// Every outcome of the engine is a ResultInfo; only platform failures and calls after Close
// throw (RO_E_CLOSED).
class Database : public Platform::Handle<abi::IDatabase> {
public:
    MORVANE_HANDLE(Database, IDatabase)
    Database() noexcept = default;

    // A database for name in the application's folder (Local, Roaming, Temporary: the folder,
    // "/", name and ".db3"), or at the path name itself (FullPath). Touches no file.
    static Database Create(const String& name, DatabaseLocation location) {
        Platform::com_ptr<abi::IDatabase> made;
        Platform::CheckHResult(
            detail::FactoryOf<abi::IDatabaseStatics>(u"MorvaneData.Storage.Database")->Create(name.get(), location, made.put()));
        return Database(std::move(made));
    }

    MORVANE_GET_STRING(Path)
    MORVANE_PUT_STRING(Path)
    Vector<MetadataClass> MetadataClasses() const {
        Platform::com_ptr<Vector<MetadataClass>::abi_type> value;
        Platform::CheckHResult(Platform::CheckPointer(abi())->get_MetadataClasses(value.put()));
        return Vector<MetadataClass>(std::move(value));
    }
    void MetadataClasses(const Vector<MetadataClass>& value) const {
        Platform::CheckHResult(Platform::CheckPointer(abi())->put_MetadataClasses(value.abi()));
    }
    MORVANE_GET(bool, AutoUpdateSchema)
    MORVANE_PUT(bool, AutoUpdateSchema)
    MORVANE_GET(bool, AutoClose)
    MORVANE_PUT(bool, AutoClose)

    // Creates or extends the table of every class in MetadataClasses.
    ResultInfo UpdateSchema() const { return Call([&](auto& r) { return abi()->UpdateSchema(r.put()); }); }
    // Writes the states (New: insert, Modified: update with version check, Deleted: delete) in
    // one transaction; the first failure rolls everything back.
    ResultInfo SaveChanges(const Vector<PersistentState>& states) const {
        return Call([&](auto& r) { return abi()->SaveChanges(states.abi(), r.put()); });
    }
    // Runs the first statement of sql with the parameters bound by position; rows come back as
    // states of metadataClass (extended with a member per undescribed column), or of a new
    // class with an empty name.
    ResultInfo ReadData(const String& sql, const Vector<Object>& parameters, const MetadataClass& metadataClass) const {
        return Call([&](auto& r) { return abi()->ReadData(sql.get(), parameters.abi(), metadataClass.abi(), r.put()); });
    }
    ResultInfo ReadData(const String& sql, const MetadataClass& metadataClass) const {
        return Call([&](auto& r) { return abi()->ReadDataWithClass(sql.get(), metadataClass.abi(), r.put()); });
    }
    ResultInfo ReadData(const String& sql) const {
        return Call([&](auto& r) { return abi()->ReadDataSql(sql.get(), r.put()); });
    }

    // The same operations run on the shared scheduler. The argument vector is copied before the
    // call returns; the properties are read when the work runs. Operations on one Database run
    // one after another. Only a call on a closed Database throws (RO_E_CLOSED) at once.
    Platform::AsyncOperation<ResultInfo> SaveChangesAsync(const Vector<PersistentState>& states) const {
        Platform::com_ptr<Platform::AsyncOperation<ResultInfo>::abi_type> operation;
        Platform::CheckHResult(Platform::CheckPointer(abi())->SaveChangesAsync(states.abi(), operation.put()));
        return Platform::AsyncOperation<ResultInfo>(std::move(operation));
    }
    Platform::AsyncOperation<ResultInfo> ReadDataAsync(const String& sql, const Vector<Object>& parameters,
                                                       const MetadataClass& metadataClass) const {
        Platform::com_ptr<Platform::AsyncOperation<ResultInfo>::abi_type> operation;
        Platform::CheckHResult(
            Platform::CheckPointer(abi())->ReadDataAsync(sql.get(), parameters.abi(), metadataClass.abi(), operation.put()));
        return Platform::AsyncOperation<ResultInfo>(std::move(operation));
    }
    Platform::AsyncOperation<ResultInfo> ReadDataAsync(const String& sql, const MetadataClass& metadataClass) const {
        Platform::com_ptr<Platform::AsyncOperation<ResultInfo>::abi_type> operation;
        Platform::CheckHResult(Platform::CheckPointer(abi())->ReadDataWithClassAsync(sql.get(), metadataClass.abi(), operation.put()));
        return Platform::AsyncOperation<ResultInfo>(std::move(operation));
    }
    Platform::AsyncOperation<ResultInfo> ReadDataAsync(const String& sql) const {
        Platform::com_ptr<Platform::AsyncOperation<ResultInfo>::abi_type> operation;
        Platform::CheckHResult(Platform::CheckPointer(abi())->ReadDataSqlAsync(sql.get(), operation.put()));
        return Platform::AsyncOperation<ResultInfo>(std::move(operation));
    }

    // Closes the connection and releases what the object holds; every other member then throws
    // RO_E_CLOSED. Closing again does nothing. Also run when the last reference goes.
    void Close() const {
        auto closable = Object(*this).as<Platform::abi::IClosable>();
        Platform::CheckHResult(closable->Close());
    }

private:
    template <class F> ResultInfo Call(F&& call) const {
        Platform::CheckPointer(abi());
        Platform::com_ptr<abi::IResultInfo> slot;
        Platform::CheckHResult(call(slot));
        return ResultInfo(std::move(slot));
    }
};

#undef MORVANE_HANDLE
#undef MORVANE_GET
#undef MORVANE_PUT
#undef MORVANE_GET_STRING
#undef MORVANE_PUT_STRING
#undef MORVANE_GET_OBJECT
#undef MORVANE_PUT_OBJECT

}  // namespace MorvaneData::Storage
