/*
 * Tests the log client from the message text to the place where it ends up. A record is first
 * offered to a collector, played here by TestCollector; if it is not accepted, the line goes to a
 * fallback file, and if that cannot be opened, to another folder. Return codes show which way was
 * taken: 0 for accepted or switched off, 1 for a collector that did not accept, 2 for no
 * collector. Tests that depend on the program's own name or folder start this program again as a
 * child under another name. The rest covers settings, purging and formatting.
 */
#include "foundation/LogClient.h"

#include <expat.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iomanip>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/FileUtils.h"
#include "foundation/SettingsKeeper.h"
#include "foundation/TextUtils.h"
#include "foundation/tests/FolderRace.h"
#include "platform/AppendFile.h"
#include "platform/ChildProcess.h"
#include "platform/Endpoint.h"
#include "platform/Registry.h"
#include "platform/testing/TestSandbox.h"

namespace fs = std::filesystem;
using platform::testing::TestSandbox;
using ZR480::Greyfin::CLogClient;
using ZR480::Greyfin::LogTimings;

namespace {

// A log collector inside the test: serves the collector title and answers
// every record as told (nullopt: never answers).
class TestCollector {
public:
    // The handler runs on the server thread and stores the record before it returns the answer. A
    // client that has received an acceptance can therefore rely on the record being in the list
    // already.
    explicit TestCollector(std::optional<std::uint32_t> answer)
        : server_(ZR480::Greyfin::kCollectorTitle), thread_([this, answer] {
              server_.Run(stop_, [this, answer](const platform::EndpointMessage& message) {
                  std::lock_guard lock(mutex_);
                  records_.emplace_back(message.data.begin(), message.data.end());
                  return answer;
              });
          }) {}
    // Run() uses the members of this object, so it must have ended before they are destroyed.
    // Destroying a thread that has not been joined would also terminate the program.
    ~TestCollector() {
        stop_.Set();
        thread_.join();
    }
    // Returns a copy made under the lock, since the server thread may append at the same time.
    std::vector<std::string> Records() {
        std::lock_guard lock(mutex_);
        return records_;
    }
    // The collector reads a record in its own time, maybe only after its
    // sender gave up waiting for an answer: waits until it holds `count`.
    bool Holds(std::size_t count) {
        // Waits up to 2000 times 10 ms, about 20 seconds. The final comparison is for equality, so
        // more records than expected fail too, but only those that have arrived by then.
        for (int i = 0; i < 2000 && Records().size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Records().size() == count;
    }

private:
    platform::Event stop_;
    platform::EndpointServer server_;
    std::mutex mutex_;
    std::vector<std::string> records_;
    // Declared last on purpose: members are built in order of declaration, and the thread starts
    // using the ones above at once.
    std::thread thread_;
};

// The last argument of XML_Parse marks the text as complete, so an element left open is an error
// and not a request for more input.
bool IsWellFormedXml(const std::string& text) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    const bool ok =
        XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

// A file that cannot be opened gives an empty string, which then fails the caller's search or
// comparison.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// True when text has the shape: in `shape`, 'd' stands for a decimal digit,
// 'x' for a lower-case hex digit, anything else for itself.
bool HasShape(std::string_view text, std::string_view shape) {
    // Equal lengths are required first, which also keeps shape[i] in range below.
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        if (shape[i] == 'd'   ? !digit
            : shape[i] == 'x' ? !(digit || (c >= 'a' && c <= 'f'))
                              : c != shape[i]) {
            return false;
        }
    }
    return true;
}

constexpr std::string_view kTimestampShape = "dddd.dd.dd dd:dd:dd.ddd";

// Replaces every timestamp in text by "TIME", so the rest can be compared exactly.
std::string MaskTimestamps(std::string text) {
    // The text shrinks with each replacement, so its size is read anew in every round. Adding on
    // the left avoids subtracting from an unsigned size, which would wrap for texts shorter than
    // 23 characters. The letters of "TIME" match no digit and are simply passed over.
    for (std::size_t i = 0; i + kTimestampShape.size() <= text.size(); ++i) {
        if (HasShape(std::string_view(text).substr(i, kTimestampShape.size()), kTimestampShape)) {
            text.replace(i, kTimestampShape.size(), "TIME");
        }
    }
    return text;
}

// Gives each test its own user folders inside the sandbox. Apart from "share", the folders are
// left uncreated, because several tests check whether and when the client makes them.
class LogClientTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(base_ / "share"); }

    // A client whose fallback files go to base_/logs.
    std::unique_ptr<CLogClient> Client(unsigned sendTimeoutMs = 5000) {
        auto client = std::make_unique<CLogClient>(true, LogTimings{sendTimeoutMs});
        client->SetLogFolder(ZR480::Utilities::FromUtf8((base_ / "logs").string()));
        return client;
    }
    // Asks the client for the name, since it contains a part that differs from one client to the
    // next.
    static fs::path FileOf(const CLogClient& client) {
        return ZR480::Utilities::ToUtf8(client.Folder() + L"/" + client.LogFileName());
    }

    TestSandbox sandbox_{"kelm-lc", TestSandbox::UserFolders::Inside};
    const fs::path base_ = sandbox_.Path();
};

