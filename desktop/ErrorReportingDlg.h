// The error dialog: the number, description, category and time of the last
// error the agent reported, opened from every error link of the utility.
#pragma once

#include <QDialog>
#include <QString>
#include <string>

#include "desktop/ErrorReport.h"

namespace NvxUpdate {

// A blank met once the line holds 70 characters or more ends the line (CR LF
// after it); a line feed starts a new count.
std::wstring WrapDescription(const std::wstring& description);
// "Коммуникация с сервером", "Коммуникация с устройством" or "Неизвестно", translated.
QString ErrorCategoryText(int category);
// "dd/mm/yyyy hh:mm:ss".
QString FormatReportTime(const platform::SystemTime& time);

class CErrorReportingDlg : public QDialog {
public:
    CErrorReportingDlg(const error_report& report, QWidget* parent);
};

}  // namespace NvxUpdate
