#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

// The checks in front of handing a web address or a file to the desktop's
// default browser or app. Each throws HostControlError (openRefused) with the
// text the model reads, and returns what may be opened.
class HostOpenGuard {
public:
    // `home` is the person's home folder; `dataFolder` the app's own data,
    // which is never opened either.
    HostOpenGuard(QString home, QString dataFolder);

    // Folders and files under home that are never opened, relative to it:
    // keys, key stores, browser and mail profiles; the same list the
    // database app keeps out.
    static const QStringList& protectedHomeEntries();

    // An http or https address with a host.
    static QUrl checkURL(const QString& text);
    // The path with "~" expanded and every link resolved, when it names an
    // existing file or folder that is not hidden, not protected and not a
    // program, script or launcher.
    QString checkFile(const QString& path) const;

    // Whether opening the file would run something: an executable, a
    // script, a .desktop launcher or a package.
    static bool isRunnable(const QString& resolvedPath);

private:
    QString m_home;
    QString m_dataFolder;
};
