/*
 * Keeps two text logs in one directory, one of assumptions and one of questions the user
 * dismissed, and tells whether a new question resembles a recently dismissed one. File work and
 * cache access run as jobs on a single worker thread, under the mutex of a state object that the
 * jobs share with the store. The first job that needs the dismissals parses the lessons file into
 * a bounded cache, oldest first. After that, lookups read the cache alone, while each new
 * dismissal goes to both the cache and the file.
 */
#include "agent/CalibratorLessonsStore.h"

#include "core/HandEditedFile.h"
#include "core/IsoDate.h"
#include "core/Logging.h"
#include "core/Text.h"
#include "core/WorkerTask.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QSaveFile>
#include <QSet>

using namespace Qt::StringLiterals;

namespace {

// Each written entry begins with this separator, so splitting the lessons file yields the header
// as its first piece. The header has no "Q: " line, so parsing drops it.
const QString kLessonSeparator = u"\n---\n"_s;

// Entries are read back line by line, so a line break inside a value could start a false field or
// form a separator and cut the entry in two.
QString oneLineValue(QString text)
{
    text.replace(u'\n', u' ');
    text.replace(u'\r', u' ');
    return text.trimmed();
}

// Words of four or more characters, without "?", "," and ".".
QSet<QString> questionWords(const QString& question)
{
    QString text = question.toLower();
    text.remove(u'?');
    text.remove(u',');
    text.remove(u'.');
    QSet<QString> words;
    for (const QString& word : text.trimmed().split(u' ', Qt::SkipEmptyParts)) {
        if (characterCount(word) >= 4)
            words.insert(word);
    }
    return words;
}

// Words that shape a question without saying what it is about.
const QSet<QString>& askingWords()
{
    static const QSet<QString> words = {
        u"should"_s, u"would"_s, u"could"_s, u"shall"_s, u"which"_s, u"what"_s, u"when"_s, u"where"_s,
        u"whether"_s, u"want"_s, u"like"_s, u"prefer"_s, u"please"_s, u"rather"_s, u"this"_s, u"that"_s,
        u"these"_s, u"those"_s, u"there"_s, u"them"_s, u"then"_s, u"with"_s, u"from"_s, u"into"_s, u"your"_s,
        u"have"_s, u"does"_s, u"will"_s, u"just"_s, u"also"_s, u"confirm"_s, u"know"_s, u"okay"_s, u"need"_s,
        u"some"_s, u"about"_s, u"before"_s, u"clarify"_s, u"tell"_s, u"sure"_s, u"first"_s, u"instead"_s,
    };
    return words;
}

// Takes the set by value, so the caller's words stay whole.
QSet<QString> meaningWords(QSet<QString> words)
{
    for (const QString& word : askingWords())
        words.remove(word);
    return words;
}

// Fields may come in any order, unknown lines are skipped, and a repeated field keeps its last
// value. The number passed to mid() is the length of the prefix just matched.
std::optional<CalibratorLessonsStore::DismissedPattern> parseLessonEntry(const QString& piece)
{
    std::optional<QString> date;
    QString question;
    QString goal;
    QString assumption;
    for (const QString& rawLine : piece.split(u'\n', Qt::SkipEmptyParts)) {
        const QString line = rawLine.trimmed();
        if (line.startsWith(u"Date: "_s))
            date = line.mid(6);
        else if (line.startsWith(u"Q: "_s))
            question = line.mid(3);
        else if (line.startsWith(u"Goal: "_s))
            goal = line.mid(6);
        else if (line.startsWith(u"Assumption: "_s))
            assumption = line.mid(12);
    }
    // The question is the one required field, as matching compares nothing else.
    if (question.isEmpty())
        return std::nullopt;
    // Tries the whole-second form first, since recordDismissal writes that one. An entry whose
    // date is missing or unreadable is kept and gets the current time.
    std::optional<QDateTime> parsed = date ? parseIsoDateWholeSeconds(*date) : std::nullopt;
    if (date && !parsed)
        parsed = parseIsoDate(*date);
    return CalibratorLessonsStore::DismissedPattern{parsed.value_or(QDateTime::currentDateTimeUtc()), question, goal,
                                                    assumption};
}

} // namespace

