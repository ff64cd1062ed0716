#pragma once

#include "core/MergedPasses.h"
#include "vm/apps/files/VMFilesApp.h"
#include "workspace/index/VMFileEmbeddingProvider.h"
#include "workspace/index/WorkspaceGuestFiles.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class MemoryKVStore;
class MemoryVectorStore;

// One indexed block of a file, as stored in "vm_file_chunks".
struct VMFileChunkMetadata {
    QString path;
    int chunkIndex = 0;
    int startLine = 1;
    int endLine = 1;
    QString model;
    std::optional<double> mtime;

    QByteArray toJson() const;  // compact
    static std::optional<VMFileChunkMetadata> fromJson(const QByteArray& json);
    bool operator==(const VMFileChunkMetadata&) const = default;
};

struct VMFileSearchHit {
    QString path;
    int chunkIndex = 0;
    int startLine = 0;
    int endLine = 0;
    double similarity = 0;
    QString snippet;
};

// The semantic index of the text files under the workspace root: each file
// cut into overlapping blocks of lines, each block embedded and stored in
// the shared vector store (source type "vm_file_chunk"), the blocks' places
// and the files' sizes and times in the key-value store. A rescan every 30
// seconds re-embeds only files whose size or time changed, retries files
// that failed, and forgets files only when a listing succeeded without
// them: a stopped guest changes nothing. A file of many names is indexed
// once, and nothing is stored that would leave the store's disk less than
// its floor (GuestDiskGuard): the guest's files decide how much the index
// holds, not the person's disk. Main thread.
class VMFileIndex final : public QObject, public WorkspaceFileIndex {
    Q_OBJECT

public:
    using Completion = std::function<QCoro::Task<std::optional<QString>>(QString systemText, QString userText)>;

    static constexpr int kRescanIntervalMs = 30'000;
    static constexpr qint64 kMaxFileBytes = 262'144;
    static constexpr int kMaxFolderLevel = 7;
    static constexpr int kBlockLimit = 1999;
    static constexpr int kSnippetWaitMs = 2000;
    static inline const QString kSourceType = QStringLiteral("vm_file_chunk");
    static inline const QString kStateNamespace = QStringLiteral("vm_file_index_state");
    static inline const QString kChunkNamespace = QStringLiteral("vm_file_chunks");
    static inline const QString kDefaultRoot = QStringLiteral("/root/Workspace");

    // Without a provider the index never indexes and finds nothing.
    VMFileIndex(std::shared_ptr<WorkspaceGuestFiles> guest, std::shared_ptr<MemoryVectorStore> vectorStore,
                std::shared_ptr<MemoryKVStore> kvStore, std::shared_ptr<VMFileEmbeddingProvider> provider,
                QObject* parent = nullptr);
    ~VMFileIndex() override;

    // Who writes the answers of `ask`; without one, ask lists the matches.
    void setCompletion(Completion completion) { m_completion = std::move(completion); }
    void setWorkspaceRoot(const QString& root) { m_workspaceRoot = root; }
    const QString& workspaceRoot() const { return m_workspaceRoot; }
    // Test hook: the pause between rescans.
    void setRescanInterval(int milliseconds);

    // Loads the saved state and starts the rescans; a second call does nothing.
    void start();
    bool isStarted() const { return m_started; }

    // One scan; asked for while one runs, it ends after the next scan,
    // which covers every request made meanwhile.
    QCoro::Task<void> scan();

    // Files that must leave the index, as a deleted conversation's copies:
    // their blocks go now, a scan under way stores none of them, and scans
    // pass them by until they are released (once the guest no longer holds
    // them, or a later file may take the name).
    void withhold(const QStringList& paths);
    void release(const QStringList& paths);
    bool isWithheld(const QString& path) const { return m_withheld.contains(path); }

    QCoro::Task<QList<VMFileSearchHit>> searchHits(QString query, int limit);
    QCoro::Task<QList<Hit>> search(QString query, int count) override;
    QCoro::Task<QString> ask(QString question, int limit) override;

    // What is indexed, for tests and the benchmark.
    QStringList indexedPaths() const { return m_files.keys(); }
    QStringList chunkIDs(const QString& path) const { return m_chunkIDsByFile.value(path); }
    // Files read and embedded since the index was made.
    int filesEmbedded() const { return m_filesEmbedded; }
    // Whether the last file was left out because the disk of the vector
    // store had no room above its floor.
    bool outOfRoom() const { return m_outOfRoom; }

    struct Block {
        QString text;
        int startLine = 1;
        int endLine = 1;
    };
    static QList<Block> chunkText(const QString& text);
    static bool isIndexable(const QString& path);
    static QString chunkID(const QString& path, int chunkIndex);
    static QString formatResults(const QList<VMFileSearchHit>& hits, const QString& query);
    static QString snippetOf(const QString& text, int startLine, int endLine);

signals:
    void scanFinished();

private:
    struct FileState {
        double mtime = 0;
        std::optional<qint64> size;
    };
    void loadState();
    void resetAll();
    QCoro::Task<void> scanOnce();
    QCoro::Task<bool> indexFile(GuestFileEntry entry);
    void removeFile(const QString& path);
    void saveFileState(const QString& path, const FileState& state);
    static QString stateText(const FileState& state);
    static std::optional<FileState> stateFromText(const QString& text);
    static bool unchanged(const FileState& known, const GuestFileEntry& listed);

    std::shared_ptr<WorkspaceGuestFiles> m_guest;
    std::shared_ptr<MemoryVectorStore> m_vectorStore;
    std::shared_ptr<MemoryKVStore> m_kvStore;
    std::shared_ptr<VMFileEmbeddingProvider> m_provider;
    Completion m_completion;
    QString m_workspaceRoot = kDefaultRoot;
    QHash<QString, FileState> m_files;
    QHash<QString, QStringList> m_chunkIDsByFile;
    QTimer m_rescanTimer;
    bool m_started = false;
    MergedPasses m_scans;
    int m_filesEmbedded = 0;
    bool m_outOfRoom = false;
    bool m_warnedOutOfRoom = false;
    QSet<QString> m_withheld;
    // Withheld since the scan under way began: what it read before stays out.
    QSet<QString> m_withheldDuringScan;
};
