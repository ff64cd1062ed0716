#pragma once

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

class TovimbleSettingsStore;
class TrainingDataMiner;

// The "Training Data" section of the Tools tab: the opt-in switch, the
// number and size of the kept examples, export, re-scan and delete.
class TrainingDataViewModel final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of the settings window")
    Q_PROPERTY(bool collect READ collect WRITE setCollect NOTIFY collectChanged)
    Q_PROPERTY(qint64 exampleCount READ exampleCount NOTIFY exampleCountChanged)
    Q_PROPERTY(QString diskUsageText READ diskUsageText NOTIFY diskUsageTextChanged)
    Q_PROPERTY(QString lastError READ lastError NOTIFY lastErrorChanged)
    Q_PROPERTY(QString lastActionMessage READ lastActionMessage NOTIFY lastActionMessageChanged)
    Q_PROPERTY(QString explanation READ explanation CONSTANT)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged)

public:
    TrainingDataViewModel(TrainingDataMiner& miner, TovimbleSettingsStore& store, QObject* parent = nullptr);

    bool collect() const;
    void setCollect(bool on);
    qint64 exampleCount() const;
    QString diskUsageText() const { return m_diskUsageText; }
    QString lastError() const;
    QString lastActionMessage() const { return m_lastActionMessage; }
    // Names the folder as this person has it.
    QString explanation() const;
    bool isBusy() const { return m_busy > 0; }

    // 1,000 bytes to a kilobyte; kilobytes at least.
    static QString formatSize(qint64 bytes);

    // Recounts the folder and measures it.
    Q_INVOKABLE void refresh();
    // A file there is replaced only with `replace`, once the person said so.
    Q_INVOKABLE void exportTo(const QUrl& destination, bool replace = false);
    Q_INVOKABLE void exportCancelled();
    Q_INVOKABLE void deleteAll();

    QCoro::Task<void> refreshAsync();
    QCoro::Task<void> exportToAsync(QUrl destination, bool replace);
    QCoro::Task<void> deleteAllAsync();

signals:
    void collectChanged();
    void exampleCountChanged();
    void diskUsageTextChanged();
    void lastErrorChanged();
    void lastActionMessageChanged();
    void isBusyChanged();

private:
    void setLastActionMessage(const QString& text);
    QCoro::Task<void> measure();
    void begin();
    void end();

    QPointer<TrainingDataMiner> m_miner;
    TovimbleSettingsStore& m_store;
    QString m_diskUsageText;
    QString m_lastActionMessage;
    int m_busy = 0;
};
