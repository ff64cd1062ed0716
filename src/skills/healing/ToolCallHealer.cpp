#include "skills/healing/ToolCallHealer.h"

#include "assistant/AssistantToolRouter.h"
#include "assistant/IntelligentToolRouter.h"
#include "assistant/WithTimeout.h"
#include "core/Logging.h"
#include "core/UuidText.h"
#include "skills/healing/ArgumentRepair.h"
#include "storage/AgentDatabase.h"
#include "storage/AgentEventStore.h"
#include "storage/SqlitePool.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QPointer>

#include <algorithm>
#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace {

QString quoted(const QString& toolName)
{
    return u'\'' + toolName + u'\'';
}

QString strategyNote(HealingStrategy strategy, int attempts, const QString& answeredBy)
{
    const QString times = attempts == 1 ? u"1 attempt"_s : QString::number(attempts) + u" attempts"_s;
    switch (strategy) {
    case HealingStrategy::retry: return u"ran again after a passing failure ("_s + times + u")."_s;
    case HealingStrategy::transform: return u"ran again with repaired arguments ("_s + times + u")."_s;
    case HealingStrategy::reroute:
        return answeredBy.isEmpty() ? u"ran again ("_s + times + u")."_s
                                    : u"answered by "_s + quoted(answeredBy) + u" instead ("_s + times + u")."_s;
    }
    return QString();
}

// Tools that do the same job: the same kind of result for the same
// arguments. A failing call is only ever handed to another tool of its own
// group; a tool in none is never replaced.
const QList<QStringList>& sameJobTools()
{
    static const QList<QStringList> groups{
        {u"web_search"_s, u"browser_search"_s},
        {u"files_read"_s, u"linux_fs_read"_s},
        {u"files_list"_s, u"linux_fs_list"_s},
    };
    return groups;
}

bool doSameJob(const QString& first, const QString& second)
{
    return std::any_of(sameJobTools().begin(), sameJobTools().end(),
                       [&](const QStringList& group) { return group.contains(first) && group.contains(second); });
}

bool hasStandIn(const QString& toolName)
{
    return std::any_of(sameJobTools().begin(), sameJobTools().end(),
                       [&](const QStringList& group) { return group.contains(toolName); });
}

// Whether the tool's parameter schema takes exactly these arguments: every
// required one is there and none is unknown to it.
bool takesArguments(const std::optional<QJsonObject>& schema, const ToolValueObject& arguments)
{
    if (!schema)
        return false;
    const QJsonObject properties = schema->value(u"properties"_s).toObject();
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        if (!properties.contains(it.key()))
            return false;
    }
    const QJsonArray required = schema->value(u"required"_s).toArray();
    return std::all_of(required.begin(), required.end(),
                       [&](const QJsonValue& name) { return arguments.contains(name.toString()); });
}

} // namespace

struct ToolCallHealer::Run {
    std::weak_ptr<const ToolCallHealer> healer;
    QPointer<AssistantToolRouter> router;
    QUuid conversationID;
    ToolCall given;
    ToolCall current;
    ToolResultPayload latest;   // the tool's own last failure, or the healed result
    HealingErrorClass errorClass = HealingErrorClass::logicError;
    HealingStrategy strategy = HealingStrategy::retry;
    int attempts = 0;
    int strategyChanges = 0;
    bool stopped = false;       // an attempt was refused or cancelled
    QString answeredBy;         // the other tool a reroute ran
    QStringList notes;
};

ToolCallHealer::ToolCallHealer(std::shared_ptr<AgentDatabase> database, std::shared_ptr<AgentEventStore> eventStore,
                               std::shared_ptr<IntelligentToolRouter> intelligentRouter)
    : ToolCallHealer(std::move(database), std::move(eventStore), std::move(intelligentRouter), Limits())
{
}

ToolCallHealer::ToolCallHealer(std::shared_ptr<AgentDatabase> database, std::shared_ptr<AgentEventStore> eventStore,
                               std::shared_ptr<IntelligentToolRouter> intelligentRouter, Limits limits)
    : m_database(std::move(database)), m_eventStore(std::move(eventStore)),
      m_intelligentRouter(std::move(intelligentRouter)), m_limits(limits),
      m_sleep([](std::chrono::milliseconds wait, CancelToken cancel) { return cancellableSleep(wait, cancel); })
{
}

