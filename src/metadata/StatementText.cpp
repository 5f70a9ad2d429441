#include "metadata/StatementText.h"

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <vector>

#include "metadata/SqlNames.h"

namespace MorvaneData::Storage::impl {

namespace {

// Calls item once for each kept member, in order, which matters when item hands out parameter
// names. The separator depends on members kept, not on position: if the first of A, B, C is
// dropped, the result is "B,C".
template <typename Keep, typename Item>
std::u16string JoinMembers(std::span<const MemberFacts> members, std::u16string_view separator, Keep keep, Item item) {
    std::u16string joined;
    bool first = true;
    for (const MemberFacts& member : members) {
        if (!keep(member)) {
            continue;
        }
        if (!first) {
            joined.append(separator);
        }
        joined.append(item(member));
        first = false;
    }
    return joined;
}

// An auto-increment INTEGER key Id gives a tab and then "[Id] INTEGER PRIMARY KEY AUTOINCREMENT".
std::u16string ColumnDefinition(const MemberFacts& member) {
    std::u16string column = u"\t" + QuoteIdentifier(member.name) + u" ";
    column.append(member.columnType);
    if (member.isNullable) {
        column.append(u" NULL");
    }
    if (member.isPrimaryKey) {
        column.append(u" PRIMARY KEY");
        // Nested because SQLite takes AUTOINCREMENT only as part of a PRIMARY KEY clause.
        if (member.isAutoIncrement) {
            column.append(u" AUTOINCREMENT");
        }
    }
    return column;
}

// "<member> = @<parameter>"
std::u16string MemberEqualsParameter(const MemberFacts& member, ParameterNames& parameters, std::u16string_view suffix = {}) {
    return QuoteIdentifier(member.name) + u" = " + parameters.Spell(member.name, suffix);
}

// The database chooses an auto-increment value, so neither the column nor a parameter for it is
// written.
bool IsInserted(const MemberFacts& member) { return !member.isAutoIncrement; }
// Keys are left out of SET, so an update cannot move a row to another key.
bool IsAssigned(const MemberFacts& member) { return !member.isPrimaryKey; }
bool IsKey(const MemberFacts& member) { return member.isPrimaryKey; }
// The concurrency members make an update match no row if their stored values have changed since
// they were read.
bool IsCompared(const MemberFacts& member) { return member.isPrimaryKey || member.isConcurrencyCheck; }

}  // namespace

std::u16string CreateTableText(std::u16string_view table, std::span<const MemberFacts> members) {
    const auto all = [](const MemberFacts&) { return true; };
    return u"CREATE TABLE " + QuoteIdentifier(table) + u"\r\n(\r\n" + JoinMembers(members, u",\r\n", all, ColumnDefinition) + u"\r\n)\r\n";
}

std::u16string AddColumnHead(std::u16string_view table) { return u"alter table " + QuoteIdentifier(table) + u" add column "; }

// Writes only name and type; the null, key and auto-increment flags are left out, and SQLite would
// refuse to add a primary key column.
std::u16string AddColumnText(std::u16string_view head, const MemberFacts& member) {
    std::u16string text(head);
    text.append(QuoteIdentifier(member.name));
    text.append(u" ");
    text.append(member.columnType);
    return text;
}

// The table name stands here as a string literal, so it is escaped by the literal rules and not by
// QuoteIdentifier.
std::u16string TableInfoText(std::u16string_view table) { return u"PRAGMA table_info('" + QuoteStringLiteralBody(table) + u"');"; }

std::u16string InsertText(std::u16string_view table, std::span<const MemberFacts> members) {
    ParameterNames parameters;
    // Both lists keep the same members in the same order, so the nth value belongs to the nth
    // column. Auto-increment Id, Name and Age give "([Name],[Age]) values (@Name,@Age)".
    const std::u16string columns = JoinMembers(members, u",", IsInserted,
                                               [](const MemberFacts& member) { return QuoteIdentifier(member.name); });
    const std::u16string values = JoinMembers(members, u",", IsInserted,
                                              [&](const MemberFacts& member) { return parameters.Spell(member.name); });
    return u"INSERT INTO " + QuoteIdentifier(table) + u" (" + columns + u") values (" + values + u")";
}

std::u16string UpdateText(std::u16string_view table, std::span<const MemberFacts> members) {
    // Shared by both clauses, so no parameter name occurs twice in the statement.
    ParameterNames parameters;
    const std::u16string assignments = JoinMembers(members, u", ", IsAssigned,
                                                   [&](const MemberFacts& member) { return MemberEqualsParameter(member, parameters); });
    // The suffix separates old values from new. Key Id, plain Name and concurrency member Ver give
    // "SET [Name] = @Name, [Ver] = @Ver WHERE [Id] = @IdOld AND [Ver] = @VerOld", so five members'
    // worth of clauses need four values.
    const std::u16string conditions = JoinMembers(
        members, u" AND ", IsCompared, [&](const MemberFacts& member) { return MemberEqualsParameter(member, parameters, u"Old"); });
    return u"UPDATE " + QuoteIdentifier(table) + u" SET " + assignments + u" WHERE " + conditions;
}

std::u16string DeleteText(std::u16string_view table, std::span<const MemberFacts> members) {
    ParameterNames parameters;
    // Only key members are compared, with no "Old" suffix, as a delete has no new values to keep
    // apart.
    const std::u16string conditions = JoinMembers(members, u" AND ", IsKey,
                                                  [&](const MemberFacts& member) { return MemberEqualsParameter(member, parameters); });
    return u"DELETE FROM " + QuoteIdentifier(table) + u" where " + conditions;
}

namespace {

std::u16string RowsStatementEndingWith(const RowsText& rows, int count, std::u16string_view tail) {
    std::u16string text;
    text.reserve(rows.head.size() + static_cast<size_t>(count) * (rows.row.size() + 1) + tail.size());
    text.append(rows.head);
    for (int i = 0; i < count; ++i) {
        if (i > 0) text.push_back(u',');
        text.append(rows.row);
    }
    text.append(tail);
    return text;
}

}  // namespace

std::u16string RowsStatement(const RowsText& rows, int count) { return RowsStatementEndingWith(rows, count, rows.tail); }

std::u16string RowsStatementCountingIds(const RowsText& rows, int count) { return RowsStatementEndingWith(rows, count, {}); }

namespace {

// ASCII case-insensitive, as the engine matches column names.
bool SameColumnName(std::u16string_view a, std::u16string_view b) {
    // Folds A to Z only, so letters outside ASCII must match exactly.
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool IsRowIdSpelling(std::u16string_view name) {
    return SameColumnName(name, u"rowid") || SameColumnName(name, u"_rowid_") || SameColumnName(name, u"oid");
}

// The only auto-increment member, when no inserted member may write the row id: none named as
// it is (a class the clash check refuses anyway) nor as the row id.
std::u16string CountedKey(std::span<const MemberFacts> members) {
    const MemberFacts* key = nullptr;
    for (const MemberFacts& member : members) {
        if (!member.isAutoIncrement) continue;
        if (key) return {};
        key = &member;
    }
    if (!key || key->name.empty()) return {};
    for (const MemberFacts& member : members)
        if (IsInserted(member) && (SameColumnName(member.name, key->name) || IsRowIdSpelling(member.name))) return {};
    return std::u16string(key->name);
}

// A name of the row id that no member shadows, or empty.
std::u16string_view RowIdName(std::span<const MemberFacts> members) {
    // SQLite knows the row id by these three names, and a real column of the same name hides that
    // one. With a member "RowId" the answer is "_rowid_".
    for (std::u16string_view name : {std::u16string_view(u"rowid"), std::u16string_view(u"_rowid_"), std::u16string_view(u"oid")}) {
        bool taken = false;
        for (const MemberFacts& member : members) taken = taken || SameColumnName(member.name, name);
        if (!taken) return name;
    }
    return {};
}

}  // namespace

RowsText InsertRowsText(std::u16string_view table, std::span<const MemberFacts> members) {
    RowsText rows;
    const std::u16string columns = JoinMembers(members, u",", IsInserted,
                                               [](const MemberFacts& member) { return QuoteIdentifier(member.name); });
    for (const MemberFacts& member : members)
        if (IsInserted(member)) ++rows.rowParameters;
    if (rows.rowParameters == 0) return {};
    bool autoIncrement = false;
    for (const MemberFacts& member : members) autoIncrement = autoIncrement || member.isAutoIncrement;
    if (autoIncrement) {
        std::u16string_view rowId = RowIdName(members);
        if (rowId.empty()) return {};
        rows.tail = u" RETURNING ";
        rows.tail.append(rowId);
        rows.returnsRowId = true;
        rows.countedKey = CountedKey(members);
    }
    rows.head = u"INSERT INTO " + QuoteIdentifier(table) + u" (" + columns + u") values ";
    rows.row = u"(";
    for (int i = 0; i < rows.rowParameters; ++i) rows.row.append(i == 0 ? u"?" : u",?");
    rows.row.push_back(u')');
    return rows;
}

// Needs exactly one key member, since the "in" list compares a single column; with none or several
// the result is empty. For key Id and three states, RowsStatement makes "DELETE FROM [T] where
// [Id] in (?,?,?)".
RowsText DeleteRowsText(std::u16string_view table, std::span<const MemberFacts> members) {
    const MemberFacts* key = nullptr;
    for (const MemberFacts& member : members) {
        if (!IsKey(member)) continue;
        if (key) return {};
        key = &member;
    }
    if (!key) return {};
    RowsText rows;
    rows.head = u"DELETE FROM " + QuoteIdentifier(table) + u" where " + QuoteIdentifier(key->name) + u" in (";
    rows.row = u"?";
    rows.tail = u")";
    rows.rowParameters = 1;
    rows.keyName = key->name;
    return rows;
}

namespace {
// Stops at the first match; an empty list gives false, so a class without members lacks whatever
// is asked for.
template <typename Keep> bool Any(std::span<const MemberFacts> members, Keep keep) {
    for (const MemberFacts& member : members) {
        if (keep(member)) {
            return true;
        }
    }
    return false;
}
constexpr std::u16string_view kNoKey = u"key member";
}  // namespace

// A class whose members are all auto-increment lacks something too, as its column list would be
// empty.
std::u16string_view InsertLack(std::span<const MemberFacts> members) {
    return Any(members, IsInserted) ? std::u16string_view() : u"member to insert";
}

// Without a key the condition would be empty, or (with a version member only) match every row
// of that version.
std::u16string_view UpdateLack(std::span<const MemberFacts> members) {
    // Tested first, so a class with no members at all is told about the key.
    if (!Any(members, IsKey)) {
        return kNoKey;
    }
    // With key members only, SET would have nothing after it.
    return Any(members, IsAssigned) ? std::u16string_view() : u"member to assign";
}

// Without a key member nothing would follow "where" in the delete text.
std::u16string_view DeleteLack(std::span<const MemberFacts> members) { return Any(members, IsKey) ? std::u16string_view() : kNoKey; }

// Sorted by name as the engine compares names (stably, so each run of one column keeps member
// order), the members of one column lie side by side, the first two of a run being its earliest.
ColumnClash FindColumnClash(std::span<const MemberFacts> members) {
    std::vector<std::size_t> order(members.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    const auto nameAt = [&](std::size_t k) { return members[order[k]].name; };
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return CompareColumnNames(members[a].name, members[b].name) < 0; });
    std::size_t first = 0, second = members.size();
    for (std::size_t k = 1; k < order.size(); ++k) {
        const bool startsRun = k == 1 || CompareColumnNames(nameAt(k - 2), nameAt(k - 1)) != 0;
        if (startsRun && order[k] < second && CompareColumnNames(nameAt(k - 1), nameAt(k)) == 0) {
            first = order[k - 1];
            second = order[k];
        }
    }
    if (second == members.size()) {
        return {};
    }
    return {true, std::u16string(members[first].name), std::u16string(members[second].name)};
}

}  // namespace MorvaneData::Storage::impl
