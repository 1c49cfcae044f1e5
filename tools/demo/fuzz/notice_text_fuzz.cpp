// Fuzz target: the demo's reading of a notification, on any bytes the notice
// pipe may carry.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/demo/NoticeText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)kelm::demo::DescribeNotice(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
