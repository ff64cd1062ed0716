/*
 * Splits one task among several agents that work at the same time, then joins what they produced
 * into one answer. run drives it in a fixed order: a model call makes the subtasks, a scratchpad
 * is started in the guest, each subtask runs as a child session, and the scratchpad is read before
 * its folder is removed. One shared RunState carries the inputs, results and conversations between
 * these steps. Unreadable subtasks, a failed merge or some failed agents have a fallback; a
 * cancellation or a team without one success ends the run with an exception.
 */
#include "agent/subagents/FastModeRunner.h"

#include "assistant/WithTimeout.h"
#include "conversation/Conversation.h"
#include "core/CancelToken.h"
#include "core/Logging.h"
#include "core/RedactedPreview.h"
#include "core/UuidText.h"
#include "settings/TovimbleSettingsStore.h"
#include "vm/bridge/LinuxBridge.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <exception>

using namespace Qt::StringLiterals;

FastModeError FastModeError::decompositionFailed(const QString& reason)
{
    return FastModeError(FastModeErrorCode::decompositionFailed,
                         u"Fast Mode could not decompose the task: "_s + reason);
}

FastModeError FastModeError::allAgentsFailed(const QString& reasons)
{
    return FastModeError(FastModeErrorCode::allAgentsFailed,
                         u"Every sub-agent in the fast-mode team failed: "_s + reasons);
}

FastModeError FastModeError::notEnabled()
{
    return FastModeError(FastModeErrorCode::notEnabled, u"Fast Mode is not enabled. Enable it in Settings > Agent."_s);
}

// Thrown for a readable answer whose "subtasks" array is empty. An unreadable answer does not lead
// here, because parseSubtasks then uses the fallback roles.
FastModeError FastModeError::noSubtasksGenerated()
{
    return FastModeError(FastModeErrorCode::noSubtasksGenerated,
                         u"Fast Mode decomposition produced no parallelizable subtasks."_s);
}

// Everything one run shares with its coroutines. Each holds it by shared_ptr, so it outlives
// whichever of them finishes last, and concurrent runs of the same runner do not mix.
struct FastModeRunner::RunState {
    QString task;
    qint64 turns = kDefaultTurns;
    ParentCall parent;
    QUuid parentConversation;
    QString folder;          // the run's own, under the scratchpad root
    QString scratchpadPath;  // in that folder
    QList<FastModeSubtask> subtasks;
    // In the order the agents finish, until run sorts them by subtask index.
    QList<FastModeAgentResult> results;
    std::shared_ptr<RunCostMeter> meter;
    // One slot per subtask index, empty until its agent starts. The child session keeps a plain
    // pointer to its conversation across waits, so each has an allocation of its own that does not
    // move.
    std::vector<std::unique_ptr<Conversation>> conversations;
    CancelToken cancel;
};

FastModeRunner::FastModeRunner(ChildSessionServices services, QPointer<LinuxBridge> linuxBridge)
    : m_services(std::move(services)), m_linuxBridge(std::move(linuxBridge))
{
}

QString FastModeRunner::scratchpadRoot()
{
    return u"/root/.fast_mode"_s;
}

// Used when a subtask names no usable tools. runAgent cuts it down to what the parent's router
// offers, so a name listed here grants nothing by itself.
const QSet<QString>& FastModeRunner::defaultTools()
{
    static const QSet<QString> names{
        u"files_list"_s,    u"files_read"_s,        u"files_search"_s,   u"files_info"_s,      u"browser_navigate"_s,
        u"browser_read_page"_s, u"browser_search"_s, u"browser_extract_links"_s, u"browser_history"_s,
        u"browser_back"_s,  u"browser_fetch"_s,     u"web_search"_s,     u"code_view"_s,       u"notes_read"_s,
        u"notes_list"_s,    u"terminal_run"_s,      u"terminal_read"_s,  u"files_write"_s,     u"files_append"_s,
        u"files_mkdir"_s,   u"files_move"_s,        u"files_delete"_s,   u"code_create"_s,     u"code_open"_s,
        u"code_write"_s,    u"code_edit"_s,         u"code_insert"_s,    u"code_save"_s,       u"notes_create"_s,
        u"notes_edit"_s,    u"notes_append"_s,      u"notes_save"_s,     u"db_open"_s,         u"db_query"_s,
        u"db_exec"_s,       u"db_schema"_s,         u"db_list"_s,
    };
    return names;
}

