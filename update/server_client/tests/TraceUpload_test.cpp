// Trace blocks, the trace document and its backlog file.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tools/update-server/FakeUpdateServer.h"
#include "update/server_client/UpdateServerClient.h"
#include "update/server_client/tests/ServerClientTesting.h"

using namespace Zuv::Service;
using kelm::tools::FakeUpdateServer;
using kelm::tools::ServerFault;
using testing_support::ShortTimings;
using testing_support::TempFolder;
using testing_support::Wide;

namespace {

namespace fs = std::filesystem;

// Checks how trace blocks are built, found again in stored text and uploaded, and how the backlog
// file keeps them when a post fails. The block tests compare plain strings. The upload tests run a
// CUpdateServerClient against a fake server, then look at the bodies it received and at the trace
// file. Blocks added through the client carry the current time, so such comparisons pass through
// WithoutTimestamp. kHead and kTail are the exact frame expected around the blocks of a document.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<Application Name=\"TAVO\">\r\n";
const std::string kTail = "</Application>";

std::string ReadAll(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The address and time are fixed, so equal arguments give equal blocks and stored ones can be
// compared byte for byte.
std::string Block(const std::string& trace, const std::string& device = "NVX-001-00000042") {
    return BuildTraceBlock("10.0.0.2", "05.03.2026 7:04:09.045", Wide(trace), Wide(device),
                           L"NONE");
}

// Whether text is a timestamp of the form "dd.mm.yyyy h:mm:ss.mmm".
bool IsTimestamp(const std::string& text) {
    // The hour has no leading zero, so a stamp has 22 or 23 characters: "05.03.2026 7:04:09.045"
    // has 22 and takes the second shape. Other lengths take it too and fail the size check below.
    const std::string shape =
        text.size() == 23 ? "dd.dd.dddd dd:dd:dd.ddd" : "dd.dd.dddd d:dd:dd.ddd";
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // The cast is needed because isdigit is undefined for negative char values, which UTF-8
        // bytes can be.
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i]))
                            : text[i] != shape[i])
            return false;
    }
    return true;
}

// The text with every timestamp replaced by "T", for comparing blocks built "now".
std::string WithoutTimestamp(std::string text) {
    const std::string open = "<Timestamp>", close = "</Timestamp>";
    // The opening tag stays in the text, so the search resumes one character past it; otherwise
    // the same tag would be found forever.
    for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
        size_t start = at + open.size();
        size_t end = text.find(close, start);
        if (end == std::string::npos) break;
        std::string stamp = text.substr(start, end - start);
        // "T" is accepted as well as a real stamp, because expected texts built with "T" also pass
        // through here.
        EXPECT_TRUE(stamp == "T" || IsTimestamp(stamp)) << stamp;
        text.replace(start, end - start, "T");
    }
    return text;
}

TEST(TraceBlockTest, BlockTextAndTimestampForm) {
    // The hour alone is unpadded: 7 stays "7", while minute 4 becomes "04" and millisecond 45
    // becomes "045".
    EXPECT_EQ(FormatTraceTimestamp(5, 3, 2026, 7, 4, 9, 45), "05.03.2026 7:04:09.045");
    EXPECT_EQ(FormatTraceTimestamp(31, 12, 2026, 23, 59, 59, 999), "31.12.2026 23:59:59.999");
    // Only <, > and & are escaped; quotes, tabs and line breaks pass unchanged, and the wide
    // Cyrillic text comes out as UTF-8 bytes.
    EXPECT_EQ(
        BuildTraceBlock("10.0.0.2", "05.03.2026 7:04:09.045",
                        L"Загрузка <ok> & 'done'\r\n\tline \"2\"", L"NVX-001-00000042", L"NONE"),
        "\t<TraceBlock>\r\n"
        "\t\t<IPadress>10.0.0.2</IPadress>\r\n"
        "\t\t<Timestamp>05.03.2026 7:04:09.045</Timestamp>\r\n"
        "\t\t<Trace>\xD0\x97\xD0\xB0\xD0\xB3\xD1\x80\xD1\x83\xD0\xB7\xD0\xBA\xD0\xB0 "
        "&lt;ok&gt; &amp; 'done'\r\n\tline \"2\"</Trace>\r\n"
        "\t\t<DeviceId>NVX-001-00000042</DeviceId>\r\n"
        "\t\t<Pid>NONE</Pid>\r\n"
        "\t\t<isLog>1</isLog>\r\n"
        "\t</TraceBlock>\r\n");
}

