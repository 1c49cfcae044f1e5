// The ScanData document: one stored scan with its session's description, the
// body of one scan-data upload to the update server.
#pragma once

#include <string>

#include "shared_messages/ScanFile.h"
#include "shared_messages/SessionData.h"

namespace Zuv::Service {

// <ScanData>, the scan's time to the millisecond, its bytes as upper-case hex,
// the SessionData document without declaration, </ScanData>; every line ends
// with a line feed.
std::string BuildScanDataXml(const scan_data& scan, const session_data& session);

}  // namespace Zuv::Service