// The order matters: parseSubtasks takes roles from the top, so a team of 2 gets the lead
// implementer and the support engineer.
const QList<std::pair<QString, QString>>& FastModeRunner::fallbackRoles()
{
    static const QList<std::pair<QString, QString>> roles{
        {u"Lead Implementer"_s,
         u"You are the lead implementer. Focus on the core logic and main implementation of the task."_s},
        {u"Support Engineer"_s,
         u"You are the support engineer. Handle secondary files, configuration, and integration work."_s},
        {u"Quality Assurance"_s, u"You are QA. Write tests, verify correctness, and check edge cases."_s},
        {u"Documentation"_s, u"You handle documentation. Write README updates, code comments, and usage examples."_s},
        {u"Code Reviewer"_s,
         u"You are the code reviewer. Review the shared workspace for bugs, style issues, and improvements."_s},
    };
    return roles;
}

// Each agent starts in a fresh conversation and sees nothing but this text, which is why it
// repeats the whole task beside the assignment. `number` counts from 1, so the second of three
// reads "Agent 2 of 3" and signs its scratchpad entries the same way.
QString FastModeRunner::agentPrompt(qsizetype number, qsizetype count, const QString& role, const QString& assignment,
                                    const QString& task, const QString& scratchpadPath)
{
    const QString n = QString::number(number);
    return u"You are Agent "_s + n + u" of "_s + QString::number(count)
           + u" in a fast-mode parallel team.\nYour role: "_s + role + u"\n\n## Your Assignment\n"_s + assignment
           + u"\n\n## Team Context\nOriginal task: "_s + task
           + u"\n\n## Coordination\nA shared scratchpad file exists at "_s + scratchpadPath
           + u".\n- READ it at the start to see what other agents are working on.\n"
             "- APPEND your progress and key decisions to it so other agents can coordinate.\n"
             "- Format your entries as: \"[Agent "_s
           + n + u" - "_s + role
           + u"] <your note>\"\n- Do NOT overwrite the file — only append.\n\n## Guidelines\n"
             "- Focus on YOUR assigned subtask. Do not duplicate other agents' work.\n"
             "- If you need something from another agent's work, check the scratchpad or shared files.\n"
             "- Be efficient — you have a limited turn budget.\n"
             "- Write clean, production-quality code.\n"
             "- When done, append a summary of what you completed to the scratchpad."_s;
}

// The key names in the schema are the ones parseSubtasks looks up, so the two must change
// together.
QString FastModeRunner::decompositionPrompt(qint64 teamSize)
{
    const QString n = QString::number(teamSize);
    return u"You are a task decomposition engine for a team of "_s + n
           + u" AI agents. Given a user task, split it into "_s + n
           + u" parallel subtasks that can be worked on simultaneously by different agents.\n\n"
             "Each agent has access to a shared Linux workspace with files, terminal, browser, code editor, notes, "
             "and database tools. They share a scratchpad file for lightweight coordination.\n\n"
             "Return ONLY valid JSON with this schema:\n"
             "{\n"
             "  \"subtasks\": [\n"
             "    {\n"
             "      \"role\": \"short role name (e.g. 'Backend Engineer', 'Test Writer')\",\n"
             "      \"assignment\": \"detailed description of what this agent should do\",\n"
             "      \"tools_needed\": [\"tool_name_1\", \"tool_name_2\"]\n"
             "    }\n"
             "  ]\n"
             "}\n\n"
             "Rules:\n"
             "- Each subtask must be independently executable in parallel\n"
             "- Subtasks should complement each other (no duplicate work)\n"
             "- If the task is too small to split, return a single subtask\n"
             "- Roles should map to natural divisions (backend/frontend, code/tests, research/implementation)\n"
             "- tools_needed should list only the tools each agent actually needs"_s;
}

