/*
 * Answers one question with several parallel child sessions and merges their findings into a
 * single text. A run first settles slot count, tools and budget, then builds a prompt per slot and
 * lets a limited number run at a time. The slots share one state object, where each leaves its
 * conversation and result, so the spend can be read while they work. Once they have ended, the
 * results are sorted, a last model call merges them, and the outcome can be formatted for the
 * parent. A failed slot does not end the run unless no slot succeeds.
 */
#include "agent/subagents/WideResearchRunner.h"

#include "agent/subagents/WideResearchTool.h"
#include "assistant/AssistantService.h"
#include "conversation/Conversation.h"
#include "core/CancelToken.h"
#include "core/Logging.h"
#include "core/RedactedPreview.h"
#include "core/UuidText.h"
#include "cost/CostGovernor.h"
#include "settings/TovimbleSettingsStore.h"

#include <QElapsedTimer>

#include <algorithm>

using namespace Qt::StringLiterals;

// Names at most the first five tools: with seven outside the parent's set, the last two are not
// mentioned.
WideResearchError WideResearchError::allowlistOutsideParent(const QStringList& names)
{
    return WideResearchError(WideResearchErrorCode::allowlistOutsideParent,
                             u"wide_research allowlist contains tools the parent can't see: "_s
                                 + names.mid(0, 5).join(u", "_s) + u"."_s);
}

WideResearchError WideResearchError::budgetWouldExceed(double estimateUSD, double capUSD)
{
    return WideResearchError(
        WideResearchErrorCode::budgetWouldExceed,
        QString::asprintf("wide_research would exceed the requested budget cap (est $%.4f > $%.4f). Lower fanout "
                          "or raise the cap.",
                          estimateUSD, capUSD));
}

// The reason is the error of the lowest-numbered slot, as run() sorts the results before it throws
// this.
WideResearchError WideResearchError::allSlotsFailed(const QString& reason)
{
    return WideResearchError(WideResearchErrorCode::allSlotsFailed, u"Every wide_research slot failed: "_s + reason);
}

// One run: its plan, the slots' conversations (read live for the spend)
// and their results.
struct WideResearchRunner::RunState {
    // Filled only after the prompts are built; from then on the slots and the merge read the
    // request from here.
    WideResearchRequest request;
    QSet<QString> tools;
    qint64 turns = 1;
    // Labels and prompts are both indexed by the zero-based slot number and hold one entry per
    // slot.
    QStringList labels;
    QStringList prompts;
    // Sized before the first slot starts; an entry stays null until its slot begins. The pointers
    // keep each conversation at a fixed address while its session is running.
    std::vector<std::unique_ptr<Conversation>> conversations;
    // In order of finishing until run() sorts them, so look a slot up by its slotIndex, not by its
    // position.
    QList<WideSlotResult> results;
    // Handed to the merge call, whose cost is not part of any slot's conversation.
    std::shared_ptr<RunCostMeter> meter;
    CancelToken cancel;

    // Adds the metered cost to that of the answers in each conversation begun so far, including
    // slots still running. With 0 on the meter and conversations at $0.02 and $0.03 it gives
    // $0.05.
    double spentUSD() const
    {
        double total = meter ? meter->totalUSD() : 0;
        for (const std::unique_ptr<Conversation>& conversation : conversations) {
            if (conversation)
                total += ChildSession::answersCostUSD(*conversation);
        }
        return total;
    }
};

WideResearchRunner::WideResearchRunner(ChildSessionServices services) : m_services(std::move(services)) {}

// Drops blank entries but leaves the kept ones untrimmed: "a", "  ", " b" becomes "a", " b". A
// list of blanks thus counts as no focus at all.
QStringList WideResearchRunner::keptFocus(const std::optional<QStringList>& focus)
{
    QStringList kept;
    for (const QString& entry : focus.value_or(QStringList())) {
        if (!entry.trimmed().isEmpty())
            kept.append(entry);
    }
    return kept;
}

