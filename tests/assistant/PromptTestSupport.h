/*
 * Gives the prompt tests in-memory replacements for the sources a system prompt is built from. A
 * test fills the public fields, hands the object to the code under test and, where calls are
 * recorded, reads them back. The getters return the fields as they stand at the time of the call,
 * so a test can change them between two calls.
 */
#pragma once

#include "assistant/CollaborationManager.h"
#include "assistant/SystemPromptSources.h"

#include <QStringList>

#include <stdexcept>

// Stand-ins for the services the system prompt reads.

// The agent speaks only in `conversation` (the null id unless set).
class FakeCollaborationManager : public CollaborationManager {
public:
    std::optional<CollaborationAgent> activeAgent(QUuid conversationID) const override
    {
        // Another conversation gets no agent even while one is set.
        return conversationID == conversation ? agent : std::nullopt;
    }
    QString systemPromptBlock(QUuid conversationID, int maxTokens) const override
    {
        // Recorded before the agent is looked up, so calls that end in an empty block are listed
        // too.
        budgets.append(maxTokens);
        const std::optional<CollaborationAgent> a = activeAgent(conversationID);
        return a ? QStringLiteral("<collaboration_agent name=\"") + a->name + QStringLiteral("\">") : QString();
    }

    void activate(const QString& name, const QString& division)
    {
        CollaborationAgent a;
        a.id = name.toLower();
        a.name = name;
        a.division = division;
        agent = a;
    }

    std::optional<CollaborationAgent> agent;
    QUuid conversation;
    // Mutable because systemPromptBlock() is const and still has to record.
    mutable QList<int> budgets;
};

class FakePluginManager : public PluginServiceSource {
public:
    QList<ConnectedServiceSummary> connectedServiceSummaries() const override { return connected; }
    QList<UnconnectedServiceSummary> unconnectedServices() const override { return available; }

    QList<ConnectedServiceSummary> connected;
    QList<UnconnectedServiceSummary> available;
};

class FakeRetrieval : public MemoryRetrievalSource {
public:
    struct Call {
        QString query;
        int tokenBudget;
        int limit;
    };

    std::optional<QString> retrieveContext(const QString& query, int tokenBudget, int limit) override
    {
        // Noted before the throw, so a test with a failing store can still see what was asked.
        calls.append({query, tokenBudget, limit});
        if (fails)
            throw std::runtime_error("the vector store is locked");
        return answer;
    }

    std::optional<QString> answer = QStringLiteral("<memory_context>\nUser preferences:\n- tea\n</memory_context>");
    bool fails = false;
    QList<Call> calls;
};

class FakeTestHarness : public TestHarnessPromptSource {
public:
    QString promptSection() const override { return section; }
    QString section;
};

class FakePlan : public PlanReminderSource {
public:
    std::optional<QString> planMarkdown() const override { return markdown; }
    std::optional<QString> markdown;
};
