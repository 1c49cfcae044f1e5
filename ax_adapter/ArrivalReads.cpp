/*
 * Reads a newly arrived device and passes the result to other controls through a small file per
 * port. ProbeArrival alternates between looking for a stored read and trying to open the port,
 * until one gives a result or the busy wait ends. The link stamp in front of the record ties it to
 * one arrival, so a file left from an earlier link is not taken.
 */
#include "ax_adapter/ArrivalReads.h"

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "ax_adapter/DeviceLink.h"
#include "foundation/FileUtils.h"
#include "platform/AsideFile.h"
#include "platform/Clock.h"
#include "platform/Leftovers.h"
#include "platform/PortNamespace.h"
#include "platform/RuntimeDir.h"

namespace AxPraxo {

namespace fs = std::filesystem;

namespace {

// Together with the line end and the 49-byte block this sets the read limit in Find: 128 + 1 + 49
// = 178 bytes.
constexpr size_t kLongestStamp = 128;

std::optional<fs::path> RecordPath(const std::string& port) {
    const auto name = platform::NormalizePortName(port);
    if (!name) return std::nullopt;
    try {
        return platform::RuntimeDir() / "ax_praxo-arrivals" / *name;
    } catch (const std::exception&) {
        return std::nullopt;  // no usable runtime folder: nothing is shared
    }
}

// Writes the record to a separate file and renames it over the shared name, so that a reader meets
// the old record or the whole new one, not a half-written one.
void Publish(const std::string& port, const std::string& linkStamp, const PF_DeviceInfo& info) {
    const auto path = RecordPath(port);
    if (!path) return;
    try {
        platform::EnsurePrivateDir(path->parent_path());
        platform::RemoveLeftovers(path->parent_path(), platform::kAsidePrefix);
        std::error_code error;
        const fs::path written =
            platform::WriteAside(*path, EncodeArrivalRead(linkStamp, info), 0600, error);
        if (written.empty()) return;
        fs::rename(written, *path, error);
        if (error) fs::remove(written, error);
    } catch (const std::exception&) {
        // Not shared: the other pages read the device themselves.
    }
}

std::optional<PF_DeviceInfo> Find(const std::string& port, const std::string& linkStamp) {
    const auto path = RecordPath(port);
    std::vector<unsigned char> bytes;
    bool tooLarge = false;
    if (!path || !ZR480::Utilities::ReadFileBytes(
                     *path, bytes, kLongestStamp + 1 + PF_DeviceInfo::kWireSize, tooLarge)) {
        return std::nullopt;
    }
    return DecodeArrivalRead(bytes, linkStamp);
}

}  // namespace

std::string EncodeArrivalRead(const std::string& linkStamp, const PF_DeviceInfo& info) {
    const PF_DeviceInfo::Wire wire = info.Encode();
    return linkStamp + "\n" + std::string(wire.begin(), wire.end());
}

std::optional<PF_DeviceInfo> DecodeArrivalRead(std::span<const uint8_t> bytes,
                                               const std::string& linkStamp) {
    const std::span<const uint8_t> stamp(reinterpret_cast<const uint8_t*>(linkStamp.data()),
                                         linkStamp.size());
    // The length must match exactly: a 20-byte stamp needs 20 + 1 + 49 = 70 bytes. Testing it
    // first keeps the comparison and the index within `bytes`. An empty stamp is refused, since it
    // would tie the record to no link.
    if (stamp.empty() || bytes.size() != stamp.size() + 1 + PF_DeviceInfo::kWireSize ||
        !std::equal(stamp.begin(), stamp.end(), bytes.begin()) || bytes[stamp.size()] != '\n') {
        return std::nullopt;
    }
    return DeviceInfoFromBlock(bytes.subspan(linkStamp.size() + 1));
}

int ProbeArrival(const std::string& port, PF_DeviceInfo& out, const DirectLinkTiming& timing) {
    std::optional<std::string> stamp;
    try {
        stamp = platform::PortLinkStamp(port);
    } catch (const std::exception&) {
        // no usable runtime folder: read without sharing
    }
    const auto deadline = platform::SteadyNow() + timing.busyWait;
    for (;;) {
        if (stamp) {
            if (auto shared = Find(port, *stamp)) {
                out = *shared;
                return ERR_RESULT_OK;
            }
        }
        // No wait inside the link: this loop does the waiting, and looks for a shared read between
        // tries.
        CDeviceLink link(port, timing, Milliseconds(0));
        if (!link.IsBusy()) {
            const int result = link.GetInfo(out);
            // Left while the port is still held, so that the next page's
            // control finds it before it could open the port itself.
            if (result == ERR_RESULT_OK && stamp) Publish(port, *stamp, out);
            return result;
        }
        // Checked after a try, so that even a zero busy wait gives the port one chance.
        if (platform::SteadyNow() >= deadline) return ERR_PORT_BUSY;
        std::this_thread::sleep_for(timing.busyRetry);
    }
}

}  // namespace AxPraxo
