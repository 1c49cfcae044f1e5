// The small device tasks against the simulated device: reading the device's
// information, setting its clock, switching its logging and loading a black
// list, with the notices and messages they report and the failures that matter.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/device/DeviceDateTime.h"
#include "agent/tasks/TaskGetDeviceInfo.h"
#include "agent/tasks/TextReportingTasks.h"
#include "agent/tasks/tests/TaskTestSupport.h"
#include "device_link/ByteOrder.h"
#include "shared_messages/Notifications.h"

using namespace std::chrono_literals;
using Zuv::Service::device_info_notice;
namespace fs = std::filesystem;

namespace {

// A plain substring search, used on traces that mix the task's own lines with device output.
bool Contains(const std::wstring& text, const std::wstring& part) {
    return text.find(part) != std::wstring::npos;
}

}  // namespace

// Five objects are stored but only types 0x02 and 0x05 are expected in the notice; those of types
// 0x00, 0x01 and 0xFF are left out. The stray bytes arrive among the answers and must not upset
// reading them.
TEST_F(DeviceTaskTest, DeviceInformationListsTheFirmwareObjectsAndKeepsTheDump) {
    AddDeviceObject(0x02, "main");
    AddDeviceObject(0x00, "free");
    AddDeviceObject(0x01, "registry");
    AddDeviceObject(0xFF, "undefined");
    AddDeviceObject(0x05, "module");
    sim_.Faults().StrayBytes({'b', 'o', 'o', 't', '>'});  // device output during the task

    Praxo::CTaskGetDeviceInfo task(kSimPort, adapter_.get(), Zuv::Service::kNoticeDeviceInfo,
                                   &sink_, FastSettings());
    task.Run({});

    auto notices = sink_.NoticesOf<device_info_notice>();
    ASSERT_EQ(notices.size(), 1u);
    const device_info_notice& n = *notices[0];
    EXPECT_EQ(n.kind, Zuv::Service::kNoticeDeviceInfo);
    EXPECT_EQ(n.device, L"COM3");
    EXPECT_EQ(n.msgtype, Zuv::Service::kNoticeInformation);
    EXPECT_EQ(n.info.GetSerialNumberText(), "NVX-005-00001234");
    ASSERT_EQ(n.objects.size(), 2u);
    // The listed objects keep the order in which they were stored in the device.
    EXPECT_EQ(n.objects[0].strName, "main");
    EXPECT_EQ(n.objects[1].strName, "module");
    // Only the descriptors are read for the list, so an object's data stays empty although the
    // device holds some.
    EXPECT_TRUE(n.objects[0].data.empty());

    // Lines() leaves out device output, so the count is one line for each of the two listed
    // objects and one for the success message. The stray text is therefore looked for in the whole
    // dump further down.
    const auto lines = Lines(n.dump);
    ASSERT_EQ(lines.size(), 3u);
    // The version is printed as a plain decimal number: 0x01000002 appears as 16777218.
    EXPECT_EQ(lines[0],
              L"(117)\tPraxo::CTaskGetDeviceInfo::Run - Readed binObject Name='main' ver='" +
                  std::to_wstring(0x01000002) + L"'");
    EXPECT_EQ(lines[2],
              L"(137)\tPraxo::CTaskGetDeviceInfo::Run - Device info for 'COM3' success readed.");
    EXPECT_TRUE(Contains(n.dump, L"boot>")) << "device output lands in the trace";
    EXPECT_FALSE(adapter_->IsInitialized());
}

TEST_F(DeviceTaskTest, ADeviceWithoutObjectsHasAnEmptyRepository) {
    // An object of type 0x00 is not listed, so a device holding nothing else counts as empty. That
    // is no failure: the notice still comes, with an empty list and a trace line saying so.
    AddDeviceObject(0x00, "free");
    Praxo::CTaskGetDeviceInfo task(kSimPort, adapter_.get(), 1, &sink_, FastSettings());
    task.Run({});
    auto notices = sink_.NoticesOf<device_info_notice>();
    ASSERT_EQ(notices.size(), 1u);
    // The notice carries the kind given to the constructor, here 1, so the caller decides which
    // kind it gets back.
    EXPECT_EQ(notices[0]->kind, 1);
    EXPECT_TRUE(notices[0]->objects.empty());
    EXPECT_TRUE(Contains(notices[0]->dump,
                         L"(122)\tPraxo::CTaskGetDeviceInfo::Run - Empty device repository\n"));
}

