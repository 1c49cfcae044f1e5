// The information source and the update checker over a real store file and
// the fake update server.
#include "update/server_client/FirmwareInfoSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "device_link/FirmwarePackage.h"
#include "foundation/Logger.h"
#include "tools/update-server/FakeUpdateServer.h"
#include "update/server_client/HasUpdateChecker.h"
#include "update/server_client/HttpStatusText.h"
#include "update/server_client/tests/ServerClientTesting.h"
#include "update/store/FirmwareLocalStore.h"

using namespace Zuv::Service;
using kelm::tools::FakeUpdateServer;
using kelm::tools::ServerFault;
using testing_support::ShortTimings;
using testing_support::TempFolder;
using testing_support::Wide;

namespace {

const std::wstring kUin = L"NVX-001-00000042";

// The store's clock, moved by the test in whole hours.
class HourClock final : public StoreTiming {
public:
    // No real time passes: the store sees only the hours counted here, so expiry can be tested
    // exactly.
    std::chrono::system_clock::time_point Now() const override {
        return std::chrono::system_clock::time_point(std::chrono::hours(hour_.load()));
    }
    void Advance(int hours) { hour_ += hours; }

private:
    std::atomic<int64_t> hour_{490000};
};

// Type and size are fixed, which suits the tests that compare names and versions. Tests that check
// a package take their figures from Announced instead.
std::string Obj(const std::string& name, uint32_t version, uint32_t elemid) {
    return "<obj name=\"" + name + "\"><version>" + std::to_string(version) +
           "</version><type>7</type><objsize>10" + "</objsize><elemid>" + std::to_string(elemid) +
           "</elemid></obj>";
}

std::string Reply(const std::string& objects, const std::string& attribute = "Nvx 300") {
    return "<response><attribute name=\"" + attribute + "\"/><firmware>" + objects +
           "</firmware></response>";
}

Nvx::Hw::binary_object Firmware(const std::string& name, uint32_t version, size_t size = 300) {
    Nvx::Hw::binary_object object;
    object.Type = 2;
    object.strName = name;
    object.ulVersion = version;
    // The version shifts every byte, so two versions of an object differ in data as well as in
    // their descriptor: version 3 starts 3, 10, 17, version 2 starts 2, 9, 16. The cast wraps at
    // 256.
    for (size_t i = 0; i < size; ++i) object.data.push_back(static_cast<uint8_t>(i * 7 + version));
    object.ulSize = static_cast<uint32_t>(size);
    return object;
}

std::string Package(const Nvx::Hw::binary_object& object) {
    const std::vector<uint8_t> bytes = Nvx::Hw::FirmwarePackage::Write(object);
    return {bytes.begin(), bytes.end()};
}

// What an information reply says of `object` served under `elemid`.
firmware_obj Announced(const Nvx::Hw::binary_object& object, uint32_t elemid) {
    // The size is that of the written package, not of the object's data, because that is what
    // CheckAnnouncedPackage compares.
    return {object.strName, object.ulVersion, static_cast<uint16_t>(object.Type),
            static_cast<uint32_t>(Package(object).size()), elemid};
}

std::vector<unsigned char> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Gives each test its own server, store file, clock and source, all empty at the start and with
// caching off, so a test sees only the requests and objects it caused itself.
class InfoSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.Start());
        database_ =
            std::make_unique<CLocalFirmwareDB>((folder_.Path() / "zuv1.bin").wstring(), nullptr);
        // 24 is the age in hours at which a stored reply is no longer used.
        store_ = std::make_unique<CFirmwareLocalStore>(database_.get(), 24, nullptr, clock_);
        source_ = std::make_unique<CFirmwareInfoSource>(Wide(server_.Address()), L"", L"1.2.0.15",
                                                        store_.get());
    }
    size_t RequestsTo(const std::string& page) const {
        size_t count = 0;
        // Each comparison adds 0 or 1. Counting by page keeps information requests apart from
        // object downloads.
        for (const auto& request : server_.Requests()) count += request.page == page;
        return count;
    }

    // The order matters, as members are destroyed in reverse: the source goes before the store it
    // points to, the store before its database, and the folder with their files last.
    TempFolder folder_;
    ShortTimings timings_;
    FakeUpdateServer server_{folder_.Path() / "server"};
    HourClock clock_;
    std::unique_ptr<CLocalFirmwareDB> database_;
    std::unique_ptr<CFirmwareLocalStore> store_;
    std::unique_ptr<CFirmwareInfoSource> source_;
};

