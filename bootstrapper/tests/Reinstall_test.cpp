// Our msiexec over an earlier install, as a child process against a
// temporary install root: a running host and its mapped library survive a
// reinstall; a failed run leaves files and registration as it found them;
// links are replaced, never written through; relative roots are refused;
// one installation at a time; a killed run breaks nothing and its leftovers
// go with the next run; a full disk is named and leaves nothing partial.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include "ax_adapter/host/tests/HostProcess.h"
#include "ax_adapter/tests/DirectLinkTestSupport.h"
#include "bootstrapper/tests/SmallDisk.h"
#include "platform/ChildProcess.h"
#include "platform/FileLock.h"
#include "platform/Registry.h"
#include "platform/testing/TestSandbox.h"

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using platform::Hive;
using platform::Registry;

namespace {

// The exit statuses the tests expect from msiexec. Msiexec and Wait report their own troubles as
// -100 and -101, so a run that did not start or did not end cannot pass for one of these.
constexpr int kInstallFailure = 3;
constexpr int kAnotherInstallInProgress = 4;
constexpr int kLogFailure = 5;
const char* const kClassKey = "CLSID\\{08e41c89-8bc6-4bd1-87ad-87e448070469}";

// A file that cannot be opened reads as "", so a test that must tell a missing file from an empty
// one checks for existence as well. Reading to the end of the stream, without asking for a size,
// also suits the maps file under /proc.
std::string Read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Every entry below `root` (links not followed): a file by its bytes, a link
// by its target, a folder by its name alone.
std::map<std::string, std::string> Tree(const fs::path& root) {
    // The map sorts by name, so two trees compare equal whatever order the folders were listed in.
    // A missing root gives an empty map, the same as an empty folder.
    std::map<std::string, std::string> tree;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = fs::relative(it->path(), root).string();
        // The link test has to come first: is_directory follows links, so a link to a folder would
        // otherwise be recorded as a plain folder.
        if (it->is_symlink())
            tree[name] = "link to " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            tree[name] = "folder";
        else
            tree[name] = Read(it->path());
    }
    return tree;
}

// The classes hive as sorted lines of key, value name and data.
std::string ClassesDump() {
    std::vector<std::string> lines;
    // Keys still to be visited. They come off the end in no useful order, which the sort at the
    // end makes up for. Each key gets a line of its own even without values, so an empty key left
    // behind by a failed run still shows. With no classes registered the dump is "".
    std::vector<std::string> pending = Registry::SubKeys(Hive::ClassesRoot, "");
    while (!pending.empty()) {
        const std::string key = pending.back();
        pending.pop_back();
        lines.push_back(key);
        for (const auto& value : Registry::Values(Hive::ClassesRoot, key)) {
            lines.push_back(key + " [" + value.name + "] " +
                            (value.IsString() ? std::get<std::string>(value.data)
                                              : std::to_string(std::get<uint32_t>(value.data))));
        }
        for (const auto& sub : Registry::SubKeys(Hive::ClassesRoot, key))
            pending.push_back(key + "\\" + sub);
    }
    std::sort(lines.begin(), lines.end());
    std::string dump;
    for (const auto& line : lines) dump += line + "\n";
    return dump;
}

// The number of a process that has ended and been waited for, to build the names of leftovers
// whose owner is gone; -1 when the helper program did not run properly.
pid_t EndedProcessId() {
    std::error_code error;
    auto ended = platform::ChildProcess::Start("/bin/true", {}, error);
    return ended && ended->Wait(std::chrono::seconds(10)) == 0 ? ended->Pid() : -1;
}

