/*
 * Checks the file helpers against real files, pipes and links: existence tests, wildcard listing,
 * whole-file reads, folder creation and tree removal. Tests build their entries in a sandbox
 * folder, call the helper, and then look at the disk through std::filesystem or system calls, so a
 * helper is not judged by its return value alone. Several tests fill an output with stale values
 * first, to show that the helper resets it. The race cases arm a folder through FolderRace, and
 * the next mkdir of exactly that path finds it already made.
 */
#include "foundation/FileUtils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <future>

#include "foundation/TextUtils.h"
#include "foundation/tests/FolderRace.h"
#include "platform/testing/TestSandbox.h"

namespace fs = std::filesystem;
using namespace ZR480::Utilities;

namespace {

// GoogleTest builds a new fixture object for each test, so a test starts with its own sandbox
// object and its own base_.
class FileUtilsTest : public ::testing::Test {
protected:
    // Makes the parent folders first, because an ofstream does not create them. The stream is a
    // temporary, so it is flushed and closed by the end of the statement and the content can be
    // read at once.
    void Write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    // Sorts, because the order in which a folder lists its entries is not fixed. The order is by
    // byte value, so expected lists must put ".hidden" before "B.LOG" and that before "a.log".
    static std::vector<std::string> Names(const std::vector<FindRecord>& found) {
        std::vector<std::string> names;
        for (const auto& record : found) names.push_back(record.name);
        std::sort(names.begin(), names.end());
        return names;
    }

    // Must stay declared before base_, which is initialised from it.
    platform::testing::TestSandbox sandbox_{"kelm-files"};
    const fs::path base_ = sandbox_.Path();
};

TEST_F(FileUtilsTest, ExistenceChecksIgnoreTrailingSeparators) {
    Write(base_ / "file.txt", "x");
    fs::create_directory(base_ / "dir");
    struct Case {
        std::string path;
        bool isDirectory, isFile;
    };
    // A separator after a file name is ignored too, although the system's own path lookup would
    // reject "file.txt/". The root is the edge case for stripping: "///" must end as "/", not as
    // an empty path, which is neither a file nor a folder.
    const Case cases[] = {
        {(base_ / "dir").string(), true, false},
        {(base_ / "dir").string() + "///", true, false},
        {(base_ / "file.txt").string(), false, true},
        {(base_ / "file.txt").string() + "/", false, true},
        {(base_ / "missing").string(), false, false},
        {"", false, false},
        {"/", true, false},
        {"///", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DirectoryExists(c.path), c.isDirectory) << c.path;
        EXPECT_EQ(FileExists(c.path), c.isFile) << c.path;
        EXPECT_EQ(FileExistsA(c.path), c.isFile) << c.path;
    }
}

TEST_F(FileUtilsTest, ModuleDirectoryIsTheRunningProgramsFolder) {
    std::string dir = ModuleDirectoryA();
    ASSERT_FALSE(dir.empty());
    EXPECT_NE(dir.back(), '/');
    // equivalent() compares the file itself, not the spelling of its path, so a link on the way to
    // the program does not matter.
    EXPECT_TRUE(fs::equivalent(fs::path(dir) / program_invocation_short_name, "/proc/self/exe"));
    EXPECT_EQ(ModuleDirectoryW(), FromUtf8(dir));

    std::string narrow;
    std::wstring wide;
    EXPECT_TRUE(GetModuleDirectoryA(narrow));
    EXPECT_TRUE(GetModuleDirectoryW(wide));
    EXPECT_EQ(narrow, dir);
    EXPECT_EQ(wide, FromUtf8(dir));
}

// Matching covers the names directly in the folder only: "inner.log" inside "sub.d" is missing
// from the "*.log" result. "*.*" also matches names without a dot, such as "noext", and dot files
// are listed like others.
TEST_F(FileUtilsTest, ListFilesMatchesWildcardsWithoutCase) {
    Write(base_ / "a.log", "12345");
    Write(base_ / "B.LOG", "");
    Write(base_ / "noext", "");
    Write(base_ / ".hidden", "");
    fs::create_directory(base_ / "sub.d");
    Write(base_ / "sub.d" / "inner.log", "");
    fs::create_symlink(base_ / "a.log", base_ / "link.log");

    std::vector<FindRecord> found;
    struct Case {
        const char* pattern;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"*", {".hidden", "B.LOG", "a.log", "link.log", "noext", "sub.d"}},
        {"*.*", {".hidden", "B.LOG", "a.log", "link.log", "noext", "sub.d"}},
        {"*.log", {"B.LOG", "a.log", "link.log"}},
        {"?.LoG", {"B.LOG", "a.log"}},
        {"noext", {"noext"}},
    };
    // The same vector is reused for each pattern, so names left over from the previous one would
    // show up as a mismatch.
    for (const auto& c : cases) {
        EXPECT_EQ(ListFiles(base_ / c.pattern, found), true) << c.pattern;
        EXPECT_EQ(Names(found), c.names) << c.pattern;
    }

