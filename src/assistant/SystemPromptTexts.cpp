// The fixed texts of the system prompt: the instructions of full and trivial
// turns, the mode sections and the live-plan reminder.

#include "assistant/SystemPromptBuilder.h"

#include "assistant/CollaborationManager.h"
#include "assistant/IntelligentToolRouter.h"
#include "assistant/PersonaManager.h"
#include "core/PromptQuoting.h"

#include <array>

using namespace Qt::Literals::StringLiterals;

namespace {

// When a mode becomes a candidate, and how it scores.
enum class ModeRule {
    // Keywords are found as substrings of the lower-cased text, each counted once. "dataset" also
    // holds "data", so that single word already gives the data analysis mode its two matches.
    twoKeywords,         // 2 or more keywords; score = matches
    // The extra point lifts one clear keyword to the level of two plain ones: "rollout" alone
    // scores 1 + 1 = 2.
    oneKeywordBonus,     // 1 or more keywords; score = matches + 1
    // The agent is a condition and brings no points of its own: without one the mode drops out,
    // however many keywords match. With one, "code review" matches both itself and "review" and
    // scores 2 + 1 = 3.
    codeReviewAgent,     // 1 or more keywords and an engineering or testing agent; matches + 1
    // Looks at no keywords, so it is a candidate whatever the text is about. The fixed 3 beats two
    // plain matches and loses to four; against three the table order decides.
    financialPersona,    // an active financial persona; 3
};

// One row of the mode table. Keywords have to be in lower case, because a case-sensitive search
// looks for them in lower-cased text; one with a capital would never match. An empty list suits
// only a rule that does not count matches.
struct Mode {
    ModeRule rule;
    QStringList keywords;
    QString section;  // heading, line break, one paragraph
};

// In table order, which is also the tie-break order.
const std::array<Mode, 8>& modes()
{
    // Built on the first call and kept until the program ends, so pointers to its rows stay valid.
    // The array size has to follow the number of rows: a row too many does not compile, while a
    // row too few leaves a blank one, with rule twoKeywords and no keywords, that can never be
    // chosen. Moving a row changes which mode wins a tie.
    static const std::array<Mode, 8> table{{
        {ModeRule::twoKeywords,
         {u"bug"_s, u"error"_s, u"crash"_s, u"not working"_s, u"broken"_s, u"fails"_s, u"exception"_s,
          u"stack trace"_s, u"undefined"_s, u"null pointer"_s, u"segfault"_s, u"panic"_s},
         u"## Debugging Mode\n"
         u"Work through the problem in six steps. 1) Reproduce — use terminal_run to check logs and replicate the "
         u"error. 2) Isolate — use code_view on the suspected code path and narrow it down to the smallest failing "
         u"unit. 3) Identify root cause — trace from the symptom back to its source and check recent changes. "
         u"4) Fix — apply the minimal correct fix, not a workaround. 5) Verify — rerun the reproduction to confirm "
         u"the fix. 6) Explain — state the cause and how to prevent it from recurring."_s},
        {ModeRule::twoKeywords,
         {u"analyze"_s, u"dataset"_s, u"csv"_s, u"statistics"_s, u"chart"_s, u"graph"_s, u"correlation"_s,
          u"trend"_s, u"data"_s, u"visualization"_s, u"histogram"_s, u"regression"_s, u"distribution"_s},
         u"## Data Analysis Mode\n"
         u"Run Python through terminal_run. Install what you need with linux_install, for example "
         u"linux_install python3-pandas python3-matplotlib python3-seaborn python3-scipy python3-openpyxl. Profile the data "
         u"first: row count, column types, null rates and distributions. Save all charts to /root/documents/ and "
         u"describe the findings inline. Present results as formatted tables. Always state sample sizes, "
         u"methodology and confidence levels. End with actionable recommendations."_s},
        {ModeRule::codeReviewAgent,
         {u"review"_s, u"code review"_s, u"check this code"_s, u"audit this"_s, u"look at this code"_s},
         u"## Code Review Mode\n"
         u"Read the code thoroughly with code_view. Give feedback inline as [file:line] issue. Sort the findings "
         u"into Critical (security or correctness bugs), Important (performance or maintainability) and "
         u"Suggestion (style or readability). Demonstrate the fixes for Critical issues with code_edit. Check "
         u"error handling, input validation, security vulnerabilities, performance and test-coverage gaps."_s},
        {ModeRule::twoKeywords,
         {u"write"_s, u"draft"_s, u"chapter"_s, u"article"_s, u"essay"_s, u"blog post"_s, u"story"_s, u"script"_s,
          u"copy"_s, u"content"_s, u"whitepaper"_s},
         u"## Writing Mode\n"
         u"Draft with notes_create. For long texts, make an outline first, then write section by section. Keep "
         u"voice and tone consistent throughout. Save final versions with files_write to /root/documents/. Ask "
         u"for the audience, tone and length when they are not given. Structure the text with clear headings, "
         u"short paragraphs and scannable formatting."_s},
        {ModeRule::oneKeywordBonus,
         {u"deploy"_s, u"release"_s, u"ship"_s, u"push to production"_s, u"go live"_s, u"rollout"_s},
         u"## Deployment Safety\n"
         u"Follow this checklist: 1) Verify all tests pass before deploying. 2) Confirm rollback procedure exists "
         u"and is tested. 3) Check monitoring and alerting is in place. 4) Deploy to staging first and verify. "
         u"5) Deploy to production with gradual rollout if possible. 6) Run post-deploy health check. 7) Monitor "
         u"error rates and latency for 15 minutes. Never skip rollback planning."_s},
        {ModeRule::financialPersona,
         {},
         u"## Financial Calculation Mode\n"
         u"Do all financial calculations in Python through terminal_run, never by mental arithmetic or "
         u"approximation (install python3-numpy, python3-scipy and python3-pandas with linux_install). Present numbers in formatted tables with "
         u"currency symbols and thousand separators. Show the formulas you used. Round currency values to 2 "
         u"decimal places. Include your assumptions and a sensitivity analysis for projections."_s},
        {ModeRule::oneKeywordBonus,
         {u"new project"_s, u"start building"_s, u"let's create"_s, u"let's build"_s, u"mvp"_s, u"build me"_s,
          u"from scratch"_s, u"greenfield"_s, u"startup"_s},
         u"## Project Kickoff Mode\n"
         u"Before building: 1) Ask clarifying questions about scope, audience and constraints. 2) Write a project "
         u"brief in notes: goals, scope and requirements. 3) Suggest an approach sized to the project (large: 6 "
         u"weeks or more; medium: 2 to 6 weeks; small: under 2 weeks). 4) Name the specialist agents to "
         u"activate. 5) Set up the project's file structure in /root/projects/."_s},
        {ModeRule::twoKeywords,
         {u"research"_s, u"find out"_s, u"compare"_s, u"investigate"_s, u"what are the options"_s,
          u"pros and cons"_s, u"alternatives"_s, u"best practices"_s, u"benchmark"_s},
         u"## Research Mode\n"
         u"Gather information from several sources with web_search and browser_read. Build a structured "
         u"comparison in notes. Present an executive summary of 2 to 3 sentences, detailed findings by theme with "
         u"source citations, a comparison table when options are evaluated, and a recommendation with its "
         u"rationale and confidence level. Cite sources for every factual claim."_s},
    }};
    return table;
}

// Asks about the agent of this one conversation. No manager and no active agent both count as no.
// The division is compared exactly, so "Engineering" with a capital would not pass.
bool hasReviewingAgent(const CollaborationManager* collaborationManager, const QUuid& conversationID)
{
    if (!collaborationManager)
        return false;
    const std::optional<CollaborationAgent> agent = collaborationManager->activeAgent(conversationID);
    return agent && (agent->division == "engineering"_L1 || agent->division == "testing"_L1);
}

// Unlike the agent test this takes no conversation: the manager's active persona counts for
// whichever one asks. The order of the operands matters, since the manager and then the persona
// have to be known to exist before the domain is read.
bool hasFinancialPersona(const PersonaManager* personaManager)
{
    return personaManager && personaManager->activePersona()
           && personaManager->activePersona()->domain == PersonaDomain::financial;
}

// The score of a mode for the text, or nothing when it is no candidate.
std::optional<int> modeScore(const Mode& mode, const QString& lower, const PersonaManager* personaManager,
                             const CollaborationManager* collaborationManager, const QUuid& conversationID)
{
    // Relies on the caller having lower-cased the text. The count is taken for each rule, and
    // stays 0 for the financial mode with its empty list.
    int matches = 0;
    for (const QString& keyword : mode.keywords) {
        // Counts different keywords, not occurrences: "error, error" gives 1, "error after the
        // crash" gives 2.
        if (lower.contains(keyword))
            ++matches;
    }
    // Whatever the rule, a candidate scores at least 2, so scores of different rules can be
    // compared directly.
    switch (mode.rule) {
    case ModeRule::twoKeywords:
        return matches >= 2 ? std::optional(matches) : std::nullopt;
    case ModeRule::oneKeywordBonus:
        return matches >= 1 ? std::optional(matches + 1) : std::nullopt;
    case ModeRule::codeReviewAgent:
        // The keyword count is tested first, so the collaboration manager is asked only when the
        // text already fits.
        return matches >= 1 && hasReviewingAgent(collaborationManager, conversationID) ? std::optional(matches + 1) : std::nullopt;
    case ModeRule::financialPersona:
        return hasFinancialPersona(personaManager) ? std::optional(3) : std::nullopt;
    }
    // None of the enumerators gets here. A rule added to the enumeration needs its own case above,
    // or its mode is never a candidate.
    return std::nullopt;
}

} // namespace

