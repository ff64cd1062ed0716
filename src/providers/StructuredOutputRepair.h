#pragma once

#include "core/HttpRequest.h"
#include "providers/ProviderCredentials.h"
#include "providers/ProviderFamily.h"
#include "settings/TovimbleSettingsStore.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class AgentEventStore;
class ModelCallMeter;
class QNetworkAccessManager;

// Checks model output that should be a JSON object (tool arguments, plans,
// critiques, verdicts) and, when it is not valid, asks the configured model
// to repair it, at most `maxRetries` times. Answers the first valid object
// or nothing; it never throws, and every caller has a fallback. Each repair
// attempt writes an audit event ("repair_succeeded", "repair_invalid", …).
// Repair requests use the same credential lookup as a chat turn, so they
// work for users signed in with OAuth too. Main thread only.
class StructuredOutputRepair {
public:
    // Errors of the parsed object; empty when it is valid.
    using Validator = std::function<QStringList(const QJsonObject&)>;

    static constexpr char kSystemText[] =
        "You are a JSON repair tool. You output strict JSON only — no prose, no markdown, no code fences.";
    static constexpr int kOutputTokenCap = 512;

    StructuredOutputRepair(TovimbleSettingsStore& settingsStore, QNetworkAccessManager& session,
                           std::weak_ptr<AgentEventStore> eventStore, ProviderCredentials credentials,
                           int maxRetries = 2);

    int maxRetries() const { return m_maxRetries; }

    // Checks against a small JSON-schema subset (top-level "type",
    // "required", each property's "type"); without a schema any object passes.
    // Repair requests are paid for by `conversationID`.
    QCoro::Task<std::optional<QJsonObject>> validateAndRepair(QString output, std::optional<QJsonObject> schema,
                                                              QString label, QUuid conversationID = {});
    // Checks with the caller's validator; `schemaHint` shows the model the shape.
    QCoro::Task<std::optional<QJsonObject>> repairWithValidator(QString output, QString schemaHint, QString label,
                                                                Validator validator, QUuid conversationID = {});

    // Every repair request is checked and recorded through it.
    void setModelCallMeter(std::shared_ptr<ModelCallMeter> meter) { m_meter = std::move(meter); }

    // The object in a model's text: the whole text, or after removing code
    // fences the first balanced {…} in it; nothing when there is none.
    static std::optional<QJsonObject> parseJSONObject(const QString& text);
    // The text without "```json" and "```" marks, trimmed.
    static QString withoutCodeFences(QString text);
    static QStringList schemaErrors(const QJsonObject& object, const QJsonObject& schema);
    static bool matchesType(const QJsonValue& value, const QString& typeName);
    static QString jsonTypeName(const QJsonValue& value);
    static QString repairPrompt(const QStringList& errors, const std::optional<QString>& schemaText);

private:
    struct RepairReply {
        bool failed = false;               // the request could not be made or sent
        std::optional<QString> replyText;  // the model's text, when it answered with one
    };

    QCoro::Task<std::optional<QJsonObject>> repairLoop(QStringList errors, QString output,
                                                       std::optional<QString> schemaText, QString label,
                                                       Validator validator, QUuid conversationID);
    QCoro::Task<RepairReply> sendRepairRequest(QString output, QString prompt, QUuid conversationID);
    static std::optional<QString> replyText(ProviderFamily family, const QByteArray& body);
    void logRepairEvent(const QString& label, int attempt, bool succeeded, const QString& kind,
                        const QStringList& errors) const;

    QPointer<TovimbleSettingsStore> m_settingsStore;
    QNetworkAccessManager& m_session;
    std::weak_ptr<AgentEventStore> m_eventStore;
    ProviderCredentials m_credentials;
    int m_maxRetries;
    std::shared_ptr<ModelCallMeter> m_meter;
};
