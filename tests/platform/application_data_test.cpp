/*
 * Checks where an application's local, roaming and temporary folders are placed, when they are
 * created and how failures are reported. The configured folders and the environment variables are
 * shared by the whole process, so the fixture points HOME into a fresh temporary directory, unsets
 * the XDG variables and clears the folders before a test, then undoes this afterwards. A test
 * first configures the folders, by application id or by explicit paths, and then asks for one;
 * asking is what creates it. Failures are looked at both through the throwing wrapper and through
 * the raw call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "Platform/Platform.h"

namespace {

namespace abi = Platform::abi;
namespace fs = std::filesystem;
using Platform::String;
using Folder = abi::ApplicationFolder;

// The code expected while no application id or folders are configured.
constexpr abi::HRESULT kNoPackage = static_cast<abi::HRESULT>(0x80073D54);
constexpr Folder kAllFolders[] = {Folder::Local, Folder::Roaming, Folder::Temporary};

// Puts an environment variable back as it was when the test ends.
class SavedVariable {
public:
    // Only the pointer to the name is kept, so the name must outlive this object; the fixture
    // passes string literals. The value itself is copied, because a later setenv may invalidate
    // what getenv returned.
    explicit SavedVariable(const char* name) : m_name(name) {
        // A variable that is set but empty is saved as an empty string, while an unset one leaves
        // m_saved without a value. The destructor needs that difference to choose between setenv
        // and unsetenv.
        if (const char* value = std::getenv(name)) m_saved = value;
    }
    ~SavedVariable() {
        if (m_saved) setenv(m_name, m_saved->c_str(), 1);
        else unsetenv(m_name);
    }
    void Set(const std::string& value) const { setenv(m_name, value.c_str(), 1); }
    void Unset() const { unsetenv(m_name); }

private:
    const char* m_name;
    std::optional<std::string> m_saved;
};

// Gives S_OK when nothing is thrown. Exceptions of other types pass through and fail the test.
abi::HRESULT FailureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Platform::HResultError& error) {
        return error.code();
    }
    return abi::S_OK;
}

std::string FolderPath(Folder folder) { return Platform::ApplicationData::Folder(folder).ToUtf8(); }

// For calls that are expected to fail: the path starts as a non-null dummy and must come back
// null. A call that succeeds would therefore fail the check here as well as in the caller.
abi::HRESULT FolderFailure(Folder folder) {
    abi::HSTRING path = reinterpret_cast<abi::HSTRING>(1);
    abi::HRESULT hr = abi::PlatformGetApplicationFolder(folder, &path);
    EXPECT_EQ(path, nullptr);
    abi::WindowsDeleteString(path);
    return hr;
}

// The mask keeps the permission, set-id and sticky bits and drops the file type, so a private
// directory gives exactly 0700.
mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class ApplicationDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so it needs a writable string, and root
        // can be taken from it only after the call.
        std::string pattern = (fs::temp_directory_path() / "platform-appdata-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        // The home directory is not created here, so folders placed under it show that missing
        // parents are made too. It also keeps the defaults away from the user's real home.
        home.Set((root / "home").string());
        dataHome.Unset();
        cacheHome.Unset();
        Forget();
    }
    void TearDown() override {
        // The configuration is cleared while its folders still exist. Removal uses the overload
        // with an error code, so a problem while cleaning up does not throw.
        Forget();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // Three empty paths together mean that nothing is configured.
    static void Forget() { Platform::ApplicationData::SetFolders(String(), String(), String()); }

    // These members are destroyed after TearDown has run, which is when the environment gets its
    // old values back.
    SavedVariable home{"HOME"};
    SavedVariable dataHome{"XDG_DATA_HOME"};
    SavedVariable cacheHome{"XDG_CACHE_HOME"};
    fs::path root;
};

TEST_F(ApplicationDataTest, NoApplicationMeansNoFolders) {
    for (Folder folder : kAllFolders) {
        EXPECT_EQ(FailureOf([&] { Platform::ApplicationData::Folder(folder); }), kNoPackage);
        EXPECT_EQ(FolderFailure(folder), kNoPackage);
    }
}

TEST_F(ApplicationDataTest, FoldersLiveUnderTheXdgHomes) {
    dataHome.Set((root / "data").string());
    // The trailing slash must not appear doubled in the temporary path expected below.
    cacheHome.Set((root / "cache").string() + "/");
    Platform::ApplicationData::Initialize(u"com.example.Notes");

    EXPECT_EQ(FolderPath(Folder::Local), (root / "data/com.example.Notes/LocalState").string());
    EXPECT_EQ(FolderPath(Folder::Roaming), (root / "data/com.example.Notes/RoamingState").string());
    EXPECT_EQ(FolderPath(Folder::Temporary), (root / "cache/com.example.Notes/TempState").string());
    // The list holds parents as well as the final folders, since each directory made on the way
    // must be private too.
    for (const char* made : {"data", "data/com.example.Notes", "data/com.example.Notes/LocalState", "data/com.example.Notes/RoamingState",
                             "cache/com.example.Notes/TempState"}) {
        EXPECT_TRUE(fs::is_directory(root / made)) << made;
        EXPECT_EQ(ModeOf(root / made), 0700u) << made;
    }
}

// A relative XDG variable is ignored like an unset one; it must not make folders in the working
// directory, so the test runs with the working directory inside its own temporary folder.
TEST_F(ApplicationDataTest, DefaultsApplyWhenXdgVariablesAreUnsetEmptyOrRelative) {
    // The current directory is saved when the object is made, so it must stand before the change
    // to root. Its destructor restores the directory before TearDown removes root, also when the
    // test is left early.
    struct WorkingDirectory {
        fs::path saved = fs::current_path();
        ~WorkingDirectory() { fs::current_path(saved); }
    } restore;
    fs::current_path(root);
    const std::optional<std::string> cases[] = {std::nullopt, "", "relative-xdg"};
    for (const std::optional<std::string>& value : cases) {
        SCOPED_TRACE(value.value_or("(unset)"));
        if (value) {
            dataHome.Set(*value);
            cacheHome.Set(*value);
        } else {
            dataHome.Unset();
            cacheHome.Unset();
        }
        Platform::ApplicationData::Initialize(u"org.example.App");
        EXPECT_EQ(FolderPath(Folder::Local), (root / "home/.local/share/org.example.App/LocalState").string());
        EXPECT_EQ(FolderPath(Folder::Temporary), (root / "home/.cache/org.example.App/TempState").string());
    }
    // The working directory is root, so a relative value that was used would have made its folder
    // here.
    EXPECT_FALSE(fs::exists(root / "relative-xdg"));
}

TEST_F(ApplicationDataTest, FolderIsMadeWhenFirstAskedFor) {
    const fs::path local = root / "home/.local/share/app.id/LocalState";
    const fs::path temporary = root / "home/.cache/app.id/TempState";
    Platform::ApplicationData::Initialize(u"app.id");
    // Initialize alone only sets the id and touches no directory.
    EXPECT_FALSE(fs::exists(local));

    EXPECT_EQ(FolderPath(Folder::Local), local.string());
    EXPECT_TRUE(fs::is_directory(local));
    // Asking for one folder does not make the others.
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(FolderPath(Folder::Local), local.string());  // asking again is harmless
}

TEST_F(ApplicationDataTest, FailureToMakeTheFolderIsReportedAndRetried) {
    const fs::path blocker = root / "blocker";
    // The unnamed stream is closed at the end of this statement, so the file exists before the
    // folder lookup runs into it.
    std::ofstream(blocker) << "a file where a folder should be";
    dataHome.Set((blocker / "data").string());
    Platform::ApplicationData::Initialize(u"app.id");

    // A system error is reported in the low bits of a Win32-style failure code. On Linux ENOTDIR
    // is 20, so the expected code is 0x80070014.
    const abi::HRESULT notADirectory = static_cast<abi::HRESULT>(0x80070000u | ENOTDIR);
    EXPECT_EQ(FolderFailure(Folder::Local), notADirectory);
    EXPECT_EQ(FailureOf([] { Platform::ApplicationData::Folder(Folder::Local); }), notADirectory);

    // Once the obstacle is gone the same configuration works without another Initialize, so the
    // earlier failure was not remembered.
    fs::remove(blocker);
    EXPECT_EQ(FolderPath(Folder::Local), (blocker / "data/app.id/LocalState").string());
    EXPECT_TRUE(fs::is_directory(blocker / "data/app.id/LocalState"));
}

TEST_F(ApplicationDataTest, SetFoldersTakesPathsVerbatim) {
    const String local = String::FromUtf8((root / "dossier-é/local").string());
    // The slash at the end must survive in the returned path, unlike the one in an XDG variable.
    // The accented name above takes a non-ASCII path through the conversion to and from UTF-8.
    const String roaming = String::FromUtf8((root / "roaming").string() + "/");
    const String temporary = String::FromUtf8((root / "a/b/c/temp").string());
    Platform::ApplicationData::SetFolders(local, roaming, temporary);

    EXPECT_EQ(Platform::ApplicationData::Folder(Folder::Local), local);
    EXPECT_EQ(Platform::ApplicationData::Folder(Folder::Roaming), roaming);
    EXPECT_EQ(Platform::ApplicationData::Folder(Folder::Temporary), temporary);
    EXPECT_TRUE(fs::is_directory(root / "dossier-é/local"));
    EXPECT_TRUE(fs::is_directory(root / "roaming"));
    EXPECT_TRUE(fs::is_directory(root / "a/b/c/temp"));

    // Some but not all missing is a mistake, and changes nothing.
    EXPECT_EQ(abi::PlatformApplicationDataSetFolders(local.get(), nullptr, temporary.get()), abi::E_INVALIDARG);
    EXPECT_EQ(Platform::ApplicationData::Folder(Folder::Roaming), roaming);

    Forget();
    EXPECT_EQ(FolderFailure(Folder::Local), kNoPackage);
}

TEST_F(ApplicationDataTest, BadIdsAreRejectedAndChangeNothing) {
    const String local = String::FromUtf8((root / "local").string());
    // The same path may serve for all three folders. It gives the loop a known configuration that
    // a rejected id must leave alone.
    Platform::ApplicationData::SetFolders(local, local, local);
    const char16_t withNul[] = {u'a', u'\0', u'b'};
    const std::u16string_view ids[] = {u"", u"a/b", u"/", u"app/", u".", u"..", std::u16string_view(withNul, 3)};
    for (std::u16string_view id : ids) {
        SCOPED_TRACE(String(id).ToUtf8());
        EXPECT_EQ(abi::PlatformApplicationDataInitialize(String(id).get()), abi::E_INVALIDARG);
        EXPECT_EQ(Platform::ApplicationData::Folder(Folder::Local), local);
    }
}

}  // namespace
