/*
 * Checks how class and member names become SQL text, first against exact expected strings, then by
 * running the generated statements in an in-memory SQLite. One table of awkward names feeds both:
 * HostileNameText compares spellings, while HostileNamesInSqlite puts each name into a StoredClass
 * as table, key or concurrency check. StatementMeaning takes that class through create, insert,
 * update, delete and add column on one database, comparing the table with the rows it expects
 * after each change of data. Names with a NUL or an unpaired surrogate take another path: their
 * quoted form holds U+0000, and SQLite has to refuse the statement.
 */
#include "base/Surrogates.h"
#include "metadata/SqlNames.h"
#include "metadata/StatementText.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace MorvaneData::Storage::impl {
namespace {

using namespace std::string_literals;

struct HostileName {
    // Becomes part of the test's name, where GoogleTest accepts only ASCII letters, digits and
    // underscores, so the hostile name itself could not serve.
    const char* label;
    std::u16string name;
    // Brackets are the usual form. A name holding ] gets double quotes instead, because SQLite has
    // no escape for ] inside brackets, and its own double quotes are doubled: a"]b becomes
    // "a""]b". An unpaired surrogate turns into U+0000, which ends the statement inside the open
    // quote.
    std::u16string quoted;
    // The first spelling in a statement, so without a suffix. A unit that cannot stand in a
    // parameter becomes _ and four hex digits: the minus in a-b is 002D, giving @a_002Db. An empty
    // name gives @_ because a bare @ is no parameter.
    std::u16string parameter;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the label in failures
// instead of the raw bytes of the struct.
void PrintTo(const HostileName& hostile, std::ostream* out) { *out << hostile.label; }

const std::vector<HostileName>& HostileNames() {
    // A function-local static is built on the first call, even when that call comes from
    // INSTANTIATE_TEST_SUITE_P during static initialization. Literals containing \0 need the s
    // suffix: without it the string would end at the NUL, leaving only "a" of a\0b.
    static const std::vector<HostileName> names = {
        {"ClosingBracket", u"]", u"\"]\"", u"@_005D"},
        {"SingleQuote", u"'", u"[']", u"@_0027"},
        {"DoubleQuote", u"\"", u"[\"]", u"@_0022"},
        {"Space", u"First Name", u"[First Name]", u"@First_0020Name"},
        {"Minus", u"a-b", u"[a-b]", u"@a_002Db"},
        {"BracketsInside", u"Price [EUR]", u"\"Price [EUR]\"", u"@Price_0020_005BEUR_005D"},
        {"WhereClause", u"x WHERE 1=1 --", u"[x WHERE 1=1 --]", u"@x_0020WHERE_00201_003D1_0020_002D_002D"},
        {"BracketBreakout", u"a] = 1; --", u"\"a] = 1; --\"", u"@a_005D_0020_003D_00201_003B_0020_002D_002D"},
        {"BracketBreakoutX", u"x] = 1; --", u"\"x] = 1; --\"", u"@x_005D_0020_003D_00201_003B_0020_002D_002D"},
        {"QuoteBreakout", u"a\"]b", u"\"a\"\"]b\"", u"@a_0022_005Db"},
        {"QuoteInside", u"a'b", u"[a'b]", u"@a_0027b"},
        {"Semicolon", u";", u"[;]", u"@_003B"},
        {"SpellsLikeMinus", u"a_002Db", u"[a_002Db]", u"@a_002Db"},
        {"SpellsLikeOldKey", u"IdOld", u"[IdOld]", u"@IdOld"},
        {"Dollar", u"a$b", u"[a$b]", u"@a$b"},
        {"Empty", u"", u"[]", u"@_"},
        {"NulInside", u"a\0b"s, u"[a\0b]"s, u"@a_0000b"},
        {"LoneHighSurrogateAtEnd", u"x\xD800", u"[x\0]"s, u"@x_D800"},
        {"LoneLowSurrogateFirst", u"\xDC00y", u"[\0y]"s, u"@_DC00y"},
        {"NonAscii", u"Größe", u"[Größe]", u"@Größe"},
        {"SurrogatePair", u"\U0001F600", u"[\U0001F600]", u"@\U0001F600"},
    };
    return names;
}

// Labels must be unique within the table, since GoogleTest rejects two parameters of a suite with
// the same name.
auto HostileLabel = [](const auto& info) { return std::string(info.param.label); };

class HostileNameText : public ::testing::TestWithParam<HostileName> {};

TEST_P(HostileNameText, QuoteAndSpellExactly) {
    const HostileName& hostile = GetParam();
    // A new object for each name, so that no earlier spelling can force a suffix such as _2.
    ParameterNames parameters;
    EXPECT_EQ(QuoteIdentifier(hostile.name), hostile.quoted);
    EXPECT_EQ(parameters.Spell(hostile.name), hostile.parameter);
}

// The result carries no outer quotes, and only the single quote needs doubling, so ] and " pass
// unchanged. In the last case the lone D800 becomes U+0000 while the quote behind it is still
// doubled.
TEST(SqlNames, LiteralBodyDoublesQuotesAndCutsLoneSurrogates) {
    EXPECT_EQ(QuoteStringLiteralBody(u"Person"), u"Person");
    EXPECT_EQ(QuoteStringLiteralBody(u"a'b''"), u"a''b''''");
    EXPECT_EQ(QuoteStringLiteralBody(u"]\""), u"]\"");
    EXPECT_EQ(QuoteStringLiteralBody(u"x\xD800'"), u"x\0''"s);
}

// The one surrogate check, which quoting uses per unit and opening a path over the whole text.
TEST(Surrogates, WellFormedTextHasEverySurrogateInAPair) {
    // D7FF and E000 are the units just outside the surrogate range and count as plain text. A high
    // surrogate must be followed directly by a low one: in D800 D800 DC00 the last two pair up,
    // but the first is left alone.
    const struct {
        std::u16string text;
        bool wellFormed;
    } cases[] = {
        {u"", true},
        {u"plain \xD7FF\xE000", true},
        {u"a\xD83D\xDE00!", true},
        {u"x\xD800", false},
        {u"\xD800y", false},
        {u"\xDC00y", false},
        {u"\xDC00\xD800", false},
        {u"\xD800\xD800\xDC00", false},
        {u"\xD800\xDC00\xDC00", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsWellFormedUtf16(c.text), c.wellFormed) << testing::PrintToString(c.text);
    }
}

// Names are compared after spelling, not before: Id with the suffix Old meets the member IdOld,
// and a-b meets a_002Db. The later one gets _2. A name already ending in _2 can meet such a
// result, so a_002Db_2 becomes @a_002Db_2_2.
TEST(SqlNames, OneStatementNeverHandsOutTheSameParameterTwice) {
    ParameterNames parameters;
    EXPECT_EQ(parameters.Spell(u"IdOld"), u"@IdOld");
    EXPECT_EQ(parameters.Spell(u"Id", u"Old"), u"@IdOld_2");
    EXPECT_EQ(parameters.Spell(u"a-b"), u"@a_002Db");
    EXPECT_EQ(parameters.Spell(u"a_002Db"), u"@a_002Db_2");
    EXPECT_EQ(parameters.Spell(u"a_002Db_2"), u"@a_002Db_2_2");
    EXPECT_EQ(parameters.Spell(u""), u"@_");
    EXPECT_EQ(parameters.Spell(u"_"), u"@__2");
    EXPECT_EQ(parameters.Spell(u"Id"), u"@Id");
    EXPECT_EQ(parameters.Spell(u"Id"), u"@Id_2");

    // Uniqueness is kept per object, so a new statement needs a new ParameterNames and starts
    // again without suffixes.
    ParameterNames another;
    EXPECT_EQ(another.Spell(u"Id", u"Old"), u"@IdOld");
}

// --- The generated statements against a real SQLite ------------------------------------

struct CloseDatabase {
    // sqlite3_close refuses to close while statements are open, so a Statement must be destroyed
    // before its Database. Locals get this by declaring the database first.
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

Database OpenMemoryDatabase() {
    // Each open of :memory: yields a separate, empty database, so tests cannot see each other's
    // tables.
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    return Database(db);
}

// Catches both a NUL in the name itself and an unpaired surrogate, which quoting has turned into
// U+0000.
bool HoldsNul(const std::u16string& text) { return text.find(u'\0') != std::u16string::npos; }

// A text holding U+0000 must stop inside its open quote and be refused by the tokenizer; any
// other text must prepare as exactly one statement. Returns null when it was refused.
Statement PrepareOrExpectRefusal(sqlite3* db, const std::u16string& text) {
    sqlite3_stmt* raw = nullptr;
    const void* tail = nullptr;
    // Length -1 makes SQLite read up to the first U+0000, which is what cuts the text. Passing the
    // real length would change what is tested.
    const int result = sqlite3_prepare16_v2(db, text.c_str(), -1, &raw, &tail);
    Statement statement(raw);
    if (HoldsNul(text)) {
        EXPECT_NE(result, SQLITE_OK);
        // Any other error, such as a missing table, would also refuse the text without showing
        // that the open quote stopped it.
        EXPECT_NE(std::string(sqlite3_errmsg(db)).find("unrecognized token"), std::string::npos) << sqlite3_errmsg(db);
        return nullptr;
    }
    EXPECT_EQ(result, SQLITE_OK) << sqlite3_errmsg(db);
    // The tail points behind the first statement. If a name such as "x] = 1; --" broke out of its
    // quotes, the tail would stop at the semicolon instead of the end of the text.
    EXPECT_EQ(tail, static_cast<const void*>(text.c_str() + text.size()));
    return statement;
}

// A failed ASSERT leaves only this function, so the caller goes on and its later checks may fail
// as well.
void Run(sqlite3* db, sqlite3_stmt* statement) { ASSERT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db); }

// The test's own quoting, independent of the code under test.
std::u16string DoubleQuoted(std::u16string_view name) {
    std::u16string quoted = u"\"";
    for (char16_t unit : name) {
        quoted += unit;
        if (unit == u'"') {
            quoted += unit;
        }
    }
    return quoted + u"\"";
}

std::u16string ColumnText(sqlite3_stmt* statement, int column) {
    const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(statement, column));
    // The byte count is asked for after the UTF-16 text, so it refers to that form; two bytes make
    // one unit.
    return std::u16string(text, static_cast<std::size_t>(sqlite3_column_bytes16(statement, column)) / 2);
}

// SQLite gives parameters of the same name one shared index, so a clash lowers the count, and two
// values could no longer be bound separately. Indexes start at 1.
void ExpectDistinctParameters(sqlite3_stmt* statement, int expectedCount) {
    ASSERT_EQ(sqlite3_bind_parameter_count(statement), expectedCount);
    std::set<std::string> names;
    for (int index = 1; index <= expectedCount; ++index) {
        const char* name = sqlite3_bind_parameter_name(statement, index);
        ASSERT_NE(name, nullptr);
        names.insert(name);
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(expectedCount));
}

// A stored class that owns its names, with the rows the test expects in its table.
class StoredClass {
public:
    explicit StoredClass(std::u16string table) : table_(std::move(table)) {}

