#include "platform/Registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/TestSandbox.h"

namespace fs = std::filesystem;
using platform::Hive;
using platform::Registry;
using platform::testing::TestSandbox;

namespace {

class RegistryTest : public ::testing::Test {
protected:
    std::string HiveText(const char* stem) {
        std::ifstream in(dir_ / (std::string(stem) + ".reg"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    TestSandbox sandbox_{"kelm-reg", TestSandbox::UserFolders::Inside};
    const fs::path dir_ = sandbox_.Path() / "registry";
};

// Runs body in a child process and returns its exit status (0 when body returned true).
template <typename Body>
pid_t Spawn(Body body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body() ? 0 : 1);
    return pid;
}

int ExitCode(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(RegistryTest, StringsAndDwordsRoundTripInTheirOwnHive) {
    const std::string awkward = "a \"quoted\" back\\slash\nnew line\ttab \x01 ÄЖё";
    ASSERT_TRUE(Registry::WriteString(Hive::CurrentUser, "Software\\Kelm\\ZUV", "Text", awkward));
    ASSERT_TRUE(
        Registry::WriteDword(Hive::CurrentUser, "Software\\Kelm\\ZUV", "Number", 0xDEADBEEF));
    ASSERT_TRUE(Registry::WriteString(Hive::CurrentUser, "Software\\Kelm\\ZUV", "", "default"));
    ASSERT_TRUE(Registry::WriteString(Hive::CurrentUser, "Software\\Kelm\\ZUV", "Empty", ""));

    EXPECT_EQ(Registry::ReadString(Hive::CurrentUser, "Software\\Kelm\\ZUV", "Text"), awkward);
    EXPECT_EQ(Registry::ReadDword(Hive::CurrentUser, "Software\\Kelm\\ZUV", "Number"), 0xDEADBEEFu);
    EXPECT_EQ(Registry::ReadString(Hive::CurrentUser, "Software\\Kelm\\ZUV", ""), "default");
    EXPECT_EQ(Registry::ReadString(Hive::CurrentUser, "Software\\Kelm\\ZUV", "Empty"), "");

    // A value read with the other type's reader is absent; other hives are separate.
    EXPECT_FALSE(Registry::ReadDword(Hive::CurrentUser, "Software\\Kelm\\ZUV", "Text"));
    EXPECT_FALSE(Registry::ReadString(Hive::CurrentUser, "Software\\Kelm\\ZUV", "Number"));
    EXPECT_FALSE(Registry::ReadString(Hive::LocalMachine, "Software\\Kelm\\ZUV", "Text"));
    EXPECT_FALSE(Registry::ReadString(Hive::CurrentUser, "Software\\Kelm\\ZUV", "Missing"));
    EXPECT_FALSE(Registry::ReadString(Hive::CurrentUser, "Software\\Other", "Text"));

    // Overwriting changes the type as well as the data.
    ASSERT_TRUE(Registry::WriteDword(Hive::CurrentUser, "Software\\Kelm\\ZUV", "Text", 7));
    EXPECT_EQ(Registry::ReadDword(Hive::CurrentUser, "Software\\Kelm\\ZUV", "Text"), 7u);
}

TEST_F(RegistryTest, FolderAndFilesAreCreatedPrivate) {
    ASSERT_TRUE(Registry::WriteString(Hive::LocalMachine, "Software\\ZR480\\Greyfin", "x", "1"));
    struct stat st {};
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((dir_ / "HKLM.reg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(dir_ / "HKCU.reg"));
}

TEST_F(RegistryTest, NamesMatchWithoutCaseAndKeepTheCaseFirstWritten) {
    ASSERT_TRUE(
        Registry::WriteString(Hive::CurrentUser, "Software\\Kelm\\Язык", "ServerName", "one"));
    // Same key and value through other spellings, Cyrillic included.
    ASSERT_TRUE(
        Registry::WriteString(Hive::CurrentUser, "SOFTWARE\\kelm\\ЯЗЫК", "servername", "two"));

    EXPECT_EQ(Registry::ReadString(Hive::CurrentUser, "software\\KELM\\язык", "SERVERNAME"), "two");
    EXPECT_EQ(Registry::SubKeys(Hive::CurrentUser, ""), std::vector<std::string>{"Software"});
    EXPECT_EQ(Registry::SubKeys(Hive::CurrentUser, "software\\kelm"),
              std::vector<std::string>{"Язык"});
    auto values = Registry::Values(Hive::CurrentUser, "Software\\Kelm\\Язык");
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].name, "ServerName");
    EXPECT_EQ(std::get<std::string>(values[0].data), "two");
}

TEST_F(RegistryTest, EnumeratesInCreationOrderAndKeepsEmptyKeys) {
    ASSERT_TRUE(Registry::CreateKey(Hive::ClassesRoot, "CLSID\\{B}\\InprocServer32"));
    ASSERT_TRUE(Registry::WriteString(Hive::ClassesRoot, "CLSID\\{A}", "", "Control A"));
    ASSERT_TRUE(Registry::WriteDword(Hive::ClassesRoot, "CLSID\\{A}", "Flags", 3));

    EXPECT_TRUE(Registry::KeyExists(Hive::ClassesRoot, "CLSID\\{B}\\InprocServer32"));
    EXPECT_EQ(Registry::SubKeys(Hive::ClassesRoot, "CLSID"),
              (std::vector<std::string>{"{B}", "{A}"}));
    EXPECT_TRUE(Registry::Values(Hive::ClassesRoot, "CLSID\\{B}\\InprocServer32").empty());
    auto values = Registry::Values(Hive::ClassesRoot, "CLSID\\{A}");
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].name, "");
    EXPECT_TRUE(values[1].IsDword());
    EXPECT_TRUE(Registry::SubKeys(Hive::ClassesRoot, "CLSID\\{Missing}").empty());
}

TEST_F(RegistryTest, DeletesValuesAndWholeKeyTrees) {
    ASSERT_TRUE(Registry::WriteString(Hive::CurrentUser, "A\\B\\C", "v", "1"));
    ASSERT_TRUE(Registry::WriteString(Hive::CurrentUser, "A\\B", "keep", "2"));
    ASSERT_TRUE(Registry::WriteString(Hive::CurrentUser, "A\\B\\D\\E", "v", "3"));
    ASSERT_TRUE(Registry::WriteString(Hive::CurrentUser, "A\\Sibling", "v", "4"));

    EXPECT_TRUE(Registry::DeleteValue(Hive::CurrentUser, "a\\b", "KEEP"));
    EXPECT_FALSE(Registry::ReadString(Hive::CurrentUser, "A\\B", "keep"));
    EXPECT_TRUE(Registry::DeleteValue(Hive::CurrentUser, "A\\B", "keep"));  // already gone
    EXPECT_TRUE(Registry::DeleteValue(Hive::CurrentUser, "No\\Such\\Key", "v"));

    EXPECT_TRUE(Registry::DeleteKey(Hive::CurrentUser, "a\\B"));
    EXPECT_FALSE(Registry::KeyExists(Hive::CurrentUser, "A\\B"));
    EXPECT_FALSE(Registry::KeyExists(Hive::CurrentUser, "A\\B\\D\\E"));
    EXPECT_FALSE(Registry::ReadString(Hive::CurrentUser, "A\\B\\C", "v"));
    EXPECT_EQ(Registry::ReadString(Hive::CurrentUser, "A\\Sibling", "v"), "4");
    EXPECT_TRUE(Registry::DeleteKey(Hive::CurrentUser, "A\\B"));  // already gone

    // Re-creating the deleted key starts empty.
    ASSERT_TRUE(Registry::CreateKey(Hive::CurrentUser, "A\\B"));
    EXPECT_TRUE(Registry::SubKeys(Hive::CurrentUser, "A\\B").empty());
}

TEST_F(RegistryTest, RefusesPathsThatNameNoKey) {
    EXPECT_FALSE(Registry::WriteString(Hive::CurrentUser, "", "v", "x"));
    EXPECT_FALSE(Registry::WriteString(Hive::CurrentUser, "\\\\", "v", "x"));
    EXPECT_FALSE(Registry::WriteString(Hive::CurrentUser, "A\\Line\nBreak", "v", "x"));
    EXPECT_FALSE(Registry::DeleteKey(Hive::CurrentUser, ""));
    // Doubled and trailing separators name the same key as single ones.
    ASSERT_TRUE(Registry::WriteString(Hive::CurrentUser, "A\\\\B\\", "v", "x"));
    EXPECT_EQ(Registry::ReadString(Hive::CurrentUser, "A\\B", "v"), "x");
}

// A line that holds no setting costs only itself: the rest is read, writes
// go on, and the line survives them where it stood, reported once by number.
// Sections that name no key ("[\\]") or lie too deep (a chain a few hundred
// thousand keys deep once exhausted the stack of every reader) are such
// lines, together with the lines under them.
TEST_F(RegistryTest, LinesThatAreNoSettingCostOnlyThemselves) {
    fs::create_directories(dir_);
    std::string deep;
    for (int i = 0; i < 260000; ++i) deep += "k\\";
    struct Case {
        std::string hive;
        std::vector<std::string> kept;
        size_t firstBadLine;
    };
    const std::vector<Case> cases = {
        {"[A]\n\"Good\"=\"1\"\nthis line is not a value\n", {"this line is not a value"}, 3},
        {"[A]\n\"Broken\"=\"no end\n\"Good\"=\"1\"\n", {"\"Broken\"=\"no end"}, 2},
        {"\"Loose\"=\"1\"\n[A]\n\"Good\"=\"1\"\n", {"\"Loose\"=\"1\""}, 1},
        {"[\\]\n\"Lost\"=\"1\"\n[A]\n\"Good\"=\"1\"\n", {"[\\]", "\"Lost\"=\"1\""}, 1},
        {"[A]\n\"Good\"=\"1\"\n[\\\\]\n", {"[\\\\]"}, 3},
        {"[A]\n\"Good\"=\"1\"\n[" + deep + "]\n\"Under\"=\"1\"\n",
         {"[" + deep + "]", "\"Under\"=\"1\""},
         3},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.hive.substr(0, 30));
        const Hive hive = i % 2 ? Hive::LocalMachine : Hive::CurrentUser;
        const char* stem = i % 2 ? "HKLM" : "HKCU";
        std::vector<size_t> reported;
        Registry::SetUnreadableLineReporter([&reported, hive](Hive from, size_t number) {
            if (from == hive) reported.push_back(number);
        });
        fs::remove(dir_ / "HKLM.reg");
        fs::remove(dir_ / "HKCU.reg");
        // Every case's lines differ from the others', so each is new to the reporter.
        std::ofstream(dir_ / (std::string(stem) + ".reg")) << c.hive;

        EXPECT_EQ(Registry::ReadString(hive, "A", "Good"), "1");
        EXPECT_TRUE(Registry::WriteString(hive, "A", "New", "2"));
        EXPECT_EQ(Registry::ReadString(hive, "A", "Good"), "1");
        EXPECT_EQ(Registry::ReadString(hive, "A", "New"), "2");
        const std::string written = HiveText(stem);
        for (const auto& line : c.kept)
            EXPECT_NE(written.find("\n" + line + "\n"), std::string::npos) << line.substr(0, 30);
        ASSERT_FALSE(reported.empty());
        EXPECT_EQ(reported.front(), c.firstBadLine);
        EXPECT_EQ(reported.size(), c.kept.size()) << "each line once, however often it is read";
    }
    Registry::SetUnreadableLineReporter({});
}

// A writer killed between its temporary file and the rename leaves the file
// behind; the next write removes it, but never one of a writer still alive. A
// killed writer its parent has not yet collected (a zombie) has ended too.
TEST_F(RegistryTest, TemporariesOfKilledWritersAreRemovedByTheNextWrite) {
    fs::create_directories(dir_);
    const pid_t gone = Spawn([] { return true; });
    ASSERT_EQ(ExitCode(gone), 0);
    const pid_t zombie = ::fork();
    ASSERT_GE(zombie, 0);
    if (zombie == 0) ::_exit(0);
    siginfo_t info{};
    // Waits for the end without collecting it, so the child stays a zombie.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
    const fs::path stale = dir_ / ("HKCU.reg." + std::to_string(gone) + ".0.tmp");
    const fs::path ofZombie = dir_ / ("HKCU.reg." + std::to_string(zombie) + ".0.tmp");
    const fs::path live = dir_ / ("HKCU.reg." + std::to_string(getpid()) + ".99.tmp");
    const fs::path otherHive = dir_ / ("HKLM.reg." + std::to_string(gone) + ".0.tmp");
    for (const auto& file : {stale, ofZombie, live, otherHive}) std::ofstream(file) << "[A]\n";
    ASSERT_TRUE(Registry::WriteString(Hive::CurrentUser, "A", "v", "x"));
    ::waitpid(zombie, nullptr, 0);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(ofZombie));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(otherHive)) << "another hive's writer is its own hive's business";
}

