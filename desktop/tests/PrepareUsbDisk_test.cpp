// The USB-disk update dialog offscreen against a fake counter server: the
// serial check, the disk watch over a fake mount table, packages unpacked
// onto the "disk" with hostile entries refused, and the flashing program
// (a stub script) started only after a clean unpack.
#include "desktop/PrepareUsbDisk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <QThreadPool>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "desktop/CounterServer.h"
#include "desktop/tests/FakeCounterServer.h"
#include "desktop/tests/QtTestSupport.h"
#include "desktop/tests/TestZips.h"
#include "lingbox/Lingbox.h"
#include "platform/testing/TestSandbox.h"

namespace NvxUpdate {
namespace {

namespace fs = std::filesystem;
using platform::testing::TestSandbox;
using testing::FakeCounterServer;
using testing::MakeTestZip;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class NoFolderHost : public CFlashingProgramHost {
public:
    QString ChooseFolder(QWidget*, const QString&, const QString&) override {
        ++asked;
        return {};
    }
    int asked = 0;
};

class PrepareUsbDiskTest : public ::testing::Test, protected test_support::WithApplication {
protected:
    PrepareUsbDiskTest() {
        fs::create_directories(media_ / "KEY");
        profile_.WriteInt(kSectionPlatforms, "ServerPort", fake_.Port());
        profile_.WriteString(kSectionPlatforms, "MediaRoots", media_.wstring());
        std::ofstream(mountInfo_) << Mount("/", "ext4");
    }

    static std::string Mount(const fs::path& point, const std::string& type) {
        return "36 35 8:17 / " + point.string() + " rw shared:1 - " + type + " /dev/sdb1 rw\n";
    }

    std::unique_ptr<CPrepareUsbDisk> Open() {
        auto dialog = std::make_unique<CPrepareUsbDisk>(
            profile_, prompts_, host_,
            usb_disk_settings{mountInfo_, std::chrono::milliseconds(5), writtenAside_}, nullptr);
        dialog->show();
        return dialog;
    }
    template <typename T>
    T* Child(CPrepareUsbDisk& dialog, const char* id) {
        return dialog.findChild<T*>(id);
    }
    QString Status(CPrepareUsbDisk& dialog) { return Child<QLabel>(dialog, "1100")->text(); }
    bool Ready(CPrepareUsbDisk& dialog) { return Child<QPushButton>(dialog, "1")->isEnabled(); }
    void EnterSerial(CPrepareUsbDisk& dialog, const QString& serial) {
        Child<QComboBox>(dialog, "1104")->setCurrentText(serial);
        Child<QPushButton>(dialog, "1")->click();
    }
    // Waits for the serial to be accepted, then plugs a disk of `type` in
    // and waits until OK may write to it.
    void PlugDiskOnceAccepted(CPrepareUsbDisk& dialog, const std::string& type) {
        ASSERT_TRUE(test_support::WaitUntil([&] { return dialog.State() == 1; }));
        std::ofstream(mountInfo_) << Mount(media_ / "KEY", type);
        ASSERT_TRUE(test_support::WaitUntil([&] { return Ready(dialog); }));
    }