// A focus list overrides the fanout: fanout 8 with three entries asks for 3 slots. Without one, a
// fanout of 0 or less becomes 1. The cap applies to both cases, so focus entries beyond kMaxSlots
// get no slot.
qsizetype WideResearchRunner::slotCount(qint64 fanout, const QStringList& keptFocus)
{
    const qint64 wanted = keptFocus.isEmpty() ? std::max<qint64>(fanout, 1) : keptFocus.size();
    return qsizetype(std::min<qint64>(wanted, kMaxSlots));
}

// How many slots may run at once, which is separate from how many there are in total. A local
// model provider has its own figure.
qsizetype WideResearchRunner::window() const
{
    if (m_services.settingsStore && isLocal(m_services.settingsStore->settings().modelProvider))
        return kLocalWindow;
    return kWindow;
}

// A missing or empty list means the read-only research tools that the parent has. Otherwise an
// unknown name fails the whole request, except that dispatcher tools are not reported: they are
// quietly removed at the end, so a slot cannot start further sub-agents through them. A list
// naming only dispatchers therefore leaves an empty set.
QSet<QString> WideResearchRunner::slotTools(const std::optional<QStringList>& allowlist) const
{
    const QSet<QString> parentTools = ChildSession::parentToolNames(m_services);
    if (!allowlist || allowlist->isEmpty())
        return parentTools & ChildSession::readOnlyResearchSet();
    QStringList outside;
    for (const QString& name : *allowlist) {
        if (!parentTools.contains(name) && !ChildSession::dispatcherTools().contains(name))
            outside.append(name);
    }
    if (!outside.isEmpty())
        throw WideResearchError::allowlistOutsideParent(outside);
    return QSet<QString>(allowlist->begin(), allowlist->end()) - ChildSession::dispatcherTools();
}

