#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

// The token count of the current calendar month, kept in
// "monthly_token_usage.json". One object per file in the process: every
// budget over the same folder (the app's, each sub-agent run's) shares it,
// so no budget's save overwrites another's count. Main thread.
class MonthlyTokenLedger : public QObject {
    Q_OBJECT

public:
    using Clock = std::function<QDateTime()>;

    // The ledger of `directory`'s file, loaded on first use and judged by
    // `clock` (the current time when empty) from then on.
    static std::shared_ptr<MonthlyTokenLedger> forDirectory(const QString& directory, Clock clock = {});
    ~MonthlyTokenLedger() override;

    QString path() const { return m_path; }
    void setClock(Clock clock);

    // The month's count; a new month starts it from 0 (and saves).
    qint64 tokensThisMonth();
    // Adds a positive count to the month and saves; less is ignored.
    void add(qint64 count);
    int year() const { return m_year; }
    int month() const { return m_month; }

signals:
    void tokensChanged(qint64 tokens);

private:
    MonthlyTokenLedger(QString path, Clock clock);
    void load();
    void rollOver();
    void save();

    QString m_path;
    Clock m_clock;
    int m_year = 0;
    int m_month = 0;
    qint64 m_tokens = 0;
    bool m_keepCopy = false;  // the file on disk did not decode
};
