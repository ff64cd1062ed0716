#pragma once

#include <QList>
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

// Addresses the desktop opens the app with ("tovimble-app://oauth/callback?…"
// after a browser sign-in) start a second process. That process hands them
// to the instance already running over a local socket in the user's private
// runtime folder (only this user can reach it) and exits; the running
// instance announces each one. Without a running instance the new process
// starts normally and handles the addresses itself. A plain second start on
// the same data folder asks the running one to show its window instead.
// Each data folder has a socket of its own.
class InstanceHandOver : public QObject {
    Q_OBJECT

public:
    static constexpr char kScheme[] = "tovimble-app";

    // "<private runtime folder>/instance-<data folder's digest>.sock"; empty
    // when there is no private runtime folder.
    static QString socketPath();
    // The "tovimble-app:" addresses among the launch arguments.
    static QList<QUrl> openedURLs(const QStringList& launchArguments);
    // Hands the addresses to the instance listening at `path` (none: asks
    // it to show its window); true when it took them, false when none
    // listens (or it did not answer in time).
    static bool passToRunningInstance(const QList<QUrl>& urls, const QString& path, int timeLimitMs = 3000);

    // Listens at `path` for later launches. When another live instance
    // already listens there, this one does not (see isListening).
    explicit InstanceHandOver(const QString& path, QObject* parent = nullptr);
    bool isListening() const { return m_server.isListening(); }

signals:
    // One address handed over by a later launch.
    void urlReceived(const QUrl& url);
    // A later plain launch on the same data folder.
    void showRequested();

private:
    void serve();

    QLocalServer m_server;
};
