/*
 * Reads the three texts of an add_other_device request through a property tree, letting the tree's
 * exceptions end the reading at the first gap.
 */
#include "shared_messages/OtherDeviceRequest.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "foundation/XmlTree.h"

namespace Zuv::Service {

other_device_request ParseAddOtherDevice(const std::string& text) noexcept {
    other_device_request request;
    try {
        boost::property_tree::ptree tree;
        ZR480::Utilities::ReadXmlTree(text, tree, boost::property_tree::xml_parser::no_comments);
        // get throws for a missing element: without a vendor the model is kept, and the serial
        // stays empty even if present.
        request.model = tree.get<std::string>("add_other_device.model");
        request.vendor = tree.get<std::string>("add_other_device.vendor");
        request.serial = tree.get<std::string>("add_other_device.serial");
    } catch (...) {
        // Whatever was read before the failure stands; the rest stays empty.
    }
    return request;
}

}  // namespace Zuv::Service
