/*
 * Writes the daemon's task table as one JSON document and reads it back record by record. Saving
 * encodes each task on its own and hands the finished document to writeJsonFile; loading first
 * checks that the root is an object with a "tasks" array, then decodes the elements one at a time,
 * so a record that throws is left out and the rest survive. The two record converters must agree
 * on key names and types. Whatever could not be read is copied aside before load returns, because
 * a later save replaces the file.
 */
#include "daemon/DaemonStatePersistence.h"

#include "core/IsoDate.h"
#include "core/JsonDecoding.h"
#include "core/JsonFile.h"
#include "core/Logging.h"
#include "core/UuidText.h"

#include <QFile>
#include <QJsonArray>

using namespace Qt::StringLiterals;

QJsonObject PersistedDaemonTask::toJson() const
{
    QJsonObject object{
        {u"id"_s, uuidText(id)},
        {u"title"_s, title},
        {u"originalRequest"_s, originalRequest},
        {u"goals"_s, daemonStringArray(goals)},
        {u"conversationID"_s, uuidText(conversationID)},
        {u"conversationTitle"_s, conversationTitle},
        {u"state"_s, toString(state)},
        {u"stepsCompleted"_s, stepsCompleted},
        {u"stepsTotal"_s, stepsTotal},
        {u"errorCount"_s, errorCount},
        {u"createdAt"_s, daemonDateText(createdAt)},
        {u"updatedAt"_s, daemonDateText(updatedAt)},
        {u"maxRuntimeSeconds"_s, daemonNumber(maxRuntimeSeconds)},
        {u"retryUntilSuccess"_s, retryUntilSuccess},
    };
    // The key is left out when there is no error, so no error and an empty error text stay
    // distinct in the file.
    if (lastError)
        object.insert(u"lastError"_s, *lastError);
    return object;
}

PersistedDaemonTask PersistedDaemonTask::fromJson(const QJsonValue& value)
{
    // A JsonDecodeError thrown by a read below makes load drop this one record. lastError is the
    // only key read as optional.
    const JsonObjectReader reader(value);
    PersistedDaemonTask task;
    task.id = readDaemonUuid(reader, "id"_L1);
    task.title = reader.string("title"_L1);
    task.originalRequest = reader.string("originalRequest"_L1);
    task.goals = reader.stringList("goals"_L1);
    task.conversationID = readDaemonUuid(reader, "conversationID"_L1);
    task.conversationTitle = reader.string("conversationTitle"_L1);
    task.state = readDaemonTaskState(reader, "state"_L1);
    task.stepsCompleted = reader.integer("stepsCompleted"_L1);
    task.stepsTotal = reader.integer("stepsTotal"_L1);
    task.errorCount = reader.integer("errorCount"_L1);
    task.createdAt = readDaemonDate(reader, "createdAt"_L1);
    task.updatedAt = readDaemonDate(reader, "updatedAt"_L1);
    task.lastError = reader.optionalString("lastError"_L1);
    task.maxRuntimeSeconds = reader.number("maxRuntimeSeconds"_L1);
    task.retryUntilSuccess = reader.boolean("retryUntilSuccess"_L1);
    return task;
}

DaemonStatePersistence::DaemonStatePersistence(QString folder) : m_filePath(folder + u"/daemon-state.json"_s) {}

void DaemonStatePersistence::save(const DaemonStateSnapshot& snapshot)
{
    QJsonArray tasks;
    try {
        for (const PersistedDaemonTask& task : snapshot.tasks)
            tasks.append(task.toJson());
    } catch (const std::exception& error) {
        // The write below is not reached then, so the file keeps the last table saved.
        qCCritical(lcStorage, "DaemonStatePersistence.save failed: %s", error.what());
        return;
    }
    QString error;
    if (!writeJsonFile(m_filePath, QJsonObject{{u"tasks"_s, tasks}, {u"updatedAt"_s, daemonDateText(snapshot.updatedAt)}},
                       &error))
        qCCritical(lcStorage, "DaemonStatePersistence.save failed: %s", qUtf8Printable(error));
}

void DaemonStatePersistence::keepAside(const QString& why)
{
    const QString aside = undecodableCopyPath(m_filePath);
    // A copy, not a move: the original stays in place. QFile::copy refuses to overwrite, so a file
    // already at that path makes this fail.
    const bool kept = QFile::copy(m_filePath, aside);
    qCCritical(lcStorage, "DaemonStatePersistence.load failed: %s — %s", qUtf8Printable(why),
               kept ? qUtf8Printable(u"kept a copy at "_s + aside) : "no copy could be kept");
}

std::optional<DaemonStateSnapshot> DaemonStatePersistence::load()
{
    const JsonReadResult read = readJsonFile(m_filePath);
    if (read.status == JsonReadResult::Status::missing)
        return std::nullopt;
    if (!read.ok() || !read.value.isObject() || !read.value.toObject().value(u"tasks"_s).isArray()) {
        keepAside(read.ok() ? u"no task list"_s : read.error);
        return std::nullopt;
    }
    const QJsonObject object = read.value.toObject();
    DaemonStateSnapshot snapshot;
    // A date that does not parse becomes an invalid QDateTime and costs no task.
    snapshot.updatedAt = parseIsoDate(object.value(u"updatedAt"_s).toString()).value_or(QDateTime());
    const QJsonArray tasks = object.value(u"tasks"_s).toArray();
    QStringList faults;
    for (qsizetype i = 0; i < tasks.size(); ++i) {
        try {
            snapshot.tasks.append(PersistedDaemonTask::fromJson(tasks.at(i)));
        } catch (const JsonDecodeError& error) {
            // The prefix adds the array's name and the element's index, so the log tells which
            // record was lost.
            faults.append(error.under(u"tasks"_s + jsonIndexComponent(i)).message());
        }
    }
    // One damaged record costs only itself; the whole file stays aside
    // for whoever wants to look at what was lost.
    if (!faults.isEmpty())
        keepAside(faults.join(u"; "_s));
    return snapshot;
}
