/*
 * Keeps the last snapshot of an autonomous run and its plan as two JSON files in one directory.
 * Saving passes an object through writeObject; loading goes through readObject and then through
 * the type's own fromJson, so a file can be turned down at two stages, as JSON or as a record.
 * Both stages log, delete the file and give nothing, which the next load then finds as a missing
 * file. No state is held between calls but the directory.
 */
#include "agent/runner/AutonomousStatePersistence.h"

#include "core/JsonDecoding.h"
#include "core/JsonFile.h"
#include "core/Logging.h"

#include <QDir>
#include <QFile>

using namespace Qt::StringLiterals;

namespace {

// The object a readable file holds, or nothing after the corrupt file was
// logged and deleted.
std::optional<QJsonObject> readObject(const QString& path, const char* operation)
{
    const JsonReadResult read = readJsonFile(path);
    // No file is the ordinary case when no run was saved, so it is neither logged nor deleted.
    if (read.status == JsonReadResult::Status::missing)
        return std::nullopt;
    QString error = read.error;
    if (read.ok() && read.value.isObject())
        return read.value.toObject();
    // Text such as [1, 2] parses, so there is a value but not an object, and the reason for the
    // log is given here.
    if (read.ok())
        error = u"not a JSON object"_s;
    qCCritical(lcStorage).noquote() << u"AutonomousStatePersistence.%1 failed, deleting corrupt file: %2"_s.arg(
        QLatin1StringView(operation), error);
    QFile::remove(path);
    return std::nullopt;
}

// A file that is already gone counts as removed; discardRun relies on this when a run has no plan
// file.
void removeFile(const QString& path, const char* operation)
{
    QFile file(path);
    if (!file.exists())
        return;
    if (!file.remove()) {
        qCCritical(lcStorage).noquote()
            << u"AutonomousStatePersistence.%1 failed: %2"_s.arg(QLatin1StringView(operation), file.errorString());
    }
}

void writeObject(const QString& path, const QJsonObject& object, const char* operation)
{
    QString error;
    if (!writeJsonFile(path, object, &error)) {
        qCCritical(lcStorage).noquote()
            << u"AutonomousStatePersistence.%1 failed: %2"_s.arg(QLatin1StringView(operation), error);
    }
}

} // namespace

AutonomousStatePersistence::AutonomousStatePersistence(QString baseDirectory)
    : m_baseDirectory(std::move(baseDirectory))
{
}

QString AutonomousStatePersistence::filePath() const
{
    return QDir(m_baseDirectory).filePath(u"AutonomousState.json"_s);
}

QString AutonomousStatePersistence::planFilePath() const
{
    return QDir(m_baseDirectory).filePath(u"ExecutionPlan.json"_s);
}

void AutonomousStatePersistence::save(const AutonomousLoopSnapshot& snapshot)
{
    writeObject(filePath(), snapshot.toJson(), "save");
}

std::optional<AutonomousLoopSnapshot> AutonomousStatePersistence::load()
{
    const std::optional<QJsonObject> object = readObject(filePath(), "load");
    if (!object)
        return std::nullopt;
    // The file held an object, but a required key may be missing or of the wrong type. The
    // exception ends here, so callers see only an absent run.
    try {
        return AutonomousLoopSnapshot::fromJson(*object);
    } catch (const JsonDecodeError& error) {
        qCCritical(lcStorage).noquote()
            << u"AutonomousStatePersistence.load failed, deleting corrupt file: %1"_s.arg(error.message());
        QFile::remove(filePath());
        return std::nullopt;
    }
}

void AutonomousStatePersistence::clear()
{
    removeFile(filePath(), "clear");
}

void AutonomousStatePersistence::savePlan(const ExecutionPlan& plan)
{
    writeObject(planFilePath(), plan.toJson(), "savePlan");
}

std::optional<ExecutionPlan> AutonomousStatePersistence::loadPlan()
{
    const std::optional<QJsonObject> object = readObject(planFilePath(), "loadPlan");
    if (!object)
        return std::nullopt;
    try {
        return ExecutionPlan::fromJson(*object);
    } catch (const JsonDecodeError& error) {
        qCCritical(lcStorage).noquote()
            << u"AutonomousStatePersistence.loadPlan failed, deleting corrupt file: %1"_s.arg(error.message());
        QFile::remove(planFilePath());
        return std::nullopt;
    }
}

void AutonomousStatePersistence::clearPlan()
{
    removeFile(planFilePath(), "clearPlan");
}

// Reads the whole plan, changes one step and writes the whole plan back. The index is checked
// against the plan just read, not against one the caller may hold.
void AutonomousStatePersistence::updatePlanStepStatus(qsizetype index, StepStatus status)
{
    std::optional<ExecutionPlan> plan = loadPlan();
    if (!plan || index < 0 || index >= plan->steps.size())
        return;
    plan->steps[index].status = status;
    savePlan(*plan);
}

void AutonomousStatePersistence::discardRun()
{
    clear();
    clearPlan();
}

// Awaits nothing; it is a coroutine because the interface asks for one. The snapshot is read
// before anything is deleted, since it alone tells whose run was saved.
QCoro::Task<bool> AutonomousStatePersistence::forgetConversation(QUuid conversationID)
{
    const std::optional<AutonomousLoopSnapshot> saved = load();
    if (saved && saved->conversationID == conversationID)
        discardRun();
    // False only when the saved run was this conversation's and its file is still there after
    // discardRun. No saved run, or one of another conversation, counts as success.
    co_return !QFile::exists(filePath()) || !saved || saved->conversationID != conversationID;
}