// Bad tool lists, a budget that is too small and an early cancel all throw before the scratchpad
// opens or a slot starts, so they cost nothing. The runner must be owned by a shared_ptr, because
// shared_from_this() is used below.
QCoro::Task<WideResearchOutcome> WideResearchRunner::run(WideResearchRequest request, CancelToken cancel)
{
    auto state = std::make_shared<RunState>();
    const QStringList focus = keptFocus(request.focus);
    const qsizetype n = slotCount(request.fanout, focus);
    state->turns = std::clamp<qint64>(request.maxTurnsPerSlot, 1, kMaxTurnsPerSlot);
    state->tools = slotTools(request.toolAllowlist);
    // A missing, zero or negative budget means no cap. Otherwise the estimate for all slots
    // together must fit, and an estimate equal to the cap passes.
    if (request.budgetUSD && *request.budgetUSD > 0) {
        const double estimate = double(n) * kEstimatePerSlotUSD;
        if (estimate > *request.budgetUSD)
            throw WideResearchError::budgetWouldExceed(estimate, *request.budgetUSD);
    }
    cancel.throwIfCancelled();

    const QString callID = request.parent.toolCallID;
    if (request.sharedScratchpad)
        openScratchpad(callID);
    // Closed on every way out, a cancelled run's included.
    struct ScratchpadCloser {
        // Weak, so that this guard does not itself keep the runner alive.
        std::weak_ptr<WideResearchRunner> runner;
        QString callID;
        bool open;
        ~ScratchpadCloser()
        {
            if (const std::shared_ptr<WideResearchRunner> owner = runner.lock(); owner && open)
                owner->closeScratchpad(callID);
        }
    } closer{weak_from_this(), callID, request.sharedScratchpad};

    for (qsizetype i = 0; i < n; ++i) {
        const QString k = QString::number(i + 1);
        const QString count = QString::number(n);
        // With a focus list, n is never larger than the list, so a run uses only one of these two
        // branches for all its slots. The text counts slots from 1, while the index counts from 0.
        if (i < focus.size()) {
            state->labels.append(focus.at(i));
            state->prompts.append(request.prompt + u"\n\nYour specific focus for this investigation: "_s + focus.at(i)
                                  + u"\n\nYou are slot "_s + k + u" of "_s + count
                                  + u" running in parallel. Focus narrowly on the angle above — other slots are "
                                    "independently covering the rest. Be concrete, cite the specific sources or "
                                    "files you consulted, and finish with a short bullet list of the key findings."_s);
        } else {
            state->labels.append(u"Slot "_s + k + u"/"_s + count);
            state->prompts.append(request.prompt + u"\n\nYou are slot "_s + k + u" of "_s + count
                                  + u" running in parallel investigations of the same question. Pursue your own "
                                    "angle on the problem — other slots are exploring independently. Be concrete, "
                                    "cite the specific sources or files you consulted, and finish with a short "
                                    "bullet list of the key findings."_s);
        }
    }
    // Must come after the loop above, which still reads the prompt from the local request.
    state->request = std::move(request);
    state->conversations.resize(size_t(n));
    state->meter = std::make_shared<RunCostMeter>(ChildSession::appMeter(m_services));
    state->cancel = cancel;
    m_peakRunning = 0;

    const std::optional<double> budget = state->request.budgetUSD;
    // This gates starting only. A slot that is already running is not stopped for its cost, so the
    // final spend can end above the cap: with a cap of $0.50 and $0.49 spent, another slot may
    // still start.
    auto mayStart = [state, budget] {
        if (state->cancel.isCancelled())
            return false;
        // The cap is for what is really spent: no new slot once it is reached.
        return !budget || *budget <= 0 || state->spentUSD() < *budget;
    };
    // Holding self keeps the runner alive for as long as the slots need it.
    auto body = [self = shared_from_this(), state](qsizetype index) { return self->runSlot(state, index); };
    QCoro::Task<void> slotRuns = ChildSession::runWindowed(n, window(), mayStart, body);
    co_await slotRuns;
    // Has to come before the fill-in below, which would otherwise blame the budget for slots that
    // a cancel kept from starting.
    cancel.throwIfCancelled();

    // Slots the budget kept from starting.
    for (qsizetype i = 0; i < n; ++i) {
        const bool ran = std::any_of(state->results.cbegin(), state->results.cend(),
                                     [i](const WideSlotResult& result) { return result.slotIndex == i; });
        if (ran)
            continue;
        WideSlotResult skipped;
        skipped.id = QUuid::createUuid();
        skipped.slotIndex = i;
        skipped.label = state->labels.at(i);
        skipped.prompt = state->prompts.at(i);
        // Same form as in runSlot(), so skipped and run slots are named alike: call id
        // "call_12345678" and index 0 give "wide-12345678-slot-0".
        skipped.slotID = u"wide-"_s + callID.right(8) + u"-slot-"_s + QString::number(i);
        skipped.error = u"not started: the budget cap of "_s + CostGovernor::formatUSD(budget.value_or(0))
                        + u" was reached"_s;
        state->results.append(skipped);
    }
    // Puts the slots back in numbered order for the merge prompt, the summary and the choice of
    // the first error.
    std::sort(state->results.begin(), state->results.end(),
              [](const WideSlotResult& a, const WideSlotResult& b) { return a.slotIndex < b.slotIndex; });

    const auto firstSuccess = std::find_if(state->results.cbegin(), state->results.cend(),
                                           [](const WideSlotResult& result) { return result.succeeded(); });
    // One success is enough to go on; the failed slots are then reported next to it.
    if (firstSuccess == state->results.cend())
        throw WideResearchError::allSlotsFailed(state->results.isEmpty() ? QString()
                                                                         : state->results.first().error.value_or(QString()));

    WideResearchOutcome outcome;
    // Taken while the scratchpad is still open. The guard closes it when run() ends, after merge()
    // has read it as well.
    outcome.scratchpad = m_scratchpads.value(callID);
    QCoro::Task<QString> merging = merge(state);
    outcome.merged = co_await merging;
    // merge() turns exceptions into an empty text, so without this check a cancel during the merge
    // could pass for a merge that found nothing.
    cancel.throwIfCancelled();
    outcome.slotResults = state->results;
    // Read after the merge so that its cost is included.
    outcome.costUSD = std::max(0.0, state->spentUSD());
    co_return outcome;
}

