/*
 * Carries chat turns from memory to daily files, and counts, exports and deletes those files.
 * recordTurn() parks a turn in m_pending, noteFollowUp() or flushStale() takes it out, and write()
 * applies the last checks and queues the append. The pool's single thread gives appends, counts,
 * exports and deletions one order and lets them share the running count without a lock. Results
 * return to the object's own thread, where a stamp decides whether a count is still news. Code
 * that resumes after a wait checks a QPointer before it touches members, as the miner may be gone
 * by then.
 */
#include "skills/training/TrainingDataMiner.h"

#include "core/Logging.h"
#include "core/SecretRedaction.h"
#include "core/WorkerTask.h"
#include "settings/TovimbleSettingsStore.h"
#include "storage/PrivacyRegistry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMetaObject>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace {

bool isBlank(const QString& text)
{
    return text.trimmed().isEmpty();
}

// The non-empty lines of the files; an unreadable file counts none.
qint64 countExamples(const QStringList& files)
{
    qint64 count = 0;
    for (const QString& path : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // The text after a final line break is an empty piece, so "a\nb\n" splits into three
        // pieces and counts two.
        for (const QByteArray& piece : file.readAll().split('\n'))
            count += piece.isEmpty() ? 0 : 1;
    }
    return count;
}

} // namespace

// The settings store and the privacy registry are held by reference and must outlive the miner.
TrainingDataMiner::TrainingDataMiner(TovimbleSettingsStore& settingsStore, QString baseDirectory,
                                     PrivacyRegistry& privacy, SecretSource secrets, QObject* parent)
    : QObject(parent), m_settingsStore(settingsStore), m_baseDirectory(std::move(baseDirectory)), m_privacy(privacy),
      m_secrets(std::move(secrets))
{
    // Has to come before the first start(): with a second thread, jobs could overlap and the
    // unlocked worker count and stamp would race.
    m_worker.setMaxThreadCount(1);
    QDir().mkpath(m_baseDirectory);
    {
        // The count at start, read off the GUI thread.
        const QPointer<TrainingDataMiner> self(this);
        // As the first job in the queue, this sets the base that later writes add one to. Using
        // this inside the job is sound because the destructor waits for the worker.
        m_worker.start([this, self] {
            const CountStamp result = stampCount(countExamples(exampleFiles()));
            QMetaObject::invokeMethod(this, [self, result] {
                if (self)
                    self->applyCount(result);
            }, Qt::QueuedConnection);
        });
    }
    // The check runs once a minute against a limit of five, so an unanswered turn is dealt with
    // roughly five to six minutes after it was recorded.
    m_flushTimer.setInterval(std::chrono::seconds(60));
    connect(&m_flushTimer, &QTimer::timeout, this, [this] { flushStale(); });
    m_flushTimer.start();
}

// Queued jobs read the folder path and the secret source from this object, so they must finish
// before the members are destroyed. Turns still pending are not written.
TrainingDataMiner::~TrainingDataMiner()
{
    m_flushTimer.stop();
    m_worker.waitForDone();
}

// Entries must be lower case with single spaces between words, because showsFrustration() brings
// the message into that form before comparing.
const QStringList& TrainingDataMiner::frustrationMarkers()
{
    static const QStringList markers{
        u"no"_s,          u"nope"_s,         u"wrong"_s,       u"incorrect"_s,        u"actually"_s,
        u"fix"_s,         u"stop"_s,         u"cancel"_s,      u"redo"_s,             u"ugh"_s,
        u"wtf"_s,         u"broken"_s,       u"fail"_s,        u"failed"_s,           u"didn't work"_s,
        u"doesnt work"_s, u"doesn't work"_s, u"that didn't work"_s, u"try again"_s,   u"not what i"_s,
        u"you missed"_s,  u"you forgot"_s,   u"still wrong"_s};
    return markers;
}

// Matches whole words bounded by spaces: "no that is bad" shows frustration, "i know" does not.
// Punctuation stays part of the word it touches.
bool TrainingDataMiner::showsFrustration(const QString& followUp)
{
    const QString lowered = followUp.toLower().trimmed();
    if (lowered.isEmpty())
        return false;
    // Splitting on any whitespace and joining with one space lets a marker match across a line
    // break. Only the first twelve words count, so a marker from the thirteenth on has no effect.
    const QString head = lowered.split(QRegularExpression(u"\\s+"_s), Qt::SkipEmptyParts).mid(0, 12).join(u' ');
    for (const QString& marker : frustrationMarkers()) {
        // The four tests cover the marker as the whole text, at the start, in the middle and at
        // the end.
        if (head == marker || head.startsWith(marker + u' ') || head.contains(u' ' + marker + u' ')
            || head.endsWith(u' ' + marker))
            return true;
    }
    return false;
}

