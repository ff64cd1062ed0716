#pragma once

#include "preview/PreviewKind.h"
#include "preview/PreviewPayload.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>
#include <QThreadPool>

#include <qcoro/qcorotask.h>

#include <optional>

// Turns a host file into a PreviewPayload: reads only the head of a text,
// decodes images straight to a bounded size, leaves media to their panes.
// Builds run on the loader's own worker threads, never on the GUI thread.
// Keeps the last `cacheLimit` full previews, keyed by path and checked
// against the file's modification time and size, so a changed file is read
// again; failures are never kept. Thread-safe.
class PreviewLoader {
public:
    static constexpr qint64 textLimit = 1048576;
    static constexpr qint64 hexDumpLimit = 4096;
    static constexpr int thumbnailBound = 256;
    static constexpr int cacheLimit = 64;
    // The largest bound a caller may ask for; larger (or nonsense) bounds
    // are clamped.
    static constexpr int maxBound = 16384;

    PreviewLoader();
    ~PreviewLoader();
    PreviewLoader(const PreviewLoader&) = delete;
    PreviewLoader& operator=(const PreviewLoader&) = delete;

    // The one loader the views share.
    static PreviewLoader& shared();

    // Never throws: every failure is the error case. A thumbnail load
    // neither reads nor fills the cache.
    QCoro::Task<PreviewPayload> load(QString path, PreviewKind kind, bool thumbnail, double maxDimension);
    // The same without the cache, for a private copy that is removed once
    // loaded (it would never be asked for again).
    QCoro::Task<PreviewPayload> loadUncached(QString path, PreviewKind kind, bool thumbnail, double maxDimension);

    // Pure, any thread. The extension without its dot, in any case.
    static PreviewKind kindForExtension(QStringView extension);
    // Pure; expects a lowercase extension.
    static std::optional<QString> languageForExtension(QStringView extension);
    // The kind of a file by the extension of its name.
    static PreviewKind kindForPath(const QString& path);

    // The builders: no state, any thread.
    static PreviewPayload buildPayload(const QString& path, const PreviewKind& kind, bool thumbnail, double maxDimension);
    static PreviewPayload imagePayload(const QString& path, bool thumbnail, double maxDimension);
    static PreviewPayload markdownPayload(const QString& path);
    static PreviewPayload textPayload(const QString& path, std::optional<QString> language);
    static PreviewPayload hexDumpPayload(const QString& path);

    struct FileHead {
        QByteArray data;      // at most the limit asked for
        qint64 size = 0;      // from the file system; 0 when unknown
        bool truncated = false;
    };
    // The first `limit` bytes of a regular file; none when it cannot be
    // opened or read, or is not a regular file (a FIFO would never end).
    static std::optional<FileHead> readHead(const QString& path, qint64 limit);
    // The head as text: UTF-8 when it is, cut back to the last whole
    // character when the head was cut; else ISO Latin 1.
    static QString decodeHead(const QByteArray& data, bool truncated);
    static QString truncationNote(const QString& text, qint64 size, bool truncated);
    static QString hexDump(const FileHead& head);

    // What the cache holds (tests).
    int cacheCount() const;
    bool isCached(const QString& path) const;

private:
    struct Stamp {
        qint64 modifiedMs = -1;
        qint64 size = -1;
        bool operator==(const Stamp&) const = default;
    };
    struct Entry {
        Stamp stamp;
        PreviewPayload payload;
    };
    static std::optional<Stamp> stampOf(const QString& path);
    std::optional<PreviewPayload> cached(const QString& path, const Stamp& stamp) const;
    void cacheStore(const QString& path, const Stamp& stamp, const PreviewPayload& payload);

    QThreadPool m_pool;
    mutable QMutex m_mutex;
    QHash<QString, Entry> m_cache;
    QList<QString> m_cacheOrder;  // oldest first, by first insertion
};
