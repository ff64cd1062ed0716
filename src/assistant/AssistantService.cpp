/*
 * Sets up and tears down the turn engine, publishes its observable state and words the activity
 * shown while a tool runs. Destruction cancels the turn's token first and then does the turn's
 * closing work, so the members that work uses still exist. The private setters store a value
 * before they emit its signal, so a slot that reads the getter sees the new value. Activity
 * reports stamp the time here and hand status and label to the desktop state if that object is
 * still alive.
 */
#include "assistant/AssistantService.h"

#include "assistant/AssistantToolRouter.h"
#include "storage/PrivacyRegistry.h"
#include "core/RedactedPreview.h"
#include "core/Text.h"
#include "providers/OAuthManager.h"
#include "assistant/VMDesktopState.h"

#include <QStringList>

using namespace Qt::Literals::StringLiterals;

namespace {

// "files_read" → "Files Read"
QString wordsOfToolName(const QString& toolName)
{
    // The copy is needed because replace() changes the string in place. A doubled underscore
    // yields an empty word, which the loop leaves alone, so the extra space stays.
    QStringList words = QString(toolName).replace(u'_', u' ').split(u' ');
    for (QString& word : words) {
        if (!word.isEmpty())
            word = word.left(1).toUpper() + word.mid(1).toLower();
    }
    return words.join(u' ');
}

// The last component of a path: "/root/a/b.txt" → "b.txt", "/root/a/" → "a".
QString lastPathComponent(const QString& path)
{
    QString trimmed = path;
    // The size check stops at one character, so "/" and "//" both end as "/" instead of an empty
    // string.
    while (trimmed.size() > 1 && trimmed.endsWith(u'/'))
        trimmed.chop(1);
    if (trimmed == u"/"_s)
        return trimmed;
    // Without a slash lastIndexOf gives -1, so mid(0) returns the whole text: "b.txt" stays
    // "b.txt".
    return trimmed.mid(trimmed.lastIndexOf(u'/') + 1);
}

} // namespace

AssistantService::AssistantService(TovimbleSettingsStore& settingsStore, AssistantToolRouter& toolRouter,
                                   QNetworkAccessManager& session, OAuthManager* oauthManager,
                                   const KeychainHelper& keychain, QObject* parent)
    : QObject(parent),
      m_lastActivityAt(QDateTime::currentDateTimeUtc()),
      m_settingsStore(settingsStore),
      m_toolRouter(toolRouter),
      m_session(session),
      m_keychain(keychain),
      m_oauthManager(oauthManager),
      m_privacyRegistry(&PrivacyRegistry::shared()),
      m_sleep(cancellableSleep)
{
    // Single shot, so one start leads to at most one keepTurnSoFar call; further saving needs a
    // new start.
    m_turnSoFarTimer.setSingleShot(true);
    connect(&m_turnSoFarTimer, &QTimer::timeout, this, &AssistantService::keepTurnSoFar);
}

AssistantService::~AssistantService()
{
    // A turn still suspended somewhere stops at its next step; what it would
    // have done at its end on the service is done here.
    m_turnCancel.cancel();
    abandonActiveTurn();
}

// Static, and given a QPointer that Qt clears when the service is destroyed, so the check itself
// touches no member of an object that may be gone.
void AssistantService::throwIfGone(const QPointer<AssistantService>& self)
{
    if (!self)
        throw AssistantServiceError::cancelled();
}

// Held in a QPointer, so this turns null once the manager is deleted; callers must check it.
OAuthManager* AssistantService::oauthManager() const
{
    return m_oauthManager;
}

void AssistantService::setOAuthManager(OAuthManager* oauthManager)
{
    m_oauthManager = oauthManager;
}

double AssistantService::toolExecutionTimeout() const
{
    return m_toolRouter.toolExecutionTimeout();
}

void AssistantService::cancelTurn()
{
    m_turnCancel.cancel();
}

// MARK: Published state

void AssistantService::setIsProcessing(bool processing)
{
    if (m_isProcessing == processing)
        return;
    m_isProcessing = processing;
    emit isProcessingChanged();
}

void AssistantService::setStreamingText(const QString& text)
{
    if (m_streamingText == text)
        return;
    m_streamingText = text;
    emit streamingTextChanged();
}

// Unlike the setters for text and totals, this emits on each call, even when the metrics are
// unchanged.
void AssistantService::setStreamingMetrics(const std::optional<StreamingMetrics>& metrics)
{
    m_streamingMetrics = metrics;
    emit streamingMetricsChanged();
}

void AssistantService::setSessionTokenTotal(qint64 total)
{
    if (m_sessionTokenTotal == total)
        return;
    m_sessionTokenTotal = total;
    emit sessionTokenTotalChanged();
}

void AssistantService::setCurrentActivity(const QString& activity)
{
    if (m_currentActivity == activity)
        return;
    m_currentActivity = activity;
    emit currentActivityChanged();
}

void AssistantService::setLastActivityAt(const QDateTime& time)
{
    m_lastActivityAt = time;
    emit lastActivityAtChanged();
}

// A mode other than normal on the conversation itself wins; the registry is asked only when the
// conversation says normal.
ConversationPrivacy AssistantService::effectivePrivacy(const Conversation& conversation) const
{
    if (conversation.privacy != ConversationPrivacy::normal)
        return conversation.privacy;
    return m_privacyRegistry->mode(conversation.id);
}

// MARK: Activity

void AssistantService::setActivity(VMAgentStatus status, const QString& label, const std::optional<QString>& appID)
{
    // One reading of the clock serves both the published time and the desktop state, so the two
    // agree. The label goes only to the desktop state; currentActivity is not changed here.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    setLastActivityAt(now);
    if (const std::shared_ptr<VMDesktopState> vmState = m_collaborators.vmState.lock())
        vmState->setAgentState(VMAgentState{status, label, appID, std::nullopt, 0, now});
}

// Matches lower-case substrings, and the reading words are tried first: "edit_list" gives
// searching because "list" is found before "edit" is tested. A name with none of the words gives
// working.
VMAgentStatus AssistantService::toolActivityKind(const QString& toolName)
{
    for (const char* word : {"read", "list", "search"}) {
        if (toolName.contains(QLatin1String(word)))
            return VMAgentStatus::searching;
    }
    for (const char* word : {"write", "create", "edit"}) {
        if (toolName.contains(QLatin1String(word)))
            return VMAgentStatus::writing;
    }
    return VMAgentStatus::working;
}

QString AssistantService::toolActivityLabel(const ToolCall& call) const
{
    if (const std::shared_ptr<VMAppToolProvider> provider = m_toolRouter.providerForTool(call.name)) {
        // A label that is empty or merely repeats the raw tool name counts as no label, and the
        // wording below is used instead.
        const QString label = provider->displayLabel(call);
        if (!label.isEmpty() && label != call.name)
            return label;
    }
    // The first argument found decides, in the order path, url, command: "files_read" with path
    // "/root/a/b.txt" gives "Files Read b.txt", even if a url is also present.
    const QString words = wordsOfToolName(call.name);
    if (const std::optional<QString> path = textMember(call.arguments, u"path"_s))
        return words + u' ' + lastPathComponent(*path);
    if (const std::optional<QString> url = textMember(call.arguments, u"url"_s))
        return words + u' ' + *url;
    if (const std::optional<QString> command = textMember(call.arguments, u"command"_s)) {
        constexpr qsizetype kShownCommand = 40;
        const QString shown =
            RedactedPreview::elided(*command, kShownCommand);
        return words + u' ' + shown;
    }
    return words;
}
