#include "vm/bridge/DirectoryListing.h"

#include <QCollator>
#include <QRegularExpression>
#include <QStringList>
#include <QTimeZone>

#include <algorithm>

namespace {

struct Token {
    qsizetype start = 0;
    qsizetype end = 0;
};

// The first `count` blank-separated tokens of `line`, with their positions.
QList<Token> leadingTokens(const QString& line, int count)
{
    QList<Token> tokens;
    qsizetype position = 0;
    while (tokens.size() < count && position < line.size()) {
        while (position < line.size() && (line.at(position) == QLatin1Char(' ') || line.at(position) == QLatin1Char('\t')))
            ++position;
        if (position >= line.size())
            break;
        const qsizetype start = position;
        while (position < line.size() && line.at(position) != QLatin1Char(' ') && line.at(position) != QLatin1Char('\t'))
            ++position;
        tokens.append(Token{start, position});
    }
    return tokens;
}

bool isIsoDate(QStringView text)
{
    static const QRegularExpression pattern(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    return pattern.match(text).hasMatch();
}

std::optional<VMFileNode> parseLine(const QString& rawLine, const QString& folder)
{
    QString line = rawLine;
    while (line.endsWith(QLatin1Char('\r')))
        line.chop(1);
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(QLatin1String("total ")))
        return std::nullopt;

    const QList<Token> tokens = leadingTokens(line, 9);
    auto text = [&line, &tokens](int index) { return line.mid(tokens[index].start, tokens[index].end - tokens[index].start); };
    if (tokens.size() < 7)
        return std::nullopt;

    const QString mode = text(0);
    const QString owner = text(2);
    int sizeIndex = 4;
    bool device = false;
    if (text(4).endsWith(QLatin1Char(','))) {
        device = true;
        ++sizeIndex;
    }
    const int dateIndex = sizeIndex + 1;
    if (tokens.size() <= dateIndex + 1)
        return std::nullopt;
    const bool iso = isIsoDate(text(dateIndex));
    const int lastDateIndex = iso ? dateIndex + 1 : dateIndex + 2;
    if (tokens.size() <= lastDateIndex)
        return std::nullopt;
    // The name begins one blank after the last date field.
    const qsizetype nameStart = tokens[lastDateIndex].end + 1;
    if (nameStart >= line.size())
        return std::nullopt;
    QString name = line.mid(nameStart);

    const bool isDirectory = mode.startsWith(QLatin1Char('d'));
    if (mode.startsWith(QLatin1Char('l'))) {
        const qsizetype arrow = name.indexOf(QLatin1String(" -> "));
        if (arrow >= 0)
            name = name.left(arrow);
    }
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return std::nullopt;

    VMFileNode node;
    node.name = name;
    node.path = folder == QLatin1String("/") ? QLatin1Char('/') + name : folder + QLatin1Char('/') + name;
    node.isDirectory = isDirectory;
    node.permissions = mode.mid(1);
    node.owner = owner;
    if (!isDirectory && !device) {
        bool ok = false;
        const qint64 size = text(sizeIndex).toLongLong(&ok);
        if (ok)
            node.fileSize = size;
    }
    if (iso) {
        QDateTime modified = QDateTime::fromString(text(dateIndex) + QLatin1Char(' ') + text(dateIndex + 1),
                                                   QStringLiteral("yyyy-MM-dd HH:mm"));
        if (modified.isValid()) {
            modified.setTimeZone(QTimeZone::utc());
            node.modifiedAt = modified;
        }
    }
    return node;
}

} // namespace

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
    QList<VMFileNode> nodes;
    for (const QString& line : output.split(QLatin1Char('\n'))) {
        if (auto node = parseLine(line, folder))
            nodes.append(*node);
    }
    sortListing(nodes);
    return nodes;
}
