/*
 * Runs one firmware update on a device: opens the link, checks who answers, erases if asked to,
 * writes the objects, restarts and reports. _run drives this and hands each outcome to SuccessEnd
 * or FailureEnd, which close the link before they send the end notice. _updateFirmware makes one
 * writing pass over objects_, and only a failed write leads to a second pass, set up by
 * PrepareSecondPass. The flag confirmDevice_ ties the steps together: a restart, an erase or a
 * failed write sets it, and the next write then waits for a fresh identity check.
 */
#include "agent/tasks/TaskUpdateFirmware.h"

#include <algorithm>
#include <exception>
#include <set>

#include "device_link/FirmwarePackage.h"
#include "foundation/TextUtils.h"
#include "platform/Clock.h"
#include "update/server_client/FirmwareInfoSource.h"
#include "update/server_client/GetinfoResponse.h"
#include "update/server_client/PackageCheck.h"
#include "update/server_client/Translate.h"

namespace Nvx::Hw {

// Gives the sort key; lower is written earlier. The two module types are split further by a
// case-sensitive search anywhere in the name, tested from left to right: type 0xE4 named
// "u-boot.bin" gets 5, type 0xE5 named "menu.ui" gets 7, and an 0xE4 name holding both "e-boot"
// and "u-boot" gets 4. An unlisted type gets 99 and goes last.
int FirmwareOrderClass(const binary_object& object) {
    const auto has = [&object](const char* part) {
        return object.strName.find(part) != std::string::npos;
    };
    switch (object.Type) {
        case 6:  // boot loader
            return 0;
        case 2:  // firmware
            return 1;
        case 7:  // loadable firmware
            return 2;
        case 3:  // note base
            return 3;
        case 4:     // resource base
        case 5:     // external module
        case 0xE0:  // SDRAM object
            return 4;
        case 0xE4:  // external binary module
            return has("e-boot") ? 4 : has("u-boot") ? 5 : 6;
        case 0xE5:  // external file module
            return has(".dat") ? 6 : has(".ui") ? 7 : 8;
        default:
            return 99;
    }
}

// Two objects of one class are neither before the other. The sort needs this strict comparison; <=
// would break its contract.
bool CompareFirmwareObjects(const binary_object& a, const binary_object& b) {
    return FirmwareOrderClass(a) < FirmwareOrderClass(b);
}

}  // namespace Nvx::Hw

