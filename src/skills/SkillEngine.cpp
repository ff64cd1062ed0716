/*
 * Offers stored skills to the model as tools and runs them as model calls with the skill's text as
 * the system prompt. m_loaded is the list of skills on offer; loadSkills and deploy add to it
 * after a review, remove takes from it, and the tool names, definitions and lookups are read from
 * it. A change to the list is mirrored in the intelligent router's entries and announced through
 * changed. Most work is done in coroutines that can outlive the engine, so they hold a weak
 * pointer and test it after a suspension before touching members. The engine must be owned by a
 * shared_ptr for this.
 */
#include "skills/SkillEngine.h"

#include "assistant/AssistantToolRouter.h"
#include "assistant/IntelligentToolRouter.h"
#include "core/Logging.h"
#include "core/RedactedPreview.h"
#include "core/WorkerTask.h"
#include "memory/MemoryVectorStore.h"
#include "providers/AssistantServiceError.h"
#include "providers/StructuredOutputRepair.h"
#include "settings/TovimbleSettingsStore.h"
#include "skills/SkillAuthor.h"
#include "skills/SkillStore.h"
#include "skills/SkillValidator.h"
#include "storage/AgentDatabase.h"
#include "storage/SqlitePool.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSet>

#include <stdexcept>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kSkillPrefix = u"skill_"_s;

// Tells the spending stops from other model errors. runTests and evaluateAssertions pass these two
// on, since further calls would meet the same stop, and record the others as failed answers.
bool stopsTheRun(const AssistantServiceError& error)
{
    return error.code() == AssistantServiceErrorCode::budgetBlocked
        || error.code() == AssistantServiceErrorCode::budgetPaused;
}

// A service error carries its readable text in errorDescription, so the cast is tried before
// falling back to what().
QString describe(const std::exception& error)
{
    if (const auto* service = dynamic_cast<const AssistantServiceError*>(&error))
        return service->errorDescription();
    return QString::fromUtf8(error.what());
}

QJsonObject requestSchema()
{
    return VMAppToolProvider::objectSchema(
        {{u"request"_s,
          VMAppToolProvider::schemaProperty(u"string"_s, u"The user's request that this skill should handle."_s)}},
        {u"request"_s});
}

} // namespace

SkillEngine::SkillEngine(std::shared_ptr<SkillStore> store, std::shared_ptr<SkillAuthor> author,
                         TovimbleSettingsStore* settingsStore, std::shared_ptr<AgentDatabase> database,
                         std::shared_ptr<IntelligentToolRouter> router)
    : m_store(std::move(store)), m_author(std::move(author)), m_settingsStore(settingsStore),
      m_database(std::move(database)), m_router(std::move(router))
{
}

// Uses shared_from_this, so it can't be called from the constructor; the engine must already
// belong to a shared_ptr. The pointer is kept because changed registers the engine again.
void SkillEngine::attachToRouter(AssistantToolRouter* router)
{
    m_toolRouter = router;
    if (m_toolRouter)
        m_toolRouter->register_(shared_from_this());
}

// Ids are compared without regard to case, as the same UUID can be written both ways. The result
// is a copy, so a caller may hold it across a suspension while m_loaded changes.
std::optional<SkillManifest> SkillEngine::loadedSkill(const QString& id) const
{
    for (const SkillManifest& manifest : m_loaded) {
        if (manifest.id.compare(id, Qt::CaseInsensitive) == 0)
            return manifest;
    }
    return std::nullopt;
}

std::optional<SkillManifest> SkillEngine::loadedSkillNamed(const QString& name) const
{
    for (const SkillManifest& manifest : m_loaded) {
        if (manifest.name == name)
            return manifest;
    }
    return std::nullopt;
}

bool SkillEngine::isUsableName(const QString& name)
{
    // Providers take tool names of letters, digits, "_" and "-", up to 64.
    static const QRegularExpression form(u"^[A-Za-z0-9_-]{1,58}$"_s);
    // The prefix "skill_" takes 6 of the 64 characters, which leaves 58 for the name. The second
    // test keeps a skill from taking the tool name of the built-in view tool.
    return form.match(name).hasMatch() && kSkillPrefix + name != QLatin1String(kViewToolName);
}

// The plain instructions that runTests measures a skill against.
QString SkillEngine::baselineBody()
{
    return u"You are a helpful assistant. Answer the user's request to the best of your ability."_s;
}

