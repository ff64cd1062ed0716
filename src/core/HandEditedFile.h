#pragma once

#include "core/Text.h"

#include <QFile>
#include <QFileInfo>
#include <QString>

#include <optional>

// A text file people may edit by hand (the profile's soul and memories,
// the lessons files) as far as it reads. One bad byte must not make the
// whole file read as empty: that empty text, written back, would be all
// that is left of it.
struct HandEditedText {
    // "" for a missing or unreadable file; U+FFFD for each bad byte.
    QString text;
    // Why the file did not read whole, for the log and the person; nothing
    // for a file that read whole or is absent. A store leaves a file with a
    // problem as it is.
    std::optional<QString> problem;
};

inline HandEditedText readHandEditedText(const QString& path)
{
    QFile file(path);
    if (!file.exists())
        return {};
    const QString name = QFileInfo(path).fileName();
    const auto unreadable = [&] {
        return HandEditedText{
            QString(), QStringLiteral("%1 cannot be read (%2); the app leaves it as it is.").arg(name, file.errorString())};
    };
    if (!file.open(QIODevice::ReadOnly))
        return unreadable();
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return unreadable();
    if (std::optional<QString> text = decodeUtf8Strictly(bytes))
        return {std::move(*text), std::nullopt};
    return {QString::fromUtf8(bytes),
            QStringLiteral("%1 is not valid UTF-8 text: it is read with \uFFFD in place of its bad bytes, and the app "
                           "leaves it as it is.").arg(name)};
}