TEST_F(DeviceTaskTest, DeviceInformationFailuresEachEndWithOneErrorNotice) {
    // An empty breakDevice leaves the simulator as it is. The trace line is the number in
    // parentheses that marks the step that failed, such as "(75)" for the port.
    struct Case {
        const char* what;
        std::wstring port;
        std::function<void(PraxoSimulator&)> breakDevice;
        std::wstring description;
        int traceLine;
    };
    // Each case breaks the device further; the order matters.
    const Case cases[] = {
        {"no port", L"COM9", nullptr,
         L"Не удалось инициализировать порт взаимодействия с устройством. Init() error.", 75},
        {"no registry", kSimPort,
         [](PraxoSimulator& sim) { sim.SetHandler(PF_CMD_READ_OBJECT, {}); },
         L"Не удалось прочитать список объектов устройства. ReadObject() error.", 105},
        {"no information", kSimPort,
         [](PraxoSimulator& sim) { sim.SetHandler(PF_CMD_GET_INFO, {}); },
         L"Не удалось получить информацию об устройстве. GetInfo() error.", 93},
    };
    // The simulator is shared, so a handler replaced in one case stays replaced in the next. In
    // the last case both the object list and the information fail, and the information error is
    // the one reported because that request comes first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A sink for each case lets the count of one notice be checked without the notices of
        // earlier cases.
        Zuv::Service::testing::RecordingNoticeSink sink;
        if (c.breakDevice) c.breakDevice(sim_);
        Praxo::CTaskGetDeviceInfo task(c.port, adapter_.get(), 0, &sink, FastSettings());
        task.Run({});
        auto notices = sink.NoticesOf<device_info_notice>();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0]->msgtype, Zuv::Service::kNoticeError);
        EXPECT_EQ(notices[0]->message, L"Ошибка проверки наличия обновления.");
        EXPECT_EQ(notices[0]->error.category, Zuv::Service::kCategoryDevice);
        EXPECT_EQ(notices[0]->error.error_description, c.description);
        EXPECT_TRUE(Contains(notices[0]->dump, L"(" + std::to_wstring(c.traceLine) + L")\t"));
        // This trace line is expected after each of the failures, whichever step failed.
        EXPECT_TRUE(Contains(notices[0]->dump, L"(141)\t"));
        EXPECT_FALSE(adapter_->IsInitialized());
    }
}

TEST_F(DeviceTaskTest, AStoppedDeviceInformationTaskStillReportsItsEnd) {
    platform::Event stop;
    // The stop is set before Run(), so the task meets it at once. It still sends its one notice,
    // marked as an error with the text for an interrupted operation.
    stop.Set();
    Praxo::CTaskGetDeviceInfo task(kSimPort, adapter_.get(), 0, &sink_, FastSettings());
    task.Run({&stop});
    auto notices = sink_.NoticesOf<device_info_notice>();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]->msgtype, Zuv::Service::kNoticeError);
    EXPECT_EQ(notices[0]->error.error_description, L"Операция прервана.");
    EXPECT_FALSE(adapter_->IsInitialized());
}

TEST_F(DeviceTaskTest, DateAndTimeSetsTheDeviceClockToThePcTime) {
    // The PC time is taken on both sides of the run, because the minute may change while the task
    // works. If it starts at 10:59:59 and ends at 11:00:00, the device may rightly hold either
    // minute.
    const Nvx::Hw::SystemTime before = Nvx::Hw::LocalSystemTime();
    Praxo::CTaskSetDateTime task(kSimPort, adapter_.get(), &sink_, &log_, FastSettings());
    task.Run({});
    const Nvx::Hw::SystemTime after = Nvx::Hw::LocalSystemTime();

    EXPECT_EQ(sink_.Texts(), std::vector<std::string>{Zuv::Service::BuildInfoMessageNotice(
                                 L"Дата/Время успешно установлены")});
    const auto requests = device_->RawRequests();
    ASSERT_EQ(requests.size(), 1u);
    // The first four bytes of a raw request are its command number.
    EXPECT_EQ(praxo_wire::GetU32(requests[0].data()), Nvx::Hw::kRawCommandSetDateTime);
    const auto clock = device_->ClockSet();
    ASSERT_TRUE(clock);
    // Compares down to the minute and ignores seconds. The clock data has the year in its first
    // two bytes, then one byte each for month, day, hour and minute at offsets 2 to 5.
    const auto sameMinute = [&clock](const Nvx::Hw::SystemTime& t) {
        const auto& c = *clock;
        return praxo_wire::GetU16(c.data()) == t.wYear && c[2] == t.wMonth && c[3] == t.wDay &&
               c[4] == t.wHour && c[5] == t.wMinute;
    };
    EXPECT_TRUE(sameMinute(before) || sameMinute(after));
    EXPECT_TRUE(log_.Has("Praxo::CTaskSetDateTime::Run() >>>"));
    EXPECT_TRUE(log_.Has("Praxo::CTaskSetDateTime::Run::boost_se_guard_t_13::boost_se_body() <<<"));
    EXPECT_FALSE(adapter_->IsInitialized());
}