// Replaces a loaded skill in place, so an updated skill keeps its position in the tool list; a new
// id goes to the end.
void SkillEngine::upsert(const SkillManifest& manifest)
{
    for (SkillManifest& loaded : m_loaded) {
        if (loaded.id.compare(manifest.id, Qt::CaseInsensitive) == 0) {
            loaded = manifest;
            return;
        }
    }
    m_loaded.append(manifest);
}

// To be called after m_loaded has its new content, because registering and the callback can both
// lead to the list being read again.
void SkillEngine::changed()
{
    // The router keeps definitions until a registration changes.
    if (m_toolRouter)
        m_toolRouter->register_(shared_from_this());
    if (onSkillsChanged)
        onSkillsChanged();
}

void SkillEngine::registerRoute(const SkillManifest& manifest)
{
    if (!m_router)
        return;
    ToolRouteEntry entry;
    // The entry goes under the full tool name, the same text that toolDefinitions offers and
    // remove later uses to take the entry out.
    entry.name = kSkillPrefix + manifest.name;
    entry.description = manifest.triggerDescription;
    entry.keywords = QSet<QString>(manifest.keywords.begin(), manifest.keywords.end());
    entry.isSkill = true;
    m_router->setEntry(std::move(entry));
}

// Takes the stored manifests one at a time through the name check, the review and the duplicate
// check, and only then offers them. The loop runs over its own copy of the listing, so a deploy or
// remove during a suspension does not disturb it.
QCoro::Task<void> SkillEngine::loadSkills()
{
    // A weak pointer does not keep the engine alive, so closing the app is not held up by a long
    // load. The price is a check after each wait below.
    const std::weak_ptr<SkillEngine> self = weak_from_this();
    auto listing = m_store->loadAllManifestsAsync();
    const QList<SkillManifest> manifests = co_await listing;
    if (self.expired())
        co_return;
    // The skills this pass offers: a refused or displaced one is not counted.
    QSet<QString> loadedNow;
    for (const SkillManifest& manifest : manifests) {
        if (!isUsableName(manifest.name)) {
            qCWarning(lcAssistant).noquote() << "Skill engine: skipped the skill" << manifest.id << "— its name"
                                             << manifest.name << "cannot name a tool";
            continue;
        }
        // A skill put into the folder by hand gets the same check as one
        // the model wrote before it is offered.
        auto reading = m_store->readBodyAsync(manifest.id);
        const std::optional<QString> body = co_await reading;
        if (self.expired())
            co_return;
        // A body that could not be read is reviewed as an empty text, so the verdict decides about
        // it like about any other.
        auto reviewing = review(manifest, body.value_or(QString()));
        const ValidationResult verdict = co_await reviewing;
        if (self.expired())
            co_return;
        if (!verdict.isApproved()) {
            qCWarning(lcAssistant).noquote() << "Skill engine: refused the stored skill"
                                             << manifest.name + u" ("_s + manifest.id + u")"_s << "—" << verdict.reason;
            continue;
        }
        // A tie goes to the skill already loaded. If A and B share a name and both were updated at
        // 10:00, A stays and B is skipped; if B was updated at 11:00, A is dropped from the list
        // and B takes its place.
        if (const auto other = loadedSkillNamed(manifest.name); other && other->id != manifest.id) {
            // Two stored skills under one name: one tool, the later one.
            if (other->updatedAt >= manifest.updatedAt) {
                qCWarning(lcAssistant).noquote() << "Skill engine: skipped the skill" << manifest.id
                                                 << "— the name" << manifest.name << "is taken by" << other->id;
                continue;
            }
            qCWarning(lcAssistant).noquote() << "Skill engine: skipped the skill" << other->id << "— the name"
                                             << manifest.name << "is taken by the later" << manifest.id;
            m_loaded.removeIf([&](const SkillManifest& loaded) { return loaded.id == other->id; });
            // Only the list and the count lose the older skill; its folder stays on disk. Its
            // route needs no separate removal, as registerRoute sets the entry for the same tool
            // name just below.
            loadedNow.remove(other->id);
        }
        upsert(manifest);
        registerRoute(manifest);
        loadedNow.insert(manifest.id);
    }
    qCInfo(lcAssistant, "Skill engine loaded %ld skills", long(loadedNow.size()));
    changed();
}