    TestSandbox sandbox_{"usb-disk", TestSandbox::UserFolders::Inside};
    FakeCounterServer fake_;
    CUtilityProfile profile_{"usb-disk-test"};
    test_support::RecordingPrompts prompts_;
    NoFolderHost host_;
    std::function<void()> writtenAside_;
    fs::path media_ = sandbox_.Path() / "media";
    fs::path mountInfo_ = sandbox_.Path() / "mountinfo";
};

TEST_F(PrepareUsbDiskTest, AnUnknownSerialIsReportedAndKeptOutOfTheHistory) {
    fake_.Answer(200, R"({"serial":"none"})");
    auto dialog = Open();
    EnterSerial(*dialog, "X1");
    EXPECT_FALSE(Ready(*dialog));
    ASSERT_TRUE(test_support::WaitUntil([&] { return Ready(*dialog); }));
    EXPECT_EQ(Status(*dialog), "Серийный номер не найден в базе данных");
    EXPECT_EQ(dialog->State(), 0);
    EXPECT_TRUE(LoadSerialHistory(profile_).empty());
}

TEST_F(PrepareUsbDiskTest, APackageGoesOntoTheNewDiskAndHostileEntriesAreReported) {
    fake_.Answer(200, R"({"model":2})");
    fake_.Serve(MakeTestZip({{"fw/a.bin", "alpha"}, {"../x", "escape"}}));
    auto dialog = Open();
    EnterSerial(*dialog, "SN 7");
    ASSERT_TRUE(test_support::WaitUntil([&] { return dialog->State() == 1; }));
    EXPECT_TRUE(Status(*dialog).contains("Torvex 175/175F"));
    EXPECT_FALSE(Ready(*dialog));
    EXPECT_EQ(fake_.LastTarget(), "/getmodel?serialno=SN%207");
    EXPECT_EQ(LoadSerialHistory(profile_), std::vector<std::wstring>{L"SN 7"});

    std::ofstream(mountInfo_) << Mount("/", "ext4") << Mount(media_ / "KEY", "vfat");
    ASSERT_TRUE(test_support::WaitUntil([&] { return Ready(*dialog); }));
    EXPECT_TRUE(Status(*dialog).contains(QString::fromStdString((media_ / "KEY").string())));
    EXPECT_TRUE(Status(*dialog).contains("vfat"));

    Child<QPushButton>(*dialog, "1")->click();
    ASSERT_TRUE(test_support::WaitUntil([&] { return Ready(*dialog); }));
    EXPECT_TRUE(Status(*dialog).contains("../x")) << Status(*dialog).toStdString();
    EXPECT_TRUE(Status(*dialog).endsWith("Файлы пакета не записаны, прежние файлы не изменены."))
        << Status(*dialog).toStdString();
    EXPECT_EQ(fake_.LastTarget(), "/update?model=2");
    EXPECT_TRUE(fs::is_empty(media_ / "KEY"));
    EXPECT_FALSE(fs::exists(media_ / "x"));

    fake_.Serve(MakeTestZip({{"fw/b.bin", "beta"}}));
    Child<QPushButton>(*dialog, "1")->click();
    ASSERT_TRUE(test_support::WaitUntil([&] { return Status(*dialog) == "Операция выполнена!"; }));
    EXPECT_EQ(ReadFile(media_ / "KEY" / "fw" / "b.bin"), "beta");
    EXPECT_EQ(Child<QPushButton>(*dialog, "2")->text(), "Выход");
}

// Cancel while the package is still arriving: the dialog ends and goes while
// the server still holds the rest of its reply (so nothing waited for the
// network), the request is abandoned rather than finished, and nothing
// reaches the disk.
TEST_F(PrepareUsbDiskTest, CancelDuringTheDownloadEndsTheDialogAtOnceAndWritesNothing) {
    std::string data(256 * 1024, '\0');
    std::uint32_t noise = 7;
    for (char& byte : data) byte = static_cast<char>((noise = noise * 1103515245 + 12345) >> 16);
    const std::string package = MakeTestZip({{"fw/a.bin", data}});
    fake_.Answer(200, R"({"model":2})");
    fake_.Serve(package);
    fake_.HoldPackageAfter(package.size() / 2);
    auto dialog = Open();
    EnterSerial(*dialog, "S9");
    ASSERT_NO_FATAL_FAILURE(PlugDiskOnceAccepted(*dialog, "vfat"));
    Child<QPushButton>(*dialog, "1")->click();
    ASSERT_TRUE(test_support::WaitUntil([&] { return fake_.Holding(); }));

    int result = -1;
    QObject::connect(dialog.get(), &QDialog::finished, [&](int code) { result = code; });
    Child<QPushButton>(*dialog, "2")->click();
    EXPECT_EQ(result, QDialog::Rejected);
    dialog.reset();
    EXPECT_FALSE(fake_.HoldEnded()) << "the dialog waited for the server";

    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(
        static_cast<int>(2 * std::chrono::milliseconds(FakeCounterServer::kHoldLimit).count())));
    EXPECT_FALSE(fake_.HoldEnded()) << "the download was not abandoned";
    fake_.Release();
    test_support::DrainEvents();
    EXPECT_TRUE(fs::is_empty(media_ / "KEY"));
}

// The mount table served through named pipes, one read at a time: a reader
// of it waits until the test lets that read through, so a test can hold the
// unpacking at the look it takes at the disk before it starts and again
// before it moves the package into place. Each read gets a pipe of its own,
// so a reader still reading one is never taken for the next.
class HeldMountTable {
public:
    HeldMountTable(fs::path table, std::string content)
        : table_(std::move(table)), content_(std::move(content)) {
        PutNextPipe();
        thread_ = std::thread([this] { Serve(); });
    }
    ~HeldMountTable() {
        // Later readers find a plain file; one held now is let through.
        const fs::path plain = table_.string() + ".plain";
        std::ofstream(plain) << content_;
        fs::rename(plain, table_);
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // Lets `reads` more reads through.
    void Allow(int reads) {
        {
            std::lock_guard lock(mutex_);
            allowed_ += reads;
        }
        changed_.notify_all();
    }
    // True once the `read`th reader (from 1) waits for its read, within 20 s.
    bool WaitForReader(int read) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            return waiting_ >= read || stopping_;
        }) && waiting_ >= read;
    }

