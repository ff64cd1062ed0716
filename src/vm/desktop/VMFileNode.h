#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariantList>

#include <optional>

// One node of a guest file tree or listing.
struct VMFileNode {
    QString path;  // absolute guest path
    QString name;
    bool isDirectory = false;
    std::optional<QList<VMFileNode>> children;
    std::optional<QString> permissions;  // such as rwxr-xr-x
    std::optional<QString> owner;
    std::optional<qint64> fileSize;      // bytes
    std::optional<QDateTime> modifiedAt;

    QJsonObject toJson() const;
    static std::optional<VMFileNode> fromJson(const QJsonObject& object);

    friend bool operator==(const VMFileNode&, const VMFileNode&) = default;

    // The nodes as the views read them: {path, name, isDirectory, children,
    // childrenLoaded} and, when known, fileSize and modifiedAt.
    static QVariantList toVariantList(const QList<VMFileNode>& nodes);
};
