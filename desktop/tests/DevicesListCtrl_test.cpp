// The device list offscreen: rows keyed by id in arrival order, their texts
// and images, and the progress bar that follows its device's row.
#include "desktop/DevicesListCtrl.h"

#include <gtest/gtest.h>

#include <QProgressBar>
#include <functional>

#include "desktop/tests/QtTestSupport.h"

namespace {

using namespace NvxUpdate;

// Base classes are constructed before members, and Qt wants its application object before the
// first widget; the list can be a plain member because the application base comes first.
class DevicesListTest : public ::testing::Test, protected test_support::WithApplication {
protected:
    DevicesListTest() {
        test_support::TestApplication();
        // The order fixes the column numbers used in the tests: 1 is the name, 2 the connection, 3
        // the update state and 4 the attribute text from the last check.
        list.InsertColumns({"Модель", "Имя прибора", "Подключено", "Обновление", "Исполнение"});
    }

    QString Cell(int row, int column) const { return list.item(row, column)->text(); }
    // The row's image is kept as a number in the first cell's data, so a test can compare it
    // without looking at pixels.
    int Image(int row) const { return list.item(row, 0)->data(kRowImageRole).toInt(); }

    CDevicesListCtrl list;
};

device_row Row(int id, int connect, int update, std::wstring name = L"NVX-001-00000001") {
    device_row row;
    row.id = id;
    row.type = L"V615K1";
    row.name = std::move(name);
    row.connect_state = connect;
    row.update_state = update;
    return row;
}

TEST_F(DevicesListTest, OneRowPerIdInArrivalOrder) {
    list.SetRow(Row(5, 1, 2, L"COM5"));
    list.SetRow(Row(3, 2, 0));
    // The second row for id 5 overwrites the first in place: it stays at index 0 with the new
    // name, and id 3 stays at 1.
    list.SetRow(Row(5, 2, 2, L"NVX-001-00000005"));
    ASSERT_EQ(list.rowCount(), 2);
    EXPECT_EQ(Cell(0, 1), "NVX-001-00000005");
    // The id is stored with the first cell, which ties a row to its device whatever its index is.
    EXPECT_EQ(list.item(0, 0)->data(Qt::UserRole).toInt(), 5);
    EXPECT_EQ(list.item(1, 0)->data(Qt::UserRole).toInt(), 3);

    device_row row;
    EXPECT_TRUE(list.GetRowAt(1, row));
    EXPECT_EQ(row.id, 3);
    // An index one past the end and a negative one are both refused with false, as is an unknown
    // id below.
    EXPECT_FALSE(list.GetRowAt(2, row));
    EXPECT_FALSE(list.GetRowAt(-1, row));
    EXPECT_TRUE(list.GetRowById(5, row));
    EXPECT_FALSE(list.GetRowById(9, row));

    // Removing an id that is not in the list changes nothing.
    list.RemoveRow(9);
    EXPECT_EQ(list.rowCount(), 2);
    list.RemoveRow(5);
    ASSERT_EQ(list.rowCount(), 1);
    EXPECT_EQ(list.item(0, 0)->data(Qt::UserRole).toInt(), 3);
    list.RemoveRow(3);
    EXPECT_EQ(list.rowCount(), 0);
}

TEST_F(DevicesListTest, StateTextsImagesAndUpdates) {
    struct Case {
        int connect;
        int update;
        const char* connectText;
        const char* updateText;
        int image;
        bool hasUpdates;
    };
    // An update counts, in the image and in HasUpdates, when the device is connected (2) and its
    // update state is 0. The pair 0/0 still shows the text "Доступно" but has neither. Unknown
    // numbers such as 7 and 6 give empty texts.
    const Case cases[] = {
        {2, 0, "Да", "Доступно", kImageUpdateAvailable, true},
        {2, 5, "Да", "Отсутствует", kImageConnected, false},
        {2, 2, "Да", "Не требуется", kImageConnected, false},
        {1, 1, "Проверяется", "Проверяется", kImageNotConnected, false},
        // Not yet identified, so not yet checked either.
        {1, 2, "Проверяется", "", kImageNotConnected, false},
        {1, 0, "Проверяется", "", kImageNotConnected, false},
        {0, 0, "Нет", "Доступно", kImageNotConnected, false},
        {7, 6, "", "", kImageNotConnected, false},
    };
    for (const Case& c : cases) {
        // The same id is used for each case, so row 0 is overwritten each time and nothing of the
        // previous case may remain in it.
        list.SetRow(Row(4, c.connect, c.update));
        EXPECT_EQ(Cell(0, 2), QString::fromUtf8(c.connectText)) << c.connect;
        EXPECT_EQ(Cell(0, 3), QString::fromUtf8(c.updateText)) << c.update;
        EXPECT_EQ(Image(0), c.image) << c.connect << "/" << c.update;
        EXPECT_EQ(list.HasUpdates(), c.hasUpdates) << c.connect << "/" << c.update;
    }
    // The row still has connection state 7 from the last case; the update text is set all the
    // same.
    list.SetUpdateState(4, 0);
    EXPECT_EQ(Cell(0, 3), "Доступно");
    list.SetCheckResult(4, 2, true, L"Отсутствует");
    EXPECT_EQ(Cell(0, 4), "Отсутствует");
    // Results for a device that is not listed are dropped and do not create a row.
    list.SetUpdateState(8, 0);
    list.SetCheckResult(8, 0, true, L"x");
    EXPECT_EQ(list.rowCount(), 1);

    list.SetRow(Row(6, 2, 2, L"second"));
    list.SetCheckResult(6, 2, true, L"");
    // The names come in row order from devices whose check allowed scanning. Device 4 is listed
    // although its connection state is 7, so the connection plays no part here.
    EXPECT_EQ(list.GetScanDeviceNames(),
              (std::vector<std::wstring>{L"NVX-001-00000001", L"second"}));
}

// The selection belongs to the device the user chose, wherever its row goes.
TEST_F(DevicesListTest, TheSelectionFollowsItsDeviceAndEndsWithIt) {
    int changes = 0;
    list.OnRowsChanged([&] { ++changes; });
    // Ids 102 to 106 take rows 0 to 4, so selecting row 3 chooses 105.
    for (int id = 102; id <= 106; ++id) list.SetRow(Row(id, 2, 0, std::to_wstring(id)));
    list.selectRow(3);
    EXPECT_EQ(list.SelectedId(), 105);

    // Filling the list may have called the callback already, so the count starts again to show
    // that one removal gives one call.
    changes = 0;
    list.RemoveRow(104);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(list.SelectedId(), 105);
    // Device 104 stood at row 2, above the chosen one, so 105 moves from row 3 to row 2. Removing
    // 102 then brings it to row 1.
    EXPECT_EQ(list.FirstSelectedIndex(), 2);
    device_row row;
    ASSERT_TRUE(list.GetSelectedRow(row));
    EXPECT_EQ(row.id, 105);

    list.RemoveRow(102);  // the rows above shift, the selection with them
    EXPECT_EQ(list.FirstSelectedIndex(), 1);
    list.SetRow(Row(107, 2, 0));
    EXPECT_EQ(list.SelectedId(), 105);

    list.RemoveRow(105);
    EXPECT_EQ(list.SelectedId(), -1);
    EXPECT_EQ(list.FirstSelectedIndex(), -1);
    EXPECT_FALSE(list.GetSelectedRow(row));
    list.SetRow(Row(105, 2, 0));  // back again: not chosen again by itself
    EXPECT_EQ(list.SelectedId(), -1);

    // A row is chosen again first, so that the check after Clear shows the selection being dropped
    // and not merely absent.
    list.selectRow(0);
    list.Clear();
    EXPECT_EQ(list.rowCount(), 0);
    EXPECT_EQ(list.SelectedId(), -1);
}

// A failed check keeps what the last good one said, and never shows a
// device it knows nothing about as up to date.
TEST_F(DevicesListTest, AFailedCheckKeepsTheLastKnownState) {
    struct Case {
        const char* what;
        // The steps capture the list by reference and run later, in the loop, after the list has
        // been cleared and device 4 put back.
        std::function<void()> before;  // on device 4, connected
        int state;
        const char* text;
        int image;
        bool hasUpdates;
    };
    // With an update known to be available its image stays after a failed check, since it can
    // still be installed. With "up to date" the text stays but the image turns to the failed one.
    const Case cases[] = {
        {"never checked", [] {}, kUpdateCheckFailed, "Ошибка проверки", kImageCheckFailed, false},
        {"update available", [&] { list.SetCheckResult(4, 0, true, L"RUB"); }, 0, "Доступно",
         kImageUpdateAvailable, true},
        {"up to date", [&] { list.SetCheckResult(4, 2, true, L"RUB"); }, 2, "Не требуется",
         kImageCheckFailed, false},
        {"just updated", [&] { list.SetUpdateState(4, 2); }, 2, "Не требуется", kImageCheckFailed,
         false},
    };
    for (const Case& c : cases) {
        list.Clear();
        list.SetRow(Row(4, 2, 1));
        c.before();
        // Going through "checking" overwrites the visible state, so the failure has to bring back
        // a result remembered apart from it. "Checking" itself is no result: the first case ends
        // as a failed check.
        list.SetUpdateState(4, kUpdateChecking);
        list.SetCheckFailed(4);
        device_row row;
        ASSERT_TRUE(list.GetRowById(4, row));
        EXPECT_EQ(row.update_state, c.state) << c.what;
        EXPECT_EQ(Cell(0, 3), QString::fromUtf8(c.text)) << c.what;
        EXPECT_EQ(Image(0), c.image) << c.what;
        EXPECT_EQ(list.HasUpdates(), c.hasUpdates) << c.what;
    }
    // The scanning flag and the attribute text of the last good check stay.
    list.SetCheckResult(4, 2, true, L"RUB");
    // This continues with the row left by the last case.
    list.SetCheckFailed(4);
    device_row row;
    ASSERT_TRUE(list.GetRowById(4, row));
    EXPECT_TRUE(row.allow_scanning);
    EXPECT_EQ(Cell(0, 4), "RUB");
    list.SetCheckResult(4, 0, false, L"EUR");
    EXPECT_EQ(Image(0), kImageUpdateAvailable);
    list.SetCheckResult(4, 2, false, L"EUR");
    EXPECT_EQ(Image(0), kImageConnected);  // a good check clears the failure
}

TEST_F(DevicesListTest, ProgressBarFollowsItsRowAndGoesWithIt) {
    list.SetRow(Row(1, 2, 0, L"first"));
    list.SetRow(Row(2, 2, 0, L"second"));
    list.SetRow(Row(3, 2, 0, L"third"));
    list.ShowProgress(2);
    ASSERT_TRUE(list.IsProgressVisible());
    // The bar is set as the widget of the update cell in the device's row, so asking the cell for
    // its widget shows where it is.
    EXPECT_EQ(list.cellWidget(1, kUpdateColumn), list.ProgressBar());
    EXPECT_EQ(list.ProgressBar()->objectName(), "291");
    list.SetProgressPosition(25);
    // Positions outside 0 to 100 are ignored, not clamped: after 25, neither 101 nor -1 moves the
    // bar.
    list.SetProgressPosition(101);
    list.SetProgressPosition(-1);
    EXPECT_EQ(list.ProgressBar()->value(), 25);

    // The row above goes: the bar moves up with its device and keeps its position.
    list.RemoveRow(1);
    ASSERT_TRUE(list.IsProgressVisible());
    EXPECT_EQ(list.cellWidget(0, kUpdateColumn), list.ProgressBar());
    // The third device now has this row, and the bar must not stay behind at its old index.
    EXPECT_EQ(list.cellWidget(1, kUpdateColumn), nullptr);
    EXPECT_EQ(list.ProgressBar()->value(), 25);

    // Its own row goes: the bar is hidden with it.
    list.RemoveRow(2);
    EXPECT_FALSE(list.IsProgressVisible());
    EXPECT_EQ(list.cellWidget(0, kUpdateColumn), nullptr);

    // An unknown device shows nothing; a known one starts again at 0.
    list.ShowProgress(9);
    EXPECT_FALSE(list.IsProgressVisible());
    // The bar last stood at 25 for device 2; starting at 0 shows that a new device does not
    // inherit the old position.
    list.ShowProgress(3);
    ASSERT_TRUE(list.IsProgressVisible());
    EXPECT_EQ(list.ProgressBar()->value(), 0);
    list.HideProgress();
    EXPECT_FALSE(list.IsProgressVisible());
    test_support::DrainEvents();
}

}  // namespace