QCoro::Task<ToolResultPayload> ToolCallHealer::execute(ToolCall call, AssistantToolRouter* router,
                                                       CancelToken cancel, QUuid conversationID)
{
    QElapsedTimer clock;
    clock.start();
    QPointer<AssistantToolRouter> guardedRouter(router);
    QCoro::Task<ToolResultPayload> first = router->execute(call, cancel, conversationID);
    ToolResultPayload result = co_await first;
    // Refusals pass unchanged, and only a read may run twice: a call that
    // may have changed something is reported, never repeated.
    if (!result.isError || result.wasRefusedOrStopped() || cancel.isCancelled() || !guardedRouter
        || !guardedRouter->isReadOnly(call.name))
        co_return result;

    auto run = std::make_shared<Run>();
    run->healer = weak_from_this();
    run->router = guardedRouter;
    run->conversationID = conversationID;
    run->given = call;
    run->current = call;
    run->latest = result;
    run->errorClass = classifyHealingError(result.content);
    run->strategy = chooseStrategy(run->errorClass, call.name);

    // One deadline for all the healing of this call, waits included; the
    // turn's token ends it too.
    const double remaining = m_limits.totalBudgetSeconds - double(clock.elapsed()) / 1000.0;
    bool healed = false;
    bool cancelled = false;
    if (remaining > 0) {
        auto operation = [run](CancelToken token) { return heal(run, token); };
        try {
            QCoro::Task<bool> limited = withTimeout<bool>(remaining, std::move(operation), cancel);
            healed = co_await limited;
        } catch (const AssistantTimeoutError&) {
            // Out of time: exhausted with what the last attempt left.
        } catch (const OperationCancelledError&) {
            cancelled = true;
        }
    }

    ToolResultPayload answer = run->latest;
    // The model's own call id, whichever call answered.
    answer.toolCallID = call.id;
    if (cancelled || run->stopped) {
        // Nothing learned from a run that was stopped or refused midway.
        co_return answer;
    }
    if (healed) {
        const std::optional<QString> fix = run->strategy == HealingStrategy::transform
            ? ArgumentRepair::describeFix(call.arguments, run->current.arguments)
            : std::nullopt;
        recordPattern(run->errorClass, call.name, run->strategy, true, fix);
        logHealingEvent(*run, true);
        if (!run->answeredBy.isEmpty()) {
            answer.content = u"(Answered by the tool "_s + quoted(run->answeredBy) + u" because "_s + quoted(call.name)
                + u" failed.)\n"_s + answer.content;
        }
        answer.healingNote = u"Tool "_s + quoted(call.name) + u" failed ("_s + toString(run->errorClass) + u"), then "_s
            + strategyNote(run->strategy, run->attempts, run->answeredBy);
        co_return answer;
    }

    recordPattern(run->errorClass, call.name, run->strategy, false, std::nullopt);
    logHealingEvent(*run, false);
    if (m_skillEvolver && !m_activeSkillIDs.isEmpty()) {
        const QString context = u"Self-healing exhausted after "_s + QString::number(run->attempts)
            + u" retries. Error class: "_s + toString(run->errorClass) + u". Last strategy: "_s
            + toString(run->strategy) + u". Tool: "_s + call.name;
        m_skillEvolver(m_activeSkillIDs.first(), context, call, answer.content.left(200));
    }
    if (!run->notes.isEmpty())
        answer.content += u"\n\n"_s + run->notes.join(u'\n');
    co_return answer;
}

QCoro::Task<bool> ToolCallHealer::heal(std::shared_ptr<Run> run, CancelToken token)
{
    while (true) {
        // The healer may go with the app while an abandoned run goes on.
        const std::shared_ptr<const ToolCallHealer> healer = run->healer.lock();
        if (!healer || !run->router)
            co_return false;
        if (run->attempts >= healer->m_limits.maxRetries
            || run->strategyChanges > healer->m_limits.maxStrategyChanges)
            co_return false;
        ++run->attempts;
        ToolCall attempt = run->current;
        switch (run->strategy) {
        case HealingStrategy::retry: {
            const auto wait = std::chrono::milliseconds(qint64(1000 * std::pow(2.0, run->attempts - 1)));
            QCoro::Task<> sleeping = healer->m_sleep(wait, token);
            co_await sleeping;
            if (run->errorClass == HealingErrorClass::auth)
                qCInfo(lcAssistant, "Auth refresh requested for tool: %s (hook for future OAuth integration)",
                       qPrintable(run->given.name));
            break;
        }
        case HealingStrategy::transform: {
            const ArgumentRepair::Result repair = ArgumentRepair::transformArguments(
                run->current, run->latest.content, healer->learnedFix(run->errorClass, run->given.name),
                QDate::currentDate());
            for (const QString& note : repair.notes) {
                if (!run->notes.contains(note))
                    run->notes.append(note);
            }
            run->current = repair.call;
            attempt = run->current;
            break;
        }
        case HealingStrategy::reroute: {
            // Without another tool the given call runs again as it was.
            attempt = run->given;
            run->answeredBy.clear();
            if (std::optional<ToolCall> alternative =
                    healer->findAlternativeTool(run->given.arguments, run->given.name, *run->router)) {
                run->current = *alternative;
                run->answeredBy = alternative->name;
                attempt = run->current;
            }
            break;
        }
        }
        if (!run->router)
            co_return false;
        QCoro::Task<ToolResultPayload> running = run->router->execute(attempt, token, run->conversationID);
        ToolResultPayload result = co_await running;
        if (result.wasRefusedOrStopped()) {
            run->stopped = true;
            co_return false;
        }
        if (!result.isError) {
            run->latest = result;
            co_return true;
        }
        // A failure stays the failing tool's own: another tool's error says
        // nothing about it, and its text would mislead the model.
        if (run->answeredBy.isEmpty())
            run->latest = result;
        run->answeredBy.clear();
        if (run->strategy == HealingStrategy::retry && run->attempts > 1) {
            run->strategy = HealingStrategy::transform;
            ++run->strategyChanges;
        } else if (run->strategy == HealingStrategy::transform) {
            run->strategy = HealingStrategy::reroute;
            ++run->strategyChanges;
        }
    }
}

