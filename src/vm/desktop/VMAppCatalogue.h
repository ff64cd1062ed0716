#pragma once

#include <QList>
#include <QString>

// One app of the workspace desktop, as the settings window and the tool
// router know it: its id (the value kept in the settings' enabled apps),
// display name, symbol and colour.
struct VMAppDescriptor {
    QString id;
    QString name;
    QString systemImage;
    QString colorHex;

    bool operator==(const VMAppDescriptor&) const = default;

    // The twelve built-in apps, in catalogue order.
    static const QList<VMAppDescriptor>& builtIn();
};
