// A fresh private folder for one test (or one benchmark run), removed with all
// it holds at the end, so that tests running in parallel never share a file.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace platform::testing {

class TestSandbox {
public:
    enum class UserFolders {
        Untouched,
        // The runtime, registry, data and XDG data/config folders of the
        // process point into sub-folders of the sandbox ("rt", "registry",
        // "data", "share", "config"); the code under test creates them as it
        // would the real ones. Nothing is restored: each test program is a
        // process of its own and each test makes its own sandbox.
        Inside,
    };

    // The folder is made under /tmp, not $TMPDIR: sockets made inside need short paths.
    explicit TestSandbox(const std::string& prefix,
                         UserFolders userFolders = UserFolders::Untouched) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (!mkdtemp(pattern.data()))
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
        path_ = pattern;
        if (userFolders == UserFolders::Inside) {
            Point("KELM_RUNTIME_DIR", "rt");
            Point("KELM_REGISTRY_DIR", "registry");
            Point("KELM_DATA_DIR", "data");
            Point("XDG_DATA_HOME", "share");
            Point("XDG_CONFIG_HOME", "config");
        }
    }
    ~TestSandbox() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TestSandbox(const TestSandbox&) = delete;
    TestSandbox& operator=(const TestSandbox&) = delete;

    const std::filesystem::path& Path() const { return path_; }

private:
    void Point(const char* variable, const char* folder) const {
        setenv(variable, (path_ / folder).c_str(), 1);
    }

    std::filesystem::path path_;
};

}  // namespace platform::testing
