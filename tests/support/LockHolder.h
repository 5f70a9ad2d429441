// A connection of its own holding a file's RESERVED lock (BEGIN IMMEDIATE, in either journal
// mode the one writer's lock) until Commit or the end of its scope: a lock held for a known
// span, so that tests of waiting and of busy failures need no luck.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace MorvaneTest {

class LockHolder {
public:
    explicit LockHolder(const std::string& path) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE, "unix"), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~LockHolder() {
        Commit();
        sqlite3_close(m_db);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    void Commit() {
        if (sqlite3_get_autocommit(m_db) == 0) {
            EXPECT_EQ(sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        }
    }

private:
    sqlite3* m_db = nullptr;
};

}  // namespace MorvaneTest
