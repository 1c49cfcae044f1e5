/*
 * Upper-cases each argument and searches inside it, so "/enable_others" and "-Enable_Others" both
 * match.
 */
#include "desktop/CommandLine.h"

namespace NvxUpdate {

bool HasEnableOthers(const QStringList& arguments) {
    for (const QString& argument : arguments) {
        if (argument.toUpper().contains(QLatin1String("ENABLE_OTHERS"))) return true;
    }
    return false;
}

}  // namespace NvxUpdate
