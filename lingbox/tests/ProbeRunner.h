// Test helpers for running programs as real child processes from a fresh
// folder: the translation library writes beside the program that loaded it and
// the language selection reads beside it, so each test gets its own copy.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/testing/TestSandbox.h"

extern char** environ;

namespace lingbox_test {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it at the end of the test.
class TempFolder : public platform::testing::TestSandbox {
public:
    TempFolder() : TestSandbox("kelm-lingbox") {}
};

struct ChildResult {
    int exitCode = -1;
    std::string output;  // what the child wrote to stdout (and stderr, when asked)
};

// Runs program with args; extraEnv entries ("NAME=value") replace or add to the
// inherited environment. The child's stderr goes to the test's own unless
// captureErrors adds it to the output.
inline ChildResult RunChild(const fs::path& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& extraEnv = {},
                            bool captureErrors = false) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        bool replaced = false;
        for (const std::string& extra : extraEnv) {
            const std::string name = extra.substr(0, extra.find('=') + 1);
            if (text.compare(0, name.size(), name) == 0) replaced = true;
        }
        if (!replaced) env.push_back(text);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());

    std::vector<std::string> argvText{program.string()};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    ChildResult result;
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    if (captureErrors) posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (spawned == 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, n);
        int status = 0;
        waitpid(pid, &status, 0);
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    close(pipeFds[0]);
    return result;
}

// A copy (not a link: the program's folder is where its real file lies) of the
// probe program in folder; returns its path.
inline fs::path CopyProbe(const fs::path& folder) {
    const fs::path copy = folder / "lingbox_probe";
    fs::copy_file(LINGBOX_PROBE, copy, fs::copy_options::overwrite_existing);
    return copy;
}

inline std::string ReadFileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace lingbox_test