    ASSERT_TRUE(ListFiles(base_ / "*", found));
    for (const auto& record : found) {
        if (record.name == "a.log") {
            EXPECT_EQ(record.size, 5u);
            EXPECT_FALSE(record.isFolder);
            EXPECT_GT(record.lastWriteTime.time_since_epoch().count(), 0);
        }
        if (record.name == "sub.d") {
            EXPECT_TRUE(record.isFolder);
            EXPECT_EQ(record.size, 0u);
        }
        // A link is described as itself: it carries the link flag and does not count as a folder.
        if (record.name == "link.log") {
            EXPECT_TRUE(record.isLink);
            EXPECT_FALSE(record.isFolder);
        }
    }
}

TEST_F(FileUtilsTest, ListFilesReportsNothingFoundAndClearsTheVector) {
    // Starts with three blank records, so an empty vector afterwards proves that the call cleared
    // it.
    std::vector<FindRecord> found(3);
    EXPECT_FALSE(ListFiles(base_ / "*.none", found));
    EXPECT_TRUE(found.empty());
    found.resize(2);
    EXPECT_FALSE(ListFiles(base_ / "missing" / "*", found));
    EXPECT_TRUE(found.empty());
    // Nothing but "." and ".." is in the folder here, so a false result also shows that these two
    // do not count as found.
    EXPECT_FALSE(ListFiles(base_ / "*", found));  // an empty folder
}

TEST_F(FileUtilsTest, ReadFileBytesReadsWholeFilesOnly) {
    // The length is given because the data begins with a zero byte, at which a plain C string
    // would end.
    std::string binary("\x00\x01\xFFzz\r\n", 7);
    Write(base_ / "bin", binary);
    Write(base_ / "empty", "");
    std::string large(300000, 'q');
    Write(base_ / "large", large);

    std::vector<unsigned char> data{1, 2, 3};
    ASSERT_TRUE(ReadFileBytes(base_ / "bin", data));
    EXPECT_EQ(std::string(data.begin(), data.end()), binary);
    ASSERT_TRUE(ReadFileBytes(base_ / "large", data));
    EXPECT_EQ(data.size(), large.size());
    // The vector still holds the 300000 bytes of the previous read, so reading an empty file has
    // to succeed and also clear it.
    ASSERT_TRUE(ReadFileBytes(base_ / "empty", data));
    EXPECT_TRUE(data.empty());

    data = {1};
    EXPECT_FALSE(ReadFileBytes(base_ / "missing", data));
    EXPECT_TRUE(data.empty());
    EXPECT_FALSE(ReadFileBytes("", data));
    EXPECT_FALSE(ReadFileBytes(base_, data));  // a folder
}

// Opening a named pipe for reading normally blocks until somebody opens it for writing. The read
// runs on a second thread so that the test can notice such a wait; a pipe without a writer must
// read as an empty file.
TEST_F(FileUtilsTest, ReadFileBytesNeverWaitsForAWriterOfANamedPipe) {
    const fs::path fifo = base_ / "languages.xml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto read = std::async(std::launch::async, [&] {
        std::vector<unsigned char> data{1};
        return ReadFileBytes(fifo, data) && data.empty();
    });
    // Opening and closing the write end releases a reader stuck in its open. Without it, get()
    // below would block and the failure would turn into a hung test run.
    if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the read waits for a writer";
        ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets it go
    }
    EXPECT_TRUE(read.get());

    // A pipe with a writer (a shell's process substitution) is read to its end.
    int ends[2];
    // The reader opens the pipe by its /proc/self/fd path, so ends[0] must stay open until the
    // result has been collected.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    auto piped = std::async(std::launch::async, [&] {
        std::vector<unsigned char> data;
        const bool done = ReadFileBytes("/proc/self/fd/" + std::to_string(ends[0]), data);
        return done ? std::string(data.begin(), data.end()) : "failed";
    });
    // End of file comes only when the last write end is closed, so the close after this write is
    // what lets the reader finish.
    EXPECT_EQ(::write(ends[1], "abc", 3), 3);
    ::close(ends[1]);
    EXPECT_EQ(piped.get(), "abc");
    ::close(ends[0]);
}

