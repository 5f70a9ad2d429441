// Files shared with Python's sqlite3 module, both ways: every cell the library reads from a
// file Python wrote equals what Python reads from it, and every cell the library writes Python
// reads back equal. The Python side is tests/engine/interop/sqlite_peer.py.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "MorvaneData/Storage.h"
#include "support/CellText.h"
#include "support/EngineFixture.h"
#include "support/TempFolder.h"

using namespace MorvaneData::Storage;
using namespace MorvaneTest;
using Platform::box_value;
using Platform::Object;
using Platform::String;

namespace {

// Passes SQLite files between the library and a Python script and compares their cells as text.
// One test has the script write a file and sets the library's reading of it against the script's
// own dump; the other saves rows through the library and sets the script's dump against cells
// computed from the same constants. RunPeer starts the script and returns what it prints, and Dump
// brings the library's rows into the same line format. Where the shell finds no python3, the
// fixture skips the tests.
bool HavePython() { return std::system("command -v python3 >/dev/null 2>&1") == 0; }

// What the peer prints for its arguments; a failed run fails the test.
std::string RunPeer(const std::string& arguments) {
    // The single quotes keep a script path with spaces together as one shell argument; callers
    // quote their file paths the same way.
    std::string command = std::string("python3 '") + SQLITE_PEER_SCRIPT + "' " + arguments;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return {};
    }
    std::string output;
    std::array<char, 65536> buffer;
    // Output is read to its end before pclose, so the script is never cut off while writing. One
    // line can exceed the buffer: a blob of 70000 bytes prints as 140000 hex digits.
    size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) output.append(buffer.data(), got);
    // release() takes the stream from the smart pointer so that pclose runs once and its exit
    // status can be checked; the deleter would discard it.
    EXPECT_EQ(pclose(pipe.release()), 0) << command;
    return output;
}

// Every cell of the rows in the peer's dump format, kinds dropped.
std::string Dump(const Vector<PersistentState>& rows) {
    // Each cell becomes one line of row, column and content, so a null in the third column of the
    // first row is "0 2 null".
    std::string out;
    for (uint32_t r = 0; r < rows.Size(); ++r) {
        Vector<PersistentValue> values = rows.GetAt(r).Values();
        for (uint32_t c = 0; c < values.Size(); ++c)
            out += std::to_string(r) + " " + std::to_string(c) + " " + WithoutKind(BoxCell(values.GetAt(c).Value())) + "\n";
    }
    return out;
}

class Interop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HavePython()) GTEST_SKIP() << "no python3 on this machine";
    }
    std::string Path(const std::string& name) const { return m_folder / (name + ".db3"); }

    TempFolder m_folder;
};

TEST_F(Interop, CellsOfAFilePythonWroteReadAsPythonReadsThem) {
    std::string path = Path("python");
    RunPeer("write '" + path + "'");
    std::string expected = RunPeer("dump '" + path + "' Mixed");
    // Without this, a script that printed nothing would agree with a library that read nothing.
    ASSERT_FALSE(expected.empty());

    Database db = Database::Create(String::FromUtf8(path), DatabaseLocation::FullPath);
    ResultInfo read = db.ReadData(u"select * from Mixed order by rowid");
    ASSERT_EQ(read.ErrorCode(), 0) << read.ErrorSource().ToUtf8() << " " << read.ErrorMessage().ToUtf8();
    EXPECT_EQ(Dump(read.Data()), expected);

    // Typed members read the same cells: only the kinds of boxes differ.
    MetadataClass mixed(u"Mixed");
    // All five members are declared Int32 whatever their cells hold. The expected text stays the
    // same, so a declared type must not narrow or drop a value that does not fit it.
    for (const char16_t* name : {u"I", u"R", u"T", u"B", u"A"}) mixed.AddMember(u"System.Int32", name, true, false, false);
    ResultInfo typed = db.ReadData(u"select * from Mixed order by rowid", mixed);
    ASSERT_EQ(typed.ErrorCode(), 0);
    EXPECT_EQ(Dump(typed.Data()), expected);
    db.Close();
}

