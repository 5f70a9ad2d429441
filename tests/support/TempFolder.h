// A fresh temporary folder per test, removed with everything in it at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace MorvaneTest {

class TempFolder {
public:
    TempFolder() {
        // mkdtemp overwrites the six trailing X characters in place, so the pattern needs a
        // writable buffer.
        std::string pattern = (std::filesystem::temp_directory_path() / "morvane-test-XXXXXX").string();
        char* made = mkdtemp(pattern.data());
        if (!made) throw std::runtime_error("mkdtemp failed");
        m_path = made;
    }
    ~TempFolder() {
        // With an error_code, a failed removal is not thrown; an exception escaping this
        // destructor would end the program.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    // A copy would share the path, and whichever died first would delete the other's folder.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const noexcept { return m_path; }
    // An absolute name replaces m_path instead of extending it.
    std::string operator/(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

}  // namespace MorvaneTest
