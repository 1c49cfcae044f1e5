// Our msiexec: its command line, the tables it reads, the names it lets
// stand, and its statuses when the command line, the package or the
// installation fails.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "bootstrapper/msiexec/MsiCommandLine.h"
#include "bootstrapper/msiexec/MsiInstaller.h"
#include "bootstrapper/msiexec/MsiPackage.h"
#include "bootstrapper/msiexec/MsiTables.h"
#include "platform/ChildProcess.h"
#include "platform/testing/TestSandbox.h"

namespace fs = std::filesystem;
using namespace MsiExec;

// The accepted line mixes upper and lower case in its options and has blanks inside the package
// name and the property value, which must come through whole. The refused ones are an empty line,
// an option without its package, two packages, an unsupported option, a log option without a path
// and a property without a name.
TEST(MsiCommandLine, ReadsPackageLogQuietAndPropertiesAndRefusesTheRest) {
    std::string error;
    const auto line =
        ParseMsiCommandLine({"/I", "a b.msi", "/L*VX", "log.txt", "/qn", "INSTALLDIR=/x y"}, error);
    ASSERT_TRUE(line) << error;
    EXPECT_EQ(line->package, "a b.msi");
    EXPECT_EQ(line->logPath, "log.txt");
    EXPECT_EQ(line->properties.at("INSTALLDIR"), "/x y");
    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{},
                                               {"/i"},
                                               {"/i", "a", "/i", "b"},
                                               {"/x", "a"},
                                               {"/i", "a", "/l"},
                                               {"/i", "a", "=v"}}) {
        EXPECT_FALSE(ParseMsiCommandLine(bad, error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(MsiTables, ReadsAnExportedTableAndItsLongNames) {
    // The first three lines are the header (names, types, table and key), so exactly one row is
    // left.
    const auto table = ParseExportedTable(
        "File\tComponent_\tFileName\ns72\ts72\tl255\nFile\tFile\nLib\tControl\tLIBAX~1.SO|libAx_"
        "praxo.so\n");
    ASSERT_TRUE(table);
    ASSERT_EQ(table->rows.size(), 1u);
    EXPECT_EQ(LongName(table->rows[0].at("FileName")), "libAx_praxo.so");
    // Two lines are fewer than the header needs, so this text is refused before its one type is
    // compared with its two columns.
    EXPECT_FALSE(ParseExportedTable("File\tX\ns72\n"));
}

TEST(MsiPackage, OnlyPlainNamesStayInTheirFolder) {
    // A backslash is an ordinary character here, since only the slash separates folders. The last
    // name needs its explicit length of 5: built from the literal alone, it would stop at the NUL
    // and merely repeat the ".." case.
    const struct {
        std::string name;
        bool plain;
    } cases[] = {
        {"libAx_praxo.so", true}, {"a\\b", true},  {"", false},
        {".", false},             {"..", false},     {"extension/..", false},
        {"/etc", false},          {std::string("..\0.js", 5), false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsPlainName(c.name), c.plain) << c.name;
}

namespace {

// Each test gets a fixture of its own, and with it a fresh sandbox for its packages, log and
// install folder.
class MsiExecTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("TMPDIR", sandbox_.Path().c_str(), 1); }

    // Gives the exit status of the program, or -100 when it did not start and -101 when the wait
    // brought no status. Both lie outside the statuses 0 to 5, so neither can pass for one of
    // them.
    int Run(const std::vector<std::string>& args) {
        std::error_code error;
        auto child = platform::ChildProcess::Start(MSIEXEC, args, error);
        if (!child) return -100;
        child->CloseStdin();
        // The output is read away before the wait, so that a child that writes much does not stall
        // on a full pipe.
        while (child->ReadLine(std::chrono::seconds(60))) {
        }
        return child->Wait(std::chrono::seconds(60)).value_or(-101);
    }
    // A copy of the built package changed by SQL statements, in their order.
    fs::path EditedPackage(const std::string& name, const std::vector<std::string>& statements) {
        const fs::path copy = sandbox_.Path() / name;
        // Throws when the target exists, so a name can serve only once within a test.
        fs::copy_file(AX_PRAXO_PACKAGE, copy);
        std::vector<std::string> args{copy.string()};
        // Puts -q before each statement: two statements give the package, -q, the first, -q, the
        // second.
        for (const std::string& sql : statements) args.insert(args.end(), {"-q", sql});
        std::error_code error;
        auto edit = platform::ChildProcess::Start("/usr/bin/msibuild", args, error);
        // The fatal ASSERT forms need a function returning void, so a failed start is reported
        // here and skipped by the condition below.
        EXPECT_TRUE(edit);
        if (edit) {
            edit->CloseStdin();
            EXPECT_EQ(edit->Wait(std::chrono::seconds(60)), 0);
        }
        return copy;
    }
    // A log that does not exist reads as an empty string, so a search in it fails the check rather
    // than the program.
    std::string Log() const {
        std::ifstream in(sandbox_.Path() / "install.log");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    platform::testing::TestSandbox sandbox_{"kelm-msiexec",
                                            platform::testing::TestSandbox::UserFolders::Inside};
};

}  // namespace

TEST_F(MsiExecTest, FailuresEndWithTheirStatusAndTheCodeInTheLog) {
    const std::string log = (sandbox_.Path() / "install.log").string();
    EXPECT_EQ(Run({"/x", AX_PRAXO_PACKAGE}), kInvalidCommandLine);

    // The unnamed stream closes at the end of this statement, so the junk is on disk before the
    // program opens it.
    std::ofstream(sandbox_.Path() / "junk.msi") << "not a package";
    EXPECT_EQ(Run({"/i", (sandbox_.Path() / "junk.msi").string(), "/lv", log}), kPackageNotOpened);
    EXPECT_NE(Log().find("error status: 1619."), std::string::npos) << Log();

    // A package whose self-registration names a program, not a library: the
    // installation fails after the files went in, and they go again.
    const fs::path broken =
        EditedPackage("broken.msi", {"INSERT INTO `SelfReg` (`File_`) VALUES ('WebHost')"});
    const fs::path folder = sandbox_.Path() / "installed";
    EXPECT_EQ(Run({"/i", broken.string(), "/lv", log, "INSTALLDIR=" + folder.string()}),
              kInstallFailure);
    // This code differs from the 1619 above, so text from the earlier run could not satisfy the
    // check.
    EXPECT_NE(Log().find("error status: 1603."), std::string::npos) << Log();
    EXPECT_FALSE(fs::exists(folder / "libAx_praxo.so"));
    EXPECT_FALSE(fs::exists(folder / "praxo-web-host"));
}

TEST_F(MsiExecTest, APackageWhoseTablesMakeNoLayoutIsUnreadableAndInstallsNothing) {
    // The wide row fails earliest: its extra tab gives one field too many, ParseExportedTable
    // refuses it, and the log has only the general reason. The other cases parse and fail in
    // ReadPackageLayout. A dropped table arrives without columns, which a required table may not.
    // With the two folders in a circle, the walk up from the install folder never meets its end
    // and gives up once it has taken more than 64 steps. The last two break the path of a file, so
    // the message names that file.
    const struct {
        const char* what;
        std::vector<std::string> edits;
        const char* reason;  // as the log gives it
    } cases[] = {
        {"a table without a column that is read",
         {"DROP TABLE `Directory`",
          "CREATE TABLE `Directory` (`Directory` CHAR(72) NOT NULL, `Directory_Parent` CHAR(72) "
          "PRIMARY KEY `Directory`)",
          "INSERT INTO `Directory` (`Directory`, `Directory_Parent`) VALUES ('INSTALLDIR', "
          "'TARGETDIR')"},
         "the Directory table has no column DefaultDir"},
        {"a missing table", {"DROP TABLE `Component`"}, "the package has no Component table"},
        {"a row wider than its table",
         {"UPDATE `File` SET `FileName`='a\tb' WHERE `File`='WebHost'"},
         "cannot open the package"},
        {"folders that are each other's parent",
         {"UPDATE `Directory` SET `Directory_Parent`='ExtensionDir' WHERE `Directory`='INSTALLDIR'"},
         "the install folder's parents are broken"},
        {"a folder whose parent is no folder",
         {"UPDATE `Directory` SET `Directory_Parent`='Nowhere' WHERE `Directory`='ExtensionDir'"},
         "file ExtensionManifest lies outside the install folder"},
        {"a folder that climbs out of the install folder",
         {"UPDATE `Directory` SET `DefaultDir`='..' WHERE `Directory`='ExtensionDir'"},
         "file ExtensionManifest lies outside the install folder"},
    };
    const std::string log = (sandbox_.Path() / "install.log").string();
    // Two levels that do not exist yet, so the check on the outer one also catches a parent folder
    // created too early.
    const fs::path folder = sandbox_.Path() / "installed" / "inner";
    int number = 0;
    for (const auto& c : cases) {
        // The running number gives every case a package name of its own, as EditedPackage cannot
        // copy over an earlier one.
        const fs::path package = EditedPackage("broken" + std::to_string(++number) + ".msi", c.edits);
        EXPECT_EQ(Run({"/i", package.string(), "/lv", log, "INSTALLDIR=" + folder.string()}),
                  kPackageNotOpened)
            << c.what;
        const std::string text = Log();
        EXPECT_NE(text.find(c.reason), std::string::npos) << c.what << "\n" << text;
        // Checks the end of the text, not just its presence: nothing may follow the status line.
        EXPECT_TRUE(text.ends_with("Installation success or error status: 1619.\n"))
            << c.what << "\n" << text;
        EXPECT_FALSE(fs::exists(sandbox_.Path() / "installed")) << c.what;
    }
}

// A named pipe nobody writes to in place of the classes' settings file: the
// registration cannot be stored, so the installation fails, at once and
// without leaving its files, and the pipe stays as it was.
TEST_F(MsiExecTest, ANamedPipeInPlaceOfTheClassesSettingsFileFailsTheInstallation) {
    const fs::path hive = sandbox_.Path() / "registry" / "HKCR.reg";
    fs::create_directories(hive.parent_path());
    // Fatal on failure, because without the pipe the rest would try an ordinary installation.
    // Opening a pipe to read normally blocks until a writer comes, which is how a careless open
    // would hang here.
    ASSERT_EQ(::mkfifo(hive.c_str(), 0600), 0);
    const fs::path folder = sandbox_.Path() / "installed";
    const std::string log = (sandbox_.Path() / "install.log").string();
    EXPECT_EQ(Run({"/i", AX_PRAXO_PACKAGE, "/lv", log, "INSTALLDIR=" + folder.string()}),
              kInstallFailure);
    EXPECT_NE(Log().find("error status: 1603."), std::string::npos) << Log();
    EXPECT_FALSE(fs::exists(folder / "libAx_praxo.so"));
    // Looks at the directory entry without opening it or following a link, so a regular file
    // renamed over the pipe would show.
    EXPECT_EQ(fs::symlink_status(hive).type(), fs::file_type::fifo);
}
