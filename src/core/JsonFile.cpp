/*
 * Saves and loads JSON files, looks after the leftovers around them, and writes indented JSON text
 * directly. Saving goes through a temporary file that takes the target's name only once its
 * content has been written, flushed and synced, so a failure before that leaves the old file in
 * place. Reading sorts its failures into missing, unreadable and malformed. IndentedJsonWriter
 * appends to one buffer: beforeValue() places the comma and line break ahead of each key or value,
 * guided by a stack with one entry per open object or array.
 */
#include "core/JsonFile.h"
#include "core/IndentedJsonWriter.h"

#include <QCborValue>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>
#include <QSaveFile>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include <unistd.h>

QByteArray encodeJson(const QJsonValue& value)
{
    // QJsonObject keeps its keys sorted, so the indented form is key-sorted.
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Indented);
    // Any other kind of value would become an empty object here, which is why writeJsonFile()
    // refuses those first.
    return QJsonDocument(value.toObject()).toJson(QJsonDocument::Indented);
}

bool writeJsonFile(const QString& path, const QJsonValue& value, QString* error)
{
    if (!value.isObject() && !value.isArray()) {
        if (error)
            *error = QStringLiteral("only a JSON object or array can be written to %1").arg(path);
        return false;
    }
    return writeFileAtomically(path, encodeJson(value), error);
}

bool writeFileAtomically(const QString& path, const QByteArray& bytes, QString* error)
{
    return writeFileAtomically(
        path,
        [&bytes](QIODevice& file, QString* writeError) {
            // A short write counts as a failure too, so the number of bytes is compared, not just
            // tested for an error.
            if (file.write(bytes) == bytes.size())
                return true;
            *writeError = file.errorString();
            return false;
        },
        error);
}

bool writeFileAtomically(const QString& path, const FileContentWriter& writeContent, QString* error)
{
    const auto fail = [&](const QString& what, const QString& reason) {
        // Both texts go in with one arg() call, so a path that itself contains "%2" is not filled
        // in by mistake.
        if (error)
            *error = what.arg(path, reason);
        return false;
    };
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return fail(QStringLiteral("cannot open %1 for writing: %2"), file.errorString());
    // Only the owner reads the app's files; an existing file's wider mode
    // is narrowed too. A file system without modes (FAT) refuses, and the
    // document is still saved.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // A small document stays in QFileDevice's buffer until the flush, and
    // QSaveFile::commit() renames the temporary file even when that flush
    // failed (a full disk): so the write and the flush are checked here.
    QString writeError;
    if (!writeContent(file, &writeError) || !file.flush()) {
        // The writer's own reason comes first; the file's error stands in when the flush failed or
        // the writer gave none. It is read before cancelWriting() so that the call cannot affect
        // it.
        const QString reason = writeError.isEmpty() ? file.errorString() : writeError;
        file.cancelWriting();
        return fail(QStringLiteral("cannot write %1: %2"), reason);
    }
    // The content has to reach the disk before the rename. Otherwise a crash could leave the
    // target's name on a file whose data was never stored.
    if (::fsync(file.handle()) != 0) {
        // errno is turned into text at once, because later calls may overwrite it.
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        file.cancelWriting();
        return fail(QStringLiteral("cannot write %1: %2"), reason);
    }
    if (!file.commit())
        return fail(QStringLiteral("cannot save %1: %2"), file.errorString());
    return true;
}

// targetPattern is a regular expression for the target's file name, not a plain name. The group
// around it keeps alternatives together: "a|b" matches "a.XyZabc" and "b.XyZabc", the six letters
// being the ending a QSaveFile temporary gets.
int removeStaleWriteTemporaries(const QString& folder, const QString& targetPattern)
{
    const QRegularExpression temporary(
        QRegularExpression::anchoredPattern(QStringLiteral("(?:%1)\\.[A-Za-z]{6}").arg(targetPattern)));
    // A temporary changed within the last minute may belong to a write still under way, so it is
    // left alone.
    const QDateTime staleBefore = QDateTime::currentDateTimeUtc().addSecs(-60);
    const QDir dir(folder);
    int removed = 0;
    // The wildcard is a rough first choice that also finds names such as "notes.backup"; the
    // expression decides. Hidden files are listed because a target's name may start with a dot.
    for (const QString& name : dir.entryList({QStringLiteral("*.??????")}, QDir::Files | QDir::Hidden)) {
        if (!temporary.match(name).hasMatch())
            continue;
        const QString path = dir.filePath(name);
        if (QFileInfo(path).lastModified().toUTC() <= staleBefore && QFile::remove(path))
            ++removed;
    }
    return removed;
}

