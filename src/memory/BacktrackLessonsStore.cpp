/*
 * Keeps lessons in a list and as lines of a Markdown file. The constructor parses the file once;
 * afterwards recordLesson() extends the list, signals, and hands one line to appendLine(), without
 * reading the file again. The line written there has to match what load() parses: "- ", a
 * 16-character date, the category in brackets, then the body. The length limit applies to the list
 * alone, so the file may hold more.
 */
#include "memory/BacktrackLessonsStore.h"

#include "core/HandEditedFile.h"
#include "core/JsonFile.h"
#include "core/Logging.h"
#include "core/Text.h"

#include <QDir>
#include <QFile>
#include <QLocale>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kLessonDateFormat = u"yyyy-MM-dd HH:mm"_s;

} // namespace

BacktrackLessonsStore::BacktrackLessonsStore(const QString& directory, QObject* parent)
    : QObject(parent), m_fileURL(directory + u"/lessons.md"_s)
{
    QDir().mkpath(directory);
    load();
}

QString BacktrackLessonsStore::fileTemplate()
{
    return u"# Failure Lessons\n\nThis file accumulates rules-of-thumb the agent learned from its own failures.\n"
           u"Edit or delete entries freely.\n\n## Lessons\n"_s;
}

void BacktrackLessonsStore::load()
{
    // Hand edits may leave bad bytes: the lessons around them still count.
    // The file is only ever appended to, so it stays as it is.
    const HandEditedText read = readHandEditedText(m_fileURL);
    if (read.problem)
        qCWarning(lcMemory, "BacktrackLessonsStore: %s", qUtf8Printable(*read.problem));
    const std::optional<QString> text = read.text;
    const QDateTime loadedAt = QDateTime::currentDateTime();
    bool inSection = false;
    for (const QString& raw : text->split(u'\n')) {
        const QString line = trimmedSpacesAndTabs(raw).toString();
        if (line.startsWith(u"## Lessons"_s)) {
            inSection = true;
            continue;
        }
        if (!inSection || !line.startsWith(u"- "_s))
            continue;
        const QString rest = line.mid(2);
        // 16 characters of date plus "[" and "]" make 18, the shortest entry that can parse.
        if (rest.size() < 18)
            continue;
        const QString dateText = rest.left(16);
        const QString tail = trimmedSpacesAndTabs(rest.mid(16)).toString();
        const qsizetype close = tail.indexOf(u']');
        if (!tail.startsWith(u'[') || close < 0)
            continue;
        QDateTime date = QLocale::c().toDateTime(dateText, kLessonDateFormat);
        // A mistyped date does not cost the lesson; it gets the time of loading instead.
        if (!date.isValid())
            date = loadedAt;
        // For "[build] Clean first" close is 6, so the category is the 5 characters "build" and
        // the body "Clean first". Ids are made anew on each load and must not be stored as lasting
        // references.
        m_lessons.append(Lesson{QUuid::createUuid(), date, tail.mid(1, close - 1),
                                trimmedSpacesAndTabs(tail.mid(close + 1)).toString()});
    }
    // Entries run oldest first, so the front goes: of 520 lessons the first 20 are dropped.
    if (m_lessons.size() > kLessonLimit)
        m_lessons.remove(0, m_lessons.size() - kLessonLimit);
}

void BacktrackLessonsStore::recordLesson(const QString& category, const QString& body)
{
    const QString trimmed = body.trimmed();
    if (trimmed.isEmpty())
        return;
    const Lesson lesson{QUuid::createUuid(), QDateTime::currentDateTime(), category, trimmed};
    m_lessons.append(lesson);
    if (m_lessons.size() > kLessonLimit)
        m_lessons.remove(0, m_lessons.size() - kLessonLimit);
    // Listeners hear of the lesson before it is written, and it stays in the list even if the
    // write fails.
    emit lessonsChanged();
    QString flat = trimmed;
    // load() splits at line breaks, so the body must fit on one line in the file. The list keeps
    // the breaks until the next load.
    flat.replace(u'\n', u' ').replace(u'\r', u' ');
    appendLine(u"- "_s + QLocale::c().toString(lesson.date, kLessonDateFormat) + u" ["_s + category + u"] "_s
               + trimmedSpacesAndTabs(flat).toString() + u'\n');
}

void BacktrackLessonsStore::appendLine(const QString& line)
{
    if (!QFile::exists(m_fileURL)) {
        QString error;
        // The template ends with the "## Lessons" heading, so the first line lands inside the
        // section load() looks for.
        if (!writeFileAtomically(m_fileURL, (fileTemplate() + line).toUtf8(), &error))
            qCCritical(lcStorage, "BacktrackLessonsStore.seed failed: %s", qUtf8Printable(error));
        return;
    }
    QFile file(m_fileURL);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        qCCritical(lcStorage, "BacktrackLessonsStore.append failed: %s", qUtf8Printable(file.errorString()));
        return;
    }
    const QByteArray bytes = line.toUtf8();
    // Flushing here brings errors of the buffered write to light while they can still be logged.
    if (file.write(bytes) != bytes.size() || !file.flush())
        qCCritical(lcStorage, "BacktrackLessonsStore.append failed: %s", qUtf8Printable(file.errorString()));
}
