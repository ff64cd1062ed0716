#pragma once

#include "assistant/IndexedSymbol.h"
#include "assistant/ToolRoutingSources.h"
#include "core/MergedPasses.h"
#include "workspace/index/SymbolExtractor.h"
#include "workspace/index/WorkspaceGuestFiles.h"

#include <QDateTime>
#include <QFileSystemWatcher>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QThreadPool>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class EmbeddingProvider;
class IDEWorkspace;
class MemoryVectorStore;
class VMState;

// One outgoing call found by a call-graph walk.
struct CallGraphEdge {
    QString caller;
    QString callee;
    QString file;
    qint64 line = 0;

    bool operator==(const CallGraphEdge&) const = default;
};

// The symbol index of the code workspace the IDE has open: every source
// file of the guest folder (one `find` lists them with sizes and times),
// its declarations and call-like references, saved as one compact JSON
// snapshot per workspace ("v2/Indexes/<hash>/index.json"), with each
// symbol's embedding in the shared vector store ("code_symbol").
//
// One pass at a time: a full run or the re-reading of changed files asked
// for while a pass is going waits for one merged pass after it. A full run
// reads again only files whose size or time changed; a listing that fails
// (guest stopped, command failed) keeps the last good index. The tables
// live on the main thread; the snapshot and the symbols' vectors are
// written by one writer thread, in the order asked.
class CodebaseIndexer final : public QObject, public CodebaseSearch {
    Q_OBJECT

public:
    static constexpr int kMaxFiles = 5000;
    static constexpr int kDebounceMs = 500;
    static inline const QString kSourceType = QStringLiteral("code_symbol");

    // The shared folders: (guest mount point, host folder) pairs.
    using SharedFolders = std::function<QList<std::pair<QString, QString>>()>;

    // `indexesDirectory` is "v2/Indexes"; the vector store may be absent.
    CodebaseIndexer(std::shared_ptr<IDEWorkspace> workspace, std::shared_ptr<WorkspaceGuestFiles> guest,
                    std::weak_ptr<MemoryVectorStore> vectorStore, QString indexesDirectory, QObject* parent = nullptr);
    ~CodebaseIndexer() override;

    // Guest-only workspaces are rescanned when the desktop's file tree
    // changes (the Files and IDE tools refresh it after every change).
    void followFileNotices(VMState* vmState);
    // Workspaces inside a shared folder are watched on the host.
    void setSharedFolders(SharedFolders folders) { m_sharedFolders = std::move(folders); }
    void setDebounceInterval(int milliseconds) { m_debounce.setInterval(milliseconds); }

    static const QStringList& indexedExtensions();
    static const QStringList& defaultPrunedFolders();
    static QString workspaceHashFor(const QString& path);

    // Points the index at the folder (a new folder empties it and loads its
    // snapshot) and starts a full run; returns at once.
    void openWorkspace(const QString& path);
    // Re-reads that one file (absolute or relative to the root).
    void fileDidChange(const QString& path);
    QCoro::Task<void> reindexFile(QString path);
    // A full run, merged with any run already asked for; ends when a run
    // that began after the call has finished.
    QCoro::Task<void> runFullIndex();
    // Ends once every write asked for so far is done (tests, benchmark).
    QCoro::Task<void> writesDone();

    bool isReady() const override { return m_isReady; }
    const QString& rootPath() const { return m_rootPath; }
    const QString& workspaceHash() const { return m_workspaceHash; }
    QList<IndexedSymbol> searchSymbols(const QString& query, int limit) const;
    QList<std::pair<IndexedSymbol, double>> semanticMatches(const QString& query, int limit) const;
    QList<IndexedSymbol> semanticSearch(const QString& query, int limit) override;
    QList<SymbolReference> references(const QString& name, int limit) const;
    QList<CallGraphEdge> callGraph(const QString& function, int depth) const;

    // For tests and the benchmark.
    int symbolCount() const { return int(m_symbolsByID.size()); }
    QStringList indexedFiles() const { return m_symbolsByFile.keys(); }
    const QList<SymbolReference>& allReferences() const { return m_references; }
    int filesRead() const { return m_filesRead; }
    QString snapshotPath() const;
    QStringList watchedHostFolders() const;

    QString absolutePath(const QString& path) const;
    QString relativePath(const QString& path) const;
    static bool isIgnored(const QString& relativePath, const QStringList& patterns);
    static QStringList gitignorePatterns(const QString& text);

signals:
    void runFinished();

private:
    struct FileStamp {
        std::optional<qint64> size;
        double mtime = 0;
    };
    bool loadSnapshot();
    void saveSnapshot();
    void write(std::function<void()> work);
    QCoro::Task<void> runPass();
    QCoro::Task<void> runOnce();
    QCoro::Task<void> reindexFiles(QSet<QString> relativePaths);
    // Replaces the file's entries with those of `text`.
    void indexText(const QString& relativePath, const QString& text);
    void removeFile(const QString& relativePath);
    void collectCallEdges(const QString& name, int level, int depth, QSet<QString>& visited,
                          QList<CallGraphEdge>& edges) const;
    void scheduleReindex();
    void startWatching();
    QList<IndexedSymbol> symbolsNamed(const QString& lowerName) const;

    std::shared_ptr<IDEWorkspace> m_workspace;
    std::shared_ptr<WorkspaceGuestFiles> m_guest;
    std::weak_ptr<MemoryVectorStore> m_vectorStore;
    std::shared_ptr<EmbeddingProvider> m_embedder;
    QString m_indexesDirectory;
    QString m_workspaceHash;
    QString m_rootPath;
    QHash<QString, IndexedSymbol> m_symbolsByID;
    QHash<QString, QStringList> m_symbolsByName;
    QHash<QString, QStringList> m_symbolsByFile;
    QList<SymbolReference> m_references;
    QHash<QString, QDateTime> m_fileMTimes;
    QHash<QString, FileStamp> m_fileStamps;
    bool m_isReady = false;
    bool m_fullRunAsked = false;
    QSet<QString> m_changedFiles;  // relative paths waiting for the next pass
    MergedPasses m_passes;
    int m_filesRead = 0;
    QTimer m_debounce;
    std::unique_ptr<QFileSystemWatcher> m_watcher;
    SharedFolders m_sharedFolders;
    QPointer<VMState> m_vmState;
    // Only the newest queued snapshot is written.
    std::shared_ptr<std::atomic<quint64>> m_snapshotsAsked = std::make_shared<std::atomic<quint64>>(0);
    QThreadPool m_writer;  // declared last: its writes end before the rest goes
};
