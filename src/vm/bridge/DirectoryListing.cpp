/*
 * Lists one guest folder in two halves that share a format: a script that prints NUL-terminated
 * fields, and a parser that turns them into sorted nodes. The script runs in the guest and its
 * output comes back as one string, so field order and count must change in both halves together.
 */
#include "vm/bridge/DirectoryListing.h"

#include "vm/bridge/GuestScript.h"

#include <QCollator>
#include <QStringList>
#include <QTimeZone>

#include <algorithm>

namespace {

// Must equal the number of \0 marks in the script's -printf format, or entries shift into each
// other.
constexpr int kFields = 7;

} // namespace

QString directoryListingScript()
{
    // -H follows the folder itself when it is a link, not the links in it.
    return GuestScript::withTools(
        R"(exec "$t/find" -H "$1" -mindepth 1 -maxdepth 1 -printf '%y\0%M\0%u\0%s\0%TY-%Tm-%Td\0%TH:%TM\0%f\0')");
}

// Directories compare before everything else, and names decide only within each group. Names that
// compare equal, such as "A" and "a", keep their incoming order.
void sortListing(QList<VMFileNode>& nodes)
{
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(nodes.begin(), nodes.end(), [&collator](const VMFileNode& a, const VMFileNode& b) {
        if (a.isDirectory != b.isDirectory)
            return a.isDirectory;
        return collator.compare(a.name, b.name) < 0;
    });
}

QList<VMFileNode> parseDirectoryListing(const QString& output, const QString& folder)
{
    // One complete entry splits into 8 strings, its 7 fields and an empty tail, so the strict
    // comparison below accepts index 0 (0 + 7 < 8) and stops at 7.
    const QStringList fields = output.split(QChar(0));
    QList<VMFileNode> nodes;
    // The text after the last NUL is no field.
    for (qsizetype at = 0; at + kFields < fields.size(); at += kFields) {
        const QString& type = fields.at(at);
        const QString& mode = fields.at(at + 1);
        const QString& name = fields.at(at + 6);
        // A "/" in a name would make the path built below point outside the folder's direct
        // children.
        if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QLatin1Char('/')))
            continue;
        VMFileNode node;
        node.name = name;
        // The root is special only to avoid a doubled slash: "/" and "etc" give "/etc", not
        // "//etc".
        node.path = folder == QLatin1String("/") ? QLatin1Char('/') + name : folder + QLatin1Char('/') + name;
        node.isDirectory = type == QLatin1String("d");
        // Drops the leading type letter: "drwxr-xr-x" becomes "rwxr-xr-x".
        if (mode.size() > 1)
            node.permissions = mode.mid(1);
        node.owner = fields.at(at + 2);
        const bool device = type == QLatin1String("b") || type == QLatin1String("c");
        if (!node.isDirectory && !device) {
            bool ok = false;
            const qint64 size = fields.at(at + 3).toLongLong(&ok);
            if (ok && size >= 0)
                node.fileSize = size;
        }
        // The clock digits are parsed without a zone and then labelled UTC, not converted: 14:05
        // stays 14:05.
        QDateTime modified = QDateTime::fromString(fields.at(at + 4) + QLatin1Char(' ') + fields.at(at + 5),
                                                   QStringLiteral("yyyy-MM-dd HH:mm"));
        if (modified.isValid()) {
            modified.setTimeZone(QTimeZone::utc());
            node.modifiedAt = modified;
        }
        nodes.append(node);
    }
    sortListing(nodes);
    return nodes;
}
