/*
 * Runs git, and the `gh` or `glab` clients, inside the guest and turns what they print into text
 * answers. A request first has its values checked where git could take them for options, then goes
 * through prepare(), which checks the project folder, answers for shadow mode and makes the folder
 * a work tree if needed. Only then does git() run a script in that folder, and a mapper or the
 * calling method words the output and exit status. Requests with a single command share this path
 * in runOne(); the others await prepare() themselves. The branch name that prepare() stores serves
 * later steps, so they must come after it.
 */
#include "vm/apps/ide/IDEGitIntegration.h"

#include "vm/apps/ide/IDESearchEngine.h"
#include "vm/bridge/GuestPath.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

// Exit statuses of the preparation script.
constexpr int kIDEGitNoFolder = 3;
// These numbers are repeated as literals in the script's exit lines, so the two must change
// together. For them prepare() passes on the sentence the script printed.
constexpr int kIDEGitInitFailed = 4;
// Covers "/" as well. The script compares the physical path from `pwd -P`, so a link leading to
// the home folder can be caught here although the text comparison in prepare() lets it pass.
constexpr int kIDEGitHomeFolder = 5;
constexpr int kIDEGitMissing = 6;
// The commit script: a key file was staged (by hand) and is taken out.
constexpr int kIDEGitKeyFileStaged = 86;

// Makes the folder a work tree of its own when it is in none, or only in
// one rooted at the home folder or "/": a commit there would take in the
// home folder's dot-files and the provider key file. $1 folder, $2 home,
// $3 the agent's e-mail address. The last line is the current branch.
constexpr auto kIDEGitPrepareScript = R"(cd -- "$1" 2>/dev/null || { printf '%s\n' "The project folder $1 does not exist."; exit 3; }
here=$(pwd -P)
if [ "$here" = / ] || [ "$here" = "$2" ]; then printf '%s\n' "Git runs only inside a project folder, not in $here."; exit 5; fi
command -v git >/dev/null 2>&1 || { echo "git is not installed in the workspace."; exit 6; }
top=$(git rev-parse --show-toplevel 2>/dev/null)
case "$top" in
"" | / | "$2")
  git init -q -b main . >/dev/null 2>&1 || { echo "git init failed in $here"; exit 4; }
  git config user.email "$3"
  git config user.name 'Tovimble Agent' ;;
esac
git branch --show-current 2>/dev/null
exit 0)";

QString ideKeyFilePathspec()
{
    return u":(glob)**/"_s + QLatin1String(IDESearchEngine::kProviderKeyFileName);
}

// An answer not flagged as an error. Failed git commands mostly come through here too, carrying
// git's own words; the flag is kept for refusals and for a workspace that cannot run the command.
IDEGitAnswer ideGitText(QString text)
{
    return IDEGitAnswer{std::move(text), false};
}

// Adds the "Error: " prefix itself, so callers pass the bare sentence.
IDEGitAnswer ideGitError(QString text)
{
    return IDEGitAnswer{u"Error: "_s + text, true};
}

// An answer known before any command runs.
QCoro::Task<IDEGitAnswer> answerNow(IDEGitAnswer answer)
{
    // Lets a method that is not a coroutine return a ready answer as the same task type that
    // runOne() gives.
    co_return answer;
}

} // namespace

// The branch git reports never begins with "-" (git refuses such names),
// so only the values given need checking.
static QString remoteAndBranchRefusal(const QString& remote, const std::optional<QString>& branch)
{
    // An empty result means both values are accepted. The remote is tested first, so when both are
    // bad the refusal names the remote.
    QString refusal = IDEGitIntegration::optionLikeRefusal(u"remote"_s, remote);
    if (refusal.isEmpty() && branch)
        refusal = IDEGitIntegration::optionLikeRefusal(u"branch"_s, *branch);
    return refusal;
}

// The folder is kept as a function and asked again by each prepare(), so a newly opened project
// takes effect with the next command.
IDEGitIntegration::IDEGitIntegration(LinuxBridge* bridge, FolderSource folder)
    : m_bridge(bridge), m_folder(std::move(folder))
{
}

