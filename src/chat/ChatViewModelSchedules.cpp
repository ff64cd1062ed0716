// The chat's scheduling commands: /schedule, /schedules and /unschedule,
// over the app's one task scheduler.
#include "chat/ChatViewModel.h"

#include "automation/TaskScheduler.h"
#include "core/RedactedPreview.h"
#include "core/Text.h"

#include <QLocale>
#include <QRegularExpression>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

// Shown for an argument with no readable time, as a reply: the examples
// stand in code spans, so the renderer keeps their stars.
const QString kScheduleUsage =
    u"Usage: /schedule, then what to do and when, for example:\n"
    "- `/schedule check the build every weekday at 9am`\n"
    "- `/schedule email the team at 5pm about the quarterly report`\n"
    "- `/schedule \"water the plants\" daily at 8:00am`\n"
    "- `/schedule back up my notes cron 0 2 * * *`\n\n"
    "When can be: `daily at 8am`, `every day at 9am`, `every 30 minutes`, `every monday at 9am`, "
    "`tomorrow at 9am`, `at 5pm`, `cron 0 2 * * *`."_s;

// How many tasks "/schedules" lists; the rest are counted.
constexpr qsizetype kListedTasks = 20;

struct ScheduleRequest {
    QString prompt;
    QString phrase;
    std::optional<TaskSchedule> schedule;
    QString reason;  // why the phrase was refused, when known
};

