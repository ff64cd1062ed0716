#pragma once

#include "tools/ModelWritingTool.h"

#include <optional>

// "summarize": a separate, single call of the user's model turns a long
// text into the shape asked for (executive summary, bullets, one line, a
// brief, takeaways), tuned to the kind of source.
class SummarizationTool : public ModelWritingTool {
public:
    SummarizationTool(TovimbleSettingsStore& settingsStore, QNetworkAccessManager& session,
                      ProviderCredentials credentials, APIGateway* gateway);

    using AgentToolProvider::execute;

    QString appID() const override { return QStringLiteral("agent_summarization"); }
    QStringList providedToolNames() const override { return {QStringLiteral("summarize")}; }
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QString displayLabel(const ToolCall& call) const override;
    QCoro::Task<AgentToolOutput> execute(AgentToolInput input, CancelToken cancel) override;
    QString toolVersion() const override { return QStringLiteral("1.0.0"); }

    static QString systemPrompt(const QString& format, const std::optional<QString>& maxLength,
                                const std::optional<QString>& focus, const QString& sourceType);
};