TEST_F(InfoSourceTest, AsksTheServerWhenTheStoreHasNothingAndDoesNotStoreTheReply) {
    server_.SetInfo("NVX-001-00000042", Reply(Obj("main", 3, 11)));
    std::string reply;
    request_error error;
    ASSERT_TRUE(source_->GetInfo(kUin, reply, error));
    EXPECT_EQ(reply, Reply(Obj("main", 3, 11)));
    auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].page, "getinfo.aspx");
    EXPECT_EQ(requests[0].params.at("deviceid"), "NVX-001-00000042");
    EXPECT_EQ(requests[0].params.at("appversion"), "1.2.0.15");
    // The reply was fetched and handed over, yet the store must still know nothing of this device.
    EXPECT_FALSE(store_->HasInfo(kUin));
}

TEST_F(InfoSourceTest, AFreshStoredReplyIsUsedWithoutARequestAndAnExpiredOneIsNot) {
    // Neither text is XML. GetInfo hands a reply on unparsed, so plain words are enough to show
    // where an answer came from.
    server_.SetInfo("NVX-001-00000042", "server reply");
    ASSERT_TRUE(store_->StoreInfo(kUin, "stored reply"));
    std::string reply;
    request_error error;

    // One hour short of the limit the stored reply still counts as fresh.
    clock_.Advance(23);
    ASSERT_TRUE(source_->GetInfo(kUin, reply, error));
    EXPECT_EQ(reply, "stored reply");
    EXPECT_TRUE(server_.Requests().empty());

    // Now the age is exactly 24 hours, which already counts as expired.
    clock_.Advance(1);
    ASSERT_TRUE(source_->GetInfo(kUin, reply, error));
    EXPECT_EQ(reply, "server reply");
    EXPECT_EQ(RequestsTo("getinfo.aspx"), 1u);
}

TEST_F(InfoSourceTest, AServerErrorIsReportedAndTheStoreLeftAlone) {
    server_.AddFault("getinfo.aspx", ServerFault::Status(404));
    std::string reply;
    request_error error;
    EXPECT_FALSE(source_->GetInfo(kUin, reply, error));
    EXPECT_EQ(error.code, 404u);
    EXPECT_EQ(error.message, GetHttpStatusText(404));
    EXPECT_FALSE(store_->HasInfo(kUin));
}

