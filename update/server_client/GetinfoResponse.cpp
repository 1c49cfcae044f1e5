// The information reply reader. Values are read without trimming, so a number
// with blanks around it is refused like any other unreadable value.
#include "update/server_client/GetinfoResponse.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "foundation/XmlTree.h"

namespace Zuv::Service {
namespace {

namespace pt = boost::property_tree;

// Booleans as the server writes them: "0"/"1" or "true"/"false".
bool ReadBool(const pt::ptree& parent, const char* name) {
    // get_child throws when the element is missing, so a missing flag and an unreadable one both
    // leave by exception. The match is exact: "True" is refused.
    const std::string text = parent.get_child(name).data();
    if (text == "1" || text == "true") return true;
    if (text == "0" || text == "false") return false;
    throw pt::ptree_bad_data(std::string("not a boolean: ") + name, text);
}

// Accepts plain decimal digits only. The digit check must come before stoull, which would take
// "-1" and wrap it to a huge value.
template <typename Number>
Number ReadUnsigned(const pt::ptree& obj, const char* name) {
    const std::string text = obj.get_child(name).data();
    // 20 digits is the length of the largest 64-bit value; a 20-digit text above that value still
    // makes stoull throw.
    if (text.empty() || text.size() > 20 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        throw pt::ptree_bad_data(std::string("not an unsigned number: ") + name, text);
    }
    unsigned long long value = std::stoull(text);
    // The cast of -1 gives the largest value of Number, 65535 for uint16_t, so a type of 65536 is
    // refused instead of being cut to 0.
    if (value > static_cast<unsigned long long>(static_cast<Number>(-1))) {
        throw pt::ptree_bad_data(std::string("number out of range: ") + name, text);
    }
    return static_cast<Number>(value);
}

response_options ReadOptions(const pt::ptree& response) {
    try {
        const pt::ptree& options = response.get_child("options");
        // Filled locally and returned only when all three flags were read: a bad needLog also
        // discards an offlineUpdate already read as true.
        response_options read;
        read.offlineUpdate = ReadBool(options, "offlineUpdate");
        read.allowScanning = ReadBool(options, "allowScanning");
        read.needLog = ReadBool(options, "needLog");
        return read;
    } catch (const std::exception&) {
        return {};  // options are advisory: anything unusable means all off
    }
}

firmware_list ReadFirmware(const pt::ptree& response) {
    const pt::ptree& firmware = response.get_child("firmware");
    firmware_list list;
    for (const auto& [name, child] : firmware) {
        // The tree also holds attributes and the "error" element as children, so other names are
        // passed over. A bad value inside an "obj" is not caught here and refuses the whole reply.
        if (name != "obj") continue;
        firmware_obj obj;
        obj.name = child.get<std::string>("<xmlattr>.name");
        obj.version = ReadUnsigned<uint32_t>(child, "version");
        obj.type = ReadUnsigned<uint16_t>(child, "type");
        obj.objsize = ReadUnsigned<uint32_t>(child, "objsize");
        obj.elemid = ReadUnsigned<uint32_t>(child, "elemid");
        list.objects.push_back(std::move(obj));
    }
    if (auto error = firmware.get_child_optional("error")) {
        // Any other code leaves kNoError, but an error element without a code attribute throws.
        if (error->get<std::string>("<xmlattr>.code") == "missing")
            list.error = firmware_list::kMissing;
    }
    return list;
}

}  // namespace

std::vector<uint32_t> firmware_list::GetObjectIds() const {
    std::vector<uint32_t> ids;
    ids.reserve(objects.size());
    for (const auto& obj : objects) ids.push_back(obj.elemid);
    return ids;
}

getinfo_response ParseGetinfoResponse(const std::string& reply) {
    // Checked before the XML reader so that an oversized text is never parsed.
    if (reply.size() > kMaxGetinfoReplyBytes) throw pt::xml_parser_error("reply too large", "", 0);
    pt::ptree document;
    ZR480::Utilities::ReadXmlTree(reply, document);
    const pt::ptree& response = document.get_child("response");

    getinfo_response parsed;
    // The attribute name is optional, unlike the firmware element: its absence gives an empty
    // string.
    try {
        parsed.attributeName = response.get<std::string>("attribute.<xmlattr>.name");
    } catch (const std::exception&) {
        parsed.attributeName.clear();
    }
    parsed.options = ReadOptions(response);
    parsed.firmware = ReadFirmware(response);
    return parsed;
}

}  // namespace Zuv::Service