// Compares both records in full, with only the time masked. The message contains the characters
// that XML requires to be escaped, and the dump goes out as upper-case hex without blanks.
TEST_F(LogClientTest, AnAcceptedRecordIsWellFormedAndWritesNoFile) {
    TestCollector collector(1u);
    auto client = Client();
    EXPECT_EQ(client->Trace(88, "a<b & \"c\" > d %d", 5), 0);
    const unsigned char bytes[] = {0x0A, 0x1B, 0xFF};
    // The first argument selects the kind: true gives a "Warning" record here, while false gives a
    // trace line in the dump test further down.
    EXPECT_EQ(client->Dump(true, 23, bytes, 3, "raw"), 0);
    EXPECT_FALSE(fs::exists(base_ / "logs"));

    const auto records = collector.Records();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) EXPECT_TRUE(IsWellFormedXml(record)) << record;
    const std::string module = ZR480::Greyfin::GetModuleName();
    // The ids must be those of the thread and process that made the call, which is this test
    // itself.
    const std::string tail = "\t<thread id=\"" + std::to_string(platform::CurrentThreadId()) +
                             "\" />\r\n\t<process id=\"" + std::to_string(getpid()) +
                             "\" />\r\n</command>";
    EXPECT_EQ(MaskTimestamps(records[0]),
              "<command id=\"Trace\">\r\n\t<module val=\"" + module +
                  "\" />\r\n\t<level val=\"88\" />\r\n"
                  "\t<message val=\"a&lt;b &amp; &quot;c&quot; &gt; d 5\" />\r\n"
                  "\t<timestamp val=\"TIME\" />\r\n" +
                  tail);
    EXPECT_EQ(MaskTimestamps(records[1]),
              "<command id=\"Warning\">\r\n\t<module val=\"" + module +
                  "\" />\r\n\t<level val=\"23\" />\r\n\t<message val=\"raw\" />\r\n"
                  "\t<timestamp val=\"TIME\" />\r\n\t<dump val=\"0A1BFF\" />\r\n" +
                  tail);
}

// The result is 0, just as for an accepted record, so it proves nothing alone. The empty collector
// and the missing folder show that the message was dropped.
TEST_F(LogClientTest, ALevelThatIsOffNeitherSendsNorWrites) {
    TestCollector collector(1u);
    auto client = Client();
    EXPECT_EQ(client->Trace(150, "hidden"), 0);
    EXPECT_EQ(client->Warning(100, "hidden"), 0);
    EXPECT_TRUE(collector.Records().empty());
    EXPECT_FALSE(fs::exists(base_ / "logs"));
}

struct FallbackCase {
    const char* what;
    // Two levels of optional separate three situations: an empty outer one means no collector
    // runs, an empty inner one means a collector that stays silent, and a number is the answer it
    // gives.
    std::optional<std::optional<std::uint32_t>> collector;  // none: no collector at all
    int result;
};

