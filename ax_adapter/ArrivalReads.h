// The read of a device that has just arrived, shared by the controls of all
// pages. Every page's control probes each arrival itself, and the port opens
// for one of them at a time; with many pages or a slow device the last ones
// would wait out their bound and never hear the device. So the control that
// reads it leaves what it read beside the port (in the runtime folder, while
// it still holds the port), and the others, waiting for the port, take that.
// A record names the port's link it was read through: a device plugged in
// later at the same name has a new link, and the record never speaks for it.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "ax_adapter/DirectLinkTiming.h"
#include "device_link/Records.h"

namespace AxPraxo {

// A record's bytes: the link's stamp, a line end, the 49-byte block.
std::string EncodeArrivalRead(const std::string& linkStamp, const PF_DeviceInfo& info);
// The device of a record read through the link of `linkStamp`; nothing for
// any other bytes.
std::optional<PF_DeviceInfo> DecodeArrivalRead(std::span<const uint8_t> bytes,
                                               const std::string& linkStamp);

// Reads the device that arrived at `port` (ERR_RESULT_OK with its record, or
// why not). While another program holds the port it looks, at every retry,
// for what another page's control read of this same arrival; a read of its
// own is left for the others.
int ProbeArrival(const std::string& port, PF_DeviceInfo& out, const DirectLinkTiming& timing);

}  // namespace AxPraxo
