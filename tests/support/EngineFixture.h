// Fixtures for engine tests: a fresh application-data folder per test, and an independent
// SQLite connection to look at what the component wrote.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "MorvaneData/Storage.h"
#include "support/CellText.h"
#include "support/TempFolder.h"

namespace MorvaneTest {

// Sets the three application folders to subfolders of a fresh temporary folder.
class AppDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::ApplicationData::SetFolders(Platform::String::FromUtf8(m_root / "local"), Platform::String::FromUtf8(m_root / "roaming"),
                                              Platform::String::FromUtf8(m_root / "temp"));
    }
    void TearDown() override { Platform::ApplicationData::SetFolders(nullptr, nullptr, nullptr); }

    std::string LocalFile(const std::string& name) const { return m_root / "local" + "/" + name + ".db3"; }
    const TempFolder& Root() const { return m_root; }

    TempFolder m_root;
};

// Runs sql (one statement or several) on a read-write connection of its own, through the default
// file system, making the file if there is none; a failure names the statement and the engine's
// message.
inline ::testing::AssertionResult RawExec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    int code = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix");
    if (code == SQLITE_OK) code = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    ::testing::AssertionResult result = code == SQLITE_OK
                                            ? ::testing::AssertionSuccess()
                                            : ::testing::AssertionFailure() << sql << ": " << code << " " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return result;
}

// A read-only connection of its own, through the default file system, for checking a file.
class RawReader {
public:
    explicit RawReader(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READONLY, "unix") != SQLITE_OK) {
            ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(m_db);
        }
    }
    ~RawReader() { sqlite3_close(m_db); }
    RawReader(const RawReader&) = delete;
    RawReader& operator=(const RawReader&) = delete;

    sqlite3* get() const { return m_db; }

    // Every row of sql as text cells, "NULL" for null, each prefixed by its storage class
    // letter (i integer, r real, t text, b blob, n null).
    std::vector<std::vector<std::string>> Rows(const std::string& sql) const {
        return EachCell(sql, [](sqlite3_stmt* statement, int k) {
            static const char kinds[] = "?irtbn";
            int type = sqlite3_column_type(statement, k);
            const unsigned char* text = sqlite3_column_text(statement, k);
            return std::string(1, kinds[type]) + ":" + (text ? reinterpret_cast<const char*>(text) : "NULL");
        });
    }
    // Every row of sql, each cell in its exact form (see CellText.h).
    std::vector<std::vector<std::string>> ExactRows(const std::string& sql) const { return EachCell(sql, &EngineCell); }
    std::string IntegrityCheck() const {
        auto rows = Rows("PRAGMA integrity_check");
        return rows.empty() ? "no answer" : rows[0][0].substr(2);  // without the storage-class prefix
    }

private:
    // Every row of sql, each cell as cell(statement, column) gives it.
    template <class Cell> std::vector<std::vector<std::string>> EachCell(const std::string& sql, Cell&& cell) const {
        std::vector<std::vector<std::string>> rows;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(m_db);
            return rows;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string>& row = rows.emplace_back();
            for (int k = 0; k < sqlite3_column_count(statement); ++k) row.push_back(cell(statement, k));
        }
        sqlite3_finalize(statement);
        return rows;
    }

    sqlite3* m_db = nullptr;
};

}  // namespace MorvaneTest