// Names the case in test listings (the default would print the bytes of its pointers).
void PrintTo(const FallbackCase& c, std::ostream* out) { *out << c.what; }

class FallbackTable : public LogClientTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(FallbackTable, RecordsNotAcceptedGoToTheFallbackFile) {
    const FallbackCase& c = GetParam();
    std::optional<TestCollector> collector;
    if (c.collector) collector.emplace(*c.collector);
    // A short timeout, because the silent collector makes the client wait for all of it.
    auto client = Client(100);
    EXPECT_EQ(client->Warning(5, "x<y & \"z\" > w"), c.result) << c.what;
    EXPECT_EQ(client->Trace(6, "%s", "second"), c.result) << c.what;
    const std::string text = ReadFile(FileOf(*client));
    const std::string ids = "; [tid=" + std::to_string(platform::CurrentThreadId()) +
                            "; pid=" + std::to_string(getpid()) + "]; ";
    // The fallback file holds the message as it was formatted, without the XML escapes. The marker
    // is a single byte, 9B, and the second line shows that the file is appended to.
    EXPECT_EQ(MaskTimestamps(text),
              "TIME\x9B W; L=5" + ids + "x<y & \"z\" > w\r\nTIME\x9B T; L=6" + ids + "second\r\n")
        << c.what;
}

// The empty optional with its type spelled out is wrapped into a filled outer one and so means
// "never answers". A plain nullopt empties the outer one and means "no collector"; swapping them
// would change the expected result.
INSTANTIATE_TEST_SUITE_P(
    Cases, FallbackTable,
    ::testing::Values(FallbackCase{"collector answers 0", std::optional<std::uint32_t>(0u), 1},
                      FallbackCase{"collector never answers", std::optional<std::uint32_t>(), 1},
                      FallbackCase{"no collector", std::nullopt, 2}));

