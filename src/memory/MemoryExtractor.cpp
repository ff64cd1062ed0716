/*
 * Turns finished conversation turns, or a whole transcript, into entries of the user profile. A
 * turn first gets its event line; then the update mode decides whether the stored memories and the
 * turn go to the model, whose JSON answer is split into facts by section and appended. Both the
 * turn path and the batch path meet in extract and applyExtraction. The steps are coroutines that
 * hop to a worker for file access, so after a wait they check that the objects they still need are
 * alive.
 */
#include "memory/MemoryExtractor.h"

#include "assistant/AssistantService.h"
#include "core/LoggedText.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "core/Text.h"
#include "memory/UserProfileFileStore.h"
#include "settings/TovimbleSettingsStore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Counted in the units of characterCount and prefixCharacters, not in UTF-16 units.
constexpr qsizetype kEventTextLimit = 120;

// Shared by both prompts and starts with a space because it follows a sentence. The five schema
// keys are the ones applyExtraction looks up; a key renamed in one place alone would be dropped
// without an error.
const QString kPromptBody =
    u" Output STRICT JSON only — no preamble, no commentary, no markdown fences.\n\nSchema:\n{\n  \"identity\": "
    u"[\"facts about who the user is\"],\n  \"projects\": [\"projects/work the user is currently doing\"],\n  "
    u"\"preferences\": [\"the user's stated likes, dislikes, working style\"],\n  \"people\": [\"people mentioned in "
    u"the user's life\"],\n  \"facts\": [\"other concrete facts worth remembering\"]\n}\n\nRules:\n- Only include "
    u"genuinely NEW facts not already present in the existing memories.\n- Use short third-person declarative "
    u"sentences (\"Uses Gmail.\", \"Lives in Tokyo.\").\n- Skip ephemeral content (one-off questions, debugging "
    u"back-and-forth).\n- If nothing is new, return all empty arrays.\n- Output MUST be parseable JSON. No prose, no "
    u"code fences."_s;

QString lastReplyText(const Conversation& conversation)
{
    // Searches from the newest message back and passes over assistant messages without text; with
    // no match the reply is an empty string.
    for (auto message = conversation.messages.crbegin(); message != conversation.messages.crend(); ++message) {
        if (message->role == MessageRole::assistant && !message->text.isEmpty())
            return message->text;
    }
    return QString();
}

} // namespace

MemoryExtractor::MemoryExtractor(AssistantService* assistantService, std::shared_ptr<UserProfileFileStore> profileStore,
                                 TovimbleSettingsStore& settingsStore, QObject* parent)
    : QObject(parent), m_assistantService(assistantService), m_profileStore(std::move(profileStore)),
      m_settingsStore(settingsStore)
{
}

QString MemoryExtractor::turnPrompt()
{
    return u"You are a memory extraction assistant. Your job is to read a single conversation turn and extract NEW "
           u"facts about the user worth remembering long-term."_s
        + kPromptBody;
}

QString MemoryExtractor::batchPrompt()
{
    return u"You are a memory extraction assistant. Read the multi-turn conversation transcript below and extract "
           u"NEW facts about the user worth remembering long-term."_s
        + kPromptBody;
}

void MemoryExtractor::assistantServiceDidCompleteResponse(AssistantService* /*service*/,
                                                          const Conversation& conversation, const QString& userText)
{
    // The conversation reference is read before the coroutine can suspend: the texts and the id go
    // in by value, since the work outlives this call.
    runDetached(handleTurn(userText, lastReplyText(conversation), conversation.id), lcAssistant,
                u"MemoryExtractor: a turn"_s);
}

