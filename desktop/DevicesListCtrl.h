// The main dialog's device list: one row per device the agent has reported,
// in the order they first came, with model, name, connection state, update
// state and attribute text, a state icon, and a progress bar over the
// "update" cell of the device whose firmware is being fetched or written.
// The rows are kept here and the table is rebuilt from them after every
// change. The selection belongs to a device, not to a place in the table: it
// follows its device when rows come and go, and ends when the device goes.
// Everything runs on the UI thread.
#pragma once

#include <QIcon>
#include <QPointer>
#include <QProgressBar>
#include <QStringList>
#include <QTableWidget>
#include <functional>
#include <string>
#include <vector>

namespace NvxUpdate {

struct device_row {
    int id = 0;
    std::wstring type;
    std::wstring name;
    int connect_state = 0;  // 0 not connected, 1 being checked, 2 connected
    int update_state = 2;   // 0 available, 1 being checked, 2 not needed, 5 no firmware
    bool allow_scanning = false;
    std::wstring attribute_text;
    // The outcome of the last check that succeeded (or of an update), -1 before any.
    int known_update_state = -1;
    // The last check failed: the row shows its last known state as uncertain.
    bool check_failed = false;

    bool operator==(const device_row&) const = default;
};

// Row images, as indices into the list's icons.
enum RowImage {
    kImageConnected = 0,
    kImageUpdateAvailable = 1,
    kImageNotConnected = 2,
    kImageCheckFailed = 3
};

// The update state of a device whose check failed before any succeeded: the
// agent has no such value, so it never comes from the agent.
inline constexpr int kUpdateCheckFailed = -1;
// The update state while the agent checks a device.
inline constexpr int kUpdateChecking = 1;
// The agent's state of a device with nothing to update (or whose check failed).
inline constexpr int kUpdateNotNeeded = 2;

// The column the progress bar covers.
inline constexpr int kUpdateColumn = 3;
// The item data role that holds a row's image index.
inline constexpr int kRowImageRole = Qt::UserRole + 1;

QString ConnectStateText(int state);
QString UpdateStateText(int state);
RowImage RowImageOf(const device_row& row);

class CDevicesListCtrl : public QTableWidget {
public:
    explicit CDevicesListCtrl(QWidget* parent = nullptr);

    // Header titles, one column each (the first two left-aligned, the others centred).
    void InsertColumns(const QStringList& titles);
    // State icons for the row images, by index.
    void SetRowIcons(const std::vector<QIcon>& icons);

    // Replaces the row with the same id, or appends it.
    void SetRow(const device_row& row);
    // Nothing (no refresh) when no row has this id.
    void RemoveRow(int id);
    bool GetRowAt(int index, device_row& row) const;
    bool GetRowById(int id, device_row& row) const;
    // Each does nothing when no row has this id. A state other than
    // "being checked" is the device's known state from then on.
    void SetUpdateState(int id, int state);
    void SetCheckResult(int id, int updateState, bool allowScanning,
                        const std::wstring& attributeText);
    // The check of device `id` failed: it keeps its last known state (or
    // shows the failure when it has none), its scanning flag and attribute text.
    void SetCheckFailed(int id);
    void Clear();
    // A connected device with an update available.
    bool HasUpdates() const;
    // A connected device whose last check failed.
    bool HasFailedChecks() const;
    std::vector<std::wstring> GetScanDeviceNames() const;
    // The view index of the first selected row, -1 for none.
    int FirstSelectedIndex() const;
    // The id of the device the user selected, -1 for none.
    int SelectedId() const { return selectedId_; }
    bool GetSelectedRow(device_row& row) const { return GetRowById(selectedId_, row); }
    // Called after every change of the rows (the selection may have ended with its device).
    void OnRowsChanged(std::function<void()> handler) { onRowsChanged_ = std::move(handler); }

    // Puts the progress bar, at 0, over the update cell of device `id`; when
    // no row has that id, only remembers the id.
    void ShowProgress(int id);
    void HideProgress();
    bool IsProgressVisible() const;
    // Positions outside 0..100 are ignored.
    void SetProgressPosition(int position);
    int ProgressPosition() const;
    QProgressBar* ProgressBar() const { return bar_; }
    int ProgressDeviceId() const { return progressId_; }

    void Refresh();
    void AutoSizeColumns();
    // Keeps the bar over its device's row; hides it when the row is gone.
    void RepositionProgress();

private:
    int IndexOf(int id) const;
    void PlaceBar(int viewRow);
    void FollowSelection();
    void ReselectDevice();

    std::vector<device_row> rows_;
    int selectedId_ = -1;
    std::function<void()> onRowsChanged_;
    std::vector<QIcon> icons_;
    QPointer<QProgressBar> bar_;
    int barRow_ = -1;
    int progressId_ = -1;
    int progressValue_ = 0;
    bool progressShown_ = false;
};

}  // namespace NvxUpdate
