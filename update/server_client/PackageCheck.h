// The one check a firmware package passes before it is kept in the local
// store or handed on to be written into a device: intact by its own
// checksums, and the very object the information reply announced under its
// id (name, type, version and the package's size). A package that is intact
// but another object (another file served under the id, an older release)
// would be written, reported as an update, and found out of date again.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "update/server_client/GetinfoResponse.h"

namespace Zuv::Service {

enum class PackageVerdict {
    Valid,
    Damaged,       // fails its own checks: cut short, a checksum wrong
    NotAnnounced,  // intact, but not the object announced
};

// The reason of a refusal is logged.
PackageVerdict CheckAnnouncedPackage(std::span<const uint8_t> package,
                                     const firmware_obj& announced);

// The user's text for a refused package, translated.
std::wstring PackageRefusalText(PackageVerdict verdict);

}  // namespace Zuv::Service
