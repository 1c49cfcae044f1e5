#include "desktop/UpdateCtrlDlg.h"

#include <tinyxml.h>

#include <QIcon>
#include <QMetaObject>
#include <QStyle>
#include <QVBoxLayout>

#include "desktop/DevicesListCtrl.h"
#include "desktop/Translation.h"
#include "desktop/UserPrompts.h"
#include "foundation/DataFolder.h"
#include "foundation/FileUtils.h"
#include "foundation/Logger.h"
#include "foundation/XmlDocument.h"
#include "foundation/language/LanguageSelection.h"
#include "lingbox/Lingbox.h"
#include "shared_messages/Notifications.h"

namespace NvxUpdate {

using Zuv::Service::device_record;

CUpdateCtrlDlg::CUpdateCtrlDlg(const CAgentLink& link, IUserPrompts& prompts, bool othersEnabled,
                               ZR480::Greyfin::ILogClient* log, DialogSettings settings)
    : link_(link),
      prompts_(prompts),
      othersEnabled_(othersEnabled),
      log_(log),
      settings_(std::move(settings)),
      dataFolder_(ZR480::Greyfin::DataFolder()),
      list_(new CDevicesListCtrl(this)) {
    if (log_) log_->Trace(89, "CUpdateCtrlDlg::CUpdateCtrlDlg()");
    ZR480::Utilities::CreateDirectoryTree(dataFolder_);
    setObjectName("102");
    setWindowTitle(QStringLiteral("NVX Update"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(list_);
    resize(612, 400);
    Localization::ApplyCurrentLanguage();
}

CUpdateCtrlDlg::~CUpdateCtrlDlg() {
    listener_.reset();
    Localization::CLingbox::Instance().CleanUp();
}

void CUpdateCtrlDlg::Initialize() {
    TranslateWindow(this);
    const QStyle* look = style();
    list_->SetRowIcons({look->standardIcon(QStyle::SP_DialogApplyButton),
                        look->standardIcon(QStyle::SP_ArrowUp),
                        look->standardIcon(QStyle::SP_DialogCancelButton)});
    list_->InsertColumns({Tr(L"Модель"), Tr(L"Имя прибора"), Tr(L"Подключено"), Tr(L"Обновление"),
                          Tr(L"Исполнение")});
    _get_all_devices();
    // The listener only reads; each text is handled here, on the UI thread,
    // in the order the notifications came.
    listener_ = std::make_unique<CNotificationListener>(
        [this](std::string notice) {
            QMetaObject::invokeMethod(
                this, [this, notice = std::move(notice)] { ProcessAgentMessage(notice); },
                Qt::QueuedConnection);
        },
        [this] {
            QMetaObject::invokeMethod(
                this, [this] { _on_listener_failure(); }, Qt::QueuedConnection);
        },
        settings_.noticePipe);
    listener_->Start();
}

void CUpdateCtrlDlg::_on_listener_failure() {
    prompts_.ShowMessage(this, Tr(L"Не удалось создать канал с ЖМТК"), QMessageBox::Warning,
                         QMessageBox::Ok);
}

void CUpdateCtrlDlg::_get_all_devices() {
    std::string reply;
    if (!link_.SendDeviceListRequest(reply)) return;
    TiXmlDocument document;
    if (!ZR480::Utilities::ParseXmlDocument(document, reply)) return;
    std::vector<device_record> records;
    Zuv::Service::ReadDeviceRecords(document, records);
    for (const device_record& record : records) _update_device_row(record);
}

void CUpdateCtrlDlg::_update_device_row(const device_record& record) {
    device_row row;
    list_->GetRowById(record.id, row);
    row.id = record.id;
    row.type = record.type;
    row.name = record.name;
    row.connect_state = record.connect;
    row.update_state = record.updates;
    list_->SetRow(row);
}

void CUpdateCtrlDlg::_on_device_arrival(const device_record& record) { _update_device_row(record); }

void CUpdateCtrlDlg::_on_device_removed(int id) { list_->RemoveRow(id); }

void CUpdateCtrlDlg::ProcessAgentMessage(const std::string& text) {
    TiXmlDocument document;
    if (!ZR480::Utilities::ParseXmlDocument(document, text)) return;
    const std::string name = Zuv::Service::GetRootName(document);
    if (name == "devarrival" || name == "deviceinfo") {
        _on_device_arrival(Zuv::Service::ReadDeviceRecord(document));
    } else if (name == "devremove") {
        _on_device_removed(Zuv::Service::GetRootIntAttribute(document, "id"));
    }
}

}  // namespace NvxUpdate
