/*
 * Builds the message that sends an agent back to work on a reply its critique failed, from the
 * rating and the original goal.
 */
#include "agent/SelfCritiqueService.h"

#include "core/Text.h"

using namespace Qt::StringLiterals;

QString SelfCritiqueService::continuePrompt(const CritiqueResult& result, const QString& goal)
{
    // A blank suggestion is replaced by a stock line, so the label never stands empty.
    const QString improvement = trimmedNonEmpty(result.suggestedImprovement).has_value()
        ? result.suggestedImprovement
        : u"Address the issue above."_s;
    return u"[Self-Critique] Your previous response didn't fully complete the goal.\nScore: "_s
        + QString::asprintf("%.1f", result.score) + u"/10\nIssue: "_s + result.reason
        + u"\nSuggested improvement: "_s + improvement + u"\n\nOriginal goal: "_s + goal
        + u"\n\nPlease continue from where you left off and address the issue. Use tools as needed."_s;
}
