#pragma once

#include "skills/SkillRecords.h"

#include <QRegularExpression>
#include <QThreadPool>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <memory>

class SkillAuthor;
class SkillEngine;

// The validator's verdict on a candidate skill.
struct ValidationResult {
    enum class Kind { approved, needsRevision, rejected };
    Kind kind = Kind::rejected;
    SkillManifest manifest;  // approved: the candidate's, unchanged
    QString body;            // approved: the candidate's
    QString reason;          // needsRevision, rejected

    static ValidationResult approved(SkillManifest manifest, QString body);
    static ValidationResult needsRevision(QString reason);
    static ValidationResult rejected(QString reason);
    bool isApproved() const { return kind == Kind::approved; }
};

// Decides whether a proposed skill is kept, revised or thrown away: its
// structure, then the security patterns, then how general it is (a model
// score), then its test cases' pass rate; the first failing check decides.
class SkillValidator {
public:
    struct SecurityPattern {
        QRegularExpression pattern;
        QString description;
    };

    // Without an engine the test cases are not run; without an author the
    // score is 0.7 and every case passes.
    SkillValidator(std::shared_ptr<SkillEngine> engine, std::shared_ptr<SkillAuthor> author);

    QCoro::Task<ValidationResult> validate(CandidateSkill candidate, QUuid conversationID = {});
    // The first structural problem; a name already used by another loaded
    // skill (not the candidate's own or its parent's) is one.
    std::optional<QString> checkStructure(const CandidateSkill& candidate) const;
    // Rejected "Security: <what>" for the first pattern found (in any
    // letter case) in a text of the skill that reaches the model (the body,
    // the description, the trigger description, the name, the keywords),
    // then for the first kind of harm SkillTextChecks finds in them (a
    // delete or overwrite of a home or root path, a disk formatted, a home
    // locked away, downloaded or encoded code run unread, a secret sent to
    // the network, an instruction override), or for a pasted key; approved
    // otherwise. Each text is read normalized (SkillTextChecks::normalized)
    // first. Takes time in proportion to the texts' length.
    static ValidationResult securityReview(const SkillManifest& manifest, const QString& body);
    // The same review on reviewPool(): the main thread goes on meanwhile.
    static QCoro::Task<ValidationResult> securityReviewInBackground(SkillManifest manifest, QString body);
    static QThreadPool& reviewPool();
    static const QList<SecurityPattern>& securityPatterns();
    QCoro::Task<double> scoreGeneralizability(CandidateSkill candidate, QUuid conversationID = {});
    QCoro::Task<double> runTestCases(CandidateSkill candidate, QUuid conversationID = {});
    QCoro::Task<bool> runTestCase(QString prompt, QList<SkillAssertion> assertions, QString body,
                                  QUuid conversationID = {});

private:
    std::shared_ptr<SkillEngine> m_engine;
    std::shared_ptr<SkillAuthor> m_author;
};
