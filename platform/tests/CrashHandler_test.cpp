/*
 * Checks crash reports from both ends. The parameterized test starts a separate program that
 * crashes in a chosen way, then compares its exit status, its report file and its stderr. The
 * CrashReportTest cases call the report's writers directly, with reader callbacks that stand in
 * for process memory and a sink that appends to a string; there the writer goes out of scope
 * before the string is looked at. The last test works only on the names of report files in a
 * folder.
 */
#include "platform/CrashHandler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/ChildProcess.h"
#include "platform/CrashReport.h"
#include "platform/testing/ReadText.h"
#include "platform/testing/TestSandbox.h"

namespace fs = std::filesystem;
using platform::testing::ReadText;
using namespace platform;
using platform::testing::TestSandbox;

namespace {

// Counts matches by searching again one character after the last hit, so overlapping ones count
// too.
std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// Lowercase hex, with zeros in front up to the width: Hex(0x1a2b, 8) gives "00001a2b". A longer
// value is not cut to the width.
std::string Hex(std::uint64_t value, int width) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*llx", width, static_cast<unsigned long long>(value));
    return text;
}

// One way to crash and what must come of it. The mode is the child's first argument and, with its
// hyphens replaced, also the name of the test case.
struct CrashCase {
    const char* mode;
    int signal;
    // What follows the program's path in the report's first line, line end included.
    const char* firstLineEnd;
    // Text that must stand somewhere in the report; a std::string because one case builds it from
    // the address width.
    std::string alsoHas;
};

class CrashChildTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashChildTest, EndsByItsSignalAndLeavesOneReport) {
    const CrashCase& c = GetParam();
    TestSandbox sandbox("crash-child");
    const fs::path folder = sandbox.Path() / "logs";
    fs::create_directories(folder);
    std::error_code error;
    auto child = ChildProcess::Start(KELM_CRASH_CHILD, {c.mode, folder.string()}, error);
    ASSERT_TRUE(child) << error.message();
    // The child's first line is a thread number in decimal. The report is expected to show the
    // same number as eight hex digits.
    const auto thread = child->ReadLine(Milliseconds(60000));
    ASSERT_TRUE(thread);
    const auto status = child->Wait(Milliseconds(60000));
    ASSERT_TRUE(status) << "the child hangs";
    // For SIGSEGV, which is 11 on Linux, this is 139.
    EXPECT_EQ(*status, 128 + c.signal);