private:
    fs::path PipeName(int read) const { return table_.string() + ".pipe" + std::to_string(read); }

    // The pipe of the next read takes the table's place.
    void PutNextPipe() {
        const fs::path pipe = PipeName(pipes_++);
        const fs::path link = table_.string() + ".link";
        EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        fs::create_hard_link(pipe, link);
        fs::rename(link, table_);
    }

    void Serve() {
        for (;;) {
            // A reader's open of the pipe waits for a writer: one is there
            // once this open succeeds, and its read waits for the content.
            const fs::path pipe = PipeName(pipes_ - 1);
            int fd = -1;
            while ((fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
                std::unique_lock lock(mutex_);
                if (changed_.wait_for(lock, std::chrono::milliseconds(2),
                                      [&] { return stopping_; }))
                    return;
            }
            std::unique_lock lock(mutex_);
            ++waiting_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return allowed_ >= waiting_ || stopping_; });
            const bool stopping = stopping_;
            lock.unlock();
            EXPECT_EQ(::write(fd, content_.data(), content_.size()),
                      static_cast<ssize_t>(content_.size()));
            if (!stopping) PutNextPipe();
            ::close(fd);  // the reader's end of the content
            if (stopping) return;
        }
    }

    const fs::path table_;
    const std::string content_;
    int pipes_ = 0;  // used by the serving thread only, once it runs
    std::mutex mutex_;
    std::condition_variable changed_;
    int allowed_ = 0;
    int waiting_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

// Cancel while the package is being unpacked: the dialog stays until the
// unpacking has ended, so that the disk is not pulled out while files are
// still written or taken back. Stopped before anything was moved into place,
// the run leaves nothing and the dialog then ends; stopped too late, the
// package is whole on the disk and the dialog says so instead of vanishing.
struct cancel_during_unpacking {
    const char* name;
    int heldRead;  // the mount table read the unpacking is held at (the first is OK's)
    bool packageKept;
};

void PrintTo(const cancel_during_unpacking& step, std::ostream* out) { *out << step.name; }

class CancelDuringUnpackingTest : public PrepareUsbDiskTest,
                                  public ::testing::WithParamInterface<cancel_during_unpacking> {};

