#pragma once

#include "agent/TaskPlanner.h"
#include "providers/ProviderCredentials.h"

#include <QPointer>

#include <functional>
#include <memory>

class APIGateway;
class ModelCallMeter;
class PermissionMatrix;
class QNetworkAccessManager;
class StructuredOutputRepair;
class TovimbleSettingsStore;

// Plans with one small request to the configured model, built like every
// other utility completion (credentials in headers, never in the address),
// reads the JSON plan leniently and repairs it when a repair service is
// attached. Steps whose tool the permission rules do not allow outright get
// a confirmation gate. No state between calls.
class ModelTaskPlanner : public TaskPlanner {
public:
    using ToolListProvider = std::function<QList<ToolSummary>()>;

    static constexpr qint64 kOutputTokenCap = 2048;
    static constexpr int kTimeLimitSeconds = 60;

    ModelTaskPlanner(TovimbleSettingsStore& settingsStore, QNetworkAccessManager& session,
                     ProviderCredentials credentials, std::shared_ptr<PermissionMatrix> permissionMatrix,
                     ToolListProvider availableTools, APIGateway* gateway = nullptr);

    void setRepairService(std::shared_ptr<StructuredOutputRepair> repair) { m_repair = std::move(repair); }
    void setModelCallMeter(std::shared_ptr<ModelCallMeter> meter) { m_meter = std::move(meter); }

    QCoro::Task<std::optional<ExecutionPlan>> planIfNeeded(QString request, CancelToken cancel = {},
                                                           QUuid conversationID = {}) override;
    QCoro::Task<ExecutionPlan> decompose(QString request, CancelToken cancel = {}, QUuid conversationID = {}) override;

    // The system text of the request: the instructions with one line per tool.
    static QString prompt(const QList<ToolSummary>& tools);
    // The plan of a valid plan object: new plan and step ids, the model's
    // step ids mapped onto the new ones in "depends_on" (references to no
    // step of the plan dropped), gates forced on by the permission rules.
    ExecutionPlan planFromJSON(const QJsonObject& object, const QString& request) const;
    // The object between the first "{" and the last "}" of a reply; nothing
    // when that is no JSON object.
    static std::optional<QJsonObject> extractPlanObject(const QString& reply);

private:
    QPointer<TovimbleSettingsStore> m_settingsStore;
    QNetworkAccessManager& m_session;
    ProviderCredentials m_credentials;
    std::shared_ptr<PermissionMatrix> m_permissionMatrix;
    ToolListProvider m_availableTools;
    QPointer<APIGateway> m_gateway;
    std::shared_ptr<StructuredOutputRepair> m_repair;
    std::shared_ptr<ModelCallMeter> m_meter;
};
