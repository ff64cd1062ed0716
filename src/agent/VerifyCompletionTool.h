#pragma once

#include "agent/VerificationGate.h"
#include "tools/AgentToolProvider.h"

#include <QPointer>

#include <variant>

// "verify_completion": the model proves its work is done with typed claims,
// which the gate checks. A malformed claim rejects the whole call, naming
// every bad element; nothing is checked then.
class VerifyCompletionTool : public AgentToolProvider {
public:
    // A claim, or why the element is not one.
    using ClaimDecodeResult = std::variant<Claim, QString>;

    explicit VerifyCompletionTool(VerificationGate* gate);

    using AgentToolProvider::execute;

    QString appID() const override;
    QStringList providedToolNames() const override;
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QString displayLabel(const ToolCall& call) const override;
    QCoro::Task<AgentToolOutput> execute(AgentToolInput input, CancelToken cancel) override;
    QString toolVersion() const override;

    static ClaimDecodeResult decodeClaim(const ToolValueObject& object);
    static QString renderOutput(bool overallPass, const QList<ClaimResult>& results);
    // Whether a result of this tool reports claims that failed: the call
    // itself ran, but what it reports is a failure to be shown as one.
    static bool reportsFailure(const QString& resultText)
    {
        return resultText.startsWith(QStringLiteral("Verification FAILED"));
    }

private:
    QPointer<VerificationGate> m_gate;
};