    const auto reports = UnsentCrashReports(folder);
    // The child's stderr.txt lies in the same folder and must not be taken for a report.
    ASSERT_EQ(reports.size(), 1u);
    struct stat info {};
    ASSERT_EQ(::stat(reports[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const std::string report = ReadText(reports[0]);
    // The report names the program by its resolved path, so links in the build path are resolved
    // here too.
    const std::string program = fs::canonical(KELM_CRASH_CHILD).string();
    EXPECT_EQ(report.substr(0, report.find("\r\n") + 2), program + c.firstLineEnd);
    EXPECT_NE(report.find("\r\nThreadId = 0x" + Hex(std::stoul(*thread), 8) + "\r\n"),
              std::string::npos);
    EXPECT_NE(report.find("\r\nin module "), std::string::npos);
    EXPECT_NE(report.find("\r\nOperating system: Linux "), std::string::npos);
    EXPECT_NE(report.find("\r\n\r\nStack length = "), std::string::npos);
    EXPECT_NE(report.find(c.alsoHas), std::string::npos) << report.substr(0, 2000);
    // The searches below start at this heading, because the program's path already stands in the
    // first line and would match there.
    const std::size_t modules = report.find("Modules loaded:\r\n");
    ASSERT_NE(modules, std::string::npos);
    EXPECT_NE(report.find(program + " BaseOfDll = 0x", modules), std::string::npos);
    EXPECT_NE(report.find("libc.so.6 BaseOfDll = 0x", modules), std::string::npos);

    // The same report, once, on stderr.
    EXPECT_EQ(ReadText(folder / "stderr.txt"), report);
    // The first line has " caused " once. An access violation adds a Location line with the same
    // word, so two are expected there and one in the other cases; a second report in the text
    // would raise the count further.
    EXPECT_EQ(Count(report, " caused "), 1u + Count(report, "caused an access violation"));
}

// The bad pointer is address 0x10: with 16 address digits, fourteen zeros and then "10". The
// uncaught exception ends by SIGABRT but is reported under the C++ exception code, not the one a
// bare SIGABRT maps to in NamesAndCodes. The stack overflow is expected as an access violation.
INSTANTIATE_TEST_SUITE_P(
    Faults, CrashChildTest,
    ::testing::Values(
        CrashCase{"divide-in-thread", SIGFPE, " caused an Integer Divide by Zero (0xc0000094)\r\n",
                  "\r\nStack:\r\n0x"},
        CrashCase{"bad-pointer", SIGSEGV, " caused an Access Violation (0xc0000005)\r\n",
                  "\r\nLocation = 0x" + std::string(crash::kAddressDigits - 2, '0') +
                      "10 caused an access violation.\r\n"},
        CrashCase{"uncaught-exception", SIGABRT,
                  " caused a Microsoft C++ Exception (0xe06d7363)\r\n", "\r\nStack:\r\n0x"},
        CrashCase{"fault-holding-locks", SIGSEGV, " caused an Access Violation (0xc0000005)\r\n",
                  "caused an access violation.\r\n"},
        CrashCase{"stack-overflow-in-thread", SIGSEGV,
                  " caused an Access Violation (0xc0000005)\r\n",
                  "caused an access violation.\r\n"}),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores in these names, so "bad-pointer"
        // becomes "bad_pointer".
        std::string name = info.param.mode;
        for (char& ch : name)
            if (ch == '-') ch = '_';
        return name;
    });

// A stack of `length` bytes at 0x1000 whose bytes count up from 'A'.
struct SyntheticStack {
    std::uintptr_t start = 0x1000;
    std::size_t length = 0;
    // The default sets no limit; a smaller value makes the stack unreadable from that offset on,
    // though its length stays the same.
    std::size_t readable = static_cast<std::size_t>(-1);  // bytes from start that can be read

    // A reader for WriteStackDump, which hands the stack back as the context. A range that is not
    // wholly inside the stack and its readable part fails without a byte written.
    static bool Read(std::uintptr_t address, void* into, std::size_t size, void* context) {
        const auto& stack = *static_cast<SyntheticStack*>(context);
        if (address < stack.start || address + size > stack.start + stack.length ||
            address + size - stack.start > stack.readable)
            return false;
        auto* bytes = static_cast<unsigned char*>(into);
        // The letters repeat every 26 bytes: offset 16 holds 'Q', offset 26 'A' again.
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<unsigned char>('A' + (address - stack.start + i) % 26);
        return true;
    }
};

// Returns the dump of the whole stack as text. The stack is taken by value because the context
// pointer is not const.
std::string Dump(SyntheticStack stack) {
    std::string text;
    {
        crash::ReportWriter out(
            [](const char* data, std::size_t size, void* context) {
                static_cast<std::string*>(context)->append(data, size);
            },
            &text);
        // The end address is one past the last byte: 0x1014 for 20 bytes from 0x1000.
        crash::WriteStackDump(out, stack.start, stack.start + stack.length, SyntheticStack::Read,
                              &stack);
    }
    return text;
}

TEST(CrashReportTest, StackDumpLimits) {
    struct Case {
        std::size_t length;
        bool viewedLine;
        std::size_t rows;
    };
    // A row shows 16 bytes and a dump at most 12288, which makes 768 rows. A stack of exactly
    // 12288 bytes is shown whole and gets no "Viewed" line; 12292 is the next word over the limit.
    // A partly filled row counts, so 20 bytes take two rows.
    const std::vector<Case> cases = {
        {20000, true, 768}, {12288, false, 768}, {12292, true, 768}, {16, false, 1},
        {20, false, 2},     {4, false, 1},       {0, false, 0},
    };
    for (const auto& c : cases) {
        const std::string text = Dump({0x1000, c.length});
        // rfind from position 0 can match only at the start of the text. The length given is the
        // real one, even where the dump is cut.
        EXPECT_EQ(text.rfind("\r\nStack length = " + std::to_string(c.length) + " byte\r\n", 0), 0u)
            << c.length;
        EXPECT_EQ(text.find("Viewed stack length = 12288 byte\r\n") != std::string::npos,
                  c.viewedLine)
            << c.length;
        // A row is known by the address at its start.
        EXPECT_EQ(Count(text, "\r\n0x"), c.rows) << c.length;
        // Without rows, the blank line follows the heading directly.
        EXPECT_TRUE(text.ends_with(c.rows ? "\r\n\r\n" : "Stack:\r\n\r\n")) << c.length;
    }
}

TEST(CrashReportTest, StackRowsShowWordsThenBytes) {
    const std::string zeros(crash::kAddressDigits - 4, '0');
    const std::string text = Dump({0x1000, 20});
    // Words are read as little-endian numbers, so the bytes "ABCD" (41 42 43 44) print as
    // 44434241. The second row has only one word; the three missing ones leave 3 * 9 = 27 spaces,
    // so that the characters stay in their column.
    EXPECT_EQ(text,
              "\r\nStack length = 20 byte\r\nStack:\r\n"
              "0x" +
                  zeros +
                  "1000: 44434241 48474645 4c4b4a49 504f4e4d ABCDEFGHIJKLMNOP\r\n"
                  "0x" +
                  zeros + "1010: 54535251 " + std::string(27, ' ') +
                  "QRST\r\n"
                  "\r\n");

    // Bytes outside 32-126 show as dots.
    struct Odd {
        static bool Read(std::uintptr_t, void* into, std::size_t size, void*) {
            // Both edges of the printable range and their neighbours: 0x20 and 0x7E show as a
            // space and "~", 0x1F and 0x7F as dots.
            const unsigned char bytes[4] = {0x1F, 0x20, 0x7E, 0x7F};
            std::memcpy(into, bytes, size);
            return true;
        }
    };
    std::string odd;
    {
        crash::ReportWriter out(
            [](const char* data, std::size_t size, void* context) {
                static_cast<std::string*>(context)->append(data, size);
            },
            &odd);
        // The range is as long as the reader's four bytes; a larger read would run past its array.
        crash::WriteStackDump(out, 0x2000, 0x2004, Odd::Read, nullptr);
    }
    EXPECT_NE(odd.find(": 7f7e201f " + std::string(27, ' ') + ". ~.\r\n"), std::string::npos);
}

TEST(CrashReportTest, UnreadableStackEndsTheDump) {
    // 32 of the 64 bytes can be read, which gives two full rows before the third one fails.
    SyntheticStack stack{0x1000, 64, 32};
    const std::string text = Dump(stack);
    EXPECT_EQ(Count(text, "\r\n0x"), 2u);
    // 44 is the length of the expected text with both line ends, so this compares the very end of
    // the dump.
    EXPECT_EQ(text.substr(text.size() - 44), "\r\nException encountered during stack dump.\r\n");
}

TEST(CrashReportTest, ModulesAreTheElfImagesOfTheListing) {
    TestSandbox sandbox("crash-maps");
    const fs::path maps = sandbox.Path() / "maps";
    // Mappings of one file are joined: prog runs from 0x1000 to 0x5000, size 0x4000, and libz from
    // 0x10000 to 0x13000, size 0x3000. The unnamed mapping, the stack and the locale archive,
    // whose header the reader refuses, must not be listed.
    std::ofstream(maps) << "1000-2000 r--p 00000000 08:01 11 /usr/bin/prog\n"
                           "2000-5000 r-xp 00001000 08:01 11 /usr/bin/prog\n"
                           "5000-6000 rw-p 00000000 00:00 0 \n"
                           "10000-11000 r--p 00000000 08:01 12   /lib/libz.so\n"
                           "11000-13000 r-xp 00001000 08:01 12   /lib/libz.so\n"
                           "20000-30000 r--p 00000000 08:01 13 /usr/lib/locale/locale-archive\n"
                           "7ffd0000-7ffd1000 rw-p 00000000 00:00 0 [stack]\n";
    struct Images {
        // /usr/bin/prog is a fixed-address executable, /lib/libz.so a shared object.
        static bool Read(std::uintptr_t address, void* into, std::size_t size, void*) {
            // The start of a 64-bit little-endian ELF header. 32 bytes reach just to the end of
            // the entry address, with the file type at offset 16 and the entry at 24.
            unsigned char header[32] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
            if (address == 0x1000) {
                header[16] = 2;                        // executable
                // In a fixed-address executable the entry is already absolute, so the base must
                // not be added.
                header[24] = 0x40, header[25] = 0x12;  // entry 0x1240
            } else if (address == 0x10000) {
                header[16] = 3;     // shared object
                // Here the base is added: 0x10000 + 0x80 gives the 0x10080 below.
                header[24] = 0x80;  // entry 0x80 from its base
            } else {
                return false;
            }
            std::memcpy(into, header, size);
            return true;
        }
    };
    const int fd = ::open(maps.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string text;
    {
        crash::ReportWriter out(
            [](const char* data, std::size_t size, void* context) {
                static_cast<std::string*>(context)->append(data, size);
            },
            &text);
        crash::WriteModules(out, fd, Images::Read, nullptr);
    }
    ::close(fd);
    EXPECT_EQ(text,
              "Modules loaded:\r\n"
              "/usr/bin/prog BaseOfDll = 0x1000; EntryPoint = 0x1240; SizeOfImage = 0x4000;\r\n"
              "/lib/libz.so BaseOfDll = 0x10000; EntryPoint = 0x10080; SizeOfImage = 0x3000;\r\n");
}

TEST(CrashReportTest, NamesAndCodes) {
    struct Case {
        int signal;
        int code;
        std::uint32_t exception;
        const char* name;
    };
    // The signal alone does not decide: SIGFPE and SIGBUS give different exceptions depending on
    // their code. SIGABRT has a code but no name of its own, so it shows the fallback name.
    const std::vector<Case> cases = {
        {SIGFPE, FPE_INTDIV, 0xC0000094, "an Integer Divide by Zero"},
        {SIGFPE, FPE_FLTDIV, 0xC000008E, "a Float Divide by Zero"},
        {SIGFPE, FPE_INTOVF, 0xC0000095, "an Integer Overflow"},
        {SIGSEGV, SEGV_MAPERR, 0xC0000005, "an Access Violation"},
        {SIGBUS, BUS_ADRALN, 0x80000002, "a Datatype Misalignment"},
        {SIGBUS, BUS_ADRERR, 0xC0000006, "an In Page Error"},
        {SIGILL, ILL_ILLOPC, 0xC000001D, "an Illegal Instruction"},
        {SIGILL, ILL_PRVOPC, 0xC0000096, "a Privileged Instruction"},
        {SIGABRT, SI_TKILL, 0x40000015, "an Unknown exception type"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(crash::ExceptionCodeOfSignal(c.signal, c.code), c.exception) << c.name;
        EXPECT_STREQ(crash::ExceptionName(c.exception), c.name);
    }
    // No signal in the table above gives these two codes, so their names are checked directly.
    EXPECT_STREQ(crash::ExceptionName(0xE06D7363), "a Microsoft C++ Exception");
    EXPECT_STREQ(crash::ExceptionName(0xC00000FD), "a Stack Overflow");
}

TEST(CrashReportTest, WriterFormatsNumbersAcrossItsBuffer) {
    std::string text;
    {
        crash::ReportWriter out(
            [](const char* data, std::size_t size, void* context) {
                static_cast<std::string*>(context)->append(data, size);
            },
            &text);
        out.Put(std::string(5000, 'x').c_str());
        out.PutHex(0xAB, 8);
        out.Put(' ');
        // Zero with a width of 0 still prints one digit.
        out.PutHex(0, 0);
        out.Put(' ');
        // The largest 64-bit value, 20 digits long.
        out.PutDecimal(18446744073709551615ull);
    }
    EXPECT_EQ(text, std::string(5000, 'x') + "000000ab 0 18446744073709551615");
}

TEST(CrashFilesTest, UnsentReportsAreMarkedAndOnlyTheNewestKept) {
    TestSandbox sandbox("crash-files");
    const fs::path folder = sandbox.Path();
    for (const char* name : {"crash-20260101-000000-1.txt", "crash-20260102-000000-1.sent.txt",
                             "crash-20260103-000000-7.txt", "crash-20260104-000000-9.txt",
                             "other.txt", "crash-notes.log"})
        std::ofstream(folder / name) << name;

    auto unsent = UnsentCrashReports(folder);
    // The report already sent, the name without the "crash-" prefix and the one not ending in .txt
    // are left out. The rest come oldest first, as the dates in their names sort.
    ASSERT_EQ(unsent.size(), 3u);
    EXPECT_EQ(unsent[0].filename(), "crash-20260101-000000-1.txt");
    EXPECT_EQ(unsent[2].filename(), "crash-20260104-000000-9.txt");

    EXPECT_TRUE(MarkCrashReportSent(unsent[0]));
    EXPECT_TRUE(fs::exists(folder / "crash-20260101-000000-1.sent.txt"));
    // A report already marked is refused rather than renamed again.
    EXPECT_FALSE(MarkCrashReportSent(folder / "crash-20260102-000000-1.sent.txt"));
    EXPECT_EQ(UnsentCrashReports(folder).size(), 2u);

    // Sent reports count as well: of the four now here, the two oldest, both sent, are removed.
    // Files that are not reports are neither counted nor deleted.
    KeepNewestCrashReports(folder, 2);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder))
        left.push_back(entry.path().filename().string());
    // A directory is listed in no fixed order.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"crash-20260103-000000-7.txt",
                                              "crash-20260104-000000-9.txt", "crash-notes.log",
                                              "other.txt"}));
}

}  // namespace
