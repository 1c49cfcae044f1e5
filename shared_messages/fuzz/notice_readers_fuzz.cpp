// The utility's readers over any text the notice pipe may bring.
#include <tinyxml.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/XmlDocument.h"
#include "shared_messages/NoticeReaders.h"
#include "shared_messages/Notifications.h"

// What the readers return is dropped; a run fails only by crashing or by a sanitizer's report.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    TiXmlDocument document;
    // The result is not looked at, so the readers also run over whatever document a refused text
    // leaves behind, with or without a root element.
    ZR480::Utilities::ParseXmlDocument(document, text);
    Zuv::Service::GetRootName(document);
    Zuv::Service::GetRootIntAttribute(document, "id");
    Zuv::Service::GetRootInt64Attribute(document, "next");
    Zuv::Service::GetRootDoubleAttribute(document, "progress");
    Zuv::Service::GetRootAttributeW(document, "message");
    Zuv::Service::GetRootBoolAttribute(document, "allowScanning");
    Zuv::Service::ReadDeviceRecord(document);
    std::vector<Zuv::Service::device_record> records;
    Zuv::Service::ReadDeviceRecords(document, records);
    return 0;
}
