#pragma once

#include "core/CancelToken.h"
#include "vm/bridge/SharedFolder.h"
#include "vm/codeact/CodeActRuntime.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class AgentEventStore;
class AssistantToolRouter;

// Answers the tool requests a running block drops into its run's "inbox":
// each one goes through the router's dispatch, which applies the same
// permission rules and approvals as the model's own calls, and its answer
// is written into "outbox". Other guest processes can read and write the
// folder too, so a request is taken only when it is signed with the run's
// secret for its own file name. Guest root can take that secret from the
// block's process, so a request is answered only where a call in the
// block's code (the host sent that code) could have made it: a tool the
// code calls, with the values the code writes out at that call; only the
// values the code computes are free. Since whoever holds the secret chooses
// those, a tool reaching past the workspace waits for the person's answer
// on the block's card (the router's rule). A block cannot start another
// block.
// One request at a time, in file-name order, each once. Main thread.
class CodeActRPCWatcher : public QObject {
    Q_OBJECT

public:
    static constexpr int kPollIntervalMs = 30;
    // Answers larger than this are cut, so one answer cannot fill the guest.
    static constexpr qint64 kRequestLimit = 8 << 20;
    // Tool calls one block may make: each leaves an event in the agent
    // database and may leave what its tool keeps (an open database, a
    // file), and guest root can send as many as it likes. Past it each is
    // refused.
    static constexpr int kBlockCallLimit = 10000;
    static constexpr qsizetype kSeenRequestLimit = 4096;

    struct Run {
        QUuid conversationID;
        QString parentToolCallID;  // the run's call id
        std::optional<QString> parentMessageID;
        QString runDirectory;  // host path of the run folder (inbox and outbox inside)
        QByteArray secret;     // the key every request of the run is signed with
        // The host's shared folder the run folder lies in: from there down
        // the run folder is reached by descriptor. Empty: by its path.
        QString sharedDirectory = {};
        // Where the block's code calls tools; other requests are refused.
        CodeActRuntime::ToolCallSites callSites = {};
        int callLimit = kBlockCallLimit;
    };

    CodeActRPCWatcher(Run run, AssistantToolRouter* router, std::shared_ptr<AgentEventStore> eventStore,
                      QObject* parent = nullptr);
    ~CodeActRPCWatcher() override;

    void start();
    // Ends polling: a request in flight is cancelled (its block has ended,
    // nobody reads the answer) and waited for; later requests are left.
    QCoro::Task<void> stop();
    // One pass over the inbox.
    QCoro::Task<void> scanInbox();

    static QString nestedRunRefusal();
    static QString malformedRequestText();
    static QString unnamedToolRefusal(const QString& toolName);
    static QString unwrittenArgumentsRefusal(const QString& toolName);
    static QString callLimitRefusal(const QString& toolName, int limit);

signals:
    void passEnded();

private:
    QCoro::Task<void> handleRequest(QString fileName);
    void writeAnswer(const QString& requestName, const QString& content, bool isError, const QString& toolCallID);
    void pollOnce();

    Run m_run;
    SharedFolder m_inbox;
    SharedFolder m_outbox;
    QPointer<AssistantToolRouter> m_router;
    std::shared_ptr<AgentEventStore> m_eventStore;
    QTimer m_timer;
    QSet<QString> m_seenRequests;
    int m_calls = 0;  // signed requests of the block taken so far
    CancelToken m_cancel = CancelToken::create();
    bool m_scanning = false;
    bool m_stopped = false;
};
