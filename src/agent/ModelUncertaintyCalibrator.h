#pragma once

#include "agent/CalibratorLessonsStore.h"
#include "agent/UncertaintyCalibrator.h"
#include "providers/ProviderCredentials.h"
#include "settings/SettingsEnumerations.h"

#include <QJsonObject>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>

class APIGateway;
class ModelCallMeter;
class QNetworkAccessManager;
class StructuredOutputRepair;
class TovimbleSettingsStore;

// Judges a clarifying question with one small request to the configured
// model, built like every other utility completion (credentials in headers,
// never in the address). Whatever goes wrong (no model, refused key, server
// error, unreadable answer) answers `necessary`, so a failing calibrator
// never hides a question. A question about a destructive action is never
// judged needless: the person decides it. Main thread.
class ModelUncertaintyCalibrator : public UncertaintyCalibrator {
public:
    ModelUncertaintyCalibrator(TovimbleSettingsStore& settingsStore, QNetworkAccessManager& session,
                               ProviderCredentials credentials, std::shared_ptr<CalibratorLessonsStore> lessons,
                               APIGateway* gateway = nullptr);

    void setRepairService(std::shared_ptr<StructuredOutputRepair> repair) { m_repair = std::move(repair); }
    void setModelCallMeter(std::shared_ptr<ModelCallMeter> meter) { m_meter = std::move(meter); }
    // Told after each recorded judgement or answer (the metrics strip).
    void setMetricsObserver(std::function<void(const CalibratorMetrics&)> observer) { m_observer = std::move(observer); }

    std::optional<QString> detectQuestion(const QString& reply) const override;
    QCoro::Task<CalibratorAssessment> assess(QString question, QString userGoal, QString recentContext,
                                             QUuid conversationID, CancelToken cancel) override;
    // Also counts the totals in the settings and saves them.
    void recordVerdict(CalibratorVerdict verdict) override;
    void recordAnswered() override;
    CalibratorMetrics& metrics() override { return m_metrics; }

    static constexpr char kSystemText[] = "You output strict JSON only. No prose, no code fences.";
    static constexpr qint64 outputTokenCap = 220;
    static constexpr int timeLimitSeconds = 12;

    // The clarifying question a reply ends with; nothing when it asks none.
    static std::optional<QString> extractClarifyingQuestion(const QString& reply);
    // Whether answering the question could lose something: delete, remove,
    // overwrite, drop, reset, format, force-push and the like.
    static bool isDestructiveQuestion(const QString& question);
    static QString buildPrompt(const QString& goal, const QString& recentContext, const QString& question,
                               const QList<CalibratorLessonsStore::DismissedPattern>& dismissals);
    static QStringList validateVerdictJSON(const QJsonObject& object);
    static CalibratorAssessment assessmentFrom(const QJsonObject& object);
    // The model's verdict moved by the independence level.
    static CalibratorVerdict mapped(CalibratorVerdict verdict, IndependenceLevel level);

private:
    QPointer<TovimbleSettingsStore> m_settingsStore;
    QNetworkAccessManager& m_session;
    ProviderCredentials m_credentials;
    std::shared_ptr<CalibratorLessonsStore> m_lessons;
    QPointer<APIGateway> m_gateway;
    std::shared_ptr<StructuredOutputRepair> m_repair;
    std::shared_ptr<ModelCallMeter> m_meter;
    CalibratorMetrics m_metrics;
    std::function<void(const CalibratorMetrics&)> m_observer;
};