// Runs one slot from setup to recorded result. A session that ends in failure becomes an error in
// that result and does not throw, so the other slots go on.
QCoro::Task<void> WideResearchRunner::runSlot(std::shared_ptr<RunState> state, qsizetype index)
{
    QElapsedTimer started;
    started.start();
    const QString callID = state->request.parent.toolCallID;
    WideSlotResult result;
    result.id = QUuid::createUuid();
    result.slotIndex = index;
    result.label = state->labels.at(index);
    result.prompt = state->prompts.at(index);
    result.slotID = u"wide-"_s + callID.right(8) + u"-slot-"_s + QString::number(index);

    ChildSessionSetup setup;
    setup.allowlist = state->tools;
    // The tool gets only a weak reference to the runner, and the call id and index that tell whose
    // note it is.
    if (state->request.sharedScratchpad)
        setup.ownProviders.append(std::make_shared<WideScratchpadTool>(weak_from_this(), callID, index));
    setup.tag = AgentEventTag{callID, state->request.parent.conversationID, state->request.parent.messageID,
                             result.slotID, result.label};
    setup.maxLoops = state->turns;
    setup.tokenCap = kSlotTokenCap;
    // Kept in the shared state and not in a local, so that spentUSD() sees the cost grow while the
    // slot runs and can still count it afterwards.
    state->conversations[size_t(index)] = std::make_unique<Conversation>(Conversation::make());
    Conversation* conversation = state->conversations[size_t(index)].get();

    ++m_running;
    m_peakRunning = std::max(m_peakRunning, m_running);
    QCoro::Task<ChildSessionEnd> turn =
        ChildSession::run(m_services, std::move(setup), result.prompt, conversation, state->cancel);
    const ChildSessionEnd end = co_await turn;
    --m_running;

    // A reported failure wins even if the slot had already written some text. Only a session
    // without a failure is judged by whether it left an answer.
    if (end.failure) {
        result.error = *end.failure;
    } else if (!ChildSession::newestAssistantText(*conversation)) {
        // No finding: the slot failed, and says so when its cap stopped it.
        result.error = end.stepCap ? AssistantService::stepCapStatement(*end.stepCap) : u"slot produced no text"_s;
    } else {
        result.answer = *ChildSession::reply(*conversation, end);
    }
    result.durationSeconds = double(started.elapsed()) / 1000.0;
    // Recorded for failed slots too, since their answers were paid for all the same.
    result.costUSD = ChildSession::answersCostUSD(*conversation);
    state->results.append(result);
}