// Each test gets its own sandbox and starts msiexec as a child, which takes the variables set in
// SetUp from this process unless `envFirst` changes them. The tests then compare Tree and
// ClassesDump from before and after a run.
class ReinstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TMPDIR", Tmp().c_str(), 1);
        ::setenv("KELM_INSTALL_ROOT", (sandbox_.Path() / "programs").c_str(), 1);
        ::setenv("KELM_AX_PRAXO_TIMING", FastTimingText().c_str(), 1);
        fs::create_directories(Tmp());
    }

    fs::path Tmp() const { return sandbox_.Path() / "tmp"; }
    fs::path Installed() const { return sandbox_.Path() / "programs" / "AX_praxo"; }
    fs::path LogPath() const { return log_; }
    // Where the manifest for the browser is expected. Some tests put a folder at this very path,
    // which a file cannot replace, to make an install fail at its last step.
    fs::path Manifest() const {
        return sandbox_.Path() / "config" / "chromium" / "NativeMessagingHosts" /
               "com.kelm.praxo_web_host.json";
    }

    // Output is read and dropped before the wait, so the child cannot stall on a full pipe. A
    // child that has still not ended after the wait's 60 seconds counts as -101.
    static int Wait(platform::ChildProcess& child) {
        child.CloseStdin();
        while (child.ReadLine(std::chrono::seconds(60))) {
        }
        return child.Wait(std::chrono::seconds(60)).value_or(-101);
    }
    // Builds the command for env: first `envFirst`, then the program, its fixed arguments and
    // `extra`. With {"INSTALLDIR=AX_praxo"} and {"-C", "/here"} it runs env -C /here MSIEXEC /i
    // PACKAGE /lv LOG INSTALLDIR=AX_praxo. As env replaces itself with the program, Pid() is
    // msiexec's own number, which the test that kills a run relies on.
    std::unique_ptr<platform::ChildProcess> StartMsiexec(const Args& extra = {},
                                                         const Args& envFirst = {}) {
        Args args = envFirst;
        args.push_back(MSIEXEC);
        for (const std::string& arg :
             {std::string("/i"), package_.string(), std::string("/lv"), LogPath().string()})
            args.push_back(arg);
        args.insert(args.end(), extra.begin(), extra.end());
        std::error_code error;
        return platform::ChildProcess::Start("/usr/bin/env", args, error);
    }
    // msiexec with the package and the log, behind `env` with `envFirst`
    // (env's options, then its assignments).
    int Msiexec(const Args& extra = {}, const Args& envFirst = {}) {
        auto child = StartMsiexec(extra, envFirst);
        // Null means that env itself did not start; an msiexec that env cannot find shows up as
        // env's exit status instead.
        return child ? Wait(*child) : -100;
    }

    // The install made by a first run, then changed so that each of its files
    // differs from the package's: what a reinstall must keep or bring back.
    void EarlierInstall() {
        ASSERT_EQ(Msiexec(), 0) << Read(LogPath());
        for (const auto& entry : fs::recursive_directory_iterator(Installed())) {
            // Streaming a path puts it in quotes, so relay.js becomes the text: earlier
            // "relay.js". Each text names its file, so contents swapped between files would show
            // too.
            if (entry.is_regular_file())
                std::ofstream(entry.path(), std::ios::trunc)
                    << "earlier " << entry.path().filename();
        }
        // The registration has to differ from what the package writes as well, or a rollback that
        // left the new library's path in place would go unnoticed.
        ASSERT_TRUE(Registry::WriteString(Hive::ClassesRoot,
                                          std::string(kClassKey) + "\\InprocServer32", "",
                                          "/earlier/libAx_praxo.so"));
        // An extra value in the key: a rollback that deletes the key and writes it anew, without
        // putting back what it held, loses this value and changes the dump.
        ASSERT_TRUE(Registry::WriteString(Hive::ClassesRoot, kClassKey, "Earlier", "kept"));
    }

    // Must stay ahead of log_, whose initial value uses sandbox_; members are initialized in the
    // order of their declaration.
    platform::testing::TestSandbox sandbox_{"kelm-reinstall",
                                            platform::testing::TestSandbox::UserFolders::Inside};
    // Not constant: tests point log_ and package_ elsewhere between runs, and StartMsiexec reads
    // both anew for each run.
    fs::path log_ = sandbox_.Path() / "install.log";
    fs::path package_ = AX_PRAXO_PACKAGE;
};

