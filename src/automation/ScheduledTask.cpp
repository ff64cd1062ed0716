/*
 * Turns scheduled tasks into JSON objects and back, and words the length of a run. Writing leaves
 * out optional values that are not set. Reading goes through a small reader that keeps the first
 * error and answers later reads with default values, so a group of fields is read straight through
 * and checked once at the end. Each nested object gets a reader of its own, whose error is handed
 * to the outer one and gains its context: "task: schedule: "hour" is 99, not from 0 to 23". One
 * error anywhere refuses the whole task.
 */
#include "automation/ScheduledTask.h"

#include "core/Saturating.h"
#include "core/UuidText.h"

#include <QRegularExpression>

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

// Dates are stored in UTC to the whole second: "2026-12-15T09:00:00Z".
QString scheduledDateText(const QDateTime& date)
{
    // The "Z" is literal text in the pattern, so the date must be turned to UTC first.
    // Milliseconds are dropped: 09:00:00.750 is written as 09:00:00.
    return date.toUTC().toString(u"yyyy-MM-dd'T'HH:mm:ss'Z'"_s);
}

// Reads one object's fields, remembering the first error met.
class ScheduledTaskReader {
public:
    ScheduledTaskReader(const QJsonObject& object, QString context) : m_object(object), m_context(std::move(context)) {}

    // Values handed out after a failure are mere defaults, so a caller must ask this before it
    // uses what it read.
    bool failed() const { return !m_error.isEmpty(); }
    const QString& error() const { return m_error; }

    QJsonValue required(const QString& key)
    {
        const QJsonValue value = m_object.value(key);
        // A null counts as missing. The value is returned all the same, and the typed readers
        // below turn it into an empty text, false or 0.
        if (value.isUndefined() || value.isNull())
            fail(u"missing \"%1\""_s.arg(key));
        return value;
    }

    QString text(const QString& key)
    {
        const QJsonValue value = required(key);
        // The type is checked only while there is no error; a missing key has been reported by
        // then and needs no second reason.
        if (!failed() && !value.isString())
            fail(u"\"%1\" is not a text"_s.arg(key));
        return value.toString();
    }

    bool boolean(const QString& key)
    {
        const QJsonValue value = required(key);
        if (!failed() && !value.isBool())
            fail(u"\"%1\" is not true or false"_s.arg(key));
        return value.toBool();
    }

    double number(const QString& key)
    {
        const QJsonValue value = required(key);
        if (!failed() && !value.isDouble())
            fail(u"\"%1\" is not a number"_s.arg(key));
        return value.toDouble();
    }

    int integer(const QString& key)
    {
        const std::optional<int> value = exactInteger<int>(number(key));
        if (!failed() && !value)
            fail(u"\"%1\" is not a whole number"_s.arg(key));
        // Whenever `value` is empty an error has been set, so testing for failure first keeps the
        // empty optional from being read. It also means that a good number read after an earlier
        // error comes back as 0.
        return failed() ? 0 : *value;
    }

    // A whole number from `lowest` to `highest`: an hour of 99 would make a
    // task that is listed as enabled and never falls due.
    int integerFrom(const QString& key, int lowest, int highest)
    {
        const int value = integer(key);
        // A number out of range is still returned; only the error tells the caller to discard it.
        if (!failed() && (value < lowest || value > highest))
            fail(u"\"%1\" is %2, not from %3 to %4"_s.arg(key).arg(value).arg(lowest).arg(highest));
        return value;
    }

    QDateTime date(const QString& key)
    {
        return dateFrom(key, required(key));
    }

    std::optional<QDateTime> optionalDate(const QString& key)
    {
        const QJsonValue value = m_object.value(key);
        // Absent and null both mean "no date" and are no error, while a value of another form is
        // refused as in a required field.
        if (value.isUndefined() || value.isNull())
            return std::nullopt;
        return dateFrom(key, value);
    }

    std::optional<double> optionalNumber(const QString& key)
    {
        const QJsonValue value = m_object.value(key);
        if (value.isUndefined() || value.isNull())
            return std::nullopt;
        if (!value.isDouble())
            fail(u"\"%1\" is not a number"_s.arg(key));
        // For a value of the wrong type this is 0, not an empty optional; the error set above is
        // what marks it as unusable.
        return value.toDouble();
    }

