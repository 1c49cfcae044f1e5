// The update server's information reply as the agent holds it, and its parser.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Zuv::Service {

struct response_options {
    bool offlineUpdate = false;
    bool allowScanning = false;
    bool needLog = false;
};

// One firmware object offered by the server.
struct firmware_obj {
    std::string name;
    uint32_t version = 0;
    uint16_t type = 0;
    uint32_t objsize = 0;
    uint32_t elemid = 0;  // the id used with "getobj.aspx" and as the local store's key
};

struct firmware_list {
    static constexpr int kNoError = 0;
    static constexpr int kMissing = 3;

    int error = kNoError;
    std::vector<firmware_obj> objects;

    std::vector<uint32_t> GetObjectIds() const;
};

struct getinfo_response {
    std::string attributeName;
    response_options options;
    firmware_list firmware;

    std::vector<uint32_t> GetObjectIds() const { return firmware.GetObjectIds(); }
};

// A reply lists a device's few firmware objects; a larger one is refused unread.
inline constexpr size_t kMaxGetinfoReplyBytes = 1u << 20;

// Parses the reply text; throws a std::exception with a description when the
// text is larger than kMaxGetinfoReplyBytes, fails the XML reader's check, is
// not XML, or lacks a required element or value.
getinfo_response ParseGetinfoResponse(const std::string& reply);

}  // namespace Zuv::Service