TEST_F(RegistryTest, KeysUpTo512DeepRoundTripAndDeeperPathsAreRefused) {
    std::string path = "k";
    for (int i = 1; i < 512; ++i) path += "\\k";
    ASSERT_TRUE(Registry::WriteString(Hive::CurrentUser, path, "v", "deep"));
    ASSERT_TRUE(Registry::WriteString(Hive::CurrentUser, "k\\other", "v", "near"));
    EXPECT_EQ(Registry::ReadString(Hive::CurrentUser, path, "v"), "deep");
    EXPECT_EQ(Registry::ReadString(Hive::CurrentUser, "k\\other", "v"), "near");
    EXPECT_EQ(Registry::SubKeys(Hive::CurrentUser, "k"), (std::vector<std::string>{"k", "other"}));

    EXPECT_FALSE(Registry::WriteString(Hive::CurrentUser, path + "\\k", "v", "too deep"));
    EXPECT_FALSE(Registry::KeyExists(Hive::CurrentUser, path + "\\k"));
}

TEST_F(RegistryTest, ReadsAHandWrittenHive) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "HKLM.reg") << "; settings\r\n"
                                        "[Software\\ZR480\\Greyfin]\r\n"
                                        "\"settings_filename\"=\"/etc/gf\\\\settings.xml\"\r\n"
                                        "\"Level\"=dword:0000002A\r\n";
    EXPECT_EQ(
        Registry::ReadString(Hive::LocalMachine, "Software\\ZR480\\Greyfin", "settings_filename"),
        "/etc/gf\\settings.xml");
    EXPECT_EQ(Registry::ReadDword(Hive::LocalMachine, "Software\\ZR480\\Greyfin", "level"), 42u);
}

