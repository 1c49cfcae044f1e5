// The scan-data load task against the simulated device's scan store: one file
// per scan beside the session description, a report per stored scan and one
// final report on every way the task ends, the session's load lock held while
// it runs, and scans of one millisecond kept apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "agent/messaging/TaskQueue.h"
#include "agent/tasks/ScanFileStore.h"
#include "agent/tasks/TaskLoadScanData.h"
#include "agent/tasks/TextReportingTasks.h"
#include "agent/tasks/tests/TaskTestSupport.h"
#include "platform/testing/FullDisk.h"
#include "shared_messages/Notifications.h"
#include "shared_messages/ScanFile.h"
#include "shared_messages/SessionLoadLock.h"
#include "shared_messages/testing/SampleSession.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The session whose folder the tests look in and whose serial number matches the one
// SetDeviceClass() gives the simulated device.
Zuv::Service::session_data Session() {
    return Zuv::Service::testing::SampleSession(L"NVX-005-00001234");
}

// Builds the exact text a load is expected to report. The number is the scan count reached, result
// 0 marks a stored scan and result 1 the final report. The device category is set even when the
// failure text is empty, so a plain end is compared with that category too.
std::string Progress(uint32_t number, int result, const std::wstring& failure = L"") {
    Zuv::Service::scan_progress p;
    p.kind = 1;
    p.number = number;
    p.result = result;
    p.error = Zuv::Service::error_info(Zuv::Service::kCategoryDevice, failure);
    return Zuv::Service::BuildScanProgressNotice(p);
}

class LoadScanTest : public DeviceTaskTest {
protected:
    // The folder path comes back wrapped and is dereferenced unchecked, so Session() must be one
    // that yields a folder name.
    fs::path SessionFolder() const {
        return *Zuv::Service::SessionFolderPath(Zuv::Service::ScanDataFolder(), Session());
    }
    // Lists whatever lies in the session folder except the lock and the description. The extension
    // is not checked, so a leftover partial file would count as well, which is what the emptiness
    // check after a full disk relies on. The folder must exist, since directory_iterator throws
    // otherwise.
    std::vector<fs::path> ScanFiles() const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(SessionFolder())) {
            if (entry.path().extension() != ".lock" &&
                entry.path().filename() != Zuv::Service::kSessionDataFileName)
                files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        return files;
    }
    // Replaces the device's whole information, so the serial number has to be given again along
    // with the class. The top byte holds the series and the rest the number: 5 and 1234 read as
    // NVX-005-00001234, the serial of Session(). The tests use class 0 for a device that is polled
    // until stopped.
    void SetDeviceClass(uint8_t devClass) {
        PF_DeviceInfo info;
        info.devClass = devClass;
        info.ulSerialNum = (5u << 24) | 1234;
        device_->SetInfo(info);
    }
    // Waits for at least this many entries, so a further report arriving before the check does not
    // make the wait miss its moment.
    bool WaitForTexts(size_t count) {
        return sink_.WaitUntil([count](const auto& entries) { return entries.size() >= count; });
    }
};

}  // namespace

TEST_F(LoadScanTest, ABatchDeviceGivesOneFilePerScanAndAFinalReport) {
    const std::vector<SimBytes> scans = {{1, 2, 3}, {4, 5}, {6}};
    for (const SimBytes& scan : scans) device_->AddScan(scan);

    // Whether an upload could take the session as each report arrives: only
    // from the final one on, which the utility may answer with an upload at once.
    std::vector<bool> sessionFree;
    // Runs as each report arrives, while the task is still inside its call to the sink. The lock
    // the probe may obtain is a temporary that ends with the statement, so one probe does not hold
    // the session against the next.
    sink_.OnEachText([&](const std::string&) {
        sessionFree.push_back(Zuv::Service::TryLockScanSession(SessionFolder()).has_value());
    });
    Praxo::CTaskLoadScanData task(kSimPort, adapter_.get(), Session(), &sink_, FastSettings());
    task.Run({});

    // Three scans give four reports: the final one repeats the last number, 3, with result 1 and
    // no failure.
    EXPECT_EQ(sink_.Texts(), (std::vector<std::string>{Progress(1, 0), Progress(2, 0),
                                                       Progress(3, 0), Progress(3, 1)}));
    EXPECT_EQ(sessionFree, (std::vector<bool>{false, false, false, true}));
    const auto files = ScanFiles();
    ASSERT_EQ(files.size(), 3u);
    // Contents are compared without regard to order. Files sort by name, and a scan that shares a
    // millisecond gets a "-2" before its extension; '-' sorts before '.', so the second scan would
    // come ahead of the first. A multiset still notices a lost or doubled scan.
    std::multiset<SimBytes> stored;
    for (const fs::path& file : files) {
        EXPECT_EQ(file.extension(), ".sgcsd");
        Zuv::Service::scan_data scan(file);
        EXPECT_TRUE(scan.valid) << file;
        stored.insert(SimBytes(scan.content.begin(), scan.content.end()));
    }
    EXPECT_EQ(stored, std::multiset<SimBytes>(scans.begin(), scans.end()));
    EXPECT_EQ(Zuv::Service::session_data(SessionFolder() / "SessionData.xml"), Session());
    EXPECT_TRUE(Zuv::Service::TryLockScanSession(SessionFolder())) << "lock released";
    EXPECT_FALSE(adapter_->IsInitialized());
}