TEST_F(DeviceTaskTest, LoggingSwitchesTheDeviceOutput) {
    // One task object per direction: switching on sends "swdbgout usb", switching off "swdbgout
    // uart". Both report the same message, so only the shell texts tell the two apart.
    for (bool on : {true, false}) {
        Praxo::CTaskLogCtl task(kSimPort, adapter_.get(), on, &sink_, &log_, FastSettings());
        task.Run({});
    }
    // Shell commands have no answer: the device may still be reading the last one.
    EXPECT_TRUE(sim_.WaitUntil(
        [](const SimRecords& r) { return r.CountReceived(PF_CMD_SHELL) >= 2; }, 30s));
    EXPECT_EQ(device_->ShellTexts(), (std::vector<std::string>{"swdbgout usb", "swdbgout uart"}));
    const std::string changed = Zuv::Service::BuildInfoMessageNotice(L"Режим логирования изменён");
    EXPECT_EQ(sink_.Texts(), (std::vector<std::string>{changed, changed}));
    EXPECT_EQ(log_.Count("Praxo::CTaskLogCtl::Run::boost_se_guard_t_13::boost_se_body() <<<"), 2u);
}

// Neither task reaches the device, yet each reports one error message of its own. The closing
// trace line of the logging task is expected as well, so it is written on the failing way out too.
TEST_F(DeviceTaskTest, TextTasksReportAPortThatCannotBeOpened) {
    Praxo::CTaskLogCtl logging(L"COM9", adapter_.get(), true, &sink_, &log_, FastSettings());
    logging.Run({});
    Praxo::CTaskSetDateTime clock(L"COM9", adapter_.get(), &sink_, &log_, FastSettings());
    clock.Run({});
    EXPECT_EQ(sink_.Texts(),
              (std::vector<std::string>{
                  Zuv::Service::BuildErrorMessageNotice(L"Не удалось изменить режим логирования"),
                  Zuv::Service::BuildErrorMessageNotice(L"Не удалось установить Дату/Время")}));
    EXPECT_EQ(log_.Count("Praxo::CTaskLogCtl::Run::boost_se_guard_t_13::boost_se_body() <<<"), 1u);
}

TEST_F(DeviceTaskTest, ABlackListIsLoadedAsTheDeviceObject) {
    // An older list of type 8 under another name. It has to be gone after the load, so the
    // replacement cannot go by the name alone.
    AddDeviceObject(8, "OLD_LIST");
    const fs::path file = sandbox_.Path() / "list.blist";
    std::ofstream(file, std::ios::binary) << "serials";
    Praxo::CTaskUpdateBlackList task(kSimPort, adapter_.get(), file.wstring(), &sink_, &log_,
                                     FastSettings());
    task.Run({});
    EXPECT_EQ(sink_.Texts(), std::vector<std::string>{Zuv::Service::BuildInfoMessageNotice(
                                 L"Черный список загружен на устройство")});
    EXPECT_FALSE(device_->ObjectNamed("OLD_LIST"));
    // The object's name is fixed and does not follow the file name list.blist; its content is the
    // file's bytes unchanged.
    auto list = device_->ObjectNamed("BLACKLIST_DEFAULT");
    ASSERT_TRUE(list);
    EXPECT_EQ(std::string(list->plain.begin(), list->plain.end()), "serials");
}

TEST_F(DeviceTaskTest, ABlackListThatIsNoFitFileIsRefused) {
    // A folder with the right extension: neither existing nor being called .blist makes a path a
    // usable file.
    const fs::path folder = sandbox_.Path() / "folder.blist";
    fs::create_directory(folder);
    const fs::path large = sandbox_.Path() / "large.blist";
    // 65 bytes against the limit of 64 set below, so the file is refused for a single byte too
    // many.
    std::ofstream(large, std::ios::binary) << std::string(65, 'x');
    Praxo::DeviceTaskSettings settings = FastSettings();
    settings.blackListSizeLimit = 64;
    for (const fs::path& file : {sandbox_.Path() / "missing.blist", folder, large}) {
        SCOPED_TRACE(file.string());
        Zuv::Service::testing::RecordingNoticeSink sink;
        Praxo::CTaskUpdateBlackList task(kSimPort, adapter_.get(), file.wstring(), &sink, &log_,
                                         settings);
        task.Run({});
        EXPECT_EQ(sink.Texts(), std::vector<std::string>{Zuv::Service::BuildErrorMessageNotice(
                                    L"Не удалось загрузить черный список")});
    }
    // Checked once after all three files: the device is shared by the cases, so a list loaded by
    // any of them would still be there.
    EXPECT_FALSE(device_->ObjectNamed("BLACKLIST_DEFAULT"));
    EXPECT_FALSE(adapter_->IsInitialized());
}
