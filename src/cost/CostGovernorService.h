#pragma once

#include "cost/CostGovernor.h"

#include <QDate>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QFuture>
#include <QFutureWatcher>
#include <QSet>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QNetworkAccessManager;
class TovimbleSettingsStore;

// A budget pause waiting for the person's answer.
struct PendingBudgetPause {
    QUuid conversationID;
    QString scope;
    double current = 0;
    double limit = 0;

    bool operator==(const PendingBudgetPause&) const = default;
};

// How a pricing reload from an address ended, in the words the dashboard
// shows.
struct PricingReloadResult {
    bool ok = false;
    QString message;
};

// The app's one cost governor: the pricing table and its override file,
// the ledger of priced calls ("cost_ledger.json", the latest 5,000), the
// running totals and the spending caps. Totals are kept per calendar day
// and per conversation, apart from the trimmed ledger ("cost_totals.json"
// holds what trimming took out of it), so today's and this month's figures
// follow the date and survive restarts whole. Main thread.
class CostGovernorService : public QObject, public CostGovernor {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built once by the app")
    Q_PROPERTY(double costThisTurn READ costThisTurn NOTIFY totalsChanged)
    Q_PROPERTY(double costThisConversation READ costThisConversation NOTIFY totalsChanged)
    Q_PROPERTY(double costToday READ costToday NOTIFY totalsChanged)
    Q_PROPERTY(double costThisMonth READ costThisMonth NOTIFY totalsChanged)

public:
    using Clock = std::function<QDateTime()>;

    static constexpr qsizetype kLedgerCap = 5000;

    // Reads the pricing override, the ledger and the totals of `directory`
    // (the data folder's "v2"). `session` fetches remote pricing tables;
    // the settings store gives the caps and may go away first.
    CostGovernorService(TovimbleSettingsStore* settingsStore, const QString& directory,
                        QNetworkAccessManager* session, QObject* parent = nullptr);
    ~CostGovernorService() override;

    // The time every entry is stamped with and every day is judged by.
    void setClock(Clock clock);
    QDateTime now() const;

    // CostGovernor
    void resetTurnCost() override;
    BudgetDecision checkBudget(const QUuid& conversationID) override;
    BudgetDecision budgetDecision(const QUuid& conversationID) const override;
    std::optional<ModelPricing> pricing(const QString& provider, const QString& model) const override;
    void record(const CostLedgerEntry& entry) override;

    // Pricing
    const PricingTable& pricingTable() const { return m_pricing; }
    // Replaces the table in memory only.
    void setPricingTable(const PricingTable& table);
    // Makes a table with rows the current one and saves it as the
    // override; false (with the reason) when it has no rows or the save
    // failed, in which case a table with rows stays in effect for this run.
    bool applyPricing(const PricingTable& table, QString* error = nullptr);
    // Fetches a table from `url` and applies it when it is valid.
    QCoro::Task<PricingReloadResult> reloadPricing(QUrl url);
    QString pricingOverridePath() const { return m_pricingPath; }

    // Caps: the person chose to go on past the cap of `scope` ("this
    // conversation", "today", "this month") for that conversation. The
    // override covers that cap alone, for the day or month it was given in.
    void acknowledgeOverride(const QUuid& conversationID, const QString& scope);
    // The latest pause, until it is acknowledged or dismissed.
    std::optional<PendingBudgetPause> pendingPause() const { return m_pendingPause; }
    std::optional<QUuid> pausedConversationID() const;
    // The person stopped instead: the pause is no longer pending.
    void dismissPause();

    // Totals
    double costThisTurn() const { return m_costThisTurn; }
    double costThisConversation() const;
    double costToday() const;
    double costThisMonth() const;
    double conversationTotal(const QUuid& conversationID) const;
    const QList<CostLedgerEntry>& ledger() const { return m_ledger; }
    QString ledgerPath() const { return m_ledgerPath; }
    // The ledger is saved on a worker, a save at a time, the latest state
    // each time. This waits for the save in flight and writes what is still
    // unsaved: at quit, and where a caller needs the files current.
    void flushSaves();
    bool hasUnsavedLedger() const { return m_saveRunning || m_ledgerDirty; }

