/*
 * Presents one recorded turn as steps to walk through and exports its bundle. The steps are built
 * once from the snapshot, one per message in the same order, so the step index also tells how many
 * messages the transcript shows. Export takes two calls: prepareExport fetches the bytes from the
 * store and keeps them, and writeExport then saves them on a worker thread. Both run as detached
 * coroutines, share one exporting flag that lets only one of them run at a time, and report
 * through setExportState.
 */
#include "chat/ReplayViewModel.h"

#include "assistant/ReplayStore.h"
#include "chat/ChatListModels.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "core/SaveDestination.h"
#include "core/Text.h"
#include "core/UuidText.h"
#include "core/WorkerTask.h"

#include <QLocale>

using namespace Qt::StringLiterals;

namespace {

constexpr qsizetype kLabelCharacters = 60;
const QString kSeparator = u" \u00B7 "_s;

QString plural(qint64 count, const QString& word)
{
    return QString::number(count) + u' ' + word + (count == 1 ? QString() : u"s"_s);
}

} // namespace

// The steps are read from m_snapshot, not from the parameter, which has been moved from by then.
// This relies on m_snapshot being declared before m_steps, since members are initialised in order
// of declaration.
ReplayViewModel::ReplayViewModel(ReplaySnapshot snapshot, std::shared_ptr<ReplayStore> store, QObject* parent)
    : QObject(parent),
      m_snapshot(std::move(snapshot)),
      m_store(std::move(store)),
      m_steps(stepsOf(m_snapshot.conversationAfter)),
      m_messages(new MessageListModel(this))
{
    // Opens on the last step.
    m_currentStep = std::max(0, stepCount() - 1);
    // Step 0 shows one message, hence the + 1. A turn without messages also has m_currentStep 0,
    // so that case is told apart by m_steps.
    m_messages->setMessages(m_snapshot.conversationAfter.messages.mid(0, m_steps.isEmpty() ? 0 : m_currentStep + 1));
}

ReplayViewModel::~ReplayViewModel() = default;

QList<ReplayViewModel::Step> ReplayViewModel::stepsOf(const Conversation& conversation)
{
    QList<Step> steps;
    for (qsizetype i = 0; i < conversation.messages.size(); ++i) {
        const AssistantMessage& message = conversation.messages.at(i);
        QString label;
        switch (message.role) {
        case MessageRole::user:
            label = u"User: "_s + prefixCharacters(message.text, kLabelCharacters);
            break;
        case MessageRole::assistant:
            // Requested tools take the place of the message's text in the label: calls to "read"
            // and "search" give "Assistant requested: read, search".
            if (message.toolCalls && !message.toolCalls->isEmpty()) {
                QStringList names;
                for (const ToolCall& call : *message.toolCalls)
                    names.append(call.name);
                label = u"Assistant requested: "_s + names.join(u", "_s);
            } else {
                label = u"Assistant: "_s + prefixCharacters(message.text, kLabelCharacters);
            }
            break;
        case MessageRole::system:
            label = u"System"_s;
            break;
        case MessageRole::tool:
            label = u"Tool result "_s
                + (message.toolResult ? prefixCharacters(message.toolResult->toolCallID, 8) : QString()) + u": "_s
                + prefixCharacters(message.text, kLabelCharacters);
            break;
        }
        steps.append({label, i});
    }
    return steps;
}

QString ReplayViewModel::subtitleOf(const ReplaySnapshot& snapshot)
{
    const TovimbleSettings& settings = snapshot.context.sanitizedSettings;
    QStringList parts{toString(settings.modelProvider), settings.effectiveModelName()};
    const QLocale locale;
    const QDateTime local = snapshot.createdAt.toLocalTime();
    parts.append(locale.toString(local.date(), u"MMM d, yyyy"_s) + u", "_s
                 + locale.toString(local.time(), QLocale::ShortFormat));
    // Milliseconds shown as seconds with one decimal: 2340 gives "2.3s". A turn without a recorded
    // duration gets no such part.
    if (snapshot.durationMs)
        parts.append(QString::asprintf("%.1fs", *snapshot.durationMs / 1000));
    if (!snapshot.recordedToolCalls.isEmpty())
        parts.append(plural(snapshot.recordedToolCalls.size(), u"tool call"_s));
    return parts.join(kSeparator);
}

QString ReplayViewModel::title() const
{
    return u"Replay turn "_s + uuidText(m_snapshot.turnID).left(8);
}

void ReplayViewModel::setCurrentStep(int step)
{
    // The upper bound is kept at 0 or more because std::clamp is undefined when it lies below the
    // lower one, as -1 would for a turn without steps. With 5 steps, 9 becomes 4 and -2 becomes 0.
    const int clamped = std::clamp(step, 0, std::max(0, stepCount() - 1));
    if (clamped == m_currentStep)
        return;
    m_currentStep = clamped;
    // The transcript is changed before the signal, so whoever handles currentStepChanged finds the
    // messages of the new step.
    m_messages->setMessages(m_snapshot.conversationAfter.messages.mid(0, m_steps.isEmpty() ? 0 : m_currentStep + 1));
    emit currentStepChanged();
}

QString ReplayViewModel::stepCounter() const
{
    // A turn without messages has no step to count: "Step 0 of 0".
    const int shown = m_steps.isEmpty() ? 0 : m_currentStep + 1;
    return u"Step "_s + QString::number(shown) + u" of "_s + QString::number(stepCount());
}