// Only works out a free name and creates nothing. For "a.json" it is
// "a.json.undecodable-20250307-140509", and if that exists the same with "-2", then "-3".
QString undecodableCopyPath(const QString& path)
{
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString copyPath = path + QStringLiteral(".undecodable-") + stamp;
    for (int n = 2; QFile::exists(copyPath); ++n)
        copyPath = path + QStringLiteral(".undecodable-%1-%2").arg(stamp).arg(n);
    return copyPath;
}

bool removeUndecodableCopies(const QString& path)
{
    const QFileInfo file(path);
    // The file name is escaped so its dot matches only a dot. The rest follows the names
    // undecodableCopyPath() makes, with the counter optional; a change to one must be made in the
    // other.
    const QRegularExpression copy(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(file.fileName()) + QStringLiteral("\\.undecodable-\\d{8}-\\d{6}(?:-\\d+)?")));
    const QDir dir = file.dir();
    bool removedAll = true;
    for (const QString& name : dir.entryList({file.fileName() + QStringLiteral(".undecodable-*")}, QDir::Files | QDir::Hidden)) {
        // A copy that cannot be removed does not stop the loop, so the others still go. With no
        // copies at all the result is true.
        if (copy.match(name).hasMatch() && !QFile::remove(dir.filePath(name)))
            removedAll = false;
    }
    return removedAll;
}

JsonReadResult readJsonFile(const QString& path)
{
    JsonReadResult result;
    QFile file(path);
    if (!file.exists()) {
        result.status = JsonReadResult::Status::missing;
        result.error = QStringLiteral("%1 does not exist").arg(path);
        return result;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        result.status = JsonReadResult::Status::unreadable;
        result.error = QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
        return result;
    }
    const QByteArray bytes = file.readAll();
    // readAll() returns what it got before an error, so this check comes ahead of parsing;
    // otherwise a file cut short by a read error would pass for malformed.
    if (file.error() != QFileDevice::NoError) {
        result.status = JsonReadResult::Status::unreadable;
        result.error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return result;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        result.status = JsonReadResult::Status::malformed;
        result.error = QStringLiteral("%1 is not valid JSON at offset %2: %3")
                           .arg(path)
                           .arg(parseError.offset)
                           .arg(parseError.errorString());
        return result;
    }
    result.status = JsonReadResult::Status::ok;
    result.value = document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
    return result;
}

// MARK: IndentedJsonWriter

IndentedJsonWriter::IndentedJsonWriter(bool escapeSlashes, qsizetype expectedBytes)
    : m_escapeSlashes(escapeSlashes)
{
    m_text.reserve(expectedBytes);
}

void IndentedJsonWriter::newLine(qsizetype depth)
{
    m_text += '\n';
    m_text.append(depth * 4, ' ');
}

// Called once ahead of each key and each value. In an array the first element gets a line break
// and the second a comma and a line break. In an object the key takes that step, and the value
// after it must follow on the same line.
void IndentedJsonWriter::beforeValue()
{
    // Cleared on use, so it covers just the one value that belongs to the key.
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    if (m_hasMembers.isEmpty())
        return;  // the document itself
    if (m_hasMembers.back())
        m_text += ',';
    m_hasMembers.back() = true;
    newLine(m_hasMembers.size());
}

// beforeValue() must run before the new entry is added: the bracket is a member of the enclosing
// container and is placed by that one's state.
void IndentedJsonWriter::open(char bracket)
{
    beforeValue();
    m_text += bracket;
    m_hasMembers.append(false);
}

void IndentedJsonWriter::close(char bracket)
{
    // Removed first, so that the bracket is indented like the line that opened the container.
    // There must be an open one, and the caller pairs the brackets.
    m_hasMembers.removeLast();
    newLine(m_hasMembers.size());
    m_text += bracket;
}

void IndentedJsonWriter::beginObject()
{
    open('{');
}

void IndentedJsonWriter::endObject()
{
    close('}');
}

void IndentedJsonWriter::beginArray()
{
    open('[');
}

void IndentedJsonWriter::endArray()
{
    close(']');
}

void IndentedJsonWriter::key(QLatin1StringView name)
{
    key(QString(name));
}

// A key has to be followed by exactly one value, which uses up m_afterKey.
void IndentedJsonWriter::key(QStringView name)
{
    beforeValue();
    appendString(name);
    m_text += ": ";
    m_afterKey = true;
}

void IndentedJsonWriter::string(QStringView text)
{
    beforeValue();
    appendString(text);
}

