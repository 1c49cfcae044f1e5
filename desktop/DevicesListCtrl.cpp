/*
 * Shows the devices of rows_ as table rows. The setters change an entry there and call Refresh,
 * which rewrites the cells, restores the selection, sizes the columns and puts the progress bar
 * back on its device's row. Selection and progress are remembered by device id, because a device's
 * row number shifts when one above it is removed. InsertColumns must set up at least five columns
 * before Refresh can fill any cells.
 */
#include "desktop/DevicesListCtrl.h"

#include <QHeaderView>
#include <QProgressBar>
#include <QSignalBlocker>
#include <QStyle>
#include <algorithm>

#include "desktop/Translation.h"

namespace NvxUpdate {

namespace {

constexpr int kColumnCount = 5;
// Columns are measured over this many rows at most.
constexpr int kMeasuredRows = 200;

// A newly inserted row has no items, so the first use of a cell creates one, which the table then
// owns. Its flags leave out editing.
QTableWidgetItem* ItemAt(QTableWidget* table, int row, int column) {
    QTableWidgetItem* item = table->item(row, column);
    if (!item) {
        item = new QTableWidgetItem;
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        table->setItem(row, column, item);
    }
    return item;
}

}  // namespace

QString ConnectStateText(int state) {
    switch (state) {
        case 0:
            return Tr(L"Нет");
        case 1:
            return Tr(L"Проверяется");
        case 2:
            return Tr(L"Да");
        default:
            return {};
    }
}

QString UpdateStateText(int state) {
    switch (state) {
        case 0:
            return Tr(L"Доступно");
        case 1:
            return Tr(L"Проверяется");
        case 2:
            return Tr(L"Не требуется");
        case 5:
            return Tr(L"Отсутствует");
        case kUpdateCheckFailed:
            return Tr(L"Ошибка проверки");
        default:
            return {};
    }
}

// The order of the tests sets the priority: a lost connection hides everything else, and an
// available update outranks a failed check. A connected device with update state 0 whose repeated
// check failed thus still shows the update image.
RowImage RowImageOf(const device_row& row) {
    if (row.connect_state != 2) return kImageNotConnected;
    if (row.update_state == 0) return kImageUpdateAvailable;
    return row.check_failed ? kImageCheckFailed : kImageConnected;
}

CDevicesListCtrl::CDevicesListCtrl(QWidget* parent) : QTableWidget(parent) {
    setObjectName("1000");
    setColumnCount(0);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setShowGrid(true);
    setSortingEnabled(false);
    setWordWrap(false);
    verticalHeader()->hide();
    connect(this, &QTableWidget::itemSelectionChanged, this, [this] { FollowSelection(); });
}

void CDevicesListCtrl::FollowSelection() {
    // With nothing selected the index is -1, for which item() returns null, so the remembered id
    // becomes -1.
    const QTableWidgetItem* first = item(FirstSelectedIndex(), 0);
    selectedId_ = first ? first->data(Qt::UserRole).toInt() : -1;
}

void CDevicesListCtrl::InsertColumns(const QStringList& titles) {
    setColumnCount(static_cast<int>(titles.size()));
    for (int column = 0; column < titles.size(); ++column) {
        auto* header = new QTableWidgetItem(titles[column]);
        header->setTextAlignment(column < 2 ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignCenter);
        setHorizontalHeaderItem(column, header);
        setColumnWidth(column, 100);
    }
    AutoSizeColumns();
}

// The icons are looked up by RowImage value, so their order must follow that enum. A value beyond
// the end of the list leaves the row without an icon.
void CDevicesListCtrl::SetRowIcons(const std::vector<QIcon>& icons) {
    icons_ = icons;
    Refresh();
}

int CDevicesListCtrl::IndexOf(int id) const {
    for (size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].id == id) return static_cast<int>(i);
    }
    return -1;
}

// A known id keeps its place in the list, and a new one goes to the end. The whole entry is
// replaced, including known_update_state and check_failed, so a caller that wants to keep those
// must pass them in.
void CDevicesListCtrl::SetRow(const device_row& row) {
    const int index = IndexOf(row.id);
    if (index >= 0) {
        rows_[static_cast<size_t>(index)] = row;
    } else {
        rows_.push_back(row);
    }
    Refresh();
}

void CDevicesListCtrl::RemoveRow(int id) {
    const int index = IndexOf(id);
    if (index < 0) return;
    rows_.erase(rows_.begin() + index);
    Refresh();
}

bool CDevicesListCtrl::GetRowAt(int index, device_row& row) const {
    if (index < 0 || index >= static_cast<int>(rows_.size())) return false;
    row = rows_[static_cast<size_t>(index)];
    return true;
}

