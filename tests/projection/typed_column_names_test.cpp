// Column names as SQLite compares them: equal but for the case of ASCII letters is one column,
// so a Table whose fields name one column that way is refused; names that differ in any other
// way (non-ASCII case, accents, letters that fold to several) are columns of their own.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "MorvaneData/Typed.h"
#include "support/EngineFixture.h"

namespace {

using namespace MorvaneData::Storage;
namespace pabi = Platform::abi;

struct Pair {
    int64_t Id = 0;
    std::string A;
    std::string B;
    std::string C;

    bool operator==(const Pair&) const = default;
};

class TypedColumnNames : public MorvaneTest::AppDataTest {
protected:
    void SetUp() override {
        AppDataTest::SetUp();
        db = Database::Create(u"names", DatabaseLocation::Local);
        db.AutoUpdateSchema(true);
    }
    void TearDown() override {
        db.Close();
        AppDataTest::TearDown();
    }

    Database db{nullptr};
};

TEST_F(TypedColumnNames, FieldsWhoseNamesDifferOnlyInAsciiCaseAreRefusedNamingBoth) {
    const struct {
        const char16_t *a, *b, *c;
        std::string refused;
    } cases[] = {
        {u"Name", u"name", u"Other", R"(Table Pair: fields "Name" and "name" name one column (column names ignore ASCII case))"},
        {u"Name", u"Other", u"NAME", R"(Table Pair: fields "Name" and "NAME" name one column (column names ignore ASCII case))"},
        {u"Other", u"id", u"x", R"(Table Pair: fields "Id" and "id" name one column (column names ignore ASCII case))"},
        {u"caf\u00e9_Z9", u"CAF\u00e9_z9", u"x",
         "Table Pair: fields \"caf\u00e9_Z9\" and \"CAF\u00e9_z9\" name one column (column names ignore ASCII case)"},
        {u"A", u"A", u"x", R"(Table Pair: two fields are named "A")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refused);
        try {
            Table<Pair> table(u"Pair", AutoKey(&Pair::Id, u"Id"), Column(&Pair::A, c.a), Column(&Pair::B, c.b), Column(&Pair::C, c.c));
            ADD_FAILURE() << "the table was made";
        } catch (const Platform::HResultError& error) {
            EXPECT_EQ(static_cast<uint32_t>(error.code()), static_cast<uint32_t>(pabi::E_INVALIDARG));
            EXPECT_EQ(error.message().ToUtf8(), c.refused);
        }
    }
}

// Each pair is two columns to SQLite, written and read each with its own value.
TEST_F(TypedColumnNames, NamesThatDifferBeyondAsciiCaseAreColumnsOfTheirOwn) {
    const struct {
        const char16_t *a, *b;
    } pairs[] = {
        {u"\u0131", u"I"},             // dotless i, capital I
        {u"\u0130", u"i"},             // dotted capital I, i
        {u"\u00df", u"SS"},            // sharp s, SS
        {u"\u03c2", u"\u03c3"},        // final and medial sigma
        {u"\u00e9", u"e"},             // an accent
        {u"\u00c4", u"\u00e4"},        // Unicode case beyond ASCII
        {u"\u212a", u"k"},             // the Kelvin sign
        {u"stra\u00dfe", u"STRASSE"},  // in a word
    };
    for (size_t i = 0; i < std::size(pairs); ++i) {
        const std::string table = "Pair" + std::to_string(i);
        const std::string a = String(pairs[i].a).ToUtf8(), b = String(pairs[i].b).ToUtf8();
        SCOPED_TRACE(a + " / " + b);
        Table<Pair> pair(String::FromUtf8(table), AutoKey(&Pair::Id, u"Id"), Column(&Pair::A, pairs[i].a), Column(&Pair::B, pairs[i].b),
                         Column(&Pair::C, u"C"));
        std::vector<Pair> rows{{0, "first", "second", "third"}};
        ResultInfo saved = pair.Insert(db, rows);
        ASSERT_FALSE(saved.HasError()) << saved.ErrorSource().ToUtf8() << " " << saved.ErrorMessage().ToUtf8();
        MorvaneTest::RawReader reader(LocalFile("names"));
        EXPECT_EQ(reader.Rows("select name from pragma_table_info('" + table + "') order by cid"),
                  (std::vector<std::vector<std::string>>{{"t:Id"}, {"t:" + a}, {"t:" + b}, {"t:C"}}));
        EXPECT_EQ(reader.Rows("select * from " + table),
                  (std::vector<std::vector<std::string>>{{"i:1", "t:first", "t:second", "t:third"}}));
        auto [info, read] = pair.Read(db, String::FromUtf8("select * from " + table));
        ASSERT_FALSE(info.HasError()) << info.ErrorSource().ToUtf8();
        EXPECT_EQ(read, (std::vector<Pair>{{1, "first", "second", "third"}}));
    }
}

}  // namespace