// Writers in different processes each change a different value of one key;
// every write must survive, which a read-modify-write without the lock loses.
TEST_F(RegistryTest, ConcurrentWritersInSeveralProcessesLoseNothing) {
    constexpr int kProcesses = 4;
    constexpr int kWritesEach = 40;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(Spawn([p] {
            for (int i = 0; i < kWritesEach; ++i) {
                std::string name = "p" + std::to_string(p) + "_" + std::to_string(i);
                if (!Registry::WriteDword(Hive::CurrentUser, "Software\\Shared", name, i))
                    return false;
            }
            return true;
        }));
    }
    for (pid_t child : children) EXPECT_EQ(ExitCode(child), 0);

    auto values = Registry::Values(Hive::CurrentUser, "Software\\Shared");
    EXPECT_EQ(values.size(), static_cast<std::size_t>(kProcesses * kWritesEach));
    for (int p = 0; p < kProcesses; ++p) {
        for (int i = 0; i < kWritesEach; ++i) {
            std::string name = "p" + std::to_string(p) + "_" + std::to_string(i);
            EXPECT_EQ(Registry::ReadDword(Hive::CurrentUser, "Software\\Shared", name),
                      static_cast<std::uint32_t>(i))
                << name;
        }
    }
    // No temporary files are left behind.
    for (const auto& entry : fs::directory_iterator(dir_)) {
        EXPECT_EQ(entry.path().extension() == ".tmp", false) << entry.path();
    }
}

