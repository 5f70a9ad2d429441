#pragma once

#include <set>
#include <string>
#include <string_view>

namespace MorvaneData::Storage::impl {

// Writes a table or column name as an SQLite identifier that names exactly that object.
//
// A name without "]" goes between brackets exactly as given: brackets have no escape, so
// nothing inside them can end the name early. A name holding "]" goes between double quotes
// instead, every '"' doubled. An unpaired surrogate is written as U+0000: SQLite's UTF-16
// reader would otherwise merge it with the following unit and swallow the closing quote, so
// the name would run on into the statement. Like a name that holds U+0000 itself, the text
// then ends inside the open quote and the statement fails to prepare.
std::u16string QuoteIdentifier(std::u16string_view name);

// The text that goes between the single quotes of a string literal: every "'" doubled, and
// unpaired surrogates written as U+0000 for the same reason as in QuoteIdentifier.
std::u16string QuoteStringLiteralBody(std::u16string_view text);

// Orders names as the engine compares column (and table) names: unit by unit, with only the
// ASCII letters A-Z taken as a-z. 0 means the engine takes both for one column; every other
// unit, non-ASCII letters of another case included, keeps two names apart.
int CompareColumnNames(std::u16string_view left, std::u16string_view right);

// Spells the named parameters of one statement; use one instance per statement.
class ParameterNames {
public:
    // "@" followed by the member name and suffix when all of it is made of units SQLite takes
    // into a parameter name (ASCII letters, digits, "_", "$", and every unit from 0x80 up that
    // is not an unpaired surrogate). Any other unit is written "_" plus four upper-case hex
    // digits, and an empty name as "_", so the name always reads as one parameter token.
    // SQLite gives equal names one shared number, which would shift every later positional
    // binding; a spelling already handed out by this instance therefore gets a tail "_2",
    // "_3", ... until it is new.
    std::u16string Spell(std::u16string_view memberName, std::u16string_view suffix = {});

private:
    std::set<std::u16string> m_used;
};

}  // namespace MorvaneData::Storage::impl
