// Every kind of value, saved through SaveChanges and read back through ReadData: what the file
// holds is checked by SQLite on a connection of its own (typeof() and the exact bytes through
// hex()), and what a read gives back by its box kind and value.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "MorvaneData/Storage.h"
#include "support/CellText.h"
#include "support/EngineFixture.h"

using namespace MorvaneData::Storage;
using namespace MorvaneTest;
using Platform::box_value;
using Platform::Object;
using Platform::String;

namespace {

// Canonical digits 00112233-4455-6677-8899-aabbccddeeff.
constexpr Platform::Guid kGuid{0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};

// Fills the buffer so that misplaced bytes show. The low byte of i * 131 runs through 256
// different values before it repeats, and i >> 8 alters the pattern from one such block to the
// next: index 1 gives 0x83, index 256 gives 0x01 where index 0 gives 0x00. The whole pattern
// repeats after 65536 bytes, so a shift by exactly that much would go unnoticed.
std::vector<uint8_t> Bytes(size_t length) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>((i * 131) ^ (i >> 8));
    return bytes;
}

// One value with what is expected of it at both ends: in the file, where SQLite is asked, and in
// the box a read returns. The two differ where the engine narrows or converts, as with a UInt8
// that comes back as an Int32 box.
struct Case {
    // Names the case in the trace of a failing check, since the loops run all cases inside one
    // test.
    std::string what;
    // An empty Object stands for null; code that wraps the value has to test for it first.
    Object saved;
    const char16_t* typeName;  // of the member that is saved and read
    std::string storage;       // typeof() of the stored cell
    std::string cell;          // the stored cell exactly (CellText.h)
    std::string read;          // what ReadData gives back, kind and value
};

// Builds a case whose value reads back unchanged, so that only the box kind needs naming. Cases
// where the value itself changes, such as 2^32 read as a Boolean, are written out in full instead.
Case Same(std::string what, Object saved, const char16_t* typeName, std::string storage, std::string cell, std::string readKind) {
    // Has to be put together before the return, which moves cell away. For a UInt8 of 255 it gives
    // the kind "Int32", a space and then the cell text.
    std::string read = readKind + " " + cell;
    return {std::move(what), std::move(saved), typeName, std::move(storage), std::move(cell), std::move(read)};
}