bool TrainingDataMiner::collecting() const
{
    return m_settingsStore.settings().collectTrainingData;
}

// Works backwards from the newest message. For user, assistant with calls only, tool result,
// assistant with text, the reply is the last message, the user text is the first, and the two
// between supply tool calls and errors.
std::optional<TrainingDataMiner::PendingTurn> TrainingDataMiner::buildPendingTurn(const Conversation& conversation)
{
    const QList<AssistantMessage>& messages = conversation.messages;
    qsizetype reply = messages.size() - 1;
    // The index is tested first, so an empty conversation, which starts at -1, ends the loop
    // without reading a message.
    while (reply >= 0 && !(messages[reply].role == MessageRole::assistant && !isBlank(messages[reply].text)))
        --reply;
    if (reply < 0)
        return std::nullopt;
    qsizetype user = reply - 1;
    while (user >= 0 && messages[user].role != MessageRole::user)
        --user;
    if (user < 0)
        return std::nullopt;

    PendingTurn turn;
    turn.conversationID = conversation.id;
    turn.userMessageID = messages[user].id;
    turn.assistantMessageID = messages[reply].id;
    turn.recordedAt = QDateTime::currentDateTime();
    turn.snapshot.userMessage = messages[user].text;
    turn.snapshot.assistantText = messages[reply].text;
    QList<ToolCall> calls = messages[reply].toolCalls.value_or(QList<ToolCall>());
    // Calls of the final reply come first, then those of the messages before it. The set stops a
    // call that appears in several of these messages from being added again.
    QSet<QString> ids;
    for (const ToolCall& call : calls)
        ids.insert(call.id);
    for (qsizetype i = user + 1; i < reply; ++i) {
        const AssistantMessage& message = messages[i];
        for (const ToolCall& call : message.toolCalls.value_or(QList<ToolCall>())) {
            if (!ids.contains(call.id)) {
                ids.insert(call.id);
                calls.append(call);
            }
        }
        if (message.role == MessageRole::tool && message.toolResult && message.toolResult->isError)
            turn.hadToolErrors = true;
    }
    turn.snapshot.toolCalls = calls;
    return turn;
}

void TrainingDataMiner::recordTurn(const Conversation& conversation, const QString& systemPrompt,
                                   std::optional<double> critiqueScore)
{
    // Ephemeral and incognito turns never reach the disk, nor one of no conversation.
    if (!collecting() || conversation.id.isNull() || m_privacy.isPrivate(conversation.id))
        return;
    std::optional<PendingTurn> turn = buildPendingTurn(conversation);
    if (!turn)
        return;
    turn->snapshot.systemPrompt = systemPrompt;
    // A turn without a critique gets 10.0 and so passes the score check in write().
    turn->critiqueScore = critiqueScore.value_or(10.0);
    // There is one slot per conversation: a newer turn replaces one still waiting, which is then
    // never written. A follow-up must therefore be noted before the next turn is recorded.
    m_pending.insert(conversation.id, *turn);
}

void TrainingDataMiner::noteFollowUp(const Conversation& conversation, const QString& text)
{
    if (!collecting())
        return;
    const auto it = m_pending.find(conversation.id);
    if (it == m_pending.end())
        return;
    // Copied out because erase() invalidates the iterator. The turn leaves the map whether it is
    // written or dropped, so it is judged once.
    const PendingTurn turn = *it;
    m_pending.erase(it);
    if (!showsFrustration(text))
        write(turn);
}

void TrainingDataMiner::flushStale(const QDateTime& now)
{
    if (!collecting())
        return;
    // QDateTime compares moments in time, so the local recording time and the UTC default of now
    // can be compared directly. A turn exactly 300 seconds old stays for the next check.
    const QDateTime cutoff = now.addSecs(-kPendingTTLSeconds);
    QList<PendingTurn> due;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->recordedAt < cutoff) {
            due.append(*it);
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
    for (const PendingTurn& turn : due)
        write(turn);
}