// Jobs hold this through a shared pointer of their own. The mutex guards the cache and the loaded
// flag; the paths are set in the constructor, before a job can run.
struct CalibratorLessonsStore::State {
    QString directory;
    QString planURL;
    QString lessonsURL;
    QMutex mutex;
    QList<DismissedPattern> cache;
    bool loaded = false;

    void trim()
    {
        // New entries join at the end, so the surplus is cut from the front: three over the limit
        // drops the three oldest.
        if (cache.size() > cacheLimit)
            cache.remove(0, cache.size() - cacheLimit);
    }

    // Once per store; a failed read is not retried.
    void loadIfNeeded()
    {
        if (loaded)
            return;
        loaded = true;
        // Hand edits may leave bad bytes: the entries around them still
        // count. The file is only ever appended to, so it stays as it is.
        const HandEditedText read = readHandEditedText(lessonsURL);
        if (read.problem)
            qCWarning(lcAssistant, "CalibratorLessonsStore: %s", qUtf8Printable(*read.problem));
        const std::optional<QString> text = read.text;
        for (const QString& piece : text->split(kLessonSeparator)) {
            if (std::optional<DismissedPattern> entry = parseLessonEntry(piece))
                cache.append(std::move(*entry));
        }
        trim();
    }

    // A failed write loses this entry only; it is logged, never reported.
    void append(const QString& url, const QString& entry)
    {
        QFile existing(url);
        if (existing.exists()) {
            const QByteArray bytes = entry.toUtf8();
            // QFile buffers writes, so a full disk may show only at the flush.
            if (!existing.open(QIODevice::Append) || existing.write(bytes) != bytes.size() || !existing.flush())
                qCWarning(lcAssistant, "CalibratorLessonsStore: could not append to %s", qPrintable(url));
            return;
        }
        // The header is written only when the file is created; later entries go after what is
        // there.
        const QString header = QFileInfo(url).fileName() == u"plan.md"_s ? planHeader() : lessonsHeader();
        const QByteArray bytes = (header + entry).toUtf8();
        // QSaveFile puts the file in place at commit, so a failure before that leaves no partial
        // file, and the owner-only permissions are set before the file appears under its name.
        QSaveFile file(url);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()
            || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || !file.commit())
            qCWarning(lcAssistant, "CalibratorLessonsStore: could not write %s", qPrintable(url));
    }
};

CalibratorLessonsStore::CalibratorLessonsStore(const QString& directory) : m_state(std::make_shared<State>())
{
    m_state->directory = directory;
    m_state->planURL = QDir(directory).filePath(u"plan.md"_s);
    m_state->lessonsURL = QDir(directory).filePath(u"lessons.md"_s);
    QDir().mkpath(directory);
    // With one thread, jobs cannot overlap, so appends to a file never interleave.
    m_worker.setMaxThreadCount(1);
}

CalibratorLessonsStore::~CalibratorLessonsStore()
{
    // Lets queued writes finish before the store goes away.
    m_worker.waitForDone();
}

QString CalibratorLessonsStore::planURL() const
{
    return m_state->planURL;
}

QString CalibratorLessonsStore::lessonsURL() const
{
    return m_state->lessonsURL;
}

QString CalibratorLessonsStore::lessonsHeader()
{
    return u"# Calibrator Lessons\n\nQuestions you've dismissed via Skip & Assume. The calibrator uses these as "
           u"training signal to downgrade similar future questions.\n"_s;
}

QString CalibratorLessonsStore::planHeader()
{
    return u"# Calibrator Decisions Log\n\nEvery assumption the agent's `UncertaintyCalibrator` made on your behalf "
           u"is recorded here. Edit or delete entries freely.\n"_s;
}

QString CalibratorLessonsStore::formatAssumptionEntry(const QString& userGoal, const QString& question,
                                                      const QString& assumption,
                                                      const std::optional<QUuid>& conversationID) const
{
    // The first eight characters of a UUID without braces are its first group, so the tag looks
    // like [1A2B3C4D].
    const QString tag = conversationID
        ? u" ["_s + conversationID->toString(QUuid::WithoutBraces).toUpper().left(8) + u']'
        : QString();
    return kLessonSeparator + u"Date: "_s + isoDateStringWholeSeconds(QDateTime::currentDateTimeUtc()) + tag
        + u"\nGoal: "_s + oneLineValue(userGoal) + u"\nSuppressed Q: "_s + oneLineValue(question) + u"\nAssumption: "_s
        + oneLineValue(assumption);
}