QString withoutQuotesAndSpaces(const QString& text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    const auto strip = [](QChar c) { return c == u'"' || c == u'\'' || c == u' '; };
    while (start < end && strip(text.at(start)))
        ++start;
    while (end > start && strip(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

// A time phrase found inside the argument: where it stands and the text
// the schedule reader is given for it.
struct FoundPhrase {
    qsizetype start;
    qsizetype end;
    QString phrase;
};

const QString kTime = u"\\d{1,2}(?::\\d{1,2})?(?:\\s*[ap]m)?(?![\\w:])"_s;
const QString kWeekday = u"(?:monday|tuesday|wednesday|thursday|friday|saturday|sunday)"_s;

QRegularExpression phraseForm(const QString& pattern)
{
    return QRegularExpression(u"\\b"_s + pattern, QRegularExpression::CaseInsensitiveOption);
}

// The forms that begin with a schedule word; "at 9am tomorrow" is read
// as "tomorrow at 9am".
QList<FoundPhrase> keywordPhrases(const QString& text)
{
    static const QList<QRegularExpression> forms{
        phraseForm(u"cron\\s+\"[^\"]*\""_s),
        phraseForm(u"cron\\s+'[^']*'"_s),
        phraseForm(u"cron(?:\\s+[0-9*,/-]+){5}(?!\\S)"_s),
        phraseForm(u"(?:every\\s+day|daily)\\s+(?:at\\s+)?"_s + kTime),
        phraseForm(u"every\\s+weekdays?\\s+at\\s+"_s + kTime),
        phraseForm(u"(?:weekly\\s+on|every)\\s+"_s + kWeekday + u"\\s+at\\s+"_s + kTime),
        phraseForm(u"every\\s+\\d+(?:\\.\\d+)?(?:\\s+[a-z]+)?\\b"_s),
        phraseForm(u"every\\s+(?:minute|hour|day|week)\\b"_s),
        phraseForm(u"(?:tomorrow|today|(?:on\\s+)?(?:next\\s+)?"_s + kWeekday + u")\\s+at\\s+"_s + kTime),
    };
    static const QRegularExpression atThenTomorrow = phraseForm(u"at\\s+("_s + kTime + u")\\s+tomorrow\\b"_s);
    QList<FoundPhrase> found;
    for (const QRegularExpression& form : forms) {
        for (auto it = form.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            found.append({match.capturedStart(), match.capturedEnd(), match.captured()});
        }
    }
    for (auto it = atThenTomorrow.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        found.append({match.capturedStart(), match.capturedEnd(), u"tomorrow at "_s + match.captured(1)});
    }
    // The first in the text wins; at one place, the longest.
    std::sort(found.begin(), found.end(), [](const FoundPhrase& a, const FoundPhrase& b) {
        return a.start != b.start ? a.start < b.start : a.end > b.end;
    });
    return found;
}

// "at 5pm" alone: a time with am, pm or minutes before a bare number, so
// "look at 3 files at 5pm" is read at 5pm.
QList<FoundPhrase> bareTimePhrases(const QString& text)
{
    static const QRegularExpression form = phraseForm(u"at\\s+("_s + kTime + u")"_s);
    QList<FoundPhrase> plain;
    QList<FoundPhrase> marked;
    for (auto it = form.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const QString time = match.captured(1).toLower();
        const bool isMarked = time.contains(u':') || time.endsWith(u"am"_s) || time.endsWith(u"pm"_s);
        (isMarked ? marked : plain).append({match.capturedStart(), match.capturedEnd(), match.captured()});
    }
    return marked + plain;
}

// The argument without the phrase, joined where it stood.
QString promptAround(const QString& text, const FoundPhrase& phrase)
{
    static const QRegularExpression looseEnds(u"^[\\s,;:]+|[\\s,;:]+$"_s);
    QString before = text.left(phrase.start).trimmed();
    QString after = text.mid(phrase.end).trimmed();
    const QString joined = before.isEmpty() || after.isEmpty() ? before + after : before + u' ' + after;
    return QString(joined).remove(looseEnds);
}

// "9 am" reads as "9am": the weekly form takes the time's first word.
QString joinedTimeMarks(const QString& phrase)
{
    static const QRegularExpression spacedMark(u"(\\d)\\s+([ap]m)\\b"_s, QRegularExpression::CaseInsensitiveOption);
    return QString(phrase).replace(spacedMark, u"\\1\\2"_s);
}

// A quoted prompt, then the schedule; else the first time phrase in the
// text, the prompt being all the words around it.
ScheduleRequest splitScheduleArgument(const QString& argument, const QDateTime& now)
{
    ScheduleRequest request;
    if (!argument.isEmpty() && (argument.front() == u'"' || argument.front() == u'\'')) {
        const qsizetype close = argument.indexOf(argument.front(), 1);
        if (close > 0) {
            request.prompt = argument.mid(1, close - 1).trimmed();
            request.phrase = argument.mid(close + 1).trimmed();
            request.schedule = TaskSchedule::parse(joinedTimeMarks(request.phrase), now, &request.reason);
            return request;
        }
    }
    std::optional<ScheduleRequest> refused;
    for (const QList<FoundPhrase>& candidates : {keywordPhrases(argument), bareTimePhrases(argument)}) {
        for (const FoundPhrase& found : candidates) {
            QString reason;
            const std::optional<TaskSchedule> schedule = TaskSchedule::parse(joinedTimeMarks(found.phrase), now, &reason);
            if (schedule)
                return ScheduleRequest{promptAround(argument, found), found.phrase.trimmed(), schedule, {}};
            if (!refused)
                refused = ScheduleRequest{QString(), found.phrase.trimmed(), std::nullopt, reason};
        }
    }
    return refused ? *refused : ScheduleRequest{QString(), argument, std::nullopt, {}};
}

// "in 5 min", "in 3 hr", "in 2 days"; "now" for a time already due.
QString nextRunText(const QDateTime& next, const QDateTime& now)
{
    const qint64 seconds = now.secsTo(next);
    if (seconds < 60)
        return u"now"_s;
    if (seconds < 3600)
        return u"in %1 min"_s.arg(seconds / 60);
    if (seconds < 86400)
        return u"in %1 hr"_s.arg(seconds / 3600);
    const qint64 days = seconds / 86400;
    return days == 1 ? u"in 1 day"_s : u"in %1 days"_s.arg(days);
}

// The next run as the person reads it; a cron that no date matches says so.
QString nextRunWord(const ScheduledTask& task, const std::optional<QDateTime>& next, const QDateTime& now)
{
    if (next)
        return nextRunText(*next, now);
    if (task.isEnabled && task.schedule.kind == TaskSchedule::Kind::recurring && !task.schedule.cron.canEverMatch())
        return u"never (no date matches)"_s;
    return u"N/A"_s;
}

} // namespace

void ChatViewModel::setTaskScheduler(TaskScheduler* scheduler)
{
    m_taskScheduler = scheduler;
}

void ChatViewModel::scheduleCommand(const QString& argument)
{
    setErrorMessage(std::nullopt);
    if (!m_taskScheduler) {
        setErrorMessage(u"Task scheduler is not available."_s);
        return;
    }
    // What cannot be read is answered in the chat: nothing failed.
    const auto reply = [this](const QString& text) { postNote(text, MessageRole::assistant, true); };
    if (argument.isEmpty()) {
        reply(kScheduleUsage);
        return;
    }
    const QDateTime now = m_taskScheduler->now();
    const ScheduleRequest request = splitScheduleArgument(argument, now);
    if (!request.schedule) {
        QString message = u"Could not parse schedule: '"_s + request.phrase + u"'."_s;
        if (!request.reason.isEmpty())
            message += u' ' + request.reason;
        reply(message + u"\n\n"_s + kScheduleUsage);
        return;
    }
    if (request.prompt.isEmpty()) {
        reply(u"Nothing to run: say what to do as well as when, for example "
              "`/schedule water the plants daily at 8am`."_s);
        return;
    }
    ScheduledTask task;
    task.id = QUuid::createUuid();
    task.name = RedactedPreview::prefix(request.prompt, 50).section(u'\n', 0, 0);
    task.prompt = request.prompt;
    task.schedule = *request.schedule;
    task.createdAt = now;
    m_taskScheduler->addTask(task);
    const std::optional<QDateTime> next = m_taskScheduler->nextRunDate(task);
    const QString text = u"Scheduled task '"_s + task.name + u"' — "_s + task.schedule.displayText()
        + u". Next run: "_s + nextRunWord(task, next, now) + u'.';
    reply(text + u"\n\nList tasks with /schedules; remove this one with /unschedule "_s + task.name);
}

void ChatViewModel::schedulesCommand()
{
    setErrorMessage(std::nullopt);
    if (!m_taskScheduler) {
        setErrorMessage(u"Task scheduler is not available."_s);
        return;
    }
    const QList<ScheduledTask>& tasks = m_taskScheduler->tasks();
    if (tasks.isEmpty()) {
        postNote(u"No scheduled tasks. Use /schedule to create one."_s, MessageRole::assistant, true);
        return;
    }
    const QDateTime now = m_taskScheduler->now();
    // One Markdown list item per task, so each shows on a line of its own;
    // a screenful, so the list answers at once however many there are.
    QStringList lines{u"Scheduled tasks:\n"_s};
    const qsizetype listed = std::min(tasks.size(), kListedTasks);
    for (qsizetype i = 0; i < listed; ++i) {
        const ScheduledTask& task = tasks[i];
        QString outcome = u"never run"_s;
        if (task.lastRunResult && task.lastRunResult->interrupted)
            outcome = u"last run interrupted"_s;
        else if (task.lastRunResult)
            outcome = task.lastRunResult->success ? u"last run succeeded"_s : u"last run failed"_s;
        lines.append(u"- %1 %2 — %3 · next: %4 · %5"_s.arg(
            task.isEnabled ? u"●"_s : u"○"_s, task.name, task.schedule.displayText(),
            nextRunWord(task, m_taskScheduler->nextRunDate(task), now), outcome));
    }
    if (tasks.size() > listed) {
        const QLocale locale;
        lines.append(u"\n… and %1 more (%2 tasks in all)."_s.arg(locale.toString(tasks.size() - listed),
                                                                  locale.toString(tasks.size())));
    }
    postNote(lines.join(u'\n'), MessageRole::assistant, true);
}

void ChatViewModel::unscheduleCommand(const QString& argument)
{
    setErrorMessage(std::nullopt);
    if (!m_taskScheduler) {
        setErrorMessage(u"Task scheduler is not available."_s);
        return;
    }
    // As with /schedule, what names no task is answered in the chat.
    const auto reply = [this](const QString& text) { postNote(text, MessageRole::assistant, true); };
    const QString wanted = withoutQuotesAndSpaces(argument);
    // Every name begins with the empty text: it must not pick the first task.
    if (wanted.isEmpty()) {
        reply(u"Usage: /unschedule, then the task's name or id, as /schedules lists them."_s);
        return;
    }
    const std::optional<ScheduledTask> task = m_taskScheduler->findTask(wanted);
    if (!task) {
        reply(u"No scheduled task matching '"_s + wanted + u"'. Use /schedules to list them."_s);
        return;
    }
    m_taskScheduler->removeTask(task->id);
    postNote(u"Removed scheduled task '"_s + task->name + u"'."_s, MessageRole::assistant, true);
}
