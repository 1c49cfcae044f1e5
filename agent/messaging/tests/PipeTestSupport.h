// Helper for the pipe tests: a child process that talks to a pipe as another user.
#pragma once

#include <string>

// Connects to pipe `name` from a child process whose effective uid is another
// user's (its file access stays ours, so it can reach the private folder) and
// sends `request`. Returns false when the platform does not allow the test.
bool ConnectAsOtherUser(const std::string& name, const std::string& request);
