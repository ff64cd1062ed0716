#pragma once

#include "automation/WorkflowPattern.h"
#include "automation/WorkflowPatternStore.h"
#include "conversation/Conversation.h"
#include "core/UuidText.h"
#include "memory/EmbeddingProvider.h"
#include "memory/LocalTextEmbedder.h"
#include "memory/MemoryVectorStore.h"
#include "storage/AgentDatabase.h"

#include "AwaitTask.h"

#include <QDir>
#include <QHash>
#include <QTemporaryDir>

#include <memory>

// A pattern of the named tools, called in that order.
inline WorkflowPattern workflowPatternOf(const QStringList& tools, const QString& prompt = QStringLiteral("Summarise the sales figures of last week"))
{
    WorkflowPattern pattern;
    pattern.id = uuidText(QUuid::createUuid());
    pattern.promptExemplar = prompt;
    for (const QString& tool : tools)
        pattern.toolSequence.append({tool, tool + QStringLiteral("(path)"), qint64(pattern.toolSequence.size())});
    pattern.intentSummary = prompt + QStringLiteral(" \u2192 ") + tools.join(QStringLiteral(" + "));
    pattern.usageCount = 1;
    pattern.createdAt = QDateTime::currentDateTimeUtc().addSecs(-3600);
    pattern.createdAt.setTime(QTime(pattern.createdAt.time().hour(), pattern.createdAt.time().minute(), 0));
    pattern.lastUsedAt = pattern.createdAt;
    pattern.similarityHash = WorkflowPattern::computeSimilarityHash(pattern.toolSequence);
    return pattern;
}

// A finished turn: the person's message, then one assistant message per
// list of tool calls (each call with the given argument names), then the
// answer.
inline Conversation turnWithCalls(const QString& userText, const QList<QList<std::pair<QString, QStringList>>>& rounds)
{
    Conversation conversation;
    conversation.appendMessage(AssistantMessage::make(MessageRole::user, userText));
    int next = 0;
    for (const auto& round : rounds) {
        AssistantMessage message = AssistantMessage::make(MessageRole::assistant, QString());
        QList<ToolCall> calls;
        for (const auto& [name, arguments] : round) {
            ToolCall call;
            call.id = QStringLiteral("call-%1").arg(++next);
            call.name = name;
            for (const QString& argument : arguments)
                call.arguments.insert(argument, ToolValue::string(QStringLiteral("x")));
            calls.append(call);
        }
        message.toolCalls = calls;
        conversation.appendMessage(message);
    }
    conversation.appendMessage(AssistantMessage::make(MessageRole::assistant, QStringLiteral("Done.")));
    return conversation;
}

// Vectors chosen by the test: a text in the table gets its vector, any
// other `otherwise` (the first axis unless changed).
class ChosenVectors : public EmbeddingProvider {
public:
    QString modelName() const override { return QStringLiteral("chosen"); }
    std::optional<QList<float>> embed(const QString& text) override
    {
        ++calls;
        return table.value(text, otherwise);
    }
    QHash<QString, QList<float>> table;
    QList<float> otherwise{1, 0, 0, 0, 0};
    int calls = 0;
};

// A pattern store and a vector store (on the local embedder unless given
// another provider) over a real agent database, in a throwaway folder.
struct WorkflowFolder {
    explicit WorkflowFolder(std::shared_ptr<EmbeddingProvider> provider = std::make_shared<LocalTextEmbedder>())
        : vectors(std::make_shared<MemoryVectorStore>(database, std::move(provider)))
    {
    }

    QString workflows() const { return folder.filePath(QStringLiteral("v2/Workflows")); }
    QStringList files() const
    {
        return QDir(workflows()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }
    QList<WorkflowPattern> patterns() { return awaitTask(store->loadAll()); }

    QTemporaryDir folder;
    std::shared_ptr<AgentDatabase> database =
        std::make_shared<AgentDatabase>(folder.filePath(QStringLiteral("agent.db")));
    std::shared_ptr<WorkflowPatternStore> store = std::make_shared<WorkflowPatternStore>(workflows());
    std::shared_ptr<MemoryVectorStore> vectors;
};

#include "../tools/RouterTestSupport.h"
#include "FakeHttpServer.h"
#include "ProviderFixtures.h"
#include "settings/TovimbleSettingsStore.h"

#include <QJsonDocument>

// What the skill author writes for a workflow: a body with the sections
// the validator asks for, naming the tools.
inline QString authoredWorkflowSkill(const QString& name, bool withSections = true)
{
    const QString body = withSections
        ? QStringLiteral("# Sales summary\n\n## Procedure\n1. Search with web_search.\n2. Read the file with "
                         "files_read.\n\n## Verification\nThe summary names its sources.")
        : QStringLiteral("# Sales summary\n\nSearch, then read.");
    return QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("name"), name},
                                                        {QStringLiteral("description"),
                                                         QStringLiteral("Summarise sales figures found on the web")},
                                                        {QStringLiteral("keywords"), QJsonArray{QStringLiteral("sales")}},
                                                        {QStringLiteral("body"), body}})
                                 .toJson());
}

// Answers the skill services' model calls by what they ask: the author
// gets `authorReply`, the validator's score 0.8, a skill's test run an
// answer naming the workflow's tools. Counts the author's calls.
struct SkillModelAnswers {
    FakeHttpServer::Response operator()(const FakeHttpServer::Request& request)
    {
        QString reply = QStringLiteral("I use web_search, then files_read.");
        if (request.body.contains("skill authoring engine")) {
            ++authorCalls;
            if (authorStatus != 200)
                return FakeHttpServer::Response::json(authorStatus, QJsonObject{{QStringLiteral("error"), QStringLiteral("down")}});
            reply = authorReply;
        } else if (request.body.contains("general enough to be reusable")) {
            reply = QStringLiteral("{\"score\": 0.8, \"reason\": \"general\"}");
        }
        return ProviderFixtures::answer(provider, false, {reply});
    }

    ModelProvider provider = ModelProvider::openAI;
    QString authorReply = authoredWorkflowSkill(QStringLiteral("sales-summary"));
    int authorStatus = 200;
    int authorCalls = 0;
};