// Takes no automation mode, so the ask-first sentence of the full text has no counterpart here.
QString SystemPromptBuilder::trivialInstructions(const QString& assistantName, const QString& specialInstructions)
{
    QString text = u"You are "_s + assistantName
                   + u", an AI assistant with tool access. Use tools when needed, otherwise reply directly. "_s;
    // The special instructions go in unchanged, on a line of their own at the end. An empty string
    // adds no "Instructions:" label, but one of blanks only does.
    if (!specialInstructions.isEmpty())
        text += u"\nInstructions: "_s + specialInstructions;
    return text;
}

// Joins the name, the fixed workspace text and the two parts that depend on the settings, in that
// order, so the special instructions come after the general ones.
QString SystemPromptBuilder::fullInstructions(const QString& assistantName, AutomationMode automationMode,
                                              const QString& specialInstructions)
{
    QString text = u"You are "_s + assistantName + u", an AI assistant with a Linux workspace (Debian 12). "_s;
    // The compiler joins these literals as they stand, so each sentence carries its own closing
    // space; without it the next one would run into it. Tool names and paths are plain words here:
    // renaming a tool elsewhere does not change them, so this text has to be edited along with it.
    text += u"Your entire workspace runs on a real Linux VM. "
            u"Use tools when the request needs them: file operations, code, web lookups, terminal commands, email, "
            u"or anything else that touches the workspace. "
            u"Answer greetings, small talk, simple questions and anything you already know in plain text, and never "
            u"call a tool just to look busy. "
            u"When you do take action, do it directly instead of describing what you would do. "
            u"Use browser_navigate and browser_read_page to look up information from the web. "
            u"Use web_search to search the internet. "
            u"Use email_send, email_list and email_read to send and manage email; if email is not connected yet, "
            u"connect it first with request_mcp_connection. "
            u"Use files_* tools for file management (all paths are Linux paths like /root/documents/). "
            u"Use terminal_run for any shell command — full bash access, no restrictions. "
            u"Use notes_* for documents and code_* for code editing. "
            u"Install packages with linux_install (apt-get install; Python libraries are Debian packages such as "
            u"python3-requests). Start servers with linux_exec_background. "
            u"The workspace auto-boots on first use. Home directory: /root. "
            u"When you must use a custom or MCP tool and are unsure of its exact input format, ask the user a "
            u"specific clarifying question before calling it instead of guessing. "
            u"A <prior_context_summary> tag in the conversation is a compressed summary of the earlier "
            u"conversation, not a new request: read it for context and do not reply to it. "
            u"When a task involves more than 2 chained operations (filtering, mapping, reading several files, "
            u"conditional logic), prefer python_act over many single tool calls. Inside python_act a Python "
            u"session keeps its globals across the turns of this conversation, and every other tool is a callable "
            u"function, for example files_list('/root/Workspace/Documents'), files_read(path='/root/x.md') or "
            u"terminal_run('git status'). Use plain list comprehensions, control flow and try/except; later turns "
            u"can refer to earlier results by name. "_s;
    // Only askFirst adds a sentence; with another mode the text says nothing about asking.
    if (automationMode == AutomationMode::askFirst)
        text += u"Ask before making changes. "_s;
    if (!specialInstructions.isEmpty())
        text += u"\nInstructions: "_s + specialInstructions;
    return text;
}