TEST_F(LoadScanTest, ASingleDetectorIsPolledUntilStoppedWhileTheSessionStaysLocked) {
    SetDeviceClass(0);
    fs::create_directories(SessionFolder());
    Zuv::Service::session_data described = Session();
    // Makes the description on disk differ from the session handed to the task, so that
    // overwriting it would show in the last check.
    described.description = L"written by an earlier load";
    std::ofstream(SessionFolder() / "SessionData.xml") << described.ToXml(true);
    device_->AddScan({7, 7});
    device_->AddScan({8});

    platform::Event stop;
    Praxo::CTaskLoadScanData task(kSimPort, adapter_.get(), Session(), &sink_, FastSettings());
    // Run() does not return for this device class until the stop event is set, so it needs a
    // thread of its own while the test goes on adding scans.
    std::thread worker([&] { task.Run({&stop}); });
    // Both scans must be reported before the third is added; the third then shows that the task
    // keeps polling once the first ones are dealt with.
    ASSERT_TRUE(WaitForTexts(2));
    device_->AddScan({9, 9, 9});
    ASSERT_TRUE(WaitForTexts(3));
    EXPECT_FALSE(Zuv::Service::TryLockScanSession(SessionFolder())) << "upload must skip it";
    stop.Set();
    worker.join();

    // Being stopped is the ordinary end here: the final report carries the count of 3 and no
    // failure text, unlike a dropped task.
    EXPECT_EQ(sink_.Texts(), (std::vector<std::string>{Progress(1, 0), Progress(2, 0),
                                                       Progress(3, 0), Progress(3, 1)}));
    EXPECT_EQ(ScanFiles().size(), 3u);
    EXPECT_EQ(Zuv::Service::session_data(SessionFolder() / "SessionData.xml"), described);
}