// The cases sit on the edges where the read kind changes. An integer comes back as Int32 when it
// fits 32 signed bits and as Int64 otherwise, whatever integer type was saved or declared: UInt64
// 0 reads as Int32, while 2^31 in an Int32 member reads as Int64. The member type matters for
// Boolean and Guid. 2^32 has 32 zero low bits, so a Boolean read that cut it to 32 bits would give
// false instead of the expected true. An empty blob cannot form a Guid and reads as a byte array.
std::vector<Case> EveryKind() {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
    // The lengths are passed explicitly because a constructor taking only the pointer would stop
    // at the first U+0000, leaving nulStart empty and nulMiddle as "ab". For nulEnd the length 4
    // counts the written U+0000 but not the literal's own terminator.
    const std::u16string nulStart(u"\0abc", 4), nulMiddle(u"ab\0cd", 5), nulEnd(u"abc\0", 4);
    // U+FEFF is the byte order mark and U+FFFE is what it looks like with its bytes swapped; a
    // conversion that honours marks could drop the first or swap the text after the second. In
    // beyond, U+1F30D takes two UTF-16 units, a surrogate pair.
    const std::u16string marked(u"\uFEFFmarked"), swapped(u"\uFFFEswapped"), beyond(u"h\u00E9llo \u4E16\U0001F30D");
    // The large array, 1048576 bytes, is bigger than any SQLite page, so it has to be spread over
    // many of them. The small one holds a zero byte, which would end a value handled as a C
    // string.
    const std::vector<uint8_t> mebibyte = Bytes(1 << 20), small{0x00, 0x01, 0xFF};
    return {
        Same("Boolean true", box_value(true), u"System.Boolean", "integer", IntegerCell(1), "Boolean"),
        Same("Boolean false", box_value(false), u"System.Boolean", "integer", IntegerCell(0), "Boolean"),
        Same("Char16", box_value(u'\u00E9'), u"System.Char", "text", TextCell(u"\u00E9"), "String"),
        Same("Char16 U+0000", box_value(u'\0'), u"System.Char", "text", TextCell(std::u16string(1, u'\0')), "String"),
        Same("UInt8", box_value(uint8_t{255}), u"System.Byte", "integer", IntegerCell(255), "Int32"),
        Same("Int16", box_value(int16_t{-32768}), u"System.Int16", "integer", IntegerCell(-32768), "Int32"),
        Same("UInt16", box_value(uint16_t{65535}), u"System.UInt16", "integer", IntegerCell(65535), "Int32"),
        Same("Int32 min", box_value(std::numeric_limits<int32_t>::min()), u"System.Int32", "integer", IntegerCell(INT32_MIN), "Int32"),
        Same("Int32 max", box_value(std::numeric_limits<int32_t>::max()), u"System.Int32", "integer", IntegerCell(INT32_MAX), "Int32"),
        Same("UInt32 2^31", box_value(uint32_t{1} << 31), u"System.UInt32", "integer", IntegerCell(int64_t{1} << 31), "Int64"),
        Same("UInt32 max", box_value(std::numeric_limits<uint32_t>::max()), u"System.UInt32", "integer", IntegerCell(UINT32_MAX), "Int64"),
        Same("Int64 min", box_value(kMin), u"System.Int64", "integer", IntegerCell(kMin), "Int64"),
        Same("Int64 max", box_value(kMax), u"System.Int64", "integer", IntegerCell(kMax), "Int64"),
        Same("Int64 2^31 into Int32", box_value(int64_t{1} << 31), u"System.Int32", "integer", IntegerCell(int64_t{1} << 31), "Int64"),
        Same("Int64 -2^31-1 into Int32", box_value(-(int64_t{1} << 31) - 1), u"System.Int32", "integer",
             IntegerCell(-(int64_t{1} << 31) - 1), "Int64"),
        Same("Int64 2^32 untyped", box_value(int64_t{1} << 32), u"", "integer", IntegerCell(int64_t{1} << 32), "Int64"),
        {"Int64 2^32 into Boolean", box_value(int64_t{1} << 32), u"System.Boolean", "integer", IntegerCell(int64_t{1} << 32),
         "Boolean " + IntegerCell(1)},
        Same("Int64 that fits into Int32", box_value(int64_t{-7}), u"System.Int32", "integer", IntegerCell(-7), "Int32"),
        Same("UInt64 2^63-1", box_value(uint64_t{kMax}), u"System.UInt64", "integer", IntegerCell(kMax), "Int64"),
        Same("UInt64 0", box_value(uint64_t{0}), u"System.UInt64", "integer", IntegerCell(0), "Int32"),
        Same("Single", box_value(1.5f), u"System.Single", "real", RealCell(1.5), "Double"),
        Same("Single 0.1", box_value(0.1f), u"System.Single", "real", RealCell(static_cast<double>(0.1f)), "Double"),
        Same("Double max", box_value(std::numeric_limits<double>::max()), u"System.Double", "real",
             RealCell(std::numeric_limits<double>::max()), "Double"),
        Same("Double smallest", box_value(std::numeric_limits<double>::denorm_min()), u"System.Double", "real",
             RealCell(std::numeric_limits<double>::denorm_min()), "Double"),
        Same("Double -infinity", box_value(-std::numeric_limits<double>::infinity()), u"System.Double", "real",
             RealCell(-std::numeric_limits<double>::infinity()), "Double"),
        Same("Double 1/3", box_value(1.0 / 3.0), u"System.Double", "real", RealCell(1.0 / 3.0), "Double"),
        // The engine's own behaviour, kept: NaN is stored as NULL, -0.0 reads from a REAL column as 0.0.
        {"Double NaN", box_value(std::nan("")), u"System.Double", "null", "null", "null"},
        Same("Double -0.0", box_value(-0.0), u"System.Double", "real", RealCell(0.0), "Double"),
        Same("DateTime", box_value(Platform::DateTime{132000000000000001}), u"System.DateTime", "integer", IntegerCell(132000000000000001),
             "Int64"),
        Same("TimeSpan", box_value(Platform::TimeSpan{-36000000000}), u"System.TimeSpan", "integer", IntegerCell(-36000000000), "Int64"),
        Same("String empty", box_value(u""), u"System.String", "text", TextCell(u""), "String"),
        Same("String U+0000 first", box_value(nulStart), u"System.String", "text", TextCell(nulStart), "String"),
        Same("String U+0000 inside", box_value(nulMiddle), u"System.String", "text", TextCell(nulMiddle), "String"),
        Same("String U+0000 last", box_value(nulEnd), u"System.String", "text", TextCell(nulEnd), "String"),
        Same("String beyond ASCII", box_value(beyond), u"System.String", "text", TextCell(beyond), "String"),
        Same("String led by U+FEFF", box_value(marked), u"System.String", "text", TextCell(marked), "String"),
        Same("String led by U+FFFE", box_value(swapped), u"System.String", "text", TextCell(swapped), "String"),
        Same("Char16 U+FEFF", box_value(u'\uFEFF'), u"System.Char", "text", TextCell(u"\uFEFF"), "String"),
        {"Guid", box_value(kGuid), u"System.Guid", "blob", "blob:00112233445566778899AABBCCDDEEFF",
         "Guid {00112233-4455-6677-8899-aabbccddeeff}"},
        Same("Guid into a byte array member", box_value(kGuid), u"System.Byte[]", "blob", "blob:00112233445566778899AABBCCDDEEFF",
             "UInt8Array"),
        Same("bytes empty", box_value(std::span<const uint8_t>()), u"System.Byte[]", "blob", BlobCell({}), "UInt8Array"),
        Same("bytes empty into a Guid member", box_value(std::span<const uint8_t>()), u"System.Guid", "blob", BlobCell({}), "UInt8Array"),
        Same("bytes", box_value(std::span<const uint8_t>(small)), u"System.Byte[]", "blob", BlobCell(small), "UInt8Array"),
        Same("bytes 1 MiB", box_value(std::span<const uint8_t>(mebibyte)), u"System.Byte[]", "blob", BlobCell(mebibyte), "UInt8Array"),
        {"null", nullptr, u"System.String", "null", "null", "null"},
    };
}

