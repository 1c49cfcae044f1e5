// The XML library's own encoder, so hand-built texts match printed documents.
#include "update/server_client/XmlEscape.h"

#include <tinyxml.h>

namespace Zuv::Service {

std::string XmlEscape(const std::string& text) {
    std::string out;
    TiXmlBase::EncodeString(text, &out);
    return out;
}

}  // namespace Zuv::Service
