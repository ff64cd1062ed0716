#pragma once

#include "storage/AgentEvent.h"
#include "storage/AgentEventStore.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

// The tool audit log: the newest tool calls of the event log, filtered by
// a piece of the tool name and by outcome, with one call's details, and how
// much model input the recent model calls took from the prompt cache. Read
// only; `load` reads the log on a worker thread.
class ToolAuditModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AgentEventStore* eventStore READ eventStore WRITE setEventStore NOTIFY eventStoreChanged)
    Q_PROPERTY(QString filterText READ filterText WRITE setFilterText NOTIFY filterChanged)
    // "all", "success" or "failed".
    Q_PROPERTY(QString filterStatus READ filterStatus WRITE setFilterStatus NOTIFY filterChanged)
    Q_PROPERTY(int count READ count NOTIFY listChanged)
    Q_PROPERTY(int loadedCount READ loadedCount NOTIFY listChanged)
    Q_PROPERTY(QString countText READ countText NOTIFY listChanged)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY listChanged)
    Q_PROPERTY(QString selectedEventID READ selectedEventID WRITE select NOTIFY selectionChanged)
    // {toolName, kind, succeeded, timeText, durationText, errorCode,
    // metadata}, absent entries left out; empty without a loaded selection.
    Q_PROPERTY(QVariantMap selectedDetails READ selectedDetails NOTIFY selectionChanged)
    Q_PROPERTY(QString hitRateText READ hitRateText NOTIFY cacheStatsChanged)
    Q_PROPERTY(QString hitRateTone READ hitRateTone NOTIFY cacheStatsChanged)
    Q_PROPERTY(QString samplesText READ samplesText NOTIFY cacheStatsChanged)
    Q_PROPERTY(QString servedText READ servedText NOTIFY cacheStatsChanged)

public:
    static constexpr int toolCallLimit = 500;
    static constexpr int modelCallLimit = 100;

    struct CacheHitStats {
        qint64 sampleCount = 0;
        qint64 totalInputTokens = 0;
        qint64 totalCacheCreationTokens = 0;
        qint64 totalCacheReadTokens = 0;
        bool operator==(const CacheHitStats&) const = default;
    };

    enum Role {
        EventIDRole = Qt::UserRole + 1,
        ToolNameRole,  // "unknown" when absent
        SucceededRole,
        KindRole,  // "READ", "WRITE", "EXECUTE"
        DurationTextRole,
        AgeTextRole,
    };

    explicit ToolAuditModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    AgentEventStore* eventStore() const { return m_store; }
    void setEventStore(AgentEventStore* store);
    QString filterText() const { return m_filterText; }
    void setFilterText(const QString& text);
    QString filterStatus() const { return m_filterStatus; }
    void setFilterStatus(const QString& status);
    int count() const { return int(m_filtered.size()); }
    int loadedCount() const { return int(m_events.size()); }
    QString countText() const { return QString::number(count()) + QStringLiteral(" calls"); }
    QString emptyText() const;
    QString selectedEventID() const { return m_selectedEventID; }
    void select(const QString& eventID);
    QVariantMap selectedDetails() const;
    const CacheHitStats& cacheStats() const { return m_cacheStats; }
    QString hitRateText() const;
    QString hitRateTone() const;  // "green", "gold" or "secondary"
    QString samplesText() const;
    QString servedText() const;

    // Reads the newest tool calls and model calls again; selection and
    // filters stay.
    Q_INVOKABLE void load();
    QCoro::Task<> loadAsync();
    // Puts the six lines of one call's details on the clipboard.
    Q_INVOKABLE void copyDetails(const QString& eventID) const;

    static CacheHitStats cacheStatsOf(const QList<AgentEvent>& modelCalls);
    static QString detailsText(const AgentEvent& event);
    static QString formatTokenCount(qint64 count);
    static QString relativeTime(const QDateTime& timestamp, const QDateTime& now);

signals:
    void eventStoreChanged();
    void filterChanged();
    void listChanged();
    void selectionChanged();
    void cacheStatsChanged();

private:
    bool matches(const AgentEvent& event) const;
    void refilter();
    const AgentEvent* loadedEvent(const QString& eventID) const;

    QPointer<AgentEventStore> m_store;
    QList<AgentEvent> m_events;    // newest first
    QList<AgentEvent> m_filtered;  // what the list shows
    QString m_filterText;
    QString m_filterStatus = QStringLiteral("all");
    QString m_selectedEventID;
    CacheHitStats m_cacheStats;
    quint64 m_generation = 0;
};
