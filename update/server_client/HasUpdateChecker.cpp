// The update check of one device.
#include "update/server_client/HasUpdateChecker.h"

#include <algorithm>
#include <utility>

#include "foundation/Logger.h"
#include "update/server_client/FirmwareInfoSource.h"
#include "update/server_client/Translate.h"

namespace Zuv::Service {
namespace {

// Decides whether a device needs firmware: the server's reply is fetched from the source, parsed,
// and its offer compared by object name and version with what the device holds. CheckObjects runs
// these steps in order and stops at the first failure. A failed check also returns kUpToDate, so
// only the failure record tells it from a device that is current. The ids to update are replaced
// only when an update is found, so they belong to a result of kUpdateAvailable.
constexpr unsigned kLogLevel = 88;

}  // namespace

CHasUpdateChecker::CHasUpdateChecker(CFirmwareInfoSource* source,
                                     ZR480::Greyfin::ILogClient* logger, RequestCancel cancelled)
    : source_(source), logger_(logger), cancelled_(std::move(cancelled)) {}

int CHasUpdateChecker::CheckObjects(const std::wstring& deviceId,
                                    const std::vector<device_object_version>& deviceObjects,
                                    check_failure& failure, getinfo_response& response) {
    if (!source_) return kUpToDate;

    std::string reply;
    request_error error;
    if (!source_->GetInfo(deviceId, reply, error, cancelled_)) {
        failure = {check_failure::Kind::Request, error.code, error.message};
        return kUpToDate;
    }
    try {
        response = ParseGetinfoResponse(reply);
    } catch (const std::exception& e) {
        if (logger_)
            logger_->Trace(kLogLevel,
                           "Zuv::Service::CHasUpdateChecker::Check() - getinfo parse error: %s",
                           e.what());
        // The parser's own description goes to the log only; the person gets this fixed text.
        // Kind::Parse is what makes Check leave error_id alone.
        failure = {check_failure::Kind::Parse, 0, Translate(L"Ошибка разбора запроса getinfo")};
        return kUpToDate;
    }

    std::vector<firmware_obj> outdated;
    int result = _compare_objects(response.firmware, deviceObjects, outdated);
    if (result == kUpdateAvailable) {
        idsToUpdate_.clear();
        for (const auto& obj : outdated) idsToUpdate_.push_back(obj.elemid);
    }
    return result;
}

int CHasUpdateChecker::_compare_objects(const firmware_list& offered,
                                        const std::vector<device_object_version>& deviceObjects,
                                        std::vector<firmware_obj>& outdated) const {
    if (offered.objects.empty()) return kNoFirmware;
    int result = kUpToDate;
    for (const auto& obj : offered.objects) {
        // Names are compared exactly, and if the device lists a name twice, the first entry
        // decides.
        auto held = std::find_if(
            deviceObjects.begin(), deviceObjects.end(),
            [&](const device_object_version& object) { return object.name == obj.name; });
        // Any other version is replaced, a newer one in the device included.
        if (held == deviceObjects.end() || held->version != obj.version) {
            outdated.push_back(obj);
            result = kUpdateAvailable;
        }
    }
    return result;
}

}  // namespace Zuv::Service