bool CDevicesListCtrl::GetRowById(int id, device_row& row) const {
    // An unknown id becomes index -1, which GetRowAt refuses, leaving the caller's row untouched.
    return GetRowAt(IndexOf(id), row);
}

void CDevicesListCtrl::SetUpdateState(int id, int state) {
    const int index = IndexOf(id);
    if (index < 0) return;
    device_row& row = rows_[static_cast<size_t>(index)];
    row.update_state = state;
    // Checking is a passing state: the last known result and the failure mark stay as they were
    // until the check ends, and SetCheckFailed can return to that result.
    if (state != kUpdateChecking) {
        row.known_update_state = state;
        row.check_failed = false;
    }
    Refresh();
}

void CDevicesListCtrl::SetCheckResult(int id, int updateState, bool allowScanning,
                                      const std::wstring& attributeText) {
    const int index = IndexOf(id);
    // A result for a device no longer in the list is dropped.
    if (index < 0) return;
    device_row& row = rows_[static_cast<size_t>(index)];
    row.update_state = updateState;
    row.known_update_state = updateState;
    row.check_failed = false;
    row.allow_scanning = allowScanning;
    row.attribute_text = attributeText;
    Refresh();
}

void CDevicesListCtrl::SetCheckFailed(int id) {
    const int index = IndexOf(id);
    if (index < 0) return;
    device_row& row = rows_[static_cast<size_t>(index)];
    // Goes back to the last known result: with 2 known, a check that starts and then fails shows 2
    // again, with check_failed set. Only a device without a known result, marked by a negative
    // value, shows the failure as its state.
    row.update_state = row.known_update_state >= 0 ? row.known_update_state : kUpdateCheckFailed;
    row.check_failed = true;
    Refresh();
}

void CDevicesListCtrl::Clear() {
    rows_.clear();
    Refresh();
}

bool CDevicesListCtrl::HasUpdates() const {
    return std::any_of(rows_.begin(), rows_.end(), [](const device_row& row) {
        // Only connected devices count, as an entry can still hold an update state after its
        // device is disconnected.
        return row.connect_state == 2 && row.update_state == 0;
    });
}

bool CDevicesListCtrl::HasFailedChecks() const {
    return std::any_of(rows_.begin(), rows_.end(), [](const device_row& row) {
        return row.connect_state == 2 && row.check_failed;
    });
}

std::vector<std::wstring> CDevicesListCtrl::GetScanDeviceNames() const {
    std::vector<std::wstring> names;
    for (const device_row& row : rows_) {
        // Goes by the permission alone, whatever the connection state, and keeps the order of the
        // list.
        if (row.allow_scanning) names.push_back(row.name);
    }
    return names;
}

int CDevicesListCtrl::FirstSelectedIndex() const {
    const QModelIndexList selected = selectionModel()->selectedRows();
    int first = -1;
    for (const QModelIndex& index : selected) {
        // Looks for the lowest row, so the result does not depend on the order in which the
        // selection lists its rows.
        if (first < 0 || index.row() < first) first = index.row();
    }
    return first;
}

void CDevicesListCtrl::Refresh() {
    {
        // The table's own selection signals would speak of places, not devices.
        const QSignalBlocker quiet(this);
        const int count = static_cast<int>(rows_.size());
        while (rowCount() > count) removeRow(rowCount() - 1);
        while (rowCount() < count) insertRow(rowCount());
        // With fewer than five columns the rows are created but stay without items. InsertColumns
        // does not fill them itself; the next Refresh does.
        for (int i = 0; i < count && columnCount() >= kColumnCount; ++i) {
            const device_row& row = rows_[static_cast<size_t>(i)];
            const RowImage image = RowImageOf(row);
            QTableWidgetItem* first = ItemAt(this, i, 0);
            first->setText(QString::fromStdWString(row.type));
            // FollowSelection reads the device id back from here when the user selects a row.
            first->setData(Qt::UserRole, row.id);
            first->setData(kRowImageRole, static_cast<int>(image));
            first->setIcon(static_cast<size_t>(image) < icons_.size() ? icons_[image] : QIcon());
            ItemAt(this, i, 1)->setText(QString::fromStdWString(row.name));
            ItemAt(this, i, 2)->setText(ConnectStateText(row.connect_state));
            // A device still being identified has not been checked yet: the
            // update state the agent sends along with it says nothing.
            const bool unread = row.connect_state == 1 && row.update_state != 1;
            ItemAt(this, i, kUpdateColumn)
                ->setText(unread ? QString() : UpdateStateText(row.update_state));
            ItemAt(this, i, 4)->setText(QString::fromStdWString(row.attribute_text));
            // The first two columns stay left-aligned, like their headers in InsertColumns. ItemAt
            // has created each of these cells above, so item() is not null here.
            for (int column = 2; column < kColumnCount; ++column)
                item(i, column)->setTextAlignment(Qt::AlignCenter);
        }
        // Rows are added and removed at the end of the table, so its selection stays at a place
        // while the devices move. With devices 7, 8 and 9 and 8 selected, removing 7 leaves the
        // second row selected, which now shows 9; this moves the selection to the first row, where
        // 8 is.
        ReselectDevice();
        AutoSizeColumns();
        RepositionProgress();
    }
    // Called after the blocker is gone, so the handler finds the table finished and signals work
    // again.
    if (onRowsChanged_) onRowsChanged_();
}

