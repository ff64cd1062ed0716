/*
 * Builds one shell word in a single pass; an empty value gives ''.
 */
#include "core/ShellQuote.h"

QString shellQuote(QStringView value)
{
    QString quoted;
    quoted.reserve(value.size() + 2);
    quoted += QLatin1Char('\'');
    for (QChar character : value) {
        // A backslash is literal inside single quotes, so they are closed, \' added, then
        // reopened.
        if (character == QLatin1Char('\''))
            quoted += QStringLiteral("'\\''");
        else
            quoted += character;
    }
    quoted += QLatin1Char('\'');
    return quoted;
}