TEST_F(InfoSourceTest, AStoredObjectIsServedWithoutARequest) {
    const auto main = Firmware("main", 3);
    // The largest 32-bit id would reveal any step on the way that narrows it or gives it a sign.
    ASSERT_TRUE(store_->StoreBinaryObject(4294967295u, Bytes(Package(main))));
    std::string bytes;
    request_error error;
    ASSERT_TRUE(source_->GetBinaryObject(kUin, Announced(main, 4294967295u), bytes, error));
    EXPECT_EQ(bytes, Package(main));
    EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(InfoSourceTest, DownloadedObjectsAreKeptOnlyWhenCachingIsOn) {
    const auto main = Firmware("main", 3);
    const auto curr = Firmware("curr", 5);
    server_.SetPackage(11, main);
    server_.SetPackage(12, curr);
    std::string bytes;
    request_error error;

    ASSERT_TRUE(source_->GetBinaryObject(kUin, Announced(main, 11), bytes, error));
    EXPECT_EQ(bytes, Package(main));
    // 0 means the store has no such object: with caching off the download was only handed over.
    EXPECT_EQ(database_->FindBinaryObject(11), 0);

    source_->KeepDownloadedObjects();
    ASSERT_TRUE(source_->GetBinaryObject(kUin, Announced(curr, 12), bytes, error));
    // The same object again: this time it has to come from the store. Were it not kept, the count
    // below would be 3.
    ASSERT_TRUE(source_->GetBinaryObject(kUin, Announced(curr, 12), bytes, error));
    EXPECT_EQ(bytes, Package(curr));
    EXPECT_EQ(RequestsTo("getobj.aspx"), 2u);  // object 11 once, object 12 once
}

TEST_F(InfoSourceTest, AFailedDownloadStoresNothing) {
    // Caching is on, so an empty store afterwards is due to the failed download and not to the
    // setting. Object 13 was never given to the server, which therefore answers 404.
    source_->KeepDownloadedObjects();
    std::string bytes;
    request_error error;
    EXPECT_FALSE(source_->GetBinaryObject(kUin, Announced(Firmware("main", 3), 13), bytes, error));
    EXPECT_EQ(error.code, 404u);
    EXPECT_EQ(database_->FindBinaryObject(13), 0);
}

// With caching on, a download that would be refused at the update must not
// be kept: every later update would take it from the store and fail.
TEST_F(InfoSourceTest, ADownloadThatFailsItsCheckIsNotKept) {
    const auto main = Firmware("main", 3);
    struct Case {
        const char* what;
        std::function<void()> serve;
        // What GetBinaryObject answers. A completed download counts as fetched even when its bytes
        // fail the check; it is only kept out of the store. A redirection brings no object at all,
        // so that call fails.
        bool fetched;
    };
    const Case cases[] = {
        {"cut short, announced length and all",
         [&] { server_.SetObject(11, Package(main).substr(0, 200)); }, true},
        {"another object under the id", [&] { server_.SetPackage(11, Firmware("notes", 3)); },
         true},
        {"an older version", [&] { server_.SetPackage(11, Firmware("main", 2)); }, true},
        {"a redirection instead of the object, at every attempt",
         [&] {
             server_.SetPackage(11, main);
             // A failed download is tried again, so a single redirection would cost one attempt
             // and the next would bring the object. Faults left over are cleared at the end of the
             // round.
             for (int attempt = 0; attempt < 1000; ++attempt)
                 server_.AddFault("getobj.aspx", ServerFault::Redirect("/elsewhere"));
         },
         false},
    };
    source_->KeepDownloadedObjects();
    // All rounds use id 11: each replaces what the server holds under it, and the store must stay
    // empty from one to the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.serve();
        std::string bytes;
        request_error error;
        EXPECT_EQ(source_->GetBinaryObject(kUin, Announced(main, 11), bytes, error), c.fetched);
        EXPECT_EQ(database_->FindBinaryObject(11), 0);
        server_.ClearFaults();
    }
}

// A stored copy is checked as a download is: one that fails is dropped and the
// object fetched again, and kept in its place when caching is on.
TEST_F(InfoSourceTest, AStoredCopyThatFailsItsCheckIsReplacedByTheServersObject) {
    const auto main = Firmware("main", 3);
    server_.SetPackage(11, main);
    // The first two are damaged, empty and cut short; the last two are intact packages but have
    // another version or name than announced.
    const std::string poisoned[] = {"", Package(main).substr(0, 200), Package(Firmware("main", 2)),
                                    Package(Firmware("notes", 3))};
    // Caching off has to come first, as the test turns it on and never off again.
    for (bool caching : {false, true}) {
        if (caching) source_->KeepDownloadedObjects();
        for (const std::string& stored : poisoned) {
            SCOPED_TRACE(std::to_string(stored.size()) + " bytes stored, caching " +
                         std::to_string(caching));
            // Clears the count of the round before, so that exactly one download can be expected
            // below.
            server_.ClearRequests();
            // From the second round with caching on, a good copy is already stored under this id,
            // and the bad one has to take its place for the round to test anything.
            ASSERT_TRUE(store_->StoreBinaryObject(11, Bytes(stored)));
            std::string bytes;
            request_error error;
            ASSERT_TRUE(source_->GetBinaryObject(kUin, Announced(main, 11), bytes, error));
            EXPECT_EQ(bytes, Package(main));
            EXPECT_EQ(RequestsTo("getobj.aspx"), 1u);
            std::vector<unsigned char> kept;
            // With caching off the answer must be false: the bad copy is gone and nothing has
            // replaced it. With caching on the server's object is there.
            EXPECT_EQ(store_->GetBinaryObject(11, kept), caching);
            if (caching) {
                EXPECT_EQ(kept, Bytes(Package(main)));
            }
        }
    }
}