// Runs on the worker and is static, working only on the values passed in. Compact JSON escapes
// line breaks inside strings, which keeps each example on a single line of the file.
QByteArray TrainingDataMiner::exampleLine(const TurnSnapshot& snapshot, const QStringList& secrets)
{
    QJsonArray messages;
    const QString system = snapshot.systemPrompt.trimmed();
    if (!system.isEmpty())
        messages.append(QJsonObject{{u"role"_s, u"system"_s}, {u"content"_s, SecretRedaction::redacted(system, secrets)}});
    messages.append(QJsonObject{{u"role"_s, u"user"_s}, {u"content"_s, SecretRedaction::redacted(snapshot.userMessage, secrets)}});
    QJsonObject assistant{{u"role"_s, u"assistant"_s}, {u"content"_s, SecretRedaction::redacted(snapshot.assistantText, secrets)}};
    if (!snapshot.toolCalls.isEmpty()) {
        QJsonArray calls;
        for (const ToolCall& call : snapshot.toolCalls) {
            // Arguments are redacted as JSON values before being turned into text. The chat format
            // wants them as a string holding JSON, so an object {"a":1} is stored as "{\"a\":1}".
            const QJsonValue arguments = SecretRedaction::redactedJson(toolValueObjectToJson(call.arguments), secrets);
            calls.append(QJsonObject{
                {u"id"_s, call.id},
                {u"type"_s, u"function"_s},
                {u"function"_s,
                 QJsonObject{{u"name"_s, call.name},
                             {u"arguments"_s,
                              QString::fromUtf8(QJsonDocument(arguments.toObject()).toJson(QJsonDocument::Compact))}}},
            });
        }
        assistant.insert(u"tool_calls"_s, calls);
    }
    messages.append(assistant);
    return QJsonDocument(QJsonObject{{u"messages"_s, messages}}).toJson(QJsonDocument::Compact);
}

void TrainingDataMiner::write(const PendingTurn& turn)
{
    // Privacy is asked again here because the conversation may have become private while the turn
    // was waiting. A score of exactly 8.0 is kept.
    if (turn.hadToolErrors || turn.critiqueScore < 8.0 || isBlank(turn.snapshot.assistantText)
        || isBlank(turn.snapshot.userMessage) || m_privacy.isPrivate(turn.conversationID))
        return;
    // The file follows the day the turn was recorded, not the day it is written: one recorded just
    // before midnight and flushed after it goes to the earlier day's file. The C locale keeps the
    // digits plain whatever the system language.
    const QString path =
        QDir(m_baseDirectory).filePath(QLocale::c().toString(turn.recordedAt.toLocalTime(), u"yyyy-MM-dd"_s) + u".jsonl"_s);
    // Copied on the calling thread so that the job does not reach into the settings store. The
    // secret source itself is called on the worker and has to cope with that.
    const TovimbleSettings settings = m_settingsStore.settings();
    const QPointer<TrainingDataMiner> self(this);
    m_worker.start([this, self, path, settings, snapshot = turn.snapshot] {
        const QStringList secrets = m_secrets ? m_secrets(settings) : QStringList();
        const QByteArray line = exampleLine(snapshot, secrets) + '\n';
        QFile file(path);
        QString error;
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
            error = file.errorString();
        else if (file.write(line) != line.size() || !file.flush())
            error = file.errorString();
        file.close();
        if (!error.isEmpty())
            qCCritical(lcStorage, "TrainingDataMiner write failed: %s", qPrintable(error));
        // A failed append leaves the count as it was but still takes a new stamp, so its result is
        // delivered in order like the others.
        const CountStamp result = stampCount(m_workerCount + (error.isEmpty() ? 1 : 0));
        QMetaObject::invokeMethod(this, [self, error, result] {
            if (!self)
                return;
            self->applyCount(result);
            if (error.isEmpty()) {
                self->setLastError(std::nullopt);
            } else {
                self->setLastError(u"Failed to append: "_s + error);
            }
        }, Qt::QueuedConnection);
    });
}

// Sorted by name, which for names made from year, month and day is also date order; exportAll()
// thus joins the days from oldest to newest.
QStringList TrainingDataMiner::exampleFiles() const
{
    QStringList files;
    const QDir folder(m_baseDirectory);
    for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden, QDir::Name)) {
        if (QFileInfo(name).suffix() == u"jsonl"_s)
            files.append(folder.filePath(name));
    }
    return files;
}

// Call it only from a worker job. The first stamp is 1, above the initial applied stamp of 0, so
// the first result is accepted.
TrainingDataMiner::CountStamp TrainingDataMiner::stampCount(qint64 count)
{
    m_workerCount = count;
    return {++m_workerStamp, count};
}

void TrainingDataMiner::applyCount(CountStamp result)
{
    // If a deletion with stamp 5 and count 0 is applied before a write with stamp 4 and count 10,
    // the late write is ignored and the count stays 0.
    if (result.stamp <= m_appliedStamp)
        return;
    m_appliedStamp = result.stamp;
    setCount(result.count);
}

void TrainingDataMiner::setCount(qint64 count)
{
    if (count == m_collectedExampleCount)
        return;
    m_collectedExampleCount = count;
    emit collectedExampleCountChanged();
}