    QJsonObject object(const QString& key)
    {
        const QJsonValue value = required(key);
        if (!failed() && !value.isObject())
            fail(u"\"%1\" is not an object"_s.arg(key));
        return value.toObject();
    }

    void fail(const QString& reason)
    {
        // The first error wins, since later ones may merely follow from it. The context and colon
        // keep the stored text from being empty, which failed() relies on.
        if (m_error.isEmpty())
            m_error = m_context + u": "_s + reason;
    }

private:
    QDateTime dateFrom(const QString& key, const QJsonValue& value)
    {
        // The form is tested before parsing because Qt's ISO reader also takes a date alone or a
        // time without a zone, which it would read as local time. "2026-12-15T10:00:00+01:00"
        // passes and becomes 09:00 UTC.
        static const QRegularExpression form(
            u"^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(Z|[+-]\\d{2}:\\d{2})$"_s);
        const QString text = value.toString();
        QDateTime date;
        if (value.isString() && form.match(text).hasMatch())
            date = QDateTime::fromString(text, Qt::ISODate);
        // Also catches texts of the right form that name no real date, such as the 30th of
        // February.
        if (!date.isValid()) {
            fail(u"\"%1\" is not a date"_s.arg(key));
            return {};
        }
        return date.toUTC();
    }

    // Kept by value: some callers pass a temporary object that is gone once the constructor
    // returns.
    QJsonObject m_object;
    QString m_context;
    QString m_error;
};

// Each kind becomes an object with a single key that names it, which is how scheduleFromJson tells
// the kinds apart. A daily run at 9:30 gives {"daily": {"hour": 9, "minute": 30}}.
QJsonObject scheduleToJson(const TaskSchedule& schedule)
{
    switch (schedule.kind) {
    case TaskSchedule::Kind::once:
        return {{u"once"_s, QJsonObject{{u"at"_s, scheduledDateText(schedule.at)}}}};
    case TaskSchedule::Kind::recurring: {
        const CronExpression& cron = schedule.cron;
        const QJsonObject fields{{u"minute"_s, cron.minute},
                                 {u"hour"_s, cron.hour},
                                 {u"dayOfMonth"_s, cron.dayOfMonth},
                                 {u"month"_s, cron.month},
                                 {u"dayOfWeek"_s, cron.dayOfWeek}};
        // The fields sit one level deeper, under "_0", and the reading side expects them there.
        return {{u"recurring"_s, QJsonObject{{u"_0"_s, fields}}}};
    }
    case TaskSchedule::Kind::interval:
        return {{u"interval"_s, QJsonObject{{u"seconds"_s, schedule.seconds}}}};
    case TaskSchedule::Kind::daily:
        return {{u"daily"_s, QJsonObject{{u"hour"_s, schedule.hour}, {u"minute"_s, schedule.minute}}}};
    case TaskSchedule::Kind::weekly:
        return {{u"weekly"_s, QJsonObject{{u"dayOfWeek"_s, schedule.dayOfWeek},
                                          {u"hour"_s, schedule.hour},
                                          {u"minute"_s, schedule.minute}}}};
    }
    // Reached only by a kind outside the five above. An empty object would be refused on reading,
    // as it holds none of the known keys.
    return {};
}