    // Overwrites facts.name, so callers leave it unset. The order of the calls is the column order
    // that the checks rely on.
    StoredClass& Add(std::u16string name, MemberFacts facts) {
        facts.name = names_.emplace_back(std::move(name));
        members_.push_back(facts);
        return *this;
    }

    const std::u16string& Table() const { return table_; }
    const std::vector<MemberFacts>& Members() const { return members_; }

    std::vector<std::u16string> ColumnNames() const {
        std::vector<std::u16string> names;
        for (const MemberFacts& member : members_) {
            names.emplace_back(member.name);
        }
        return names;
    }

private:
    std::u16string table_;
    // A deque leaves existing elements in place when it grows at the end, so the names that
    // members_ refers to stay valid. A vector would move them.
    std::deque<std::u16string> names_;
    std::vector<MemberFacts> members_;
};

using Row = std::vector<std::int64_t>;

// The steps build on each other: Insert leaves two rows, Update changes the first, Delete removes
// the second, and AddColumn then alters a table that still holds a row.
class StatementMeaning {
public:
    explicit StatementMeaning(const StoredClass& stored) : stored_(stored), db_(OpenMemoryDatabase()) {}

    // Every statement either is refused or does what it says, checked by its effect.
    void Check(const MemberFacts& addedColumn) {
        Statement create = PrepareOrExpectRefusal(db_.get(), CreateTableText(stored_.Table(), Members()));
        // A null here normally means the name was cut. With no table created, the remaining
        // statements can be tested only for refusal.
        if (!create) {
            ExpectRefusedWhereCut(addedColumn);
            return;
        }
        Run(db_.get(), create.get());
        ExpectColumns(stored_.ColumnNames());
        Insert();
        Update();
        Delete();
        AddColumn(addedColumn);
    }

private:
    std::span<const MemberFacts> Members() const { return stored_.Members(); }

