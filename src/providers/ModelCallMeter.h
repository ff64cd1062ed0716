#pragma once

#include "conversation/AssistantMessage.h"
#include "settings/TovimbleSettings.h"

#include <QUuid>

#include <optional>

// The token counts of one answer as they are priced. Counts come from the
// provider: a negative one is absent, and sums are held at the largest
// value rather than overflowing.
struct ModelCallUsage {
    qint64 input = 0;
    qint64 output = 0;
    qint64 cacheRead = 0;
    qint64 cacheWrite = 0;
    // What prices take as input: the whole input, cache reads and writes
    // included. OpenAI-compatible servers and Gemini count it that way,
    // while Anthropic counts its input without them.
    qint64 billedInput = 0;

    qint64 billedTotal() const;

    static ModelCallUsage of(const MessageMetadata& metadata, ModelProvider provider);
};

// The conversation a call is charged to, from an id that is null when it
// serves none.
inline std::optional<QUuid> chargedConversation(const QUuid& conversationID)
{
    return conversationID.isNull() ? std::nullopt : std::optional<QUuid>(conversationID);
}

// Who waits on a model call. Only the person's turn can be sent again from
// the budget pause banner, so only it leaves the pause behind when a cap
// set to pause refuses it. Any other call (a critique, a summary, a title,
// memory extraction, a tool's or a runner's own writing) is refused without
// it: its caller drops the work, and a turn that goes on meets the cap at
// its own next call.
enum class ModelCallPurpose { turn, auxiliary };

// The one way every model request is paid for, whatever asked for it (a
// turn, the planner, a critique, a summary, a health check): checked
// against the spending caps before it is sent, then priced and recorded in
// the cost ledger against the conversation or run it served (none for a
// call that serves no conversation). The cost governor's meter implements
// it. Main thread.
class ModelCallMeter {
public:
    virtual ~ModelCallMeter() = default;

    // Before a request is sent. Throws AssistantServiceError budgetBlocked
    // or budgetPaused when a cap says stop; a warning lets it go.
    virtual void admit(const std::optional<QUuid>& conversationID, ModelCallPurpose purpose) = 0;
    // After an answer came: prices its usage and records it, and puts the
    // price in the answer's metadata when it is known. An answer without
    // token counts records nothing.
    virtual void record(AssistantMessage& answer, const TovimbleSettings& settings,
                        const std::optional<QUuid>& conversationID) = 0;
    // After a call priced per item rather than per token (a generated
    // image): records what it cost as it is; `priced` false marks an
    // estimate.
    virtual void recordCharge(const QString& provider, const QString& model, double usd, bool priced,
                              const std::optional<QUuid>& conversationID) = 0;
};
