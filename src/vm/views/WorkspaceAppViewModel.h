#pragma once

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

class VMState;
struct VMFileNode;
Q_MOC_INCLUDE("vm/desktop/VMState.h")

// The Workspace window: what the agent filed into the workspace by kind.
// A kind's folder under /root/Workspace is listed (plain, visible files,
// newest first) and the chosen file previewed. Only reads, but creates
// the kind's folder when it is missing. Main thread.
class WorkspaceAppViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(VMState* vmState READ vmState WRITE setVMState NOTIFY vmStateChanged)
    // Each: {kind, label, symbol}, in the kinds' order.
    Q_PROPERTY(QVariantList kinds READ kinds CONSTANT)
    // "chat", "chart", "code", "document", "image" or "export".
    Q_PROPERTY(QString selectedKind READ selectedKind WRITE setSelectedKind NOTIFY selectedKindChanged)
    Q_PROPERTY(QString kindLabel READ kindLabel NOTIFY selectedKindChanged)
    Q_PROPERTY(QString kindSymbol READ kindSymbol NOTIFY selectedKindChanged)
    // Each: {path, name, sizeText}; sizeText empty when the size is unknown.
    Q_PROPERTY(QVariantList entries READ entries NOTIFY entriesChanged)
    Q_PROPERTY(int entryCount READ entryCount NOTIFY entriesChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY loadStateChanged)
    Q_PROPERTY(QString loadError READ loadError NOTIFY loadStateChanged)
    Q_PROPERTY(QString selectedPath READ selectedPath WRITE setSelectedPath NOTIFY selectedPathChanged)

public:
    static inline const QString kRoot = QStringLiteral("/root/Workspace");

    explicit WorkspaceAppViewModel(QObject* parent = nullptr);

    VMState* vmState() const { return m_vmState; }
    void setVMState(VMState* state);
    QVariantList kinds() const;
    QString selectedKind() const { return m_selectedKind; }
    void setSelectedKind(const QString& kind);
    QString kindLabel() const;
    QString kindSymbol() const;
    QVariantList entries() const;
    int entryCount() const { return int(m_entries.size()); }
    bool isLoading() const { return m_isLoading; }
    QString loadError() const { return m_loadError; }
    QString selectedPath() const { return m_selectedPath; }
    void setSelectedPath(const QString& path);

    // Lists the selected kind's folder again.
    Q_INVOKABLE void reload();
    QCoro::Task<void> load();

    // "/root/Workspace/<label>".
    static QString folderPath(const QString& kind);
    // "n B", "n KB" or "n MB", truncated.
    static QString formatSize(qint64 bytes);
    // Plain, visible files, newest first; undated ones last, in listing order.
    static QList<VMFileNode> listedFiles(const QList<VMFileNode>& listing);

signals:
    void vmStateChanged();
    void selectedKindChanged();
    void entriesChanged();
    void loadStateChanged();
    void selectedPathChanged();

private:
    void setLoadState(bool loading, const QString& error);

    QPointer<VMState> m_vmState;
    QString m_selectedKind = QStringLiteral("document");
    QList<VMFileNode> m_entries;
    bool m_isLoading = false;
    QString m_loadError;
    QString m_selectedPath;
    // Only the newest load writes what it found: a slow listing of a kind
    // left behind never lands under another kind's header.
    quint64 m_loadGeneration = 0;
};
