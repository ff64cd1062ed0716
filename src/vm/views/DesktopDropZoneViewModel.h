#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

class DesktopFileTransfer;
class VMState;
Q_MOC_INCLUDE("vm/desktop/DesktopFileTransfer.h")
Q_MOC_INCLUDE("vm/desktop/VMState.h")

// The state behind the desktop's drop zone: files dropped on the desktop
// or chosen with the upload button go into the workspace, files dropped on
// a files, notes or code window into that app's folder; a dropped file
// over 100 MB waits for the person's answer; the export copies the
// workspace's files into a chosen folder. Short banners report each
// outcome and clear themselves. Main thread.
class DesktopDropZoneViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(DesktopFileTransfer* transfer READ transfer WRITE setTransfer NOTIFY transferChanged)
    Q_PROPERTY(VMState* vmState READ vmState WRITE setVMState NOTIFY transferChanged)
    Q_PROPERTY(QString uploadFeedback READ uploadFeedback NOTIFY messagesChanged)
    Q_PROPERTY(QString uploadError READ uploadError NOTIFY messagesChanged)
    Q_PROPERTY(QString exportFeedback READ exportFeedback NOTIFY messagesChanged)
    Q_PROPERTY(QString exportError READ exportError NOTIFY messagesChanged)
    Q_PROPERTY(bool isExporting READ isExporting NOTIFY isExportingChanged)
    Q_PROPERTY(bool showLargeFileAlert READ showLargeFileAlert NOTIFY pendingLargeFilesChanged)
    Q_PROPERTY(QString largeFileMessage READ largeFileMessage NOTIFY pendingLargeFilesChanged)
    // The export's bounds, in words, for its button's help text.
    Q_PROPERTY(QString exportBoundText READ exportBoundText CONSTANT)

public:
    static constexpr int kFeedbackMs = 2500;
    static constexpr int kErrorMs = 3000;

    explicit DesktopDropZoneViewModel(QObject* parent = nullptr);

    DesktopFileTransfer* transfer() const { return m_transfer; }
    void setTransfer(DesktopFileTransfer* transfer);
    VMState* vmState() const { return m_vmState; }
    void setVMState(VMState* vmState);

    QString uploadFeedback() const { return m_uploadFeedback; }
    QString uploadError() const { return m_uploadError; }
    QString exportFeedback() const { return m_exportFeedback; }
    QString exportError() const { return m_exportError; }
    bool isExporting() const { return m_isExporting; }
    bool showLargeFileAlert() const { return !m_pending.isEmpty(); }
    QString largeFileMessage() const;
    QString exportBoundText() const;
    QStringList pendingLargeFiles() const;

    // How long banners stay, for tests.
    void setMessageDurations(int feedbackMs, int errorMs);

    // Files dropped on the desktop; the small ones go at once.
    Q_INVOKABLE void handleDrop(const QList<QUrl>& urls);
    // Files dropped on a window of `appID`.
    Q_INVOKABLE void handleWindowDrop(const QString& appID, const QList<QUrl>& urls);
    // Chosen with the upload button: uploaded whatever their size.
    Q_INVOKABLE void uploadChosenFiles(const QList<QUrl>& urls);
    Q_INVOKABLE void confirmLargeFiles();
    Q_INVOKABLE void cancelLargeFiles();
    Q_INVOKABLE void exportTo(const QUrl& folder);

    // The operations behind them, awaitable for tests.
    QCoro::Task<void> drop(QStringList paths, QString appID);
    QCoro::Task<void> uploadFiles(QStringList paths);
    QCoro::Task<void> importFiles(QString appID, QStringList paths);
    QCoro::Task<void> exportWorkspaceFiles(QString folder);

signals:
    void transferChanged();
    void messagesChanged();
    void isExportingChanged();
    void pendingLargeFilesChanged();
    // A list of uploads or imports has ended.
    void transfersFinished();

private:
    enum class Field { uploadFeedback, uploadError, exportFeedback, exportError };
    void showMessage(const QString& text, Field field);
    QString& field(Field which);
    void setExporting(bool exporting);

    struct PendingFile {
        QString path;
        QString appID;  // empty: the desktop
    };
    QPointer<DesktopFileTransfer> m_transfer;
    QPointer<VMState> m_vmState;
    QString m_uploadFeedback;
    QString m_uploadError;
    QString m_exportFeedback;
    QString m_exportError;
    bool m_isExporting = false;
    QList<PendingFile> m_pending;
    int m_feedbackMs = kFeedbackMs;
    int m_errorMs = kErrorMs;
};
