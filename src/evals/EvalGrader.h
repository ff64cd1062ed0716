#pragma once

#include <QString>
#include <QStringList>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <optional>

class AssistantService;

// The rubric judge: the configured model, asked in a one-shot call through
// the evaluation engine's assistant service, scores a case's run 0 to 10.
class EvalGrader {
public:
    struct Verdict {
        double score = 0;  // within 0…10
        QString verdict;   // possibly empty
        bool operator==(const Verdict& other) const = default;
    };

    explicit EvalGrader(AssistantService* assistantService) : m_assistantService(assistantService) {}

    // The judge's fixed instructions.
    static const QString& systemText();
    // The judge's prompt: the rubric as stored, the case's prompt, the tools
    // called and the final reply (cut to 4,000 characters).
    static QString gradingPrompt(const QString& rubric, const QString& prompt, const QStringList& toolSequence,
                                 const QString& finalText);
    // Reads a score from the judge's free-form reply: the JSON "score"
    // member, else a number on a line that says "score", else the reply's
    // only number. Nothing when none of these is there: "meets 2 of 3
    // criteria" is no score.
    static std::optional<Verdict> parseVerdict(const QString& reply);

    // The judge's reply, nothing when there is none (no model, a failed
    // request, a spending cap). Paid for by the case's conversation.
    QCoro::Task<std::optional<QString>> ask(QString prompt, QUuid conversationID) const;

private:
    AssistantService* m_assistantService;
};
