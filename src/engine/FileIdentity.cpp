#include "engine/FileIdentity.h"

#include <sys/stat.h>

namespace MorvaneData::Storage::impl {

FileIdentity FileIdentity::Of(const Platform::String& path) {
    FileIdentity identity;
    struct stat info {};
    if (path.empty() || ::stat(path.ToUtf8().c_str(), &info) != 0) return identity;
    identity.known = true;
    identity.empty = info.st_size == 0;
    identity.device = static_cast<uint64_t>(info.st_dev);
    identity.inode = static_cast<uint64_t>(info.st_ino);
    return identity;
}

}  // namespace MorvaneData::Storage::impl
