#pragma once

#include <QList>
#include <QString>

// One action of a custom HTTP tool; it becomes the tool
// "custom__" + manifest id + "__" + action name.
struct CustomToolAction {
    QString name;

    bool operator==(const CustomToolAction&) const = default;
};

// An installed custom HTTP tool: one service of the user's and its actions.
struct CustomToolManifest {
    QString id;
    QString name;
    QString description;
    QList<CustomToolAction> tools;

    bool operator==(const CustomToolManifest&) const = default;
};