// A box of the application's own: every getter asks a platform box, but through interfaces
// only, so that a save reads it as any foreign box.
class ForeignBox final : public Platform::impl::Implements<ForeignBox, Platform::abi::IPropertyValue, Platform::abi::IByteArrayValue> {
    using P = Platform::abi::IPropertyValue;
    using HRESULT = Platform::abi::HRESULT;

public:
    // Differs from the names of the platform's boxes, so a refusal text shows whether it was built
    // from the type code or from the class of the box.
    static constexpr const char16_t* RuntimeClassName = u"Test.ForeignBox";
    // Asks for the interface once and holds a counted reference, which keeps the inner box alive
    // as long as this one. An empty Object must not be passed here.
    explicit ForeignBox(const Object& inner) : m_inner(inner.as<P>()) {}

    // The wrapper reports the inner box's type code, so a caller that picks the getter by type
    // reaches the one the inner box can answer.
    HRESULT get_Type(Platform::abi::TypeCode* v) noexcept override { return m_inner->get_Type(v); }
    HRESULT GetBoolean(bool* v) noexcept override { return m_inner->GetBoolean(v); }
    HRESULT GetChar16(char16_t* v) noexcept override { return m_inner->GetChar16(v); }
    HRESULT GetUInt8(uint8_t* v) noexcept override { return m_inner->GetUInt8(v); }
    HRESULT GetInt16(int16_t* v) noexcept override { return m_inner->GetInt16(v); }
    HRESULT GetUInt16(uint16_t* v) noexcept override { return m_inner->GetUInt16(v); }
    HRESULT GetInt32(int32_t* v) noexcept override { return m_inner->GetInt32(v); }
    HRESULT GetUInt32(uint32_t* v) noexcept override { return m_inner->GetUInt32(v); }
    HRESULT GetInt64(int64_t* v) noexcept override { return m_inner->GetInt64(v); }
    HRESULT GetUInt64(uint64_t* v) noexcept override { return m_inner->GetUInt64(v); }
    HRESULT GetSingle(float* v) noexcept override { return m_inner->GetSingle(v); }
    HRESULT GetDouble(double* v) noexcept override { return m_inner->GetDouble(v); }
    HRESULT GetDateTime(Platform::abi::DateTime* v) noexcept override { return m_inner->GetDateTime(v); }
    HRESULT GetTimeSpan(Platform::abi::TimeSpan* v) noexcept override { return m_inner->GetTimeSpan(v); }
    HRESULT GetString(Platform::abi::HSTRING* v) noexcept override { return m_inner->GetString(v); }
    HRESULT GetPoint(Platform::abi::Point* v) noexcept override { return m_inner->GetPoint(v); }
    HRESULT GetSize(Platform::abi::Size* v) noexcept override { return m_inner->GetSize(v); }
    HRESULT GetRect(Platform::abi::Rect* v) noexcept override { return m_inner->GetRect(v); }
    HRESULT GetGuid(Platform::abi::GUID* v) noexcept override { return m_inner->GetGuid(v); }
    // Bytes are offered through a second interface, which a number or string box need not have. It
    // is therefore asked for on each call, and a box without it answers E_NOINTERFACE. The data
    // pointer is the inner box's own, not a copy made here.
    HRESULT GetUInt8Array(uint32_t* length, const uint8_t** data) noexcept override {
        auto array = m_inner.try_as<Platform::abi::IByteArrayValue>();
        return array ? array->GetUInt8Array(length, data) : Platform::abi::E_NOINTERFACE;
    }

private:
    Platform::com_ptr<P> m_inner;
};

