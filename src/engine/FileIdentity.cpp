/*
 * Snapshots the file a path names with one stat call, which follows symbolic links.
 */
#include "engine/FileIdentity.h"

#include <sys/stat.h>

namespace MorvaneData::Storage::impl {

FileIdentity FileIdentity::Of(std::string path) {
    FileIdentity identity;
    identity.path = std::move(path);
    struct stat info {};
    // Any stat failure, not only a missing file, leaves known false, and SameFile then never
    // matches.
    if (identity.path.empty() || ::stat(identity.path.c_str(), &info) != 0) return identity;
    identity.known = true;
    identity.empty = info.st_size == 0;
    identity.device = static_cast<uint64_t>(info.st_dev);
    identity.inode = static_cast<uint64_t>(info.st_ino);
    return identity;
}

}  // namespace MorvaneData::Storage::impl
