#pragma once

#include <QString>
#include <QUuid>

#include <optional>

#include <qcoro/qcorotask.h>

// The calibrator's lesson files: "plan.md" (assumptions the agent went on
// with) and "lessons.md" (questions the person waved away, which later
// judgements downgrade). The planning subsystem's lessons store implements
// it. Whatever reaches these files stays on disk: private conversations
// never write to them.
class LessonsStore {
public:
    enum class File { plan, lessons };

    virtual ~LessonsStore() = default;

    // A dated Markdown entry with the goal, the suppressed question and the
    // assumption.
    virtual QString formatAssumptionEntry(const QString& userGoal, const QString& question, const QString& assumption,
                                          const std::optional<QUuid>& conversationID) const = 0;
    virtual QCoro::Task<void> appendEntry(File file, QString text) = 0;
    // Remembers a dismissed question's pattern and appends it to "lessons.md".
    virtual QCoro::Task<void> recordDismissal(QString question, QString goal, QString assumption) = 0;
};
