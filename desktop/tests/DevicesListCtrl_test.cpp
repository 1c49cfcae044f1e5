// The device list offscreen: rows keyed by id in arrival order, their texts
// and images, and the progress bar that follows its device's row.
#include "desktop/DevicesListCtrl.h"

#include <gtest/gtest.h>

#include <QProgressBar>

#include "desktop/tests/QtTestSupport.h"

namespace {

using namespace NvxUpdate;

class DevicesListTest : public ::testing::Test, protected test_support::WithApplication {
protected:
    DevicesListTest() {
        test_support::TestApplication();
        list.InsertColumns({"Модель", "Имя прибора", "Подключено", "Обновление", "Исполнение"});
    }

    QString Cell(int row, int column) const { return list.item(row, column)->text(); }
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
    list.SetRow(Row(5, 2, 2, L"NVX-001-00000005"));
    ASSERT_EQ(list.rowCount(), 2);
    EXPECT_EQ(Cell(0, 1), "NVX-001-00000005");
    EXPECT_EQ(list.item(0, 0)->data(Qt::UserRole).toInt(), 5);
    EXPECT_EQ(list.item(1, 0)->data(Qt::UserRole).toInt(), 3);

    device_row row;
    EXPECT_TRUE(list.GetRowAt(1, row));
    EXPECT_EQ(row.id, 3);
    EXPECT_FALSE(list.GetRowAt(2, row));
    EXPECT_FALSE(list.GetRowAt(-1, row));
    EXPECT_TRUE(list.GetRowById(5, row));
    EXPECT_FALSE(list.GetRowById(9, row));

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
    const Case cases[] = {
        {2, 0, "Да", "Доступно", kImageUpdateAvailable, true},
        {2, 5, "Да", "Отсутствует", kImageConnected, false},
        {2, 2, "Да", "Не требуется", kImageConnected, false},
        {1, 1, "Проверяется", "Проверяется", kImageNotConnected, false},
        {0, 0, "Нет", "Доступно", kImageNotConnected, false},
        {7, 6, "", "", kImageNotConnected, false},
    };
    for (const Case& c : cases) {
        list.SetRow(Row(4, c.connect, c.update));
        EXPECT_EQ(Cell(0, 2), QString::fromUtf8(c.connectText)) << c.connect;
        EXPECT_EQ(Cell(0, 3), QString::fromUtf8(c.updateText)) << c.update;
        EXPECT_EQ(Image(0), c.image) << c.connect << "/" << c.update;
        EXPECT_EQ(list.HasUpdates(), c.hasUpdates) << c.connect << "/" << c.update;
    }
    list.SetUpdateState(4, 0);
    EXPECT_EQ(Cell(0, 3), "Доступно");
    list.SetCheckResult(4, 2, true, L"Отсутствует");
    EXPECT_EQ(Cell(0, 4), "Отсутствует");
    list.SetUpdateState(8, 0);
    list.SetCheckResult(8, 0, true, L"x");
    EXPECT_EQ(list.rowCount(), 1);

    list.SetRow(Row(6, 2, 2, L"second"));
    list.SetCheckResult(6, 2, true, L"");
    EXPECT_EQ(list.GetScanDeviceNames(),
              (std::vector<std::wstring>{L"NVX-001-00000001", L"second"}));
}

TEST_F(DevicesListTest, ProgressBarFollowsItsRowAndGoesWithIt) {
    list.SetRow(Row(1, 2, 0, L"first"));
    list.SetRow(Row(2, 2, 0, L"second"));
    list.SetRow(Row(3, 2, 0, L"third"));
    list.ShowProgress(2);
    ASSERT_TRUE(list.IsProgressVisible());
    EXPECT_EQ(list.cellWidget(1, kUpdateColumn), list.ProgressBar());
    EXPECT_EQ(list.ProgressBar()->objectName(), "291");
    list.SetProgressPosition(25);
    list.SetProgressPosition(101);
    list.SetProgressPosition(-1);
    EXPECT_EQ(list.ProgressBar()->value(), 25);

    // The row above goes: the bar moves up with its device and keeps its position.
    list.RemoveRow(1);
    ASSERT_TRUE(list.IsProgressVisible());
    EXPECT_EQ(list.cellWidget(0, kUpdateColumn), list.ProgressBar());
    EXPECT_EQ(list.cellWidget(1, kUpdateColumn), nullptr);
    EXPECT_EQ(list.ProgressBar()->value(), 25);

    // Its own row goes: the bar is hidden with it.
    list.RemoveRow(2);
    EXPECT_FALSE(list.IsProgressVisible());
    EXPECT_EQ(list.cellWidget(0, kUpdateColumn), nullptr);

    // An unknown device shows nothing; a known one starts again at 0.
    list.ShowProgress(9);
    EXPECT_FALSE(list.IsProgressVisible());
    list.ShowProgress(3);
    ASSERT_TRUE(list.IsProgressVisible());
    EXPECT_EQ(list.ProgressBar()->value(), 0);
    list.HideProgress();
    EXPECT_FALSE(list.IsProgressVisible());
    test_support::DrainEvents();
}

}  // namespace
