// The counter web server's requests against a fake server on loopback, and
// the history of serial numbers in a sandboxed profile.
#include "desktop/CounterServer.h"

#include <gtest/gtest.h>

#include <climits>

#include "desktop/tests/FakeCounterServer.h"
#include "desktop/tests/TestZips.h"
#include "platform/testing/TestSandbox.h"
#include "update/server_client/HttpStatusText.h"

namespace NvxUpdate {
namespace {

using testing::FakeCounterServer;

TEST(CounterServer, ModelRepliesAndTheirResults) {
    FakeCounterServer fake;
    const CCounterServer server(L"127.0.0.1", fake.Port());
    // 4294967297 is 2^32 + 1, which cut to 32 bits would become 1 and pass for a real model; the
    // expected INT_MAX and INT_MIN show that the value is clamped. A missing field, a model of 0
    // and broken JSON share one text, since none of them gives a model.
    const struct {
        int status;
        const char* body;
        int model;
        std::wstring error;
    } cases[] = {
        {200, R"({"model":2})", 2, L""},
        {200, R"({"model": 3, "name":"x"})", 3, L""},
        {200, R"({"serial":"x"})", 0, L"Серийный номер не найден в базе данных"},
        {200, R"({"model":0})", 0, L"Серийный номер не найден в базе данных"},
        {200, R"({"model":2)", 0, L"Серийный номер не найден в базе данных"},
        {200, R"({"model":4294967297})", INT_MAX, L""},
        {200, R"({"model":-4294967297})", INT_MIN, L""},
        // A redirection's body is no reply (and it is not followed).
        {302, R"({"model":4})", 0, L"Ошибка связи с сервером"},
        {404, R"({"model":4})", 0, Zuv::Service::GetHttpStatusText(404)},
        {503, "", 0, Zuv::Service::GetHttpStatusText(503)},
    };
    for (const auto& c : cases) {
        fake.Answer(c.status, c.body);
        // Starting from -1 shows that a failed call also writes the model, as 0, and does not
        // leave the caller's old value.
        int model = -1;
        EXPECT_EQ(server.GetModel(L"123", model), c.error) << c.body;
        EXPECT_EQ(model, c.model) << c.body;
    }
}

TEST(CounterServer, SerialNumberIsPercentEncoded) {
    FakeCounterServer fake;
    fake.Answer(200, R"({"model":1})");
    int model = 0;
    EXPECT_EQ(CCounterServer(L"127.0.0.1", fake.Port()).GetModel(L"A B&x=1/../é", model), L"");
    // Encoded, "&" and "=" cannot start another query parameter and "/" cannot split the path. The
    // last letter becomes two escapes because it is encoded from its two UTF-8 bytes, C3 A9; dots
    // stay as they are.
    EXPECT_EQ(fake.LastTarget(), "/getmodel?serialno=A%20B%26x%3D1%2F..%2F%C3%A9");
}

TEST(CounterServer, DownloadsTheModelsPackage) {
    FakeCounterServer fake;
    const std::string package = testing::MakeTestZip({{"fw.bin", std::string(5000, 'f')}});
    fake.Serve(package);
    std::string body;
    EXPECT_EQ(CCounterServer(L"127.0.0.1", fake.Port()).GetUpdate(3, body), L"");
    // The strings are compared by length and content, so a zero byte inside the zip does not end
    // the comparison early.
    EXPECT_EQ(body, package);
    EXPECT_EQ(fake.LastTarget(), "/update?model=3");
}

TEST(CounterServer, AnUnreachableServerIsAnError) {
    std::uint16_t closedPort;
    {
        // The fake lives just for this block: it yields a port that was free to bind and has no
        // listener once the block ends.
        FakeCounterServer fake;
        closedPort = fake.Port();
    }
    int model = -1;
    // In the interface's source language, which the dialog translates, never
    // the HTTP library's English.
    EXPECT_EQ(CCounterServer(L"127.0.0.1", closedPort).GetModel(L"1", model),
              L"Не удалось подключиться к серверу");
    EXPECT_EQ(model, 0);
    // The .invalid domain is reserved and does not resolve, so this call fails at the name lookup,
    // before the port matters, and has its own text.
    EXPECT_EQ(CCounterServer(L"no-such-host.invalid", closedPort).GetModel(L"1", model),
              L"Сервер с таким адресом не найден");
}

TEST(CounterServer, ModelTexts) {
    EXPECT_EQ(CounterModelText(1), L"Torvex 150/CDM Torvex 150");
    EXPECT_EQ(CounterModelText(4), L"Torvex 350");
    EXPECT_EQ(CounterModelText(9), L"Undefined");
}

TEST(SerialHistory, KeepsTwentyNewestWithoutRepeats) {
    platform::testing::TestSandbox sandbox("serial-history",
                                           platform::testing::TestSandbox::UserFolders::Inside);
    const CUtilityProfile profile("history-test");
    // Empty pieces between the separators are dropped, so one entry is read from this text.
    profile.WriteString(kSectionHistory, "SerialNumbers", L"||s0|");
    EXPECT_EQ(LoadSerialHistory(profile), std::vector<std::wstring>{L"s0"});
    profile.WriteString(kSectionHistory, "SerialNumbers", L"");
    // Twenty-one serials, s0 to s20, push out the oldest, s0. Remembering s5 again neither adds it
    // twice nor moves it: the list still runs from s1 to s20, newest last.
    for (int i = 0; i < 21; ++i) RememberSerial(profile, L"s" + std::to_wstring(i));
    RememberSerial(profile, L"s5");
    const std::vector<std::wstring> history = LoadSerialHistory(profile);
    ASSERT_EQ(history.size(), 20u);
    EXPECT_EQ(history.front(), L"s1");
    EXPECT_EQ(history.back(), L"s20");
}

TEST(CounterServer, ServerComesFromTheProfile) {
    platform::testing::TestSandbox sandbox("counter-profile",
                                           platform::testing::TestSandbox::UserFolders::Inside);
    FakeCounterServer fake;
    fake.Answer(200, R"({"model":4})");
    const CUtilityProfile profile("server-test");
    // The port alone is written, so the host comes from the profile's default, and the request has
    // to reach the fake on this machine with it.
    profile.WriteInt(kSectionPlatforms, "ServerPort", fake.Port());
    int model = 0;
    EXPECT_EQ(CCounterServer(profile).GetModel(L"9", model), L"");
    EXPECT_EQ(model, 4);
}

}  // namespace
}  // namespace NvxUpdate