// Returns an empty string for an acceptable value. Shell quoting keeps a value in one piece but
// does not stop git from parsing it: a remote given as "-f" would still be an option. An empty
// value passes here, so branch() and tag() test for that before calling.
QString IDEGitIntegration::optionLikeRefusal(const QString& what, const QString& value)
{
    if (!value.startsWith(u'-'))
        return QString();
    return u"Refused: the "_s + what + u" '"_s + value + u"' begins with '-', and git would read it as an option."_s;
}

// Without a bridge or a VM state this is false; prepare() has already refused a missing bridge
// before it asks.
bool IDEGitIntegration::shadowMode() const
{
    return m_bridge && m_bridge->vmState() && m_bridge->vmState()->shadowMode();
}

// Ends either with `refusal` set, which the caller must return as the answer, or with `refusal`
// empty, `folder` resolved and the current branch stored. The order matters: folder checks come
// before the shadow mode answer, so a simulated run still reports a missing project, and that
// answer comes before the first command, so a simulated run changes nothing in the guest.
QCoro::Task<IDEGitIntegration::Prepared> IDEGitIntegration::prepare(QString description)
{
    Prepared prepared;
    QPointer<LinuxBridge> bridge = m_bridge;
    if (!bridge) {
        prepared.refusal = ideGitError(u"The workspace is not available."_s);
        co_return prepared;
    }
    // An unset folder source counts as a blank name and gets the same refusal.
    const QString named = m_folder ? m_folder() : QString();
    if (GuestPath::isBlank(named)) {
        prepared.refusal = ideGitError(
            u"No project folder is open. Open it with ide_workspace_open first: git runs only inside a project folder."_s);
        co_return prepared;
    }
    // The resolved form is what is compared, shown in messages and handed to the scripts.
    const QString folder = GuestPath::resolve(named);
    const QString home = bridge->homeDir();
    if (folder == u"/"_s || folder == home) {
        prepared.refusal = ideGitError(u"Git runs only inside a project folder, not in "_s + folder
                                       + u". Open the project's own folder with ide_workspace_open."_s);
        co_return prepared;
    }
    prepared.folder = folder;
    // The description serves only this text; it never becomes part of a command.
    if (shadowMode()) {
        prepared.refusal = ideGitText(u"Simulated (shadow mode): would run git "_s + description + u" in "_s + folder
                                      + u"; nothing was run."_s);
        co_return prepared;
    }
    // These become $1, $2 and $3 of the preparation script, in this order.
    const QStringList arguments{folder, home, QLatin1String(kAgentEmail)};
    QCoro::Task<GuestCommandResult> running =
        bridge->exec(QString::fromUtf8(kIDEGitPrepareScript), arguments, kLocalTimeoutSeconds);
    const GuestCommandResult result = co_await running;
    const QString output = result.output.trimmed();
    if (result.exitCode == 0) {
        // The branch is the last line, so anything printed before it is ignored: "some
        // notice\nfeature" gives "feature". With a detached HEAD git prints no name, and "main" is
        // stored.
        const QString branch = output.section(u'\n', -1).trimmed();
        m_cachedBranch = branch.isEmpty() ? u"main"_s : branch;
        co_return prepared;
    }
    switch (result.exitCode) {
    case kIDEGitNoFolder:
    case kIDEGitHomeFolder:
    case kIDEGitInitFailed:
    case kIDEGitMissing:
        prepared.refusal = ideGitError(output);
        break;
    // Any other status did not come from the script's own exit lines, so the output needs a
    // sentence around it.
    default:
        prepared.refusal = ideGitError(u"The workspace did not run git: "_s + output);
        break;
    }
    co_return prepared;
}