QString MemoryExtractor::eventLine(const QString& userText, const QDateTime& when)
{
    // Line feeds become spaces before the trim, so a message that starts or ends with blank lines
    // leaves no stray spaces and one of blank lines alone counts as empty.
    QString text = QString(userText).replace(u'\n', u' ').trimmed();
    if (text.isEmpty())
        return QString();
    // A message of exactly 120 characters stays whole; one of 121 keeps 120 and gains "…".
    if (characterCount(text) > kEventTextLimit)
        text = prefixCharacters(text, kEventTextLimit) + u'…';
    return QLocale::c().toString(when.toLocalTime(), u"yyyy-MM-dd HH:mm"_s) + u": "_s + text;
}

QCoro::Task<void> MemoryExtractor::handleTurn(QString userText, QString replyText, std::optional<QUuid> conversationID)
{
    ++m_turnCounter;
    // Kept in a local because another turn may raise the counter while this one waits for its
    // event line.
    const int turn = m_turnCounter;
    const QPointer<MemoryExtractor> self(this);
    // The event line is written before the mode is looked at, so it is recorded even under
    // toolOnly, and its append has finished before an extraction reads the memories.
    QCoro::Task<void> recording = recordTurnEvent(userText, conversationID);
    co_await recording;
    if (!self)
        co_return;
    switch (m_settingsStore.settings().memoryUpdateMode) {
    case MemoryUpdateMode::llmExtract: break;
    case MemoryUpdateMode::hybrid:
        // Turns 3, 6, 9 and so on ask the model. The count lives in this object, so a new
        // extractor starts again from 0.
        if (turn % 3 != 0)
            co_return;
        break;
    case MemoryUpdateMode::toolOnly: co_return;
    }
    QCoro::Task<void> extracting = extractFromTurn(userText, replyText, conversationID);
    co_await extracting;
}

QCoro::Task<void> MemoryExtractor::recordTurnEvent(QString userText, std::optional<QUuid> conversationID)
{
    const QString line = eventLine(userText, QDateTime::currentDateTime());
    if (line.isEmpty())
        co_return;
    const std::shared_ptr<UserProfileFileStore> store = m_profileStore;
    // The job holds its own share of the store and copies of the values instead of this, so it can
    // finish after the extractor is gone.
    QFuture<void> appending = QtConcurrent::run([store, line, conversationID] {
        try {
            // A UserProfileError ends here; otherwise it would come out of the co_await in
            // handleTurn and stop the extraction of the same turn.
            store->append(line, UserProfileSection::events, conversationID);
        } catch (const UserProfileError&) {
        }
    });
    co_await appending;
}

QCoro::Task<QString> MemoryExtractor::memoriesText()
{
    const std::shared_ptr<UserProfileFileStore> store = m_profileStore;
    QFuture<QString> reading = QtConcurrent::run([store] { return store->memories(); });
    co_return co_await reading;
}

// failureLog is supplied by the caller so that the log tells a failed turn from a failed batch.
QCoro::Task<void> MemoryExtractor::extract(QString systemPrompt, QString changes, QString failureLog,
                                           std::optional<QUuid> conversationID)
{
    if (!m_assistantService)
        co_return;
    const QPointer<MemoryExtractor> self(this);
    QCoro::Task<QString> reading = memoriesText();
    const QString memories = co_await reading;
    // Either object may have been destroyed while the worker read the file. The service pointer
    // clears itself, so the check before the read is not enough.
    if (!self || !m_assistantService)
        co_return;
    const QString prompt = u"Existing memories:\n"_s + memories + u"\n\n---\n\n"_s + changes
        + u"\n\nExtract any new facts as JSON."_s;
    QCoro::Task<std::optional<QString>> completion = m_assistantService->utilityCompletion(systemPrompt, prompt, conversationID);
    const std::optional<QString> reply = co_await completion;
    // The service is not used past this point, so only the extractor itself must still exist.
    if (!self)
        co_return;
    if (!reply) {
        qCCritical(lcAssistant, "%s", qUtf8Printable(failureLog));
        co_return;
    }
    QCoro::Task<void> applying = applyExtraction(*reply, conversationID);
    co_await applying;
}

