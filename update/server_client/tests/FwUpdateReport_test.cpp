// The report body as the server receives it.
#include "update/server_client/FwUpdateReport.h"

#include <gtest/gtest.h>

using Zuv::Service::fw_update_report;

// Only model and device_id are set, so the rest of the text shows the defaults: vendor KELM, nvx
// true, result false. A caller that never sets result therefore reports a failure, not a success.
// The unset sp_id leaves no element at all.
TEST(FwUpdateReportTest, ANewReportIsAFailedReportOfTheOwnFamily) {
    fw_update_report report;
    report.model = "Nvx 300";
    report.device_id = "NVX-001-00000042";
    EXPECT_EQ(report.ToXml(),
              "<fw_update_report>\r\n"
              "\t<model>Nvx 300</model>\r\n"
              "\t<vendor>KELM</vendor>\r\n"
              "\t<device_id>NVX-001-00000042</device_id>\r\n"
              "\t<nvx>true</nvx>\r\n"
              "\t<result>false</result>\r\n"
              "</fw_update_report>");
}

// Elements come out in a fixed order with sp_id first, whatever order the fields were set in. In
// values &, < and > are escaped, while quotes stay as they are, which XML allows in element text.
TEST(FwUpdateReportTest, AnotherDeviceWithServicePointAndEscapedValues) {
    fw_update_report report;
    report.sp_id = "SP-7";
    report.vendor = "Smith & Sons";
    report.model = "<M>";
    report.device_id = "A\"1'";
    report.nvx = false;
    report.result = true;
    EXPECT_EQ(report.ToXml(),
              "<fw_update_report>\r\n"
              "\t<sp_id>SP-7</sp_id>\r\n"
              "\t<model>&lt;M&gt;</model>\r\n"
              "\t<vendor>Smith &amp; Sons</vendor>\r\n"
              "\t<device_id>A\"1'</device_id>\r\n"
              "\t<nvx>false</nvx>\r\n"
              "\t<result>true</result>\r\n"
              "</fw_update_report>");
}
