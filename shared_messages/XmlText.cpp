#include "shared_messages/XmlText.h"

#include <tinyxml.h>

namespace Zuv::Service {

std::string EscapeXmlValue(const std::string& value) {
    std::string escaped;
    TiXmlBase::EncodeString(value, &escaped);
    return escaped;
}

std::string AttributePair(const char* name, const std::string& value) {
    std::string pair = name;
    pair += "=\"";
    pair += EscapeXmlValue(value);
    pair += "\" ";
    return pair;
}

}  // namespace Zuv::Service
