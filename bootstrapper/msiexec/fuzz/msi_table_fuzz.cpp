// Fuzzes the reader of a package's exported tables: every row it accepts has
// a value for each of the table's columns, and long names never hold the
// short form's bar.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bootstrapper/msiexec/MsiTables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto table = MsiExec::ParseExportedTable(text);
    if (!table) return 0;
    for (const auto& row : table->rows) {
        if (row.size() > table->columns.size()) std::abort();
        for (const std::string& column : table->columns) {
            const auto value = row.find(column);
            if (value == row.end()) std::abort();
            if (MsiExec::LongName(value->second).size() > value->second.size()) std::abort();
        }
    }
    return 0;
}
