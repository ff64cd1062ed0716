#include "workspace/WorkspaceOrganizer.h"

#include <QSet>

#include "core/JsonFile.h"
#include "core/Logging.h"
#include "core/PrivateTemporaryDirectory.h"
#include "core/UuidText.h"
#include "settings/TovimbleSettingsStore.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/bridge/LinuxBridgeError.h"

#include <QDir>
#include <QFile>
#include <QUuid>

using namespace Qt::StringLiterals;

namespace {

bool isSpaceOrTab(QChar c)
{
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

QString trimmedOfSpacesAndTabs(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isSpaceOrTab(text[begin]))
        ++begin;
    while (end > begin && isSpaceOrTab(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

} // namespace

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
    return {};
}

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
    QString name = path;
    while (name.endsWith(u'/'))
        name.chop(1);
    name = name.mid(name.lastIndexOf(u'/') + 1);
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString extension = dot < 0 ? QString() : name.mid(dot + 1).toLower();
    if (extension == u"chatmd")
        return WorkspaceKind::chat;
    if (code.contains(extension))
        return WorkspaceKind::code;
    if (image.contains(extension))
        return WorkspaceKind::image;
    return WorkspaceKind::document;
}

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

WorkspaceOrganizer::WorkspaceOrganizer(LinuxBridge* bridge, TovimbleSettingsStore* settingsStore)
    : m_bridge(bridge), m_settingsStore(settingsStore)
{
}

WorkspaceOrganizer::~WorkspaceOrganizer() = default;

QString WorkspaceOrganizer::workspaceRoot() const
{
    const QString root = m_settingsStore ? trimmedOfSpacesAndTabs(m_settingsStore->settings().workspaceRoot) : QString();
    return root.isEmpty() ? QStringLiteral("/root/Workspace") : root;
}

QString WorkspaceOrganizer::folderPath(WorkspaceKind kind) const
{
    return workspaceRoot() + QLatin1Char('/') + folderName(kind);
}

QString WorkspaceOrganizer::sanitizedFileName(const QString& name)
{
    QString cleaned = name;
    cleaned.replace(QLatin1Char('/'), QLatin1Char('_')).replace(QLatin1Char('\\'), QLatin1Char('_'));
    cleaned = trimmedOfSpacesAndTabs(cleaned);
    if (cleaned.isEmpty())
        return QStringLiteral("untitled");
    if (cleaned.startsWith(QLatin1Char('.')) && !cleaned.startsWith(QLatin1String(".json")))
        cleaned.prepend(QLatin1Char('_'));
    return cleaned;
}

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
    LinuxBridge& guest = bridge();
    m_ensuredDirectories.insert(path);
    const QStringList arguments{path};
    auto task = guest.exec(QStringLiteral("mkdir -p -- \"$@\""), arguments, 5);
    co_await task;
}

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
    if (result.exitCode != 0) {
        qCWarning(lcVm).noquote() << "WorkspaceOrganizer: could not make the workspace folders —" << result.output.left(200);
        co_return;
    }
    for (const QString& folder : std::as_const(folders))
        m_ensuredDirectories.insert(folder);
}

QCoro::Task<QString> WorkspaceOrganizer::writeText(QString folder, QString fileName, QString text)
{
    auto ensured = ensureFolder(folder);
    co_await ensured;
    const QString target = folder + QLatin1Char('/') + sanitizedFileName(fileName);
    auto write = bridge().writeFile(target, std::move(text));
    co_await write;
    co_return target;
}

QCoro::Task<QString> WorkspaceOrganizer::stageText(WorkspaceKind kind, QString fileName, QString text)
{
    return writeText(folderPath(kind), std::move(fileName), std::move(text));
}

QCoro::Task<QString> WorkspaceOrganizer::stageData(WorkspaceKind kind, QString fileName, QByteArray data)
{
    const QString folder = folderPath(kind);
    auto ensured = ensureFolder(folder);
    co_await ensured;
    const QString name = sanitizedFileName(fileName);
    const QString target = folder + QLatin1Char('/') + name;
    // A folder only this user can read, not the shared temporary one.
    QString error;
    const std::optional<QString> temporaryFolder = privateTemporaryDirectory(&error);
    if (!temporaryFolder) {
        throw WorkspaceOrganizerError(WorkspaceOrganizerError::Code::stageFailed,
                                      QStringLiteral("Could not stage file: ") + error);
    }
    const QString temporary =
        QDir(*temporaryFolder).filePath(QStringLiteral("ws_") + uuidText(QUuid::createUuid()) + QLatin1Char('_') + name);
    if (!writeFileAtomically(temporary, data, &error)) {
        throw WorkspaceOrganizerError(WorkspaceOrganizerError::Code::stageFailed,
                                      QStringLiteral("Could not stage file: ") + error);
    }
    try {
        auto upload = bridge().uploadFile(temporary, target);
        co_await upload;
    } catch (...) {
        QFile::remove(temporary);
        throw;
    }
    QFile::remove(temporary);
    co_return target;
}

QCoro::Task<QString> WorkspaceOrganizer::stageChatJSON(QString fileName, QString text)
{
    return writeText(folderPath(WorkspaceKind::chat) + QStringLiteral("/.json"), std::move(fileName), std::move(text));
}
