#pragma once

#include "vm/desktop/VMSession.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

enum class VMAppCategory { system, productivity, development, communication, utility };
QString toString(VMAppCategory category);
std::optional<VMAppCategory> vmAppCategoryFromString(QStringView text);

// One app of the workspace desktop: its id (windows, activity entries and
// the settings' enabled apps refer to it), look and the frame a new window
// of it opens at. `isInstalled` of a catalogue row is true; the app store's
// install state decides what the desktop offers (VMAppStore::allApps).
struct VMAppDescriptor {
    QString id;
    QString name;
    QString systemImage;
    QString colorHex;
    VMAppCategory category = VMAppCategory::utility;
    bool isBuiltIn = false;
    bool isInstalled = false;
    VMWindowFrame defaultWindowSize;

    bool operator==(const VMAppDescriptor&) const = default;

    QJsonObject toJson() const;
    static VMAppDescriptor fromJson(const QJsonValue& json);

    // The twelve built-in apps, in catalogue order.
    static const QList<VMAppDescriptor>& builtIn();
    // The catalogue row with exactly this id.
    static std::optional<VMAppDescriptor> builtIn(const QString& id);
};
