// Which folders the test program flushed to the disk: every fsync of the
// program passes through a recorder, so that a test can tell whether a
// rename's folder was flushed.
#pragma once

#include <filesystem>

namespace platform::testing {

class FolderSyncs {
public:
    // Records from now on, forgetting earlier flushes.
    FolderSyncs();
    // Whether the folder at `folder` was flushed since.
    bool Flushed(const std::filesystem::path& folder) const;
};

}  // namespace platform::testing