QCoro::Task<void> SkillEngine::dropUnloadedFolder(QString id)
{
    // A loaded skill's folder is in use and is kept. An id that is not a skill id is left alone
    // too, so that a refused manifest with an odd id can't direct the delete at some other path.
    if (loadedSkill(id) || !SkillStore::isSkillID(id))
        co_return;
    // The store outlives the engine for as long as its delete runs.
    const std::shared_ptr<SkillStore> store = m_store;
    auto removing = store->deleteAsync(id);
    co_await removing;
}

// Refuses or installs one skill. The order matters: form checks, review, merge with a loaded skill
// of the same name, save to disk, and only then the change in memory. A refusal is returned as a
// reason in the outcome and logged.
QCoro::Task<SkillDeployment> SkillEngine::deploy(SkillManifest manifest, QString body)
{
    const std::weak_ptr<SkillEngine> self = weak_from_this();
    SkillDeployment outcome;
    QString refusal;
    // The chain stops at the first problem, so one reason is reported, and the review runs only
    // for a manifest whose id, version and name have the right form.
    if (!SkillStore::isSkillID(manifest.id))
        refusal = u"Invalid skill id '"_s + manifest.id + u"': must be a UUID"_s;
    else if (!isDottedVersion(manifest.version))
        refusal = u"Invalid version '"_s + manifest.version + u"': must be three dotted numbers"_s;
    else if (!isUsableName(manifest.name))
        refusal = u"Invalid name '"_s + manifest.name + u"': letters, digits, '_' and '-' only, 1-58 chars"_s;
    if (refusal.isEmpty()) {
        auto reviewing = review(manifest, body);
        const ValidationResult verdict = co_await reviewing;
        if (self.expired())
            co_return outcome;
        if (!verdict.isApproved())
            refusal = verdict.reason;
    }
    if (!refusal.isEmpty()) {
        qCWarning(lcAssistant).noquote() << "Skill engine: refused the skill" << manifest.name << "—" << refusal;
        // A folder its maker saved first goes too; nothing outside the store is touched.
        auto dropping = dropUnloadedFolder(manifest.id);
        co_await dropping;
        outcome.reason = refusal;
        outcome.manifest = manifest;
        co_return outcome;
    }

    SkillManifest target = manifest;
    const std::optional<SkillManifest> sameName = loadedSkillNamed(manifest.name);
    // A skill of this name under another id is updated instead of joined by a second one. If A is
    // loaded as "csv-import" and B arrives with that name, the result is saved under A's id with a
    // new version. With the same id there is no snapshot and no version bump; the manifest is
    // saved as given.
    if (sameName && sameName->id.compare(manifest.id, Qt::CaseInsensitive) != 0) {
        // The name's skill moves on a version; its current one is kept.
        auto reading = m_store->readBodyAsync(sameName->id);
        const std::optional<QString> previousBody = co_await reading;
        if (self.expired())
            co_return outcome;
        // Keeping the old version is a best effort: if its body can't be read or the snapshot
        // can't be saved, the deploy goes on.
        if (previousBody) {
            SkillVersion snapshot{sameName->version, *sameName, *previousBody, std::nullopt,
                                  QDateTime::currentDateTimeUtc()};
            try {
                auto keeping = m_store->saveVersionAsync(snapshot, sameName->id);
                co_await keeping;
            } catch (const std::exception& error) {
                if (self.expired())
                    co_return outcome;
                qCWarning(lcAssistant).noquote()
                    << "Skill engine: could not keep version" << sameName->version << "of" << sameName->name << "—"
                    << error.what();
            }
        }
        // Starts from the loaded manifest so that its id and remaining fields survive, and takes
        // over just the descriptive ones. The new body is passed to the save separately.
        target = *sameName;
        target.description = manifest.description;
        target.triggerDescription = manifest.triggerDescription;
        target.keywords = manifest.keywords;
        target.bumpVersion();
        if (self.expired())
            co_return outcome;
        // The new id may already have a folder of its own. Left there, it would be found by the
        // next loadSkills as a second skill under the same name.
        auto dropping = dropUnloadedFolder(manifest.id);
        co_await dropping;
        if (self.expired())
            co_return outcome;
    }
    try {
        auto saving = m_store->saveAsync(target, body);
        // The manifest the store returns replaces the local one and is what gets loaded. If the
        // save throws, the skills in memory are still as they were.
        target = co_await saving;
    } catch (const std::exception& error) {
        if (self.expired())
            co_return outcome;
        outcome.reason = QString::fromUtf8(error.what());
        outcome.manifest = target;
        qCWarning(lcAssistant).noquote() << "Skill engine: could not save the skill" << target.name << "—"
                                         << outcome.reason;
        co_return outcome;
    }
    if (self.expired())
        co_return outcome;

    // There is no suspension from here to the end, so the list, the route and the notice change
    // together as seen by other coroutines on this thread.
    upsert(target);
    registerRoute(target);
    if (m_vectorStore) {
        try {
            // Indexed under the skill's id, which is the key remove uses to delete the rows. An
            // update of a skill keeps its id and so uses the same key again.
            m_vectorStore->index(target.id, u"skill"_s, target.triggerDescription + u' ' + target.description);
        } catch (const std::exception&) {
            // The skill works without its vector.
        }
        qCInfo(lcLearning, "Embedded skill '%s' in vector store", qPrintable(target.name));
    }
    qCInfo(lcAssistant, "Deployed skill: %s v%s", qPrintable(target.name), qPrintable(target.version));
    changed();
    outcome.deployed = true;
    outcome.manifest = target;
    co_return outcome;
}