namespace Praxo {

using Zuv::Service::Translate;

namespace {

constexpr char kRun[] = "Praxo::CTaskUpdateFirmware::Run";
constexpr char kUpdate[] = "Praxo::CTaskUpdateFirmware::_updateFirmware";
constexpr char kFind[] = "Praxo::CTaskUpdateFirmware::findBinaryObject";
constexpr char kDelete[] = "Praxo::CTaskUpdateFirmware::deleteSameBinObjects";
constexpr char kWrite[] = "Praxo::CTaskUpdateFirmware::writeBinaryObject";

constexpr wchar_t kWarningFirst[] = L"ВНИМАНИЕ! Осуществляется загрузка прошивки в устройство! ";
constexpr wchar_t kWarningSecond[] =
    L"Пожалуйста, не выключайте питание компьютера и не отключайте устройство от USB-порта!";
constexpr wchar_t kSucceeded[] = L"Загрузка обновления успешно завершилась!";
constexpr wchar_t kFailed[] = L"Ошибка процесса обновления прошивки устройства.";
constexpr wchar_t kInitFailed[] =
    L"Не удалось инициализировать порт взаимодействия с устройством. Init() error.";
constexpr wchar_t kEraseFailed[] =
    L"Не удалось стереть прошивку устройства. DeleteFirmware() error.";
constexpr wchar_t kModuleRestartFailed[] =
    L"Не удалось выполнить перезагрузку устройства после записи бинарного объекта типа "
    L"LOADABLE_FIRMWARE. SoftRestart() error";
constexpr wchar_t kFinalRestartFailed[] =
    L"Не удалось выполнить перезагрузку устройства после обновления прошивки. Попробуйте "
    L"перезагрузить устройство вручную. SoftRestart() error";
constexpr wchar_t kDeleteFailed[] = L"Не удалось удалить бинарный объект [";
constexpr wchar_t kWriteFailedBefore[] = L"Не удалось записать бинарный объект [";
constexpr wchar_t kWriteFailedAfter[] = L"] в устройство. WriteObject() error.";

constexpr uint32_t kLoadableFirmware = 7;

// Modules that run on a loadable firmware: the device restarts into it first.
bool NeedsLoadedFirmware(uint32_t type) { return type == 5 || type == 0xE4 || type == 0xE5; }

// Used for names in trace lines and error texts only; the adapter gets the narrow name unchanged.
std::wstring Wide(const std::string& text) {
    return ZR480::Utilities::ToWide(text, ZR480::Utilities::kCodePageThreadActive);
}

std::wstring Flag(bool value) { return value ? L"1" : L"0"; }

}  // namespace

// Default options leave eraseFirst false, so this form starts writing without an erase.
CTaskUpdateFirmware::CTaskUpdateFirmware(const Zuv::Service::device_state& state,
                                         Nvx::Hw::CPraxoAdapter* adapter,
                                         std::vector<Nvx::Hw::binary_object> objects,
                                         Zuv::Service::CFirmwareInfoSource* infoSource,
                                         IOnDeviceTaskNotice* sink,
                                         const DeviceTaskSettings& settings)
    : CTaskUpdateFirmware(state, adapter, std::move(objects), infoSource, sink, Options{},
                          settings) {}

// The object list is taken over, and later sorted and extended in place. infoSource is kept as a
// plain pointer and must stay valid while the task runs. kRun becomes the name in trace lines that
// give none.
CTaskUpdateFirmware::CTaskUpdateFirmware(const Zuv::Service::device_state& state,
                                         Nvx::Hw::CPraxoAdapter* adapter,
                                         std::vector<Nvx::Hw::binary_object> objects,
                                         Zuv::Service::CFirmwareInfoSource* infoSource,
                                         IOnDeviceTaskNotice* sink, const Options& options,
                                         const DeviceTaskSettings& settings)
    : COnDeviceTask(state.port, adapter, sink, settings),
      state_(state),
      objects_(std::move(objects)),
      trace_(kRun, settings.traceDeviceOutputLimit),
      infoSource_(infoSource),
      options_(options) {}

void CTaskUpdateFirmware::_run(const Zuv::StopHandles& stops) {
    warning_ = Translate(kWarningFirst) + Translate(kWarningSecond) + L"\n";
    // Attached before Init, which receives the hook, and detached when _run returns, after the
    // link has been closed, so output during the whole update reaches the trace.
    CByteSinkAttachment byteSink(trace_);
    // The numbers given to Line are literals that become part of the trace text; they do not
    // follow positions in this file.
    trace_.Line(48, L"Update started");
    SendNotice(Zuv::Service::kPhaseBegin, Zuv::Service::kNoticeWarning, warning_, L"", 0.0, false);

    if (!adapter_->Init(device_, &CByteSinkAttachment::Hook, true)) {
        trace_.Line(59, L"PF_Init return 0");
        FailureEnd(Translate(kInitFailed));
        return;
    }
    // False can mean a wrong or silent device, or a stop during the retries. The stop is therefore
    // tested separately: it ends the task with an empty description, the other case with the
    // disconnected text.
    const bool confirmed = IsTheDeviceDownloadedFor(stops);
    if (!confirmed && !Zuv::IsStopRequested(stops)) {
        FailureEnd(Translate(kTextDeviceDisconnected));
        return;
    }
    if (Zuv::IsStopRequested(stops)) {
        FailureEnd(L"");
        return;
    }
    std::wstring error;
    // A failed erase command leaves error empty and gets the general erase text below; a failed
    // identity check has already filled it.
    if (options_.eraseFirst && !EraseTheDevice(stops, error)) {
        FailureEnd(error.empty() ? Translate(kEraseFailed) : error);
        return;
    }

    int result = _updateFirmware(stops, warning_, error);
    // There is one retry at most: if the second pass returns kPassWriteFailed too, it goes to
    // FailureEnd like other failures. A preparation that fails is mapped to kPassOtherFailure.
    if (result == kPassWriteFailed) {
        // The error text stays the one of the failed write.
        result = PrepareSecondPass(stops, error) ? _updateFirmware(stops, warning_, error)
                                                 : kPassOtherFailure;
    }
    if (result == kPassDone) {
        SuccessEnd(stops);
    } else {
        FailureEnd(error);
    }
}

bool CTaskUpdateFirmware::IsTheDeviceDownloadedFor(const Zuv::StopHandles& stops) {
    Nvx::Hw::device_info info;
    // Asks up to identityReads times with a pause between the attempts. With identityReads at 3, a
    // silent device is asked three times with two pauses, and the third failure returns without a
    // further pause.
    for (int read = 1; !adapter_->GetInfo(info); ++read) {
        trace_.Line(62, L"PF_GetInfo return NULL");
        // A lost or damaged reply does not make the device gone; a removed
        // port does, and so does a device that stays silent.
        if (read >= settings_.identityReads || adapter_->IsLinkGone()) return false;
        // Zero or more means that a stop handle fired during the pause; a negative result means
        // the pause ran out and the device is asked again.
        if (platform::WaitAny(Zuv::ToWaitables(stops), settings_.identityRetryPause) >= 0)
            return false;
    }
    const std::wstring answering = info.GetSerialNumberTextW();
    if (answering == state_.uin) return true;
    trace_.Line(66, L"Device '" + answering + L"' answers on the port, not '" + state_.uin + L"'");
    return false;
}

void CTaskUpdateFirmware::_report_abort(const std::wstring& reason) {
    SendNotice(Zuv::Service::kPhaseEnd, Zuv::Service::kNoticeError, Translate(kFailed), reason, 1.0,
               true);
}

// Erases only after the identity is settled. On success confirmDevice_ is set, so the pass that
// follows asks once more before its first write.
bool CTaskUpdateFirmware::EraseTheDevice(const Zuv::StopHandles& stops, std::wstring& error) {
    // Unless the start's own check came just before, the device may have
    // been swapped since it was last asked.
    if (confirmDevice_ && !IsTheDeviceDownloadedFor(stops)) {
        error = Translate(kTextDeviceDisconnected);
        return false;
    }
    if (!adapter_->DeleteFirmware()) {
        trace_.Line(85, L"Clear firmware error");
        return false;
    }
    trace_.Line(89, L"Clear firmware success");
    // Another device may take the port during the pause after the erase.
    confirmDevice_ = true;
    return true;
}

bool CTaskUpdateFirmware::PrepareSecondPass(const Zuv::StopHandles& stops, std::wstring& error) {
    // A write that failed may mean the device left: nothing is fetched for
    // whatever answers now.
    confirmDevice_ = true;
    if (!IsTheDeviceDownloadedFor(stops)) {
        error = Translate(kTextDeviceDisconnected);
        return false;
    }
    // Fetched and checked before the erase: a device is never left erased
    // because the server could not deliver the rest of its firmware.
    if (!_fetch_firmware([&stops] { return Zuv::IsStopRequested(stops); })) {
        trace_.Line(93, L"Download firmware error");
        return false;
    }
    // A stop ends the task before the second pass: an erase now would leave
    // the device without firmware that nothing is left to write.
    if (Zuv::IsStopRequested(stops)) return false;
    // confirmDevice_ is still set here, so the erase asks for the identity again: the device may
    // have been swapped during the download.
    return EraseTheDevice(stops, error);
}

// One writing pass. For each object it restarts if due, confirms the device if due, deletes the
// old copies and writes the new one. A stop is looked at between these steps; a write that has
// begun is not interrupted from here.
int CTaskUpdateFirmware::_updateFirmware(const Zuv::StopHandles& stops, const std::wstring& warning,
                                         std::wstring& error) {
    // Drops the text of a failed first pass, so that a second pass reports only its own failure.
    error.clear();
    // Stable, so that objects of one class keep their given order and runs repeat.
    std::stable_sort(objects_.begin(), objects_.end(), Nvx::Hw::CompareFirmwareObjects);
    const size_t n = objects_.size();
    bool restartPending = false;
    for (size_t i = 0; i < n; ++i) {
        // The reference stays valid because objects_ does not change inside the loop;
        // _fetch_firmware extends it only between passes.
        const Nvx::Hw::binary_object& object = objects_[i];
        // The restart waits until the first object that needs the loaded firmware. For the types
        // 7, 4, 5, 0xE4 the order is: write 7, write 4, restart, write 5, write 0xE4. Several
        // loadable firmwares share one restart, since they sort next to each other. If no such
        // module follows, only the restart in SuccessEnd takes place.
        if (restartPending && NeedsLoadedFirmware(object.Type)) {
            restartPending = false;
            const bool restarted = adapter_->SoftRestart();
            trace_.Line(161, kUpdate,
                        L"PF_SoftRestart before update '" + Wide(object.strName) + L"' return '" +
                            Flag(restarted) + L"'");
            if (!restarted) {
                error = Translate(kModuleRestartFailed);
                return kPassOtherFailure;
            }
            confirmDevice_ = true;
            if (Zuv::IsStopRequested(stops)) return kPassStopped;
        }
        if (Zuv::IsStopRequested(stops)) return kPassStopped;
        if (confirmDevice_) {
            if (!IsTheDeviceDownloadedFor(stops)) {
                // The check also returns false on a stop, which must not be reported as a
                // disconnected device.
                if (Zuv::IsStopRequested(stops)) return kPassStopped;
                error = Translate(kTextDeviceDisconnected);
                return kPassOtherFailure;
            }
            // Cleared only after a good answer, so writes that follow each other directly do not
            // ask again.
            confirmDevice_ = false;
        }
        uint16_t number = 0;
        // Only the yes or no matters here; number is not used further, because
        // deleteSameBinObjects collects the numbers itself.
        const bool found = findBinaryObject(object, number);
        if (Zuv::IsStopRequested(stops)) return kPassStopped;
        if (found) {
            if (!deleteSameBinObjects(object.strName, error)) return kPassOtherFailure;
            if (Zuv::IsStopRequested(stops)) return kPassStopped;
        }
        if (!writeBinaryObject(object, error)) {
            trace_.Line(207, kUpdate, L"BinObject '" + Wide(object.strName) + L"' NOT writed");
            // The one result that makes _run fetch the rest of the set and try again; a failed
            // deletion or restart ends the update.
            return kPassWriteFailed;
        }
        trace_.Line(198, kUpdate, L"BinObject '" + Wide(object.strName) + L"' success writed");
        // i counts from zero and the object is already written, so four objects report 0, 0.25,
        // 0.5 and 0.75. The value 1.0 is left to the end notice.
        SendNotice(Zuv::Service::kPhaseProgress, Zuv::Service::kNoticeWarning, warning, L"",
                   static_cast<double>(i) / static_cast<double>(n), false);
        if (object.Type == kLoadableFirmware) restartPending = true;
    }
    return kPassDone;
}

// Looks in the object list that came with the device state; the task does not refresh it after
// erases or writes. The first match wins, and the pointer refers into state_, so it must not
// outlive the task.
const Nvx::Hw::binary_object* CTaskUpdateFirmware::KnownObject(const std::string& name) const {
    for (const Nvx::Hw::binary_object& known : state_.objects) {
        if (known.strName == name) return &known;
    }
    return nullptr;
}

// The search uses the device's own entry of that name, not the new object, whose other fields may
// differ. A name missing from the list counts as not found without asking the device, and the
// object is then written with no deletion before it.
bool CTaskUpdateFirmware::findBinaryObject(const Nvx::Hw::binary_object& object, uint16_t& number) {
    trace_.Line(274, kFind, L"Started");
    const Nvx::Hw::binary_object* known = KnownObject(object.strName);
    if (known && adapter_->ObjectFindFirst(*known, number)) return true;
    trace_.Line(286, kFind, L"Ended");
    return false;
}

// Removes each object the adapter finds for the known entry, not just the first. A name the device
// state does not list leaves nothing to do and counts as success.
bool CTaskUpdateFirmware::deleteSameBinObjects(const std::string& name, std::wstring& error) {
    trace_.Line(292, kDelete, L"Started");
    const Nvx::Hw::binary_object* known = KnownObject(name);
    if (known) {
        std::set<uint16_t> numbers;
        if (!adapter_->FindObjects(*known, numbers)) {
            trace_.Line(302, kDelete,
                        L"PF_ObjectFindFirst not find bin object with name '" + Wide(name) + L"'");
            return false;
        }
        // The first failed deletion ends the loop; numbers handled before it stay deleted.
        for (uint16_t number : numbers) {
            if (!adapter_->DeleteObject(number)) {
                trace_.Line(310, kDelete,
                            L"PF_DeleteObject(" + std::to_wstring(number) + L") return false");
                error = Translate(kDeleteFailed) + Wide(name) + L"]. DeleteObject() error.";
                return false;
            }
        }
    }
    trace_.Line(320, kDelete, L"Ended");
    return true;
}

bool CTaskUpdateFirmware::writeBinaryObject(const Nvx::Hw::binary_object& object,
                                            std::wstring& error) {
    trace_.Line(326, kWrite, L"Started");
    const bool written = adapter_->WriteObject(object, object.data);
    if (!written) {
        trace_.Line(332, kWrite, L"PF_WriteObject(" + Wide(object.strName) + L") return false");
        error = Translate(kWriteFailedBefore) + Wide(object.strName) + Translate(kWriteFailedAfter);
    }
    trace_.Line(339, kWrite, L"Ended");
    return written;
}

// Adds to objects_ what the server offers and the task does not hold yet. Returns false on a
// missing source, a failed or cancelled request, an unreadable reply or a package that fails its
// check, and objects_ is then unchanged.
bool CTaskUpdateFirmware::_fetch_firmware(const Zuv::Service::RequestCancel& cancelled) {
    if (!infoSource_) return false;
    std::string reply;
    Zuv::Service::request_error requestError;
    if (!infoSource_->GetInfo(state_.uin, reply, requestError, cancelled)) return false;
    Zuv::Service::getinfo_response response;
    try {
        response = Zuv::Service::ParseGetinfoResponse(reply);
    } catch (const std::exception&) {
        return false;
    }
    // A server that cannot list the device's firmware cannot complete the set.
    if (response.firmware.error != Zuv::Service::firmware_list::kNoError) return false;

    std::vector<Nvx::Hw::binary_object> fetched;
    for (const Zuv::Service::firmware_obj& offered : response.firmware.objects) {
        // Compared by name alone. If the task holds a and b and the server lists a, b and c, only
        // c is downloaded.
        const bool have = std::any_of(objects_.begin(), objects_.end(),
                                      [&offered](const Nvx::Hw::binary_object& object) {
                                          return object.strName == offered.name;
                                      });
        if (have) continue;
        std::string bytes;
        if (!infoSource_->GetBinaryObject(state_.uin, offered, bytes, requestError, cancelled))
            return false;
        const std::vector<uint8_t> package(bytes.begin(), bytes.end());
        // The package is compared with what the server announced before it is parsed, so
        // ReadPackageObject sees only bytes that passed.
        if (Zuv::Service::CheckAnnouncedPackage(package, offered) !=
            Zuv::Service::PackageVerdict::Valid) {
            return false;
        }
        Nvx::Hw::binary_object object;
        Nvx::Hw::ReadPackageObject(package, object);
        fetched.push_back(std::move(object));
    }
    // Only a complete set joins the objects to write.
    objects_.insert(objects_.end(), std::make_move_iterator(fetched.begin()),
                    std::make_move_iterator(fetched.end()));
    return true;
}

// Restarts the device into the new firmware. If that fails, the update ends with an error notice
// although the objects were written, and the text asks the user to restart by hand.
void CTaskUpdateFirmware::SuccessEnd(const Zuv::StopHandles& stops) {
    const bool restarted = adapter_->SoftRestart(device_);
    trace_.Line(117, L"PF_SoftRestart return '" + Flag(restarted) + L"'");
    if (!restarted) {
        _close_link();
        SendNotice(Zuv::Service::kPhaseEnd, Zuv::Service::kNoticeError, Translate(kFailed),
                   Translate(kFinalRestartFailed), 1.0, true);
        trace_.Line(122, L"Update finished");
        return;
    }
    // Must come before the link is closed, since the log output arrives over it.
    if (state_.needLog) WaitForDeviceLog(stops);
    const bool closed = _close_link();
    trace_.Line(130, L"PF_Close return '" + Flag(closed) + L"'");
    trace_.Line(131, L"Update finished");
    // Sent last, so the trace text inside the notice already holds the restart and close results.
    SendNotice(Zuv::Service::kPhaseEnd, Zuv::Service::kNoticeInformation, Translate(kSucceeded),
               L"", 1.0, true);
}

// Closes the link before telling the receiver that the task is over. An empty error, as after a
// stop, leaves only the general failure message.
void CTaskUpdateFirmware::FailureEnd(const std::wstring& error) {
    adapter_->CloseNow(true);
    SendNotice(Zuv::Service::kPhaseEnd, Zuv::Service::kNoticeError, Translate(kFailed), error, 1.0,
               true);
    trace_.Line(111, L"Update finished");
}

// Keeps the link open while the restarted device still talks. The wait ends on a stop, after a
// quiet spell, after too much output or at the overall time limit, whichever is seen first.
void CTaskUpdateFirmware::WaitForDeviceLog(const Zuv::StopHandles& stops) {
    const auto began = platform::SteadyNow();
    // Starts at the beginning of the wait, so a device that says nothing ends it after
    // logWaitQuiet.
    auto lastGrowth = began;
    const std::size_t startBytes = trace_.GrowthBytes();
    std::size_t largest = startBytes;
    const auto waitables = Zuv::ToWaitables(stops);
    for (;;) {
        if (platform::WaitAny(waitables, settings_.logWaitPoll) >= 0) return;  // stopped
        const auto now = platform::SteadyNow();
        const std::size_t size = trace_.GrowthBytes();
        if (size > largest) {
            largest = size;
            lastGrowth = now;
        }
        if (now - lastGrowth >= settings_.logWaitQuiet) return;
        // Counted in bytes, two per character: with a limit of 1000, 500 new characters continue
        // the wait and 501 end it. The subtraction cannot wrap, because the trace only grows.
        if (size - startBytes > settings_.logWaitGrowthLimit) return;
        if (now - began > settings_.logWaitLimit) return;
    }
}

// Builds the notice for all phases. An end notice goes through _notify_end, the others through
// _notify.
void CTaskUpdateFirmware::SendNotice(int phase, int msgtype, const std::wstring& message,
                                     const std::wstring& description, double progress, bool end) {
    Zuv::Service::update_notice notice(Zuv::Service::kNoticeFirmwareUpdate, device_);
    notice.msgtype = msgtype;
    notice.message = message;
    notice.error = Zuv::Service::error_info(Zuv::Service::kCategoryDevice, description);
    notice.progress = progress;
    notice.phase = phase;
    notice.state = state_;
    // Each notice takes the whole trace so far, not just the lines added since the last one.
    notice.state.trace = trace_.Text();
    if (end) {
        _notify_end(notice);
    } else {
        _notify(&notice);
    }
}

}  // namespace Praxo
