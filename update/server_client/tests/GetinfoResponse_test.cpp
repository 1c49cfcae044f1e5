// Reading the information reply: good replies field by field, broken ones as a table.
#include "update/server_client/GetinfoResponse.h"

#include <gtest/gtest.h>

using namespace Zuv::Service;

namespace {

// Values go in as raw text, not as numbers, so a test can pass what no field could hold, such as
// "-1" or "65536". Nothing is escaped, so a name holding < or & would break the markup around it.
std::string Obj(const std::string& name, const std::string& version, const std::string& type,
                const std::string& size, const std::string& elemid) {
    return "<obj name=\"" + name + "\"><version>" + version + "</version><type>" + type +
           "</type><objsize>" + size + "</objsize><elemid>" + elemid + "</elemid></obj>";
}

TEST(GetinfoResponseTest, ReadsAFullReply) {
    // The options mix both spellings of a flag, the word true and the digits 0 and 1. The numbers
    // sit at the edges of their fields: 4294967295 is the largest 32-bit value and 65535 the
    // largest 16-bit one.
    const std::string reply =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><response><attribute name=\"Nvx 300 CIS\"/>"
        "<options><offlineUpdate>true</offlineUpdate><allowScanning>0</allowScanning><needLog>1</"
        "needLog></options>"
        "<firmware>" +
        Obj("main", "16908291", "7", "123456", "4294967295") +
        Obj("curr", "5", "65535", "0", "12") + "</firmware></response>";
    getinfo_response parsed = ParseGetinfoResponse(reply);
    EXPECT_EQ(parsed.attributeName, "Nvx 300 CIS");
    EXPECT_TRUE(parsed.options.offlineUpdate);
    EXPECT_FALSE(parsed.options.allowScanning);
    EXPECT_TRUE(parsed.options.needLog);
    EXPECT_EQ(parsed.firmware.error, firmware_list::kNoError);
    // Fatal on a wrong count, because the lines below index the first two objects.
    ASSERT_EQ(parsed.firmware.objects.size(), 2u);
    const firmware_obj& main = parsed.firmware.objects[0];
    EXPECT_EQ(main.name, "main");
    EXPECT_EQ(main.version, 16908291u);
    EXPECT_EQ(main.type, 7u);
    EXPECT_EQ(main.objsize, 123456u);
    EXPECT_EQ(main.elemid, 4294967295u);
    EXPECT_EQ(parsed.firmware.objects[1].type, 65535u);
    EXPECT_EQ(parsed.GetObjectIds(), (std::vector<uint32_t>{4294967295u, 12}));
}

// The three flags are taken together or not at all. A bad or absent options element is no reason
// to refuse the reply, so the parser still returns the firmware list.
TEST(GetinfoResponseTest, OptionsAreAllOffUnlessAllThreeRead) {
    struct Case {
        const char* what;
        const char* options;
    };
    // In the rows with an options element, each flag that can be read is 1. A parser that kept
    // what it had read before the bad value would leave one of them true and fail the checks
    // below.
    const Case cases[] = {
        {"no options element", ""},
        {"needLog missing",
         "<options><offlineUpdate>1</offlineUpdate><allowScanning>1</allowScanning></options>"},
        {"unreadable value",
         "<options><offlineUpdate>1</offlineUpdate><allowScanning>yes</allowScanning><needLog>1</"
         "needLog></options>"},
        {"blank around a value",
         "<options><offlineUpdate> "
         "1</offlineUpdate><allowScanning>1</allowScanning><needLog>1</needLog></options>"},
    };
    for (const auto& c : cases) {
        getinfo_response parsed = ParseGetinfoResponse(
            std::string("<response>") + c.options + "<firmware>" + Obj("a", "1", "2", "3", "4") +
            Obj("b", "1", "2", "3", "5") + "</firmware></response>");
        EXPECT_FALSE(parsed.options.offlineUpdate) << c.what;
        EXPECT_FALSE(parsed.options.allowScanning) << c.what;
        EXPECT_FALSE(parsed.options.needLog) << c.what;
        // Both objects must survive the bad options, which shows that the fault stays inside that
        // one element.
        EXPECT_EQ(parsed.firmware.objects.size(), 2u) << c.what;
        // These replies carry no attribute element; that gives an empty name and no exception.
        EXPECT_EQ(parsed.attributeName, "") << c.what;
    }
}

// Only the code "missing" sets kMissing; an unknown code leaves kNoError. An empty firmware
// element is a valid reply with no objects, unlike a reply without the element, which throws.
TEST(GetinfoResponseTest, FirmwareErrorCode) {
    struct Case {
        const char* firmware;
        int error;
        size_t objects;
    };
    const Case cases[] = {
        {"<firmware><error code=\"missing\"/></firmware>", firmware_list::kMissing, 0},
        {"<firmware><error code=\"other\"/></firmware>", firmware_list::kNoError, 0},
        {"<firmware/>", firmware_list::kNoError, 0},
    };
    for (const auto& c : cases) {
        getinfo_response parsed =
            ParseGetinfoResponse(std::string("<response>") + c.firmware + "</response>");
        EXPECT_EQ(parsed.firmware.error, c.error) << c.firmware;
        EXPECT_EQ(parsed.firmware.objects.size(), c.objects) << c.firmware;
    }
}

// The ids 30 and 10 come back in that order, so the list is neither sorted by id nor by name. The
// error element is noticed even after objects, and it does not discard them.
TEST(GetinfoResponseTest, ObjectsKeepDocumentOrderAndOtherChildrenAreSkipped) {
    getinfo_response parsed = ParseGetinfoResponse(
        "<response><firmware>" + Obj("z", "1", "1", "1", "30") + "<note>x</note>" +
        Obj("a", "1", "1", "1", "10") + "<error code=\"missing\"/></firmware></response>");
    EXPECT_EQ(parsed.GetObjectIds(), (std::vector<uint32_t>{30, 10}));
    EXPECT_EQ(parsed.firmware.error, firmware_list::kMissing);
}

// There is no partial result: one bad obj makes the whole call throw. The check asks only for
// std::exception, so the parser may use different exception types for different faults.
TEST(GetinfoResponseTest, BrokenRepliesFailAsAWhole) {
    struct Case {
        const char* what;
        std::string reply;
    };
    // Each row is meant to fail for the one reason it names. In "not UTF-8" the byte CD opens a
    // two-byte sequence, but C2 cannot continue it. 65536 and 4294967296 are one above the largest
    // 16-bit and 32-bit values. "-1" needs its own row because a plain C++ stream read into an
    // unsigned type accepts it and wraps it to a huge number.
    const Case cases[] = {
        {"not XML", "Service Unavailable"},
        {"unclosed element", "<response><firmware>"},
        {"not UTF-8", "<response><attribute name=\"\xCD\xC2\"/><firmware>" +
                          Obj("a", "1", "1", "1", "1") + "</firmware></response>"},
        {"other top element", "<reply><firmware/></reply>"},
        {"no firmware", "<response><options/></response>"},
        {"obj without elemid",
         "<response><firmware><obj "
         "name=\"a\"><version>1</version><type>1</type><objsize>1</objsize></obj>"
         "</firmware></response>"},
        {"obj without name",
         "<response><firmware><obj><version>1</version><type>1</type><objsize>1</objsize>"
         "<elemid>1</elemid></obj></firmware></response>"},
        {"negative version",
         "<response><firmware>" + Obj("a", "-1", "1", "1", "1") + "</firmware></response>"},
        {"type wider than 16 bits",
         "<response><firmware>" + Obj("a", "1", "65536", "1", "1") + "</firmware></response>"},
        {"elemid wider than 32 bits",
         "<response><firmware>" + Obj("a", "1", "1", "1", "4294967296") + "</firmware></response>"},
        {"error without code", "<response><firmware><error/></firmware></response>"},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(ParseGetinfoResponse(c.reply), std::exception) << c.what;
    }
}

TEST(GetinfoResponseTest, DeeplyNestedRepliesAreRefusedWithoutExhaustingTheStack) {
    std::string deep;
    // A parser that calls itself for each level would run out of stack long before it reached the
    // end of the text and noticed the missing closing tags. A stack overflow cannot be caught as
    // an exception, so the depth has to be checked before such a parser runs.
    for (int i = 0; i < 200000; ++i) deep += "<a>";
    EXPECT_THROW(ParseGetinfoResponse("<response>" + deep), std::exception);

    // Closing tags hidden where the reader skips them must not lower the count:
    // in a document type's internal subset and in a processing instruction
    // (more of them than opening tags, all within the reply size limit).
    const std::string deeper = deep.substr(0, 3 * 100000);
    std::string closes;
    // With 100000 opening tags after them, 125000 closing tags would more than cancel the depth if
    // they were counted, and the nested part would then reach the recursive reader.
    for (int i = 0; i < 125000; ++i) closes += "</a>";
    EXPECT_THROW(ParseGetinfoResponse("<!DOCTYPE r [ " + closes + " ]><response>" + deeper),
                 std::exception);
    EXPECT_THROW(ParseGetinfoResponse("<?pi " + closes + " ?><response>" + deeper), std::exception);
    EXPECT_THROW(ParseGetinfoResponse("<!DOCTYPE response><response/>"), std::exception);

    // Markup that holds no elements does not count as nesting.
    std::string opens;
    for (int i = 0; i < 100; ++i) opens += "<a>";
    // The comment and the CDATA section hold 200 opening tags that are never closed, and the
    // attribute value holds both ">" and "/>". A depth count that took any of these for markup
    // would go wrong here, so the scan has to know quotes, comments and CDATA sections.
    const getinfo_response parsed = ParseGetinfoResponse(
        "<?xml version=\"1.0\"?><?pi a=\"1\"?><!-- " + opens +
        " --><response><attribute name=\"a>b/>\"/>"
        "<firmware><![CDATA[" +
        opens + "]]>" + Obj("main", "1", "7", "10", "11") + "</firmware></response>");
    EXPECT_EQ(parsed.attributeName, "a>b/>");
    EXPECT_EQ(parsed.GetObjectIds(), std::vector<uint32_t>{11});

    // A processing instruction holding a tag is refused: TinyXML would end it
    // at its first ">", the property tree's reader at "?>", so its tags could
    // hide from the count.
    EXPECT_THROW(ParseGetinfoResponse("<?pi <a> ?><response><firmware/></response>"),
                 std::exception);
}

TEST(GetinfoResponseTest, RepliesLargerThanTheLimitAreRefused) {
    const std::string reply =
        "<response><firmware>" + Obj("main", "1", "7", "10", "11") + "</firmware></response>";
    // Blanks after the top element are legal XML, so padding changes nothing but the size. The
    // limit itself is still accepted; the single blank added below is what makes the reply too
    // large.
    std::string padded = reply + std::string(kMaxGetinfoReplyBytes - reply.size(), ' ');
    EXPECT_EQ(ParseGetinfoResponse(padded).GetObjectIds(), std::vector<uint32_t>{11});
    padded += ' ';
    EXPECT_THROW(ParseGetinfoResponse(padded), std::exception);
}

}  // namespace