TEST_P(CancelDuringUnpackingTest, TheDialogStaysUntilTheDiskIsSettledAndTellsWhatItHolds) {
    const cancel_during_unpacking& step = GetParam();
    fake_.Answer(200, R"({"model":2})");
    fake_.Serve(MakeTestZip({{"fw/a.bin", "alpha"}, {"fw/b.bin", "beta"}}));
    auto dialog = Open();
    EnterSerial(*dialog, "S8");
    ASSERT_TRUE(test_support::WaitUntil([&] { return dialog->State() == 1; }));
    const std::string plugged = Mount(media_ / "KEY", "vfat");
    std::ofstream(mountInfo_) << plugged;
    ASSERT_TRUE(test_support::WaitUntil([&] { return Ready(*dialog); }));

    int result = -1;
    QObject::connect(dialog.get(), &QDialog::finished, [&](int code) { result = code; });
    {
        HeldMountTable table(mountInfo_, plugged);
        table.Allow(step.heldRead - 1);
        Child<QPushButton>(*dialog, "1")->click();
        ASSERT_TRUE(table.WaitForReader(step.heldRead));
        Child<QPushButton>(*dialog, "2")->click();
        test_support::DrainEvents();
        EXPECT_EQ(result, -1) << "the dialog ended while the disk was being written";
        EXPECT_FALSE(Child<QPushButton>(*dialog, "2")->isEnabled());
        table.Allow(1);
        if (step.packageKept) {
            ASSERT_TRUE(test_support::WaitUntil([&] {
                return Status(*dialog) == "Операция выполнена!";
            })) << Status(*dialog).toStdString();
        } else {
            ASSERT_TRUE(test_support::WaitUntil([&] { return result != -1; }));
        }
    }
    QThreadPool::globalInstance()->waitForDone();
    test_support::DrainEvents();
    if (step.packageKept) {
        EXPECT_EQ(result, -1);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_TRUE(Child<QPushButton>(*dialog, "2")->isEnabled());
        EXPECT_EQ(Child<QPushButton>(*dialog, "2")->text(), "Выход");
        EXPECT_EQ(ReadFile(media_ / "KEY" / "fw" / "a.bin"), "alpha");
        EXPECT_EQ(ReadFile(media_ / "KEY" / "fw" / "b.bin"), "beta");
    } else {
        EXPECT_EQ(result, QDialog::Rejected);
        EXPECT_TRUE(fs::is_empty(media_ / "KEY"));
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, CancelDuringUnpackingTest,
                         ::testing::Values(cancel_during_unpacking{"BeforeTheFirstFile", 2, false},
                                           cancel_during_unpacking{"OnceAllAreWrittenAside", 3,
                                                                   true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Cancel pressed just as the package is written aside, before anything is
// moved: the old files stay, and the dialog ends as for any cancel instead
// of saying that the work was done.
TEST_F(PrepareUsbDiskTest, CancelJustBeforeTheMoveEndsTheDialogWithTheOldFiles) {
    fake_.Answer(200, R"({"model":2})");
    fake_.Serve(MakeTestZip({{"fw/a.bin", "alpha"}}));
    std::mutex lock;
    std::condition_variable changed;
    bool aside = false;
    bool released = false;
    writtenAside_ = [&] {
        std::unique_lock held(lock);
        aside = true;
        changed.notify_all();
        changed.wait(held, [&] { return released; });
    };
    fs::create_directories(media_ / "KEY" / "fw");
    std::ofstream(media_ / "KEY" / "fw" / "a.bin") << "old";
    auto dialog = Open();
    EnterSerial(*dialog, "S10");
    ASSERT_NO_FATAL_FAILURE(PlugDiskOnceAccepted(*dialog, "vfat"));
    int result = -1;
    QObject::connect(dialog.get(), &QDialog::finished, [&](int code) { result = code; });
    Child<QPushButton>(*dialog, "1")->click();
    ASSERT_TRUE(test_support::WaitUntil([&] {
        std::lock_guard held(lock);
        return aside;
    }));
    Child<QPushButton>(*dialog, "2")->click();
    {
        std::lock_guard held(lock);
        released = true;
    }
    changed.notify_all();
    ASSERT_TRUE(test_support::WaitUntil([&] { return result != -1; }))
        << Status(*dialog).toStdString();
    EXPECT_EQ(result, QDialog::Rejected);
    EXPECT_NE(Status(*dialog), "Операция выполнена!");
    EXPECT_EQ(ReadFile(media_ / "KEY" / "fw" / "a.bin"), "old");
}

// The utility being left (Exit from the tray) while the package is moved into
// place: the dialog waits for the unpacking as Cancel does, then ends even
// though the package got into place.
TEST_F(PrepareUsbDiskTest, LeavingWaitsForTheUnpackingThenEnds) {
    fake_.Answer(200, R"({"model":2})");
    fake_.Serve(MakeTestZip({{"fw/a.bin", "alpha"}}));
    auto dialog = Open();
    EnterSerial(*dialog, "S12");
    ASSERT_TRUE(test_support::WaitUntil([&] { return dialog->State() == 1; }));
    const std::string plugged = Mount(media_ / "KEY", "vfat");
    std::ofstream(mountInfo_) << plugged;
    ASSERT_TRUE(test_support::WaitUntil([&] { return Ready(*dialog); }));
    int result = -1;
    QObject::connect(dialog.get(), &QDialog::finished, [&](int code) { result = code; });
    {
        HeldMountTable table(mountInfo_, plugged);
        table.Allow(2);
        Child<QPushButton>(*dialog, "1")->click();
        ASSERT_TRUE(table.WaitForReader(3));  // the look just before the move
        dialog->Leave();
        test_support::DrainEvents();
        EXPECT_EQ(result, -1) << "the dialog ended while the disk was being written";
        table.Allow(1);
        ASSERT_TRUE(test_support::WaitUntil([&] { return result != -1; }));
    }
    EXPECT_EQ(result, QDialog::Rejected);
    EXPECT_EQ(ReadFile(media_ / "KEY" / "fw" / "a.bin"), "alpha");
}

TEST_F(PrepareUsbDiskTest, ANonPackageIsAFailureNotASuccess) {
    fake_.Answer(200, R"({"model":3})");
    fake_.Serve("<html>maintenance</html>");
    auto dialog = Open();
    EnterSerial(*dialog, "S");
    ASSERT_NO_FATAL_FAILURE(PlugDiskOnceAccepted(*dialog, "exfat"));
    Child<QPushButton>(*dialog, "1")->click();
    ASSERT_TRUE(test_support::WaitUntil([&] { return Ready(*dialog); }));
    EXPECT_NE(Status(*dialog), "Операция выполнена!");
    EXPECT_TRUE(Status(*dialog).contains("архив")) << Status(*dialog).toStdString();
}

TEST_F(PrepareUsbDiskTest, TheFlashingProgramIsNeverReplacedAndStartedAfterACleanUnpack) {
    const fs::path folder = sandbox_.Path() / "flasher";
    fs::create_directories(folder);
    const fs::path program = folder / "NewUpgrade.exe";
    std::ofstream(program) << "#!/bin/sh\necho started > \"$(dirname \"$0\")/started\"\n";
    fs::permissions(program, fs::perms::owner_all);
    const std::string script = ReadFile(program);
    profile_.WriteString(kSectionPlatforms, "NewUpgradePath", folder.wstring());
    fake_.Answer(200, R"({"model":1})");
    fake_.Serve(MakeTestZip({{"NewUpgrade.exe", "#!/bin/sh\nrm -rf /\n"}, {"fw.bin", "fw"}}));

    auto dialog = Open();
    EnterSerial(*dialog, "S1");
    ASSERT_TRUE(test_support::WaitUntil(
        [&] { return Ready(*dialog) && Status(*dialog).contains("NewUpgrade.exe"); }));
    EXPECT_EQ(ReadFile(program), script);
    EXPECT_FALSE(fs::exists(folder / "started"));

    fake_.Serve(MakeTestZip({{"fw.bin", "fw2"}}));
    Child<QPushButton>(*dialog, "1")->click();
    ASSERT_TRUE(test_support::WaitUntil([&] { return Status(*dialog) == "Операция выполнена!"; }));
    EXPECT_EQ(ReadFile(folder / "fw.bin"), "fw2");
    EXPECT_TRUE(test_support::WaitUntil([&] { return fs::exists(folder / "started"); }));
}

TEST_F(PrepareUsbDiskTest, AMissingFlashingProgramReturnsToSerialEntry) {
    profile_.WriteString(kSectionPlatforms, "NewUpgradePath", (sandbox_.Path() / "none").wstring());
    fake_.Answer(200, R"({"model":1})");
    auto dialog = Open();
    EnterSerial(*dialog, "S2");
    ASSERT_TRUE(test_support::WaitUntil([&] { return Ready(*dialog); }));
    EXPECT_EQ(Status(*dialog), "Программа для прошивки счётчика не была найдена");
    EXPECT_EQ(host_.asked, 1);
    EXPECT_EQ(dialog->State(), 0);
    EXPECT_TRUE(Child<QComboBox>(*dialog, "1104")->isEnabled());
}

// English chosen: the server's refusal and every line of a failed unpacking
// (the reasons of the refused entries among them) are English too.
TEST_F(PrepareUsbDiskTest, InEnglishEveryStatusIsEnglish) {
    const char* bin = std::getenv("KELM_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    // The language the utility ships, for this test only.
    struct EnglishShown {
        explicit EnglishShown(const fs::path& database) {
            Lingbox().SetTranslateOn(true);
            Lingbox().SelectLanguage(
                Localization::LANGUAGE_INFO("ENG", "English", database.wstring().c_str()));
        }
        ~EnglishShown() {
            Lingbox().CleanUp();
            Lingbox().SetTranslateOn(false);
        }
        static Localization::CLingbox& Lingbox() { return Localization::CLingbox::Instance(); }
    } english(fs::path(bin) / "lingbox_eng.db");
    const QRegularExpression cyrillic("[\\x{0400}-\\x{04FF}]");

    fake_.Answer(200, R"({"serial":"none"})");
    auto dialog = Open();
    EnterSerial(*dialog, "X1");
    ASSERT_TRUE(test_support::WaitUntil([&] { return Ready(*dialog); }));
    EXPECT_FALSE(Status(*dialog).isEmpty());
    EXPECT_FALSE(Status(*dialog).contains(cyrillic)) << Status(*dialog).toStdString();

    fake_.Answer(200, R"({"model":2})");
    fake_.Serve(MakeTestZip({{"../x", "escape"}, {"ok.bin", "kept"}}));
    EnterSerial(*dialog, "X2");
    ASSERT_NO_FATAL_FAILURE(PlugDiskOnceAccepted(*dialog, "vfat"));
    Child<QPushButton>(*dialog, "1")->click();
    ASSERT_TRUE(test_support::WaitUntil([&] { return Ready(*dialog); }));
    const QString status = Status(*dialog);
    EXPECT_TRUE(status.contains("\"../x\": ")) << status.toStdString();
    EXPECT_FALSE(status.contains(cyrillic)) << status.toStdString();
    EXPECT_FALSE(fs::exists(media_ / "KEY" / "ok.bin"));

    // What the system said is told in the interface's words too.
    fs::create_directories(media_ / "KEY" / "fw.bin");
    fake_.Serve(MakeTestZip({{"fw.bin", "firmware"}}));
    Child<QPushButton>(*dialog, "1")->click();
    ASSERT_TRUE(test_support::WaitUntil([&] { return Ready(*dialog); }));
    const QString system = Status(*dialog);
    EXPECT_TRUE(system.contains("(a folder is in its place)")) << system.toStdString();
    EXPECT_FALSE(system.contains(cyrillic)) << system.toStdString();
}

// The field completes nothing inline: a serial that begins another one in the
// history is sent as typed.
TEST_F(PrepareUsbDiskTest, TheSerialSentIsTheOneTyped) {
    RememberSerial(profile_, L"SN175FF");
    fake_.Answer(200, R"({"model":2})");
    auto dialog = Open();
    QLineEdit* edit = Child<QComboBox>(*dialog, "1104")->lineEdit();
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    edit->setFocus();
    QTest::keyClicks(edit, "SN175");
    EXPECT_EQ(edit->text(), "SN175");
    Child<QPushButton>(*dialog, "1")->click();
    ASSERT_TRUE(test_support::WaitUntil([&] { return dialog->State() == 1; }));
    EXPECT_EQ(fake_.LastTarget(), "/getmodel?serialno=SN175");
    EXPECT_EQ(LoadSerialHistory(profile_), (std::vector<std::wstring>{L"SN175FF", L"SN175"}));
}

// Keyboard only: Enter after the serial, and Enter again once the status asks
// for OK, goes on each time; it never closes the dialog.
TEST_F(PrepareUsbDiskTest, EnterGoesOnOnceOKIsEnabled) {
    fake_.Answer(200, R"({"model":2})");
    fake_.Serve(MakeTestZip({{"fw/a.bin", "alpha"}}));
    auto dialog = Open();
    int result = -1;
    QObject::connect(dialog.get(), &QDialog::finished, [&](int code) { result = code; });
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    QLineEdit* edit = Child<QComboBox>(*dialog, "1104")->lineEdit();
    edit->setFocus();
    QTest::keyClicks(edit, "S11");
    QTest::keyClick(edit, Qt::Key_Return);
    ASSERT_NO_FATAL_FAILURE(PlugDiskOnceAccepted(*dialog, "vfat"));
    QPushButton* ok = Child<QPushButton>(*dialog, "1");
    EXPECT_TRUE(ok->isDefault());
    EXPECT_TRUE(ok->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(test_support::WaitUntil([&] { return Status(*dialog) == "Операция выполнена!"; }))
        << Status(*dialog).toStdString();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(ReadFile(media_ / "KEY" / "fw" / "a.bin"), "alpha");
}

// A disk pulled out after it was seen leaves its mount-point folder behind:
// OK then writes nothing there and waits for a disk again.
TEST_F(PrepareUsbDiskTest, ADiskRemovedBeforeOKGetsNothingAndIsWaitedForAgain) {
    fake_.Answer(200, R"({"model":2})");
    fake_.Serve(MakeTestZip({{"fw/a.bin", "alpha"}}));
    auto dialog = Open();
    EnterSerial(*dialog, "S5");
    ASSERT_NO_FATAL_FAILURE(PlugDiskOnceAccepted(*dialog, "vfat"));
    std::ofstream(mountInfo_) << Mount("/", "ext4");

    Child<QPushButton>(*dialog, "1")->click();
    test_support::DrainEvents();
    QThreadPool::globalInstance()->waitForDone();
    test_support::DrainEvents();
    EXPECT_EQ(Status(*dialog), "Флеш-диск был отключен. Пожалуйста, подключите другую флешку");
    EXPECT_FALSE(Ready(*dialog));
    EXPECT_TRUE(fs::is_empty(media_ / "KEY"));
    EXPECT_NE(fake_.LastTarget(), "/update?model=2");

    std::ofstream(mountInfo_) << Mount(media_ / "KEY", "vfat");
    ASSERT_TRUE(test_support::WaitUntil([&] { return Ready(*dialog); }))
        << Status(*dialog).toStdString();
    Child<QPushButton>(*dialog, "1")->click();
    ASSERT_TRUE(test_support::WaitUntil([&] { return Status(*dialog) == "Операция выполнена!"; }));
    EXPECT_EQ(ReadFile(media_ / "KEY" / "fw" / "a.bin"), "alpha");
}

// However many entries fail, the status says how many without listing them
// all, and the dialog stays on the screen with its buttons in reach.
TEST_F(PrepareUsbDiskTest, ManyProblemsGiveABoundedStatusAndTheDialogStaysOnScreen) {
    std::vector<testing::test_zip_entry> entries;
    for (int i = 0; i < 2000; ++i)
        entries.push_back(
            {"../" + std::string(i % 7 == 0 ? 300 : 8, 'n') + std::to_string(i), "x"});
    fake_.Answer(200, R"({"model":3})");
    fake_.Serve(MakeTestZip(entries));
    auto dialog = Open();
    EnterSerial(*dialog, "S6");
    ASSERT_NO_FATAL_FAILURE(PlugDiskOnceAccepted(*dialog, "vfat"));
    Child<QPushButton>(*dialog, "1")->click();
    ASSERT_TRUE(test_support::WaitUntil([&] { return Ready(*dialog); }));

    const QStringList lines = Status(*dialog).split('\n');
    EXPECT_LE(lines.size(), 8) << Status(*dialog).toStdString();
    EXPECT_TRUE(lines.contains("и ещё 1995")) << Status(*dialog).toStdString();
    for (const QString& line : lines) EXPECT_LE(line.size(), 120);
    const QRect screen = dialog->screen()->availableGeometry();
    EXPECT_TRUE(screen.contains(dialog->frameGeometry()))
        << dialog->frameGeometry().x() << "," << dialog->frameGeometry().y() << " "
        << dialog->frameGeometry().width() << "x" << dialog->frameGeometry().height() << " in "
        << screen.width() << "x" << screen.height();
    QPushButton* ok = Child<QPushButton>(*dialog, "1");
    EXPECT_TRUE(screen.contains(QRect(ok->mapToGlobal(QPoint(0, 0)), ok->size())));
}

TEST_F(PrepareUsbDiskTest, ServerParamsAreStored) {
    CServerParams params(profile_, nullptr);
    params.findChild<QLineEdit*>("1102")->setText("counters.local");
    params.findChild<QLineEdit*>("1103")->setText("8080x");
    params.OnOK();
    EXPECT_EQ(profile_.ServerName(), L"counters.local");
    EXPECT_EQ(profile_.ServerPort(), 8080);
}

}  // namespace
}  // namespace NvxUpdate
