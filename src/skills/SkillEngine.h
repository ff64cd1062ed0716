#pragma once

#include "skills/SkillRecords.h"
#include "skills/SkillValidator.h"
#include "tools/AgentToolProvider.h"

#include <QPointer>

#include <functional>
#include <memory>

class AgentDatabase;
class AssistantToolRouter;
class IntelligentToolRouter;
class MemoryVectorStore;
class SkillAuthor;
class SkillGapDetector;
class SkillStore;
class TovimbleSettingsStore;

// What came of a deployment.
struct SkillDeployment {
    bool deployed = false;
    SkillManifest manifest;  // as loaded: a same-named skill's new version keeps that skill's id
    QString reason;          // why it was refused
};

// Offers every stored skill to the model as a tool "skill_<name>" (and
// "skill_view", which shows a skill's SKILL.md), runs a call through one
// model call with the skill's instructions and writes a skill_metrics row
// per run; deploys new skills and tests them against a baseline.
//
// A tool name is never offered twice: a skill deployed under a name that a
// loaded skill has becomes that skill's next version. After every change of
// the loaded skills the engine files itself with the tool router again, so
// the next turn's definitions hold it. Main thread.
class SkillEngine : public AgentToolProvider, public std::enable_shared_from_this<SkillEngine> {
public:
    static constexpr const char* kViewToolName = "skill_view";

    SkillEngine(std::shared_ptr<SkillStore> store, std::shared_ptr<SkillAuthor> author,
                TovimbleSettingsStore* settingsStore, std::shared_ptr<AgentDatabase> database = nullptr,
                std::shared_ptr<IntelligentToolRouter> router = nullptr);

    void setVectorStore(std::shared_ptr<MemoryVectorStore> vectorStore) { m_vectorStore = std::move(vectorStore); }
    // Files the engine with the router now and after every change.
    void attachToRouter(AssistantToolRouter* router);
    // After every change of the loaded skills (the catalogue follows it).
    std::function<void()> onSkillsChanged;
    // Built by the app beside the author; the engine only keeps it.
    std::shared_ptr<SkillGapDetector> gapDetector;

    const QList<SkillManifest>& loadedSkills() const { return m_loaded; }
    std::optional<SkillManifest> loadedSkill(const QString& id) const;
    std::optional<SkillManifest> loadedSkillNamed(const QString& name) const;
    const std::shared_ptr<SkillStore>& store() const { return m_store; }
    const std::shared_ptr<SkillAuthor>& author() const { return m_author; }

    // Whether a name can make a tool name ("skill_" + name) that providers
    // accept and that is not the view tool's.
    static bool isUsableName(const QString& name);

    // The security review each skill gets before it is offered or used
    // (SkillValidator::securityReview unless set). It runs on
    // SkillValidator::reviewPool(), never on the main thread, which goes on
    // meanwhile: a long skill holds up neither the window nor a turn.
    using Review = std::function<ValidationResult(const SkillManifest&, const QString&)>;
    void setReview(Review review) { m_review = std::move(review); }

    // Loads every stored skill that passes the review; of two with one name
    // the later updated.
    QCoro::Task<void> loadSkills();
    void registerRoute(const SkillManifest& manifest);

    // Checks the skill (id, version, name, the validator's security
    // review), saves it with its body and offers it as a tool. A name that
    // a loaded skill of another id has makes that skill's next version (its
    // current one kept in "versions") instead of a second skill. Never
    // throws: a refusal comes back with its reason, and a folder the caller
    // saved for a refused or merged skill is removed.
    QCoro::Task<SkillDeployment> deploy(SkillManifest manifest, QString body);
    // Deletes the skill's folder and stops offering it.
    QCoro::Task<bool> remove(QString id);

    // Runs the skill's test cases with and without it when the setting
    // autoTestNewSkills is on, writing "evals/results.json". Every call is
    // charged to the conversation; a spending cap stops the run and nothing
    // is written.
    QCoro::Task<void> autoTest(QString id, QUuid conversationID = {});
    // Nothing when the skill has no cases. Throws AssistantServiceError
    // budgetBlocked or budgetPaused when a cap stops the run.
    QCoro::Task<std::optional<SkillBenchmark>> runTests(QString id, QString body, SkillManifest manifest,
                                                        qint64 iterationNumber, QUuid conversationID = {});
    QCoro::Task<QList<AssertionResult>> evaluateAssertions(QList<SkillAssertion> assertions, QString response,
                                                           QUuid conversationID = {});
    // The one model call of a run: the skill's instructions as the system
    // text, the request as the user text. Throws the model call's error.
    QCoro::Task<QString> executeSkill(QString body, QString request, SkillManifest manifest, QUuid conversationID = {},
                                      CancelToken cancel = {});
    void logMetric(const QString& skillID, const QString& query, bool success, double durationMs);

    // The baseline instructions of a test run.
    static QString baselineBody();

    using AgentToolProvider::execute;
    QString appID() const override { return QStringLiteral("skill_engine"); }
    QStringList providedToolNames() const override;
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QString displayLabel(const ToolCall& call) const override;
    QCoro::Task<AgentToolOutput> execute(AgentToolInput input, CancelToken cancel) override;
    QString toolVersion() const override { return QStringLiteral("1.0.0"); }

private:
    QCoro::Task<AgentToolOutput> view(AgentToolInput input);
    QCoro::Task<ValidationResult> review(SkillManifest manifest, QString body) const;
    // Why a skill with this body may not be used, when the security review
    // refuses it.
    QCoro::Task<std::optional<QString>> refusalOf(SkillManifest manifest, QString body) const;
    void upsert(const SkillManifest& manifest);
    void changed();
    QCoro::Task<void> dropUnloadedFolder(QString id);

    std::shared_ptr<SkillStore> m_store;
    std::shared_ptr<SkillAuthor> m_author;
    // The engine can outlive the app's services (a load finishing late).
    QPointer<TovimbleSettingsStore> m_settingsStore;
    std::shared_ptr<AgentDatabase> m_database;
    std::shared_ptr<IntelligentToolRouter> m_router;
    std::shared_ptr<MemoryVectorStore> m_vectorStore;
    QPointer<AssistantToolRouter> m_toolRouter;
    QList<SkillManifest> m_loaded;  // in load order, one per id and per name
    Review m_review;
};

// Keeps a skill the validator approved: with an engine, deployed (saved,
// offered as a tool, indexed); without one, saved and indexed in the vector
// store when there is one. Its test cases go into "evals/cases.json".
// Returns the manifest as kept (a same-named skill's next version keeps
// that skill's id). Throws SkillStoreError, or std::runtime_error with the
// engine's reason for refusing it.
QCoro::Task<SkillManifest> keepApprovedSkill(std::shared_ptr<SkillStore> store, std::shared_ptr<SkillEngine> engine,
                                             std::shared_ptr<MemoryVectorStore> vectorStore, SkillManifest manifest,
                                             QString body, QList<SkillTestCase> testCases);
