#pragma once

#include "core/CancelToken.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class AgentEventStore;
class LinuxBridge;
class QNetworkAccessManager;
class VMState;

// One checkable statement that a piece of work is done.
struct Claim {
    enum class Kind { fileExists, fileContains, commandSucceeds, urlReturns, testPasses };

    Kind kind = Kind::fileExists;
    QString path;        // fileExists, fileContains
    QString substring;   // fileContains
    QString cmd;         // commandSucceeds
    QString url;         // urlReturns
    qint64 statusCode = 200;  // urlReturns
    QString testName;    // testPasses

    static Claim fileExists(QString path);
    static Claim fileContains(QString path, QString substring);
    static Claim commandSucceeds(QString cmd);
    static Claim urlReturns(QString url, qint64 statusCode);
    static Claim testPasses(QString testName);

    // The one-line form, such as fileContains(a.txt, "hello").
    QString summary() const;

    bool operator==(const Claim&) const = default;
};

// What checking one claim found.
struct ClaimResult {
    Claim claim;
    bool passed = false;
    QString actual;                 // short statement of what was found
    std::optional<QString> detail;  // why, or the tail of the output

    bool operator==(const ClaimResult&) const = default;
};

struct AcceptanceResult {
    QString claim;  // the claim's summary
    bool passed = false;
    QString actual;

    bool operator==(const AcceptanceResult&) const = default;
};

struct TestResult {
    QString name;
    bool passed = false;
    QString output;

    bool operator==(const TestResult&) const = default;
};

// The outcome of one call of VerificationGate::verify.
struct Verification {
    QMap<QString, bool> artifactsExist;  // path -> the last file claim on it passed
    QList<TestResult> testsRun;
    QList<AcceptanceResult> acceptanceChecks;
    bool overallPass = false;  // some claim checked and every one passed
    QList<ClaimResult> results;

    bool operator==(const Verification&) const = default;
};

// What a verification session is about.
struct VerificationScope {
    enum class Kind { autonomousTask, autonomousReview, chatTurn };

    Kind kind = Kind::chatTurn;
    QUuid taskID;             // autonomousTask
    QString taskDescription;  // autonomousTask
    QString goal;             // autonomousReview

    static VerificationScope autonomousTask(QUuid taskID, QString taskDescription);
    static VerificationScope autonomousReview(QString goal);
    static VerificationScope chatTurn();

    // "autonomous_task", "autonomous_review", "chat_turn": the event log's name.
    QString loggedName() const;

    bool operator==(const VerificationScope&) const = default;
};

// The verifications made while one task is being checked. Shared: the gate
// and whoever opened it hold the same object.
class VerificationSession {
public:
    VerificationSession(VerificationScope scope, std::optional<QUuid> conversationID)
        : scope(std::move(scope)), conversationID(std::move(conversationID)),
          startedAt(QDateTime::currentDateTimeUtc())
    {
    }

    const VerificationScope scope;
    const std::optional<QUuid> conversationID;
    const QDateTime startedAt;
    QList<Verification> results;  // in the order the verifications finished
};

// Checks typed completion claims by doing something real: a file query or a
// command in the guest, an HTTP request from the host. A claim that could
// not be checked (no guest, shadow mode, a refused address, a cancel) never
// counts as passed. Files each verification in the open session, if any, and
// logs one event. Main thread.
class VerificationGate : public QObject {
    Q_OBJECT

public:
    // Throws (with a readable what()) when the address may not be requested
    // from the host. Checked on the first address and on every redirect.
    using URLGuard = std::function<QCoro::Task<void>(QUrl)>;

    explicit VerificationGate(QObject* parent = nullptr);
    ~VerificationGate() override;

    void setLinuxBridge(LinuxBridge* bridge);
    void setEventStore(const std::shared_ptr<AgentEventStore>& eventStore);
    void setURLSession(QNetworkAccessManager* session);
    // The source of the shadow-mode flag; the bridge's own when not set.
    void setVMState(VMState* state);
    // The browser's address guard by default; tests put a narrower one here
    // to reach a local server.
    void setURLGuard(URLGuard guard);

    // Opens a session, replacing any open one.
    void beginSession(VerificationScope scope, std::optional<QUuid> conversationID);
    const std::shared_ptr<VerificationSession>& activeSession() const { return m_activeSession; }
    // Closes the open session.
    void endSession();

    // Checks the claims one after another. Never throws.
    QCoro::Task<Verification> verify(QList<Claim> claims, CancelToken cancel = {});

    // What a test runner's own summary says ran, for the runner found by its
    // project file ("package.json", "Cargo.toml", …); nothing when the
    // output holds no summary.
    struct TestCounts {
        qint64 passed = 0;
        qint64 failed = 0;
        bool operator==(const TestCounts&) const = default;
    };
    static std::optional<TestCounts> readTestCounts(const QString& projectFile, const QString& output);

    // The failed results as text for the model.
    static QString failureFeedback(const QList<ClaimResult>& results);

    // Bounds of one check.
    static constexpr int commandTimeLimitSeconds = 60;
    static constexpr int urlTimeLimitSeconds = 15;
    static constexpr int runnerDetectionTimeLimitSeconds = 5;
    static constexpr int testTimeLimitSeconds = 180;
    static constexpr int maxRedirects = 10;

signals:
    void activeSessionChanged();

private:
    QCoro::Task<ClaimResult> check(Claim claim, CancelToken cancel);
    // Throws OperationCancelledError when cancelled while waiting.
    QCoro::Task<ClaimResult> runCheck(Claim claim, CancelToken cancel);
    QCoro::Task<ClaimResult> checkURL(Claim claim, CancelToken cancel);
    QCoro::Task<ClaimResult> checkTest(Claim claim, CancelToken cancel);
    // Why the claim cannot be checked now: no bridge, or shadow mode.
    std::optional<ClaimResult> uncheckable(const Claim& claim) const;
    // Nothing when no workspace state says.
    std::optional<bool> shadowMode() const;
    void logVerification(const Verification& verification) const;

    QPointer<LinuxBridge> m_linuxBridge;
    std::weak_ptr<AgentEventStore> m_eventStore;
    QPointer<QNetworkAccessManager> m_urlSession;
    QPointer<VMState> m_vmState;
    URLGuard m_urlGuard;
    std::shared_ptr<VerificationSession> m_activeSession;
};
