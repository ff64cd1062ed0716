#pragma once

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

class LinuxBridge;

// One regular file of a guest listing.
struct GuestFileEntry {
    QString path;             // absolute guest path
    std::optional<qint64> size;
    double mtime = 0;         // seconds since 1970, with fractions; 0 when unknown
    // The file itself ("device:inode"), whatever its name; empty when unknown.
    QString identity;

    bool operator==(const GuestFileEntry&) const = default;
};

// What one listing looks for below a root.
struct GuestListingQuery {
    QString root;
    int maxDepth = 8;          // levels of find below the root (a file in the root is level 1)
    QStringList prunedFolders; // folder names never entered
    QStringList namePatterns;  // file name globs; empty: every file
    bool skipHidden = false;   // entries whose names begin with "." (files and folders)
    // Background rescans leave a stopped guest stopped; opening a workspace
    // may start it.
    bool bootsGuest = false;
};

// What the workspace indexes need of the guest: one listing of a whole
// tree with sizes and times, and file reads. A listing that cannot be made
// throws, so an index never mistakes a stopped guest or a failed command
// for an empty folder. The app has one, shared by both indexes.
class WorkspaceGuestFiles {
public:
    virtual ~WorkspaceGuestFiles() = default;

    virtual QCoro::Task<QList<GuestFileEntry>> listFiles(GuestListingQuery query) = 0;
    virtual QCoro::Task<QString> readFile(QString path) = 0;
    // The file's text, or none when it cannot be read; never throws.
    QCoro::Task<std::optional<QString>> readFileIfPossible(QString path);
    // False while the guest is stopped: background work waits for it
    // rather than booting it.
    virtual bool isAvailable() const = 0;
};

// The guest through the bridge: one `find` per listing, every name and
// pattern handed over as an argument.
class BridgeGuestFiles final : public WorkspaceGuestFiles {
public:
    explicit BridgeGuestFiles(LinuxBridge* bridge);

    QCoro::Task<QList<GuestFileEntry>> listFiles(GuestListingQuery query) override;
    QCoro::Task<QString> readFile(QString path) override;
    bool isAvailable() const override;

    // The guest script and its arguments for a query (seen by tests).
    static QString listingScript();
    static QStringList listingArguments(const GuestListingQuery& query);
    // Entries of "size\tmtime\tdevice:inode\tpath\0" records; malformed
    // records skipped. A file of many names (hard links) is listed once, by
    // the first of its names in sorting order: the indexes read and store it
    // once, however many names the guest gives it.
    static QList<GuestFileEntry> parseListing(const QString& output);

private:
    QPointer<LinuxBridge> m_bridge;
};
