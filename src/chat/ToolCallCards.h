#pragma once

#include "storage/AgentEvent.h"
#include "chat/LiveEventFollower.h"
#include "storage/AgentEventStore.h"

#include <QAbstractListModel>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>

// Which logged tool calls belong under one outer tool call's card. Providers
// reuse call ids ("call_0") in every turn, so the id alone is not enough:
// an event is matched within its conversation and turn as well.
struct ChildEventScope {
    QString callID;
    QString origin;          // "" for any origin, "codeact" for CodeAct cards
    QString conversationID;  // upper-case UUID text; "" when unknown
    QString messageID;       // the turn's message; "" when unknown
};

namespace ToolCallCardRules {

// An event of type toolCall whose text-only metadata names the call as its
// parent (and the origin, when the scope asks for one), logged in the
// scope's conversation and, when it names its turn, in the scope's turn.
bool isChildEvent(const AgentEvent& event, const ChildEventScope& scope);

// "pending" without an outcome, else "success" or "failure".
QString eventStatusText(const AgentEvent& event);

// "250ms" below a second, else "1.5s".
QString formatEventDuration(double milliseconds);

// Argument readers of the sub-agent, wide-research and CodeAct cards. A
// value of another kind than expected counts as absent.
QString taskDescription(const QJsonObject& arguments);
QString promptPreview(const QJsonObject& arguments);
QStringList stringListArgument(const QJsonObject& arguments, const QString& key);
qint64 wideResearchFanout(const QJsonObject& arguments);
QStringList slotLabels(const QJsonObject& arguments);
qint64 slotNumber(const QString& slotID);
QString codeLineCountLabel(const QString& code);

// What an approval card shows of one argument's text: all of it, with what
// would not show marked. Control, format (zero-width, bidi overrides),
// private, unassigned and separator characters other than the plain space
// read as "⟨U+XXXX⟩" (a carriage return too: it must not hide the line
// before it); spaces and tabs that end a line as "·" and "⇥"; three or more
// blank lines in a row as one line "⟨N blank lines⟩".
struct ShownArgument {
    QString text;
    qsizetype lines = 0;       // of the value itself
    qsizetype characters = 0;  // code points of the value
    qsizetype marked = 0;      // characters of the value the text shows as a mark
    // "42 lines · 900 characters · 39 marked"; empty for one line of at
    // most `plainLength` characters with nothing marked.
    QString summary;
};
inline constexpr qsizetype plainLength = 200;
ShownArgument shownArgument(const QString& value);

// The workspace file a successful tool result names, with its subtitle.
// The line is resolved ("..", ".", doubled slashes) before it is judged,
// so a line that only begins with the workspace folder cannot lead out of
// it; the path given back is the resolved one.
struct RichToolResult {
    QString path;
    std::optional<QString> subtitle;
    bool operator==(const RichToolResult&) const = default;
};
std::optional<RichToolResult> richToolResult(const QString& content, bool isError);
// The resolved path when it lies inside the workspace folder, else "".
QString confinedWorkspacePath(const QString& path);

} // namespace ToolCallCardRules

// The small rules the message views and cards apply to their records, for
// QML. Pure functions; no state.
class ToolCallCards : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // Tool call arguments arrive in QML as compact JSON text.
    Q_INVOKABLE static QString taskDescription(const QString& argumentsJson);
    Q_INVOKABLE static QString promptPreview(const QString& argumentsJson);
    Q_INVOKABLE static QStringList stringListArgument(const QString& argumentsJson, const QString& key);
    Q_INVOKABLE static QString textArgument(const QString& argumentsJson, const QString& key);
    Q_INVOKABLE static qint64 wideResearchFanout(const QString& argumentsJson);
    Q_INVOKABLE static QStringList slotLabels(const QString& argumentsJson);
    Q_INVOKABLE static QString codeLineCountLabel(const QString& code);
    Q_INVOKABLE static QString formatEventDuration(double milliseconds);

    // Metadata row: "$0.0042", "$0.500", "$1.50".
    Q_INVOKABLE static QString formatUSD(double amount);
    // "h:mm a" in the current locale.
    Q_INVOKABLE static QString timeText(const QDateTime& timestamp);
    // {symbol, word, help, tone ("verified", "corrected", "unknown")}, or
    // an empty map for any other status.
    Q_INVOKABLE static QVariantMap groundingBadge(const QString& status, const QVariant& note);
    // The most of each CodeAct stream a card holds.
    Q_INVOKABLE static int codeActTailLimit();
    // How long after an approval request shows its card takes no answer,
    // in milliseconds: a click or key begun on the card before it (a
    // double click, a second Return) must not answer it.
    Q_INVOKABLE static int approvalArmingDelay();
    // For tests: another wait; a negative one gives the usual wait back.
    static void setApprovalArmingDelay(int milliseconds);

    // Message row: the produced files of a reply ({name, path}), the
    // workspace file of a tool result ({path, subtitle} or empty), the
    // symbol of a file's kind.
    Q_INVOKABLE static QVariantList fileDeliverables(const QVariantList& toolCalls);
    Q_INVOKABLE static QVariantMap richToolResult(const QString& content, bool isError);
    Q_INVOKABLE static QString workspaceKindSymbol(const QString& path);
    Q_INVOKABLE static QString fileName(const QString& path);
    // Puts `text` on the clipboard, replacing what it held.
    Q_INVOKABLE static void copyText(const QString& text);

    // Activity panel: "READ", "WRITE" or "EXEC"; {symbol, color}; "now",
    // "5s ago", "3m ago", "2h ago", "1d ago".
    Q_INVOKABLE static QString toolKind(const QString& toolName);
    Q_INVOKABLE static QVariantMap toolIcon(const QString& toolName);
    Q_INVOKABLE static QString relativeAge(const QDateTime& timestamp, const QDateTime& now);
};