QList<FastModeSubtask> FastModeRunner::parseSubtasks(const QString& answer, qint64 teamSize, const QString& task,
                                                     const QString& scratchpadPath,
                                                     const QSet<QString>& availableTools)
{
    // Cuts from the first opening brace to the last closing one, which drops a code fence or a
    // sentence around the JSON. Without such a pair the whole answer goes to the parser, fails
    // there and leads to the fallback roles.
    const qsizetype open = answer.indexOf(u'{');
    const qsizetype close = answer.lastIndexOf(u'}');
    const QString candidate = open >= 0 && close >= open ? answer.mid(open, close - open + 1) : answer;
    const QJsonDocument document = QJsonDocument::fromJson(candidate.toUtf8());
    const QJsonValue subtasks = document.object().value("subtasks"_L1);
    // One element that is not an object makes the whole list unreadable. An empty array still
    // counts as readable and gives an empty list, which run turns into an error.
    bool readable = document.isObject() && subtasks.isArray();
    for (const QJsonValue& element : subtasks.toArray())
        readable = readable && element.isObject();

    QList<FastModeSubtask> list;
    if (!readable) {
        qCCritical(lcAssistant, "FastMode: Failed to parse decomposition JSON, using fallback roles");
        const qsizetype count = std::min<qsizetype>(teamSize, fallbackRoles().size());
        for (qsizetype i = 0; i < count; ++i) {
            const auto& [role, assignment] = fallbackRoles().at(i);
            // The role texts are general, so the task is added to the assignment. No allowlist is
            // set, which makes runAgent use the default tools.
            list.append(FastModeSubtask{QUuid::createUuid(), i, role,
                                        agentPrompt(i + 1, teamSize, role,
                                                    assignment + u"\n\nOriginal task:\n"_s + task, task,
                                                    scratchpadPath),
                                        std::nullopt});
        }
        return list;
    }
    // A team is never larger than asked for.
    const QJsonArray elements = subtasks.toArray();
    // Six subtasks for a team of 4 are cut to the first four. Two for a team of 4 stay two, and
    // the prompts below then say "of 2", because they are given this count and not the team size.
    const qsizetype count = std::min<qsizetype>(elements.size(), teamSize);
    for (qsizetype i = 0; i < count; ++i) {
        const QJsonObject element = elements.at(i).toObject();
        const QJsonValue roleValue = element.value("role"_L1);
        // A role that is missing or not text becomes "Agent 2" for the second element; a missing
        // assignment becomes the whole task.
        const QString role = roleValue.isString() ? roleValue.toString() : u"Agent "_s + QString::number(i + 1);
        const QJsonValue assignmentValue = element.value("assignment"_L1);
        const QString assignment = assignmentValue.isString() ? assignmentValue.toString() : task;
        std::optional<QStringList> allowlist;
        if (const QJsonValue tools = element.value("tools_needed"_L1); tools.isArray()) {
            QStringList names;
            // Unknown tools are dropped one by one, so ["files_read", "nope"] leaves files_read
            // where the parent offers it. A single element that is not text voids the whole list.
            // Either way, when nothing is left the allowlist stays absent and does not become an
            // empty one.
            bool allStrings = true;
            for (const QJsonValue& tool : tools.toArray()) {
                allStrings = allStrings && tool.isString();
                if (tool.isString() && availableTools.contains(tool.toString()))
                    names.append(tool.toString());
            }
            if (allStrings && !names.isEmpty())
                allowlist = names;
        }
        list.append(FastModeSubtask{QUuid::createUuid(), i, role,
                                    agentPrompt(i + 1, count, role, assignment, task, scratchpadPath), allowlist});
    }
    return list;
}