HealingStrategy ToolCallHealer::chooseStrategy(HealingErrorClass errorClass, const QString& toolName) const
{
    if (m_database) {
        try {
            const std::optional<HealingPattern> pattern = m_database->dbPool().read([&](SqliteDatabase& db) {
                return HealingPatternTable::lookup(db, toString(errorClass), toolName);
            });
            // A reroute learned for a tool that nothing can stand in for was
            // answered by a tool of another job (as the healer once allowed):
            // it says nothing about healing this tool.
            if (pattern && pattern->successCount + pattern->failCount > 0 && pattern->successRate() > 0.6
                && !(healingStrategyFromString(pattern->strategy) == HealingStrategy::reroute
                     && !hasStandIn(toolName)))
                return healingStrategyFromString(pattern->strategy);
        } catch (const std::exception&) {
            // A failed read is no pattern.
        }
    }
    return defaultHealingStrategy(errorClass);
}

std::optional<QString> ToolCallHealer::learnedFix(HealingErrorClass errorClass, const QString& toolName) const
{
    // A fix is only ever learned from a repair of malformed arguments, and
    // only applies to that kind of failure again.
    if (!m_database || errorClass != HealingErrorClass::wrongFormat)
        return std::nullopt;
    try {
        const std::optional<HealingPattern> pattern = m_database->dbPool().read([&](SqliteDatabase& db) {
            return HealingPatternTable::lookup(db, toString(errorClass), toolName);
        });
        if (pattern && pattern->fix && !pattern->fix->isEmpty())
            return pattern->fix;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<ToolCall> ToolCallHealer::findAlternativeTool(const ToolValueObject& arguments,
                                                            const QString& toolName,
                                                            const AssistantToolRouter& router) const
{
    if (!m_intelligentRouter)
        return std::nullopt;
    QStringList words;
    for (const ToolValue& value : arguments) {
        if (value.kind() == ToolValue::Kind::string)
            words.append(value.stringPayload());
    }
    const QString query = words.join(u' ');
    if (query.isEmpty())
        return std::nullopt;
    const QStringList available = router.availableToolNames();
    for (const RouteCandidate& candidate : m_intelligentRouter->route(query)) {
        if (candidate.toolName == toolName || candidate.score <= 0.2)
            continue;
        // A tool that merely scores well for the words may do another job
        // altogether: only one that does the same job, for these very
        // arguments, may answer in its place.
        if (!doSameJob(toolName, candidate.toolName)
            || !takesArguments(router.inputSchema(candidate.toolName), arguments))
            continue;
        // The same arguments go to a tool the model never chose: only one
        // that reads, is offered now and asks nobody may take them.
        if (!available.contains(candidate.toolName) || !router.isReadOnly(candidate.toolName)
            || !router.runsWithoutApproval(candidate.toolName))
            continue;
        return ToolCall{uuidText(QUuid::createUuid()), candidate.toolName, arguments};
    }
    return std::nullopt;
}

void ToolCallHealer::recordPattern(HealingErrorClass errorClass, const QString& toolName, HealingStrategy strategy,
                                   bool succeeded, const std::optional<QString>& fix) const
{
    if (!m_database)
        return;
    try {
        m_database->dbPool().write([&](SqliteDatabase& db) {
            HealingPatternTable::record(db, errorClass, toolName, strategy, succeeded, fix);
        });
    } catch (const std::exception& error) {
        qCCritical(lcStorage, "Failed to record healing pattern: %s", error.what());
    }
}

void ToolCallHealer::logHealingEvent(const Run& run, bool healed) const
{
    if (!m_eventStore)
        return;
    AgentEvent event = AgentEvent::make(AgentEventType::healingEvent, EventLogLevel::userFacing);
    event.toolName = run.given.name;
    event.outputStatus = healed;
    event.metadata = encodeEventMetadata({
        {u"errorClass"_s, toString(run.errorClass)},
        {u"strategy"_s, toString(run.strategy)},
        {u"attempts"_s, QString::number(run.attempts)},
        {u"outcome"_s, healed ? u"healed"_s : u"exhausted"_s},
    });
    if (!run.conversationID.isNull())
        event.conversationID = uuidText(run.conversationID);
    m_eventStore->log(event);
}
