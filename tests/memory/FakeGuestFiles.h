#pragma once

#include "memory/LocalTextEmbedder.h"
#include "workspace/index/VMFileEmbeddingProvider.h"
#include "workspace/index/WorkspaceGuestFiles.h"

#include <QMap>
#include <QRegularExpression>
#include <QSet>

#include <QCoroTimer>

#include <stdexcept>

// The guest's files in memory, listed the way the guest's find lists them
// (depth, pruned folders, hidden entries, name patterns). Stopping it makes
// listings and reads fail, as a stopped guest does.
class FakeGuestFiles final : public WorkspaceGuestFiles {
public:
    struct File {
        QString text;
        double mtime = 1'700'000'000;
    };

    QMap<QString, File> files;
    bool running = true;
    QSet<QString> unreadable;
    int reads = 0;
    int listingDelayMs = 0;  // a listing that takes its time, as the guest's does

    void put(const QString& path, const QString& text, double mtime = 1'700'000'000) { files.insert(path, {text, mtime}); }

    QCoro::Task<QList<GuestFileEntry>> listFiles(GuestListingQuery query) override
    {
        if (listingDelayMs > 0)
            co_await QCoro::sleepFor(std::chrono::milliseconds(listingDelayMs));
        if (!running)
            throw std::runtime_error("the guest is not running");
        QList<GuestFileEntry> entries;
        QList<QRegularExpression> patterns;
        for (const QString& pattern : query.namePatterns)
            patterns.append(QRegularExpression(QRegularExpression::wildcardToRegularExpression(pattern)));
        QString root = query.root;
        if (root.endsWith(u'/'))
            root.chop(1);
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            if (!it.key().startsWith(root + u'/'))
                continue;
            const QStringList parts = it.key().mid(root.size() + 1).split(u'/');
            if (parts.size() > query.maxDepth)
                continue;
            bool skipped = false;
            for (qsizetype i = 0; i < parts.size(); ++i) {
                const bool folder = i + 1 < parts.size();
                skipped = skipped || (query.skipHidden && parts.at(i).startsWith(u'.'))
                    || (folder && query.prunedFolders.contains(parts.at(i)));
            }
            bool named = patterns.isEmpty();
            for (const QRegularExpression& pattern : patterns)
                named = named || pattern.match(parts.last()).hasMatch();
            if (!skipped && named)
                entries.append(GuestFileEntry{it.key(), qint64(it->text.toUtf8().size()), it->mtime});
        }
        co_return entries;
    }

    QCoro::Task<QString> readFile(QString path) override
    {
        ++reads;
        if (!running || unreadable.contains(path) || !files.contains(path))
            throw std::runtime_error("cannot read");
        co_return files.value(path).text;
    }

    bool isAvailable() const override { return running; }
};

// The on-device provider, counting what it embeds; it can be made to fail
// or to answer under another model name.
class CountingFileEmbedder final : public VMFileEmbeddingProvider {
public:
    NLFileEmbeddingProvider inner{std::make_shared<LocalTextEmbedder>()};
    QString name = QStringLiteral("nl_embedding");
    int calls = 0;
    int texts = 0;
    bool failing = false;
    // While set, a call waits; `waiting` counts the calls that do.
    bool holding = false;
    int waiting = 0;

    QString modelName() const override { return name; }
    int dimensions() const override { return inner.dimensions(); }
    QCoro::Task<QList<EmbeddingVector>> embed(QStringList batch) override
    {
        ++calls;
        texts += int(batch.size());
        if (holding) {
            ++waiting;
            while (holding)
                co_await QCoro::sleepFor(std::chrono::milliseconds(5));
            --waiting;
        }
        if (failing)
            throw VMFileIndexError::embeddingRequestFailed(QStringLiteral("HTTP error: down"));
        co_return inner.embedNow(batch);
    }
};