// Wraps a non-null box. attach takes over the reference that the new object starts with; adding
// another one here would leave the box with a count that never reaches zero.
Object Foreign(const Object& inner) {
    return Object(Platform::com_ptr<Platform::abi::IInspectable>::attach(Platform::impl::MakeRaw<ForeignBox>(inner)->GetInspectable()));
}

// Gives each test an empty database named "store". Tests save through db and look at the same file
// through a second connection, found with LocalFile("store").
class RoundTrip : public AppDataTest {
protected:
    // The base fixture goes first because the database is created in the local folder, and it is
    // torn down last, after the file has been closed.
    void SetUp() override {
        AppDataTest::SetUp();
        db = Database::Create(u"store", DatabaseLocation::Local);
        // No test here creates its tables; with this set, the first save of a class makes its
        // table.
        db.AutoUpdateSchema(true);
    }
    void TearDown() override {
        db.Close();
        AppDataTest::TearDown();
    }

    // The class of case number i: its own table, an auto-increment key and the member V.
    static MetadataClass ClassFor(size_t i, const char16_t* typeName) {
        // The number in the name gives every case its own table, so each table ends up with a
        // single row and can be queried without a condition. Members are counted from 0 in the
        // order added: Id is 0 and V is 1, the positions used by the tests when they add and read
        // values.
        MetadataClass made(String::FromUtf8("T" + std::to_string(i)));
        made.AddMember(u"System.Int64", u"Id", false, true, false).IsAutoIncrement(true);
        made.AddMember(typeName, u"V", true, false, false);
        return made;
    }

    Database db = nullptr;
};

TEST_F(RoundTrip, EveryKindIsStoredAndReadBackExactly) {
    const std::vector<Case> cases = EveryKind();
    // Kept beside the cases under the same index, because the later read needs the class that the
    // value was saved with.
    std::vector<MetadataClass> classes;
    auto states = Vector<PersistentState>::Make();
    for (size_t i = 0; i < cases.size(); ++i) {
        classes.push_back(ClassFor(i, cases[i].typeName));
        PersistentState state(classes.back());
        // Only position 1 is given. The key at position 0 is left out so that the database assigns
        // it.
        state.AddValue(1, false, cases[i].saved);
        state.Status(PersistentStatus::New);
        states.Append(state);
    }
    // All cases go into one save, so a single refused value would leave nothing to check; hence
    // the test stops here on an error and prints its source.
    ResultInfo saved = db.SaveChanges(states);
    ASSERT_EQ(saved.ErrorCode(), 0) << saved.ErrorSource().ToUtf8();

    // Opened after the save has committed and only for reading, so the checks cannot alter the
    // file or lean on any state of the engine's own connection.
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(LocalFile("store").c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* encoding = nullptr;
    sqlite3_prepare_v2(reader, "pragma encoding", -1, &encoding, nullptr);
    ASSERT_EQ(sqlite3_step(encoding), SQLITE_ROW);
    // hex() shows a text in the file's encoding; the expected bytes are UTF-16LE.
    ASSERT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(encoding, 0)), "UTF-16le");
    // A connection with an unfinalized statement does not close: sqlite3_close would return
    // SQLITE_BUSY at the end of the test.
    sqlite3_finalize(encoding);

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        // hex(V) is a column apart from V because fetching a column as text can convert it in
        // place. Column 2 thus still has its stored type when EngineCell looks at it.
        std::string sql = "select typeof(V), hex(V), V from T" + std::to_string(i);
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(reader, sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
        // typeof() answers with the text "null" for a NULL cell, so the pointer is valid for the
        // null cases too.
        EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), c.storage);
        // For a number, hex() shows the digits of its text form and not the stored bytes: 255
        // gives 323535. Numbers are therefore left to the check of V itself.
        if (c.storage == "text" || c.storage == "blob") {
            // Skips the five characters of the prefix, as in "blob:00112233...". An empty blob's
            // cell is the prefix alone, which leaves an empty string, the same as hex() gives.
            EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)), c.cell.substr(5)) << "hex()";
        }
        EXPECT_EQ(EngineCell(statement, 2), c.cell);
        // Proves that the save made one row and not more.
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
        sqlite3_finalize(statement);

        // The class is passed along because its member type shapes the box: the same 16 bytes read
        // as a Guid or as a byte array depending on it. V is selected second and so stands at
        // position 1.
        ResultInfo read = db.ReadData(String::FromUtf8("select Id, V from T" + std::to_string(i)), classes[i]);
        ASSERT_EQ(read.ErrorCode(), 0) << read.ErrorSource().ToUtf8();
        ASSERT_EQ(read.Data().Size(), 1u);
        EXPECT_EQ(BoxCell(read.Data().GetAt(0).Values().GetAt(1).Value()), c.read);
    }
    sqlite3_close(reader);
}

