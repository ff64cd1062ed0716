#pragma once

#include "assistant/GroundingChecker.h"
#include "providers/ProviderCredentials.h"

#include <QList>
#include <QPointer>

#include <memory>

class AgentEventStore;
class LinuxBridge;
class ModelCallMeter;
class QNetworkAccessManager;
class TovimbleSettingsStore;

enum class GroundingClaimKind { filePath, lineNumber, commandOutput, url };

struct GroundingClaim {
    GroundingClaimKind kind = GroundingClaimKind::filePath;
    std::optional<QString> path;
    std::optional<qint64> line;
    std::optional<QString> symbol;
    std::optional<QString> url;
    std::optional<QString> snippet;
    std::optional<QString> detail;
};

struct GroundingResult {
    GroundingClaim claim;
    GroundingResultStatus status = GroundingResultStatus::unknown;
    QString message;
};

// Has the model list the reply's checkable claims, then checks each against
// the workspace (files, lines) and the event log (recent tool calls). Only
// what was looked at and found can be verified or refuted: an unreachable
// workspace, a missing log or a failed model call leave a claim (or the
// whole reply) unverified, never a verdict. Main thread.
class WorkspaceGroundingChecker : public GroundingChecker {
public:
    WorkspaceGroundingChecker(TovimbleSettingsStore& settingsStore, QNetworkAccessManager& session,
                              ProviderCredentials credentials, QString lessonsPath);

    void setLinuxBridge(LinuxBridge* bridge);
    void setEventStore(std::weak_ptr<AgentEventStore> store) { m_eventStore = std::move(store); }

    void setModelCallMeter(std::shared_ptr<ModelCallMeter> meter) { m_meter = std::move(meter); }

    QCoro::Task<GroundingVerdict> verify(QString replyText, QUuid conversationID) override;

    // The claims of the model's answer; nothing when it is not a readable
    // claim array.
    static std::optional<QList<GroundingClaim>> decodeClaims(const QString& answer);
    QCoro::Task<GroundingResult> check(GroundingClaim claim);

private:
    QCoro::Task<GroundingResult> checkFile(GroundingClaim claim);
    QCoro::Task<GroundingResult> checkLine(GroundingClaim claim);
    GroundingResult checkToolTrace(GroundingClaim claim) const;
    void appendLesson(const QString& reply, const QList<GroundingResult>& failures) const;

    QPointer<TovimbleSettingsStore> m_settingsStore;
    QNetworkAccessManager& m_session;
    ProviderCredentials m_credentials;
    QString m_lessonsPath;
    QPointer<LinuxBridge> m_bridge;
    std::weak_ptr<AgentEventStore> m_eventStore;
    std::shared_ptr<ModelCallMeter> m_meter;
    double m_recentEventWindowSeconds = 120;
};