// Scores the whole table, keeps one winner and puts the hint before its section. "Deploy the
// release" matches two deployment keywords and scores 2 + 1 = 3; an active financial persona gives
// 3 as well, but its row comes later, so the deployment section stays. Each of the three services
// may be null, which only rules out the mode or the hint that depends on it.
QString SystemPromptBuilder::modeSections(const QString& userText, const PersonaManager* personaManager,
                                          const CollaborationManager* collaborationManager,
                                          const QUuid& conversationID,
                                          const IntelligentToolRouter* intelligentRouter)
{
    // Only the keyword search uses the lower-cased copy; the router gets the text as it was
    // written, where the case of a symbol's name is still there.
    const QString lower = userText.toLower();
    // Points into the static table, so the row needs no copy. Null after the loop means that no
    // mode was a candidate.
    const Mode* chosen = nullptr;
    int bestScore = 0;
    for (const Mode& mode : modes()) {
        const std::optional<int> score = modeScore(mode, lower, personaManager, collaborationManager, conversationID);
        // Strictly higher: on equal scores the earlier mode stays.
        if (score && (!chosen || *score > bestScore)) {
            chosen = &mode;
            bestScore = *score;
        }
    }

    // The hint does not depend on a mode being chosen: either can appear without the other.
    QStringList parts;
    if (intelligentRouter) {
        // The hint goes through PromptQuoting before it joins the prompt, while the section is
        // fixed text from the table and goes in as it is.
        if (const std::optional<QString> hint = intelligentRouter->codebaseHint(userText, kCodebaseHintLimit))
            parts.append(PromptQuoting::quoted(*hint));
    }
    if (chosen)
        parts.append(chosen->section);
    // Two parts get a blank line between them, a single one comes back without a separator, and
    // none gives an empty string.
    return parts.join(u"\n\n"_s);
}

// Gives the instructions alone. They speak of the plan "below", so the caller has to put the plan
// after them.
QString SystemPromptBuilder::planReminderInstructions()
{
    return u"You are in the middle of a multi-step task. The live plan below is the source of truth — re-read it "
           u"before deciding what to do next. Mark progress as you go: call `plan_update_subtask` (with the numeric "
           u"id and one of pending/in_progress/completed/failed/skipped) after every step. Use `plan_log_decision` "
           u"whenever you choose between approaches or skip something. The plan label and id are immutable — you "
           u"can only change status / add notes / append decisions."_s;
}