// A box of another implementation is read through its interfaces and stored as the same kind
// of the platform's would be.
TEST_F(RoundTrip, ForeignBoxesAreStoredAsTheirKind) {
    const std::vector<Case> cases = EveryKind();
    std::vector<MetadataClass> classes;
    auto states = Vector<PersistentState>::Make();
    for (size_t i = 0; i < cases.size(); ++i) {
        classes.push_back(ClassFor(i, cases[i].typeName));
        PersistentState state(classes.back());
        // A null value has no box to wrap and is saved as null in this test as well.
        state.AddValue(1, false, cases[i].saved ? Foreign(cases[i].saved) : nullptr);
        state.Status(PersistentStatus::New);
        states.Append(state);
    }
    ResultInfo saved = db.SaveChanges(states);
    ASSERT_EQ(saved.ErrorCode(), 0) << saved.ErrorSource().ToUtf8();
    RawReader reader(LocalFile("store"));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(reader.get(), ("select V from T" + std::to_string(i)).c_str(), -1, &statement, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
        // The expected cell is the one used for the platform's own boxes, so any difference in how
        // a foreign box is stored shows here. Reading back is not repeated, as it starts from the
        // same cells.
        EXPECT_EQ(EngineCell(statement, 0), cases[i].cell);
        sqlite3_finalize(statement);
    }
    // The refused save comes after the others so that it cannot spoil them. The lambda is called
    // on the spot, only to build the one state of the list. Its class declares V as Boolean, yet
    // the refusal expected below concerns UInt64: the type of the value counts, not that of the
    // member.
    ResultInfo refused = db.SaveChanges(Vector<PersistentState>::Make({[&] {
        PersistentState state(classes[0]);
        state.AddValue(1, false, Foreign(box_value(uint64_t{1} << 63)));
        state.Status(PersistentStatus::New);
        return state;
    }()}));
    // The text names the platform's type although the box calls itself Test.ForeignBox, so a
    // foreign box is refused in the same words as the platform's.
    EXPECT_EQ(refused.ErrorSource().ToUtf8(), "Support for type 'Platform.UInt64' is not implemented yet (TypeCode: UInt64).");
}