TEST_F(FileUtilsTest, BoundedReadRefusesFilesOverTheBound) {
    Write(base_ / "ten", "0123456789");
    std::vector<unsigned char> data{1};
    // Starts as true, so the check below shows that a successful read sets it to false.
    bool tooLarge = true;
    ASSERT_TRUE(ReadFileBytes(base_ / "ten", data, 10, tooLarge));
    EXPECT_FALSE(tooLarge);
    EXPECT_EQ(data.size(), 10u);

    // The bound is inclusive: ten bytes pass with a bound of 10 and are refused with 9, leaving no
    // partial data.
    EXPECT_FALSE(ReadFileBytes(base_ / "ten", data, 9, tooLarge));
    EXPECT_TRUE(tooLarge);
    EXPECT_TRUE(data.empty());

    // A source whose size is not known up front is stopped at the bound.
    EXPECT_FALSE(ReadFileBytes("/dev/zero", data, 100000, tooLarge));
    EXPECT_TRUE(tooLarge);
    EXPECT_TRUE(data.empty());

    // The flag tells the two failures apart: it is still true from the previous call and must
    // become false for a file that is merely missing.
    EXPECT_FALSE(ReadFileBytes(base_ / "missing", data, 10, tooLarge));
    EXPECT_FALSE(tooLarge);
}