TEST(TraceBlockTest, ExtractsStoredBlocksInOrderWhateverSurroundsThem) {
    const std::string a = Block("a"), b = Block("b"), c = Block("c");
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> blocks;
    };
    // The frames between blocks are skipped, and a block cut off before its closing tag is dropped
    // without losing those before it. substr(1) removes the leading tab, so that block starts at
    // offset 0 and is expected back without the tab.
    const Case cases[] = {
        {"two documents", kHead + a + b + kTail + kHead + c + kTail, {a, b, c}},
        {"block at the very start", a.substr(1) + kTail, {a.substr(1)}},
        {"unterminated last block", kHead + a + "\t<TraceBlock>\r\n\t\t<Trace>cut", {a}},
        {"no blocks", kHead + kTail, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ExtractTraceBlocks(c.text), c.blocks) << c.what;
}

class TraceUploadTest : public ::testing::Test {
protected:
    // A fatal assertion in SetUp keeps the test body from running without a server.
    void SetUp() override { ASSERT_TRUE(server_.Start()); }

    std::vector<std::string> PostedTraces() const {
        std::vector<std::string> documents;
        for (const auto& request : server_.Requests()) {
            // Other pages and methods are left out, so the count of documents is the count of
            // trace uploads.
            if (request.page == "posttrace.aspx" && request.method == "POST")
                documents.push_back(request.body);
        }
        return documents;
    }
    void StoreBacklog(const std::string& text) const {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a client reads it. Binary mode keeps the \r\n pairs as they are.
        std::ofstream(traceFile_, std::ios::binary) << text;
    }

    // Declared before server_ and traceFile_, whose initialisers call Path(); being first, it is
    // also destroyed last.
    TempFolder folder_;
    ShortTimings timings_;
    FakeUpdateServer server_{folder_.Path() / "server"};
    fs::path traceFile_ = folder_.Path() / "Trace.xml";
};

TEST_F(TraceUploadTest, ABlockIsSentAtOnceAndLeavesNoBacklog) {
    CUpdateServerClient client(Wide(server_.Address()), traceFile_.wstring());
    client.AddTraceBlock(L"Download started", L"NVX-001-00000042", L"NONE");
    auto documents = PostedTraces();
    ASSERT_EQ(documents.size(), 1u);
    // The address is part of the block, so it is taken from the client rather than assumed.
    std::string expectedBlock = BuildTraceBlock(client.LocalAddress(), "T", L"Download started",
                                                L"NVX-001-00000042", L"NONE");
    EXPECT_EQ(WithoutTimestamp(documents[0]), kHead + expectedBlock + kTail);
    // After a successful post the file must be gone, or the same block would be sent again later.
    EXPECT_FALSE(fs::exists(traceFile_));
}

TEST_F(TraceUploadTest, AFailedPostKeepsTheDocumentAndIsReported) {
    // The upload that AddTraceBlock makes itself meets this fault, so the document ends up in the
    // file.
    server_.AddFault("posttrace.aspx", ServerFault::Status(500));
    CUpdateServerClient client(Wide(server_.Address()), traceFile_.wstring());
    client.AddTraceBlock(L"first", L"NVX-001-00000042", L"NONE");
    std::string stored = ReadAll(traceFile_);
    EXPECT_EQ(WithoutTimestamp(stored), kHead +
                                            BuildTraceBlock(client.LocalAddress(), "T", L"first",
                                                            L"NVX-001-00000042", L"NONE") +
                                            kTail);

    // Sending again while the server still fails answers false and keeps the blocks.
    server_.AddFault("posttrace.aspx", ServerFault::Status(500));
    EXPECT_FALSE(client.SendTraces());
    // Compared with its real timestamp: a repeated failure must neither restamp the block nor
    // store it twice.
    EXPECT_EQ(ReadAll(traceFile_), stored);
}