    // Queries of the dashboard over the kept entries.
    struct Spend {
        QString label;
        double cost = 0;
    };
    struct ConversationSpend {
        QUuid conversationID;
        double cost = 0;
        qint64 calls = 0;
    };
    struct DaySpend {
        QDate day;
        double cost = 0;
    };
    struct HourTokens {
        QDateTime hour;  // local time, start of the hour
        qint64 inputTokens = 0;
        qint64 outputTokens = 0;
    };
    QList<Spend> spendByProvider(const std::optional<QDateTime>& since) const;
    QList<Spend> spendByModel(const std::optional<QDateTime>& since) const;
    QList<ConversationSpend> topConversations(const std::optional<QDateTime>& since, int limit) const;
    // One row per calendar day, oldest first, ending today; from the day
    // totals, so trimmed entries still count.
    QList<DaySpend> dailySpend(int days) const;
    QList<HourTokens> hourlyTokens(const QDateTime& from, const QDateTime& to) const;
    // Kept entries since `since` that had no price.
    qint64 unpricedCalls(const std::optional<QDateTime>& since) const;
    // The first instant of the current month, local time.
    QDateTime monthStart() const;

signals:
    void totalsChanged();
    void pricingChanged();
    void pendingPauseChanged();

private:
    struct Archive {
        std::optional<QUuid> throughID;        // newest entry whose cost is in here
        QMap<QDate, double> days;              // local dates
        QHash<QUuid, double> conversations;
        QJsonObject toJson() const;
        static Archive fromJson(const QJsonValue& value);
    };

    // One save of the ledger, with the totals file first when the ledger
    // has grown past its cap.
    struct SaveJob {
        QList<CostLedgerEntry> ledger;
        std::optional<Archive> archive;  // set when entries are to be trimmed
        QString ledgerPath;
        QString archivePath;
        bool keepLedgerCopy = false;
        bool keepArchiveCopy = false;
    };
    struct SaveOutcome {
        std::optional<Archive> savedArchive;
        bool keepLedgerCopy = false;
        bool keepArchiveCopy = false;
    };

    void loadPricingOverride();
    void loadLedger();
    void rebuildTotals();
    void addToTotals(const CostLedgerEntry& entry);
    SaveJob nextSaveJob();
    static SaveOutcome runSave(SaveJob job);
    void scheduleSave();
    void applySaveOutcome(const SaveOutcome& outcome);
    static bool writeKeepingUndecodable(const QString& path, bool& keepCopy, const QByteArray& bytes, QString* error);
    void armDayTimer();
    QDate localDate(const QDateTime& time) const;

    QPointer<TovimbleSettingsStore> m_settingsStore;
    QNetworkAccessManager* m_session;
    Clock m_clock;
    QString m_ledgerPath;
    QString m_pricingPath;
    QString m_archivePath;
    PricingTable m_pricing;
    QList<CostLedgerEntry> m_ledger;
    Archive m_archive;
    bool m_keepLedgerCopy = false;   // the file on disk did not decode
    bool m_keepArchiveCopy = false;
    bool m_keepPricingCopy = false;
    QMap<QDate, double> m_dayTotals;  // archive and ledger together
    QHash<QUuid, double> m_conversationTotals;
    double m_costThisTurn = 0;
    std::optional<QUuid> m_lastConversation;
    QSet<QString> m_overrides;  // "<conversation>|<scope>|<period>"
    std::optional<PendingBudgetPause> m_pendingPause;
    QTimer m_dayTimer;
    QThreadPool m_saveWorker;  // one thread: saves land in order
    // A watcher, not QFuture::then: Qt 6.4 can deadlock waitForFinished on a
    // future that carries a continuation bound to an object.
    QFutureWatcher<SaveOutcome> m_saveInFlight;
    bool m_saveRunning = false;
    bool m_ledgerDirty = false;
};