QCoro::Task<bool> SkillEngine::remove(QString id)
{
    const std::optional<SkillManifest> manifest = loadedSkill(id);
    if (!manifest || !SkillStore::isSkillID(id))
        co_return false;
    const std::weak_ptr<SkillEngine> self = weak_from_this();
    // The disk comes first: if the delete throws, the skill is still loaded and offered, in line
    // with what may still be stored.
    auto removing = m_store->deleteAsync(manifest->id);
    co_await removing;
    if (self.expired())
        co_return false;
    m_loaded.removeIf([&](const SkillManifest& loaded) { return loaded.id == manifest->id; });
    if (m_router)
        m_router->removeEntry(kSkillPrefix + manifest->name);
    if (m_vectorStore)
        m_vectorStore->deleteRows(manifest->id);
    qCInfo(lcAssistant, "Removed skill: %s", qPrintable(manifest->name));
    changed();
    co_return true;
}

QStringList SkillEngine::providedToolNames() const
{
    QStringList names;
    // With no skills loaded there is nothing to view, so the view tool is left out too.
    // toolDefinitions follows the same rule; the two lists must name the same tools.
    if (m_loaded.isEmpty())
        return names;
    names.append(QString::fromLatin1(kViewToolName));
    for (const SkillManifest& manifest : m_loaded) {
        const QString name = kSkillPrefix + manifest.name;
        if (!names.contains(name))
            names.append(name);
    }
    return names;
}

QList<QJsonObject> SkillEngine::toolDefinitions(ToolDefinitionFormat format) const
{
    QList<QJsonObject> definitions;
    if (m_loaded.isEmpty())
        return definitions;
    definitions.append(toolDefinition(
        format, QString::fromLatin1(kViewToolName),
        u"Shows the full instructions (SKILL.md) of one of the learned skills that the skill catalogue lists, by "
        u"its name. Read-only."_s,
        objectSchema({{u"name"_s, schemaProperty(u"string"_s, u"The skill's name, as the catalogue lists it."_s)}},
                     {u"name"_s})));
    QStringList offered;
    for (const SkillManifest& manifest : m_loaded) {
        const QString name = kSkillPrefix + manifest.name;
        // Of two loaded skills with one name the first is offered, which matches loadedSkillNamed,
        // where the search also stops at the first.
        if (offered.contains(name))
            continue;
        offered.append(name);
        definitions.append(toolDefinition(format, name, manifest.triggerDescription, requestSchema()));
    }
    return definitions;
}

QString SkillEngine::displayLabel(const ToolCall& call) const
{
    if (call.name == QLatin1String(kViewToolName))
        return u"Reading skill: "_s + textMember(call.arguments, u"name"_s).value_or(QString());
    // A call to "skill_csv-import" is shown as "Using skill: csv-import"; a name without the
    // prefix is shown unchanged.
    return u"Using skill: "_s + (call.name.startsWith(kSkillPrefix) ? call.name.mid(kSkillPrefix.size()) : call.name);
}

// The single gate that loading, deploying, viewing and running go through. Without a function in
// m_review the validator's own background review is used; otherwise that function runs on the
// validator's pool.
QCoro::Task<ValidationResult> SkillEngine::review(SkillManifest manifest, QString body) const
{
    if (!m_review) {
        auto reviewing = SkillValidator::securityReviewInBackground(std::move(manifest), std::move(body));
        ValidationResult verdict = co_await reviewing;
        co_return verdict;
    }
    // The worker and this coroutine share the result, so the worker has a valid place to write
    // even if the coroutine is gone. The review function is copied into the job for the same
    // reason.
    auto result = std::make_shared<ValidationResult>();
    auto reviewing = runOnWorker(&SkillValidator::reviewPool(),
                                 [review = m_review, result, manifest = std::move(manifest), body = std::move(body)] {
                                     *result = review(manifest, body);
                                 });
    co_await reviewing;
    ValidationResult verdict = *result;
    co_return verdict;
}

