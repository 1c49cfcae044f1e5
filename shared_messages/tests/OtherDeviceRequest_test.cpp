/*
 * Checks how ParseAddOtherDevice turns the text of an add_other_device request into model, vendor
 * and serial. Each row of one table holds a request and the three strings expected from it, and
 * the test parses the row and compares field by field.
 */
#include "shared_messages/OtherDeviceRequest.h"

#include <gtest/gtest.h>

#include "foundation/XmlTextCheck.h"
#include "foundation/testing/NestedXml.h"

using namespace Zuv::Service;

namespace {

using ZR480::Utilities::testing::NestedXml;

// The values are taken in the order model, vendor, serial, whatever their order in the document,
// and the first one missing ends the reading. Without a vendor the model M is kept and the serial
// S is dropped; without a model nothing is returned.
TEST(OtherDeviceRequestTest, ReadsValuesUntilTheFirstFailure) {
    struct Case {
        const char* name;
        std::string text;
        other_device_request expected;
    };
    // A bad byte in the vendor empties even the model before it, so the encoding is judged for the
    // whole document and not value by value. In the nesting row the root adds one level around
    // NestedXml, which takes the total over kMaxXmlNesting.
    const std::vector<Case> cases = {
        {"complete",
         "<add_other_device><model>M-7</model><vendor>Acme</vendor><serial>0042</serial>"
         "</add_other_device>",
         {"M-7", "Acme", "0042"}},
        {"any order, other children and attributes",
         "<?xml version=\"1.0\"?><add_other_device a=\"1\"><serial>S</serial><x>y</x>"
         "<vendor>V</vendor><model kind=\"z\">M</model></add_other_device>",
         {"M", "V", "S"}},
        {"serial missing",
         "<add_other_device><model>M</model><vendor>V</vendor></add_other_device>",
         {"M", "V", ""}},
        {"model missing",
         "<add_other_device><vendor>V</vendor><serial>S</serial></add_other_device>",
         {"", "", ""}},
        {"vendor missing",
         "<add_other_device><model>M</model><serial>S</serial></add_other_device>",
         {"M", "", ""}},
        {"not XML", "add_other_device model=M", {"", "", ""}},
        {"unclosed", "<add_other_device><model>M</model>", {"", "", ""}},
        {"empty", "", {"", "", ""}},
        {"another root",
         "<other><model>M</model><vendor>V</vendor><serial>S</serial></other>",
         {"", "", ""}},
        {"blanks kept, entities decoded, UTF-8 untouched",
         "<add_other_device><model>  M 1  </model><vendor>A&amp;B &lt;C&gt;</vendor>"
         "<serial>№ 5</serial></add_other_device>",
         {"  M 1  ", "A&B <C>", "№ 5"}},
        {"comments dropped",
         "<add_other_device><!-- c --><model>M</model><vendor>V</vendor>"
         "<serial>S</serial></add_other_device>",
         {"M", "V", "S"}},
        {"empty elements",
         "<add_other_device><model/><vendor></vendor><serial/></add_other_device>",
         {"", "", ""}},
        {"not UTF-8",
         "<add_other_device><model>M</model><vendor>V\xFF</vendor><serial>S</serial>"
         "</add_other_device>",
         {"", "", ""}},
        {"nested deeper than the XML reader's limit",
         "<add_other_device><model>M</model><vendor>V</vendor><serial>S</serial>" +
             NestedXml(ZR480::Utilities::kMaxXmlNesting) + "</add_other_device>",
         {"", "", ""}},
    };
    for (const auto& c : cases) {
        const other_device_request request = ParseAddOtherDevice(c.text);
        EXPECT_EQ(request.model, c.expected.model) << c.name;
        EXPECT_EQ(request.vendor, c.expected.vendor) << c.name;
        EXPECT_EQ(request.serial, c.expected.serial) << c.name;
    }
}

}  // namespace
