// Exact text forms of cells and boxed values, so that what the library reads, what SQLite itself
// reads and what Python reads compare as plain strings: "integer:<decimal>", "real:<the 64 bits
// in hex>", "text:<UTF-16LE bytes in hex>", "blob:<bytes in hex>", "null". A box gets its kind
// in front ("Int64 integer:5"), since kinds differ where values agree.
#pragma once

#include <sqlite3.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Platform.h"

namespace MorvaneTest {

inline std::string Hex(const void* data, size_t length) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < length; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

// UTF-16 code units as little-endian bytes in hex, whatever the machine's order.
inline std::string Utf16Hex(std::u16string_view text) {
    std::vector<unsigned char> bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<unsigned char>(unit & 0xFF));
        bytes.push_back(static_cast<unsigned char>(unit >> 8));
    }
    return Hex(bytes.data(), bytes.size());
}

inline std::string IntegerCell(int64_t value) { return "integer:" + std::to_string(value); }
inline std::string RealCell(double value) {
    char bits[17];
    std::snprintf(bits, sizeof(bits), "%016llx", static_cast<unsigned long long>(std::bit_cast<uint64_t>(value)));
    return std::string("real:") + bits;
}
inline std::string TextCell(std::u16string_view text) { return "text:" + Utf16Hex(text); }
inline std::string BlobCell(const std::vector<uint8_t>& bytes) { return "blob:" + Hex(bytes.data(), bytes.size()); }

// A cell as SQLite reads it on a connection of its own.
inline std::string EngineCell(sqlite3_stmt* statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER: return IntegerCell(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT: return RealCell(sqlite3_column_double(statement, column));
    case SQLITE_TEXT: {
        auto* units = static_cast<const char16_t*>(sqlite3_column_text16(statement, column));
        return TextCell({units, static_cast<size_t>(sqlite3_column_bytes16(statement, column)) / 2});
    }
    case SQLITE_BLOB: {
        const void* data = sqlite3_column_blob(statement, column);
        return "blob:" + Hex(data, static_cast<size_t>(sqlite3_column_bytes(statement, column)));
    }
    default: return "null";
    }
}

// A boxed value as the cell it stands for, with its kind: "Int32 integer:7", "null".
inline std::string BoxCell(const Platform::Object& value) {
    using Platform::TypeCode;
    using Platform::unbox_value;
    if (!value) return "null";
    switch (Platform::type_code(value)) {
    case TypeCode::Boolean: return "Boolean " + IntegerCell(unbox_value<bool>(value) ? 1 : 0);
    case TypeCode::Int32: return "Int32 " + IntegerCell(unbox_value<int32_t>(value));
    case TypeCode::Int64: return "Int64 " + IntegerCell(unbox_value<int64_t>(value));
    case TypeCode::Double: return "Double " + RealCell(unbox_value<double>(value));
    case TypeCode::String: return "String " + TextCell(unbox_value<Platform::String>(value).view());
    case TypeCode::UInt8Array: return "UInt8Array " + BlobCell(unbox_value<std::vector<uint8_t>>(value));
    case TypeCode::Guid: return "Guid " + Platform::to_string(value).ToUtf8();
    default: return "unexpected " + Platform::type_name(value).ToUtf8();
    }
}

// The cell part of BoxCell's text: what a reader that knows no box kinds would see.
inline std::string WithoutKind(const std::string& boxCell) {
    size_t space = boxCell.find(' ');
    return space == std::string::npos ? boxCell : boxCell.substr(space + 1);
}

}  // namespace MorvaneTest