// Empty means approved; otherwise the text is the message for the caller. Both arguments are taken
// by value, as they are needed after the suspension.
QCoro::Task<std::optional<QString>> SkillEngine::refusalOf(SkillManifest manifest, QString body) const
{
    // The file may have changed since the skill was loaded.
    auto reviewing = review(manifest, std::move(body));
    const ValidationResult verdict = co_await reviewing;
    if (verdict.isApproved())
        co_return std::nullopt;
    qCWarning(lcAssistant).noquote() << "Skill engine: refused to use the skill" << manifest.name << "—"
                                     << verdict.reason;
    std::optional<QString> refusal = u"Skill '"_s + manifest.name + u"' was refused: "_s + verdict.reason;
    co_return refusal;
}

QCoro::Task<AgentToolOutput> SkillEngine::view(AgentToolInput input)
{
    QElapsedTimer started;
    started.start();
    const QString name = textMember(input.parameters, u"name"_s).value_or(QString());
    // The name is accepted with or without the prefix, so "skill_csv-import" and "csv-import" find
    // the same skill: the catalogue uses one form and the tool list the other.
    const std::optional<SkillManifest> manifest =
        loadedSkillNamed(name.startsWith(kSkillPrefix) ? name.mid(kSkillPrefix.size()) : name);
    if (!manifest) {
        AgentToolError error = AgentToolError::notFound(u"Skill '"_s + name + u"' not found"_s);
        error.suggestedFix = u"Try alternative query"_s;
        co_return AgentToolOutput::failed(std::move(error), started, toolVersion());
    }
    const QString version = toolVersion();
    auto reading = m_store->readBodyAsync(manifest->id);
    const std::optional<QString> body = co_await reading;
    if (!body)
        co_return AgentToolOutput::failed(AgentToolError::permanent(u"Skill body not found on disk"_s), started,
                                          version);
    auto judging = refusalOf(*manifest, *body);
    if (std::optional<QString> refusal = co_await judging)
        co_return AgentToolOutput::failed(AgentToolError::permanent(*refusal), started, version);
    // Returns the very text that was just reviewed. Reading the file again here could return
    // something the review has not seen.
    co_return AgentToolOutput::succeeded(ToolOutputData::text(*body), started, version);
}

// Runs one tool call: finds the skill, reads its body from disk, reviews that body and sends it to
// the model with the request. Problems come back as failed outputs. A missing body or a refusal is
// marked permanent, while a failed model call or a closing app is marked transient.
QCoro::Task<AgentToolOutput> SkillEngine::execute(AgentToolInput input, CancelToken cancel)
{
    if (input.toolName == QLatin1String(kViewToolName)) {
        auto viewing = view(std::move(input));
        AgentToolOutput output = co_await viewing;
        co_return output;
    }
    QElapsedTimer started;
    started.start();
    const QString name =
        input.toolName.startsWith(kSkillPrefix) ? input.toolName.mid(kSkillPrefix.size()) : input.toolName;
    const std::optional<SkillManifest> manifest = loadedSkillNamed(name);
    if (!manifest) {
        AgentToolError error = AgentToolError::notFound(u"Skill '"_s + name + u"' not found"_s);
        error.suggestedFix = u"Try alternative query"_s;
        co_return AgentToolOutput::failed(std::move(error), started, toolVersion());
    }
    const std::weak_ptr<SkillEngine> self = weak_from_this();
    // Taken before the first suspension, because the failure for an engine that is already gone
    // still needs the version.
    const QString version = toolVersion();
    auto reading = m_store->readBodyAsync(manifest->id);
    const std::optional<QString> body = co_await reading;
    if (!body)
        co_return AgentToolOutput::failed(AgentToolError::permanent(u"Skill body not found on disk"_s), started,
                                          version);
    if (self.expired())
        co_return AgentToolOutput::failed(AgentToolError::transient(u"Skill execution failed: the app is closing"_s),
                                          started, version);
    auto judging = refusalOf(*manifest, *body);
    const std::optional<QString> refusal = co_await judging;
    if (self.expired())
        co_return AgentToolOutput::failed(AgentToolError::transient(u"Skill execution failed: the app is closing"_s),
                                          started, version);
    if (refusal)
        co_return AgentToolOutput::failed(AgentToolError::permanent(*refusal), started, version);
    const QString request = textMember(input.parameters, u"request"_s).value_or(QString());
    // An empty failure text stands for success in the lines below. The error is only recorded in
    // the catch, and the metric and the output are made once after it.
    QString failure;
    QString reply;
    try {
        auto running = executeSkill(*body, request, *manifest, input.context.conversationID, std::move(cancel));
        reply = co_await running;
    } catch (const std::exception& error) {
        failure = describe(error);
    }
    // Successes and failures are both logged, but a skill that was missing or refused has returned
    // before this. The time runs from the start of the call, so reading and reviewing count:
    // 2,500,000,000 ns are logged as 2500 ms.
    if (!self.expired())
        logMetric(manifest->id, request, failure.isEmpty(), double(started.nsecsElapsed()) / 1e6);
    if (!failure.isEmpty())
        co_return AgentToolOutput::failed(AgentToolError::transient(u"Skill execution failed: "_s + failure), started,
                                          version);
    co_return AgentToolOutput::succeeded(ToolOutputData::text(reply), started, version);
}

