#pragma once

#include "TurnCollaboratorFakes.h"
#include "TurnTestSupport.h"

#include "agent/subagents/ChildDispatchTool.h"
#include "agent/subagents/ChildSession.h"
#include "agent/subagents/SubAgentToolProvider.h"
#include "cost/PricingTable.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

// A parent turn against the fake provider, with a mail tool that needs the
// person's approval, and the services every runner of child sessions gets:
// the parent's router, the settings' data folder for the monthly tokens,
// and a cost governor that prices every call at $0.02 (10 input tokens at
// $1000/M, 5 output tokens at $2000/M).
class ChildRunFixture {
public:
    using Response = FakeHttpServer::Response;
    using Request = FakeHttpServer::Request;

    explicit ChildRunFixture(ModelProvider provider = ModelProvider::openAI, bool stream = false)
        : turn(provider, stream)
    {
        turn.settings.setEnabledApps({QString::fromLatin1(TurnFixture::kAppID), QStringLiteral("mail_test")});
        turn.router.register_(mail);
        governor->price = ModelPricing{{}, {}, 1000, 2000, std::nullopt, std::nullopt};
        services.settingsStore = &turn.settings.store;
        services.parentRouter = &turn.router;
        services.session = &turn.session;
        services.keychain = &turn.settings.keyring;
        services.costGovernor = governor;
        services.budgetDirectory = turn.settings.folder.path();
    }

    // Finds the parent message of a call in the fixture's conversation.
    ChildDispatchTool::MessageLookup messageLookup()
    {
        return [this](const QUuid& conversationID, const QString& toolCallID) -> std::optional<QString> {
            if (conversationID != turn.conversation.id)
                return std::nullopt;
            return ChildDispatchTool::messageHoldingCall(turn.conversation, toolCallID);
        };
    }

    Response answer(const QStringList& text, const QList<ProviderFixtures::ToolCallFixture>& calls = {}) const
    {
        return turn.answer(text, calls);
    }

    static bool has(const Request& request, const char* text) { return request.body.contains(text); }
    // Whether the request carries a tool result (a later step of a loop).
    static bool hasToolResult(const Request& request)
    {
        return request.body.contains("\"tool_call_id\"") || request.body.contains("\"tool_result\"");
    }

    int requestsContaining(const char* text) const
    {
        int count = 0;
        for (const Request& request : turn.server.requests())
            count += request.body.contains(text) ? 1 : 0;
        return count;
    }

    // The tool names a request offered its model.
    static QStringList offeredTools(const Request& request)
    {
        QStringList names;
        for (const QJsonValue& tool : request.json().value(QLatin1String("tools")).toArray())
            names.append(SubAgentToolProvider::definitionName(tool.toObject()));
        return names;
    }

    qint64 monthlyTokens() const
    {
        QFile file(QDir(turn.settings.folder.path()).filePath(QStringLiteral("monthly_token_usage.json")));
        if (!file.open(QIODevice::ReadOnly))
            return -1;
        return QJsonDocument::fromJson(file.readAll()).object().value(QLatin1String("tokensUsed")).toInteger();
    }

    double ledgerSum(qsizetype from = 0, qsizetype to = -1) const
    {
        double total = 0;
        const qsizetype end = to < 0 ? governor->ledger.size() : to;
        for (qsizetype i = from; i < end; ++i)
            total += governor->ledger.at(i).costUSD;
        return total;
    }

    // The content of the parent's tool result of the first call.
    QString toolResult() const
    {
        for (const AssistantMessage& message : turn.conversation.messages) {
            if (message.toolResult)
                return message.toolResult->content;
        }
        return {};
    }

    TurnFixture turn;
    std::shared_ptr<FakeToolProvider> mail =
        std::make_shared<FakeToolProvider>(QStringLiteral("mail_test"), QStringList{QStringLiteral("email_send")});
    std::shared_ptr<FakeCostGovernor> governor = std::make_shared<FakeCostGovernor>();
    ChildSessionServices services;
};
