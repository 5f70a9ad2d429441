#pragma once

#include <span>
#include <string>
#include <string_view>

namespace MorvaneData::Storage::impl {

// What the statement builders need to know about one stored member (one column).
struct MemberFacts {
    std::u16string_view name = {};        // a null name is passed as empty
    std::u16string_view columnType = {};  // "INTEGER", "VARCHAR", "REAL" or empty
    bool isNullable = false;
    bool isPrimaryKey = false;
    bool isAutoIncrement = false;
    bool isConcurrencyCheck = false;
};

// The builders never refuse a class: a class the engine cannot store still gets its text,
// and preparing that text reports the fault.

std::u16string CreateTableText(std::u16string_view table, std::span<const MemberFacts> members);

// "alter table <table> add column " — it ends before the member's opening quote character,
// because that character depends on the member name ("[" or '"'). Build it once per class
// and pass it to AddColumnText, which appends "<member> <columnType>".
std::u16string AddColumnHead(std::u16string_view table);
std::u16string AddColumnText(std::u16string_view head, const MemberFacts& member);

std::u16string TableInfoText(std::u16string_view table);

std::u16string InsertText(std::u16string_view table, std::span<const MemberFacts> members);

// Parameters: one per non-key member (new values) in member order, then one per key or
// concurrency-check member (original values, spelled with the suffix "Old") in member order.
std::u16string UpdateText(std::u16string_view table, std::span<const MemberFacts> members);

std::u16string DeleteText(std::u16string_view table, std::span<const MemberFacts> members);

// A statement that writes several states at once, each as its one-state statement would: head,
// then one row per state (rows separated by ","), then tail. A row holds rowParameters
// positional parameters ("?", one slot each), in the order of the one-state statement's named
// ones. Empty when the class has no such statement (nothing to batch).
struct RowsText {
    std::u16string head;
    std::u16string row;
    std::u16string tail;
    int rowParameters = 0;
    bool returnsRowId = false;  // each row's row id comes back as one result row, in row order
    // For an insert that returns row ids: the auto-increment member no row of the statement
    // writes, nor writes the row id by another name (no inserted member is named as it is, nor
    // "rowid", "oid" or "_rowid_"). Where the table declares that member's column INTEGER
    // PRIMARY KEY AUTOINCREMENT and nothing else inserts while the statement runs, the engine
    // gives its rows consecutive row ids ending with the last one it reports, so the statement
    // may go without its tail (RowsStatementCountingIds). Empty when that cannot hold: a row may
    // give its row id, or the class has more than one auto-increment member.
    std::u16string countedKey;
    // For a statement that finds rows by one key column: its name. Such a statement matches
    // one row per state only where the table keeps that column unique.
    std::u16string keyName;

    bool empty() const noexcept { return head.empty(); }
};
std::u16string RowsStatement(const RowsText& rows, int count);
// The same insert without its tail: it returns no row, its row ids are counted back from the
// last one (see countedKey).
std::u16string RowsStatementCountingIds(const RowsText& rows, int count);

// The insert of several states: InsertText's columns, one "(?,...)" per state, and, for a class
// with an auto-increment member, " RETURNING rowid" (spelled "_rowid_" or "oid" when a member
// takes that name; none when every spelling is taken).
RowsText InsertRowsText(std::u16string_view table, std::span<const MemberFacts> members);

// The delete of several states by a class's one key member: "<key> in (?,?,...)", which compares
// as DeleteText's "<key> = @<key>" does. Empty for a class with no key or more than one.
RowsText DeleteRowsText(std::u16string_view table, std::span<const MemberFacts> members);

// What a class lacks for its insert, update or delete text to be a whole statement that finds
// its row ("key member", "member to insert", "member to assign"), or empty when it lacks
// nothing. A save refuses such a state before preparing anything.
std::u16string_view InsertLack(std::span<const MemberFacts> members);
std::u16string_view UpdateLack(std::span<const MemberFacts> members);
std::u16string_view DeleteLack(std::span<const MemberFacts> members);

// Two members that name one column: their names are equal as the engine compares column names
// (see CompareColumnNames), so an insert or update would write both values to that column and
// keep one. first comes before second in member order.
struct ColumnClash {
    bool found = false;
    std::u16string first;
    std::u16string second;
};
// The clash whose second member comes first in member order, with the first member it clashes
// with; none when every name is a column of its own. A save or read refuses such a class before
// preparing anything.
ColumnClash FindColumnClash(std::span<const MemberFacts> members);

}  // namespace MorvaneData::Storage::impl
