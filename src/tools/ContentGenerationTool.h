#pragma once

#include "tools/ModelWritingTool.h"

#include <optional>

// "content_generate" writes one piece of prose in a chosen format, tone and
// length; "content_draft_variants" writes two to four drafts of it in one
// reply. Each is a separate, single call of the user's model.
class ContentGenerationTool : public ModelWritingTool {
public:
    ContentGenerationTool(TovimbleSettingsStore& settingsStore, QNetworkAccessManager& session,
                          ProviderCredentials credentials, APIGateway* gateway);

    using AgentToolProvider::execute;

    QString appID() const override { return QStringLiteral("agent_content_gen"); }
    QStringList providedToolNames() const override;
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QString displayLabel(const ToolCall& call) const override;
    QCoro::Task<AgentToolOutput> execute(AgentToolInput input, CancelToken cancel) override;
    QString toolVersion() const override { return QStringLiteral("1.0.0"); }

    static QString buildSystemPrompt(const QString& format, const QString& tone, const QString& length,
                                     const std::optional<QString>& additionalInstructions);
    static QString variantsSystemPrompt(qint64 count, const QString& axis);
};