std::optional<TaskSchedule> scheduleFromJson(const QJsonObject& object, ScheduledTaskReader& outer)
{
    // These names must stay the same as the keys scheduleToJson writes.
    static const QStringList cases{u"once"_s, u"recurring"_s, u"interval"_s, u"daily"_s, u"weekly"_s};
    QString found;
    int count = 0;
    for (const QString& key : cases) {
        if (object.contains(key)) {
            found = key;
            ++count;
        }
    }
    // Two known keys, such as "once" with "daily", are refused like none at all, since either
    // could be meant. Keys outside the list are not counted.
    if (count != 1) {
        outer.fail(u"Invalid number of keys found, expected one."_s);
        return std::nullopt;
    }
    const QJsonValue inner = object.value(found);
    if (!inner.isObject()) {
        outer.fail(u"\"%1\" is not an object"_s.arg(found));
        return std::nullopt;
    }
    ScheduledTaskReader reader(inner.toObject(), u"schedule"_s);
    TaskSchedule schedule;
    if (found == u"once") {
        schedule = TaskSchedule::onceAt(reader.date(u"at"_s));
    } else if (found == u"recurring") {
        // If "_0" is missing, this reader gets an empty object and fails as well, but the outer
        // reader already holds its own error and keeps that one.
        ScheduledTaskReader cron(reader.object(u"_0"_s), u"cron"_s);
        schedule = TaskSchedule::recurring(CronExpression{cron.text(u"minute"_s), cron.text(u"hour"_s),
                                                          cron.text(u"dayOfMonth"_s), cron.text(u"month"_s),
                                                          cron.text(u"dayOfWeek"_s)});
        // Missing fields are reported before the joined text is parsed. Parsing also refuses a
        // field that is empty or holds a space: an hour of "1 2" makes six pieces instead of five.
        if (cron.failed()) {
            reader.fail(cron.error());
        } else if (!CronExpression::parse(schedule.cron.text())) {
            // A field out of its range ("99" hours): no phrase makes one. A
            // cron whose dates never come ("0 0 31 2 *") is kept, as when it
            // was scheduled, and listed as never running.
            reader.fail(u"\"%1\" is not a cron schedule"_s.arg(schedule.cron.text()));
        }
    } else if (found == u"interval") {
        // Held to what a phrase may give: a nought, negative or endless
        // interval would fall due at every check or never.
        const double seconds = reader.number(u"seconds"_s);
        if (!reader.failed() && !TaskSchedule::isAllowedInterval(seconds))
            reader.fail(u"\"seconds\" is not an interval from 60 seconds to 100 years"_s);
        schedule = TaskSchedule::interval(seconds);
    } else if (found == u"daily") {
        // Read in a statement of its own: C++ leaves the order of arguments open, and with both
        // reads in the call, which error came first could vary.
        const int hour = reader.integerFrom(u"hour"_s, 0, 23);
        schedule = TaskSchedule::daily(hour, reader.integerFrom(u"minute"_s, 0, 59));
    } else {
        // 1 is Sunday, 7 Saturday.
        const int day = reader.integerFrom(u"dayOfWeek"_s, 1, 7);
        const int hour = reader.integerFrom(u"hour"_s, 0, 23);
        schedule = TaskSchedule::weekly(day, hour, reader.integerFrom(u"minute"_s, 0, 59));
    }
    // One check serves all five kinds; a schedule built above from default values is discarded
    // here.
    if (reader.failed()) {
        outer.fail(reader.error());
        return std::nullopt;
    }
    return schedule;
}

QJsonObject resultToJson(const ScheduledTaskResult& result)
{
    QJsonObject object{{u"completedAt"_s, scheduledDateText(result.completedAt)},
                       {u"startedAt"_s, scheduledDateText(result.startedAt)},
                       {u"success"_s, result.success},
                       {u"summary"_s, result.summary}};
    if (result.costUSD)
        object.insert(u"costUSD"_s, *result.costUSD);
    // Written only when nothing ran, so older readers see the same keys.
    if (!result.ran)
        object.insert(u"ran"_s, false);
    // Left out when false, because an absent key reads back as false.
    if (result.interrupted)
        object.insert(u"interrupted"_s, true);
    return object;
}

std::optional<ScheduledTaskResult> resultFromJson(const QJsonValue& value, ScheduledTaskReader& outer)
{
    // No result is a normal state, not an error: resultToJson is called only for a task that has
    // one.
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isObject()) {
        outer.fail(u"\"lastRunResult\" is not an object"_s);
        return std::nullopt;
    }
    const QJsonObject object = value.toObject();
    ScheduledTaskReader reader(object, u"lastRunResult"_s);
    ScheduledTaskResult result;
    result.completedAt = reader.date(u"completedAt"_s);
    result.startedAt = reader.date(u"startedAt"_s);
    result.success = reader.boolean(u"success"_s);
    result.summary = reader.text(u"summary"_s);
    result.costUSD = reader.optionalNumber(u"costUSD"_s);
    // Unlike the required fields, an absent "ran" or one of another type is no error and leaves
    // the value the struct starts with.
    const QJsonValue ran = object.value(u"ran"_s);
    if (ran.isBool())
        result.ran = ran.toBool();
    result.interrupted = object.value(u"interrupted"_s).toBool();
    // The result is returned even after an error, partly filled; the caller has to look at its own
    // reader to know.
    if (reader.failed())
        outer.fail(reader.error());
    return result;
}

}  // namespace