// Values the file cannot hold as they are fail the save with the refusal text, and nothing of
// the save stays.
TEST_F(RoundTrip, ValuesTheFileCannotHoldAreRefused) {
    struct Refusal {
        Object value;
        std::string source;
    };
    // 2^63 is the first UInt64 past the largest signed 64-bit integer SQLite stores; EveryKind has
    // 2^63 - 1 as the last one accepted. Point and Size are refused whatever their values.
    const Refusal refusals[] = {
        {box_value(uint64_t{1} << 63), "Support for type 'Platform.UInt64' is not implemented yet (TypeCode: UInt64)."},
        {box_value(std::numeric_limits<uint64_t>::max()), "Support for type 'Platform.UInt64' is not implemented yet (TypeCode: UInt64)."},
        {box_value(Platform::Point{1, 2}), "Support for type 'Platform.Point' is not implemented yet (TypeCode: Point)."},
        {box_value(Platform::Size{1, 2}), "Support for type 'Platform.Size' is not implemented yet (TypeCode: Size)."},
    };
    // One class, and so one table, serves all refusals. A row left by any of them would also upset
    // the counts after it.
    MetadataClass kept = ClassFor(0, u"System.UInt64");
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.source);
        PersistentState first(kept), refused(kept);
        // An acceptable row placed ahead of the refused one. Without it, a count of zero would
        // only show that the bad row was not written, not that earlier work of the same save was
        // undone.
        first.AddValue(1, false, box_value(uint64_t{1}));
        first.Status(PersistentStatus::New);
        refused.AddValue(1, false, r.value);
        refused.Status(PersistentStatus::New);
        ResultInfo result = db.SaveChanges(Vector<PersistentState>::Make({first, refused}));
        EXPECT_EQ(result.ErrorCode(), 1);
        EXPECT_EQ(result.ErrorSource().ToUtf8(), r.source);
        // The refusal text is carried by ErrorSource alone; ErrorMessage stays empty for it.
        EXPECT_TRUE(result.ErrorMessage().empty());
        // count(*) returns one row even for an empty table, so the size check fails only if the
        // query itself does. T0 must exist here, which means the table made for a refused save
        // outlives it.
        ResultInfo rows = db.ReadData(u"select count(*) as N from T0");
        ASSERT_EQ(rows.Data().Size(), 1u);
        EXPECT_EQ(BoxCell(rows.Data().GetAt(0).Values().GetAt(0).Value()), "Int32 integer:0");
    }
}

// Rows read back and saved again with a box of another implementation at any place: before the
// key, as the key, as the version. Each is read the long way, from wherever in the row it
// stands, and written as a box of the platform's would be.
TEST_F(RoundTrip, UpdatesAndDeletesTakeForeignBoxesAnywhereInTheRow) {
    // Id, Name and Version stand at positions 0, 1 and 2, which the indexes below rely on. Version
    // is the row version: the expected rows show it raised by one on each update.
    MetadataClass item(u"Item");
    item.AddMember(u"System.Int64", u"Id", false, true, false).IsAutoIncrement(true);
    item.AddMember(u"System.String", u"Name", true, false, false);
    item.AddMember(u"System.Int32", u"Version", false, false, true);
    auto made = Vector<PersistentState>::Make();
    for (const char16_t* name : {u"first", u"second", u"third"}) {
        PersistentState state(item);
        state.AddValue(1, false, box_value(String(name)));
        // Starting at 7 rather than 0 or 1 makes the later 8 recognisable as the stored version
        // plus one.
        state.AddValue(2, false, box_value(int32_t{7}));
        state.Status(PersistentStatus::New);
        made.Append(state);
    }
    ASSERT_EQ(db.SaveChanges(made).ErrorCode(), 0);
    // Ordering by the assigned key makes row 0 "first", row 1 "second" and row 2 "third".
    ResultInfo read = db.ReadData(u"select * from Item order by Id", item);
    ASSERT_EQ(read.Data().Size(), 3u);
    Vector<PersistentState> rows = read.Data();
    // The value returned refers to the one held by the row, so setting it through this helper
    // changes what the save will see.
    auto valueOf = [&](uint32_t row, uint32_t position) { return rows.GetAt(row).Values().GetAt(position); };
    valueOf(0, 1).Value(Foreign(box_value(String(u"renamed"))));
    rows.GetAt(0).Status(PersistentStatus::Modified);
    // The version keeps its number and changes only its box. It must still match the stored 7, or
    // the update would count as a conflict.
    valueOf(1, 2).Value(Foreign(valueOf(1, 2).Value()));
    rows.GetAt(1).Status(PersistentStatus::Modified);
    // The key, too, is only wrapped anew, and the delete has to find the third row by it.
    valueOf(2, 0).Value(Foreign(valueOf(2, 0).Value()));
    rows.GetAt(2).Status(PersistentStatus::Deleted);

    ResultInfo saved = db.SaveChanges(rows);
    ASSERT_EQ(saved.ErrorCode(), 0) << saved.ErrorSource().ToUtf8();
    // Both updated rows went from version 7 to 8, the second with its name untouched, and the
    // third is gone.
    EXPECT_EQ(RawReader(LocalFile("store")).Rows("select Name, Version from Item order by Id"),
              (std::vector<std::vector<std::string>>{{"t:renamed", "i:8"}, {"t:second", "i:8"}}));
}

}  // namespace
