// The firmware-update report that the agent posts to the update server.
#pragma once

#include <string>

namespace Zuv::Service {

struct fw_update_report {
    std::string sp_id;
    std::string vendor = "KELM";
    std::string model;
    std::string device_id;
    bool nvx = true;  // a device of the own family, not one added by barcode
    bool result = false;

    // The report body: no XML declaration, CR LF between lines, none at the end.
    std::string ToXml() const;
};

}  // namespace Zuv::Service