// Runs `tail` in the folder and returns the trimmed output with the exit status, or -1 when the
// bridge is gone. `values` are numbered from $2, since the folder takes $1: {remote, branch} are
// "$2" and "$3" in the tail. They travel as arguments and are not pasted into the script, so
// spaces and quotes in them need no escaping as long as the tail quotes its parameters.
QCoro::Task<std::pair<QString, int>> IDEGitIntegration::git(QString folder, QString tail, QStringList values,
                                                            int timeoutSeconds)
{
    // Fetched again because the bridge may have been destroyed while the caller awaited prepare().
    QPointer<LinuxBridge> bridge = m_bridge;
    if (!bridge)
        co_return std::pair<QString, int>{u"The workspace is not available."_s, -1};
    // Never a prompt (a password, an editor, a pager): nobody can answer.
    const QString script = u"cd -- \"$1\" || exit 125\n"
                           "export GIT_TERMINAL_PROMPT=0 GIT_PAGER=cat GIT_EDITOR=true GIT_MERGE_AUTOEDIT=no\n"_s
        + tail;
    // Must come before exec: without it every "$2" in the tails would point one value too far.
    // GIT_EDITOR=true works because the `true` command exits with success at once, which leaves a
    // proposed message as it is.
    values.prepend(folder);
    QCoro::Task<GuestCommandResult> running = bridge->exec(script, values, timeoutSeconds);
    const GuestCommandResult result = co_await running;
    co_return std::pair<QString, int>{result.output.trimmed(), result.exitCode};
}

// A refusal is returned untouched and `mapper` is not called. Otherwise the mapper gets whatever
// git() returned, including status -1 with its own sentence. Parameters are taken by value because
// callers return this task and their locals are gone by the time it resumes; the mappers copy what
// they capture for the same reason.
QCoro::Task<IDEGitAnswer> IDEGitIntegration::runOne(QString description, QString tail, QStringList values,
                                                    int timeoutSeconds, Mapper mapper)
{
    QCoro::Task<Prepared> preparing = prepare(description);
    const Prepared prepared = co_await preparing;
    if (prepared.refusal)
        co_return *prepared.refusal;
    QCoro::Task<std::pair<QString, int>> running = git(prepared.folder, tail, values, timeoutSeconds);
    const auto [output, code] = co_await running;
    co_return mapper(output, code);
}

QCoro::Task<IDEGitAnswer> IDEGitIntegration::status()
{
    // With 2>&1 git's complaint is part of the output, so the failure text can carry the reason.
    return runOne(u"status"_s, u"git status 2>&1"_s, {}, kLocalTimeoutSeconds, [](const QString& output, int code) {
        return ideGitText(code == 0 ? output : u"Git not available: "_s + output);
    });
}

// Needs two commands after one preparation, so it does not use runOne().
QCoro::Task<IDEGitAnswer> IDEGitIntegration::diff(std::optional<QString> path)
{
    QCoro::Task<Prepared> preparing = prepare(path ? u"diff -- "_s + *path : u"diff"_s);
    const Prepared prepared = co_await preparing;
    if (prepared.refusal)
        co_return *prepared.refusal;
    // Unstaged, then staged; their exit statuses say nothing more.
    const QStringList values = path ? QStringList{*path} : QStringList();
    // "$2" is mentioned only when a path was given. The "--" before it makes git read a path such
    // as "-x.txt" as a path, which is why no option check is needed here.
    const QString pathspec = path ? u" -- \"$2\""_s : QString();
    QCoro::Task<std::pair<QString, int>> unstagedRun =
        git(prepared.folder, u"git diff --no-color"_s + pathspec + u" 2>&1"_s, values, kLocalTimeoutSeconds);
    const QString unstaged = (co_await unstagedRun).first;
    QCoro::Task<std::pair<QString, int>> stagedRun =
        git(prepared.folder, u"git diff --no-color --cached"_s + pathspec + u" 2>&1"_s, values, kLocalTimeoutSeconds);
    const QString staged = (co_await stagedRun).first;
    // Unstaged text "A" and staged text "B" give "A\nB"; staged text alone gets no leading
    // newline. Git's error messages arrive as text as well, so a failed diff shows them in place
    // of changes.
    QString text = unstaged;
    if (!staged.isEmpty())
        text += (text.isEmpty() ? QString() : u"\n"_s) + staged;
    co_return ideGitText(text.isEmpty() ? u"No changes."_s : text);
}