    // A stand-in table under a clean table name lets each statement get past the table
    // lookup, so a refusal shows the cut itself.
    void ExpectRefusedWhereCut(const MemberFacts& addedColumn) {
        const std::u16string& table = stored_.Table();
        if (!HoldsNul(TableInfoText(table))) {
            Statement standIn = PrepareOrExpectRefusal(db_.get(), u"CREATE TABLE " + DoubleQuoted(table) + u" (Id INTEGER)");
            ASSERT_TRUE(standIn);
            Run(db_.get(), standIn.get());
        }
        for (const std::u16string& text : {TableInfoText(table), InsertText(table, Members()), UpdateText(table, Members()),
                                           DeleteText(table, Members()), AddColumnText(AddColumnHead(table), addedColumn)}) {
            // A clean text is skipped, as it has no cut to show. With a hostile concurrency check,
            // for example, the delete goes by the key alone and never mentions the hostile name.
            if (HoldsNul(text)) {
                PrepareOrExpectRefusal(db_.get(), text);
            }
        }
    }

    void ExpectColumns(const std::vector<std::u16string>& expected) {
        Statement info = PrepareOrExpectRefusal(db_.get(), TableInfoText(stored_.Table()));
        ASSERT_TRUE(info);
        std::vector<std::u16string> listed;
        while (sqlite3_step(info.get()) == SQLITE_ROW) {
            // Column 1 of the table info is the column's name as SQLite stored it, after undoing
            // the quotes.
            listed.push_back(ColumnText(info.get(), 1));
        }
        EXPECT_EQ(listed, expected);
    }

