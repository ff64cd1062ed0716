#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class QClipboard;
class QMimeData;
class VMState;

// Keeps the desktop's clipboard and the workspace's clipboard in step, plain
// text only, polling twice a second. Text a password manager marks as a
// secret never leaves the desktop. Off unless the setting turned it on.
// Main thread.
class ClipboardSyncManager : public QObject {
    Q_OBJECT

public:
    static constexpr int kPollIntervalMs = 500;
    // The hint password managers put beside a copied secret.
    static inline const QString kPasswordHintFormat = QStringLiteral("x-kde-passwordManagerHint");

    // `clipboard`: the desktop's (QGuiApplication::clipboard() when none).
    explicit ClipboardSyncManager(QClipboard* clipboard = nullptr, QObject* parent = nullptr);

    bool isEnabled() const { return m_isEnabled; }
    void setEnabled(bool enabled);
    // Records both sides' present text, so neither is copied at start.
    void attach(VMState* vmState);
    void poll();

    static bool isMarkedSecret(const QMimeData* data);

private:
    void startPolling();

    QClipboard* m_clipboard;
    QPointer<VMState> m_vmState;
    QTimer m_timer;
    bool m_isEnabled = false;
    quint64 m_hostChangeCount = 0;
    quint64 m_lastHostChangeCount = 0;
    QString m_lastVMText;
};