QString ReplayViewModel::stepLabel() const
{
    return m_steps.isEmpty() ? u"No messages recorded"_s : m_steps.at(m_currentStep).label;
}

QVariantList ReplayViewModel::contextRows() const
{
    const ReplayContext& context = m_snapshot.context;
    QVariantList rows;
    auto row = [&rows](const QString& label, const QString& value) {
        rows.append(QVariantMap{{u"label"_s, label}, {u"value"_s, value}});
    };
    if (context.activePersonaName)
        row(u"Persona"_s, *context.activePersonaName);
    if (context.activeCollaborationAgentName)
        row(u"Agent"_s, *context.activeCollaborationAgentName);
    row(u"Tools"_s, QString::number(context.toolNames.size()) + u" available \u00B7 #"_s + context.toolCatalogHash.left(8));
    // The row appears only when both counts were recorded; one alone is not shown.
    if (m_snapshot.inputTokens && m_snapshot.outputTokens)
        row(u"Tokens"_s, QString::number(*m_snapshot.inputTokens) + u" in \u00B7 "_s
                             + QString::number(*m_snapshot.outputTokens) + u" out"_s);
    return rows;
}

QVariantList ReplayViewModel::toolCalls() const
{
    QVariantList calls;
    for (const RecordedToolCall& recorded : m_snapshot.recordedToolCalls) {
        // The recorded order counts from 0 and the title from 1, so order 0 reads "1." before the
        // tool's name.
        calls.append(QVariantMap{
            {u"identity"_s, recorded.identity()},
            {u"title"_s, QString::number(recorded.order + 1) + u". "_s + recorded.call.name},
            {u"detail"_s, QString::asprintf("%.0f ms \u00B7 %s", recorded.durationMs, recorded.result.isError ? "error" : "ok")},
            {u"isError"_s, recorded.result.isError},
        });
    }
    return calls;
}

QString ReplayViewModel::proposedFileName() const
{
    return u"replay-"_s + uuidText(m_snapshot.turnID).left(8) + u".json"_s;
}

// Replaces all three values and signals once, so a new state also clears the error or path left by
// the one before.
void ReplayViewModel::setExportState(bool exporting, QString error, QString savedPath)
{
    m_exporting = exporting;
    m_exportError = std::move(error);
    m_exportSavedPath = std::move(savedPath);
    emit exportChanged();
}

void ReplayViewModel::prepareExport()
{
    if (m_exporting)
        return;
    if (!m_store) {
        setExportState(false, u"Recorded turns are not kept in this session."_s, QString());
        return;
    }
    setExportState(true, QString(), QString());
    // The lambda captures nothing and takes what it needs as parameters: those are copied into the
    // coroutine's frame, while captures would be gone with the lambda object once this function
    // returns. The shared pointer keeps the store alive during the wait.
    auto fetch = [](QPointer<ReplayViewModel> self, std::shared_ptr<ReplayStore> store, QUuid turnID) -> QCoro::Task<> {
        QString failure;
        try {
            QCoro::Task<QByteArray> bundling = store->bundle(turnID);
            const QByteArray bytes = co_await bundling;
            // The view model may have been destroyed during the wait; the QPointer is null then
            // and the bytes are dropped.
            if (!self)
                co_return;
            // The order matters: writeExport refuses while the bundle is empty or exporting is
            // set, so both are settled before exportReady, whose handler may call it directly.
            self->m_bundle = bytes;
            self->setExportState(false, QString(), QString());
            emit self->exportReady();
            co_return;
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        }
        if (self)
            self->setExportState(false, failure, QString());
    };
    runDetached(fetch(QPointer<ReplayViewModel>(this), m_store, m_snapshot.turnID), lcAssistant, u"ReplayViewModel: export"_s);
}

void ReplayViewModel::writeExport(const QUrl& file, bool replace)
{
    // Nothing is reported for these refusals: no bundle prepared yet, an export still running, or
    // a URL that gives no local path.
    if (m_bundle.isEmpty() || m_exporting || SaveDestination::localPath(file).isEmpty())
        return;
    setExportState(true, QString(), QString());
    const SaveDestination::Existing existing = replace ? SaveDestination::Existing::replace : SaveDestination::Existing::keep;
    auto write = [](QPointer<ReplayViewModel> self, QByteArray bytes, QUrl file, QString proposedName,
                    SaveDestination::Existing existing) -> QCoro::Task<> {
        // Shared by the worker, which fills it, and the coroutine, which reads it only after the
        // await. The worker holds its own copies of everything and never touches the view model.
        auto saved = std::make_shared<SaveDestination::Saved>();
        QCoro::Task<void> writing = runOnWorker(QThreadPool::globalInstance(), [bytes, file, proposedName, existing, saved] {
            *saved = SaveDestination::save(file, proposedName, existing, bytes);
        });
        co_await writing;
        if (!self)
            co_return;
        // The bundle is kept after the write, so a further call, for example one with replace set,
        // needs no new prepareExport.
        self->setExportState(false, saved->error, saved->path);
    };
    runDetached(write(QPointer<ReplayViewModel>(this), m_bundle, file, proposedFileName(), existing), lcAssistant,
                u"ReplayViewModel: writing the bundle"_s);
}

void ReplayViewModel::clearExportMessages()
{
    // With no message to clear, no signal is sent.
    if (m_exportError.isEmpty() && m_exportSavedPath.isEmpty())
        return;
    // The exporting flag is passed on unchanged, so clearing messages does not make a running
    // export look finished.
    setExportState(m_exporting, QString(), QString());
}
