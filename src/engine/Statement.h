// A prepared statement owned by one step: finalized exactly once, on every way out.
#pragma once

#include <sqlite3.h>

#include <utility>

namespace MorvaneData::Storage::impl {

class Statement {
public:
    Statement() noexcept = default;
    explicit Statement(sqlite3_stmt* statement) noexcept : m_statement(statement) {}
    Statement(Statement&& other) noexcept : m_statement(std::exchange(other.m_statement, nullptr)) {}
    Statement& operator=(Statement&& other) noexcept {
        if (this != &other) {
            Finalize();
            m_statement = std::exchange(other.m_statement, nullptr);
        }
        return *this;
    }
    ~Statement() { Finalize(); }

    // Compiles the first statement of text (UTF-16, NUL-terminated). The code is the engine's.
    int Prepare(sqlite3* connection, const char16_t* text) noexcept {
        Finalize();
        return sqlite3_prepare16_v2(connection, text, -1, &m_statement, nullptr);
    }
    sqlite3_stmt* get() const noexcept { return m_statement; }
    // A statement that compiled to nothing has nothing to finalize (the engine would accept null
    // too; this spares the call when statements move in and out of a connection's cache).
    int Finalize() noexcept { return m_statement ? sqlite3_finalize(std::exchange(m_statement, nullptr)) : SQLITE_OK; }

private:
    sqlite3_stmt* m_statement = nullptr;
};

}  // namespace MorvaneData::Storage::impl
