// The utility's command line: one switch, "ENABLE_OTHERS", found in any
// parameter, in any letter case, with or without a leading "/" or "-".
#pragma once

#include <QStringList>

namespace NvxUpdate {

// `arguments` without the program's own name.
bool HasEnableOthers(const QStringList& arguments);

}  // namespace NvxUpdate