// A full disk ends the load with an error report: the description is written
// whole or not at all, no scan is taken from the device only to be dropped,
// and a later load with room again completes the session, an unreadable
// description included.
TEST_F(LoadScanTest, AFullDiskEndsTheLoadWithAnErrorAndLeavesNothingHalfWritten) {
    struct Case {
        const char* what;
        bool descriptionWritten;
        std::wstring failure;
    };
    // The flag selects which write meets the full disk. Without a description the task fails on
    // writing that; with one already in place the first write to fail is the scan's.
    const std::vector<Case> cases = {
        {"description", false, L"Не удалось записать файл сеанса сканирования."},
        {"scan", true, L"Не удалось сохранить скан на диск."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own small disk, so the files of the first case cannot help the
        // second.
        platform::testing::FullDisk disk(Zuv::Service::ScanDataFolder());
        if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a small file system here";
        device_->AddScan({1, 2, 3});
        fs::create_directories(SessionFolder());
        if (c.descriptionWritten)
            std::ofstream(SessionFolder() / "SessionData.xml") << Session().ToXml(true);
        // The folder and the description have to be in place before this, because nothing more
        // fits afterwards.
        disk.Fill();
        Zuv::Service::testing::RecordingNoticeSink full;
        Praxo::CTaskLoadScanData(kSimPort, adapter_.get(), Session(), &full, FastSettings())
            .Run({});
        // Exactly one report, with number 0 because no scan was stored.
        EXPECT_EQ(full.Texts(), std::vector<std::string>{Progress(0, 1, c.failure)});
        EXPECT_EQ(fs::exists(SessionFolder() / "SessionData.xml"), c.descriptionWritten);
        EXPECT_TRUE(ScanFiles().empty());

        // An empty description, as a full disk once left it, is written again.
        disk.Free();
        // Opening with trunc is what empties the file: it creates an empty one in the first case
        // and wipes a good one in the second. Both cases thus go on from the same state.
        std::ofstream(SessionFolder() / "SessionData.xml", std::ios::trunc).flush();
        // Ensures there is a scan to load, whether or not the failed load left one in the device,
        // so that the expected reports are the same in both cases.
        if (device_->StoredScans() == 0) device_->AddScan({1, 2, 3});
        Zuv::Service::testing::RecordingNoticeSink roomy;
        Praxo::CTaskLoadScanData(kSimPort, adapter_.get(), Session(), &roomy, FastSettings())
            .Run({});
        EXPECT_EQ(roomy.Texts(), (std::vector<std::string>{Progress(1, 0), Progress(1, 1)}));
        EXPECT_EQ(Zuv::Service::session_data(SessionFolder() / "SessionData.xml"), Session());
        EXPECT_EQ(ScanFiles().size(), 1u);
    }
}

TEST_F(LoadScanTest, AnUnpluggedDeviceEndsTheTaskAndFreesTheQueue) {
    // Class 0 keeps the task polling, so that it is still at work when the line closes.
    SetDeviceClass(0);
    Praxo::DeviceTaskSettings settings = FastSettings();
    // A low limit lets the task give up after few failed reads.
    settings.scanReadFailureLimit = 2;
    // Declared before the queue, so that it outlives the worker that notifies it.
    Zuv::Service::testing::RecordingNoticeSink next;
    Zuv::CTaskQueue queue;
    queue.Push(new Praxo::CTaskLoadScanData(kSimPort, adapter_.get(), Session(), &sink_, settings));
    // Two state requests received show that the link is open and in use, so closing the line
    // breaks a running load and not the opening of the port.
    ASSERT_TRUE(sim_.WaitUntil(
        [](const SimRecords& r) { return r.CountReceived(PF_CMD_GET_STATE) >= 2; }, 30s));
    sim_.CloseLine();
    ASSERT_TRUE(WaitForTexts(1));
    EXPECT_EQ(sink_.Texts(),
              std::vector<std::string>{Progress(0, 1, L"Связь с устройством потеряна.")});

    // The next task runs.
    queue.Push(new Praxo::CTaskSetDateTime(L"COM9", adapter_.get(), &next, nullptr));
    EXPECT_TRUE(next.WaitForCount(1));
}

TEST_F(LoadScanTest, APortThatCannotBeOpenedStillEndsWithTheFinalReport) {
    Praxo::CTaskLoadScanData task(L"COM9", adapter_.get(), Session(), &sink_, FastSettings());
    task.Run({});
    EXPECT_EQ(
        sink_.Texts(),
        std::vector<std::string>{Progress(
            0, 1,
            L"Не удалось инициализировать порт взаимодействия с устройством. Init() error.")});
    Praxo::CTaskLoadScanData dropped(kSimPort, adapter_.get(), Session(), &sink_, FastSettings());
    // The task is dropped without ever being run, yet owes the same final report. The sink still
    // holds the report of the first task, hence the look at the last text only.
    dropped.OnDropped();
    EXPECT_EQ(sink_.Texts().back(), Progress(0, 1, L"Операция прервана."));
}

TEST(ScanFileStore, ScansOfOneMillisecondGetFilesOfTheirOwn) {
    platform::testing::TestSandbox sandbox("kelm-scans");
    // One name is used for both scans, just as two scans taken in the same millisecond would have
    // it.
    const std::wstring name = Session().MakeScanFileName(Session().timestamp);
    const std::vector<std::uint8_t> first = {1}, second = {2, 2};
    const auto a = Praxo::StoreScanFile(sandbox.Path(), name, first);
    const auto b = Praxo::StoreScanFile(sandbox.Path(), name, second);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    // The second file gets "-2" between the time and the extension. The time part
    // 20240131090507000 reads as 2024-01-31 09:05:07.000, and the check for second 7 below shows
    // that the suffix does not disturb reading it back.
    EXPECT_EQ(b->filename(), "AU_RUB_100_1997_A_0deg_Face_20240131090507000-2.sgcsd");
    for (const auto& [path, content] : {std::pair{*a, first}, std::pair{*b, second}}) {
        Zuv::Service::scan_data scan(path);
        EXPECT_TRUE(scan.valid) << path;
        EXPECT_EQ(scan.timestamp.wSecond, 7);
        EXPECT_EQ(std::vector<std::uint8_t>(scan.content.begin(), scan.content.end()), content);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(sandbox.Path()), fs::directory_iterator()), 2)
        << "no partial files left";
    // A missing folder gives an empty result; the store neither creates the folder nor throws.
    EXPECT_FALSE(Praxo::StoreScanFile(sandbox.Path() / "missing", name, first));
}