// The skill's text becomes the system prompt and the request the user message. runTests calls this
// as well, with the test prompt as the request. Members are read only before the suspension.
QCoro::Task<QString> SkillEngine::executeSkill(QString body, QString request, SkillManifest manifest,
                                               QUuid conversationID, CancelToken cancel)
{
    if (!m_author)
        throw AssistantServiceError::noModelConfigured();
    const QString system = u"You are executing the '"_s + manifest.name + u"' skill.\n\n"_s + body;
    const std::shared_ptr<SkillAuthor> author = m_author;  // kept for the call's length
    auto call = author->callLLM(system, request, conversationID, std::move(cancel));
    QString reply = co_await call;
    co_return reply;
}

void SkillEngine::logMetric(const QString& skillID, const QString& query, bool success, double durationMs)
{
    if (!m_database)
        return;
    SkillMetric metric;
    metric.skillID = skillID;
    metric.query = query;
    metric.success = success;
    metric.durationMs = durationMs;
    metric.timestamp = QDateTime::currentDateTimeUtc();
    // A metric that can't be written is logged and dropped, so bookkeeping does not turn a
    // finished skill run into a failure.
    try {
        m_database->dbPool().write([&](SqliteDatabase& db) { insertSkillMetric(db, metric); });
    } catch (const std::exception& error) {
        qCCritical(lcStorage, "Failed to log skill metric: %s", error.what());
    }
}

// Does nothing unless the setting is on and the skill is loaded. The test cases are read from the
// store, so they must be saved before this runs or the test is skipped.
QCoro::Task<void> SkillEngine::autoTest(QString id, QUuid conversationID)
{
    if (!m_settingsStore || !m_settingsStore->settings().autoTestNewSkills)
        co_return;
    const std::optional<SkillManifest> manifest = loadedSkill(id);
    if (!manifest)
        co_return;
    const std::weak_ptr<SkillEngine> self = weak_from_this();
    auto reading = m_store->readBodyAsync(manifest->id);
    const std::optional<QString> body = co_await reading;
    if (!body || self.expired())
        co_return;
    qCInfo(lcAssistant, "Auto-testing new skill: %s", qPrintable(manifest->name));
    std::optional<SkillBenchmark> benchmark;
    try {
        auto running = runTests(manifest->id, *body, *manifest, 0, conversationID);
        benchmark = co_await running;
    } catch (const AssistantServiceError& error) {
        qCWarning(lcAssistant, "Auto-test of '%s' stopped: %s", qPrintable(manifest->name),
                  qPrintable(error.errorDescription()));
        co_return;
    }
    if (!benchmark) {
        qCInfo(lcAssistant, "Auto-test skipped for '%s': no test cases", qPrintable(manifest->name));
        co_return;
    }
    // Pass rates are fractions between 0 and 1, so 0.75 is logged as 75.0%.
    qCInfo(lcAssistant, "Auto-test result for '%s': pass rate %.1f%% (baseline %.1f%%)", qPrintable(manifest->name),
           benchmark->withSkill.passRate * 100, benchmark->baseline.passRate * 100);
}

