// Fuzzes the readers of a request that arrives on the agent's pipes: the
// document parse with its UTF-8 check, the root name, the id and file name
// attributes, and the UIN of an outside client's request.
#include <tinyxml.h>

#include <cstdint>
#include <string>

#include "foundation/XmlDocument.h"
#include "shared_messages/Notifications.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string request(reinterpret_cast<const char*>(data), size);
    TiXmlDocument document;
    if (ZR480::Utilities::ParseXmlDocument(document, request)) {
        Zuv::Service::GetRootName(document);
        Zuv::Service::GetIdAttribute(document);
        Zuv::Service::GetFileNameAttribute(document);
        Zuv::Service::GetFileNameAttributeW(document);
    }
    Zuv::Service::ReadUinAttribute(request);
    return 0;
}
