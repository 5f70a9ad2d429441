// The current application's data folders. Naming the application fixes the three paths, from
// the XDG data and cache homes as they are at that moment; each folder is made, with its
// parents, the first time it is asked for, and is remembered as made only once that worked, so
// a failure is retried on the next request. Until an application is named there are no folders.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "Platform/abi_runtime.h"
#include "Platform/String.h"
#include "Boundary.h"
#include "ErrorReport.h"

namespace Platform::abi {
namespace {

// The order of the three is fixed: local, roaming, temporary. Both setters fill the array in that
// order, and PlatformGetApplicationFolder uses the numeric value of ApplicationFolder as the
// index, so a change here must be matched in all of them.
constexpr int kFolderCount = 3;

struct FolderState {
    String path;                 // as handed out
    std::string fileSystemPath;  // the same path in UTF-8
    // Once true, the disk is not looked at again for this folder until SetFolder stores a path
    // anew.
    bool created = false;
};

// The lock guards everything below it. While named is false, the paths are not handed out.
struct ApplicationDataState {
    std::mutex lock;
    bool named = false;
    FolderState folders[kFolderCount];
};

// Never destroyed: a static destructor elsewhere may still ask for a folder at exit.
ApplicationDataState& State() {
    static ApplicationDataState* state = new ApplicationDataState;
    return *state;
}

// Puts the errno number, untranslated, in the low 16 bits of a failure HRESULT of facility 7:
// ENOENT, which is 2, becomes 0x80070002.
HRESULT FromErrno(int error) noexcept { return static_cast<HRESULT>(0x80070000u | (static_cast<uint32_t>(error) & 0xFFFFu)); }

// An HSTRING may contain NUL characters, but the file system calls take C strings and would stop
// at the first one, so they would act on a shorter path than the one given.
bool HasNul(std::u16string_view text) noexcept { return text.find(u'\0') != std::u16string_view::npos; }

std::u16string_view ViewOf(HSTRING string) noexcept {
    uint32_t length = 0;
    const char16_t* text = WindowsGetStringRawBuffer(string, &length);
    return {text, length};
}

// The id becomes one component of each path: a '/' would add a level and ".." would climb out of
// the base directory. Only the exact names "." and ".." are refused, so "a..b" passes.
bool IsValidApplicationId(std::u16string_view id) noexcept {
    return !id.empty() && id != u"." && id != u".." && id.find(u'/') == std::u16string_view::npos && !HasNul(id);
}

// A relative HOME is ignored like an unset one, and the user database is asked instead. The result
// is empty when neither gives an absolute path.
std::string HomeDirectory() {
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return home;
    // sysconf gives -1 when there is no fixed limit, hence the fallback size.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, and then only found tells, by being
    // null. The pw_dir text lies in buffer, so it must be copied into the returned string before
    // buffer goes.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir && found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}

// An XDG base directory: the variable when it holds an absolute path, else the default under home.
std::string BaseDirectory(const char* variable, const char* underHome) {
    std::string base;
    const char* value = std::getenv(variable);
    if (value && value[0] == '/') {
        base = value;
    } else {
        std::string home = HomeDirectory();
        // Empty tells the caller that there is no base directory; appending to it would give a
        // path at the root.
        if (home.empty()) return {};
        base = home + "/" + underHome;
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // Trailing slashes are gone by now, so callers can append "/" and a name: "/srv/data//" has
    // become "/srv/data", while a lone "/" stays.
    return base;
}

// 0 when path is a directory now, else the errno of the step that failed.
int MakeOneDirectory(const std::string& path) {
    // Trying first and looking afterwards leaves no gap in which another process could make the
    // directory and turn that into a failure.
    if (mkdir(path.c_str(), 0700) == 0) return 0;
    int error = errno;
    if (error != EEXIST) return error;
    // EEXIST is also the answer for a plain file, so the kind must be checked. stat follows links,
    // so a link to a directory counts as one.
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return errno;
    return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

// mkdir -p: every missing component is made with mode 0700.
int MakeDirectories(const std::string& path) {
    if (path.empty()) return ENOENT;
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    // Starts at 1 so that the leading slash does not yield an empty component. For "/a//b/c" the
    // loop makes "/a" at 2, skips the doubled slash at 3 and makes "/a//b" at 5; the last
    // component is left to the return below.
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/' || path[i - 1] == '/') continue;
        if (int error = MakeOneDirectory(path.substr(0, i))) return error;
    }
    // With a trailing slash the loop has already made the last component.
    return path.back() == '/' ? 0 : MakeOneDirectory(path);
}

void ReportCreationFailure(HRESULT code, const std::string& path, int error) noexcept {
    try {
        String message = String::FromUtf8("cannot create the folder " + path + ": " +
                                          std::error_code(error, std::generic_category()).message());
        PlatformSetErrorInfo(code, message.get());
    } catch (...) {
        PlatformSetErrorInfo(code, nullptr);  // the code alone still says what failed
    }
}

void SetFolder(FolderState& folder, String path, std::string fileSystemPath) {
    folder.path = std::move(path);
    folder.fileSystemPath = std::move(fileSystemPath);
    // A new path has not been made yet, so the next request must go through MakeDirectories again.
    folder.created = false;
}

}  // namespace

HRESULT PlatformApplicationDataInitialize(HSTRING applicationId) noexcept {
    return Invoke(ExceptionPolicy::OutOfMemory, [&] {
        std::u16string_view id = ViewOf(applicationId);
        if (!IsValidApplicationId(id))
            return Report(E_INVALIDARG, "\"" + Utf8Of(applicationId) +
                                            "\" cannot name an application: an id is one folder name, not empty, \".\" or \"..\", "
                                            "without '/' or NUL (\"com.example.Notes\")");
        std::string idText = String::Copy(applicationId).ToUtf8();
        std::string data = BaseDirectory("XDG_DATA_HOME", ".local/share");
        std::string cache = BaseDirectory("XDG_CACHE_HOME", ".cache");
        // Both are required: an absolute XDG_DATA_HOME alone is not enough when the cache
        // directory needs a home that cannot be found.
        if (data.empty() || cache.empty()) return FromErrno(ENOENT);  // no home directory to put them in
        // In the index order of the folders. With home "/home/u", neither variable set and the id
        // "com.example.Notes", the first is "/home/u/.local/share/com.example.Notes/LocalState".
        const std::string paths[kFolderCount] = {
            data + "/" + idText + "/LocalState",
            data + "/" + idText + "/RoamingState",
            cache + "/" + idText + "/TempState",
        };
        String handles[kFolderCount];
        // Converted before the lock is taken, so that the lock covers only the storing.
        for (int i = 0; i < kFolderCount; ++i) handles[i] = String::FromUtf8(paths[i]);

        ApplicationDataState& state = State();
        std::lock_guard guard(state.lock);
        for (int i = 0; i < kFolderCount; ++i) SetFolder(state.folders[i], std::move(handles[i]), paths[i]);
        state.named = true;
        return S_OK;
    });
}

HRESULT PlatformApplicationDataSetFolders(HSTRING local, HSTRING roaming, HSTRING temporary) noexcept {
    return Invoke(ExceptionPolicy::OutOfMemory, [&] {
        const HSTRING given[kFolderCount] = {local, roaming, temporary};
        ApplicationDataState& state = State();
        // Three null handles, the HSTRING form of empty strings, withdraw the naming; a mixture of
        // null and given paths is refused below.
        if (!local && !roaming && !temporary) {
            std::lock_guard guard(state.lock);
            for (FolderState& folder : state.folders) SetFolder(folder, String(), {});
            state.named = false;
            return S_OK;
        }
        std::string paths[kFolderCount];
        // All three are checked before the state is touched, so a refused call leaves the earlier
        // folders in force. The message names the first one that fails.
        for (int i = 0; i < kFolderCount; ++i) {
            if (!given[i] || HasNul(ViewOf(given[i])))
                return Report(E_INVALIDARG, "SetFolders needs three folder paths without NUL characters (or three empty ones); the " +
                                                std::string(i == 0   ? "local"
                                                            : i == 1 ? "roaming"
                                                                     : "temporary") +
                                                " one is not");
            paths[i] = String::Copy(given[i]).ToUtf8();
        }
        std::lock_guard guard(state.lock);
        for (int i = 0; i < kFolderCount; ++i) SetFolder(state.folders[i], String::Copy(given[i]), std::move(paths[i]));
        state.named = true;
        return S_OK;
    });
}

HRESULT PlatformGetApplicationFolder(ApplicationFolder folder, HSTRING* path) noexcept {
    return Invoke(ExceptionPolicy::OutOfMemory, path, [&] {
        int index = static_cast<int>(folder);
        // The value comes from the caller and may lie outside the enumeration, so it is checked
        // before it indexes the array.
        if (index < 0 || index >= kFolderCount) return Report(E_INVALIDARG, "there is no application folder " + std::to_string(index));
        ApplicationDataState& state = State();
        // Held while the directories are made too, so two requests do not make the same folder at
        // once and a setter cannot replace the path halfway. Other callers wait for the disk
        // meanwhile.
        std::lock_guard guard(state.lock);
        if (!state.named)
            return Report(APPMODEL_ERROR_NO_PACKAGE,
                          "no application is named, so it has no data folders: call Platform::ApplicationData::Initialize "
                          "with the application's id (\"com.example.Notes\") first");
        FolderState& entry = state.folders[index];
        if (!entry.created) {
            if (int error = MakeDirectories(entry.fileSystemPath)) {
                HRESULT code = FromErrno(error);
                ReportCreationFailure(code, entry.fileSystemPath, error);
                return code;
            }
            entry.created = true;
        }
        // The caller receives its own reference to the string, which stays valid when a setter
        // later replaces the stored path.
        return WindowsDuplicateString(entry.path.get(), path);
    });
}

}  // namespace Platform::abi
