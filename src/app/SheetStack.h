#pragma once

#include <QObject>
#include <QPointer>
#include <QList>
#include <QtQml/qqmlregistration.h>

// Which sheets are open over a sheet. Qt Quick (6.4) drops every wheel
// event meant for a modal popup opened over another modal popup, so the
// sheets shown over the settings sheet report here and the settings sheet
// stops being modal while one is open; the open sheet's own modality still
// keeps clicks and shortcuts from the window behind.
class SheetStack : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(int openCount READ openCount NOTIFY openCountChanged)

public:
    using QObject::QObject;

    int openCount() const { return int(m_open.size()); }
    // A sheet shown or hidden; one destroyed while shown leaves by itself.
    Q_INVOKABLE void setShown(QObject* sheet, bool shown);

signals:
    void openCountChanged();

private:
    void forget(QObject* sheet);

    QList<QObject*> m_open;
};