TEST_F(TraceUploadTest, AnUnreachableServerKeepsTheDocument) {
    testing_support::RefusingPort refusing;
    std::string port = std::to_string(refusing.Port());
    CUpdateServerClient client(Wide("127.0.0.1:" + port), traceFile_.wstring());
    client.AddTraceBlock(L"offline", L"NVX-001-00000042", L"NONE");
    std::string stored = ReadAll(traceFile_);
    EXPECT_TRUE(stored.starts_with(kHead));
    EXPECT_TRUE(stored.ends_with(kTail));
    // The time varies, so the frame and the number of blocks are checked instead of the full text.
    EXPECT_EQ(ExtractTraceBlocks(stored).size(), 1u);
}

TEST_F(TraceUploadTest, StoredBlocksFollowTheNewBlockInFileOrder) {
    const std::string a = Block("a"), b = Block("b"), c = Block("c");
    // The backlog holds two complete documents one after the other; the upload must merge their
    // blocks under a single head and tail.
    StoreBacklog(kHead + a + b + kTail + kHead + c + kTail);
    CUpdateServerClient client(Wide(server_.Address()), traceFile_.wstring());
    client.AddTraceBlock(L"new", L"NVX-001-00000042", L"NONE");
    auto documents = PostedTraces();
    ASSERT_EQ(documents.size(), 1u);
    std::string newBlock =
        BuildTraceBlock(client.LocalAddress(), "T", L"new", L"NVX-001-00000042", L"NONE");
    // The stored blocks carry a fixed stamp and the new one the current time, so both sides are
    // reduced to "T".
    EXPECT_EQ(WithoutTimestamp(documents[0]),
              WithoutTimestamp(kHead + newBlock + a + b + c + kTail));
    EXPECT_FALSE(fs::exists(traceFile_));
}

TEST_F(TraceUploadTest, ABacklogOverTheLimitIsDroppedUnread) {
    // Grows by whole blocks until it passes the client's limit, so the test follows the constant
    // if that changes.
    std::string big = kHead;
    while (big.size() <= CUpdateServerClient::kMaxBacklogBytes) big += Block("old");
    big += kTail;
    StoreBacklog(big);
    CUpdateServerClient client(Wide(server_.Address()), traceFile_.wstring());
    client.AddTraceBlock(L"new", L"NVX-001-00000042", L"NONE");
    auto documents = PostedTraces();
    ASSERT_EQ(documents.size(), 1u);
    // One block means that only the new one was sent; the oversized file is deleted, not kept for
    // a later try.
    EXPECT_EQ(ExtractTraceBlocks(documents[0]).size(), 1u);
    EXPECT_FALSE(fs::exists(traceFile_));
}

TEST_F(TraceUploadTest, NothingPendingSendsNothing) {
    CUpdateServerClient client(Wide(server_.Address()), traceFile_.wstring());
    EXPECT_TRUE(client.SendTraces());
    CUpdateServerClient withoutFile(Wide(server_.Address()), L"");
    EXPECT_TRUE(withoutFile.SendTraces());
    // A true result therefore means that nothing failed, not that a request was made.
    EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(TraceUploadTest, ABacklogAloneIsSentByTheNextUpload) {
    const std::string a = Block("a");
    StoreBacklog(kHead + a + kTail);
    CUpdateServerClient client(Wide(server_.Address()), traceFile_.wstring());
    EXPECT_TRUE(client.SendTraces());
    auto documents = PostedTraces();
    ASSERT_EQ(documents.size(), 1u);
    // No WithoutTimestamp here: a stored block must go out with the time it was first given.
    EXPECT_EQ(documents[0], kHead + a + kTail);
}

}  // namespace