    void Insert() {
        Statement insert = PrepareOrExpectRefusal(db_.get(), InsertText(stored_.Table(), Members()));
        ASSERT_TRUE(insert);
        int inserted = 0;
        for (const MemberFacts& member : Members()) {
            inserted += member.isAutoIncrement ? 0 : 1;
        }
        // An auto-increment key must have no parameter, because SQLite assigns its value.
        ExpectDistinctParameters(insert.get(), inserted);
        for (std::int64_t rowNumber = 1; rowNumber <= 2; ++rowNumber) {
            Row row;
            int position = 0;
            // Values differ by row and column, so a swapped binding shows. With an auto-increment
            // Id, Name and Version, the rows are {1, 101, 102} and {2, 201, 202}.
            for (std::size_t index = 0; index < Members().size(); ++index) {
                // The auto-increment key of an empty table numbers the rows 1, 2, ...
                const std::int64_t value = Members()[index].isAutoIncrement ? rowNumber
                                                                            : rowNumber * 100 + static_cast<std::int64_t>(index);
                if (!Members()[index].isAutoIncrement) {
                    sqlite3_bind_int64(insert.get(), ++position, value);
                }
                row.push_back(value);
            }
            Run(db_.get(), insert.get());
            // Without the reset, SQLite would reject the bindings for the next row.
            sqlite3_reset(insert.get());
            rows_.push_back(row);
        }
        ExpectRows();
    }

    void Update() {
        Statement update = PrepareOrExpectRefusal(db_.get(), UpdateText(stored_.Table(), Members()));
        ASSERT_TRUE(update);
        Row& first = rows_.front();
        // The old values stay in first until the statement has run, since the WHERE clause needs
        // them.
        Row changed = first;
        int position = 0;
        for (std::size_t index = 0; index < Members().size(); ++index) {
            if (!Members()[index].isPrimaryKey) {
                changed[index] = 9000 + static_cast<std::int64_t>(index);
                sqlite3_bind_int64(update.get(), ++position, changed[index]);
            }
        }
        // Old values follow all new ones. For Id, Name and Version the bindings are 9001, 9002,
        // then 1 and 102: a concurrency check is bound twice and so needs two parameters.
        for (std::size_t index = 0; index < Members().size(); ++index) {
            if (Members()[index].isPrimaryKey || Members()[index].isConcurrencyCheck) {
                sqlite3_bind_int64(update.get(), ++position, first[index]);
            }
        }
        ExpectDistinctParameters(update.get(), position);
        Run(db_.get(), update.get());
        // Zero would mean that the condition missed the row, two that it no longer restricts the
        // update.
        EXPECT_EQ(sqlite3_changes(db_.get()), 1);
        first = changed;
        ExpectRows();
    }