// Shows at most two units and picks them by length: 12.4 seconds give "12s", 90.4 give "1m 30s"
// and 3725 give "1h 2m".
QString ScheduledTaskResult::durationText() const
{
    const double d = static_cast<double>(startedAt.msecsTo(completedAt)) / 1000.0;
    if (d < 60)
        return u"%1s"_s.arg(std::round(d), 0, 'f', 0);
    if (d < 3600) {
        const qint64 minutes = static_cast<qint64>(d / 60);
        return u"%1m %2s"_s.arg(minutes).arg(std::round(std::fmod(d, 60)), 0, 'f', 0);
    }
    // Here the rest is cut, not rounded: of 3725 seconds, 125 remain after the hour, which make 2
    // minutes, and the last 5 are dropped.
    const qint64 hours = static_cast<qint64>(d / 3600);
    return u"%1h %2m"_s.arg(hours).arg(static_cast<qint64>(std::fmod(d, 3600) / 60));
}

QJsonObject scheduledTaskToJson(const ScheduledTask& task)
{
    QJsonObject object{{u"createdAt"_s, scheduledDateText(task.createdAt)},
                       {u"id"_s, uuidText(task.id)},
                       {u"isEnabled"_s, task.isEnabled},
                       {u"name"_s, task.name},
                       {u"notifyOnComplete"_s, task.notifyOnComplete},
                       {u"prompt"_s, task.prompt},
                       {u"schedule"_s, scheduleToJson(task.schedule)}};
    // The optional keys are left out rather than written as null; the reader takes both as not
    // set.
    if (task.lastRunAt)
        object.insert(u"lastRunAt"_s, scheduledDateText(*task.lastRunAt));
    if (task.lastRunResult)
        object.insert(u"lastRunResult"_s, resultToJson(*task.lastRunResult));
    if (task.maxCostPerRun)
        object.insert(u"maxCostPerRun"_s, *task.maxCostPerRun);
    return object;
}

// `error` may be null when the reason is not wanted, and it is left untouched on success.
std::optional<ScheduledTask> scheduledTaskFromJson(const QJsonValue& value, QString* error)
{
    if (!value.isObject()) {
        if (error)
            *error = u"task: not an object"_s;
        return std::nullopt;
    }
    const QJsonObject object = value.toObject();
    ScheduledTaskReader reader(object, u"task"_s);
    ScheduledTask task;
    task.createdAt = reader.date(u"createdAt"_s);
    task.id = QUuid::fromString(reader.text(u"id"_s));
    // QUuid gives a null id for a text it cannot read, so this test is what checks the form. It is
    // skipped after an earlier error, when the id text may be empty for that reason.
    if (!reader.failed() && task.id.isNull())
        reader.fail(u"\"id\" is not a UUID"_s);
    task.isEnabled = reader.boolean(u"isEnabled"_s);
    task.lastRunAt = reader.optionalDate(u"lastRunAt"_s);
    // The value is passed on as it stands, so an absent key arrives as undefined and yields no
    // result. A broken result puts its error in `reader` and so refuses the task.
    task.lastRunResult = resultFromJson(object.value(u"lastRunResult"_s), reader);
    task.maxCostPerRun = reader.optionalNumber(u"maxCostPerRun"_s);
    task.name = reader.text(u"name"_s);
    task.notifyOnComplete = reader.boolean(u"notifyOnComplete"_s);
    task.prompt = reader.text(u"prompt"_s);
    const QJsonObject schedule = reader.object(u"schedule"_s);
    // After an error `schedule` may be an empty object, so decoding it would tell nothing new.
    if (!reader.failed()) {
        if (const auto decoded = scheduleFromJson(schedule, reader))
            task.schedule = *decoded;
    }
    // The only way out for a task with an error, so a partly filled one is never returned.
    if (reader.failed()) {
        if (error)
            *error = reader.error();
        return std::nullopt;
    }
    return task;
}
