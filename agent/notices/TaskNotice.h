// Notices that the agent's tasks hand to the service object, and the two sinks
// that take them. A notice is read only during the sink's call; its variant
// follows from the slot it arrives on and its kind.
//
//   device sink  kind 0, 1  device_info_notice   (device information read)
//   device sink  kind 2     update_notice        (firmware written into a device)
//   service sink kind 0     download_notice      (firmware fetched for a device)
//   service sink kind 2     force_update_notice  (forced update began or ended)
//   service sink kind 3, 4  check_notice         (update check result)
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/notices/DeviceState.h"
#include "device_link/DeviceRecords.h"
#include "shared_messages/ErrorInfo.h"
#include "update/server_client/GetinfoResponse.h"

namespace Zuv::Service {

// Kinds of the device sink.
inline constexpr int kNoticeDeviceInfo = 0;
inline constexpr int kNoticeDeviceInfoForUpdate = 1;  // read in a check pass that updates
inline constexpr int kNoticeFirmwareUpdate = 2;
// Kinds of the service sink.
inline constexpr int kNoticeDownload = 0;
inline constexpr int kNoticeForceUpdate = 2;
inline constexpr int kNoticeCheck = 3;
inline constexpr int kNoticeCheckForUpdate = 4;  // a check inside an automatic pass

// Message types of a notice.
inline constexpr int kNoticeInformation = 0;
inline constexpr int kNoticeWarning = 1;
inline constexpr int kNoticeError = 2;

// Phases of the notices that report a task's course.
inline constexpr int kPhaseBegin = 0;
inline constexpr int kPhaseProgress = 1;
inline constexpr int kPhaseEnd = 2;

struct task_notice {
    int kind = 0;
    std::wstring device;  // port name
    int msgtype = kNoticeInformation;
    std::wstring message;
    error_info error;

    task_notice() = default;
    task_notice(int kind, std::wstring device) : kind(kind), device(std::move(device)) {}
    task_notice(const task_notice&) = default;
    task_notice& operator=(const task_notice&) = default;
    virtual ~task_notice() = default;
    // A copy that outlives the sink's call (see download_notice).
    virtual std::unique_ptr<task_notice> Clone() const {
        return std::make_unique<task_notice>(*this);
    }
};

struct device_info_notice : task_notice {
    Nvx::Hw::device_info info;
    std::vector<Nvx::Hw::binary_object> objects;  // descriptors only
    std::wstring dump;                            // the task's trace
    // Not read because another program held the port: worth another try.
    bool portBusy = false;

    using task_notice::task_notice;
    device_info_notice(const device_info_notice&) = default;
    std::unique_ptr<task_notice> Clone() const override {
        return std::make_unique<device_info_notice>(*this);
    }
};

struct update_notice : task_notice {
    double progress = 0.0;  // 0.0 to 1.0
    int phase = kPhaseBegin;
    device_state state;  // its trace holds the task's transfer trace

    using task_notice::task_notice;
    update_notice(const update_notice&) = default;
    std::unique_ptr<task_notice> Clone() const override {
        return std::make_unique<update_notice>(*this);
    }
};

struct download_notice : task_notice {
    double progress = 0.0;
    int phase = kPhaseBegin;
    std::wstring trace;
    // The device the firmware was fetched for: written into no other.
    std::wstring uin;
    // Set only in the final notice, and valid only during the sink's call.
    const std::vector<Nvx::Hw::binary_object>* objects = nullptr;
    // The download of a forced update: the update that writes these objects
    // erases the device's firmware first.
    bool eraseFirst = false;

    using task_notice::task_notice;
    download_notice(const download_notice& other)
        : task_notice(other),
          progress(other.progress),
          phase(other.phase),
          trace(other.trace),
          uin(other.uin),
          eraseFirst(other.eraseFirst) {
        if (other.objects) {
            ownedObjects_ = *other.objects;
            objects = &ownedObjects_;
        }
    }
    // The copy owns its objects, so that it stays valid after the call.
    std::unique_ptr<task_notice> Clone() const override {
        return std::make_unique<download_notice>(*this);
    }

private:
    std::vector<Nvx::Hw::binary_object> ownedObjects_;
};

struct force_update_notice : task_notice {
    int phase = kPhaseBegin;
    std::wstring uin;
    std::vector<uint32_t> objectIds;  // the objects to download

    using task_notice::task_notice;
    force_update_notice(const force_update_notice&) = default;
    std::unique_ptr<task_notice> Clone() const override {
        return std::make_unique<force_update_notice>(*this);
    }
};

struct check_notice : task_notice {
    int phase = kPhaseBegin;
    int state = 2;  // the device's new update state
    getinfo_response reply;
    std::vector<uint32_t> objectIds;  // the out-of-date objects

    using task_notice::task_notice;
    check_notice(const check_notice&) = default;
    std::unique_ptr<task_notice> Clone() const override {
        return std::make_unique<check_notice>(*this);
    }
};

// The sink of the server tasks.
class IServiceTaskNotice {
public:
    virtual void OnServiceTaskNotice(const task_notice* notice) = 0;
    // Sends a finished notification text to the utility: on this thread (and
    // its outcome) when async is false, else from a thread of its own (true at once).
    virtual bool Notify(const std::string& text, bool async) = 0;
    virtual ~IServiceTaskNotice() = default;
};

}  // namespace Zuv::Service

namespace Praxo {

// The sink of the device tasks.
class IOnDeviceTaskNotice {
public:
    virtual void OnDeviceTaskNotice(const Zuv::Service::task_notice* notice) = 0;
    // As IServiceTaskNotice::Notify.
    virtual bool Notify(const std::string& text, bool async) = 0;
    virtual ~IOnDeviceTaskNotice() = default;
};

}  // namespace Praxo