// A collector that does not take a record is not asked again for a while, so
// that a hung one costs the program one short wait, not one per record.
TEST_F(LogClientTest, ACollectorThatDidNotTakeARecordIsLeftAloneForAWhile) {
    TestCollector collector(std::nullopt);
    // Long enough that a loaded machine gets the three records in before it ends.
    auto client = std::make_unique<CLogClient>(true, LogTimings{100, 3000});
    client->SetLogFolder(ZR480::Utilities::FromUtf8((base_ / "logs").string()));
    // Only "first" reaches the collector. The other two report the same result without being sent,
    // which the count of one record below confirms.
    for (const char* text : {"first", "second", "third"}) {
        EXPECT_EQ(client->Trace(1, "%s", text), ZR480::Greyfin::kSendNotAccepted);
    }
    EXPECT_TRUE(collector.Holds(1));
    // Asked again once the while is over, and only then.
    bool asked = false;
    // Logs again and again until a second record arrives. The collector may store it after the
    // sender has given up, so the loop can notice it a round late; that round sends nothing, as
    // the pause has begun anew.
    for (int i = 0; i < 2000 && !asked; ++i) {
        EXPECT_EQ(client->Trace(1, "asked again"), ZR480::Greyfin::kSendNotAccepted);
        asked = collector.Records().size() > 1;
        if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(collector.Holds(2));
    const std::string text = ReadFile(FileOf(*client));
    // Lines held back from the collector must be in the file like those it was offered, or the
    // pause would lose messages.
    for (const char* line : {"first\r\n", "second\r\n", "third\r\n", "asked again\r\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

TEST_F(LogClientTest, ADumpFallsBackWithItsKindsMarkerAndRowsOf16) {
    auto client = Client();
    unsigned char bytes[20];
    // Multiples of 13 up to 19 * 13 = 247 still fit in a byte and give a mix of control, printable
    // and high values.
    for (int i = 0; i < 20; ++i) bytes[i] = static_cast<unsigned char>(i * 13);
    EXPECT_EQ(client->Dump(false, 23, bytes, 20, "req"), 2);
    const std::string text = ReadFile(FileOf(*client));
    // Skips the heading line, whose time and ids vary, so that the dump itself can be compared
    // exactly.
    const std::size_t dump = text.find("\r\n") + 2;
    EXPECT_NE(text.find("\x9B T; L=23; "), std::string::npos);
    // In the text column the control bytes 00, 0D and 1A become dots, while bytes from 80 up are
    // written as they are. The last row has only four bytes and is padded to the 47 columns that
    // 16 bytes take, which keeps the bars aligned.
    EXPECT_EQ(
        text.substr(dump),
        "\tDump: (data length = 20)\r\n"
        "\t00 0D 1A 27 34 41 4E 5B 68 75 82 8F 9C A9 B6 C3 | ...'4AN[hu\x82\x8F\x9C\xA9\xB6\xC3\r\n"
        "\tD0 DD EA F7                                     | \xD0\xDD\xEA\xF7\r\n");
}

// The program's own folder and name are where /proc/self/exe points, so the
// tests below run this test program again through a link in the sandbox; this
// test does the child's part and is skipped when run on its own.
constexpr const char* kChildLogFolder = "KELM_TEST_CHILD_LOG_FOLDER";

TEST(LogClientChild, ReportsItsNamesAndLogsOneLine) {
    const char* logFolder = getenv(kChildLogFolder);
    if (!logFolder) GTEST_SKIP() << "the child part of the tests that run this program elsewhere";
    CLogClient client(true, LogTimings{5000});
    client.SetLogFolder(ZR480::Utilities::FromUtf8(logFolder));
    // These two lines are the report that RunAs picks out of the child's output by their prefixes.
    std::printf("module=%s\nfile=%s\n", ZR480::Greyfin::GetModuleName().c_str(),
                ZR480::Utilities::ToUtf8(client.LogFileName()).c_str());
    std::fflush(stdout);
    EXPECT_EQ(client.Trace(1, "beside"), 2);
}

class LogClientElsewhereTest : public LogClientTest {
protected:
    struct ChildReport {
        std::string module;
        std::string file;
    };

    // Runs the child part above as `programName` in the sandbox, its log folder
    // set to `logFolder`.
    ChildReport RunAs(const std::string& programName, const fs::path& logFolder) {
        // A symbolic link would not do: /proc/self/exe resolves it to the original program. A hard
        // link gives the file a real second name in the sandbox.
        const fs::path program = base_ / programName;
        std::error_code linked;
        fs::create_hard_link(fs::read_symlink("/proc/self/exe"), program, linked);
        // A hard link cannot cross file systems, so the program is copied when linking fails.
        if (linked) fs::copy_file(fs::read_symlink("/proc/self/exe"), program);
        // The child inherits the environment, so the variable is set before the start. It is
        // removed straight after, so that it does not make this process act as the child.
        setenv(kChildLogFolder, logFolder.c_str(), 1);
        std::error_code error;
        auto child = platform::ChildProcess::Start(
            program, {"--gtest_filter=LogClientChild.ReportsItsNamesAndLogsOneLine"}, error);
        unsetenv(kChildLogFolder);
        EXPECT_TRUE(child) << error.message();
        ChildReport report;
        // The failure was recorded above without ending the test, since a function that returns a
        // value cannot use ASSERT. The caller gets empty names.
        if (!child) return report;
        // The child's other output, such as GoogleTest's own lines, is skipped. The offsets 7 and
        // 5 are the lengths of the two prefixes.
        while (auto line = child->ReadLine(std::chrono::seconds(60))) {
            if (line->starts_with("module=")) report.module = line->substr(7);
            if (line->starts_with("file=")) report.file = line->substr(5);
        }
        // An exit code of 0 also means that the expectations inside the child held.
        EXPECT_EQ(child->Wait(std::chrono::seconds(60)), 0);
        return report;
    }
};

TEST_F(LogClientElsewhereTest, AFolderThatCannotBeCreatedSendsTheLineBesideTheProgram) {
    std::ofstream(base_ / "blocker") << "a file, not a folder";
    // No folder can be made below a plain file, so the client must fall back to the program's
    // folder, which is base_ for a child started there.
    const ChildReport report = RunAs("kelm-child", base_ / "blocker" / "logs");
    ASSERT_FALSE(report.file.empty());
    EXPECT_NE(ReadFile(base_ / report.file).find("beside"), std::string::npos);
}

// Only ASCII letters are lowered: a byte-wise case table once broke the UTF-8
// of a Cyrillic name in every record and emptied the fallback file's name.
TEST_F(LogClientElsewhereTest, AProgramNameOutsideAsciiStaysValidUtf8) {
    const ChildReport report = RunAs("Агент-KELM", base_ / "logs");
    EXPECT_EQ(report.module, "Агент-kelm");
    EXPECT_TRUE(report.file.starts_with("Агент-kelm_")) << report.file;
    EXPECT_NE(ReadFile(base_ / "logs" / report.file).find("beside"), std::string::npos);
}

// Processes of the program that fall back at the same moment all make the log
// folder: the one that loses the race must still write into it, not beside
// the program, where nobody looks.
TEST_F(LogClientTest, ALogFolderMadeByAnotherProcessAtTheSameMomentIsUsed) {
    auto client = Client();
    const fs::path besideProgram = fs::path(ZR480::Utilities::ModuleDirectoryA()) /
                                   ZR480::Utilities::ToUtf8(client->LogFileName());
    // Armed just before the first line is logged, because the client makes the folder only when it
    // needs it.
    foundation_testing::MakeBeforeNextCreate(base_ / "logs");
    EXPECT_EQ(client->Trace(1, "first"), 2);
    std::error_code error;
    // remove() returns true only if the file was there, so this checks and cleans up in one step.
    // The program's folder lies outside what the test prepared, and a line left there would spoil
    // a later run.
    EXPECT_FALSE(fs::remove(besideProgram, error)) << "the line went beside the program";
    EXPECT_NE(ReadFile(FileOf(*client)).find("first"), std::string::npos);
}

TEST_F(LogClientTest, ALinkInPlaceOfTheFileIsNotFollowedAndTheLineGoesToAPrivateFolder) {
    auto client = Client();
    fs::create_directories(base_ / "logs");
    std::ofstream(base_ / "target") << "";
    // The link has the exact name the client is about to open. Following it would put the line
    // into "target", whose size must stay 0.
    fs::create_symlink(base_ / "target", FileOf(*client));
    EXPECT_EQ(client->Trace(1, "diverted"), 2);
    EXPECT_EQ(fs::file_size(base_ / "target"), 0u);
    const fs::path folder = base_ / "share" / "Kelm LLC";
    EXPECT_NE(ReadFile(folder / ZR480::Utilities::ToUtf8(client->LogFileName())).find("diverted"),
              std::string::npos);
    // The folder must be open to its owner alone, that is mode 0700.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(LogClientTest, WithoutADataHomeTheTemporaryFolderIsUsedOnlyWhenItIsOurs) {
    unsetenv("XDG_DATA_HOME");
    // Copied into a string, since the pointer from getenv may not outlive the unsetenv below.
    const std::string home = getenv("HOME") ? getenv("HOME") : "";
    unsetenv("HOME");
    setenv("TMPDIR", (base_ / "tmp").c_str(), 1);
    fs::create_directories(base_ / "tmp");
    auto client = Client();
    fs::create_directories(base_ / "logs");
    fs::create_symlink(base_ / "nowhere", FileOf(*client));  // the first open fails

    // A "Kelm LLC" planted as a link to another folder is refused.
    fs::create_directories(base_ / "elsewhere");
    fs::create_directory_symlink(base_ / "elsewhere", base_ / "tmp" / "Kelm LLC");
    // The result is 2 here too: it says that there was no collector, not whether the line found a
    // file. Only the contents of the folders show that.
    EXPECT_EQ(client->Trace(1, "refused"), 2);
    EXPECT_TRUE(fs::is_empty(base_ / "elsewhere"));

    // Removes the link itself, not the folder it points at. The client can then make a real folder
    // of that name and use it.
    fs::remove(base_ / "tmp" / "Kelm LLC");
    EXPECT_EQ(client->Trace(1, "kept"), 2);
    if (!home.empty()) setenv("HOME", home.c_str(), 1);
    unsetenv("TMPDIR");
    const std::string text =
        ReadFile(base_ / "tmp" / "Kelm LLC" / ZR480::Utilities::ToUtf8(client->LogFileName()));
    EXPECT_NE(text.find("kept"), std::string::npos);
    EXPECT_EQ(text.find("refused"), std::string::npos);
}

TEST_F(LogClientTest, FolderNamesAndFileName) {
    // Before InitLogFolder is called, the folder is "lostlogs" beside the program.
    CLogClient client(true);
    EXPECT_EQ(client.Folder(), ZR480::Utilities::ModuleDirectoryW() + L"/lostlogs");
    ZR480::Greyfin::InitLogFolder(&client);
    EXPECT_EQ(client.Folder(), ZR480::Utilities::FromUtf8((base_ / "data" / "logs").string()));
    EXPECT_TRUE(fs::is_directory(base_ / "data"));
    EXPECT_FALSE(fs::exists(base_ / "data" / "logs")) << "created by the first fallback line";
    // A null client must be accepted without a crash.
    ZR480::Greyfin::InitLogFolder(nullptr);

    const std::string name = ZR480::Utilities::ToUtf8(client.LogFileName());
    const std::string module = ZR480::Greyfin::GetModuleName();
    EXPECT_EQ(name.substr(0, module.size()), module);
    EXPECT_TRUE(HasShape(name.substr(module.size()), "_dddd.dd.dd_xxxxxxxxxx.log")) << name;
    CLogClient other(true);
    EXPECT_NE(other.LogFileName(), client.LogFileName()) << "each client has its own instance id";
}

TEST_F(LogClientTest, TheRegistryCanSuppressTheSettingsWatch) {
    const fs::path settings = base_ / "config" / "kelm" / "log" / "gfsettings.xml";
    fs::create_directories(settings.parent_path());
    // Rewrites the whole settings file, so each call replaces the list of the one before.
    const auto write = [&](const char* list) {
        std::ofstream(settings, std::ios::trunc)
            << "<GreyfinSettings><globals><loglevel><nontraced_modules val='" << list
            << "'/></loglevel></globals></GreyfinSettings>";
    };
    // The upper-case "YES" shows that the value is read without regard to case. Each round first
    // puts the list back to 150, or 160 would still be enabled from the round before.
    for (const char* suppress : {"no", "YES"}) {
        write("150");
        ASSERT_TRUE(platform::Registry::WriteString(platform::Hive::LocalMachine,
                                                    ZR480::Greyfin::kGreyfinSettingsKey,
                                                    "suppress_levels_monitoring_thread", suppress));
        CLogClient client(false);
        ASSERT_TRUE(client.IsLevelEnabled(150));
        write("160");
        bool followed = false;
        // A change that should be followed gets up to 2000 * 5 ms, about 10 seconds, but ends the
        // loop as soon as it is seen. One that should be ignored must be waited out, so it gets
        // only 40 * 5 ms = 200 ms.
        for (int i = 0; i < (suppress[0] == 'n' ? 2000 : 40) && !followed; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            followed = client.IsLevelEnabled(160);
        }
        EXPECT_EQ(followed, suppress[0] == 'n') << suppress;
    }
}

// The sizes of the files to place in the folder, and whether the purge is expected to empty it.
struct PurgeCase {
    std::vector<std::uintmax_t> sizes;
    bool emptied;
};

// Names the case in test listings (the default would print the bytes of its pointers).
void PrintTo(const PurgeCase& c, std::ostream* out) { *out << ::testing::PrintToString(c.sizes); }

class PurgeTable : public LogClientTest, public ::testing::WithParamInterface<PurgeCase> {};

// The folder stays, emptied: the crash handler of the running agent writes there.
TEST_P(PurgeTable, EmptiesTheLogFolderOnlyWhenItOutgrows10MiB) {
    const fs::path logs = base_ / "data" / "logs";
    // The subfolder has to go with the files when a purge happens. It also keeps the case without
    // files meaningful: the folder is not empty then, so an unwanted purge would show.
    fs::create_directories(logs / "sub");
    int n = 0;
    for (std::uintmax_t size : GetParam().sizes) {
        const fs::path file = logs / ("f" + std::to_string(n++) + ".log");
        std::ofstream(file) << "";
        fs::resize_file(file, size);  // sparse: the size is what counts
    }
    ZR480::Greyfin::PurgeLogFolder();
    ASSERT_TRUE(fs::is_directory(logs));
    EXPECT_EQ(fs::is_empty(logs), GetParam().emptied);
}

constexpr std::uintmax_t kMiB = 1 << 20;
// The total counts, not the single file: 6 + 5 MiB is purged, 4 + 5 is not. The limit itself is
// still allowed, so exactly 10 MiB stays and one byte more empties the folder.
INSTANTIATE_TEST_SUITE_P(Cases, PurgeTable,
                         ::testing::Values(PurgeCase{{6 * kMiB, 5 * kMiB}, true},
                                           PurgeCase{{4 * kMiB, 5 * kMiB}, false},
                                           PurgeCase{{10 * kMiB}, false},
                                           PurgeCase{{10 * kMiB, 1}, true}, PurgeCase{{}, false}));

// A crash report of an earlier run is read at the start that purges: it stays
// until then, when everything else goes.
TEST_F(LogClientTest, APurgeKeepsTheCrashReportsNotYetHandedOn) {
    const fs::path logs = base_ / "data" / "logs";
    fs::create_directories(logs);
    std::ofstream(logs / "big.log") << "";
    // 11 MiB is over the limit, so the purge does run and the surviving report is not just the
    // result of nothing happening.
    fs::resize_file(logs / "big.log", 11 * kMiB);
    std::ofstream(logs / "crash-20260101-000000-1.txt") << "unread";
    // The ".sent" in the name marks a report already handed on, which is deleted like any other
    // file.
    std::ofstream(logs / "crash-20251231-000000-1.sent.txt") << "read";
    ZR480::Greyfin::PurgeLogFolder();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(logs)) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"crash-20260101-000000-1.txt"});
}

TEST_F(LogClientTest, PurgeOfAMissingFolderDoesNothing) {
    ZR480::Greyfin::PurgeLogFolder();
    EXPECT_FALSE(fs::exists(base_ / "data" / "logs"));
}

// The attribute makes the compiler check the arguments against the format string, as it does for
// printf.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = ZR480::Greyfin::FormatMessageV(format, args);
    va_end(args);
    return text;
}

TEST(FormatMessage, GrowsThroughTheBufferSizesAndCutsAtTheLargest) {
    // 1023 and 1024 lie on either side of what a buffer of 1024 bytes can hold together with its
    // terminating zero.
    for (std::size_t size : {1023u, 1024u, 5000u, 200000u}) {
        const std::string text(size, 'x');
        EXPECT_EQ(Format("%s", text.c_str()), text) << size;
    }
    const std::string huge(33554432 + 10, 'y');
    // 33554432 is 32 MiB, and one byte of it goes to the terminating zero. The text of 33554442
    // characters therefore loses its last 11.
    EXPECT_EQ(Format("%s", huge.c_str()).size(), 33554431u);
}

TEST(Timestamp, IsZeroFilledAndLeavesTheFillAtZero) {
    std::ostringstream out;
    ZR480::Greyfin::WriteTimestamp(out);
    EXPECT_TRUE(HasShape(out.str(), kTimestampShape)) << out.str();
    // The width applies to one output only, but the fill character stays set on the stream. "007"
    // thus shows that the fill was left at '0'.
    out << std::setw(3) << 7;
    EXPECT_EQ(out.str().substr(out.str().size() - 3), "007");
}

}  // namespace