// The order of steps is the protection: the add leaves the key file out, but one staged earlier is
// still in the index, so the index is examined before the commit. The reset touches only the key
// file's entries; the other files stay staged.
QCoro::Task<IDEGitAnswer> IDEGitIntegration::commit(QString message)
{
    // Everything of the project but the provider key file; one staged by
    // hand is taken out again and nothing is committed.
    const QString tail = u"git add -A -- . \"$3\" >/dev/null 2>&1\n"
                         "keys=$(git diff --cached --name-only -- \"$4\")\n"
                         "if [ -n \"$keys\" ]; then git reset -q -- \"$4\" >/dev/null 2>&1; printf '%s\\n' \"$keys\"; exit 86; fi\n"
                         "git commit -m \"$2\" 2>&1"_s;
    // After the folder in $1 these are $2 the message, $3 the pathspec that excludes the key file
    // from the add, and $4 the one that finds it in the index.
    const QStringList values{message, u":(exclude,glob)**/"_s + QLatin1String(IDESearchEngine::kProviderKeyFileName),
                             ideKeyFilePathspec()};
    // On status 86 the output is the list of matching paths, one per line; "a/k\nk" is shown as
    // "a/k, k".
    return runOne(u"add and commit"_s, tail, values, kLocalTimeoutSeconds, [](const QString& output, int code) {
        if (code == kIDEGitKeyFileStaged)
            return ideGitError(u"Refused: "_s + output.split(u'\n').join(u", "_s)
                               + u" matches the provider key file, which is never committed. It was unstaged; "
                                 "nothing was committed."_s);
        if (code == 0)
            return ideGitText(output);
        // Git exits with a nonzero status when there is nothing to commit and normally says so
        // itself; the fixed sentence stands in only for empty output.
        return ideGitText(output.isEmpty() ? u"Nothing to commit."_s : output);
    });
}

QCoro::Task<IDEGitAnswer> IDEGitIntegration::log(qint64 count)
{
    // 0 or -5 becomes 1 and 50000 becomes 10000. The lower bound matters because git takes a
    // negative count as no limit.
    const qint64 shown = std::clamp<qint64>(count, 1, 10000);
    return runOne(u"log"_s, u"git log --oneline -n \"$2\" --decorate 2>/dev/null"_s, {QString::number(shown)},
                  kLocalTimeoutSeconds, [](const QString& output, int code) {
                      // In a repository without commits git log fails, and its message is dropped
                      // by 2>/dev/null, so any failure reads as an empty history.
                      return ideGitText(code == 0 && !output.isEmpty() ? output : u"No commits yet."_s);
                  });
}

// "list" is handled first because it needs no name. Unknown actions and missing or refused names
// are answered at once, before prepare(), so they neither create a repository nor need an open
// project.
QCoro::Task<IDEGitAnswer> IDEGitIntegration::branch(QString action, std::optional<QString> name)
{
    const QString description = u"branch "_s + action + (name ? u' ' + *name : QString());
    if (action == u"list"_s)
        return runOne(description, u"git branch -a 2>&1"_s, {}, kLocalTimeoutSeconds, [](const QString& output, int code) {
            return ideGitText(code == 0 ? output : u"No branches."_s);
        });
    if (action != u"create"_s && action != u"switch"_s)
        return answerNow(ideGitText(u"Unknown action '"_s + action + u"'. Use: list, create, switch."_s));
    if (!name || name->isEmpty())
        return answerNow(ideGitError(u"Missing branch name."_s));
    if (const QString refusal = optionLikeRefusal(u"branch name"_s, *name); !refusal.isEmpty())
        return answerNow(ideGitError(refusal));
    // --end-of-options is a second guard behind the check above: git takes what follows as a name
    // even if it looks like an option.
    if (action == u"create"_s)
        return runOne(description, u"git branch --end-of-options \"$2\" 2>&1"_s, {*name}, kLocalTimeoutSeconds,
                      [name = *name](const QString& output, int code) {
                          return ideGitText(code == 0 ? u"Created branch '"_s + name + u"'."_s : output);
                      });
    // Switching names the current branch at once.
    return runOne(description, u"git switch --end-of-options \"$2\" 2>&1"_s, {*name}, kLocalTimeoutSeconds,
                  [this, name = *name](const QString& output, int code) {
                      // A failed switch leaves the stored branch as prepare() read it.
                      if (code != 0)
                          return ideGitText(output);
                      // prepare() read the branch before the switch ran, so the stored name would
                      // be the old one until the next command. The mapper captures `this`, so the
                      // object must outlive the task.
                      m_cachedBranch = name;
                      return ideGitText(u"Switched to branch '"_s + name + u"'."_s);
                  });
}