namespace {

// Whatever arrives, the parser answers or throws a standard exception.
TEST(GetinfoResponseTest, CutAndDamagedRepliesNeverEscapeAsAnythingElse) {
    // The sample holds every kind of element the parser reads, error included, so that cuts and
    // damage land in each part of the reply.
    const std::string reply =
        "<response><attribute name=\"A\"/><options><offlineUpdate>1</offlineUpdate><allowScanning>1"
        "</allowScanning><needLog>1</needLog></options><firmware>" +
        Obj("main", "1", "7", "10", "11") + "<error code=\"missing\"/></firmware></response>";
    // The result is dropped, since some damaged texts may still parse. Anything thrown that is not
    // a std::exception leaves the lambda and fails the test.
    auto parseQuietly = [](const std::string& text) {
        try {
            ParseGetinfoResponse(text);
        } catch (const std::exception&) {
        }
    };
    // One index serves two trials: the reply cut to that many bytes, then the full reply with the
    // byte at that place changed. Length 0 gives the empty reply.
    for (size_t length = 0; length < reply.size(); ++length) {
        EXPECT_NO_FATAL_FAILURE(parseQuietly(reply.substr(0, length)));
        std::string damaged = reply;
        // XOR with a nonzero value changes the byte every time. For example '<' (0x3C) becomes 'f'
        // (0x66), which destroys a tag, and '1' (0x31) becomes 'k' (0x6B), which destroys a
        // number.
        damaged[length] = static_cast<char>(damaged[length] ^ 0x5A);
        EXPECT_NO_FATAL_FAILURE(parseQuietly(damaged));
    }
}

}  // namespace