// Writes the text as given, so it must already start with the separator, as
// formatAssumptionEntry's result does. The cache is not touched.
QCoro::Task<void> CalibratorLessonsStore::appendEntry(File file, QString text)
{
    const std::shared_ptr<State> state = m_state;
    std::function<void()> work = [state, file, text] {
        const QMutexLocker lock(&state->mutex);
        state->append(file == File::plan ? state->planURL : state->lessonsURL, text);
    };
    QCoro::Task<void> running = runOnWorker(&m_worker, std::move(work));
    co_await running;
}

QCoro::Task<void> CalibratorLessonsStore::recordDismissal(QString question, QString goal, QString assumption)
{
    const std::shared_ptr<State> state = m_state;
    // Values are flattened before they are cached, so the cache holds the same one-line text that
    // goes to the file.
    DismissedPattern entry{QDateTime::currentDateTimeUtc(), oneLineValue(question), oneLineValue(goal), oneLineValue(assumption)};
    std::function<void()> work = [state, entry] {
        const QMutexLocker lock(&state->mutex);
        // The file's older entries come first in the cache.
        state->loadIfNeeded();
        // Loading has to come before the file write below too: a later load would read this entry
        // back and cache it twice.
        state->cache.append(entry);
        state->trim();
        state->append(state->lessonsURL, kLessonSeparator + u"Date: "_s + isoDateStringWholeSeconds(entry.timestamp)
                                             + u"\nQ: "_s + entry.question + u"\nGoal: "_s + entry.goal
                                             + u"\nAssumption: "_s + entry.assumption);
    };
    QCoro::Task<void> running = runOnWorker(&m_worker, std::move(work));
    co_await running;
}

bool CalibratorLessonsStore::isSimilar(const QString& question, const QString& dismissed)
{
    const QSet<QString> asked = questionWords(question);
    const QSet<QString> before = questionWords(dismissed);
    // A question such as "Why?" leaves no words; it matches nothing, and the division below never
    // meets a zero.
    if (asked.isEmpty() || before.isEmpty())
        return false;
    // intersect() changes the set it is called on, so it works on a copy and the full set remains
    // for the last test.
    const qsizetype shared = QSet<QString>(asked).intersect(before).size();
    if (double(shared) / double(std::min(asked.size(), before.size())) < 0.6)
        return false;
    // Shared words are not enough: a dismissed "rename the file" says
    // nothing about "delete the file".
    return meaningWords(asked) == meaningWords(before);
}

QCoro::Task<bool> CalibratorLessonsStore::hasSimilarDismissal(QString question)
{
    const std::shared_ptr<State> state = m_state;
    // The job writes its answer here and the coroutine reads it only after the await, so the two
    // never touch it at once.
    auto similar = std::make_shared<bool>(false);
    std::function<void()> work = [state, question, similar] {
        const QMutexLocker lock(&state->mutex);
        state->loadIfNeeded();
        // Only the newest matchWindow entries count; with fewer cached, the search starts at 0.
        const qsizetype first = std::max<qsizetype>(0, state->cache.size() - matchWindow);
        for (qsizetype i = first; i < state->cache.size(); ++i) {
            if (isSimilar(question, state->cache[i].question)) {
                *similar = true;
                return;
            }
        }
    };
    QCoro::Task<void> running = runOnWorker(&m_worker, std::move(work));
    co_await running;
    co_return *similar;
}

// Returns the newest entries, oldest of them first. With five cached, a limit of 2 starts at index
// 3; a limit of zero or less gives an empty list, and one above the cache size gives everything.
QCoro::Task<QList<CalibratorLessonsStore::DismissedPattern>> CalibratorLessonsStore::recentDismissals(int limit)
{
    const std::shared_ptr<State> state = m_state;
    auto recent = std::make_shared<QList<DismissedPattern>>();
    std::function<void()> work = [state, limit, recent] {
        const QMutexLocker lock(&state->mutex);
        state->loadIfNeeded();
        *recent = state->cache.mid(std::max<qsizetype>(0, state->cache.size() - std::max(limit, 0)));
    };
    QCoro::Task<void> running = runOnWorker(&m_worker, std::move(work));
    co_await running;
    QList<DismissedPattern> result = *recent;
    co_return result;
}
