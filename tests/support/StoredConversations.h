#pragma once

#include "conversation/AssistantMessage.h"
#include "conversation/Conversation.h"
#include "conversation/ConversationSearchIndex.h"
#include "conversation/ConversationStore.h"
#include "conversation/ToolValue.h"
#include "storage/PrivacyRegistry.h"

#include <QDateTime>
#include <QString>

// A conversations folder as months of use leave it, written through the
// app's own store (so the search index is in step): most conversations a
// short exchange, one in ten a working session of 20 to 40 messages, and
// one in fifty a long one with code, tool calls and their outputs of a
// few KB. Some are pinned or filed in a folder.
inline void fillConversationsFolder(const QString& conversationsDir, int count)
{
    ConversationSearchIndex index(conversationsDir);
    ConversationStore store(conversationsDir, index, PrivacyRegistry::shared());
    const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-count);
    const QString code = QStringLiteral(
        "```python\nimport csv\n\ndef totals(path):\n    sums = {}\n    with open(path) as f:\n"
        "        for row in csv.DictReader(f):\n            sums[row['month']] = sums.get(row['month'], 0) + "
        "float(row['amount'])\n    return sums\n```\n");
    QString output;
    for (int line = 0; line < 60; ++line)
        output += QStringLiteral("2025-%1,%2,groceries and rent,%3.50\n").arg(line % 12 + 1).arg(line * 7).arg(line * 13);
    for (int c = 0; c < count; ++c) {
        Conversation conversation = Conversation::make();
        conversation.title = QStringLiteral("Conversation %1 about the garden and the budget").arg(c);
        conversation.createdAt = start.addDays(c);
        conversation.isPinned = c % 37 == 0;
        if (c % 11 == 0)
            conversation.folderName = QStringLiteral("Work");
        const int exchanges = c % 50 == 7 ? 60 : c % 10 == 3 ? 12 : 1 + c % 3;
        int at = 0;
        for (int e = 0; e < exchanges; ++e) {
            AssistantMessage question =
                AssistantMessage::make(MessageRole::user, QStringLiteral("Question %1: how do the roses do in clay soil, and what "
                                                                          "did the March totals come to?")
                                                              .arg(e));
            question.timestamp = conversation.createdAt.addSecs(20 * at++);
            conversation.messages.append(question);
            if (exchanges > 12) {
                // A working session: the model runs code and reads what it printed.
                AssistantMessage call = AssistantMessage::make(MessageRole::assistant, QStringLiteral("Let me run it.\n\n") + code);
                const QString callID = QStringLiteral("call_%1_%2").arg(c).arg(e);
                call.toolCalls = QList<ToolCall>{
                    {callID, QStringLiteral("run_python"),
                     ToolValueObject{{QStringLiteral("code"), ToolValue::string(code)},
                                     {QStringLiteral("timeout"), ToolValue::number(30)}}}};
                call.timestamp = conversation.createdAt.addSecs(20 * at++);
                conversation.messages.append(call);
                AssistantMessage result = AssistantMessage::make(MessageRole::tool, output);
                result.toolResult = ToolResultPayload{callID, output, false};
                result.timestamp = conversation.createdAt.addSecs(20 * at++);
                conversation.messages.append(result);
            }
            AssistantMessage answer = AssistantMessage::make(
                MessageRole::assistant,
                QStringLiteral("Roses like clay once it drains. The totals:\n\n| month | amount |\n|---|---|\n| 3 | %1.50 |\n\n")
                        .arg(e * 91)
                    + (exchanges > 1 ? code : QString()));
            MessageMetadata metadata;
            metadata.modelUsed = QStringLiteral("a-model");
            metadata.inputTokens = 1200 + e;
            metadata.outputTokens = 300;
            answer.metadata = metadata;
            answer.timestamp = conversation.createdAt.addSecs(20 * at++);
            conversation.messages.append(answer);
        }
        conversation.updatedAt = conversation.createdAt.addSecs(20 * at);
        store.save(conversation);
    }
    index.waitForPendingUpdates();
}

// A long Markdown reply of the shapes models write: headed sections of
// prose, a code block of forty functions and a thirty-row table.
inline QString longMarkdownReply()
{
    QString text;
    for (int section = 1; section <= 12; ++section) {
        text += QStringLiteral("## Section %1\n\n").arg(section);
        text += QStringLiteral("This part explains step %1 in some detail, so that the reader can follow the plan and "
                               "check each of its parts before the next one starts; it keeps every step small.\n\n")
                    .arg(section);
        if (section == 4) {
            text += QStringLiteral("```python\n");
            for (int f = 0; f < 40; ++f)
                text += QStringLiteral("def step_%1(value):\n    return value * %1 + 1\n\n").arg(f);
            text += QStringLiteral("```\n\n");
        }
        if (section == 8) {
            text += QStringLiteral("| Item | Count | Note |\n|---|---|---|\n");
            for (int r = 0; r < 30; ++r)
                text += QStringLiteral("| item %1 | %2 | fine |\n").arg(r).arg(r * 7);
            text += QStringLiteral("\n");
        }
    }
    return text;
}

// A chat whose long reply is followed by short turns, the last reply
// cut off part-way when the app ended (`cut`) or whole.
inline Conversation chatAfterALongReply(bool cut)
{
    Conversation conversation = Conversation::make();
    conversation.title = QStringLiteral("Long reply");
    QDateTime at = QDateTime::currentDateTimeUtc().addDays(-1);
    const auto add = [&](MessageRole role, const QString& text) {
        AssistantMessage message = AssistantMessage::make(role, text);
        at = at.addSecs(5);
        message.timestamp = at;
        conversation.messages.append(message);
    };
    add(MessageRole::user, QStringLiteral("Write the whole plan out"));
    add(MessageRole::assistant, longMarkdownReply());
    add(MessageRole::user, QStringLiteral("Thanks, and the short version?"));
    add(MessageRole::assistant, QStringLiteral("Keep every step small."));
    add(MessageRole::user, QStringLiteral("Write it again, slowly"));
    const QString again = longMarkdownReply();
    add(MessageRole::assistant, cut ? again.left(again.size() / 3) + QStringLiteral("\n\n[Reply cut off before it was finished]")
                                    : QStringLiteral("Done."));
    return conversation;
}

