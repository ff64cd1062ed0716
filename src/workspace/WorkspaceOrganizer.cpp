/*
 * Files text, bytes and loose files into per-kind folders of the guest workspace by sending small
 * shell commands, writes and uploads over the Linux bridge. A staging call turns kind and settings
 * into a folder path, makes that folder, sanitizes the name, settles on a target path and only
 * then writes; organize follows the same naming rules but has the guest claim the name and move
 * the file in one command. The workspace root is worked out again from the settings whenever a
 * path is built, while the set of folders already made is shared by the calls and lives as long as
 * the object. Every guest call suspends the coroutine, and the bridge may be destroyed in the
 * meantime, so it is looked up or tested again after waiting.
 */
#include "workspace/WorkspaceOrganizer.h"
#include "core/FileNames.h"

#include <QSet>

#include "core/JsonDecoding.h"
#include "core/JsonFile.h"
#include "vm/bridge/GuestPath.h"
#include "vm/bridge/GuestScript.h"
#include "core/Logging.h"
#include "core/PrivateTemporaryDirectory.h"
#include "core/RedactedPreview.h"
#include "core/UuidText.h"
#include "settings/TovimbleSettingsStore.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/bridge/LinuxBridgeError.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QUuid>

#include <exception>

using namespace Qt::StringLiterals;