TEST_F(Interop, CellsTheLibraryWroteReadInPythonAsWritten) {
    // The expected blob lists the digits in reading order, so the first three fields must be
    // stored high byte first: 0x00112233 as 00 11 22 33.
    constexpr Platform::Guid guid{0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
    // The explicit length 3 keeps the text after the NUL. The other two hold a character that
    // needs a surrogate pair and a leading U+FEFF that must not be stripped as a byte order mark.
    const std::u16string nul(u"a\0b", 3), beyond(u"h\u00E9llo \U0001F30D"), marked(u"\uFEFFx");
    std::vector<uint8_t> bytes(70000);
    // A period of 251 does not divide any power of two, so a block repeated or misplaced at such a
    // size changes the bytes.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i % 251);
    struct Row {
        Object i, r, t, b;
        std::vector<std::string> cells;  // of I, R, T, B as Python reads them
    };
    // The rows hold the ends of the integer and real ranges, values just past 32 bits, and an
    // empty blob and a null, which must stay distinct. 1.5f is exact in binary, so widening it to
    // double changes nothing.
    const Row rows[] = {
        {box_value(std::numeric_limits<int64_t>::max()),
         box_value(std::numeric_limits<double>::max()),
         box_value(nul),
         box_value(std::span<const uint8_t>(bytes)),
         {IntegerCell(std::numeric_limits<int64_t>::max()), RealCell(std::numeric_limits<double>::max()), TextCell(nul), BlobCell(bytes)}},
        {box_value(std::numeric_limits<int64_t>::min()),
         box_value(std::numeric_limits<double>::denorm_min()),
         box_value(beyond),
         box_value(guid),
         {IntegerCell(std::numeric_limits<int64_t>::min()), RealCell(std::numeric_limits<double>::denorm_min()), TextCell(beyond),
          "blob:00112233445566778899AABBCCDDEEFF"}},
        {box_value(uint32_t{4294967295u}),
         box_value(1.5f),
         box_value(marked),
         box_value(std::span<const uint8_t>()),
         {IntegerCell(4294967295), RealCell(1.5), TextCell(marked), BlobCell({})}},
        {box_value(int64_t{1} << 32),
         box_value(-std::numeric_limits<double>::infinity()),
         box_value(u""),
         nullptr,
         {IntegerCell(int64_t{1} << 32), RealCell(-std::numeric_limits<double>::infinity()), TextCell(u""), "null"}},
    };
    std::string path = Path("library");
    MetadataClass written(u"Written");
    written.AddMember(u"System.Int64", u"Id", false, true, false).IsAutoIncrement(true);
    written.AddMember(u"System.Int64", u"I", true, false, false);
    written.AddMember(u"System.Double", u"R", true, false, false);
    written.AddMember(u"System.String", u"T", true, false, false);
    written.AddMember(u"System.Byte[]", u"B", true, false, false);
    Database db = Database::Create(String::FromUtf8(path), DatabaseLocation::FullPath);
    // Nothing here calls UpdateSchema, so the save itself has to create the table.
    db.AutoUpdateSchema(true);
    auto states = Vector<PersistentState>::Make();
    std::string expected;
    for (size_t n = 0; n < std::size(rows); ++n) {
        PersistentState state(written);
        // The count of values already added gives the next member: 1 for I, then 2, 3 and 4.
        // Member 0, the key, is left out for the insert to assign.
        for (const Object& value : {rows[n].i, rows[n].r, rows[n].t, rows[n].b}) state.AddValue(state.Values().Size() + 1, false, value);
        state.Status(PersistentStatus::New);
        states.Append(state);
        std::string r = std::to_string(n) + " ";
        // Keys in the new table start at 1, so row 0 has key 1.
        expected += r + "0 " + IntegerCell(static_cast<int64_t>(n + 1)) + "\n";  // the key the insert gave
        for (size_t c = 0; c < rows[n].cells.size(); ++c) expected += r + std::to_string(c + 1) + " " + rows[n].cells[c] + "\n";
    }
    ResultInfo saved = db.SaveChanges(states);
    ASSERT_EQ(saved.ErrorCode(), 0) << saved.ErrorSource().ToUtf8();
    db.Close();
    EXPECT_EQ(RunPeer("dump '" + path + "' Written"), expected);
}

}  // namespace