TEST_F(InfoSourceTest, ANewServerAddressIsUsedByTheNextRequest) {
    FakeUpdateServer other(folder_.Path() / "other");
    ASSERT_TRUE(other.Start());
    other.SetInfo("NVX-001-00000042", "from the other server");
    // The fixture passes the bare address, here a slash follows it; both forms must lead to the
    // information page.
    source_->SetServerAddress(Wide(other.Address() + "/"));
    std::string reply;
    request_error error;
    ASSERT_TRUE(source_->GetInfo(kUin, reply, error));
    EXPECT_EQ(reply, "from the other server");
    EXPECT_TRUE(server_.Requests().empty());
}

// The device's object descriptors as the agent lists them.
struct DeviceObject {
    // The checker accepts this type although it is local to the test, so it goes by the member
    // names: they must stay as they are.
    std::string strName;
    uint32_t ulVersion;
};

struct ErrorPart {
    uint32_t error_id = 0;
    // Starts at 1 so that a test can tell an untouched record from a failure, which sets 0.
    int category = 1;
    std::wstring error_description;
};

// Runs the comparison alone, without store or server. Versions are compared for equality only, so
// a device newer than the offer is to be updated as well, and a name that differs in case counts
// as missing.
TEST(CompareObjectsTest, ComparisonTable) {
    struct Case {
        const char* what;
        std::vector<firmware_obj> offered;
        std::vector<device_object_version> device;
        // In the rows below 0 comes with ids to update, 2 means that nothing offered differs, and
        // 5 that the server offered nothing.
        int result;
        std::vector<uint32_t> outdated;
    };
    // The values are name, version, type, size and id, so this is version 3 of "main" under id 11.
    // Type and size play no part in the expected results.
    const firmware_obj main3{"main", 3, 7, 10, 11};
    const firmware_obj curr5{"curr", 5, 5, 10, 12};
    const Case cases[] = {
        {"same names and versions", {main3, curr5}, {{"curr", 5}, {"main", 3}}, 2, {}},
        {"object missing in the device", {main3, curr5}, {{"main", 3}}, 0, {12}},
        {"older in the device", {main3}, {{"main", 2}}, 0, {11}},
        {"newer in the device is replaced too", {main3}, {{"main", 4}}, 0, {11}},
        {"only the first of two equal names counts", {main3}, {{"main", 2}, {"main", 3}}, 0, {11}},
        {"the second of two differs", {main3, curr5}, {{"main", 3}, {"curr", 4}}, 0, {12}},
        {"names compare case-sensitively", {main3}, {{"MAIN", 3}}, 0, {11}},
        {"device objects the server does not list are ignored",
         {main3},
         {{"main", 3}, {"extra", 1}},
         2,
         {}},
        {"nothing offered", {}, {{"main", 3}}, 5, {}},
    };
    CHasUpdateChecker checker(nullptr, nullptr);
    for (const auto& c : cases) {
        firmware_list offered;
        offered.objects = c.offered;
        std::vector<firmware_obj> outdated;
        // A failed expectation names its row and lets the remaining rows run.
        EXPECT_EQ(checker._compare_objects(offered, c.device, outdated), c.result) << c.what;
        std::vector<uint32_t> ids;
        // Reduced to ids, in the order the comparison gave them, so that a row can list its
        // expectation briefly.
        for (const auto& obj : outdated) ids.push_back(obj.elemid);
        EXPECT_EQ(ids, c.outdated) << c.what;
    }
}

class UpdateCheckTest : public InfoSourceTest {
protected:
    int Check(ErrorPart& error, getinfo_response& response) {
        // A new checker for every call, so no ids carry over from an earlier check. They are
        // copied to ids_ because the checker is gone when this returns.
        CHasUpdateChecker checker(source_.get(), nullptr);
        int result = checker.Check(kUin, device_, error, response);
        ids_ = checker.IdsToUpdate();
        return result;
    }
    // The device all these tests start from; each varies only what the server offers.
    std::vector<DeviceObject> device_{{"main", 3}, {"curr", 5}};
    std::vector<uint32_t> ids_;
};