TEST_F(FileUtilsTest, CreateDirectoryTreeMakesEveryMissingFolder) {
    fs::path deep = base_ / "a" / "b" / "c";
    EXPECT_TRUE(CreateDirectoryTree(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(CreateDirectoryTree(deep));  // already there
    EXPECT_TRUE(CreateDirectoryTree(deep.string() + "/"));

    // A relative path is taken from the current folder.
    fs::path old = fs::current_path();
    // The current folder belongs to the whole process, so it is put back before the result is
    // checked.
    fs::current_path(base_);
    EXPECT_TRUE(CreateDirectoryTree("rel/x"));
    fs::current_path(old);
    EXPECT_TRUE(fs::is_directory(base_ / "rel" / "x"));
}

TEST_F(FileUtilsTest, CreateDirectoryTreeRollsBackWhatItCreated) {
    fs::create_directory(base_ / "a");
    Write(base_ / "a" / "keep.txt", "k");
    // "b" and "c" can be created; a component longer than any name allows cannot.
    fs::path impossible = base_ / "a" / "b" / "c" / std::string(300, 'n') / "d";
    // Cleared first, so that the value checked below comes from this call. The rollback removes
    // folders after the create has failed and must still leave the error of that create in errno.
    // The folder "a" was there before the call and is not part of what gets undone.
    errno = 0;
    EXPECT_FALSE(CreateDirectoryTree(impossible));
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_FALSE(fs::exists(base_ / "a" / "b"));
    EXPECT_TRUE(fs::exists(base_ / "a" / "keep.txt"));

    // A file in the way of a folder.
    Write(base_ / "blocker", "");
    EXPECT_FALSE(CreateDirectoryTree(base_ / "blocker" / "x"));
    EXPECT_TRUE(fs::is_regular_file(base_ / "blocker"));
}

// Programs that start together make the same folders: one that another made
// after the check and before the create is made, and is not undone.
TEST_F(FileUtilsTest, AFolderMadeByAnotherAtTheSameMomentCountsAsMade) {
    const fs::path tree = base_ / "a" / "b" / "c";
    // Loses the race at the first, the middle and the last folder in turn. The tree is removed
    // before each round, so that every level has to be created again and the armed path is really
    // reached.
    for (const fs::path& lost : {base_ / "a", base_ / "a" / "b", tree}) {
        fs::remove_all(base_ / "a");
        foundation_testing::MakeBeforeNextCreate(lost);
        EXPECT_TRUE(CreateDirectoryTree(tree)) << lost;
        EXPECT_TRUE(fs::is_directory(tree)) << lost;
    }
    fs::create_directories(base_ / "one");
    foundation_testing::MakeBeforeNextCreate(base_ / "one" / "logs");
    EXPECT_TRUE(MakeFolder(base_ / "one" / "logs"));

    Write(base_ / "blocker", "");
    // "Already exists" counts as success only for a folder; a plain file of that name is still a
    // failure.
    EXPECT_FALSE(MakeFolder(base_ / "blocker"));
    EXPECT_FALSE(MakeFolder(base_ / "missing" / "logs")) << "makes no parents";
    EXPECT_FALSE(fs::exists(base_ / "missing"));
}

TEST_F(FileUtilsTest, DeleteFolderTreeRemovesLinksButNeverWhatTheyPointAt) {
    fs::path outside = base_ / "outside";
    Write(outside / "precious.txt", "keep me");
    Write(outside / "deeper" / "also.txt", "keep me too");

    fs::path tree = base_ / "tree";
    Write(tree / "file.txt", "x");
    Write(tree / "sub" / "subsub" / "f", "y");
    // Three kinds of link: to a folder, to a file and to nothing. Following the first would delete
    // the content of "outside".
    fs::create_directory_symlink(outside, tree / "sub" / "dirlink");
    fs::create_symlink(outside / "precious.txt", tree / "filelink");
    fs::create_symlink(base_ / "nowhere", tree / "dangling");
    // Removing "f" needs write permission on its folder, so an ordinary user succeeds only if the
    // removal changes this mode first.
    chmod((tree / "sub" / "subsub").c_str(), 0555);

    EXPECT_EQ(DeleteFolderTree(tree), 0);
    // symlink_status looks at the entry itself, so a link left at this path would be noticed as
    // well.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(outside / "precious.txt"));
    EXPECT_TRUE(fs::exists(outside / "deeper" / "also.txt"));
}

// Like the entries inside, the folder itself is tried once more after its
// parent is made writable; the parent stays and gets its mode back.
TEST_F(FileUtilsTest, DeleteFolderTreeRetriesTheFolderItselfInAReadOnlyParent) {
    const fs::path parent = base_ / "read-only";
    const fs::path tree = parent / "tree";
    Write(tree / "sub" / "f", "x");
    // Returns a bool instead of asserting, because it may run in a forked child whose exit code is
    // all the parent sees. It checks the parent's full mode bits as well as the removal.
    const auto removeAndCheck = [&] {
        if (::chmod(parent.c_str(), 0555) != 0) return false;
        const int result = DeleteFolderTree(tree);
        struct stat st {};
        return result == 0 && !fs::exists(tree) && ::stat(parent.c_str(), &st) == 0 &&
               (st.st_mode & 07777) == 0555;
    };
    if (::geteuid() != 0) {
        EXPECT_TRUE(removeAndCheck());
        return;
    }
    // Root passes every permission check, so the removal runs as an ordinary user.
    constexpr uid_t kNobody = 65534;
    // The entries must belong to the user that will remove them, or changing their modes would be
    // refused. lchown changes a link itself and not its target.
    for (const auto& entry : fs::recursive_directory_iterator(base_))
        ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(base_.c_str(), kNobody, kNobody), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user id is dropped, the process may no longer change its
        // group. Exit code 2 separates this failure from a failed removal, and _exit skips the
        // exit handlers inherited from the parent.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
        ::_exit(removeAndCheck() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The cases here are refused before anything is removed, so what exists must still be there
// afterwards. A missing path and a plain file each have their own error code.
TEST_F(FileUtilsTest, DeleteFolderTreeReportsWhatItCouldNotStart) {
    EXPECT_EQ(DeleteFolderTree(base_ / "missing"), ENOENT);
    EXPECT_NE(DeleteFolderTree(""), 0);

    Write(base_ / "plain", "x");
    EXPECT_EQ(DeleteFolderTree(base_ / "plain"), ENOTDIR);
    EXPECT_TRUE(fs::exists(base_ / "plain"));

    // A path that is itself a link to a folder is refused; the folder stays whole.
    Write(base_ / "real" / "f", "x");
    fs::create_directory_symlink(base_ / "real", base_ / "alias");
    EXPECT_NE(DeleteFolderTree(base_ / "alias"), 0);
    EXPECT_TRUE(fs::exists(base_ / "real" / "f"));

    // Trailing separators name the same folder.
    fs::create_directory(base_ / "slashed");
    EXPECT_EQ(DeleteFolderTree((base_ / "slashed").string() + "//"), 0);
    EXPECT_FALSE(fs::exists(base_ / "slashed"));
}

}  // namespace