// Labels both sides of the turn, so that the model can tell what the user said from what the
// assistant said.
QCoro::Task<void> MemoryExtractor::extractFromTurn(QString userText, QString replyText,
                                                   std::optional<QUuid> conversationID)
{
    QCoro::Task<void> extracting =
        extract(turnPrompt(), u"New conversation turn:\n\nUSER: "_s + userText + u"\n\nASSISTANT: "_s + replyText,
                u"MemoryExtractor: utilityCompletion returned nil — model produced no output or auth/network failed"_s,
                conversationID);
    co_await extracting;
}

QCoro::Task<void> MemoryExtractor::extractFromBatch(QString transcript, std::optional<QUuid> conversationID)
{
    // A blank transcript ends here and costs no model call.
    const QString trimmed = transcript.trimmed();
    if (trimmed.isEmpty())
        co_return;
    QCoro::Task<void> extracting =
        extract(batchPrompt(), u"Conversation transcript (multi-turn, oldest first):\n\n"_s + trimmed,
                u"MemoryExtractor.extractFromBatch: utilityCompletion returned nil"_s, conversationID);
    co_await extracting;
}

QCoro::Task<void> MemoryExtractor::applyExtraction(QString text, std::optional<QUuid> conversationID)
{
    QString cleaned = text.trimmed();
    // Some models fence their JSON despite the prompt. The whole first line goes, so "```json" is
    // handled like "```", then a closing fence if there is one.
    if (cleaned.startsWith(u"```"_s)) {
        const qsizetype lineFeed = cleaned.indexOf(u'\n');
        if (lineFeed >= 0)
            cleaned = cleaned.mid(lineFeed + 1);
        if (cleaned.endsWith(u"```"_s))
            cleaned.chop(3);
        cleaned = cleaned.trimmed();
    }
    QJsonParseError parsing;
    const QJsonDocument document = QJsonDocument::fromJson(cleaned.toUtf8(), &parsing);
    // An array or other non-object value parses without an error, which is why the message has its
    // own wording for NoError. Nothing is stored in that case.
    if (!document.isObject()) {
        qCCritical(lcAssistant, "MemoryExtractor: the model's answer (%s) is no JSON object: %s",
                   qUtf8Printable(loggedSize(cleaned)),
                   parsing.error == QJsonParseError::NoError ? "another JSON value"
                                                            : qUtf8Printable(parsing.errorString()));
        co_return;
    }
    const QJsonObject root = document.object();
    QList<std::pair<QString, UserProfileSection>> entries;
    const std::array<std::pair<const char*, UserProfileSection>, 5> keys{{
        {"identity", UserProfileSection::identity},
        {"projects", UserProfileSection::projects},
        {"preferences", UserProfileSection::preferences},
        {"people", UserProfileSection::people},
        {"facts", UserProfileSection::facts},
    }};
    for (const auto& [key, section] : keys) {
        // A missing key, or one whose value is no array, gives an empty array here, so a partial
        // answer still yields its other sections.
        for (const QJsonValue& value : root.value(QLatin1String(key)).toArray()) {
            const QString fact = value.toString().trimmed();
            // Numbers, nulls and nested objects are passed over rather than turned into text.
            if (value.isString() && !fact.isEmpty())
                entries.append({fact, section});
        }
    }
    if (entries.isEmpty())
        co_return;
    const std::shared_ptr<UserProfileFileStore> store = m_profileStore;
    // All facts go in one job, one after the other, in the section order of keys and the model's
    // order within a section.
    QFuture<void> appending = QtConcurrent::run([store, entries, conversationID] {
        for (const auto& [fact, section] : entries) {
            // The try sits inside the loop so that one rejected fact does not cost the ones after
            // it.
            try {
                store->append(fact, section, conversationID);
            } catch (const UserProfileError&) {
            }
        }
    });
    co_await appending;
}
