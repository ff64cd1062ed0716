#pragma once

#include "assistant/AssistantServiceDelegate.h"
#include "conversation/Conversation.h"
#include "skills/learning/LearningRecords.h"

#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <memory>

class BacktrackLessonsStore;
class MemoryVectorStore;
class SelfLearningTrigger;
class SkillEngine;
class SkillEvolver;
class SkillHealthMonitor;
class SkillReflector;
class SkillRetriever;
class SkillStore;
class SkillValidator;

// After each substantial turn of a normal conversation: turns the last turn
// into tool-call records and an outcome, asks the trigger whether it is
// worth learning from, and for a successful task has the reflector propose
// a skill, the validator review it (one revision at most) and captures an
// approved one: deployed (saved, offered as a tool, indexed once), its test
// cases kept, the catalogue rebuilt. Skills the turn used are recorded in
// the health file; a failed task that used one gets it mended. At start it
// publishes the catalogue and runs the health check, whose degraded skills
// are mended. Main thread.
class SelfLearningCoordinator final : public QObject, public AssistantServiceDelegate {
    Q_OBJECT
    Q_PROPERTY(bool isLearning READ isLearning NOTIFY isLearningChanged)
    Q_PROPERTY(QString lastActivity READ lastActivity NOTIFY lastActivityChanged)
    Q_PROPERTY(int totalSkillsCaptured READ totalSkillsCaptured NOTIFY totalSkillsCapturedChanged)

public:
    struct Parts {
        std::shared_ptr<SelfLearningTrigger> trigger;
        std::shared_ptr<SkillReflector> reflector;
        std::shared_ptr<SkillValidator> validator;
        std::shared_ptr<SkillRetriever> retriever;
        std::shared_ptr<SkillEvolver> evolver;
        std::shared_ptr<SkillHealthMonitor> healthMonitor;
        std::shared_ptr<SkillStore> skillStore;
        std::shared_ptr<SkillEngine> skillEngine;  // may be absent
        QPointer<BacktrackLessonsStore> lessonsStore;
        std::shared_ptr<MemoryVectorStore> vectorStore;  // may be absent
    };

    // Installs the degradation handler and starts the start-up task.
    explicit SelfLearningCoordinator(Parts parts, QObject* parent = nullptr);
    ~SelfLearningCoordinator() override;

    bool isLearning() const { return m_runs > 0; }
    QString lastActivity() const { return m_lastActivity; }
    int totalSkillsCaptured() const { return m_totalSkillsCaptured; }

    void assistantServiceDidCompleteResponse(AssistantService* service, const Conversation& conversation,
                                             const QString& userText) override;

    // The pipeline for one finished task.
    QCoro::Task<void> processCompletedTask(QList<AssistantMessage> messages, QList<ToolCallRecord> records,
                                           TaskOutcome outcome, QList<QUuid> appliedSkills, QUuid conversationID);
    // Deploys the approved skill and keeps its cases; the reason when it
    // was not kept.
    QCoro::Task<std::optional<QString>> captureSkill(SkillManifest manifest, QString body, QList<SkillTestCase> testCases,
                                                     QUuid conversationID);
    // Mends one skill; on success its health record starts afresh and the
    // catalogue is rebuilt.
    QCoro::Task<std::optional<SkillManifest>> fixSkill(QUuid skillID, QString failureContext,
                                                       QList<ToolCallRecord> records, QUuid conversationID = {});
    QCoro::Task<void> startupCatalogTask();
    void refreshRecentLessons();

    static QList<ToolCallRecord> toolCallRecords(const Conversation& conversation);
    static TaskOutcome classifyOutcome(const Conversation& conversation);
    static QString conversationExcerpt(const QList<AssistantMessage>& messages);
    static QString transcriptLine(const AssistantMessage& message, qsizetype limit);
    // The ids of the loaded skills the last turn called as tools.
    QList<QUuid> appliedSkills(const Conversation& conversation) const;

    const Parts& parts() const { return m_parts; }

signals:
    void isLearningChanged();
    void lastActivityChanged();
    void totalSkillsCapturedChanged();

private:
    void setLastActivity(const QString& text);
    void countCapture();
    QCoro::Task<void> rebuildCatalogue();

    Parts m_parts;
    int m_runs = 0;
    QString m_lastActivity;
    int m_totalSkillsCaptured = 0;
};
