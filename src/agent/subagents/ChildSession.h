#pragma once

#include "assistant/AgentEventTag.h"
#include "core/CancelToken.h"
#include "providers/ModelCallMeter.h"

#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class APIGateway;
class AgentEventStore;
class AssistantToolRouter;
class CostGovernor;
class KeychainHelper;
class OAuthManager;
class PermissionMatrix;
class QNetworkAccessManager;
class TovimbleSettingsStore;
class VMAppToolProvider;
struct Conversation;

// What every child session (a sub-agent, a research slot, a fast-mode
// agent) is built from: the app's services, given once to each runner.
struct ChildSessionServices {
    TovimbleSettingsStore* settingsStore = nullptr;
    QPointer<AssistantToolRouter> parentRouter;
    std::shared_ptr<PermissionMatrix> permissionMatrix;
    std::shared_ptr<AgentEventStore> eventStore;
    OAuthManager* oauthManager = nullptr;
    QPointer<APIGateway> apiGateway;
    std::shared_ptr<CostGovernor> costGovernor;
    QNetworkAccessManager* session = nullptr;
    const KeychainHelper* keychain = nullptr;
    // Prices the runners' own model calls (a merge, a decomposition).
    std::shared_ptr<ModelCallMeter> meter;
    // Where the monthly token count lives (the app's "v2" folder).
    QString budgetDirectory;
};

// Passes every charge on to the app's meter and adds up what the answers
// it priced cost: what one run spent, whatever else the conversation
// spends meanwhile.
class RunCostMeter : public ModelCallMeter {
public:
    explicit RunCostMeter(std::shared_ptr<ModelCallMeter> inner) : m_inner(std::move(inner)) {}

    void admit(const std::optional<QUuid>& conversationID, ModelCallPurpose purpose) override;
    void record(AssistantMessage& answer, const TovimbleSettings& settings,
                const std::optional<QUuid>& conversationID) override;
    void recordCharge(const QString& provider, const QString& model, double usd, bool priced,
                      const std::optional<QUuid>& conversationID) override;

    double totalUSD() const { return m_totalUSD; }

private:
    std::shared_ptr<ModelCallMeter> m_inner;
    double m_totalUSD = 0;
};

// One child's particulars.
struct ChildSessionSetup {
    QSet<QString> allowlist;  // of the parent's tools, reached through the parent's router
    QList<std::shared_ptr<VMAppToolProvider>> ownProviders;  // tools of the child's own (a scratchpad)
    AgentEventTag tag;
    qint64 maxLoops = 1;
    qint64 tokenCap = 60000;
};

// How a child's turn ended: what it threw, described, or the cap of tool
// rounds it stopped at; neither when it ended normally.
struct ChildSessionEnd {
    std::optional<QString> failure;
    std::optional<qint64> stepCap;
};

// A child session: a fresh assistant service and router whose calls to the
// parent's tools go back through the parent's router under the parent
// conversation (its permission rules, the person's approval, an unattended
// parent's refusals), and whose events, costs and tokens are filed under
// the parent. Main thread.
namespace ChildSession {

// The tools that start children of their own; never given to a child.
const QSet<QString>& dispatcherTools();
// What a child gets when its caller names no tools, as far as the parent
// has them.
const QSet<QString>& readOnlyResearchSet();
// The tools the parent's router offers now.
QSet<QString> parentToolNames(const ChildSessionServices& services);

// Runs `prompt` as the first turn of `conversation`, a fresh one that the
// caller keeps (and may read while the turn runs). `cancel` is the
// parent's: stopping it stops the child's turn.
QCoro::Task<ChildSessionEnd> run(ChildSessionServices services, ChildSessionSetup setup, QString prompt,
                                 Conversation* conversation, CancelToken cancel);

// The meter the runners' own calls go through: the app's, or one over the
// cost governor; none without either.
std::shared_ptr<ModelCallMeter> appMeter(const ChildSessionServices& services);

// The newest assistant text that is not blank, as written.
std::optional<QString> newestAssistantText(const Conversation& conversation);
// What the child answers its caller: its newest text, followed by the
// statement of the cap when its turn stopped there (the statement alone
// without text); nothing when it wrote no text and was not stopped.
std::optional<QString> reply(const Conversation& conversation, const ChildSessionEnd& end);
// What the child's answers cost, as the meter priced each of them.
double answersCostUSD(const Conversation& conversation);

// Runs body(0) … body(count - 1), started in that order, at most `window`
// at once; before each start `mayStart` (when set) may say no more start.
// The bodies must not throw.
QCoro::Task<void> runWindowed(qsizetype count, qsizetype window, std::function<bool()> mayStart,
                              std::function<QCoro::Task<void>(qsizetype)> body);

// A runner's own tool-free model call (a merge, a decomposition): through
// the app's gateway, priced by `meter` and charged to `conversationID`
// (null for none). Throws what requestUtilityCompletion throws.
QCoro::Task<QString> utilityCompletion(ChildSessionServices services, std::shared_ptr<ModelCallMeter> meter,
                                       QUuid conversationID, QString systemText, QString userText,
                                       std::optional<qint64> maxTokens, CancelToken cancel);

}  // namespace ChildSession