// Failed agents go in with their error in place of an answer, so the merging model can say which
// parts are missing. The number shown is the index plus one, matching the agents' own prompts and
// scratchpad entries.
QString FastModeRunner::mergeInput(const QString& task, const QList<FastModeAgentResult>& results,
                                   const QStringList& scratchpadLines)
{
    QString outputs;
    for (const FastModeAgentResult& result : results) {
        const QString body = result.succeeded() ? result.answer : u"Error: "_s + result.error.value_or(u"unknown"_s);
        outputs += u"\n### Agent "_s + QString::number(result.subtask.index + 1) + u" — "_s + result.subtask.role
                   + u" ["_s + (result.succeeded() ? u"COMPLETED"_s : u"FAILED"_s) + u"]\n"_s + body + u"\n"_s;
    }
    const QString scratchpad = scratchpadLines.isEmpty() ? u"(empty)"_s : scratchpadLines.join(u'\n');
    return u"## Original Task\n"_s + task + u"\n\n## Agent Outputs\n"_s + outputs + u"\n\n## Team Scratchpad\n"_s
           + scratchpad + u"\n\nSynthesize all of the above into a single coherent response."_s;
}

// The plain joining used when the merging model call fails. It keeps the order of `results`, which
// run has sorted by then, and leaves the scratchpad out.
QString FastModeRunner::fallbackMerge(const QList<FastModeAgentResult>& results)
{
    QString text = u"## Fast Mode Results\n\n"_s;
    for (const FastModeAgentResult& result : results) {
        const QString body = result.succeeded() ? result.answer : u"Error: "_s + result.error.value_or(u"unknown"_s);
        text += u"### "_s + result.subtask.role + u" ["_s + (result.succeeded() ? u"Done"_s : u"Failed"_s) + u"]\n"_s
                + body + u"\n\n"_s;
    }
    return text;
}