// Runs the test cases twice, first with the skill's body and then with the plain baseline, grades
// the answers and stores the comparison. No cases, or an engine gone along the way, gives an empty
// result.
QCoro::Task<std::optional<SkillBenchmark>> SkillEngine::runTests(QString id, QString body, SkillManifest manifest,
                                                                 qint64 iterationNumber, QUuid conversationID)
{
    const std::weak_ptr<SkillEngine> self = weak_from_this();
    auto loading = m_store->loadEvalCasesAsync(id);
    const QList<SkillTestCase> cases = co_await loading;
    if (cases.isEmpty() || self.expired())
        co_return std::nullopt;

    QList<BenchmarkMetrics> metrics;
    // The order of this pair fixes what metrics.at(0) and metrics.at(1) mean further down. Both
    // rounds go through executeSkill, so the line that names the skill opens both prompts and only
    // the instructions differ.
    for (const QString& instructions : {body, baselineBody()}) {
        double passRateSum = 0;
        qint64 tokenTotal = 0;
        double durationTotal = 0;
        for (const SkillTestCase& testCase : cases) {
            QElapsedTimer timer;
            timer.start();
            QString response;
            try {
                auto running = executeSkill(instructions, testCase.prompt, manifest, conversationID);
                response = co_await running;
            } catch (const AssistantServiceError& error) {
                // Ends the whole run, with no benchmark saved, since figures from only part of the
                // cases would not compare.
                if (stopsTheRun(error))
                    throw;
                // The prefix is what the noError assertion looks for, so a failed call is graded
                // as an answer and the run continues.
                response = u"ERROR: "_s + error.errorDescription();
            } catch (const std::exception& error) {
                response = u"ERROR: "_s + describe(error);
            }
            // Taken before the grading, so the judge's calls do not count towards the skill's
            // time.
            const double elapsed = double(timer.nsecsElapsed()) / 1e9;
            if (self.expired())
                co_return std::nullopt;
            auto grading = evaluateAssertions(testCase.assertions, response, conversationID);
            const QList<AssertionResult> results = co_await grading;
            if (self.expired())
                co_return std::nullopt;
            // A case counts by the share of its assertions that passed. With 3 of 4 in one case
            // and 1 of 2 in another, the sum is 0.75 + 0.5 = 1.25 and the rate 0.625. The check
            // avoids dividing by zero; a case without assertions adds nothing but still counts in
            // n.
            if (!results.isEmpty()) {
                qsizetype passed = 0;
                for (const AssertionResult& result : results)
                    passed += result.passed ? 1 : 0;
                passRateSum += double(passed) / double(results.size());
            }
            // An estimate of one token for four characters, rounded down for each answer: 10
            // characters count as 2. The system prompt and the request are not included.
            tokenTotal += response.size() / 4;
            durationTotal += elapsed;
        }
        const double n = double(std::max<qsizetype>(cases.size(), 1));
        metrics.append(BenchmarkMetrics{passRateSum / n, qint64(double(tokenTotal) / n), durationTotal / n});
    }
    SkillBenchmark benchmark;
    benchmark.skillName = manifest.name;
    benchmark.withSkill = metrics.at(0);
    benchmark.baseline = metrics.at(1);
    benchmark.iterationNumber = iterationNumber;
    benchmark.timestamp = QDateTime::currentDateTimeUtc();
    // The figures are still returned when they can't be stored; only the saved copy is missing
    // then.
    try {
        const std::shared_ptr<SkillStore> store = m_store;
        auto saving = store->saveBenchmarkAsync(id, benchmark);
        co_await saving;
    } catch (const std::exception& error) {
        qCWarning(lcAssistant).noquote() << "Skill engine: could not save the results of" << manifest.name << "—"
                                         << error.what();
    }
    co_return benchmark;
}