// Sends one message to the host and returns its answer, passing over the
// device events it raises meanwhile ("" when it has none).
std::string Ask(HostProcess& host, const std::string& json) {
    host.Send(json);
    // The check is on the raw text, so it depends on "event" being the first field. An answer such
    // as {"event":"Opened"} does not start with the OnDevice prefix and is returned.
    for (;;) {
        const std::optional<std::string> message = host.Next();
        if (!message) return "";
        if (!message->starts_with(R"({"event":"OnDevice)")) return *message;
    }
}

}  // namespace

TEST_F(ReinstallTest, ARunningHostAndItsLoadedLibraryKeepWorkingThroughAReinstall) {
    ASSERT_EQ(Msiexec(), 0) << Read(LogPath());
    // The same origin as in the Open message below, written before the host is started.
    ASSERT_TRUE(Registry::WriteString(Hive::CurrentUser, "Software\\Kelm\\AX_praxo",
                                      "AllowedOrigins", "http://127.0.0.1:8080"));
    HostProcess host(Installed() / "praxo-web-host");
    ASSERT_EQ(Ask(host, R"({"method":"Open","origin":"http://127.0.0.1:8080"})"),
              R"({"event":"Opened"})");

    ASSERT_EQ(Msiexec(), 0) << Read(LogPath());
    // Of the browser's manifest, only the new one stays.
    EXPECT_EQ(Tree(Manifest().parent_path()).size(), 1u);
    // Plugged in only after the reinstall, so the answer must come from the host that was already
    // running. The serial is the name with the two numbers padded to three and eight digits: KEPT,
    // 2 and 22 give KEPT-002-00000022.
    PluggedDevice device("COM2", DeviceNamed("KEPT", 2, 22));
    EXPECT_EQ(Ask(host, R"({"method":"GetSerialNumber","id":1})"),
              R"({"id":1,"result":"KEPT-002-00000022"})");
    // The host still maps the library it loaded; the install holds a new one.
    const std::string maps = Read("/proc/" + std::to_string(host.Pid()) + "/maps");
    // Linux adds " (deleted)" to a mapping whose file has lost its name. A library rewritten in
    // place would keep its plain path here, and the running host would have had its code changed
    // underneath it.
    EXPECT_NE(maps.find((Installed() / "libAx_praxo.so").string() + " (deleted)"),
              std::string::npos);
}

TEST_F(ReinstallTest, AFailedRunLeavesFilesAndRegistrationAsItFoundThem) {
    // `damage` runs after the earlier install, if there is one, and sets up the obstacle that
    // makes the next run fail.
    const struct {
        const char* what;
        bool earlier;
        std::function<void()> damage;
    } cases[] = {
        {"a first install whose last step fails", false,
         [this] { fs::create_directories(Manifest()); }},
        {"a reinstall whose last step fails", true,
         [this] {
             // The manifest file has to go first, as create_directories fails where a file already
             // stands.
             fs::remove(Manifest());
             fs::create_directories(Manifest());
         }},
        {"a reinstall over a folder where a file was", true,
         [this] {
             fs::remove(Installed() / "extension" / "relay.js");
             // The folder inside keeps relay.js from being empty, so a plain remove cannot clear
             // it out of the way either.
             fs::create_directories(Installed() / "extension" / "relay.js" / "inside");
         }},
        {"a reinstall over links that fails", true,
         [this] {
             fs::remove(Installed() / "praxo-web-host");
             // The target, taken from the install folder, is programs/elsewhere/host, which does
             // not exist. The link must come back as a link even though it leads nowhere.
             fs::create_symlink("../elsewhere/host", Installed() / "praxo-web-host");
             // The real folder moves to programs/ext, still below the tree that is compared, so a
             // file written through the link would show up there.
             fs::rename(Installed() / "extension", sandbox_.Path() / "programs" / "ext");
             fs::create_directory_symlink("../ext", Installed() / "extension");
             fs::remove(Manifest());
             fs::create_directories(Manifest());
         }},
    };
    for (const auto& c : cases) {
        fs::remove_all(sandbox_.Path() / "programs");
        fs::remove_all(sandbox_.Path() / "registry");
        // The first case leaves a folder at the manifest's path. Without this removal the
        // EarlierInstall of the second case would fail.
        fs::remove_all(sandbox_.Path() / "config");
        if (c.earlier) EarlierInstall();
        c.damage();
        // Taken after the damage, since the run has to restore what it found and not the undamaged
        // install.
        const auto files = Tree(sandbox_.Path() / "programs");
        const std::string registration = ClassesDump();

        EXPECT_EQ(Msiexec(), kInstallFailure) << c.what;
        EXPECT_EQ(Tree(sandbox_.Path() / "programs"), files) << c.what << "\n" << Read(LogPath());
        EXPECT_EQ(ClassesDump(), registration) << c.what;
        EXPECT_TRUE(fs::is_empty(Tmp())) << c.what;
    }
}

TEST_F(ReinstallTest, LinksInTheInstallFolderAreReplacedNotWrittenThrough) {
    fs::create_directories(Installed());
    fs::create_directories(sandbox_.Path() / "elsewhere");
    std::ofstream(sandbox_.Path() / "victim.so") << "victim";
    std::ofstream(sandbox_.Path() / "elsewhere" / "keep.txt") << "keep";
    fs::create_symlink(sandbox_.Path() / "victim.so", Installed() / "libAx_praxo.so");
    fs::create_directory_symlink(sandbox_.Path() / "elsewhere", Installed() / "extension");

    ASSERT_EQ(Msiexec(), 0) << Read(LogPath());
    EXPECT_EQ(Read(sandbox_.Path() / "victim.so"), "victim");
    // Covers both ways to go wrong through the folder link: package files written into the target,
    // and the target's own file deleted along with the link.
    EXPECT_EQ(Tree(sandbox_.Path() / "elsewhere"),
              (std::map<std::string, std::string>{{"keep.txt", "keep"}}));
    // symlink_status looks at the entry itself. A link left in place would pass a check that
    // follows links, as its target is a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Installed() / "libAx_praxo.so")));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(Installed() / "extension")));
    EXPECT_TRUE(fs::exists(Installed() / "extension" / "manifest.json"));
    // Nothing of the links is left beside the install.
    for (const auto& [name, what] : Tree(Installed()))
        EXPECT_FALSE(name.starts_with(".") || name.find("/.") != std::string::npos) << name;
}

TEST_F(ReinstallTest, ARelativeInstallRootIsRefusedBeforeAnythingIsTouched) {
    // The folder the program runs in holds a working install of its own.
    const fs::path here = sandbox_.Path() / "here";
    // One folder for each place a relative root would lead to from `here`: INSTALLDIR=AX_praxo,
    // HOME=., KELM_INSTALL_ROOT=programs and XDG_DATA_HOME=share, in that order. Resolving one
    // against the current folder would overwrite its "working" library.
    for (const fs::path& folder :
         {here / "AX_praxo", here / ".local/share/kelm/programs/AX_praxo",
          here / "programs/AX_praxo", here / "share/kelm/programs/AX_praxo"}) {
        fs::create_directories(folder);
        std::ofstream(folder / "libAx_praxo.so") << "working";
    }
    const auto before = Tree(here);
    // Each case unsets the variables that would otherwise supply an absolute root, so that the one
    // named in `reason` is used. A bad INSTALLDIR is an error of the command line and ends with 1,
    // not with kInstallFailure.
    const struct {
        Args env;
        Args extra;
        int status;
        const char* reason;
    } cases[] = {
        {{"-u", "HOME", "-u", "XDG_DATA_HOME", "-u", "KELM_INSTALL_ROOT"},
         {},
         kInstallFailure,
         "HOME is not set to an absolute path"},
        {{"-u", "XDG_DATA_HOME", "-u", "KELM_INSTALL_ROOT", "HOME=."},
         {},
         kInstallFailure,
         "HOME is not set to an absolute path"},
        {{"-u", "KELM_INSTALL_ROOT", "XDG_DATA_HOME=share"},
         {},
         kInstallFailure,
         "XDG_DATA_HOME is not set to an absolute path"},
        {{"KELM_INSTALL_ROOT=programs"},
         {},
         kInstallFailure,
         "KELM_INSTALL_ROOT is not set to an absolute path"},
        {{}, {"INSTALLDIR=AX_praxo"}, 1, "INSTALLDIR must be an absolute path"},
    };
    for (const auto& c : cases) {
        // env takes its options before assignments, so -C goes in front of the case's own entries.
        // It changes the folder of the child alone; the test process stays where it is.
        Args env{"-C", here.string()};
        env.insert(env.end(), c.env.begin(), c.env.end());
        EXPECT_EQ(Msiexec(c.extra, env), c.status) << c.reason;
        EXPECT_NE(Read(LogPath()).find(c.reason), std::string::npos) << Read(LogPath());
        EXPECT_EQ(Tree(here), before) << c.reason;
        EXPECT_EQ(ClassesDump(), "") << c.reason;
    }
}

TEST_F(ReinstallTest, OneInstallationAtATimeAndARefusedOneKeepsTheOthersLog) {
    {
        // The test itself holds the lock here, in place of a running installation. The inner scope
        // drops it before the three runs below; otherwise they would all be refused.
        auto held = platform::TryLockSingleInstance("msiexec");
        ASSERT_TRUE(held);
        std::ofstream(LogPath()) << "the running installation's line\n";
        EXPECT_EQ(Msiexec(), kAnotherInstallInProgress);
        const std::string log = Read(LogPath());
        EXPECT_TRUE(log.starts_with("the running installation's line\n")) << log;
        EXPECT_NE(log.find("another installation is in progress"), std::string::npos) << log;
        // The log gives the Windows Installer's status for an installation already running, while
        // the process exits with 4.
        EXPECT_NE(log.find("error status: 1618."), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(Installed()));
    }
    // Three at once: each installs whole or is refused, and the install works.
    std::vector<std::unique_ptr<platform::ChildProcess>> runs;
    for (int i = 0; i < 3; ++i) runs.push_back(StartMsiexec({}, {"TMPDIR=" + Tmp().string()}));
    int installed = 0;
    for (auto& run : runs) {
        ASSERT_TRUE(run);
        const int status = Wait(*run);
        EXPECT_TRUE(status == 0 || status == kAnotherInstallInProgress) << status;
        installed += status == 0;
    }
    // Not exactly one: a run that starts after another has finished may install as well, so
    // statuses of 0, 4 and 0 are fine and give 2.
    EXPECT_GE(installed, 1);
    EXPECT_EQ(
        Registry::ReadString(Hive::ClassesRoot, std::string(kClassKey) + "\\InprocServer32", ""),
        (Installed() / "libAx_praxo.so").string());
    // Only a lower bound, to catch a library that was cut short while the runs competed.
    EXPECT_GT(fs::file_size(Installed() / "libAx_praxo.so"), 100000u);
}

TEST_F(ReinstallTest, AKilledRunLeavesEachFileWholeAndTheNextRunRemovesItsLeftovers) {
    EarlierInstall();
    const auto earlier = Tree(Installed());
    // A run killed as soon as it has a file written aside.
    auto run = StartMsiexec();
    ASSERT_TRUE(run);
    bool aside = false;
    // Stops at the first file seen. The limit is 200000 polls with a sleep of 100 microseconds
    // each, at least 20 seconds, after which the assertion below reports that none appeared.
    for (int polls = 0; !aside && polls < 200000; ++polls) {
        for (const fs::path& folder : {Installed(), Installed() / "extension"}) {
            std::error_code error;
            for (fs::directory_iterator it(folder, error), end; !error && it != end; ++it)
                aside = aside || it->path().filename().string().starts_with(".kelm-");
        }
        if (!aside) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ::kill(run->Pid(), SIGKILL);
    // The killed process must be gone before the tree is read, so that nothing changes while it is
    // recorded.
    run->Wait(std::chrono::seconds(10));
    ASSERT_TRUE(aside) << "no file was written aside";
    const auto killed = Tree(Installed());

    // Leftovers of a killed bootstrapper and of a killed unpacking, too.
    const std::string dead = std::to_string(EndedProcessId());
    // The number in the name is that of an ended process, which marks the folder as abandoned; one
    // with a running process's number could belong to a run still at work.
    fs::create_directories(Tmp() / ("kelm-msi-" + dead + "-abcdef") / "Program Files");
    std::ofstream(Tmp() / ("kelm-msi-" + dead + "-abcdef") / "Program Files" / "big") << "unpacked";
    // And the earlier browser manifest a run killed after the host's action kept.
    fs::create_directories(Manifest().parent_path());
    std::ofstream(Manifest().parent_path() / (".kelm-" + dead + "-k0")) << "kept manifest";
    ASSERT_EQ(Msiexec(), 0) << Read(LogPath());
    EXPECT_EQ(Tree(Manifest().parent_path()).size(), 1u);
    const auto fresh = Tree(Installed());
    // A file caught halfway equals neither version and fails. For example, relay.js may hold its
    // "earlier" text or the package's bytes, but not a part of either. A name the earlier install
    // did not have makes at() throw, which fails the test too.
    for (const auto& [name, content] : killed) {
        if (name.find(".kelm-") != std::string::npos) continue;
        EXPECT_TRUE(content == earlier.at(name) || content == fresh.at(name)) << name;
    }
    for (const auto& [name, content] : fresh)
        EXPECT_EQ(name.find(".kelm-"), std::string::npos) << name;
    EXPECT_TRUE(fs::is_empty(Tmp()));
}

TEST_F(ReinstallTest, AFullDiskIsNamedAndLeavesNothingPartial) {
    const fs::path full = sandbox_.Path() / "full";
    SmallDisk disk(full, "2m");  // smaller than the library
    if (!disk.Mounted()) GTEST_SKIP() << "this account cannot mount a small file system";

    // Only the install folder is on the small disk. The log and the temporary folder stay outside,
    // so the message about space can be written and concerns the installed files.
    EXPECT_EQ(Msiexec({"INSTALLDIR=" + (full / "AX_praxo").string()}), kInstallFailure);
    EXPECT_NE(Read(LogPath()).find("No space left on device"), std::string::npos)
        << Read(LogPath());
    // Tree lists folders as well, so even an empty AX_praxo left on the disk would fail this.
    EXPECT_TRUE(Tree(full).empty());
    EXPECT_EQ(ClassesDump(), "");

    // A log that cannot be written fails the run, which then undoes itself.
    disk.Fill();
    // Now the other way round: the install goes to the usual root, which has room, and only the
    // log is on the full disk.
    log_ = full / "install.log";
    EXPECT_EQ(Msiexec(), kLogFailure);
    EXPECT_FALSE(fs::exists(Installed()));
    EXPECT_EQ(ClassesDump(), "");
}

TEST_F(ReinstallTest, ARunWhoseFinalLogLineCannotBeWrittenPutsTheBrowsersManifestBack) {
    // The log goes to a disk with room for everything up to its final line,
    // so the run fails only after the host's action wrote the manifest.
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const fs::path full = sandbox_.Path() / "full";
    SmallDisk disk(full, std::to_string(page));
    if (!disk.Mounted()) GTEST_SKIP() << "this account cannot mount a small file system";
    // The package's path appears in the log: a longer one moves the final line.
    const auto usePackageLongerBy = [this](size_t extra) {
        fs::path folder = sandbox_.Path() / "package";
        // Splits the length over several folders, as one name may not exceed 255 bytes. For extra
        // = 450 it adds two names of 199 letters, each with a slash, and leaves 50, so the last
        // name has 51 letters. That path is 450 longer than the one for 0, whose last name is a
        // single letter.
        for (; extra > 200; extra -= 200) folder /= std::string(199, 'p');  // and a slash
        folder /= std::string(extra + 1, 'p');
        fs::create_directories(folder);
        package_ = folder / "AX_praxo.msi";
        // A link keeps the package's contents the same while its path changes. It may already
        // exist when the same length is asked for twice.
        if (!fs::is_symlink(package_)) fs::create_symlink(AX_PRAXO_PACKAGE, package_);
    };
    const std::string finalLine = "Installation success or error status: 0.\n";
    usePackageLongerBy(0);
    ASSERT_EQ(Msiexec(), 0) << Read(LogPath());
    const std::string measured = Read(LogPath());
    ASSERT_TRUE(measured.ends_with(finalLine)) << measured;
    // The log's length up to its final line, measured in a run that had room for all of it.
    const size_t before = measured.size() - finalLine.size();
    size_t mentions = 0;
    for (size_t at = 0; (at = measured.find(package_.string(), at)) != std::string::npos; ++at)
        ++mentions;
    // These two guard the arithmetic below: no mentions would divide by zero, and a log already
    // past one page would make the unsigned difference wrap to a huge number.
    ASSERT_GT(mentions, 0u);
    ASSERT_LT(before, page);
    // Each extra byte in the path lengthens the log by one byte per mention. With a page of 4096,
    // 1002 bytes before the final line and 3 mentions, the path grows by 3094 / 3 = 1031 and the
    // log by 3093, to 4095. What is left is less than the number of mentions, too little for the
    // final line.
    usePackageLongerBy((page - before) / mentions);

    const std::string earlierManifest = R"({"name":"com.kelm.praxo_web_host","path":"/earlier"})";
    const struct {
        const char* what;
        bool earlier;
    } cases[] = {{"a first install", false}, {"a reinstall over another folder's", true}};
    for (const auto& c : cases) {
        fs::remove_all(sandbox_.Path() / "programs");
        fs::remove_all(sandbox_.Path() / "registry");
        fs::remove_all(sandbox_.Path() / "config");
        // Back to the roomy disk, because EarlierInstall has to succeed. The log moves to the
        // small one only after that.
        log_ = sandbox_.Path() / "install.log";
        if (c.earlier) {
            EarlierInstall();
            std::ofstream(Manifest(), std::ios::trunc) << earlierManifest;
        }
        log_ = full / "install.log";
        // The previous case's log would still take up the single page, and this run would then
        // fail long before its final line.
        fs::remove(LogPath());
        const auto files = Tree(sandbox_.Path() / "programs");
        const auto manifests = Tree(Manifest().parent_path());
        const std::string registration = ClassesDump();

        EXPECT_EQ(Msiexec(), kLogFailure) << c.what;
        const std::string log = Read(LogPath());
        // Proves that the manifest had been written before the run failed. Without this, the
        // comparison of manifests below would also pass for a run that stopped too early.
        EXPECT_NE(log.find("Action InstallHostManifest succeeded"), std::string::npos)
            << c.what << "\n"
            << log;
        EXPECT_EQ(log.find(finalLine), std::string::npos) << c.what << "\n" << log;
        // For a first install both sides are empty, whether or not the folder for manifests
        // remains. For the reinstall the text with the /earlier path must be back.
        EXPECT_EQ(Tree(Manifest().parent_path()), manifests) << c.what;
        EXPECT_EQ(Tree(sandbox_.Path() / "programs"), files) << c.what;
        EXPECT_EQ(ClassesDump(), registration) << c.what;
        EXPECT_TRUE(fs::is_empty(Tmp())) << c.what;
    }
}
