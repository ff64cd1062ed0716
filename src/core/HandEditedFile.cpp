/*
 * Reads a file whole and decodes it strictly, falling back to a lossy decoding that is returned
 * together with its problem.
 */
#include "core/HandEditedFile.h"

#include "core/Text.h"

#include <QFile>
#include <QFileInfo>

using namespace Qt::Literals::StringLiterals;

HandEditedText readHandEditedText(const QString& path)
{
    QFile file(path);
    if (!file.exists())
        return {};
    const QString name = QFileInfo(path).fileName();
    // Captures by reference, so errorString() tells of the open or read that just failed.
    const auto unreadable = [&] {
        return HandEditedText{QString(), u"%1 cannot be read (%2); the app leaves it as it is."_s.arg(name, file.errorString())};
    };
    if (!file.open(QIODevice::ReadOnly))
        return unreadable();
    const QByteArray bytes = file.readAll();
    // readAll() has no error result of its own; without this check a cut-off text could pass as
    // whole.
    if (file.error() != QFileDevice::NoError)
        return unreadable();
    if (std::optional<QString> text = decodeUtf8Strictly(bytes))
        return {std::move(*text), std::nullopt};
    return {QString::fromUtf8(bytes),
            u"%1 is not valid UTF-8 text: it is read with \uFFFD in place of its bad bytes, and the app leaves it as "
            u"it is."_s.arg(name)};
}
