/*
 * Describes a text by its QStringView::size(), which counts UTF-16 code units.
 */
#include "core/LoggedText.h"

QString loggedSize(QStringView text)
{
    return QStringLiteral("%1 characters").arg(text.size());
}