// On failure push and pop give a fixed sentence and drop git's output.
QCoro::Task<IDEGitAnswer> IDEGitIntegration::stash(QString action)
{
    if (action == u"push"_s)
        return runOne(u"stash push"_s, u"git stash push -m WIP 2>&1"_s, {}, kLocalTimeoutSeconds,
                      [](const QString& output, int code) { return ideGitText(code == 0 ? output : u"Nothing to stash."_s); });
    // Git fails both when the stash is empty and when the entry conflicts with the work tree,
    // hence the double wording. After a conflict git keeps the entry.
    if (action == u"pop"_s)
        return runOne(u"stash pop"_s, u"git stash pop 2>&1"_s, {}, kLocalTimeoutSeconds, [](const QString& output, int code) {
            return ideGitText(code == 0 ? output : u"No stash entries or conflict."_s);
        });
    // Listing an empty stash succeeds with no output, so the text decides here and not the status.
    if (action == u"list"_s)
        return runOne(u"stash list"_s, u"git stash list 2>&1"_s, {}, kLocalTimeoutSeconds, [](const QString& output, int) {
            return ideGitText(output.isEmpty() ? u"No stash entries."_s : output);
        });
    return answerNow(ideGitText(u"Unknown stash action '"_s + action + u"'. Use: push, pop, list."_s));
}

// The "--" protects a path that begins with "-". Errors are discarded, so the answer for a failure
// names the path itself.
QCoro::Task<IDEGitAnswer> IDEGitIntegration::blame(QString path)
{
    return runOne(u"blame -- "_s + path, u"git blame -- \"$2\" 2>/dev/null"_s, {path}, kLocalTimeoutSeconds,
                  [path](const QString& output, int code) {
                      return ideGitText(code == 0 ? output : u"No blame data for '"_s + path + u"'."_s);
                  });
}

QCoro::Task<IDEGitAnswer> IDEGitIntegration::listRemotes()
{
    // Having no remotes is a success with empty output for git, so both conditions are needed.
    return runOne(u"remote -v"_s, u"git remote -v 2>&1"_s, {}, kLocalTimeoutSeconds, [](const QString& output, int code) {
        return ideGitText(code != 0 || output.isEmpty() ? u"No remotes configured."_s : output);
    });
}

QCoro::Task<IDEGitAnswer> IDEGitIntegration::addRemote(QString name, QString url)
{
    // The name is checked before the URL, and the first refusal ends the call before anything
    // runs.
    for (const auto& [what, value] : {std::pair{u"remote name"_s, name}, std::pair{u"remote URL"_s, url}}) {
        if (const QString refusal = optionLikeRefusal(what, value); !refusal.isEmpty())
            return answerNow(ideGitError(refusal));
    }
    return runOne(u"remote add "_s + name + u' ' + url, u"git remote add -- \"$2\" \"$3\" 2>&1"_s, {name, url},
                  kLocalTimeoutSeconds, [name](const QString& output, int code) {
                      return ideGitText(code == 0 ? u"Remote '"_s + name + u"' added."_s : output);
                  });
}

// Awaits prepare() itself, because the default branch is known only once the preparation has
// finished; runOne() would need the values beforehand.
QCoro::Task<IDEGitAnswer> IDEGitIntegration::push(QString remote, std::optional<QString> branch, bool setUpstream)
{
    if (const QString refusal = remoteAndBranchRefusal(remote, branch); !refusal.isEmpty())
        co_return ideGitError(refusal);
    // Gives for example "push -u origin main", shown in shadow mode only. Without a branch the
    // name is left out, since it has not been read yet.
    QCoro::Task<Prepared> preparing =
        prepare(u"push "_s + (setUpstream ? u"-u "_s : QString()) + remote + (branch ? u' ' + *branch : QString()));
    const Prepared prepared = co_await preparing;
    if (prepared.refusal)
        co_return *prepared.refusal;
    // Without a branch: the one the preparation has just read.
    QCoro::Task<std::pair<QString, int>> running =
        git(prepared.folder, (setUpstream ? u"git push -u"_s : u"git push"_s) + u" -- \"$2\" \"$3\" 2>&1"_s,
            {remote, branch.value_or(currentBranch())}, kNetworkTimeoutSeconds);
    const auto [output, code] = co_await running;
    // git push writes its report to the error stream, so without 2>&1 a successful push would
    // answer with next to nothing.
    co_return ideGitText(code == 0 ? output : u"Push failed: "_s + output);
}

