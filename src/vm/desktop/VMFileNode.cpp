/*
 * Turns a file tree into JSON and back, and into the variant maps the views read. The three
 * conversions recurse through `children`, so one call on a root covers its whole subtree. An unset
 * optional field is left out of the JSON and stays unset when read back, which keeps "not known"
 * apart from an empty value.
 */
#include "vm/desktop/VMFileNode.h"

#include "core/IsoDate.h"
#include "core/Saturating.h"

#include <QJsonArray>

QJsonObject VMFileNode::toJson() const
{
    QJsonObject object{
        {QStringLiteral("path"), path},
        {QStringLiteral("name"), name},
        {QStringLiteral("isDirectory"), isDirectory},
    };
    // A folder known to be empty writes an empty array, one whose children are not known writes no
    // key; fromJson() tells the two apart by that.
    if (children) {
        QJsonArray list;
        for (const VMFileNode& child : *children)
            list.append(child.toJson());
        object.insert(QStringLiteral("children"), list);
    }
    if (permissions)
        object.insert(QStringLiteral("permissions"), *permissions);
    if (owner)
        object.insert(QStringLiteral("owner"), *owner);
    // Stored as a JSON double, which is exact for sizes up to 2^53 bytes.
    if (fileSize)
        object.insert(QStringLiteral("fileSize"), double(*fileSize));
    if (modifiedAt)
        object.insert(QStringLiteral("modifiedAt"), isoDateString(*modifiedAt));
    return object;
}

std::optional<VMFileNode> VMFileNode::fromJson(const QJsonObject& object)
{
    // Path and name are the two required members. Any other member that is missing or of the wrong
    // type falls back to its default or stays unset.
    if (!object.value(QStringLiteral("path")).isString() || !object.value(QStringLiteral("name")).isString())
        return std::nullopt;
    VMFileNode node;
    node.path = object.value(QStringLiteral("path")).toString();
    node.name = object.value(QStringLiteral("name")).toString();
    node.isDirectory = object.value(QStringLiteral("isDirectory")).toBool();
    if (object.value(QStringLiteral("children")).isArray()) {
        QList<VMFileNode> list;
        for (const QJsonValue& value : object.value(QStringLiteral("children")).toArray()) {
            // A child that cannot be read is dropped with its subtree while its siblings stay. An
            // array element that is no object becomes an empty object here and fails the same
            // check.
            if (auto child = fromJson(value.toObject()))
                list.append(*child);
        }
        node.children = list;
    }
    if (object.value(QStringLiteral("permissions")).isString())
        node.permissions = object.value(QStringLiteral("permissions")).toString();
    if (object.value(QStringLiteral("owner")).isString())
        node.owner = object.value(QStringLiteral("owner")).toString();
    if (object.value(QStringLiteral("fileSize")).isDouble())
        node.fileSize = saturatingInt64(object.value(QStringLiteral("fileSize")).toDouble());
    if (object.value(QStringLiteral("modifiedAt")).isString())
        node.modifiedAt = parseIsoDate(object.value(QStringLiteral("modifiedAt")).toString());
    return node;
}

QVariantList VMFileNode::toVariantList(const QList<VMFileNode>& nodes)
{
    QVariantList list;
    list.reserve(nodes.size());
    for (const VMFileNode& node : nodes) {
        // `children` is an empty list both for an empty folder and for one not yet listed;
        // `childrenLoaded` is true for the first and false for the second.
        QVariantMap entry{{QStringLiteral("path"), node.path},
                          {QStringLiteral("name"), node.name},
                          {QStringLiteral("isDirectory"), node.isDirectory},
                          {QStringLiteral("children"), node.children ? toVariantList(*node.children) : QVariantList()},
                          {QStringLiteral("childrenLoaded"), node.children.has_value()}};
        if (node.fileSize)
            entry.insert(QStringLiteral("fileSize"), *node.fileSize);
        if (node.modifiedAt)
            entry.insert(QStringLiteral("modifiedAt"), *node.modifiedAt);
        list.append(entry);
    }
    return list;
}
