// Feeds arbitrary bytes to the SessionData reader, then writes what it read and
// reads that again: the reader must never fail, and its own output must read
// back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shared_messages/SessionData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Zuv::Service::session_data session = Zuv::Service::session_data::Parse(text);
    session.Validate();
    session.GetFolderName();
    const Zuv::Service::session_data again = Zuv::Service::session_data::Parse(session.ToXml(true));
    if (again.validity != session.validity || again.rotation_angle != session.rotation_angle ||
        again.orientation != session.orientation || again.nominal != session.nominal ||
        again.release != session.release || !(again.timestamp == session.timestamp))
        std::abort();
    return 0;
}
