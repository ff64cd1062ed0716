#include "vm/bridge/GuestScript.h"

namespace GuestScript {

QString withTools(const char* body)
{
    return QStringLiteral("t=") + QLatin1String(kToolsDirectory) + QLatin1Char('\n') + QString::fromUtf8(body);
}

} // namespace GuestScript