void TrainingDataMiner::setLastError(std::optional<QString> error)
{
    // Two empty optionals compare equal, so a run of successful writes emits no signal.
    if (error == m_lastError)
        return;
    m_lastError = std::move(error);
    emit lastErrorChanged();
}

// Jobs hand results back through shared pointers held by both the job and the waiting coroutine,
// so a job still has a valid place to write if the coroutine is destroyed first.
QCoro::Task<void> TrainingDataMiner::onWorker(std::function<void()> work)
{
    auto running = runOnWorker(&m_worker, std::move(work));
    co_await running;
}

QCoro::Task<void> TrainingDataMiner::idle()
{
    // An empty job on a single thread can finish only after the jobs queued before it.
    auto waiting = onWorker([] {});
    co_await waiting;
}

QCoro::Task<qint64> TrainingDataMiner::refreshCount()
{
    // The worker's end reaches here after the miner may have gone (the
    // destructor waits for the worker, not for this continuation).
    const QPointer<TrainingDataMiner> self(this);
    auto result = std::make_shared<CountStamp>();
    // stampCount() also resets the worker's running total, so later writes add to the fresh count,
    // even if files were changed from outside.
    auto counting = onWorker([this, result] { *result = stampCount(countExamples(exampleFiles())); });
    co_await counting;
    // A write queued before the count is in it; one after it adds itself.
    if (self)
        applyCount(*result);
    const qint64 count = result->count;
    co_return count;
}

QCoro::Task<QString> TrainingDataMiner::exportAll()
{
    auto target = std::make_shared<QString>(
        QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation))
            .filePath(u"tovimble-training-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8) + u".jsonl"_s));
    auto failure = std::make_shared<QString>();
    auto writing = onWorker([this, target, failure] {
        QByteArray data;
        for (const QString& path : exampleFiles()) {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QByteArray bytes = file.readAll();
            // Without this skip, an empty first file would put a blank line at the top of the
            // export, since empty data does not end in a line break.
            if (bytes.isEmpty())
                continue;
            data += bytes;
            // Keeps the last line of one file from running into the first line of the next.
            if (!data.endsWith('\n'))
                data += '\n';
        }
        QFile out(*target);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(data) != data.size() || !out.flush()) {
            *failure = out.errorString();
            out.close();
            // A partly written export is removed, so when this task throws there is no file for
            // the caller to clean up.
            QFile::remove(*target);
        }
    });
    co_await writing;
    if (!failure->isEmpty())
        throw std::runtime_error(failure->toStdString());
    const QString path = *target;
    co_return path;
}

QCoro::Task<void> TrainingDataMiner::exportTo(QString destination, SaveDestination::Existing existing)
{
    const QPointer<TrainingDataMiner> self(this);
    // The examples are redacted with every secret the keyring holds.
    co_await SecretRedaction::whenKnownSecretsLoaded();
    if (!self)
        throw std::runtime_error("The training data was closed before the export began");
    auto exporting = exportAll();
    const QString temporary = co_await exporting;
    if (!self) {
        // The combined file holds every example: it does not stay behind.
        QFile::remove(temporary);
        throw std::runtime_error("The training data was closed before the export was copied");
    }
    auto failure = std::make_shared<QString>();
    auto copying = onWorker([temporary, destination, existing, failure] {
        *failure = SaveDestination::writeCopy(destination, temporary, existing);
        // The combined file holds every example: it does not stay behind.
        QFile::remove(temporary);
    });
    co_await copying;
    // From here on only locals are used, so no further check that the miner is still alive is
    // needed.
    if (!failure->isEmpty())
        throw std::runtime_error(failure->toStdString());
}

QCoro::Task<void> TrainingDataMiner::deleteAll()
{
    const QPointer<TrainingDataMiner> self(this);
    // Cleared before the job is queued, so no waiting turn can be written after the deletion.
    // Appends already queued run first and their files are removed with the rest.
    m_pending.clear();
    auto result = std::make_shared<CountStamp>();
    auto removing = onWorker([this, result] {
        for (const QString& path : exampleFiles())
            QFile::remove(path);
        *result = stampCount(0);
    });
    co_await removing;
    if (!self)
        co_return;
    applyCount(*result);
    setLastError(std::nullopt);
}

QCoro::Task<qint64> TrainingDataMiner::diskUsageBytes()
{
    auto total = std::make_shared<qint64>(0);
    // Queued behind earlier appends, so the sum includes what they wrote.
    auto measuring = onWorker([this, total] {
        for (const QString& path : exampleFiles())
            *total += QFileInfo(path).size();
    });
    co_await measuring;
    const qint64 bytes = *total;
    co_return bytes;
}
