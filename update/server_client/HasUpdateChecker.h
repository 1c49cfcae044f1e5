// Compares the firmware the update server offers for a device with the
// objects the device holds, and names the objects to update.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "update/server_client/GetinfoResponse.h"
#include "update/server_client/RequestCancel.h"

namespace ZR480::Greyfin {
class ILogClient;
}

namespace Zuv::Service {

class CFirmwareInfoSource;

// What the comparison needs of an object in the device.
struct device_object_version {
    std::string name;
    uint32_t version = 0;
};

// Why a check failed; the caller's error part is filled from it.
struct check_failure {
    enum class Kind { None, Request, Parse };
    Kind kind = Kind::None;
    uint32_t code = 0;  // the request error's code (Request only)
    std::wstring description;
};

class CHasUpdateChecker {
public:
    static constexpr int kUpdateAvailable = 0;
    static constexpr int kUpToDate = 2;  // also: the check failed
    static constexpr int kNoFirmware = 5;

    // source and logger are not owned; either may be null. The information
    // request is abandoned once `cancelled` answers true.
    CHasUpdateChecker(CFirmwareInfoSource* source, ZR480::Greyfin::ILogClient* logger,
                      RequestCancel cancelled = {});

    // Asks for the device's information and compares. On failure the error
    // part (any record with error_id, category and error_description, such as
    // the agent's notification error part) is filled; a parse failure leaves
    // its error_id as the caller set it. DeviceObjects is a list of the
    // device's object descriptors (strName, ulVersion).
    template <typename DeviceObjects, typename ErrorInfo>
    int Check(const std::wstring& deviceId, const DeviceObjects& deviceObjects, ErrorInfo& error,
              getinfo_response& response) {
        std::vector<device_object_version> objects;
        for (const auto& object : deviceObjects)
            objects.push_back({object.strName, object.ulVersion});
        check_failure failure;
        int result = CheckObjects(deviceId, objects, failure, response);
        if (failure.kind == check_failure::Kind::Request) error.error_id = failure.code;
        if (failure.kind != check_failure::Kind::None) {
            error.category = 0;
            error.error_description = failure.description;
        }
        return result;
    }

    int CheckObjects(const std::wstring& deviceId,
                     const std::vector<device_object_version>& deviceObjects,
                     check_failure& failure, getinfo_response& response);

    // kNoFirmware for an empty offer; otherwise kUpdateAvailable when some
    // offered object is missing from the device or held in another version
    // (those objects go to `outdated` in the server's order), else kUpToDate.
    int _compare_objects(const firmware_list& offered,
                         const std::vector<device_object_version>& deviceObjects,
                         std::vector<firmware_obj>& outdated) const;

    std::vector<uint32_t> IdsToUpdate() const { return idsToUpdate_; }

private:
    std::vector<uint32_t> idsToUpdate_;
    CFirmwareInfoSource* source_;
    ZR480::Greyfin::ILogClient* logger_;
    RequestCancel cancelled_;
};

}  // namespace Zuv::Service
