// The host's framing and messages: pieces of any size, the size limit, and
// the requests it reads and the answers it writes.
#include "ax_adapter/host/HostMessages.h"

#include <gtest/gtest.h>

#include "ax_adapter/host/NativeMessaging.h"

using namespace AxPraxo::Host;

// The stream is 26 bytes: three 4-byte headers around bodies of 7, 0 and 7 bytes. Pieces of 1 and
// 3 split a header, 5 ends one byte into the first body, and the full size delivers all three
// messages in one Append, which is why Next is drained in a loop.
TEST(NativeMessageDecoder, MessagesComeWholeWhateverTheReadsCutThem) {
    const std::string stream = EncodeNativeMessage("{\"a\":1}") + EncodeNativeMessage("") +
                               EncodeNativeMessage("{\"b\":2}");
    for (size_t piece : {size_t{1}, size_t{3}, size_t{5}, stream.size()}) {
        NativeMessageDecoder decoder;
        std::vector<std::string> messages;
        for (size_t at = 0; at < stream.size(); at += piece) {
            // The last piece may be short: with pieces of 5, the one at offset 25 holds a single
            // byte.
            decoder.Append({reinterpret_cast<const uint8_t*>(stream.data()) + at,
                            std::min(piece, stream.size() - at)});
            while (auto message = decoder.Next()) messages.push_back(*message);
        }
        // The empty message must come back as a present but empty string; were it reported as no
        // message, the drain loop would stop early.
        EXPECT_EQ(messages, (std::vector<std::string>{"{\"a\":1}", "", "{\"b\":2}"})) << piece;
        EXPECT_FALSE(decoder.HasPartial());
    }
}

TEST(NativeMessageDecoder, ALengthOverTheLimitIsRefusedBeforeItsBytesArrive) {
    NativeMessageDecoder decoder(16);
    const std::string ok = EncodeNativeMessage(std::string(16, 'x'));
    // Only the header of a 17-byte message is fed, so the refusal can rest on nothing but the
    // announced length.
    const std::string header = EncodeNativeMessage(std::string(17, 'x')).substr(0, 4);
    decoder.Append({reinterpret_cast<const uint8_t*>(ok.data()), ok.size()});
    decoder.Append({reinterpret_cast<const uint8_t*>(header.data()), header.size()});
    // A body of exactly 16 bytes is within the limit, and it is still handed out although the bad
    // header is already buffered behind it.
    EXPECT_EQ(decoder.Next(), std::string(16, 'x'));
    EXPECT_FALSE(decoder.Next());
    // An empty Next alone could also mean that more bytes are needed; TooLong tells the two apart.
    EXPECT_TRUE(decoder.TooLong());
}

TEST(HostMessages, RequestsAreReadAndOddOnesNamedAsSuch) {
    const struct {
        const char* text;
        bool ok;
        HostRequest::Method method;
        // The id is kept as JSON text, so a string keeps its quotes and an absent one reads
        // "null".
        const char* id;
    } cases[] = {
        {R"({"id":7,"method":"GetSerialNumber"})", true, HostRequest::Method::GetSerialNumber, "7"},
        {R"({"id":"a","method":"SetNvxUpdateFirmwareCaching"})", true,
         HostRequest::Method::SetNvxUpdateFirmwareCaching, "\"a\""},
        {R"({"method":"Open","origin":"http://127.0.0.1:1"})", true, HostRequest::Method::Open,
         "null"},
        {R"({"id":3,"method":"Cancel"})", true, HostRequest::Method::Cancel, "3"},
        {R"({"method":"Cancel"})", false, {}, ""},
        {R"({"method":"Open"})", false, {}, ""},
        {R"({"id":1.5,"method":"GetSerialNumber"})", false, {}, ""},
        {R"({"id":1,"method":"Format"})", false, {}, ""},
        {R"(["GetSerialNumber"])", false, {}, ""},
        {"{\"id\":1,", false, {}, ""},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto request = ParseHostRequest(c.text, error);
        // ASSERT, not EXPECT, since the lines below dereference the request.
        ASSERT_EQ(request.has_value(), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(request->method, c.method);
        EXPECT_EQ(request->idJson, c.id);
    }
    EXPECT_EQ(ResultMessage("7", std::string("V-001-00000001")),
              R"({"id":7,"result":"V-001-00000001"})");
    EXPECT_EQ(ResultMessage("\"a\"", true), R"({"id":"a","result":true})");
    EXPECT_EQ(ArrivalMessage("X"), R"({"event":"OnDeviceArrival","serial":"X"})");
    // The byte FF cannot occur in UTF-8, so it is replaced by U+FFFD, encoded EF BF BD.
    EXPECT_EQ(ArrivalMessage("\xFF"),
              "{\"event\":\"OnDeviceArrival\",\"serial\":\"\xEF\xBF\xBD\"}");
}