// While another process keeps rewriting a large value, every read finds the
// hive whole: the large value complete and uniform, the other value present.
TEST_F(RegistryTest, ReaderNeverSeesAHalfWrittenHive) {
    constexpr std::size_t kLarge = 256 * 1024;
    ASSERT_TRUE(Registry::WriteString(Hive::CurrentUser, "Software\\Big", "steady", "here"));
    ASSERT_TRUE(Registry::WriteString(Hive::CurrentUser, "Software\\Big", "blob",
                                      std::string(kLarge, 'a')));

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t writer = Spawn([&] {
        close(pipeFds[0]);
        bool ok = true;
        for (int i = 0; i < 60 && ok; ++i) {
            ok = Registry::WriteString(Hive::CurrentUser, "Software\\Big", "blob",
                                       std::string(kLarge, i % 2 ? 'b' : 'a'));
        }
        close(pipeFds[1]);  // tells the reader the writer is done
        return ok;
    });
    close(pipeFds[1]);
    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);

    int reads = 0;
    char byte;
    do {
        auto blob = Registry::ReadString(Hive::CurrentUser, "Software\\Big", "blob");
        ASSERT_TRUE(blob.has_value());
        ASSERT_EQ(blob->size(), kLarge);
        ASSERT_TRUE(*blob == std::string(kLarge, 'a') || *blob == std::string(kLarge, 'b'));
        ASSERT_EQ(Registry::ReadString(Hive::CurrentUser, "Software\\Big", "steady"), "here");
        ++reads;
    } while (read(pipeFds[0], &byte, 1) < 0);  // EAGAIN until the writer has closed its end
    close(pipeFds[0]);
    EXPECT_EQ(ExitCode(writer), 0);
}