QCoro::Task<FastModeRunResult> FastModeRunner::run(QString task, std::optional<qint64> teamSize,
                                                   std::optional<qint64> maxTurnsPerAgent, ParentCall parent,
                                                   CancelToken cancel)
{
    // Checked before any state exists or a model is called, so a refused run costs nothing and
    // leaves nothing to remove.
    if (!m_services.settingsStore || !m_services.settingsStore->settings().fastModeEnabled)
        throw FastModeError::notEnabled();
    // A size of 0 or less becomes 1 and one above the maximum becomes the maximum; the turns below
    // are held in range the same way.
    const qint64 team = std::clamp<qint64>(teamSize.value_or(kDefaultTeamSize), 1, kMaxTeamSize);
    auto state = std::make_shared<RunState>();
    state->task = std::move(task);
    state->turns = std::clamp<qint64>(maxTurnsPerAgent.value_or(kDefaultTurns), 1, kMaxTurns);
    state->parent = std::move(parent);
    state->parentConversation =
        state->parent.conversationID ? parseUuid(*state->parent.conversationID).value_or(QUuid()) : QUuid();
    // A folder of the run's own: concurrent runs never share or remove
    // each other's scratchpad.
    state->folder = scratchpadRoot() + u"/run-"_s + uuidText(QUuid::createUuid()).left(8).toLower();
    state->scratchpadPath = state->folder + u"/scratchpad.md"_s;
    // A new meter for each run, so its total holds this run's own model calls and no others.
    state->meter = std::make_shared<RunCostMeter>(ChildSession::appMeter(m_services));
    state->cancel = cancel;
    m_lastRunFolder = state->folder;
    // Counts the run for as long as this coroutine's frame lasts, so every way out lowers the
    // count again, exceptions included. The weak pointer lets the destructor skip a runner that is
    // already gone.
    struct InProgress {
        std::weak_ptr<FastModeRunner> runner;
        explicit InProgress(std::weak_ptr<FastModeRunner> r) : runner(std::move(r))
        {
            if (const auto owner = runner.lock())
                ++owner->m_runsInProgress;
        }
        ~InProgress()
        {
            if (const auto owner = runner.lock())
                --owner->m_runsInProgress;
        }
    } inProgress(weak_from_this());

    // Stays outside the try block: no folder has been made in the guest yet, so a failure here
    // needs no removal.
    QCoro::Task<QList<FastModeSubtask>> decomposing = decompose(state, team);
    state->subtasks = co_await decomposing;
    if (state->subtasks.isEmpty())
        throw FastModeError::noSubtasksGenerated();

    // C++ does not allow co_await inside a catch handler. The exception is therefore kept here,
    // the folder is removed after the block, and only then is it thrown on.
    std::exception_ptr failure;
    FastModeRunResult result;
    try {
        QCoro::Task<void> header = initScratchpad(state);
        co_await header;
        cancel.throwIfCancelled();

        // Sized once, before an agent starts, so that each can fill its slot by index.
        state->conversations.resize(size_t(state->subtasks.size()));
        auto mayStart = [state] { return !state->cancel.isCancelled(); };
        // `self` keeps the runner alive while agents work. shared_from_this throws unless a
        // shared_ptr owns the runner, so it must be created that way.
        auto body = [self = shared_from_this(), state](qsizetype index) { return self->runAgent(state, index); };
        // The window equals the number of subtasks, so all agents start together and none waits
        // for a free place.
        QCoro::Task<void> team = ChildSession::runWindowed(state->subtasks.size(), state->subtasks.size(), mayStart, body);
        co_await team;
        // Must come before the check for success. Children stopped by a cancel come back as failed
        // agents, and the run would otherwise report that the whole team failed.
        cancel.throwIfCancelled();
        std::sort(state->results.begin(), state->results.end(), [](const auto& a, const auto& b) {
            return a.subtask.index < b.subtask.index;
        });
        // One success is enough to go on to the merge; the errors of the others travel with it.
        if (std::none_of(state->results.cbegin(), state->results.cend(),
                         [](const FastModeAgentResult& agent) { return agent.succeeded(); })) {
            QStringList reasons;
            for (const FastModeAgentResult& agent : std::as_const(state->results)) {
                if (agent.error)
                    reasons.append(*agent.error);
            }
            throw FastModeError::allAgentsFailed(reasons.join(u"; "_s));
        }
        // The lines have to be fetched now, since the folder is removed right after this block.
        QCoro::Task<QStringList> reading = readScratchpad(state);
        result.scratchpadLines = co_await reading;
        cancel.throwIfCancelled();
        QCoro::Task<QString> merging = merge(state, result.scratchpadLines);
        result.answer = co_await merging;
        cancel.throwIfCancelled();
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs after success, failure and cancellation alike. The command is not given the cancel
    // token, so a cancelled run still asks for its folder to be removed.
    QCoro::Task<void> cleanup = removeRunFolder(state->folder);
    co_await cleanup;
    if (failure)
        std::rethrow_exception(failure);

    result.agentResults = state->results;
    // Two sums that do not overlap: the meter holds the decomposition and the merge, the
    // conversations hold the agents' answers. With 0.02 on the meter and agents at 0.05 and 0.03,
    // the run cost 0.10. An agent that failed still counts with what its answers cost.
    double cost = state->meter->totalUSD();
    for (const std::unique_ptr<Conversation>& conversation : state->conversations) {
        if (conversation)
            cost += ChildSession::answersCostUSD(*conversation);
    }
    result.estimatedCostUSD = std::max(0.0, cost);
    co_return result;
}

QCoro::Task<QList<FastModeSubtask>> FastModeRunner::decompose(std::shared_ptr<RunState> state, qint64 teamSize)
{
    QString answer;
    try {
        QCoro::Task<QString> completion =
            ChildSession::utilityCompletion(m_services, state->meter, state->parentConversation,
                                            decompositionPrompt(teamSize), state->task, kDecompositionTokens,
                                            state->cancel);
        answer = co_await completion;
    } catch (const OperationCancelledError&) {
        // Passed on unchanged and caught ahead of the general handler, which could otherwise
        // present a cancellation as a failed decomposition.
        throw;
    } catch (const std::exception& error) {
        throw FastModeError::decompositionFailed(QString::fromUtf8(error.what()));
    }
    state->cancel.throwIfCancelled();
    // The tool names are read after the model call, so the suggestions are checked against what
    // the parent offers at this moment.
    co_return parseSubtasks(answer, teamSize, state->task, state->scratchpadPath,
                            ChildSession::parentToolNames(m_services));
}

QCoro::Task<void> FastModeRunner::initScratchpad(std::shared_ptr<RunState> state)
{
    // A guarded pointer, tested again after each wait because the bridge can be deleted meanwhile.
    // Without a bridge the run goes on with no header.
    const QPointer<LinuxBridge> bridge = m_linuxBridge;
    if (!bridge)
        co_return;
    QStringList roles;
    for (const FastModeSubtask& subtask : std::as_const(state->subtasks))
        roles.append(subtask.role);
    // Only a short preview of the task goes into the file; the agents have it in full in their
    // prompts.
    const QString header = u"# Fast Mode Scratchpad\n## Task: "_s + RedactedPreview::left(state->task, 200) + u"\n## Team: "_s
                           + roles.join(u", "_s) + u"\n## Started: "_s
                           + QDateTime::currentDateTimeUtc().toString(Qt::ISODate) + u"\n---\n"_s;
    // The folder is passed as an argument and the text travels as a file:
    // nothing of the task or the roles is ever read by the guest's shell.
    QCoro::Task<GuestCommandResult> making =
        bridge->exec(u"mkdir -p \"$1\""_s, {state->folder}, kScratchpadCommandSeconds);
    co_await making;
    if (!bridge)
        co_return;
    const QString path = state->scratchpadPath;
    // Hands back the bridge's own task, or one that is already finished if the bridge is gone by
    // the time the timeout helper calls this.
    auto write = [bridge, path, content = header + u"\n"_s](CancelToken) -> QCoro::Task<void> {
        if (!bridge)
            return []() -> QCoro::Task<void> { co_return; }();
        return bridge->writeFile(path, content);
    };
    try {
        QCoro::Task<void> writing = withTimeout<void>(kScratchpadCommandSeconds, std::move(write), state->cancel);
        co_await writing;
    } catch (const OperationCancelledError&) {
        // A cancellation has to end the run, so it must not reach the handler below, which only
        // logs.
        throw;
    } catch (const std::exception& error) {
        // The agents work without the header.
        qCWarning(lcAssistant, "FastMode: could not write the scratchpad header: %s", error.what());
    }
}

QCoro::Task<QStringList> FastModeRunner::readScratchpad(std::shared_ptr<RunState> state)
{
    const QPointer<LinuxBridge> bridge = m_linuxBridge;
    if (!bridge)
        co_return QStringList();
    // A missing file is no error here: the echo makes the command print an empty line, which the
    // loop below drops, and the result is an empty list.
    QCoro::Task<GuestCommandResult> reading =
        bridge->exec(u"cat \"$1\" 2>/dev/null || echo ''"_s, {state->scratchpadPath}, kScratchpadCommandSeconds);
    const GuestCommandResult read = co_await reading;
    QStringList lines;
    for (const QString& line : read.output.split(u'\n')) {
        if (!line.isEmpty())
            lines.append(line);
    }
    co_return lines;
}

QCoro::Task<void> FastModeRunner::removeRunFolder(QString folder)
{
    const QPointer<LinuxBridge> bridge = m_linuxBridge;
    if (!bridge)
        co_return;
    // The quoted argument keeps the path one word, and -f accepts a folder that was never made, as
    // after a failed start.
    QCoro::Task<GuestCommandResult> removing = bridge->exec(u"rm -rf \"$1\""_s, {folder}, kScratchpadCommandSeconds);
    co_await removing;
}

// Runs one subtask from start to finish and adds one result for it. A child's failure is recorded
// there and not thrown, which keeps the promise runWindowed needs and lets the other agents go on.
QCoro::Task<void> FastModeRunner::runAgent(std::shared_ptr<RunState> state, qsizetype index)
{
    QElapsedTimer started;
    started.start();
    const FastModeSubtask subtask = state->subtasks.at(index);
    // Read again as the agent starts, because the parent's tools may have changed since the
    // subtasks were parsed.
    const QSet<QString> available = ChildSession::parentToolNames(m_services);
    QSet<QString> allowed;
    if (subtask.toolAllowlist)
        allowed = QSet<QString>(subtask.toolAllowlist->begin(), subtask.toolAllowlist->end()) & available;
    // Also taken when every tool named has since disappeared. The set can still be empty if the
    // parent offers none of the defaults, and the agent then works without the parent's tools.
    if (allowed.isEmpty())
        allowed = defaultTools() & available;

    ChildSessionSetup setup;
    setup.allowlist = allowed;
    // The agent's id counts from 0, so "fast_0" belongs to the one whose prompt says Agent 1.
    setup.tag = AgentEventTag{state->parent.toolCallID, state->parent.conversationID, state->parent.messageID,
                             u"fast_"_s + QString::number(subtask.index), subtask.role};
    setup.maxLoops = state->turns;
    setup.tokenCap = kAgentTokenCap;
    // Stored in the shared state before the child runs, so its cost can be added up at the end
    // even if the turn fails.
    state->conversations[size_t(index)] = std::make_unique<Conversation>(Conversation::make());
    Conversation* conversation = state->conversations[size_t(index)].get();
    QCoro::Task<ChildSessionEnd> turn =
        ChildSession::run(m_services, std::move(setup), subtask.prompt, conversation, state->cancel);
    const ChildSessionEnd end = co_await turn;

    // Milliseconds become seconds, so 2500 is kept as 2.5. Answer and error start empty, and just
    // one of them is filled below.
    FastModeAgentResult result{QUuid::createUuid(), subtask, {}, double(started.elapsed()) / 1000.0, std::nullopt};
    if (end.failure) {
        result.error = u"Sub-agent "_s + subtask.role + u" failed: "_s + *end.failure;
        qCCritical(lcAssistant, "FastMode agent %lld (%s) failed: %s", qlonglong(subtask.index),
                   qUtf8Printable(subtask.role), qUtf8Printable(*end.failure));
    } else {
        // An agent that stopped at its cap of turns lands here and not among the failures; its
        // reply then ends with the statement of the cap. The placeholder covers a turn that ended
        // normally without any text.
        result.answer = ChildSession::reply(*conversation, end)
                            .value_or(u"(Agent "_s + subtask.role + u" produced no text reply)"_s);
    }
    state->results.append(result);
}

QCoro::Task<QString> FastModeRunner::merge(std::shared_ptr<RunState> state, QStringList scratchpadLines)
{
    const QString system =
        u"You are synthesizing the outputs of a parallel agent team. Each agent worked on a different aspect of the "
        "same task simultaneously.\n\n"
        "Your job:\n"
        "1. Combine their outputs into ONE coherent, well-structured response.\n"
        "2. Resolve any conflicts or overlaps between agents.\n"
        "3. Present the merged result as if a single expert completed the entire task.\n"
        "4. Note any parts that failed or were incomplete.\n"
        "5. Do NOT repeat yourself — deduplicate information from different agents."_s;
    // Any std::exception other than a cancellation is logged and leads to the plain joining below,
    // so the agents' finished work is not lost to one failed model call.
    try {
        QCoro::Task<QString> completion = ChildSession::utilityCompletion(
            m_services, state->meter, state->parentConversation, system,
            mergeInput(state->task, state->results, scratchpadLines), kMergeTokens, state->cancel);
        QString merged = co_await completion;
        co_return merged;
    } catch (const OperationCancelledError&) {
        throw;
    } catch (const std::exception& error) {
        qCCritical(lcAssistant, "FastMode merge LLM call failed: %s", error.what());
    }
    co_return fallbackMerge(state->results);
}