    void Delete() {
        Statement remove = PrepareOrExpectRefusal(db_.get(), DeleteText(stored_.Table(), Members()));
        ASSERT_TRUE(remove);
        int position = 0;
        for (std::size_t index = 0; index < Members().size(); ++index) {
            // Only keys are bound here; a concurrency check takes no part in the delete. The last
            // row is used because Update left it unchanged.
            if (Members()[index].isPrimaryKey) {
                sqlite3_bind_int64(remove.get(), ++position, rows_.back()[index]);
            }
        }
        ExpectDistinctParameters(remove.get(), position);
        Run(db_.get(), remove.get());
        EXPECT_EQ(sqlite3_changes(db_.get()), 1);
        rows_.pop_back();
        ExpectRows();
    }

    void AddColumn(const MemberFacts& addedColumn) {
        const std::u16string text = AddColumnText(AddColumnHead(stored_.Table()), addedColumn);
        Statement add = PrepareOrExpectRefusal(db_.get(), text);
        if (!add) {
            return;
        }
        Run(db_.get(), add.get());
        std::vector<std::u16string> expected = stored_.ColumnNames();
        expected.emplace_back(addedColumn.name);
        ExpectColumns(expected);
    }

    void ExpectRows() {
        std::u16string columns;
        for (const MemberFacts& member : Members()) {
            columns += (columns.empty() ? u"" : u",") + DoubleQuoted(member.name);
        }
        // Both tested rows keep their rowid order: an integer key is the rowid itself and grows
        // from row to row, and Update never changes it.
        const std::u16string select = u"SELECT " + columns + u" FROM " + DoubleQuoted(stored_.Table()) + u" ORDER BY rowid";
        Statement read = PrepareOrExpectRefusal(db_.get(), select);
        ASSERT_TRUE(read);
        std::vector<Row> stored;
        while (sqlite3_step(read.get()) == SQLITE_ROW) {
            Row row;
            for (int column = 0; column < sqlite3_column_count(read.get()); ++column) {
                // A VARCHAR column stores the bound 101 as text; reading it as an integer converts
                // it back for the comparison.
                row.push_back(sqlite3_column_int64(read.get(), column));
            }
            stored.push_back(row);
        }
        EXPECT_EQ(stored, rows_);
    }

    // Only a reference, so the StoredClass must outlive this object.
    const StoredClass& stored_;
    Database db_;
    // What the table should hold, in rowid order; each step changes it along with the database.
    std::vector<Row> rows_;
};

// The spelling, followed by a comma and another parameter, must read as two parameters.
TEST_P(HostileNameText, SpellAsOneParameterTokenInSqlite) {
    ParameterNames parameters;
    // Left as it is, a-b would read as the parameter @a minus a column b. Even names with U+0000
    // must prepare here, since the spelling writes that unit as _0000.
    const std::u16string select = u"SELECT " + parameters.Spell(GetParam().name) + u"," + parameters.Spell(u"Next");
    Database db = OpenMemoryDatabase();
    Statement statement = PrepareOrExpectRefusal(db.get(), select);
    ASSERT_TRUE(statement);
    ExpectDistinctParameters(statement.get(), 2);
}

class HostileNamesInSqlite : public ::testing::TestWithParam<HostileName> {};

TEST_P(HostileNamesInSqlite, AsTableName) {
    const std::u16string& hostile = GetParam().name;
    StoredClass stored(hostile);
    stored.Add(u"Id", {.columnType = u"INTEGER", .isPrimaryKey = true, .isAutoIncrement = true})
        .Add(u"Name", {.columnType = u"VARCHAR", .isNullable = true})
        .Add(u"Version", {.columnType = u"INTEGER", .isConcurrencyCheck = true});
    StatementMeaning(stored).Check({.name = hostile, .columnType = u"INTEGER"});
}

// The key's old value and the new value of the second member want the same parameter: for a-b both
// spell @a_002DbOld. The update must keep them apart.
TEST_P(HostileNamesInSqlite, AsKeyBesideAMemberNamedLikeItsOldParameter) {
    const std::u16string& hostile = GetParam().name;
    StoredClass stored(u"People");
    stored.Add(hostile, {.columnType = u"INTEGER", .isPrimaryKey = true})
        .Add(hostile + u"Old", {.columnType = u"VARCHAR"})
        .Add(u"Title", {.columnType = u"VARCHAR", .isNullable = true})
        .Add(u"Version", {.columnType = u"INTEGER", .isConcurrencyCheck = true});
    StatementMeaning(stored).Check({.name = u"Extra", .columnType = u"REAL"});
}

// The hostile member appears in the update with both its new and its old value. For the name
// IdOld, its new value also meets the old value of the key Id.
TEST_P(HostileNamesInSqlite, AsConcurrencyCheck) {
    const std::u16string& hostile = GetParam().name;
    StoredClass stored(u"Things");
    stored.Add(u"Id", {.columnType = u"INTEGER", .isPrimaryKey = true})
        .Add(hostile, {.columnType = u"VARCHAR", .isConcurrencyCheck = true})
        .Add(u"Count", {.columnType = u"INTEGER"});
    StatementMeaning(stored).Check({.name = hostile + u" 2", .columnType = u"VARCHAR"});
}

INSTANTIATE_TEST_SUITE_P(SqlNames, HostileNameText, ::testing::ValuesIn(HostileNames()), HostileLabel);
INSTANTIATE_TEST_SUITE_P(SqlNames, HostileNamesInSqlite, ::testing::ValuesIn(HostileNames()), HostileLabel);

// Three clashes meet in one update: IdOld with the old Id, a-b with a_002Db, and the empty name
// with _. The old a-b also meets a_002DbOld. Six new and three old values must give nine distinct
// parameters.
TEST(SqlNamesInSqlite, NamesThatSpellEachOthersParametersStayApart) {
    StoredClass stored(u"Clash");
    stored.Add(u"Id", {.columnType = u"INTEGER", .isPrimaryKey = true})
        .Add(u"IdOld", {.columnType = u"INTEGER"})
        .Add(u"a-b", {.columnType = u"VARCHAR", .isConcurrencyCheck = true})
        .Add(u"a_002Db", {.columnType = u"VARCHAR"})
        .Add(u"a_002DbOld", {.columnType = u"VARCHAR", .isConcurrencyCheck = true})
        .Add(u"", {.columnType = u"INTEGER"})
        .Add(u"_", {.columnType = u"INTEGER"});
    StatementMeaning(stored).Check({.name = u"a_002Db_2", .columnType = u"INTEGER"});
}

}  // namespace
}  // namespace MorvaneData::Storage::impl