// Works in turns: find the longest run that needs no escaping, append it in one go, then escape
// the single character that ended it. Two such characters in a row just make an empty run between
// them.
void IndentedJsonWriter::appendString(QStringView text)
{
    static const char hex[] = "0123456789abcdef";
    const auto escapeAs = [this](char16_t u) {
        m_text += "\\u00";
        m_text += hex[u >> 4];
        m_text += hex[u & 0xf];
    };
    m_text += '"';
    const char16_t* chars = text.utf16();
    const qsizetype size = text.size();
    qsizetype at = 0;
    while (at < size) {
        // A run of characters written as they are, ASCII or not.
        qsizetype end = at;
        bool ascii = true;
        while (end < size) {
            const char16_t u = chars[end];
            if (u < 0x80) {
                if (u < 0x20 || u == u'"' || u == u'\\' || (u == u'/' && m_escapeSlashes))
                    break;
            } else if (QChar::isSurrogate(u)) {
                // A high half followed by a low half is one character and stays in the run; the
                // two increments below step over both units.
                if (!QChar::isHighSurrogate(u) || end + 1 >= size || !QChar::isLowSurrogate(chars[end + 1]))
                    break;  // a lone half is written escaped
                ascii = false;
                ++end;
            } else {
                ascii = false;
            }
            ++end;
        }
        // An ASCII character is one byte in UTF-8, so the run can be copied unit by unit into
        // space made beforehand, without a conversion.
        if (ascii) {
            const qsizetype old = m_text.size();
            m_text.resize(old + (end - at));
            char* out = m_text.data() + old;
            for (qsizetype i = at; i < end; ++i)
                *out++ = char(chars[i]);
        } else {
            m_text += QStringView(chars + at, end - at).toUtf8();
        }
        at = end;
        if (at == size)
            break;
        const char16_t u = chars[at++];
        switch (u) {
        case u'"': m_text += "\\\""; break;
        case u'\\': m_text += "\\\\"; break;
        // Reached only with m_escapeSlashes set; without it a slash never ends a run.
        case u'/': m_text += "\\/"; break;
        case u'\b': m_text += "\\b"; break;
        case u'\f': m_text += "\\f"; break;
        case u'\n': m_text += "\\n"; break;
        case u'\r': m_text += "\\r"; break;
        case u'\t': m_text += "\\t"; break;
        default:
            if (u < 0x20) {
                escapeAs(u);
            } else {
                m_text += "\\u";
                m_text += hex[u >> 12];
                m_text += hex[(u >> 8) & 0xf];
                m_text += hex[(u >> 4) & 0xf];
                m_text += hex[u & 0xf];
            }
        }
    }
    m_text += '"';
}

void IndentedJsonWriter::integer(qint64 whole)
{
    beforeValue();
    m_text += QByteArray::number(whole);
}

// 3.0 is written as "3" and 0.5 as "0.5"; infinity and NaN become null, as JSON has no number for
// them. The limit is 2 to the 53rd, up to which a double holds each whole number exactly, and it
// also keeps the cast within 64 bits.
void IndentedJsonWriter::number(double real)
{
    beforeValue();
    // As a QJsonValue of a double writes it: whole numbers that a double
    // holds exactly as integers, the others in the shortest form.
    if (!std::isfinite(real))
        m_text += "null";
    else if (std::trunc(real) == real && std::fabs(real) <= 9007199254740992.0)
        m_text += QByteArray::number(qint64(real));
    else
        m_text += QByteArray::number(real, 'g', QLocale::FloatingPointShortest);
}

void IndentedJsonWriter::boolean(bool flag)
{
    beforeValue();
    m_text += flag ? "true" : "false";
}

void IndentedJsonWriter::null()
{
    beforeValue();
    m_text += "null";
}

// Walks the value recursively through the same calls an outside caller makes, so it can be used
// for the whole document or for one member of an object being written by hand.
void IndentedJsonWriter::value(const QJsonValue& json)
{
    switch (json.type()) {
    case QJsonValue::Object: {
        const QJsonObject object = json.toObject();
        beginObject();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            key(it.key());
            value(it.value());
        }
        endObject();
        break;
    }
    case QJsonValue::Array: {
        const QJsonArray array = json.toArray();
        beginArray();
        for (const QJsonValue& element : array)
            value(element);
        endArray();
        break;
    }
    case QJsonValue::String:
        string(json.toString());
        break;
    case QJsonValue::Double: {
        // Integers keep every digit; QJsonValue tells them apart only so.
        const QCborValue stored = QCborValue::fromJsonValue(json);
        // 9007199254740993 has no double of its own and would lose its last digit in number(); as
        // an integer it is written in full.
        if (stored.isInteger())
            integer(stored.toInteger());
        else
            number(stored.toDouble());
        break;
    }
    case QJsonValue::Bool:
        boolean(json.toBool());
        break;
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        null();
        break;
    }
}

// Call it once every object and array is closed. The buffer is moved out and left empty, so the
// writer can then start another document.
QByteArray IndentedJsonWriter::take()
{
    m_text += '\n';
    return std::exchange(m_text, {});
}
