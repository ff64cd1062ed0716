#pragma once

#include "tools/AgentToolProvider.h"

#include <memory>

class UserProfileFileStore;

// "user_profile_remember", "user_profile_forget" and "user_profile_read":
// the model keeps long-term facts about the user in "memories.md", which
// the system prompt carries on every turn.
class UserProfileTool : public AgentToolProvider {
public:
    explicit UserProfileTool(std::shared_ptr<UserProfileFileStore> profileStore);

    using AgentToolProvider::execute;

    QString appID() const override { return QStringLiteral("user_profile"); }
    QStringList providedToolNames() const override;
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QString displayLabel(const ToolCall& call) const override;
    QCoro::Task<AgentToolOutput> execute(AgentToolInput input, CancelToken cancel) override;
    QString toolVersion() const override { return QStringLiteral("1.0.0"); }

private:
    std::shared_ptr<UserProfileFileStore> m_profileStore;
};
