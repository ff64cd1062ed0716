#pragma once

#include "agent/LessonsStore.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QThreadPool>

#include <memory>

// The calibrator's two Markdown files in one folder ("v2/Uncertainty"):
// "lessons.md", the questions the person waved away, read back on first use
// and matched against new questions; "plan.md", the assumptions the agent
// went on with, only ever appended. Both files only grow. An actor: every
// operation runs on the store's own worker, one at a time, and reports no
// error (a failed read leaves the cache empty, a failed write loses that
// entry).
class CalibratorLessonsStore final : public LessonsStore {
public:
    struct DismissedPattern {
        QDateTime timestamp;
        QString question;
        QString goal;
        QString assumption;
        bool operator==(const DismissedPattern&) const = default;
    };

    // Creates the folder; reads nothing yet.
    explicit CalibratorLessonsStore(const QString& directory);
    ~CalibratorLessonsStore() override;

    QString planURL() const;
    QString lessonsURL() const;

    QString formatAssumptionEntry(const QString& userGoal, const QString& question, const QString& assumption,
                                  const std::optional<QUuid>& conversationID) const override;
    QCoro::Task<void> appendEntry(File file, QString text) override;
    QCoro::Task<void> recordDismissal(QString question, QString goal, QString assumption) override;

    // True when the question asks the same thing as one of the newest
    // dismissals: most of its longer words are shared and none of the words
    // that carry its meaning differ ("delete the file" is not "rename the
    // file").
    QCoro::Task<bool> hasSimilarDismissal(QString question);
    // The `limit` newest dismissals, oldest first.
    QCoro::Task<QList<DismissedPattern>> recentDismissals(int limit);

    static bool isSimilar(const QString& question, const QString& dismissed);
    static QString lessonsHeader();
    static QString planHeader();
    static constexpr qsizetype cacheLimit = 200;
    static constexpr qsizetype matchWindow = 60;

private:
    struct State;
    std::shared_ptr<State> m_state;
    QThreadPool m_worker;
};
