#pragma once

#include "conversation/Conversation.h"
#include "core/SaveDestination.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QThreadPool>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class PrivacyRegistry;
class TovimbleSettingsStore;
struct TovimbleSettings;

// When the person opts in (collectTrainingData), keeps good finished chat
// turns as fine-tuning examples: one JSON line in the chat format per turn,
// one file per day in its folder. A turn waits for the person's next
// message (a frustrated one drops it) or five minutes, then is kept when it
// had no tool error, a critique score of at least 8 and text on both sides.
// Private conversations are never kept; credentials in any text (and the
// app's own stored keys) are redacted before a line is written. File work
// runs on one worker thread, in call order. Main thread otherwise.
class TrainingDataMiner final : public QObject {
    Q_OBJECT
    Q_PROPERTY(qint64 collectedExampleCount READ collectedExampleCount NOTIFY collectedExampleCountChanged)
    Q_PROPERTY(QString lastError READ lastErrorText NOTIFY lastErrorChanged)

public:
    // The keys to take out of every line besides what looks like one.
    using SecretSource = std::function<QStringList(const TovimbleSettings&)>;

    static constexpr qint64 kPendingTTLSeconds = 300;

    TrainingDataMiner(TovimbleSettingsStore& settingsStore, QString baseDirectory, PrivacyRegistry& privacy,
                      SecretSource secrets = {}, QObject* parent = nullptr);
    ~TrainingDataMiner() override;

    qint64 collectedExampleCount() const { return m_collectedExampleCount; }
    std::optional<QString> lastError() const { return m_lastError; }
    QString lastErrorText() const { return m_lastError.value_or(QString()); }
    QString baseDirectory() const { return m_baseDirectory; }
    qsizetype pendingCount() const { return m_pending.size(); }

    void recordTurn(const Conversation& conversation, const QString& systemPrompt, std::optional<double> critiqueScore);
    void noteFollowUp(const Conversation& conversation, const QString& text);
    // Writes or drops every pending turn recorded before now minus five minutes.
    void flushStale(const QDateTime& now = QDateTime::currentDateTimeUtc());

    QCoro::Task<qint64> refreshCount();
    // A new file in the temporary folder holding every example; throws
    // std::runtime_error when it cannot be written.
    QCoro::Task<QString> exportAll();
    // exportAll, saved at the destination the person chose (replacing a
    // file there only with Existing::replace; the old file stays whole
    // until the new one is); the temporary file is removed in every case.
    // Throws with the reason.
    QCoro::Task<void> exportTo(QString destination, SaveDestination::Existing existing);
    QCoro::Task<void> deleteAll();
    QCoro::Task<qint64> diskUsageBytes();
    // Returns when the file work asked for so far is done.
    QCoro::Task<void> idle();

    static bool showsFrustration(const QString& followUp);
    static const QStringList& frustrationMarkers();

signals:
    void collectedExampleCountChanged();
    void lastErrorChanged();

private:
    struct TurnSnapshot {
        QString systemPrompt;
        QString userMessage;
        QString assistantText;
        QList<ToolCall> toolCalls;
    };
    struct PendingTurn {
        QUuid conversationID;
        QUuid userMessageID;
        QUuid assistantMessageID;
        QDateTime recordedAt;
        TurnSnapshot snapshot;
        double critiqueScore = 10.0;
        bool hadToolErrors = false;
    };

    bool collecting() const;
    static std::optional<PendingTurn> buildPendingTurn(const Conversation& conversation);
    void write(const PendingTurn& turn);
    static QByteArray exampleLine(const TurnSnapshot& snapshot, const QStringList& secrets);
    QStringList exampleFiles() const;
    void setCount(qint64 count);
    // Worker thread: the count after a job, stamped in worker order.
    struct CountStamp {
        quint64 stamp = 0;
        qint64 count = 0;
    };
    CountStamp stampCount(qint64 count);
    // GUI thread: results can arrive out of order (a nested event loop
    // delivers one receiver's events first); an older stamp never wins.
    void applyCount(CountStamp result);
    void setLastError(std::optional<QString> error);
    QCoro::Task<void> onWorker(std::function<void()> work);

    TovimbleSettingsStore& m_settingsStore;
    QString m_baseDirectory;
    PrivacyRegistry& m_privacy;
    SecretSource m_secrets;
    QHash<QUuid, PendingTurn> m_pending;
    qint64 m_collectedExampleCount = 0;
    quint64 m_appliedStamp = 0;
    // Touched only on the worker thread.
    qint64 m_workerCount = 0;
    quint64 m_workerStamp = 0;
    std::optional<QString> m_lastError;
    QTimer m_flushTimer;
    QThreadPool m_worker;  // one thread: file work in call order
};
