#pragma once

#include "preview/PreviewPayload.h"
#include "vm/desktop/VMState.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <functional>


// The state behind one file preview (FilePreviewView.qml): which file, a
// host file or a path in the workspace, and what the loader made of it.
// A workspace file is copied out through the bridge into a private host
// file (never read in place in the folder the guest can write), loaded
// without the cache, and the copy removed as soon as the payload holds
// everything, or, for the media a pane opens itself, when the preview
// moves on. A late result of an earlier file is dropped. Main thread only.
class FilePreviewViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // Where a workspace path is fetched from; its bridge is read per load.
    Q_PROPERTY(VMState* vmState READ vmState WRITE setVMState NOTIFY vmStateChanged)
    Q_PROPERTY(bool thumbnail READ thumbnail WRITE setThumbnail NOTIFY optionsChanged)
    Q_PROPERTY(double maxDimension READ maxDimension WRITE setMaxDimension NOTIFY optionsChanged)
    // The source: at most one of the two is set.
    Q_PROPERTY(QString hostPath READ hostPath NOTIFY sourceChanged)
    Q_PROPERTY(QString vmPath READ vmPath NOTIFY sourceChanged)
    Q_PROPERTY(bool hasSource READ hasSource NOTIFY sourceChanged)
    Q_PROPERTY(QString displayName READ displayName NOTIFY sourceChanged)

    Q_PROPERTY(bool isLoading READ isLoading NOTIFY stateChanged)
    Q_PROPERTY(QString loadError READ loadError NOTIFY stateChanged)
    // "" while nothing is loaded, else the payload's case ("text", …).
    Q_PROPERTY(QString payloadCase READ payloadCase NOTIFY stateChanged)
    Q_PROPERTY(QString headerSymbol READ headerSymbol NOTIFY stateChanged)
    // The payload's values; each empty unless its case is shown.
    Q_PROPERTY(QString text READ text NOTIFY stateChanged)
    Q_PROPERTY(QString language READ language NOTIFY stateChanged)
    Q_PROPERTY(QString attributed READ attributed NOTIFY stateChanged)
    Q_PROPERTY(QString raw READ raw NOTIFY stateChanged)
    Q_PROPERTY(QImage image READ image NOTIFY stateChanged)
    Q_PROPERTY(QSizeF pixelSize READ pixelSize NOTIFY stateChanged)
    Q_PROPERTY(QUrl fileUrl READ fileUrl NOTIFY stateChanged)
    Q_PROPERTY(QString archiveName READ archiveName NOTIFY stateChanged)
    Q_PROPERTY(qint64 archiveSize READ archiveSize NOTIFY stateChanged)
    Q_PROPERTY(QString dump READ dump NOTIFY stateChanged)

public:
    // Copies a workspace file to a private host file and gives its path;
    // throws with the reason when it cannot.
    using Fetch = std::function<QCoro::Task<QString>(QString vmPath)>;

    explicit FilePreviewViewModel(QObject* parent = nullptr);
    ~FilePreviewViewModel() override;

    VMState* vmState() const { return m_vmState; }
    void setVMState(VMState* state);
    // Replaces the bridge as the way workspace files come out (tests).
    void setFetch(Fetch fetch) { m_fetch = std::move(fetch); }

    bool thumbnail() const { return m_thumbnail; }
    void setThumbnail(bool thumbnail);
    double maxDimension() const { return m_maxDimension; }
    void setMaxDimension(double maxDimension);

    // Show a file: the loading state at once, the load on the next turn of
    // the event loop (so options set alongside apply).
    Q_INVOKABLE void showHostFile(const QString& path);
    Q_INVOKABLE void showVMFile(const QString& path);
    Q_INVOKABLE void clear();
    // Loads the current source again (a changed file is read anew).
    Q_INVOKABLE void reload();
    // Runs the load of the current source to its end (tests await it).
    QCoro::Task<void> load();

    QString hostPath() const { return m_hostPath; }
    QString vmPath() const { return m_vmPath; }
    bool hasSource() const { return !m_hostPath.isEmpty() || !m_vmPath.isEmpty(); }
    QString displayName() const;

    bool isLoading() const { return m_isLoading; }
    QString loadError() const { return m_loadError; }
    QString payloadCase() const;
    QString headerSymbol() const;
    const std::optional<PreviewPayload>& payload() const { return m_payload; }
    QString text() const;
    QString language() const;
    QString attributed() const;
    QString raw() const;
    QImage image() const;
    QSizeF pixelSize() const;
    QUrl fileUrl() const;
    QString archiveName() const;
    qint64 archiveSize() const;
    QString dump() const;
    // The host copy of the workspace file a media pane still reads; empty
    // when there is none.
    QString heldCopy() const { return m_heldCopy; }

    // A file size in KB, MB or GB, decimal multiples ("1.5 MB").
    Q_INVOKABLE static QString byteCountText(qint64 bytes);

signals:
    void vmStateChanged();
    void optionsChanged();
    void sourceChanged();
    void stateChanged();
    // A load has ended, shown or failed (tests and screens that wait).
    void loaded();

private:
    void setSource(const QString& hostPath, const QString& vmPath);
    void startLoading();
    void releaseCopy();
    void finish(std::optional<PreviewPayload> payload, QString error);

    QPointer<VMState> m_vmState;
    Fetch m_fetch;
    bool m_thumbnail = false;
    double m_maxDimension = 1600;
    QString m_hostPath;
    QString m_vmPath;
    quint64 m_generation = 0;
    bool m_isLoading = false;
    QString m_loadError;
    std::optional<PreviewPayload> m_payload;
    QString m_heldCopy;
};
