// Which file a path names now: its device and inode. A connection keeps the file it opened even
// when another file is renamed over its path or the path is removed; comparing the identity
// recorded at open with the path's current one tells the two apart.
#pragma once

#include <cstdint>
#include <string>

namespace MorvaneData::Storage::impl {

struct FileIdentity {
    bool known = false;  // false: nothing at the path (or no path, as for a temporary database)
    bool empty = false;  // the file holds no byte yet
    uint64_t device = 0;
    uint64_t inode = 0;
    std::string path;  // UTF-8, as it was asked about

    static FileIdentity Of(std::string path);
    bool SameFile(const FileIdentity& other) const noexcept {
        return known && other.known && device == other.device && inode == other.inode;
    }
};

}  // namespace MorvaneData::Storage::impl