// As in push(), the default branch is read after the preparation, and the longer-running network
// step has a timeout constant of its own.
QCoro::Task<IDEGitAnswer> IDEGitIntegration::pull(QString remote, std::optional<QString> branch)
{
    if (const QString refusal = remoteAndBranchRefusal(remote, branch); !refusal.isEmpty())
        co_return ideGitError(refusal);
    QCoro::Task<Prepared> preparing = prepare(u"pull "_s + remote + (branch ? u' ' + *branch : QString()));
    const Prepared prepared = co_await preparing;
    if (prepared.refusal)
        co_return *prepared.refusal;
    // A merge, never a rebase, and no editor for its message.
    QCoro::Task<std::pair<QString, int>> running =
        git(prepared.folder, u"git pull --no-rebase --no-edit -- \"$2\" \"$3\" 2>&1"_s,
            {remote, branch.value_or(currentBranch())}, kNetworkTimeoutSeconds);
    const auto [output, code] = co_await running;
    // A merge conflict also ends here: git exits with a nonzero status, its output lists the
    // conflicts, and the unfinished merge stays in the folder.
    co_return ideGitText(code == 0 ? output : u"Pull failed: "_s + output);
}

// Follows the same order as branch(): list, unknown action, missing name, option check, and only
// then a command.
QCoro::Task<IDEGitAnswer> IDEGitIntegration::tag(QString action, std::optional<QString> name,
                                                 std::optional<QString> message)
{
    const QString description = u"tag "_s + action + (name ? u' ' + *name : QString());
    if (action == u"list"_s)
        return runOne(description, u"git tag -l --sort=-creatordate 2>&1"_s, {}, kLocalTimeoutSeconds,
                      [](const QString& output, int) { return ideGitText(output.isEmpty() ? u"No tags."_s : output); });
    if (action != u"create"_s && action != u"delete"_s)
        return answerNow(ideGitText(u"Unknown tag action '"_s + action + u"'. Use: list, create, delete."_s));
    if (!name || name->isEmpty())
        return answerNow(ideGitError(u"Missing tag name."_s));
    if (const QString refusal = optionLikeRefusal(u"tag name"_s, *name); !refusal.isEmpty())
        return answerNow(ideGitError(refusal));
    // The defaults describe a lightweight tag; the two cases below replace the command and the
    // closing sentence together, so they always match.
    QString tail = u"git tag --end-of-options \"$2\" 2>&1"_s;
    QStringList values{*name};
    QString done = u"Created lightweight tag '"_s;
    // Tested before the message, so a message given with "delete" is ignored.
    if (action == u"delete"_s) {
        tail = u"git tag -d --end-of-options \"$2\" 2>&1"_s;
        done = u"Deleted tag '"_s;
    } else if (message && !message->isEmpty()) {
        // The message is appended as $3 so that the name stays $2 in all three commands. Name "v1"
        // with message "First" gives the values {v1, First} and the answer "Created annotated tag
        // 'v1'."; an empty message makes a lightweight tag.
        tail = u"git tag -a -m \"$3\" --end-of-options \"$2\" 2>&1"_s;
        values.append(*message);
        done = u"Created annotated tag '"_s;
    }
    return runOne(description, tail, values, kLocalTimeoutSeconds, [text = done + *name + u"'."_s](const QString& output, int code) {
        return ideGitText(code == 0 ? text : output);
    });
}

// The commit may be any revision git understands; only a leading "-" is refused. After a conflict
// git leaves the cherry-pick in progress, and the answer carries its instructions.
QCoro::Task<IDEGitAnswer> IDEGitIntegration::cherryPick(QString commit)
{
    if (const QString refusal = optionLikeRefusal(u"commit"_s, commit); !refusal.isEmpty())
        return answerNow(ideGitError(refusal));
    return runOne(u"cherry-pick "_s + commit, u"git cherry-pick --end-of-options \"$2\" 2>&1"_s, {commit},
                  kLocalTimeoutSeconds, [](const QString& output, int code) {
                      return ideGitText(code == 0 ? output : u"Cherry-pick failed: "_s + output);
                  });
}

