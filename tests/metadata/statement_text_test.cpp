/*
 * Pins, character for character, the SQL texts built from a table name and a list of MemberFacts.
 * The tests hand literal member lists to the builders and compare UTF-16 results, so spacing, line
 * ends and keyword case all count. Member order matters throughout: it sets column order,
 * parameter order and which of several column clashes is reported. The later tests cover the
 * several-row insert, whose text is built once and then expanded for a row count, and the search
 * for members that share a column. No database is opened here.
 */
#include "metadata/StatementText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace MorvaneData::Storage::impl {
namespace {

// One member per role: an auto-increment key, a nullable column, a plain column and a concurrency
// check. Other tests depend on the positions, since kPerson[2] must stay Age for the add-column
// text.
const std::vector<MemberFacts> kPerson = {
    {.name = u"Id", .columnType = u"INTEGER", .isPrimaryKey = true, .isAutoIncrement = true},
    {.name = u"Title", .columnType = u"VARCHAR", .isNullable = true},
    {.name = u"Age", .columnType = u"INTEGER"},
    {.name = u"Version", .columnType = u"INTEGER", .isConcurrencyCheck = true},
};

TEST(StatementText, PersonComesOutByteForByte) {
    // Each column sits on its own line after a tab, joined by a comma and CRLF. A nullable member
    // gets NULL, while one that is not nullable gets no NOT NULL, and the concurrency flag of
    // Version leaves no trace in the table.
    EXPECT_EQ(CreateTableText(u"Person", kPerson),
              u"CREATE TABLE [Person]\r\n(\r\n"
              u"\t[Id] INTEGER PRIMARY KEY AUTOINCREMENT,\r\n"
              u"\t[Title] VARCHAR NULL,\r\n"
              u"\t[Age] INTEGER,\r\n"
              u"\t[Version] INTEGER\r\n)\r\n");
    // The add-column text comes in two steps: a head that depends only on the table, then the
    // column's name and type. One head can therefore serve several columns of the same table.
    EXPECT_EQ(AddColumnText(AddColumnHead(u"Person"), kPerson[2]), u"alter table [Person] add column [Age] INTEGER");
    EXPECT_EQ(TableInfoText(u"Person"), u"PRAGMA table_info('Person');");
    // Id is missing from both lists because it is auto-increment, which leaves its value to the
    // database.
    EXPECT_EQ(InsertText(u"Person", kPerson), u"INSERT INTO [Person] ([Title],[Age],[Version]) values (@Title,@Age,@Version)");
    // Version appears twice under two parameters: @Version carries the new value and @VersionOld
    // the value read earlier, so a row changed in between no longer matches. The key is matched by
    // @IdOld and is not in the SET list.
    EXPECT_EQ(UpdateText(u"Person", kPerson),
              u"UPDATE [Person] SET [Title] = @Title, [Age] = @Age, [Version] = @Version"
              u" WHERE [Id] = @IdOld AND [Version] = @VersionOld");
    // Unlike the update, the delete matches on the key alone, through the plain @Id, and ignores
    // the concurrency member.
    EXPECT_EQ(DeleteText(u"Person", kPerson), u"DELETE FROM [Person] where [Id] = @Id");
}

TEST(StatementText, AddColumnFollowsTheQuotingOfEachName) {
    const MemberFacts untyped{.name = u"Note"};
    const MemberFacts bracketInName{.name = u"a]", .columnType = u"REAL"};

    // With an empty column type the space after the name stays, so the text ends in a blank.
    EXPECT_EQ(AddColumnText(AddColumnHead(u"T"), untyped), u"alter table [T] add column [Note] ");
    // A closing bracket inside a name would end the [ ] quoting early, so such a name is put in
    // double quotes. Table and column are decided separately: T stays in brackets here, and in the
    // next check only the table changes.
    EXPECT_EQ(AddColumnText(AddColumnHead(u"T"), bracketInName), u"alter table [T] add column \"a]\" REAL");
    EXPECT_EQ(AddColumnText(AddColumnHead(u"T]"), untyped), u"alter table \"T]\" add column [Note] ");
}

// One row of the parameterised test: a member list and the four statements expected for it on
// table T.
struct ClassShape {
    const char* label;
    std::vector<MemberFacts> members;
    std::u16string create;
    std::u16string insert;
    std::u16string update;
    std::u16string remove;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// ClassShape. A failure then prints the label instead of the raw bytes of the struct.
void PrintTo(const ClassShape& shape, std::ostream* out) { *out << shape.label; }

class UnusualClassShapes : public ::testing::TestWithParam<ClassShape> {};

TEST_P(UnusualClassShapes, StillGetTheirText) {
    const ClassShape& shape = GetParam();
    EXPECT_EQ(CreateTableText(u"T", shape.members), shape.create);
    EXPECT_EQ(InsertText(u"T", shape.members), shape.insert);
    EXPECT_EQ(UpdateText(u"T", shape.members), shape.update);
    EXPECT_EQ(DeleteText(u"T", shape.members), shape.remove);
}

// Where a list comes out empty, the fixed words around it remain: with no members the update is
// "UPDATE [T] SET  WHERE ", with two spaces after SET and one at the end. The rows also separate
// the flags. An auto-increment member that is not a key is left out of the insert but set by the
// update, as Seq shows, and a key that is also a concurrency check appears once in the WHERE
// clause.
const ClassShape kShapes[] = {
    {"NoMembers",
     {},
     u"CREATE TABLE [T]\r\n(\r\n\r\n)\r\n",
     u"INSERT INTO [T] () values ()",
     u"UPDATE [T] SET  WHERE ",
     u"DELETE FROM [T] where "},
    {"OnlyAutoIncrementMembers",
     {{.name = u"Id", .columnType = u"INTEGER", .isPrimaryKey = true, .isAutoIncrement = true},
      {.name = u"Seq", .columnType = u"INTEGER", .isAutoIncrement = true}},
     u"CREATE TABLE [T]\r\n(\r\n\t[Id] INTEGER PRIMARY KEY AUTOINCREMENT,\r\n"
     u"\t[Seq] INTEGER\r\n)\r\n",
     u"INSERT INTO [T] () values ()",
     u"UPDATE [T] SET [Seq] = @Seq WHERE [Id] = @IdOld",
     u"DELETE FROM [T] where [Id] = @Id"},
    {"NoNonKeyMember",
     {{.name = u"Code", .columnType = u"VARCHAR", .isPrimaryKey = true}},
     u"CREATE TABLE [T]\r\n(\r\n\t[Code] VARCHAR PRIMARY KEY\r\n)\r\n",
     u"INSERT INTO [T] ([Code]) values (@Code)",
     u"UPDATE [T] SET  WHERE [Code] = @CodeOld",
     u"DELETE FROM [T] where [Code] = @Code"},
    {"NoKeyNoConcurrencyMember",
     {{.name = u"Name", .columnType = u"VARCHAR"}, {.name = u"Age", .columnType = u"INTEGER"}},
     u"CREATE TABLE [T]\r\n(\r\n\t[Name] VARCHAR,\r\n\t[Age] INTEGER\r\n)\r\n",
     u"INSERT INTO [T] ([Name],[Age]) values (@Name,@Age)",
     u"UPDATE [T] SET [Name] = @Name, [Age] = @Age WHERE ",
     u"DELETE FROM [T] where "},
    {"NoKeyButConcurrencyMember",
     {{.name = u"Name", .columnType = u"VARCHAR"}, {.name = u"Version", .columnType = u"INTEGER", .isConcurrencyCheck = true}},
     u"CREATE TABLE [T]\r\n(\r\n\t[Name] VARCHAR,\r\n\t[Version] INTEGER\r\n)\r\n",
     u"INSERT INTO [T] ([Name],[Version]) values (@Name,@Version)",
     u"UPDATE [T] SET [Name] = @Name, [Version] = @Version WHERE [Version] = @VersionOld",
     u"DELETE FROM [T] where "},
    {"TwoKeys",
     {{.name = u"A", .columnType = u"INTEGER", .isPrimaryKey = true},
      {.name = u"B", .columnType = u"INTEGER", .isPrimaryKey = true},
      {.name = u"C", .columnType = u"VARCHAR"}},
     u"CREATE TABLE [T]\r\n(\r\n\t[A] INTEGER PRIMARY KEY,\r\n\t[B] INTEGER PRIMARY KEY,\r\n"
     u"\t[C] VARCHAR\r\n)\r\n",
     u"INSERT INTO [T] ([A],[B],[C]) values (@A,@B,@C)",
     u"UPDATE [T] SET [C] = @C WHERE [A] = @AOld AND [B] = @BOld",
     u"DELETE FROM [T] where [A] = @A AND [B] = @B"},
    {"EmptyColumnTypes",
     {{.name = u"N", .isNullable = true}, {.name = u"M"}},
     u"CREATE TABLE [T]\r\n(\r\n\t[N]  NULL,\r\n\t[M] \r\n)\r\n",
     u"INSERT INTO [T] ([N],[M]) values (@N,@M)",
     u"UPDATE [T] SET [N] = @N, [M] = @M WHERE ",
     u"DELETE FROM [T] where "},
    {"AutoIncrementThatIsNotKey",
     {{.name = u"Id", .columnType = u"INTEGER", .isPrimaryKey = true},
      {.name = u"Seq", .columnType = u"INTEGER", .isAutoIncrement = true},
      {.name = u"Name", .columnType = u"VARCHAR"}},
     u"CREATE TABLE [T]\r\n(\r\n\t[Id] INTEGER PRIMARY KEY,\r\n\t[Seq] INTEGER,\r\n"
     u"\t[Name] VARCHAR\r\n)\r\n",
     u"INSERT INTO [T] ([Id],[Name]) values (@Id,@Name)",
     u"UPDATE [T] SET [Seq] = @Seq, [Name] = @Name WHERE [Id] = @IdOld",
     u"DELETE FROM [T] where [Id] = @Id"},
    {"KeyThatIsAlsoConcurrencyCheck",
     {{.name = u"Id", .columnType = u"INTEGER", .isPrimaryKey = true, .isConcurrencyCheck = true},
      {.name = u"Name", .columnType = u"VARCHAR"}},
     u"CREATE TABLE [T]\r\n(\r\n\t[Id] INTEGER PRIMARY KEY,\r\n\t[Name] VARCHAR\r\n)\r\n",
     u"INSERT INTO [T] ([Id],[Name]) values (@Id,@Name)",
     u"UPDATE [T] SET [Name] = @Name WHERE [Id] = @IdOld",
     u"DELETE FROM [T] where [Id] = @Id"},
    {"AutoIncrementKeyAndOnlyConcurrencyChecks",
     {{.name = u"Id", .columnType = u"INTEGER", .isPrimaryKey = true, .isAutoIncrement = true},
      {.name = u"V1", .columnType = u"INTEGER", .isConcurrencyCheck = true},
      {.name = u"V2", .columnType = u"REAL", .isConcurrencyCheck = true}},
     u"CREATE TABLE [T]\r\n(\r\n\t[Id] INTEGER PRIMARY KEY AUTOINCREMENT,\r\n"
     u"\t[V1] INTEGER,\r\n\t[V2] REAL\r\n)\r\n",
     u"INSERT INTO [T] ([V1],[V2]) values (@V1,@V2)",
     u"UPDATE [T] SET [V1] = @V1, [V2] = @V2"
     u" WHERE [Id] = @IdOld AND [V1] = @V1Old AND [V2] = @V2Old",
     u"DELETE FROM [T] where [Id] = @Id"},
};

// The label becomes part of the test name, so it must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(StatementText, UnusualClassShapes, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(StatementText, MembersWhoseNamesEndInOldKeepTheirOwnParameters) {
    const std::vector<MemberFacts> members = {
        {.name = u"Id", .columnType = u"INTEGER", .isPrimaryKey = true},
        {.name = u"IdOld", .columnType = u"VARCHAR"},
        {.name = u"Stamp", .columnType = u"INTEGER", .isConcurrencyCheck = true},
        {.name = u"StampOld", .columnType = u"INTEGER"},
    };

