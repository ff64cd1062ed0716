/*
 * Holds each shown sheet once in a list, so openCountChanged fires only when the count really
 * changes.
 */
#include "app/SheetStack.h"

void SheetStack::setShown(QObject* sheet, bool shown)
{
    if (!sheet)
        return;
    if (!shown) {
        forget(sheet);
        return;
    }
    if (m_open.contains(sheet))
        return;
    m_open.append(sheet);
    connect(sheet, &QObject::destroyed, this, [this, sheet] { forget(sheet); });
    emit openCountChanged();
}

void SheetStack::forget(QObject* sheet)
{
    if (m_open.removeAll(sheet) == 0)
        return;
    // Without this, a sheet shown again would carry two destroyed connections.
    disconnect(sheet, &QObject::destroyed, this, nullptr);
    emit openCountChanged();
}
