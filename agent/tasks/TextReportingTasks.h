// The small device tasks that report to the utility with a ready message:
// switching the device's log output, setting its clock, loading a black list.
// Each opens the link, does one operation and reports success or failure; the
// link is closed and the exit line logged however the task ends.
#pragma once

#include <string>

#include "agent/tasks/OnDeviceTask.h"
#include "foundation/Logger.h"

namespace Praxo {

class CTextReportingTask : public COnDeviceTask {
protected:
    struct Texts {
        const char* entryLine;     // logged on entry
        const char* exitLine;      // logged once the link is closed
        const wchar_t* succeeded;  // information message
        const wchar_t* failed;     // error message, also for a link that cannot be opened
    };

    CTextReportingTask(std::wstring device, Nvx::Hw::CPraxoAdapter* adapter,
                       IOnDeviceTaskNotice* sink, ZR480::Greyfin::ILogClient* logger,
                       const Texts& texts, const DeviceTaskSettings& settings);

    // The task's one operation on the open link.
    virtual bool _operate() = 0;

private:
    void _run(const Zuv::StopHandles& stops) final;
    void _report_abort(const std::wstring& reason) final;
    void Report(bool success);

    ZR480::Greyfin::ILogClient* logger_;
    Texts texts_;
};

class CTaskLogCtl final : public CTextReportingTask {
public:
    CTaskLogCtl(std::wstring device, Nvx::Hw::CPraxoAdapter* adapter, bool on,
                IOnDeviceTaskNotice* sink, ZR480::Greyfin::ILogClient* logger,
                const DeviceTaskSettings& settings = {});

private:
    bool _operate() override;
    bool on_;
};

class CTaskSetDateTime final : public CTextReportingTask {
public:
    CTaskSetDateTime(std::wstring device, Nvx::Hw::CPraxoAdapter* adapter,
                     IOnDeviceTaskNotice* sink, ZR480::Greyfin::ILogClient* logger,
                     const DeviceTaskSettings& settings = {});

private:
    bool _operate() override;
};

class CTaskUpdateBlackList final : public CTextReportingTask {
public:
    CTaskUpdateBlackList(std::wstring device, Nvx::Hw::CPraxoAdapter* adapter, std::wstring file,
                         IOnDeviceTaskNotice* sink, ZR480::Greyfin::ILogClient* logger,
                         const DeviceTaskSettings& settings = {});

private:
    bool _operate() override;
    std::wstring file_;
};

}  // namespace Praxo