namespace MorvaneData::Storage::impl {
namespace {

// Two names are one column exactly when SQLite refuses a table with both: it folds A-Z and
// nothing else (not the units beside them, not any other script's case).
TEST(SqlNamesInSqlite, ColumnNamesCompareAsSqliteMatchesThem) {
    // @ and ` stand just before A and a, [ and { just after Z and z, each pair 0x20 apart like the
    // letters. Folding by that bit without a range check would wrongly make them equal.
    const struct {
        std::u16string a, b;
    } pairs[] = {
        {u"Name", u"name"},     {u"a_Z9", u"A_z9"}, {u"x", u"x"},           {u"", u""},
        {u"@", u"`"},           {u"[", u"{"},       {u"Z", u"z "},          {u"\u0131", u"I"},
        {u"\u0130", u"i"},      {u"\u00df", u"SS"}, {u"\u03c2", u"\u03c3"}, {u"\u00e9", u"e"},
        {u"\u00c4", u"\u00e4"}, {u"\u212a", u"k"},  {u"\u0410", u"\u0430"}, {u"Gr\u00f6\u00dfe", u"GR\u00f6\u00dfE"},
    };
    Database db = OpenMemoryDatabase();
    for (const auto& pair : pairs) {
        SCOPED_TRACE(testing::PrintToString(pair.a) + " / " + testing::PrintToString(pair.b));
        const std::u16string create = u"create table t (" + DoubleQuoted(pair.a) + u", " + DoubleQuoted(pair.b) + u")";
        sqlite3_stmt* raw = nullptr;
        // The statement is only prepared, never stepped, so no table t comes to exist and each
        // pair can reuse the name.
        const int prepared = sqlite3_prepare16_v2(db.get(), create.c_str(), -1, &raw, nullptr);
        Statement statement(raw);
        const bool sqliteTakesOneColumn = prepared != SQLITE_OK;
        if (sqliteTakesOneColumn) {
            // Confirms the reason for the refusal, so that another error is not taken for two
            // equal names.
            EXPECT_NE(std::string(sqlite3_errmsg(db.get())).find("duplicate column name"), std::string::npos);
        }
        EXPECT_EQ(CompareColumnNames(pair.a, pair.b) == 0, sqliteTakesOneColumn);
        // Swapping the arguments must exactly negate the result, so an ordering built on it does
        // not depend on which name comes first.
        EXPECT_EQ(CompareColumnNames(pair.b, pair.a), -CompareColumnNames(pair.a, pair.b));
    }
}

}  // namespace
}  // namespace MorvaneData::Storage::impl