void CDevicesListCtrl::ReselectDevice() {
    const int index = IndexOf(selectedId_);
    if (index < 0) {
        // The selected device has left the list, and no neighbour takes its place. The id is reset
        // by hand, since FollowSelection does not run while Refresh blocks the signals.
        selectedId_ = -1;
        clearSelection();
    } else if (FirstSelectedIndex() != index) {
        selectRow(index);
    }
}

void CDevicesListCtrl::AutoSizeColumns() {
    const QFontMetrics metrics = fontMetrics();
    // Refresh measures again after each change, so the cap bounds that work for a long list.
    const int measured = std::min(rowCount(), kMeasuredRows);
    for (int column = 0; column < columnCount(); ++column) {
        // The first column also carries the row's icon.
        const int margin = column == 0 ? 28 + style()->pixelMetric(QStyle::PM_SmallIconSize) : 12;
        int width = 0;
        for (int row = 0; row < measured; ++row) {
            if (const QTableWidgetItem* cell = item(row, column))
                width = std::max(width, metrics.horizontalAdvance(cell->text()) + margin);
        }
        if (const QTableWidgetItem* header = horizontalHeaderItem(column))
            width = std::max(width, metrics.horizontalAdvance(header->text()) + 20);
        setColumnWidth(column, width);
    }
}

void CDevicesListCtrl::ShowProgress(int id) {
    progressId_ = id;
    const int index = IndexOf(id);
    if (index < 0) return;
    progressShown_ = true;
    // Reset before PlaceBar, which gives this value to the bar.
    progressValue_ = 0;
    PlaceBar(index);
}

void CDevicesListCtrl::PlaceBar(int viewRow) {
    // Refresh comes here at each change while progress is shown, so a bar already in place is kept
    // and only gets its value. The cellWidget test confirms that the table still holds it in that
    // cell.
    if (bar_ && barRow_ == viewRow && cellWidget(viewRow, kUpdateColumn) == bar_) {
        bar_->setValue(progressValue_);
        return;
    }
    if (bar_) {
        // A cell widget cannot move: the old bar goes and a new one takes the row.
        if (barRow_ >= 0 && cellWidget(barRow_, kUpdateColumn) == bar_)
            removeCellWidget(barRow_, kUpdateColumn);
        else
            bar_->deleteLater();
    }
    auto* bar = new QProgressBar;
    bar->setObjectName("291");
    bar->setRange(0, 100);
    bar->setValue(progressValue_);
    bar->setTextVisible(false);
    // The table owns the bar from here on. That is why it is taken away through removeCellWidget,
    // with deleteLater only for a bar no longer found in its cell.
    setCellWidget(viewRow, kUpdateColumn, bar);
    bar_ = bar;
    barRow_ = viewRow;
}

void CDevicesListCtrl::HideProgress() {
    progressShown_ = false;
    if (bar_ && barRow_ >= 0 && cellWidget(barRow_, kUpdateColumn) == bar_)
        removeCellWidget(barRow_, kUpdateColumn);
    else if (bar_)
        bar_->deleteLater();
    // Forgotten at once, even if the widget itself is deleted later, so that the next ShowProgress
    // makes a new bar.
    bar_ = nullptr;
    barRow_ = -1;
}

bool CDevicesListCtrl::IsProgressVisible() const { return progressShown_ && bar_; }

void CDevicesListCtrl::SetProgressPosition(int position) {
    // A position out of range is ignored, not clamped, and the last one stays. The value is kept
    // apart from the bar because PlaceBar hands it to the new bar when the device changes rows.
    if (position < 0 || position > 100) return;
    progressValue_ = position;
    if (bar_) bar_->setValue(position);
}

int CDevicesListCtrl::ProgressPosition() const { return progressValue_; }

void CDevicesListCtrl::RepositionProgress() {
    if (!progressShown_) return;
    const int index = IndexOf(progressId_);
    // A device that leaves the list ends its progress: HideProgress clears progressShown_, so the
    // bar does not return with the device until ShowProgress is called again.
    if (index < 0) {
        HideProgress();
        return;
    }
    PlaceBar(index);
}

}  // namespace NvxUpdate
