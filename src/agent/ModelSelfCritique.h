#pragma once

#include "agent/SelfCritiqueService.h"
#include "providers/ProviderCredentials.h"

#include <QJsonObject>
#include <QPointer>
#include <QStringList>

#include <memory>

class APIGateway;
class ModelCallMeter;
class QNetworkAccessManager;
class StructuredOutputRepair;
class TovimbleSettingsStore;

// Asks the configured model to rate a reply, with one small request built
// like every other utility completion. A critique that could not run (no
// model, refused key, server error, lost connection, cancel) throws: only an
// answer the model gave can pass. An answer that came but cannot be read
// fails safe (score 4, not passed). Main thread; no state between calls.
class ModelSelfCritique : public SelfCritiqueService {
public:
    ModelSelfCritique(TovimbleSettingsStore& settingsStore, QNetworkAccessManager& session,
                      ProviderCredentials credentials, APIGateway* gateway = nullptr);

    void setRepairService(std::shared_ptr<StructuredOutputRepair> repair) { m_repair = std::move(repair); }
    void setModelCallMeter(std::shared_ptr<ModelCallMeter> meter) { m_meter = std::move(meter); }

    QCoro::Task<CritiqueResult> critique(CritiqueKind kind, QString goal, QString response,
                                         std::optional<QString> recentContext, CancelToken cancel,
                                         QUuid conversationID) override;

    static constexpr char kSystemText[] = "You output strict JSON only. No prose, no code fences.";

    static QString prompt(CritiqueKind kind, const QString& goal, const QString& response,
                          const std::optional<QString>& recentContext);
    // Issues of a decoded critique object; empty when it is acceptable.
    static QStringList validateCritiqueJSON(const QJsonObject& object);
    // The result of the model's answer text, or nothing when it holds no
    // acceptable critique object.
    static std::optional<CritiqueResult> parseAnswer(const QString& text, CritiqueKind kind, double threshold);
    static CritiqueResult resultFrom(const QJsonObject& object, CritiqueKind kind, double threshold);
    static CritiqueResult failSafe(CritiqueKind kind);

private:
    QPointer<TovimbleSettingsStore> m_settingsStore;
    QNetworkAccessManager& m_session;
    ProviderCredentials m_credentials;
    QPointer<APIGateway> m_gateway;
    std::shared_ptr<StructuredOutputRepair> m_repair;
    std::shared_ptr<ModelCallMeter> m_meter;
};