// The tool calls made under one outer tool call (a sub-agent task, a wide
// research run, a CodeAct block), oldest first, followed live while
// `active` is on. The first load reads the event log on a worker thread;
// events published meanwhile are kept and merged once it lands, so none is
// lost and none is listed twice.
class ChildEventFeed : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AgentEventStore* eventStore READ eventStore WRITE setEventStore NOTIFY scopeChanged)
    Q_PROPERTY(QString callID READ callID WRITE setCallID NOTIFY scopeChanged)
    Q_PROPERTY(QString origin READ origin WRITE setOrigin NOTIFY scopeChanged)
    Q_PROPERTY(QString conversationID READ conversationID WRITE setConversationID NOTIFY scopeChanged)
    Q_PROPERTY(QString messageID READ messageID WRITE setMessageID NOTIFY scopeChanged)
    Q_PROPERTY(int limit MEMBER m_limit NOTIFY scopeChanged)
    Q_PROPERTY(bool active READ isActive WRITE setActive NOTIFY activeChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(bool loading READ isLoading NOTIFY loadingChanged)
    // Grows on every change of the list, for views that regroup it.
    Q_PROPERTY(int revision READ revision NOTIFY revisionChanged)

public:
    enum Role {
        EventIDRole = Qt::UserRole + 1,
        ToolNameRole,      // "?" when absent
        StatusRole,        // "pending", "success", "failure"
        DurationTextRole,  // "" when absent or 0
        ErrorCodeRole,     // "" when absent
        SlotIDRole,
        SlotLabelRole,
    };

    explicit ChildEventFeed(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    AgentEventStore* eventStore() const { return m_store; }
    void setEventStore(AgentEventStore* store);
    QString callID() const { return m_scope.callID; }
    void setCallID(const QString& id);
    QString origin() const { return m_scope.origin; }
    void setOrigin(const QString& origin);
    QString conversationID() const { return m_scope.conversationID; }
    void setConversationID(const QString& id);
    QString messageID() const { return m_scope.messageID; }
    void setMessageID(const QString& id);
    bool isActive() const { return m_active; }
    void setActive(bool active);
    int count() const { return int(m_events.size()); }
    bool isLoading() const { return m_follower.isLoading(); }
    int revision() const { return m_revision; }

    const QList<AgentEvent>& events() const { return m_events; }
    ChildEventScope scope() const { return m_scope; }

    // The wide-research slots: one {slotID, label, events: [{toolName,
    // status, durationText, errorCode, eventID}]} per slot, pending slots
    // for labels no event has reached yet, in slot order.
    Q_INVOKABLE QVariantList slotBoxes(const QStringList& labels) const;

    // Applies one published event: replaced in place when listed, else
    // appended. Events outside the scope are ignored.
    void receiveLiveEvent(const AgentEvent& event);

signals:
    void scopeChanged();
    void activeChanged();
    void countChanged();
    void loadingChanged();
    void revisionChanged();

private:
    void restart();
    void stop();
    void applyLoaded(const QList<AgentEvent>& loaded);
    void bump();

    QPointer<AgentEventStore> m_store;
    ChildEventScope m_scope;
    int m_limit = 200;
    bool m_active = false;
    int m_revision = 0;
    QList<AgentEvent> m_events;
    LiveEventFollower m_follower;
};
