#pragma once

#include "chat/ChatViewModel.h"
#include "chat/LiveEventFollower.h"
#include "storage/AgentEventStore.h"
#include "storage/TurnTrace.h"

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>

// The waterfall of one assistant turn: its spans from the event log, kept
// current by the log's live events while `active` is on, with the figures
// the trace view draws. The first read runs on a worker thread.
class TurnTraceViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AgentEventStore* eventStore READ eventStore WRITE setEventStore NOTIFY scopeChanged)
    Q_PROPERTY(ChatViewModel* chat MEMBER m_chat NOTIFY scopeChanged)
    Q_PROPERTY(QString conversationID READ conversationID WRITE setConversationID NOTIFY scopeChanged)
    Q_PROPERTY(QString turnID READ turnID WRITE setTurnID NOTIFY scopeChanged)
    Q_PROPERTY(bool active READ isActive WRITE setActive NOTIFY activeChanged)
    // One map per span, in start order: {id, kindLabel, symbol, color,
    // displayName, depth, success ("running", "ok", "failed"), start (0…1),
    // width (0…1), durationText, details: [{label, value, isError}]}.
    Q_PROPERTY(QVariantList spans READ spanRows NOTIFY spansChanged)
    Q_PROPERTY(int count READ count NOTIFY spansChanged)
    Q_PROPERTY(QString summaryText READ summaryText NOTIFY spansChanged)
    Q_PROPERTY(QStringList tickLabels READ tickLabels NOTIFY spansChanged)
    Q_PROPERTY(QString conversationShort READ conversationShort NOTIFY scopeChanged)
    Q_PROPERTY(QString turnShort READ turnShort NOTIFY scopeChanged)
    Q_PROPERTY(QString lastError READ lastError NOTIFY lastErrorChanged)
    Q_PROPERTY(QString exportedPath READ exportedPath NOTIFY lastErrorChanged)

public:
    explicit TurnTraceViewModel(QObject* parent = nullptr);

    AgentEventStore* eventStore() const { return m_store; }
    void setEventStore(AgentEventStore* store);
    QString conversationID() const { return m_conversationID; }
    void setConversationID(const QString& id);
    QString turnID() const { return m_turnID; }
    void setTurnID(const QString& id);
    bool isActive() const { return m_active; }
    void setActive(bool active);

    const QList<TraceSpan>& spans() const;
    int count() const { return int(spans().size()); }
    QVariantList spanRows() const;
    QString summaryText() const;
    QStringList tickLabels() const;
    QString conversationShort() const { return m_conversationID.left(8) + QStringLiteral("…"); }
    QString turnShort() const { return m_turnID.left(8) + QStringLiteral("…"); }
    QString lastError() const { return m_lastError; }

    // Reads the turn's spans again.
    Q_INVOKABLE void reload();
    // Asks the chat to open the turn's conversation at its message.
    Q_INVOKABLE void jumpToChat();
    // Writes the OTLP/JSON document of the spans where the save dialog
    // answered (a folder gets the proposed name inside it); a file there is
    // replaced only with `replace`, once the person said so. False, with
    // lastError when a write failed, when it could not. While the
    // keyring's secrets load, the document is written once they are known
    // (exportedPath or lastError tell the end) and the answer is true.
    Q_INVOKABLE bool exportTrace(const QUrl& chosen, bool replace = false);
    // "trace-<turn>.json", the name the save dialog proposes.
    Q_INVOKABLE QString proposedFileName() const;
    QString exportedPath() const { return m_exportedPath; }

    // The range the waterfall spans: (now, now) without spans, else from the
    // first start to the last end, at least one millisecond long.
    std::pair<QDateTime, QDateTime> timeRange() const;
    static QString formatDuration(double milliseconds);
    static QString formatBytes(qint64 bytes);
    // The bar of a span as fractions of the bar area: start and width.
    std::pair<double, double> barGeometry(const TraceSpan& span) const;

signals:
    void scopeChanged();
    void activeChanged();
    void spansChanged();
    void lastErrorChanged();

private:
    void restart();
    std::function<TurnTrace()> reader() const;
    void land(TurnTrace loaded);

    QPointer<AgentEventStore> m_store;
    QPointer<ChatViewModel> m_chat;
    QString m_conversationID;
    QString m_turnID;
    bool m_active = false;
    std::unique_ptr<TurnTrace> m_trace;
    bool writeTrace(const QUrl& chosen, bool replace);

    QString m_lastError;
    QString m_exportedPath;
    LiveEventFollower m_follower;
};