// Only builds the command and runs nothing. Any client name other than "gh" gets the `glab` form,
// so the caller must have settled the client first.
IDEGitCommand IDEGitIntegration::pullRequestCommand(const QString& client, const QString& folder, const QString& title,
                                                    const QString& body, const std::optional<QString>& base, bool draft)
{
    // "--flag=value": a title or body that begins with "-" stays a value.
    IDEGitCommand command;
    // $1 folder, $2 title, $3 body for both clients. A base branch is appended only when given and
    // then is $4, so the script mentions "$4" exactly when it exists.
    command.arguments = {folder, title, body};
    QString line;
    if (client == u"gh"_s) {
        line = u"GH_PROMPT_DISABLED=1 gh pr create --title=\"$2\" --body=\"$3\""_s;
        if (base) {
            command.arguments.append(*base);
            line += u" --base=\"$4\""_s;
        }
    } else {
        line = u"glab mr create --yes --title=\"$2\" --description=\"$3\""_s;
        if (base) {
            command.arguments.append(*base);
            line += u" --target-branch=\"$4\""_s;
        }
    }
    if (draft)
        line += u" --draft"_s;
    // Input from /dev/null makes a prompt that still appears hit end of file instead of waiting
    // until the timeout.
    command.script = u"cd -- \"$1\" || exit 125\n"_s + line + u" </dev/null 2>&1"_s;
    return command;
}

QCoro::Task<IDEGitAnswer> IDEGitIntegration::createPullRequest(QString title, QString body, std::optional<QString> base,
                                                               bool draft)
{
    // Only the base is checked for a leading "-"; title and body are free text.
    if (base) {
        if (const QString refusal = optionLikeRefusal(u"base branch"_s, *base); !refusal.isEmpty())
            co_return ideGitError(refusal);
    }
    QCoro::Task<Prepared> preparing = prepare(u"pull request '"_s + title + u'\'');
    const Prepared prepared = co_await preparing;
    if (prepared.refusal)
        co_return *prepared.refusal;
    // Taken after the await on prepare(), during which the bridge may have gone away.
    QPointer<LinuxBridge> bridge = m_bridge;
    if (!bridge)
        co_return ideGitError(u"The workspace is not available."_s);
    // Prints "gh", "glab" or nothing, and `gh` wins when both are installed. The shell `if` exits
    // with 0 even when neither is found, so a nonzero status means the lookup itself failed.
    QCoro::Task<GuestCommandResult> lookup = bridge->exec(
        u"if command -v gh >/dev/null 2>&1; then echo gh; elif command -v glab >/dev/null 2>&1; then echo glab; fi"_s,
        QStringList(), kLookupTimeoutSeconds);
    const GuestCommandResult found = co_await lookup;
    if (found.exitCode != 0)
        co_return ideGitError(u"The workspace did not answer: "_s + found.output.trimmed());
    const QString client = found.output.trimmed();
    // An empty answer leads here. The branch in the advice is the one prepare() has just read.
    if (client != u"gh"_s && client != u"glab"_s)
        co_return ideGitText(u"Neither `gh` (GitHub CLI) nor `glab` (GitLab CLI) is installed.\n"
                             "To create a PR manually:\n1. Push: git push -u origin "_s
                             + currentBranch()
                             + u"\n2. Visit the repository on GitHub/GitLab to open the PR.\n\n"
                               "To install gh: apt install gh (the Packages app can install it)."_s);
    const IDEGitCommand command = pullRequestCommand(client, prepared.folder, title, body, base, draft);
    // The guarded pointer becomes null if the bridge was destroyed during the lookup, so it is
    // tested again before use.
    if (!bridge)
        co_return ideGitError(u"The workspace is not available."_s);
    // Goes to the bridge directly, not through git(): the built script brings its own `cd` and its
    // arguments already start with the folder.
    QCoro::Task<GuestCommandResult> creating = bridge->exec(command.script, command.arguments, kPullRequestTimeoutSeconds);
    const GuestCommandResult result = co_await creating;
    const QString output = result.output.trimmed();
    if (result.exitCode == 0)
        co_return ideGitText(output);
    // Uses each client's own term, so the text begins "gh pr create failed: " or "glab mr create
    // failed: ".
    co_return ideGitText(client + (client == u"gh"_s ? u" pr create failed: "_s : u" mr create failed: "_s) + output);
}