namespace {

// Separator_Space covers the plain space and also such characters as U+00A0 and U+3000. The tab is
// a control character in Unicode, so it needs its own test. Line breaks do not count here, unlike
// in QString::trimmed().
bool isSpaceOrTab(QChar c)
{
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

// Narrows a half-open range from both ends: "  a b" plus a tab gives begin 2 and end 5, hence "a
// b". A line break at the end of a workspace root therefore survives, and rootProblem refuses it
// as a control character.
QString trimmedOfSpacesAndTabs(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isSpaceOrTab(text[begin]))
        ++begin;
    // The bound on begin ends this loop at once for a text of blanks only, where the first loop
    // has already reached the end; the result is then empty.
    while (end > begin && isSpaceOrTab(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

const std::initializer_list<WorkspaceKind> kAllKinds{WorkspaceKind::chat,     WorkspaceKind::chart,
                                                     WorkspaceKind::code,     WorkspaceKind::document,
                                                     WorkspaceKind::image,    WorkspaceKind::export_};

// Tells whether a path is the folder itself or lies below it, by text alone; both should already
// be resolved.
bool isInside(const QString& path, const QString& folder)
{
    // Comparing with the slash added keeps siblings apart: "/root/Workspace2" is not inside
    // "/root/Workspace". A folder that already ends in a slash, such as "/", gets no second one.
    return path == folder || path.startsWith(folder.endsWith(u'/') ? folder : folder + u'/');
}

// Claims the first free path among "$1/$2$3", "$1/$2 1$3", … (created
// empty, for the write that follows to fill); status 2 when none of the
// first 9999 is free.
constexpr char kFreeNameScript[] = R"(claim "$1" "$2" "$3")";

// Moves "$1" into the folder "$2" as "$3$4", or "$3 1$4", "$3 2$4"… when
// taken: the name is claimed first, so nothing is moved over another
// file; prints the path it took.
constexpr char kMoveWithoutOverwriteScript[] = R"(mkdir -p -- "$2" || exit 1
p=$(claim "$2" "$3" "$4") || { echo "no free name for $3$4"; exit 1; }
if ! err=$(mv -f -T -- "$1" "$p" 2>&1); then
  rm -f -- "$p"; printf '%s
' "${err:-the file could not be moved}"; exit 1
fi
printf '%s' "$p")";

} // namespace

// Builds the report line by line, with an empty line before each section; a section without
// entries is left out whole.
QString WorkspaceOrganizeSummary::text() const
{
    QStringList lines;
    // Every file ends up in one of the three lists, so their sum is the number considered: 3
    // moves, 1 skipped and 1 error read "Organized 3 file(s) out of 5 considered."
    lines.append(u"Organized "_s + QString::number(moves.size()) + u" file(s) out of "_s
                 + QString::number(moves.size() + skipped.size() + errors.size()) + u" considered."_s);
    if (!moves.isEmpty()) {
        lines.append(QString());
        lines.append(u"Moved:"_s);
        for (qsizetype i = 0; i < std::min<qsizetype>(moves.size(), 30); ++i) {
            const Move& move = moves.at(i);
            lines.append(u"  \u2022 "_s + move.from + u" \u2192 "_s + move.to + u"  ["_s + move.kind + u"]"_s);
        }
        // With 35 moves, 30 are listed and this line says "and 5 more". The error list below is
        // cut at 10 without such a line.
        if (moves.size() > 30)
            lines.append(u"  \u2026 and "_s + QString::number(moves.size() - 30) + u" more"_s);
    }
    if (!errors.isEmpty()) {
        lines.append(QString());
        lines.append(u"Errors:"_s);
        for (qsizetype i = 0; i < std::min<qsizetype>(errors.size(), 10); ++i)
            lines.append(u"  \u2022 "_s + errors.at(i));
    }
    return lines.join(u'\n');
}

// Unlike text(), this keeps the full lists, including the skipped paths. The key names must stay
// the same as those fromJson reads.
QJsonObject WorkspaceOrganizeSummary::toJson() const
{
    QJsonArray moveArray;
    for (const Move& move : moves)
        moveArray.append(QJsonObject{{u"from"_s, move.from}, {u"to"_s, move.to}, {u"kind"_s, move.kind}});
    return {{u"moves"_s, moveArray},
            {u"skipped"_s, QJsonArray::fromStringList(skipped)},
            {u"errors"_s, QJsonArray::fromStringList(errors)}};
}

WorkspaceOrganizeSummary WorkspaceOrganizeSummary::fromJson(const QJsonObject& object)
{
    JsonObjectReader reader(object);
    WorkspaceOrganizeSummary summary;
    for (const QJsonValue& value : reader.array("moves"_L1)) {
        JsonObjectReader move(value);
        summary.moves.append({move.string("from"_L1), move.string("to"_L1), move.string("kind"_L1)});
    }
    summary.skipped = reader.stringList("skipped"_L1);
    summary.errors = reader.stringList("errors"_L1);
    return summary;
}

// The switch has no default, so a compiler that checks enum switches can point out a kind added
// without a name here. The enumerator is spelled export_ because export is a C++ keyword.
QString toString(WorkspaceKind kind)
{
    switch (kind) {
    case WorkspaceKind::chat: return QStringLiteral("chat");
    case WorkspaceKind::chart: return QStringLiteral("chart");
    case WorkspaceKind::code: return QStringLiteral("code");
    case WorkspaceKind::document: return QStringLiteral("document");
    case WorkspaceKind::image: return QStringLiteral("image");
    case WorkspaceKind::export_: return QStringLiteral("export");
    }
    // Reached only by a value outside the enumerators, for example one cast from an integer; it
    // gives an empty string.
    return {};
}

// Decides by extension alone and never looks at the file's content, so a path that does not exist
// can be classified too.
WorkspaceKind classifyWorkspaceKind(const QString& path)
{
    static const QSet<QString> code{
        u"swift"_s, u"py"_s,   u"js"_s,    u"ts"_s,   u"jsx"_s,  u"tsx"_s,   u"c"_s,     u"h"_s,    u"cpp"_s,
        u"hpp"_s,   u"cc"_s,   u"m"_s,     u"mm"_s,   u"java"_s, u"kt"_s,    u"go"_s,    u"rs"_s,   u"rb"_s,
        u"php"_s,   u"cs"_s,   u"sh"_s,    u"bash"_s, u"zsh"_s,  u"fish"_s,  u"pl"_s,    u"lua"_s,  u"r"_s,
        u"scala"_s, u"hs"_s,   u"ex"_s,    u"exs"_s,  u"erl"_s,  u"clj"_s,   u"dart"_s,  u"vue"_s,  u"svelte"_s,
        u"html"_s,  u"css"_s,  u"scss"_s,  u"sass"_s, u"less"_s, u"json"_s,  u"yaml"_s,  u"yml"_s,  u"toml"_s,
        u"xml"_s,   u"sql"_s,  u"gradle"_s, u"cmake"_s,
    };
    static const QSet<QString> document{u"md"_s,  u"markdown"_s, u"txt"_s, u"rtf"_s, u"pdf"_s,
                                        u"doc"_s, u"docx"_s,     u"odt"_s, u"pages"_s, u"csv"_s,
                                        u"tsv"_s, u"log"_s,      u"tex"_s, u"rst"_s};
    static const QSet<QString> image{u"png"_s, u"jpg"_s, u"jpeg"_s, u"gif"_s, u"webp"_s, u"bmp"_s,
                                     u"heic"_s, u"tiff"_s, u"tif"_s, u"svg"_s, u"ico"_s, u"avif"_s};
    // The sets hold lower-case extensions without a dot, and the lookup is exact, so new entries
    // must be written the same way.
    const QString extension = FileNames::extensionOf(path);
    if (extension == u"chatmd")
        return WorkspaceKind::chat;
    if (code.contains(extension))
        return WorkspaceKind::code;
    if (image.contains(extension))
        return WorkspaceKind::image;
    // No extension leads to chart or export: files get those kinds only when a caller of stageText
    // or stageData names them.
    return WorkspaceKind::document;
}

// These names are path components on the guest and also the "kind" recorded for each move.
// Changing one leaves files stored earlier in a folder that nothing here points to any more.
QString folderName(WorkspaceKind kind)
{
    switch (kind) {
    case WorkspaceKind::chat: return QStringLiteral("Chats");
    case WorkspaceKind::chart: return QStringLiteral("Charts");
    case WorkspaceKind::code: return QStringLiteral("Code");
    case WorkspaceKind::document: return QStringLiteral("Documents");
    case WorkspaceKind::image: return QStringLiteral("Images");
    case WorkspaceKind::export_: return QStringLiteral("Exports");
    }
    return {};
}

// Both pointers are kept as QPointer, so they read as null once the object they point to is
// destroyed; the methods rely on that for their checks.
WorkspaceOrganizer::WorkspaceOrganizer(LinuxBridge* bridge, TovimbleSettingsStore* settingsStore)
    : m_bridge(bridge), m_settingsStore(settingsStore)
{
}

WorkspaceOrganizer::~WorkspaceOrganizer() = default;

// Falls back to the default root in three cases: no settings object, a blank setting, or one that
// rootProblem refuses. The refusal is logged each time a path is built, since nothing is cached.
QString WorkspaceOrganizer::workspaceRoot() const
{
    const QString root = m_settingsStore ? trimmedOfSpacesAndTabs(m_settingsStore->settings().workspaceRoot) : QString();
    if (root.isEmpty())
        return QString::fromLatin1(kDefaultRoot);
    if (const QString problem = rootProblem(root); !problem.isEmpty()) {
        qCWarning(lcVm).noquote() << "WorkspaceOrganizer: workspace root refused —" << problem;
        return QString::fromLatin1(kDefaultRoot);
    }
    return root;
}

// Checks run from cheapest to most specific and the first failure is reported. Callers can show
// the text as it is, since it is a full sentence.
QString WorkspaceOrganizer::rootProblem(const QString& root)
{
    if (!root.startsWith(u'/'))
        return u"the workspace root must be an absolute path (beginning with \"/\")."_s;
    for (QChar c : root) {
        if (c == u'\'' || c.category() == QChar::Other_Control)
            return u"the workspace root may not contain a quote or a control character."_s;
    }
    // Trailing slashes go before the location check, so "/root/" is judged exactly as "/root". The
    // loop stops at one character to leave "/" intact.
    QString trimmed = root;
    while (trimmed.size() > 1 && trimmed.endsWith(u'/'))
        trimmed.chop(1);
    // Dot components are looked for in the text as given, before GuestPath::resolve sees it, so
    // "/root/../etc" is refused for its ".." whatever it would resolve to.
    for (const QString& component : trimmed.split(u'/', Qt::SkipEmptyParts)) {
        if (component == u"." || component == u"..")
            return u"the workspace root may not contain \".\" or \"..\"."_s;
    }
    if (!GuestPath::isChangeable(GuestPath::resolve(trimmed)))
        return u"the workspace root must lie inside /root, /mnt/workspace or /tmp."_s;
    return {};
}

// Neither staging nor organize consults this; acting on the answer is up to the caller. Without
// settings it is false.
bool WorkspaceOrganizer::autoOrganizeEnabled() const
{
    return m_settingsStore && m_settingsStore->settings().autoOrganizeEnabled;
}

QString WorkspaceOrganizer::folderPath(WorkspaceKind kind) const
{
    return workspaceRoot() + QLatin1Char('/') + folderName(kind);
}

// Makes any text usable as a single path component. The order matters: slashes are replaced first,
// then the ends trimmed, then the leading dot tested, so " .env" becomes ".env" and then "_.env".
QString WorkspaceOrganizer::sanitizedFileName(const QString& name)
{
    QString cleaned = name;
    cleaned.replace(QLatin1Char('/'), QLatin1Char('_')).replace(QLatin1Char('\\'), QLatin1Char('_'));
    cleaned = trimmedOfSpacesAndTabs(cleaned);
    if (cleaned.isEmpty())
        return QStringLiteral("untitled");
    // "../x" has become ".._x" by now and ends as "_.._x", and a bare ".." ends as "_..", so the
    // result never steps out of its folder. The exception is a prefix test, so ".jsonl" also keeps
    // its dot.
    if (cleaned.startsWith(QLatin1Char('.')) && !cleaned.startsWith(QLatin1String(".json")))
        cleaned.prepend(QLatin1Char('_'));
    return cleaned;
}

// Turns a missing bridge into an exception for the staging calls. The reference holds only until
// the next suspension, so callers ask again after each co_await instead of keeping it.
LinuxBridge& WorkspaceOrganizer::bridge() const
{
    if (!m_bridge)
        throw LinuxBridgeError(LinuxBridgeError::Code::vmNotReady, QStringLiteral("the workspace has no Linux bridge"));
    return *m_bridge;
}

QCoro::Task<void> WorkspaceOrganizer::ensureFolder(QString path)
{
    if (m_ensuredDirectories.contains(path))
        co_return;
    // Asked for before the path is recorded: when there is no bridge this throws, and the folder
    // is not remembered as made.
    LinuxBridge& guest = bridge();
    // Recorded before the wait, so a second call for the same folder during the suspension does
    // not send another mkdir.
    m_ensuredDirectories.insert(path);
    const QStringList arguments{path};
    // The path travels as an argument and not inside the script text, so spaces in it need no
    // quoting; "--" keeps a leading dash from being read as an option.
    auto task = guest.exec(QStringLiteral("mkdir -p -- \"$@\""), arguments, 5);
    co_await task;
}

// Unlike ensureFolder, this asks for all six folders at once, whether remembered or not, and does
// nothing without a bridge instead of throwing.
QCoro::Task<void> WorkspaceOrganizer::ensureDirectories()
{
    QPointer<LinuxBridge> guest = m_bridge;
    if (!guest)
        co_return;
    QStringList folders;
    for (WorkspaceKind kind : {WorkspaceKind::chat, WorkspaceKind::chart, WorkspaceKind::code, WorkspaceKind::document,
                               WorkspaceKind::image, WorkspaceKind::export_})
        folders.append(folderPath(kind));
    const GuestCommandResult result = co_await guest->exec(QStringLiteral("mkdir -p -- \"$@\""), folders, 10);
    // On failure nothing is remembered, so a later ensureFolder still tries each folder by itself.
    if (result.exitCode != 0) {
        qCWarning(lcVm).noquote() << "WorkspaceOrganizer: could not make the workspace folders —" << RedactedPreview::left(result.output, 200);
        co_return;
    }
    for (const QString& folder : std::as_const(folders))
        m_ensuredDirectories.insert(folder);
}

// Settles the path a write will go to. In replace mode that is plain text work without a guest
// call; in keepBoth mode the guest creates the chosen file empty, which reserves the name, and the
// caller must fill it or remove it.
QCoro::Task<QString> WorkspaceOrganizer::freePath(QString folder, QString name, StageMode mode)
{
    const QString proposed = folder + QLatin1Char('/') + name;
    if (mode == StageMode::replace)
        co_return proposed;
    const auto [stem, extension] = FileNames::split(name);
    const QStringList arguments{folder, stem, extension};
    auto finding = bridge().exec(GuestScript::withClaim(QString::fromLatin1(kFreeNameScript)), arguments, 10);
    const GuestCommandResult result = co_await finding;
    // Shadow mode answers without running anything: the write it precedes
    // is not made either.
    if (result.exitCode == 0 && result.output.startsWith(u"[SHADOW]"))
        co_return proposed;
    // Only the script's own exit 2 means every name was taken; anything else
    // (a guest not ready, a broken channel) is said as it is.
    if (result.exitCode == 2)
        throw WorkspaceOrganizerError(WorkspaceOrganizerError::Code::noFreeName,
                                      u"Could not stage file: no free name for "_s + name + u" in "_s + folder);
    // The output is about to be used as the path to write to, so exit 0 is not enough: it has to
    // be one line and lie in the requested folder. Stray text from the guest is thus reported as
    // an error and not taken for a path.
    if (result.exitCode != 0 || !result.output.startsWith(folder + QLatin1Char('/')) || result.output.contains(u'\n')) {
        throw WorkspaceOrganizerError(WorkspaceOrganizerError::Code::stageFailed,
                                      u"Could not stage file "_s + name + u" in "_s + folder
                                          + (result.output.isEmpty() ? QString() : u": "_s + RedactedPreview::left(result.output, 200)));
    }
    co_return result.output;
}

// Shared by stageText and stageChatJSON. The order is folder, then name, then content, because a
// name can only be claimed in a folder that exists.
QCoro::Task<QString> WorkspaceOrganizer::writeText(QString folder, QString fileName, QString text, StageMode mode)
{
    auto ensured = ensureFolder(folder);
    co_await ensured;
    auto finding = freePath(folder, sanitizedFileName(fileName), mode);
    const QString target = co_await finding;
    // C++ forbids co_await inside a catch handler, and the cleanup has to wait for the guest. The
    // exception is therefore stored, the handler left, the cleanup done and the exception thrown
    // again.
    std::exception_ptr failure;
    try {
        auto write = bridge().writeFile(target, std::move(text));
        co_await write;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The claimed name is not left behind empty.
        if (mode != StageMode::replace) {
            auto removing = bridge().exec(u"rm -f -- \"$1\""_s, QStringList{target}, 10);
            co_await removing;
        }
        std::rethrow_exception(failure);
    }
    co_return target;
}

// Not a coroutine itself: the folder is worked out at the moment of the call, and the strings are
// moved into writeText, whose task is handed back.
QCoro::Task<QString> WorkspaceOrganizer::stageText(WorkspaceKind kind, QString fileName, QString text, StageMode mode)
{
    return writeText(folderPath(kind), std::move(fileName), std::move(text), mode);
}

// Works like writeText, but bytes go through a host file: they are written to a private folder,
// uploaded to the target and the host file deleted, whether or not the upload succeeded.
QCoro::Task<QString> WorkspaceOrganizer::stageData(WorkspaceKind kind, QString fileName, QByteArray data, StageMode mode)
{
    const QString folder = folderPath(kind);
    auto ensured = ensureFolder(folder);
    co_await ensured;
    const QString name = sanitizedFileName(fileName);
    auto finding = freePath(folder, name, mode);
    const QString target = co_await finding;
    // A folder only this user can read, not the shared temporary one.
    QString error;
    const std::optional<QString> temporaryFolder = privateTemporaryDirectory(&error);
    if (!temporaryFolder) {
        throw WorkspaceOrganizerError(WorkspaceOrganizerError::Code::stageFailed,
                                      QStringLiteral("Could not stage file: ") + error);
    }
    // The random UUID keeps two uploads of the same name from sharing a host file. The sanitized
    // name holds no slash, so the file stays directly in the private folder.
    const QString temporary =
        QDir(*temporaryFolder).filePath(QStringLiteral("ws_") + uuidText(QUuid::createUuid()) + QLatin1Char('_') + name);
    if (!writeFileAtomically(temporary, data, &error)) {
        throw WorkspaceOrganizerError(WorkspaceOrganizerError::Code::stageFailed,
                                      QStringLiteral("Could not stage file: ") + error);
    }
    std::exception_ptr failure;
    try {
        auto upload = bridge().uploadFile(temporary, target);
        co_await upload;
    } catch (...) {
        failure = std::current_exception();
    }
    // Placed after the handler and before the rethrow, so it runs on success and on failure alike.
    QFile::remove(temporary);
    if (failure) {
        // The claimed name is not left behind empty.
        if (mode != StageMode::replace) {
            auto removing = bridge().exec(u"rm -f -- \"$1\""_s, QStringList{target}, 10);
            co_await removing;
        }
        std::rethrow_exception(failure);
    }
    co_return target;
}

// Only the file name is sanitized; the ".json" folder is added to the path here and so keeps its
// dot. Replace mode means that no name is claimed and that a failed write deletes nothing.
QCoro::Task<QString> WorkspaceOrganizer::stageChatJSON(QString fileName, QString text)
{
    return writeText(folderPath(WorkspaceKind::chat) + QStringLiteral("/.json"), std::move(fileName), std::move(text),
                     StageMode::replace);
}

// Kind, folder and name are worked out before the try block because the fallback answer needs
// them. A missing bridge, a refused command and a lack of free names all end in that same
// fallback.
QCoro::Task<std::pair<WorkspaceKind, QString>> WorkspaceOrganizer::destinationPath(QString fileName)
{
    const WorkspaceKind kind = classifyWorkspaceKind(fileName);
    const QString folder = folderPath(kind);
    const QString name = sanitizedFileName(fileName);
    try {
        auto ensured = ensureFolder(folder);
        co_await ensured;
        auto finding = freePath(folder, name, StageMode::keepBoth);
        QString path = co_await finding;
        co_return std::pair{kind, std::move(path)};
    } catch (const std::exception&) {
        co_return std::pair{kind, folder + QLatin1Char('/') + name};
    }
}

// Asks about all paths in one guest command and matches the answers by position. For three paths
// answered here, gone and unknown, the result holds true for the first, false for the second and
// no entry for the third.
QCoro::Task<QHash<QString, bool>> WorkspaceOrganizer::presentFiles(QStringList paths)
{
    QHash<QString, bool> present;
    QPointer<LinuxBridge> guest = m_bridge;
    if (!guest || paths.isEmpty())
        co_return present;
    // One line per path; "unknown" where even its folder is missing (a
    // folder not mounted yet says nothing of what it holds).
    static const QString script = u"for p do\n"
                                  u"  if [ -e \"$p\" ] || [ -L \"$p\" ]; then echo here\n"
                                  u"  elif [ -d \"$(dirname -- \"$p\")\" ]; then echo gone\n"
                                  u"  else echo unknown; fi\n"
                                  u"done"_s;
    // The guest is asked about resolved paths, but the result is keyed by the paths as the caller
    // gave them, so the two lists must keep the same order and length.
    QStringList resolved;
    for (const QString& path : std::as_const(paths))
        resolved.append(guest->resolvePath(path));
    auto checking = guest->exec(script, resolved, 30);
    const GuestCommandResult result = co_await checking;
    const QStringList lines = result.output.split(u'\n', Qt::SkipEmptyParts);
    // Shadow mode, or a guest that stopped: nothing is known.
    if (result.exitCode != 0 || lines.size() != paths.size())
        co_return present;
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const QString line = lines.at(i).trimmed();
        if (line == u"here"_s || line == u"gone"_s)
            present.insert(paths.at(i), line == u"here"_s);
        else if (line != u"unknown"_s)
            co_return QHash<QString, bool>();
    }
    co_return present;
}

// By shell default a pipeline's exit status is that of its last command, here wc, so a folder that
// find cannot read counts as 0 and not as a failure. Output that is no number, such as a shadow
// mode reply, gives 0 too.
QCoro::Task<int> WorkspaceOrganizer::fileCount(QString folder)
{
    QPointer<LinuxBridge> guest = m_bridge;
    if (!guest)
        co_return 0;
    const QStringList arguments{folder};
    auto counting = guest->exec(u"find \"$1\" -maxdepth 1 -type f 2>/dev/null | wc -l"_s, arguments, 5);
    const GuestCommandResult result = co_await counting;
    bool ok = false;
    const int count = result.output.trimmed().toInt(&ok);
    co_return ok && result.exitCode == 0 && count >= 0 ? count : 0;
}

// Checks the text first and the resolved location second. The home directory and the workspace
// root are accepted themselves, since isInside also holds for equal paths.
QString WorkspaceOrganizer::organizeProblem(const QString& folder) const
{
    const QString refused = u"Refused to organize "_s + folder
                            + u": only the workspace root, /root and the folders under them can be organized."_s;
    if (!folder.startsWith(u'/'))
        return refused;
    for (const QString& component : folder.split(u'/', Qt::SkipEmptyParts)) {
        if (component == u"." || component == u"..")
            return refused;
    }
    const QString resolved = GuestPath::resolve(folder);
    if (isInside(resolved, QString::fromLatin1(GuestPath::kHomeDirectory)) || isInside(resolved, workspaceRoot()))
        return {};
    return refused;
}

// Runs in stages: check the folder, make the kind folders, list the loose files, then move them
// one at a time. A failed stage before the moves ends the sweep with one error; a failed move is
// noted and the next file is tried.
QCoro::Task<WorkspaceOrganizeSummary> WorkspaceOrganizer::organize(QString folder)
{
    WorkspaceOrganizeSummary summary;
    if (const QString problem = organizeProblem(folder); !problem.isEmpty()) {
        summary.errors.append(problem);
        co_return summary;
    }
    QPointer<LinuxBridge> guest = m_bridge;
    if (!guest) {
        summary.errors.append(u"Could not scan "_s + folder + u": the workspace has no Linux bridge"_s);
        co_return summary;
    }
    auto ensuring = ensureDirectories();
    co_await ensuring;
    // The bridge can be destroyed while the folders are being made; the QPointer then reads null
    // and must be tested before it is used.
    if (!guest) {
        summary.errors.append(u"Could not scan "_s + folder + u": the workspace is gone"_s);
        co_return summary;
    }
    const QStringList listArguments{GuestPath::resolve(folder)};
    auto listing = guest->exec(u"find \"$1\" -maxdepth 1 -type f -not -name '.*' 2>/dev/null"_s, listArguments, 15);
    const GuestCommandResult listed = co_await listing;
    if (listed.exitCode != 0) {
        summary.errors.append(u"Could not scan "_s + folder + u": "_s + listed.output);
        co_return summary;
    }
    // This reply is a message and not a listing, and reading it as file names would start moves of
    // files that do not exist. The summary stays empty.
    if (listed.output.startsWith(u"[SHADOW]"))
        co_return summary;
    QStringList candidates;
    for (const QString& line : listed.output.split(u'\n')) {
        const QString path = trimmedOfSpacesAndTabs(line);
        if (!path.isEmpty())
            candidates.append(path);
    }
    for (const QString& path : std::as_const(candidates)) {
        const QString root = workspaceRoot();
        // Files already under the root are left where they are: with the default root,
        // "/root/a.py" goes on to be moved while "/root/Workspace/a.py" is skipped.
        if (isInside(path, root)) {
            summary.skipped.append(path);
            continue;
        }
        const QString name = path.mid(path.lastIndexOf(u'/') + 1);
        // Without this, sanitizedFileName would give a hidden file a visible name on the way,
        // turning ".env" into "_.env".
        if (name.startsWith(u'.')) {
            summary.skipped.append(path);
            continue;
        }
        const WorkspaceKind kind = classifyWorkspaceKind(path);
        const QString target = folderPath(kind);
        // The name is sanitized before it is split, so a file can change its name as it moves:
        // "a\b.txt" arrives as "a_b.txt".
        const auto [stem, extension] = FileNames::split(sanitizedFileName(name));
        if (!guest) {
            summary.errors.append(u"Could not move "_s + path + u": the workspace is gone"_s);
            continue;
        }
        // The free name is found and taken in one guest command, so nothing
        // is moved over an existing file, nor when the guest cannot answer.
        const QStringList arguments{path, target, stem, extension};
        auto moving = guest->exec(GuestScript::withClaim(QString::fromLatin1(kMoveWithoutOverwriteScript)), arguments, 15);
        const GuestCommandResult moved = co_await moving;
        // The script prints the path it took, which can carry a number when the plain name was in
        // use, so the summary records that output and not the name asked for.
        if (moved.exitCode == 0 && moved.output.startsWith(target + u'/')) {
            summary.moves.append({path, moved.output, folderName(kind)});
        } else {
            // The script's own message explains the failure when there is one; the fixed phrase
            // keeps the error line from ending in nothing.
            const QString why = moved.output.trimmed();
            summary.errors.append(u"Could not move "_s + path + u": "_s
                                  + (why.isEmpty() ? u"the workspace did not answer"_s : why));
        }
    }
    guest->treeCache().invalidate(GuestPath::resolve(folder));
    co_return summary;
}
