#include "engine/OpenConnection.h"

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace MorvaneData::Storage::impl {

namespace {

// UTF-8 carries every well-formed UTF-16 text as it is; an unpaired surrogate it cannot.
bool IsWellFormed(std::u16string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

bool HoldsADatabase(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && info.st_size > 0;
}

}  // namespace

int OpenConnection(const Platform::String& path, sqlite3** connection) {
    // SQLite's serialized mode (a mutex taken and given back in every call) was a fifth of the
    // instructions of reading a row; sqlite3_open16 cannot leave it out. A path that UTF-8
    // cannot carry still goes through sqlite3_open16, so that it names the same file as before.
    if (!IsWellFormed(path.view())) return sqlite3_open16(path.data(), connection);

    std::string utf8 = path.ToUtf8();
    bool made = !HoldsADatabase(utf8);
    int code = sqlite3_open_v2(utf8.c_str(), connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                               nullptr);
    // sqlite3_open_v2 would make the file's text UTF-8; the library's files are UTF-16, as
    // sqlite3_open16 makes them. (On a file that has tables the pragma changes nothing.)
    if (code == SQLITE_OK && made) code = sqlite3_exec(*connection, "PRAGMA encoding = 'UTF-16'", nullptr, nullptr, nullptr);
    return code;
}

}  // namespace MorvaneData::Storage::impl