    // The old value of Id would normally be bound as @IdOld, but that name belongs to the member
    // IdOld. The old-value parameter gives way and becomes @IdOld_2, so the two values are bound
    // apart; Stamp and StampOld work the same way.
    EXPECT_EQ(UpdateText(u"T", members),
              u"UPDATE [T] SET [IdOld] = @IdOld, [Stamp] = @Stamp, [StampOld] = @StampOld"
              u" WHERE [Id] = @IdOld_2 AND [Stamp] = @StampOld_2");
}

}  // namespace
}  // namespace MorvaneData::Storage::impl

namespace MorvaneData::Storage::impl {
namespace {

// A several-row insert returns its row ids; where no inserted member may write the row id, its
// auto-increment member is named for counting them instead, and the text without the tail
// returns nothing.
TEST(StatementText, ASeveralRowInsertNamesTheKeyItsRowIdsMayBeCountedBy) {
    const RowsText person = InsertRowsText(u"Person", kPerson);
    // The group in parentheses is repeated once per row, so 2 gives two groups of three marks.
    // Parameters are positional here, because a named one would stand for the same value in every
    // row.
    EXPECT_EQ(RowsStatement(person, 2), u"INSERT INTO [Person] ([Title],[Age],[Version]) values (?,?,?),(?,?,?) RETURNING rowid");
    EXPECT_EQ(RowsStatementCountingIds(person, 2), u"INSERT INTO [Person] ([Title],[Age],[Version]) values (?,?,?),(?,?,?)");
    EXPECT_TRUE(person.returnsRowId);
    EXPECT_EQ(person.countedKey, u"Id");

    const MemberFacts key{.name = u"Id", .columnType = u"INTEGER", .isPrimaryKey = true, .isAutoIncrement = true};
    const MemberFacts name{.name = u"Name"};
    const struct {
        const char* what;
        std::vector<MemberFacts> members;
        // Empty means that no member is named for counting. Names that SQLite takes for the row id
        // (rowid, oid, _rowid_) rule it out in whatever letter case, and so does a second
        // auto-increment member.
        std::u16string countedKey;
    } cases[] = {
        {"the key alone assigned", {key, name}, u"Id"},
        {"a member named rowid writes the row id", {key, {.name = u"ROWID"}, name}, u""},
        {"a member named oid", {key, {.name = u"oid"}}, u""},
        {"a member named _rowid_", {key, {.name = u"_RowId_"}}, u""},
        {"two auto-increment members", {key, {.name = u"Other", .isAutoIncrement = true}, name}, u""},
        {"no auto-increment member", {{.name = u"Id", .isPrimaryKey = true}, name}, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(InsertRowsText(u"T", c.members).countedKey, c.countedKey);
    }
}

// Of several clashes, the one reported is met first in member order: the earliest member that
// shares its column with an earlier one, and the earliest of those it shares it with.
TEST(StatementText, AClashNamesTheFirstMemberThatSharesAColumnAndItsFirstPartner) {
    const struct {
        std::vector<std::u16string_view> names;
        bool found;
        std::u16string first, second;
    } cases[] = {
        {{}, false, u"", u""},
        {{u"Id", u"\u0131d", u"\u00ccD", u"ID\u0301"}, false, u"", u""},
        {{u"Name", u"name"}, true, u"Name", u"name"},
        {{u"a", u"B", u"b", u"A"}, true, u"B", u"b"},
        {{u"x", u"y", u"Y", u"X", u"x"}, true, u"y", u"Y"},
        {{u"x", u"X", u"x"}, true, u"x", u"X"},
        {{u"Id", u"", u"Title", u""}, true, u"", u""},
    };
    for (const auto& c : cases) {
        std::vector<MemberFacts> members;
        // The names are views of string literals, which live as long as the program, so the
        // members may refer to them after the loop.
        for (std::u16string_view name : c.names) members.push_back({.name = name});
        ColumnClash clash = FindColumnClash(members);
        SCOPED_TRACE(testing::PrintToString(c.first) + " / " + testing::PrintToString(c.second));
        EXPECT_EQ(clash.found, c.found);
        // For rows without a clash this also requires both reported names to be empty.
        EXPECT_EQ(clash.first, c.first);
        EXPECT_EQ(clash.second, c.second);
    }
}

}  // namespace
}  // namespace MorvaneData::Storage::impl