TEST_F(UpdateCheckTest, OutdatedObjectsAreNamedInTheServersOrder) {
    // "boot" is missing in the device and "main" is at 3 instead of 4, so 10 and 11 are named;
    // "curr" is equal and 12 is left out.
    server_.SetInfo("NVX-001-00000042",
                    Reply(Obj("boot", 1, 10) + Obj("main", 4, 11) + Obj("curr", 5, 12)));
    ErrorPart error;
    getinfo_response response;
    EXPECT_EQ(Check(error, response), CHasUpdateChecker::kUpdateAvailable);
    EXPECT_EQ(ids_, (std::vector<uint32_t>{10, 11}));
    EXPECT_EQ(response.attributeName, "Nvx 300");
    EXPECT_EQ(error.category, 1);
    EXPECT_TRUE(error.error_description.empty());
}

TEST_F(UpdateCheckTest, UpToDateAndNothingOffered) {
    ErrorPart error;
    getinfo_response response;
    server_.SetInfo("NVX-001-00000042", Reply(Obj("main", 3, 11) + Obj("curr", 5, 12)));
    EXPECT_EQ(Check(error, response), CHasUpdateChecker::kUpToDate);
    EXPECT_TRUE(ids_.empty());

    // The second check sees this new reply because the first one was not stored. A reply that says
    // "missing" is an answer and not a failure, so the error part stays empty.
    server_.SetInfo("NVX-001-00000042",
                    "<response><firmware><error code=\"missing\"/></firmware></response>");
    EXPECT_EQ(Check(error, response), CHasUpdateChecker::kNoFirmware);
    EXPECT_EQ(response.firmware.error, firmware_list::kMissing);
    EXPECT_TRUE(error.error_description.empty());
}

TEST_F(UpdateCheckTest, ARequestFailureFillsTheErrorPart) {
    server_.AddFault("getinfo.aspx", ServerFault::Status(404));
    ErrorPart error;
    getinfo_response response;
    // A failed request also answers kUpToDate. Only the error part tells it from a device that
    // really is up to date, so callers have to look at both.
    EXPECT_EQ(Check(error, response), CHasUpdateChecker::kUpToDate);
    EXPECT_EQ(error.error_id, 404u);
    EXPECT_EQ(error.category, 0);
    EXPECT_EQ(error.error_description, GetHttpStatusText(404));
}

TEST_F(UpdateCheckTest, AnUnreadableReplyIsAParseErrorThatKeepsTheErrorId) {
    // Well-formed XML, but the object lacks its version, type, size and id, which makes the reply
    // unreadable.
    server_.SetInfo("NVX-001-00000042",
                    "<response><firmware><obj name=\"main\"/></firmware></response>");
    ErrorPart error;
    // A parse error has no number of its own: the id set before must survive, while category and
    // description change.
    error.error_id = 77;
    getinfo_response response;
    EXPECT_EQ(Check(error, response), CHasUpdateChecker::kUpToDate);
    EXPECT_EQ(error.error_id, 77u);
    EXPECT_EQ(error.category, 0);
    // The text is expected as written because no language has been selected for the translation
    // library.
    EXPECT_EQ(error.error_description, L"Ошибка разбора запроса getinfo");
    EXPECT_TRUE(ids_.empty());
}

TEST(UpdateCheckWithoutSourceTest, AnswersUpToDateAndTouchesNothing) {
    // Without a source there is nothing to ask, and the check must return before using the null
    // pointer.
    CHasUpdateChecker checker(nullptr, nullptr);
    ErrorPart error;
    getinfo_response response;
    std::vector<DeviceObject> device{{"main", 3}};
    EXPECT_EQ(checker.Check(kUin, device, error, response), CHasUpdateChecker::kUpToDate);
    EXPECT_TRUE(error.error_description.empty());
}

}  // namespace
