#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Decides which host files the database app may open or read. A path is
// judged by where it really leads: symbolic links resolved, then compared
// whole component by component ("/home/bob" does not admit
// "/home/bobby"). Allowed are the managed databases folder and the rest of
// the home folder, except the person's secrets (keys, key stores, browser
// and mail profiles, also inside Flatpak's and Snap's app homes), the app's
// own data folder and every database the app itself keeps open.
class DatabasePathGuard {
public:
    struct Verdict {
        std::optional<QString> path;  // the resolved path when allowed
        QString refusal;              // why not, when refused
        bool outsideHome = false;     // refused only for lying outside home
    };

    // Folders and files under home that are never opened, relative to it;
    // host control refuses the same.
    static const QStringList& protectedHomeEntries();

    DatabasePathGuard(QString home, QString managedDirectory, QString dataFolder, QStringList ownDatabases = {});

    const QString& managedDirectory() const { return m_managed; }
    // A resolved path inside the managed folder: a database the app keeps
    // itself, not one of the person's files.
    bool isManaged(const QString& resolvedPath) const;
    void setOwnDatabases(QStringList paths) { m_ownDatabases = std::move(paths); }
    const QStringList& ownDatabases() const { return m_ownDatabases; }

    // "~" and "~/…" as the home folder `home`; any other text as it is.
    static QString expandedHome(const QString& path, const QString& home);
    QString expandedHome(const QString& path) const { return expandedHome(path, m_home); }

    // A bare name ("sales", "team/q1.sqlite"; empty is "scratch", ".db"
    // added when it has no extension) is placed in the managed folder; a
    // text beginning with "/" or "~/" is a path. Neither may use "..", and
    // a name may not begin with "~" otherwise.
    Verdict resolveDatabase(const QString& input) const;
    // An absolute host path that is to be read or written.
    Verdict check(const QString& absolutePath) const;

    // The path with every existing link resolved and the part that does
    // not exist yet appended; none when a link leads nowhere.
    static std::optional<QString> resolvedPath(const QString& absolutePath);
    // `path` is `folder` or lies inside it (whole components).
    static bool isWithin(const QString& path, const QString& folder);

private:
    QString resolvedOrClean(const QString& path) const;

    QString m_home;
    QString m_managed;
    QString m_dataFolder;
    QStringList m_ownDatabases;
};