// Grades one answer and returns a result per assertion, in their order. Two types are decided by
// comparing text here, the other three by asking the model. A spending stop is thrown on, so the
// caller gets no partial list.
QCoro::Task<QList<AssertionResult>> SkillEngine::evaluateAssertions(QList<SkillAssertion> assertions,
                                                                    QString response, QUuid conversationID)
{
    static const QString judgePrompt =
        u"You are a test assertion evaluator. Given a response and an assertion, determine if the assertion "
        u"passes.\nReply ONLY with JSON: {\"passed\": true/false, \"evidence\": \"brief explanation\"}"_s;
    const std::shared_ptr<SkillAuthor> author = m_author;  // kept for the run's length
    QList<AssertionResult> results;
    for (const SkillAssertion& assertion : assertions) {
        AssertionResult result;
        result.text = assertion.text;
        switch (assertion.type) {
        case AssertionType::containsText:
            // Upper and lower case are ignored: "Total: 5" is found in "the total: 5 rows".
            result.passed = response.toLower().contains(assertion.text.toLower());
            result.evidence = result.passed ? u"Text found in response"_s : u"Text not found in response"_s;
            break;
        case AssertionType::noError:
            // Only an answer that begins with "ERROR:" fails, the form runTests gives a failed
            // call. The word further inside an answer does no harm.
            result.passed = !response.isEmpty() && !response.startsWith(u"ERROR:"_s);
            result.evidence = result.passed ? u"No error detected"_s : u"Response contains error or is empty"_s;
            break;
        case AssertionType::structuralMatch:
        case AssertionType::countMatch:
        case AssertionType::accuracyThreshold: {
            // The judge sees the first 2000 characters, so an assertion about later text can't be
            // confirmed by it. The three types share one prompt and differ only in the type name
            // it contains.
            const QString user = u"Response:\n"_s + response.left(2000) + u"\n\nAssertion ("_s
                + toString(assertion.type) + u"): "_s + assertion.text;
            QString reply;
            try {
                // Thrown inside the try so that a missing author is recorded as a failed judge
                // call for this assertion instead of ending the grading.
                if (!author)
                    throw AssistantServiceError::noModelConfigured();
                auto judging = author->callLLM(judgePrompt, user, conversationID);
                reply = co_await judging;
            } catch (const AssistantServiceError& error) {
                if (stopsTheRun(error))
                    throw;
                result.evidence = u"Judge call failed: "_s + error.errorDescription();
                // Added here because the continue skips the append at the end of the loop; without
                // this line the assertion would be missing from the pass rate.
                results.append(result);
                continue;
            } catch (const std::exception& error) {
                result.evidence = u"Judge call failed: "_s + describe(error);
                results.append(result);
                continue;
            }
            // Only a JSON verdict with a real boolean counts.
            const std::optional<QJsonObject> verdict = StructuredOutputRepair::parseJSONObject(reply);
            // An answer such as {"passed": "true"} holds a string and counts as not passed. The
            // start of the reply then serves as evidence, so the reason can be seen in the
            // results.
            if (verdict && verdict->value(u"passed"_s).isBool()) {
                result.passed = verdict->value(u"passed"_s).toBool();
                result.evidence = verdict->value(u"evidence"_s).toString();
            } else {
                result.passed = false;
                result.evidence = RedactedPreview::left(reply, 200);
            }
            break;
        }
        }
        results.append(result);
    }
    co_return results;
}

// Stores a skill and then its test cases. With an engine the skill goes through deploy, which
// reviews it and offers it at once; without one it is saved and indexed directly and becomes a
// tool when an engine next loads the store.
QCoro::Task<SkillManifest> keepApprovedSkill(std::shared_ptr<SkillStore> store, std::shared_ptr<SkillEngine> engine,
                                             std::shared_ptr<MemoryVectorStore> vectorStore, SkillManifest manifest,
                                             QString body, QList<SkillTestCase> testCases)
{
    SkillManifest kept = manifest;
    if (engine) {
        auto deploying = engine->deploy(manifest, body);
        const SkillDeployment deployment = co_await deploying;
        // A refusal from deploy is turned into an exception, so both branches report failure the
        // same way and the test cases of a refused skill are not written.
        if (!deployment.deployed)
            throw std::runtime_error(deployment.reason.toStdString());
        kept = deployment.manifest;
    } else {
        auto saving = store->saveAsync(manifest, body);
        kept = co_await saving;
        if (vectorStore) {
            try {
                vectorStore->index(kept.id, QStringLiteral("skill"), kept.triggerDescription + u' ' + kept.description);
            } catch (const std::exception&) {
                // The skill works without its vector.
            }
        }
    }
    if (!testCases.isEmpty()) {
        // The cases go under the id that was kept, not the one passed in: deploy may have merged
        // the skill into a loaded one of the same name, and runTests looks for the cases under
        // that id.
        const QString id = kept.id;
        // The job holds its own reference to the store and its own copy of the cases, so both last
        // until the write is done.
        auto writing = store->onWorker([store, id, testCases] { store->saveEvalCases(id, testCases); });
        co_await writing;
    }
    co_return kept;
}