// Builds one prompt from the question, the slots in order and any shared notes, then asks for a
// synthesis. An empty return means that the call failed or wrote nothing.
QCoro::Task<QString> WideResearchRunner::merge(std::shared_ptr<RunState> state)
{
    QStringList parts;
    parts.append(u"ORIGINAL QUESTION:\n"_s + state->request.prompt);
    parts.append(u"---"_s);
    parts.append(u"Below are the independent investigations from "_s + QString::number(state->results.size())
                 + u" parallel sub-agents. Each ran in a fresh context with no memory of the others. Synthesize them "
                   "into one unified answer with citations to the source slots (e.g. \"per slot 3\"). Call out where "
                   "slots agreed, where they disagreed, and what the strongest evidence pointed to. End with a short "
                   "overall recommendation if the question called for one."_s);
    // Failed slots stay in the prompt with their error, so the synthesis can tell a gap from
    // agreement. Numbers start at 1 here, to match the citations asked for above.
    for (const WideSlotResult& result : std::as_const(state->results)) {
        const QString head = u"--- SLOT "_s + QString::number(result.slotIndex + 1) + u" ("_s + result.label + u")"_s;
        if (result.succeeded())
            parts.append(head + u" ---\n"_s + result.answer);
        else
            parts.append(head + u" — FAILED: "_s + result.error.value_or(QString()) + u" ---"_s);
    }
    const QStringList notes = m_scratchpads.value(state->request.parent.toolCallID);
    if (!notes.isEmpty()) {
        parts.append(u"--- SHARED SCRATCHPAD (write-only buffer slots dropped notes into) ---"_s);
        parts.append(notes);
    }
    // A missing or unreadable conversation id becomes the null UUID and does not stop the merge.
    const QUuid conversation = state->request.parent.conversationID
                                   ? parseUuid(*state->request.parent.conversationID).value_or(QUuid())
                                   : QUuid();
    // Stays empty if the call throws, which is how formatResult() knows to point the reader to the
    // slot summaries.
    QString merged;
    try {
        QCoro::Task<QString> completion = ChildSession::utilityCompletion(
            m_services, state->meter, conversation,
            u"You are a senior research synthesizer. You receive a set of independent investigations from parallel "
            "sub-agents and merge them into one well-cited answer. Cite slots by number. Prefer concrete evidence "
            "over hand-waving. If the slots disagree, surface the disagreement instead of papering over it."_s,
            parts.join(u"\n\n"_s), std::nullopt, state->cancel);
        merged = co_await completion;
    } catch (const std::exception& error) {
        // The slots' answers stand on their own; the result says the merge gave nothing.
        qCWarning(lcAssistant, "utilityCompletion failed: %s", error.what());
    }
    co_return merged;
}

// Drops a note without any error when the call's scratchpad is not open, the note is blank or the
// scratchpad is full. A slot that writes late therefore cannot bring back a closed scratchpad.
void WideResearchRunner::appendNote(const QString& callID, qsizetype slotIndex, const QString& note)
{
    const auto notes = m_scratchpads.find(callID);
    if (notes == m_scratchpads.end())
        return;
    const QString trimmed = note.trimmed();
    if (trimmed.isEmpty() || notes->size() >= kNotesPerCall)
        return;
    // Trimmed before it is cut, so surrounding blanks do not use up the length limit.
    notes->append(u"[slot "_s + QString::number(slotIndex) + u"] "_s + trimmed.left(kNoteLimit));
}

// Lays out the text in a fixed order: synthesis, slot summaries, scratchpad, cost. The last two
// are left out when there is nothing to show.
QString WideResearchRunner::formatResult(const WideResearchOutcome& outcome)
{
    QStringList lines;
    if (!outcome.merged.isEmpty()) {
        lines.append(u"MERGED SYNTHESIS:"_s);
        lines.append(outcome.merged);
    } else {
        lines.append(u"MERGED SYNTHESIS: (merge step produced no text — see slot summaries below)"_s);
    }
    lines.append(QString());
    lines.append(u"--- PER-SLOT SUMMARY ---"_s);
    for (const WideSlotResult& slot : outcome.slotResults) {
        const QString head = u"Slot "_s + QString::number(slot.slotIndex + 1) + u" — "_s + slot.label + u" ("_s
                             + QString::asprintf("%.1fs", slot.durationSeconds) + u")"_s;
        if (slot.error) {
            lines.append(head + u" — FAILED: "_s + *slot.error);
        } else {
            lines.append(head);
            // Only this summary is shortened; the merge was given the full answers. The ellipsis
            // appears just when something was cut, so an answer of exactly kAnswerPreview
            // characters is shown whole.
            lines.append(slot.answer.size() > kAnswerPreview ? RedactedPreview::left(slot.answer, kAnswerPreview) + u"…"_s
                                                             : slot.answer);
        }
        lines.append(QString());
    }
    if (!outcome.scratchpad.isEmpty()) {
        lines.append(u"--- SHARED SCRATCHPAD ("_s + QString::number(outcome.scratchpad.size()) + u" lines) ---"_s);
        lines.append(outcome.scratchpad);
    }
    if (outcome.costUSD > 0) {
        lines.append(QString());
        lines.append(u"(wide_research cost: "_s + CostGovernor::formatUSD(outcome.costUSD) + u")"_s);
    }
    return lines.join(u'\n');
}
