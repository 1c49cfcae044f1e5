#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/LogClient.h"
#include "foundation/TextUtils.h"
#include "platform/Endpoint.h"
#include "platform/testing/TestSandbox.h"
#include "tools/log-collector/Collector.h"
#include "tools/log-collector/RecordPrinter.h"

extern char** environ;

namespace fs = std::filesystem;
using kelm::logcollector::CollectorOptions;
using kelm::logcollector::CommandLine;
using kelm::logcollector::FormatRecord;
using kelm::logcollector::ParseCommandLine;
using platform::testing::TestSandbox;

namespace {

TEST(RecordPrinter, ShowsTheFieldsWithTheMessageUnescaped) {
    const std::string record =
        "<command id=\"Warning\">\r\n\t<module val=\"agentzuv\" />\r\n\t<level val=\"23\" />\r\n"
        "\t<message val=\"a&lt;b &amp; &quot;c&quot; &gt; d\" />\r\n"
        "\t<timestamp val=\"2026.01.05 07:03:09.045\" />\r\n\t<dump val=\"0A1B41\" />\r\n"
        "\t<thread id=\"12\" />\r\n\t<process id=\"34\" />\r\n</command>";
    EXPECT_EQ(FormatRecord(record),
              "2026.01.05 07:03:09.045 agentzuv Warning L=23 [tid=12; pid=34] a<b & \"c\" > d\n"
              "\tDump: (data length = 3)\n"
              "\t0A 1B 41                                        | ..A\n");
}

std::string RecordWithMessage(const std::string& message) {
    return "<command id=\"Trace\">\r\n\t<module val=\"m\" />\r\n\t<level val=\"1\" />\r\n"
           "\t<message val=\"" +
           message +
           "\" />\r\n\t<timestamp val=\"T\" />\r\n\t<thread id=\"2\" />\r\n"
           "\t<process id=\"3\" />\r\n</command>";
}

// A record must not drive the terminal it is shown in: clear the screen, set
// the window title, move the cursor back over a line.
TEST(RecordPrinter, ShowsControlCharactersEscapedAndKeepsUtf8) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\x1B[2J\x1B[H cleared", "\\x1B[2J\\x1B[H cleared"},
        {"\x1B]0;title\x07 set", "\\x1B]0;title\\x07 set"},
        {"over\rwritten \x7F", "over\\x0Dwritten \\x7F"},
        {"c1 \xC2\x9B"
         "2J",
         "c1 \\u009B2J"},
        {"Устройство COM5 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA0",
         "Устройство COM5 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA0"},
        {"first\r\n\tsecond", "first\n\tsecond"},
    };
    for (const auto& [message, shown] : cases) {
        EXPECT_EQ(FormatRecord(RecordWithMessage(message)),
                  "T m Trace L=1 [tid=2; pid=3] " + shown + "\n")
            << shown;
    }
    // A record the XML reader refuses (not UTF-8) is shown escaped as well.
    EXPECT_EQ(FormatRecord("\xFF\x9B\x1B[2J"), "unreadable record (6 bytes): \\xFF\\x9B\\x1B[2J\n");
}

TEST(RecordPrinter, ShowsAnythingElseAsItCame) {
    for (const char* record : {"not xml", "<other/>", "<command id=\"Trace\">"}) {
        EXPECT_EQ(FormatRecord(record), "unreadable record (" +
                                            std::to_string(std::strlen(record)) +
                                            " bytes): " + record + "\n");
    }
}

TEST(CollectorCommandLine, ReadsTitleAnswerAndOutput) {
    CollectorOptions options;
    std::string error;
    const char* defaults[] = {"c"};
    ASSERT_EQ(ParseCommandLine(1, defaults, options, error), CommandLine::Run);
    EXPECT_EQ(options.title, ZR480::Greyfin::kCollectorTitle);
    EXPECT_EQ(options.answer, 1u);
    EXPECT_EQ(options.outputPath, "");

    const char* all[] = {"c", "--title", "t", "--answer", "0", "--output", "f"};
    ASSERT_EQ(ParseCommandLine(7, all, options, error), CommandLine::Run);
    EXPECT_EQ(options.title, "t");
    EXPECT_EQ(options.answer, 0u);
    EXPECT_EQ(options.outputPath, "f");

    const char* silent[] = {"c", "--answer", "none"};
    ASSERT_EQ(ParseCommandLine(3, silent, options, error), CommandLine::Run);
    EXPECT_FALSE(options.answer);

    const char* help[] = {"c", "--help"};
    EXPECT_EQ(ParseCommandLine(2, help, options, error), CommandLine::Help);
    for (std::vector<const char*> bad :
         {std::vector<const char*>{"c", "--answer", "1x"},
          std::vector<const char*>{"c", "--answer", "-1"}, std::vector<const char*>{"c", "--title"},
          std::vector<const char*>{"c", "--what"}}) {
        EXPECT_EQ(ParseCommandLine(static_cast<int>(bad.size()), bad.data(), options, error),
                  CommandLine::Error)
            << bad.back();
        EXPECT_FALSE(error.empty());
    }
}

// The collector program running as a child process.
class CollectorProcess {
public:
    // fileSizeLimit: the largest file the collector may write, as a full disk would allow.
    explicit CollectorProcess(std::vector<std::string> args,
                              std::optional<rlim_t> fileSizeLimit = std::nullopt) {
        args.insert(args.begin(), KELM_LOG_COLLECTOR);
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (fileSizeLimit) {
            const rlimit limit{*fileSizeLimit, *fileSizeLimit};
            pid_ = ::fork();
            if (pid_ == 0) {
                ::setrlimit(RLIMIT_FSIZE, &limit);
                ::execve(KELM_LOG_COLLECTOR, argv.data(), environ);
                ::_exit(127);
            }
        } else if (posix_spawn(&pid_, KELM_LOG_COLLECTOR, nullptr, nullptr, argv.data(), environ) !=
                   0) {
            pid_ = -1;
        }
    }
    ~CollectorProcess() {
        if (pid_ > 0) Stop();
    }
    // Sends the interrupt (waking a stopped program first, to take it) and returns the exit status.
    int Stop() {
        if (stopped_) Signal(SIGCONT);
        ::kill(pid_, SIGTERM);
        return Wait();
    }
    // SIGSTOP or SIGCONT; a stop is waited for, so that from then on the
    // collector surely reads nothing.
    void Signal(int signal) {
        ::kill(pid_, signal);
        stopped_ = signal == SIGSTOP;
        int status = 0;
        if (stopped_) ::waitpid(pid_, &status, WUNTRACED);
    }
    // Waits for the program to end by itself and returns the exit status.
    int Wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool Running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    bool stopped_ = false;
};

class LogCollectorTest : public ::testing::Test {
protected:
    // Waits until the collector serves `title`.
    static bool Serving(const std::string& title) {
        const fs::path socket = *platform::EndpointPath(title);
        for (int i = 0; i < 2000; ++i) {
            if (fs::exists(socket)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string Output() const {
        std::ifstream in(output_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // A record the collector never answers may be printed after the sender
    // has given up waiting: waits until the output holds `text`.
    bool OutputShows(const std::string& text) const {
        for (int i = 0; i < 2000; ++i) {
            if (Output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::unique_ptr<ZR480::Greyfin::CLogClient> Client(unsigned timeoutMs = 5000) {
        return ClientWith(ZR480::Greyfin::LogTimings{timeoutMs});
    }
    std::unique_ptr<ZR480::Greyfin::CLogClient> ClientWith(ZR480::Greyfin::LogTimings timings) {
        auto client = std::make_unique<ZR480::Greyfin::CLogClient>(true, timings);
        client->SetLogFolder(ZR480::Utilities::FromUtf8((base_ / "logs").string()));
        return client;
    }
    std::string FallbackOf(const ZR480::Greyfin::CLogClient& client) const {
        std::ifstream in(base_ / "logs" / ZR480::Utilities::ToUtf8(client.LogFileName()));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    TestSandbox sandbox_{"kelm-lcol", TestSandbox::UserFolders::Inside};
    const fs::path base_ = sandbox_.Path();
    const fs::path output_ = base_ / "out.txt";
};

TEST_F(LogCollectorTest, TakesRecordsOfTheLogClientAndPrintsThem) {
    CollectorProcess collector({"--output", output_.string()});
    ASSERT_TRUE(collector.Running());
    ASSERT_TRUE(Serving(ZR480::Greyfin::kCollectorTitle));
    auto client = Client();
    EXPECT_EQ(client->Trace(88, "device %s & more", "COM3"), 0);
    const unsigned char bytes[] = {0x41, 0x42};
    EXPECT_EQ(client->Dump(true, 23, bytes, 2, "raw"), 0);
    EXPECT_FALSE(fs::exists(base_ / "logs")) << "nothing fell back";
    EXPECT_EQ(collector.Stop(), 0);
    EXPECT_FALSE(fs::exists(*platform::EndpointPath(ZR480::Greyfin::kCollectorTitle)));

    const std::string text = Output();
    const std::string module = ZR480::Greyfin::GetModuleName();
    EXPECT_NE(text.find(" " + module + " Trace L=88 [tid="), std::string::npos) << text;
    EXPECT_NE(text.find("] device COM3 & more\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" Warning L=23 "), std::string::npos) << text;
    EXPECT_NE(text.find("\t41 42 "), std::string::npos) << text;
}

struct AnswerCase {
    const char* answer;
    unsigned clientTimeoutMs;
};

// Names the case in test listings (the default would print the bytes of its pointers).
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << "answer " << c.answer; }

class AnswerTable : public LogCollectorTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTable, RecordsNotTakenFallBackAtTheSender) {
    CollectorProcess collector({"--answer", GetParam().answer, "--output", output_.string()});
    ASSERT_TRUE(Serving(ZR480::Greyfin::kCollectorTitle));
    auto client = Client(GetParam().clientTimeoutMs);
    EXPECT_EQ(client->Trace(1, "refused"), ZR480::Greyfin::kSendNotAccepted);
    EXPECT_TRUE(OutputShows("] refused\n")) << "printed all the same";
    std::ifstream fallback(base_ / "logs" / ZR480::Utilities::ToUtf8(client->LogFileName()));
    EXPECT_TRUE(fallback.good());
    EXPECT_EQ(collector.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, AnswerTable,
                         ::testing::Values(AnswerCase{"0", 5000}, AnswerCase{"none", 100}));

std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Stopped with SIGSTOP (Ctrl-Z), the collector still holds its socket but reads
// nothing: senders must neither wait for it record after record nor see their
// records printed once it goes on, after they have kept them themselves.
TEST_F(LogCollectorTest, AStoppedCollectorHoldsNoSenderAndPrintsNothingTwice) {
    CollectorProcess collector({"--output", output_.string()});
    ASSERT_TRUE(Serving(ZR480::Greyfin::kCollectorTitle));
    ASSERT_EQ(Client()->Trace(1, "before"), 0);
    collector.Signal(SIGSTOP);

    // The program's own bound on one wait; only the period left alone is set long.
    ZR480::Greyfin::LogTimings timings;
    timings.leaveAloneMs = 600000;
    auto client = ClientWith(timings);
    constexpr int kRecords = 8;
    auto logging = std::async(std::launch::async, [&] {
        for (int i = 0; i < kRecords; ++i) client->Trace(1, "held %d.", i);
    });
    // A wait on each record for as long as the program allows one would take
    // far longer than this.
    ASSERT_EQ(logging.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const std::string fallback = FallbackOf(*client);
    for (int i = 0; i < kRecords; ++i) {
        EXPECT_EQ(Occurrences(fallback, "held " + std::to_string(i) + ".\r\n"), 1u) << i;
    }

    collector.Signal(SIGCONT);
    // Answered only after everything that came before it was dealt with.
    EXPECT_EQ(Client()->Trace(1, "back"), 0);
    EXPECT_EQ(collector.Stop(), 0);
    const std::string text = Output();
    EXPECT_EQ(Occurrences(text, "] before\n"), 1u) << text;
    EXPECT_EQ(Occurrences(text, "] back\n"), 1u) << text;
    EXPECT_EQ(Occurrences(text, "held"), 0u) << text;
}

// An output that cannot take the records (a full disk): the record is refused,
// so that its sender keeps it, and the collector stops with its reason.
TEST_F(LogCollectorTest, ARecordThatCannotBeWrittenIsRefusedAndTheCollectorStops) {
    CollectorProcess collector({"--output", "/dev/full"});
    ASSERT_TRUE(Serving(ZR480::Greyfin::kCollectorTitle));
    auto client = Client();
    EXPECT_EQ(client->Trace(1, "unkept"), ZR480::Greyfin::kSendNotAccepted);
    EXPECT_NE(FallbackOf(*client).find("unkept\r\n"), std::string::npos);
    EXPECT_EQ(collector.Wait(), 1);
    EXPECT_EQ(Client()->Trace(1, "later"), ZR480::Greyfin::kSendNoCollector);
}

// The output fills in the middle of a record: the sender keeps that record,
// and the output keeps no piece of it for the next collector to write on.
TEST_F(LogCollectorTest, ARecordCutByAFullOutputIsTakenBackAndTheNextCollectorStartsALine) {
    constexpr rlim_t kLimit = 512;
    {
        CollectorProcess full({"--output", output_.string()}, kLimit);
        ASSERT_TRUE(Serving(ZR480::Greyfin::kCollectorTitle));
        auto client = Client();
        ASSERT_EQ(client->Trace(1, "fits"), ZR480::Greyfin::kSendAccepted);
        ASSERT_LT(Output().size(), kLimit / 2) << "the test needs room for a piece of the next";
        EXPECT_EQ(client->Trace(1, "cut %s", std::string(kLimit, 'x').c_str()),
                  ZR480::Greyfin::kSendNotAccepted);
        EXPECT_NE(FallbackOf(*client).find("cut xxx"), std::string::npos);
        EXPECT_EQ(full.Wait(), 1);
    }
    const std::string left = Output();
    EXPECT_TRUE(left.ends_with("] fits\n")) << left;

    CollectorProcess next({"--output", output_.string()});
    ASSERT_TRUE(Serving(ZR480::Greyfin::kCollectorTitle));
    EXPECT_EQ(Client()->Trace(1, "next"), ZR480::Greyfin::kSendAccepted);
    EXPECT_EQ(next.Stop(), 0);
    std::istringstream lines(Output());
    std::vector<std::string> shown;
    for (std::string line; std::getline(lines, line);) shown.push_back(line);
    ASSERT_EQ(shown.size(), 2u) << Output();
    EXPECT_TRUE(shown[0].ends_with("] fits")) << shown[0];
    EXPECT_TRUE(shown[1].ends_with("] next")) << shown[1];
    EXPECT_EQ(Output().find("cut"), std::string::npos);
}

TEST_F(LogCollectorTest, ServesAnotherTitleWhenTold) {
    CollectorProcess collector({"--title", "my log", "--output", output_.string()});
    ASSERT_TRUE(Serving("my log"));
    EXPECT_EQ(Client()->Trace(1, "nobody listens"), ZR480::Greyfin::kSendNoCollector);
    const std::string record = "<command id=\"Trace\"></command>";
    const auto result = platform::SendToEndpoint(
        "my log", platform::kCopyDataMessage, 0,
        {reinterpret_cast<const std::uint8_t*>(record.data()), record.size()},
        platform::Milliseconds(5000));
    EXPECT_EQ(result.status, platform::SendResult::Status::Answered);
    EXPECT_EQ(result.answer, 1u);
    EXPECT_EQ(collector.Stop(), 0);
}

TEST_F(LogCollectorTest, ASecondCollectorOfTheSameTitleGivesUp) {
    CollectorProcess first({"--output", output_.string()});
    ASSERT_TRUE(Serving(ZR480::Greyfin::kCollectorTitle));
    CollectorProcess second({"--output", output_.string()});
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_EQ(Client()->Trace(1, "still served"), 0);
    EXPECT_EQ(first.Stop(), 0);
}

}  // namespace
