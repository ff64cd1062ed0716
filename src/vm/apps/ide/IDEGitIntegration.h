#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class LinuxBridge;

// What a git operation answers the model. Git's own failures are ordinary
// answers (git said what happened); a refused value, a missing project
// folder or a guest that did not answer are errors.
struct IDEGitAnswer {
    QString text;
    bool isError = false;

    bool operator==(const IDEGitAnswer&) const = default;
};

// A guest script and the values it reads as "$1"…
struct IDEGitCommand {
    QString script;
    QStringList arguments;
};

// Version control of the open project through git in the guest. Git runs
// in the project's folder, never in the home folder (where the provider
// key file lives) or the root; the repository and a commit identity are
// made there on first use. Every value reaches git as an argument of a
// fixed script, paths after "--", and names that git would read as an
// option (a leading "-") are refused. In shadow mode nothing runs and the
// answer says it was simulated. Main thread.
class IDEGitIntegration {
public:
    // The open project's guest folder; empty when none is open.
    using FolderSource = std::function<QString()>;

    static constexpr int kLocalTimeoutSeconds = 30;
    // Push and pull talk to another machine.
    static constexpr int kNetworkTimeoutSeconds = 120;
    static constexpr int kLookupTimeoutSeconds = 5;
    static constexpr int kPullRequestTimeoutSeconds = 90;
    static constexpr char kAgentEmail[] = "agent@tovimble.local";

    IDEGitIntegration(LinuxBridge* bridge, FolderSource folder);

    // The branch last read from git; "main" before the first operation.
    QString currentBranch() const { return m_cachedBranch.value_or(QStringLiteral("main")); }

    QCoro::Task<IDEGitAnswer> status();
    QCoro::Task<IDEGitAnswer> diff(std::optional<QString> path);
    QCoro::Task<IDEGitAnswer> commit(QString message);
    QCoro::Task<IDEGitAnswer> log(qint64 count);
    QCoro::Task<IDEGitAnswer> branch(QString action, std::optional<QString> name);
    QCoro::Task<IDEGitAnswer> stash(QString action);
    QCoro::Task<IDEGitAnswer> blame(QString path);
    QCoro::Task<IDEGitAnswer> listRemotes();
    QCoro::Task<IDEGitAnswer> addRemote(QString name, QString url);
    QCoro::Task<IDEGitAnswer> push(QString remote, std::optional<QString> branch, bool setUpstream);
    QCoro::Task<IDEGitAnswer> pull(QString remote, std::optional<QString> branch);
    QCoro::Task<IDEGitAnswer> tag(QString action, std::optional<QString> name, std::optional<QString> message);
    QCoro::Task<IDEGitAnswer> cherryPick(QString commit);
    QCoro::Task<IDEGitAnswer> createPullRequest(QString title, QString body, std::optional<QString> base, bool draft);

    // The command that opens a pull (merge) request with `client` ("gh" or
    // "glab") in `folder`.
    static IDEGitCommand pullRequestCommand(const QString& client, const QString& folder, const QString& title,
                                            const QString& body, const std::optional<QString>& base, bool draft);
    // Why `value` cannot be given to git as a `what` (it would read as an
    // option); empty when it can.
    static QString optionLikeRefusal(const QString& what, const QString& value);

private:
    struct Prepared {
        QString folder;
        std::optional<IDEGitAnswer> refusal;  // set: answer this, run nothing
    };
    // Finds the project folder, answers shadow mode, and makes sure the
    // folder is a work tree of its own; reads the current branch.
    QCoro::Task<Prepared> prepare(QString description);
    using Mapper = std::function<IDEGitAnswer(const QString& output, int exitCode)>;
    // Prepares, runs one tail and turns its output and exit status into
    // the answer.
    QCoro::Task<IDEGitAnswer> runOne(QString description, QString tail, QStringList values, int timeoutSeconds,
                                     Mapper mapper);
    // Runs `tail` (git commands) in `folder`; "$2"… in it are `values`.
    QCoro::Task<std::pair<QString, int>> git(QString folder, QString tail, QStringList values, int timeoutSeconds);
    bool shadowMode() const;

    QPointer<LinuxBridge> m_bridge;
    FolderSource m_folder;
    std::optional<QString> m_cachedBranch;
};
