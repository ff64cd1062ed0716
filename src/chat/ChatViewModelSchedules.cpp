// The chat's scheduling commands: /schedule, /schedules and /unschedule,
// over the app's one task scheduler.
#include "chat/ChatViewModel.h"

#include "automation/TaskScheduler.h"
#include "core/Text.h"

#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace {

const QString kScheduleHint =
    u"Try: daily at 8:00am, every 30 minutes, every weekday at 9am, weekly on monday at 9:00am, "
    "tomorrow at 9am, cron 0 2 * * *"_s;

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

ScheduleRequest parsed(QString prompt, QString phrase, const QDateTime& now)
{
    ScheduleRequest request{prompt.trimmed(), phrase.trimmed(), std::nullopt, {}};
    request.schedule = TaskSchedule::parse(request.phrase, now, &request.reason);
    return request;
}

// The schedule comes first ("every weekday at 9am check the build"): the
// shortest run of leading words that reads as a schedule (some forms ignore
// what follows them), with at least one word left for the prompt. A bare
// count ("every 5") takes the next word as its unit, so "every 3 fortnights
// …" is refused rather than read as every 3 minutes; a time takes an "am"
// or "pm" written apart.
ScheduleRequest scheduleFirst(const QString& text, const QDateTime& now)
{
    static const QRegularExpression blanks(u"\\s+"_s);
    const QStringList words = text.split(blanks, Qt::SkipEmptyParts);
    const auto split = [&](qsizetype count) {
        return parsed(words.mid(count).join(u' '), words.first(count).join(u' '), now);
    };
    for (qsizetype count = 1; count < words.size(); ++count) {
        ScheduleRequest request = split(count);
        if (!request.schedule)
            continue;
        const QString next = words.at(count).toLower();
        const bool bareCount = count == 2 && request.schedule->kind == TaskSchedule::Kind::interval;
        if (bareCount || next == u"am"_s || next == u"pm"_s)
            return split(count + 1);
        return request;
    }
    return parsed(QString(), text, now);
}

// A quoted prompt, then the schedule; or the prompt up to the first
// schedule word; or, when that reads as no schedule, the schedule first and
// then the prompt.
ScheduleRequest splitScheduleArgument(const QString& argument, const QDateTime& now)
{
    if (!argument.isEmpty() && (argument.front() == u'"' || argument.front() == u'\'')) {
        const qsizetype close = argument.indexOf(argument.front(), 1);
        if (close > 0)
            return parsed(argument.mid(1, close - 1), argument.mid(close + 1), now);
    }
    std::optional<ScheduleRequest> byKeyword;
    for (const QString& keyword : {u"daily"_s, u"weekly"_s, u"every"_s, u"cron"_s, u"tomorrow"_s, u"next"_s}) {
        const QRegularExpression word(u"\\b"_s + keyword + u"\\b"_s, QRegularExpression::CaseInsensitiveOption);
        const QRegularExpressionMatch match = word.match(argument);
        if (!match.hasMatch())
            continue;
        if (match.capturedStart() > 0)
            byKeyword = parsed(argument.left(match.capturedStart()), argument.mid(match.capturedStart()), now);
        break;
    }
    if (byKeyword && byKeyword->schedule)
        return *byKeyword;
    ScheduleRequest first = scheduleFirst(argument, now);
    return first.schedule || !byKeyword ? first : *byKeyword;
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
    if (argument.isEmpty()) {
        setErrorMessage(u"Usage: /schedule \"prompt\" <schedule> — for example /schedule every weekday at 9am "
                        "check the build"_s);
        return;
    }
    const QDateTime now = m_taskScheduler->now();
    const ScheduleRequest request = splitScheduleArgument(argument, now);
    if (!request.schedule) {
        QString message = u"Could not parse schedule: '"_s + request.phrase + u"'. "_s;
        if (!request.reason.isEmpty())
            message += request.reason + u' ';
        setErrorMessage(message + kScheduleHint);
        return;
    }
    if (request.prompt.isEmpty()) {
        setErrorMessage(u"Nothing to run: give the prompt in quotes, then the schedule."_s);
        return;
    }
    ScheduledTask task;
    task.id = QUuid::createUuid();
    task.name = prefixCharacters(request.prompt, 50).section(u'\n', 0, 0);
    task.prompt = request.prompt;
    task.schedule = *request.schedule;
    task.createdAt = now;
    m_taskScheduler->addTask(task);
    QString text = u"Scheduled task '"_s + task.name + u"' — "_s + task.schedule.displayText() + u'.';
    if (const std::optional<QDateTime> next = m_taskScheduler->nextRunDate(task))
        text += u" Next run: "_s + nextRunText(*next, now) + u'.';
    postNote(text + u"\n\nList tasks with /schedules; remove this one with /unschedule "_s + task.name,
             MessageRole::assistant, true);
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
    // One Markdown list item per task, so each shows on a line of its own.
    QStringList lines{u"Scheduled tasks:\n"_s};
    for (const ScheduledTask& task : tasks) {
        const std::optional<QDateTime> next = m_taskScheduler->nextRunDate(task);
        QString outcome = u"never run"_s;
        if (task.lastRunResult)
            outcome = task.lastRunResult->success ? u"last run succeeded"_s : u"last run failed"_s;
        lines.append(u"- %1 %2 — %3 · next: %4 · %5"_s.arg(task.isEnabled ? u"●"_s : u"○"_s, task.name,
                                                         task.schedule.displayText(),
                                                         next ? nextRunText(*next, now) : u"N/A"_s, outcome));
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
    const QString wanted = withoutQuotesAndSpaces(argument);
    // Every name begins with the empty text: it must not pick the first task.
    if (wanted.isEmpty()) {
        setErrorMessage(u"Usage: /unschedule <task name or id>"_s);
        return;
    }
    const std::optional<ScheduledTask> task = m_taskScheduler->findTask(wanted);
    if (!task) {
        setErrorMessage(u"No scheduled task matching '"_s + wanted + u"'. Use /schedules to list them."_s);
        return;
    }
    m_taskScheduler->removeTask(task->id);
    postNote(u"Removed scheduled task '"_s + task->name + u"'."_s, MessageRole::assistant, true);
}
