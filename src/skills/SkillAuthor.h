#pragma once

#include "core/CancelToken.h"
#include "providers/ProviderCredentials.h"
#include "skills/SkillManifest.h"

#include <QJsonObject>

#include <QPointer>
#include <QString>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <memory>

class APIGateway;
class ModelCallMeter;
class QNetworkAccessManager;
class TovimbleSettingsStore;
struct SkillGap;

// The one model call of the skill services (running a skill, the tests'
// judge, the validator's score): a whole utility completion of the
// configured model with an output cap of 4096 and 60 seconds, through the
// gateway's "llm" limit, checked against the spending caps and recorded in
// the ledger by the meter, charged to the conversation it serves.
class SkillAuthor {
public:
    SkillAuthor(TovimbleSettingsStore& settingsStore, QNetworkAccessManager& session, ProviderCredentials credentials,
                APIGateway* gateway = nullptr);

    void setModelCallMeter(std::shared_ptr<ModelCallMeter> meter) { m_meter = std::move(meter); }
    const std::shared_ptr<ModelCallMeter>& modelCallMeter() const { return m_meter; }

    // The reply text; an answer without text throws AssistantServiceError
    // decodingError. Throws what the utility completion throws (no model,
    // a cap that says stop, transport and status errors).
    QCoro::Task<QString> callLLM(QString systemText, QString userText, QUuid conversationID = {},
                                 CancelToken cancel = {});

    // A new skill for a capability the agent lacks: the manifest (lineage
    // manual, version "1.0.0") and the SKILL.md body. Stores nothing.
    // Throws what callLLM throws.
    QCoro::Task<std::pair<SkillManifest, QString>> authorSkill(SkillGap gap, QUuid conversationID = {});
    // Never fails: a reply without a usable object falls back to the gap.
    static std::pair<SkillManifest, QString> buildAuthoredSkill(const QString& reply, const SkillGap& gap);
    static QString authoringUserPrompt(const SkillGap& gap);
    // The object of a model reply (code fences and prose around it pass);
    // empty when there is none.
    static QJsonObject extractJSONObject(const QString& reply);

private:
    TovimbleSettingsStore& m_settingsStore;
    QNetworkAccessManager& m_session;
    ProviderCredentials m_credentials;
    QPointer<APIGateway> m_gateway;
    std::shared_ptr<ModelCallMeter> m_meter;
};
