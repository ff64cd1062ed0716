// Times the per-request history work on a 5,000-message conversation: the
// trimming every model request runs, and the token estimate the turn loop
// takes before every model call to decide on compaction.
//
// Aims: each under 20 ms (median of 15 runs).

#include "branching/MessageHistory.h"
#include "BenchAim.h"
#include "conversation/Conversation.h"
#include "MedianTime.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr int kMessages = 5000;
constexpr int kRuns = 15;

// A working conversation: questions, answers that call a tool, results cut
// to 2,000 characters as the turn stores them, and replies.
Conversation longConversation()
{
    static const char* const words[] = {"schema", "worker", "parser", "request", "billing", "index", "cache",
                                        "release", "table", "config", "report", "signal", "budget", "client"};
    auto text = [](int seed, int count) {
        QStringList list;
        for (int i = 0; i < count; ++i)
            list.append(QString::fromLatin1(words[(seed * 5 + i * 3) % 14]) + QString::number((seed + i) % 113));
        return list.join(u' ');
    };
    Conversation conversation = Conversation::make();
    for (int i = 0; conversation.messages.size() < kMessages; ++i) {
        conversation.messages.append(AssistantMessage::make(MessageRole::user, text(i, 40)));
        AssistantMessage call = AssistantMessage::make(MessageRole::assistant, text(i + 1, 10));
        call.toolCalls = QList<ToolCall>{
            ToolCall{QStringLiteral("call_%1").arg(i), QStringLiteral("files_read"),
                     {{QStringLiteral("path"), ToolValue::string(QStringLiteral("/root/code/part%1.py").arg(i))}}}};
        conversation.messages.append(call);
        AssistantMessage result = AssistantMessage::make(MessageRole::tool, text(i + 2, 300).left(2000));
        result.toolResult = ToolResultPayload{call.toolCalls->first().id, result.text, false, false};
        conversation.messages.append(result);
        conversation.messages.append(AssistantMessage::make(MessageRole::assistant, text(i + 3, 120)));
    }
    conversation.messages.resize(kMessages);
    return conversation;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const Conversation conversation = longConversation();
    qsizetype kept = 0;
    qint64 tokens = 0;
    const double trimming = medianMs(kRuns, [&] { kept = trimMessageHistory(conversation.messages, 6).size(); });
    const double estimating = medianMs(kRuns, [&] { tokens = estimateConversationTokens(conversation); });
    std::printf("history: %d messages, %lld estimated tokens, %lld kept by trimming\n", kMessages,
                static_cast<long long>(tokens), static_cast<long long>(kept));
    BenchAim::judge(trimming < 20, "trimming: %.2f ms (aim < 20 ms)", trimming);
    BenchAim::judge(estimating < 20, "token estimate: %.2f ms (aim < 20 ms)", estimating);
    return BenchAim::exitCode();
}