// Runs body in a child process and waits at most `limit` for it: its exit
// code (body's result), or -1 when it did not end in time (it is killed) or
// did not end normally.
template <typename Body>
int ExitCodeWithin(std::chrono::milliseconds limit, Body body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        poll(nullptr, 0, 10);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Something other than a file in a hive file's place (a named pipe nobody
// writes to, a folder, a link to a pipe) makes reads and writes fail at once
// and stays as it is. It is reported once however often it is met, and
// again when it comes back after a file stood there.
TEST_F(RegistryTest, WhatIsNoFileInAHivesPlaceIsRefusedWithoutWaitingAndReported) {
    const fs::path hive = dir_ / "HKCU.reg";
    const struct {
        const char* what;
        std::function<void()> make;
        fs::file_type type;
    } cases[] = {
        {"a named pipe", [&] { ASSERT_EQ(mkfifo(hive.c_str(), 0600), 0); }, fs::file_type::fifo},
        {"a folder", [&] { fs::create_directory(hive); }, fs::file_type::directory},
        {"a link to a named pipe",
         [&] {
             fs::remove(dir_ / "pipe");
             ASSERT_EQ(mkfifo((dir_ / "pipe").c_str(), 0600), 0);
             fs::create_symlink(dir_ / "pipe", hive);
         },
         fs::file_type::symlink},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(hive);
        ASSERT_TRUE(Registry::WriteString(Hive::CurrentUser, "A", "v", "before"));
        fs::remove(hive);
        c.make();
        const int failedStep = ExitCodeWithin(std::chrono::seconds(20), [&] {
            int reports = 0;
            Registry::SetRefusedFileReporter([&reports](Hive from) {
                if (from == Hive::CurrentUser) ++reports;
            });
            if (Registry::ReadString(Hive::CurrentUser, "A", "v")) return 1;
            if (Registry::KeyExists(Hive::CurrentUser, "A")) return 2;
            if (Registry::WriteString(Hive::CurrentUser, "A", "v", "after")) return 3;
            if (!Registry::Values(Hive::CurrentUser, "A").empty()) return 4;
            if (reports != 1) return 5;
            fs::remove_all(hive);
            if (!Registry::WriteString(Hive::CurrentUser, "A", "v", "file")) return 6;
            fs::remove(hive);
            c.make();
            if (Registry::ReadString(Hive::CurrentUser, "A", "v")) return 7;
            return reports == 2 ? 0 : 8;
        });
        EXPECT_EQ(failedStep, 0) << "-1: it waited";
        EXPECT_EQ(fs::symlink_status(hive).type(), c.type) << "left as it was";
    }
}

TEST_F(RegistryTest, DirectoryFollowsTheEnvironment) {
    EXPECT_EQ(Registry::Directory(), dir_);
    std::string home = getenv("HOME") ? getenv("HOME") : "";
    unsetenv("KELM_REGISTRY_DIR");
    setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(Registry::Directory(), fs::path("/cfg/kelm/registry"));
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(Registry::Directory(), fs::path("/home/someone/.config/kelm/registry"));
    setenv("HOME", home.c_str(), 1);
}

}  // namespace
