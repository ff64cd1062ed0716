/*
 * Keeps a folder tree on the host and lets callers write, import and list files in it without
 * leaving its root. Relative paths for writes and imports go through resolve(), which refuses bad
 * ones by throwing; both callers run it a second time after making folders, before any content is
 * stored. writeData() replaces a file in one step, while importFile() copies into a temporary file
 * and then gives it the first free name. Listing works on absolute folders and turns the results
 * back into root-relative paths. The lock is not recursive, so public methods that take it must
 * not call one another.
 */
#include "workspace/VMFileSystem.h"
#include "core/FileNames.h"

#include "core/AppSupportDirectory.h"
#include "core/JsonFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <unistd.h>

#include <algorithm>

using namespace Qt::StringLiterals;

VMFileSystemError VMFileSystemError::pathEscapesSandbox(const QString& path)
{
    return VMFileSystemError(Code::pathEscapesSandbox, u"Path '"_s + path + u"' escapes sandbox."_s);
}
VMFileSystemError VMFileSystemError::fileNotFound(const QString& path)
{
    return VMFileSystemError(Code::fileNotFound, u"Not found: '"_s + path + u"'."_s);
}
VMFileSystemError VMFileSystemError::invalidPath(const QString& path)
{
    return VMFileSystemError(Code::invalidPath, u"Invalid path: '"_s + path + u"'."_s);
}
VMFileSystemError VMFileSystemError::fileTooLarge()
{
    return VMFileSystemError(Code::fileTooLarge, u"File exceeds size limit."_s);
}

// The root is stored absolute and cleaned, so it has no trailing slash unless it is "/" itself.
// The prefix tests in relativePath() and resolve() add their own slash and rely on this.
VMFileSystem::VMFileSystem(std::optional<QString> root, qint64 maxFileSize)
    : m_root(QDir::cleanPath(root ? QDir(*root).absolutePath() : appSupportDirectory(u"v2/VMFiles"_s))),
      m_maxFileSize(maxFileSize)
{
    QDir folder(m_root);
    folder.mkpath(u"."_s);
    for (const char* name : {"documents", "code", "downloads", "scratch", "inbox", "outbox", "images"})
        folder.mkpath(QString::fromLatin1(name));
}

QString VMFileSystem::relativePath(const QString& path) const
{
    // The root's prefix only, never a repeat of its text further on.
    if (m_root == u"/")
        return path.startsWith(u'/') ? path.mid(1) : path;
    // The added slash makes this a test for whole names: with the root "/data/VMFiles",
    // "/data/VMFiles/code/a.py" gives "code/a.py", but "/data/VMFiles2/a.py" comes back unchanged.
    if (path.startsWith(m_root + u'/'))
        return path.mid(m_root.size() + 1);
    return path;
}

QString VMFileSystem::resolve(const QString& relative) const
{
    // Blank text is only tested, not trimmed, so spaces in a real name survive. A null character
    // would end the path early in system calls, which would then act on another file than the one
    // checked.
    if (relative.trimmed().isEmpty() || relative.contains(QChar(0)))
        throw VMFileSystemError::invalidPath(relative);
    if (relative.startsWith(u'/'))
        throw VMFileSystemError::pathEscapesSandbox(relative);
    // Any ".." is refused, even in "code/../inbox" which would stay inside: with a link in place
    // of "code", the text and the file system would disagree on where it leads.
    for (const QString& part : relative.split(u'/', Qt::SkipEmptyParts)) {
        if (part == u"..")
            throw VMFileSystemError::pathEscapesSandbox(relative);
    }
    const QString absolute = QDir::cleanPath(m_root + u'/' + relative);
    if (!absolute.startsWith(m_root == u"/" ? m_root : m_root + u'/'))
        throw VMFileSystemError::pathEscapesSandbox(relative);
    // A link on the way must not lead out: every existing part is checked
    // where it really points.
    QString probe = absolute;
    // Climbs from the target to the nearest part that exists, since new files and folders have no
    // real path yet. For "code/new/a.txt" with only "code" present, it tries "a.txt", then "new",
    // and checks "code". One check is enough, because the canonical path resolves the links in all
    // parents too.
    while (probe.size() > m_root.size()) {
        const QFileInfo info(probe);
        // A dangling link does not "exist", so it is asked for separately; its canonical path is
        // empty and it is refused below.
        if (info.exists() || info.isSymLink()) {
            const QString real = info.canonicalFilePath();
            // The root may itself be reached through a link, so real paths are compared with the
            // real root.
            const QString realRoot = QFileInfo(m_root).canonicalFilePath();
            if (real.isEmpty() || (real != realRoot && !real.startsWith(realRoot + u'/')))
                throw VMFileSystemError::pathEscapesSandbox(relative);
            break;
        }
        probe = QFileInfo(probe).path();
    }
    return absolute;
}

QString VMFileSystem::writeData(const QString& relative, const QByteArray& data)
{
    std::lock_guard lock(m_lock);
    if (data.size() > m_maxFileSize)
        throw VMFileSystemError::fileTooLarge();
    const QString target = resolve(relative);
    const QFileInfo existing(target);
    // resolve() accepts a link whose target lies inside the root; as the file to write, even such
    // a link is refused.
    if (existing.isSymLink())
        throw VMFileSystemError::pathEscapesSandbox(relative);
    if (existing.isDir())
        throw VMFileSystemError::invalidPath(relative);
    if (!QDir().mkpath(existing.path()))
        throw VMFileSystemError(VMFileSystemErrorCode::operationFailed, u"Could not create the folder of '"_s + relative + u"'."_s);
    // Made again after the folders exist: a link could have appeared.
    resolve(relative);
    QString error;
    if (!writeFileAtomically(target, data, &error))
        throw VMFileSystemError(VMFileSystemErrorCode::operationFailed, error);
    return target;
}

QString VMFileSystem::importFile(const QString& relativeFolder, const QString& name, const QString& source)
{
    std::lock_guard lock(m_lock);
    // The name must be a single path component, because it is joined to the folder after resolve()
    // has already run.
    if (name.isEmpty() || name == u"." || name == u".." || name.contains(u'/') || name.contains(QChar(0)))
        throw VMFileSystemError::invalidPath(name);
    QFile input(source);
    if (!input.open(QIODevice::ReadOnly))
        throw VMFileSystemError(VMFileSystemErrorCode::operationFailed, u"Cannot read "_s + source + u": "_s + input.errorString());
    if (input.size() > m_maxFileSize)
        throw VMFileSystemError::fileTooLarge();
    const QString folder = resolve(relativeFolder);
    if (!QDir().mkpath(folder))
        throw VMFileSystemError(VMFileSystemErrorCode::operationFailed, u"Could not create the folder '"_s + relativeFolder + u"'."_s);
    resolve(relativeFolder);

    // Staged in the target folder because a hard link cannot cross file systems. The leading dot
    // keeps it out of listings, and its destructor removes the temporary name on every way out,
    // exceptions included.
    QTemporaryFile staged(folder + u"/.import-XXXXXX"_s);
    if (!staged.open())
        throw VMFileSystemError(VMFileSystemErrorCode::operationFailed, staged.errorString());
    QByteArray piece(1 << 20, Qt::Uninitialized);
    qint64 copied = 0;
    for (;;) {
        const qint64 read = input.read(piece.data(), piece.size());
        if (read < 0)
            throw VMFileSystemError(VMFileSystemErrorCode::operationFailed, u"Cannot read "_s + source + u": "_s + input.errorString());
        if (read == 0)
            break;
        // The source may grow while it is copied.
        copied += read;
        if (copied > m_maxFileSize)
            throw VMFileSystemError::fileTooLarge();
        if (staged.write(piece.constData(), read) != read)
            throw VMFileSystemError(VMFileSystemErrorCode::operationFailed, staged.errorString());
    }
    // Buffered bytes must reach the file before it gets its final name, or a reader could find it
    // incomplete.
    if (!staged.flush())
        throw VMFileSystemError(VMFileSystemErrorCode::operationFailed, staged.errorString());

    for (int counter = 0; counter < 10000; ++counter) {
        const QString candidate = FileNames::numbered(name, counter);
        const QString target = folder + u'/' + candidate;
        // exists() follows links and is false for a dangling one, so that case is tested too. If
        // the name is taken between this test and the link call, EEXIST below moves on to the next
        // number.
        if (QFileInfo::exists(target) || QFileInfo(target).isSymLink())
            continue;
        // A link (hard, not symbolic) never replaces what is there.
        if (::link(QFile::encodeName(staged.fileName()).constData(), QFile::encodeName(target).constData()) == 0) {
            // Both names now refer to the same file, so this also changes the imported one, which
            // began readable by its owner only.
            staged.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
            const QString folderText = QDir::cleanPath(relativeFolder);
            return folderText == u"." ? candidate : folderText + u'/' + candidate;
        }
        if (errno != EEXIST)
            throw VMFileSystemError(VMFileSystemErrorCode::operationFailed, u"Could not write '"_s + candidate + u"'."_s);
    }
    throw VMFileSystemError(VMFileSystemErrorCode::operationFailed, u"No free name for '"_s + name + u"'."_s);
}

QList<VMFileNode> VMFileSystem::buildTree(const QString& folder, int depth) const
{
    std::lock_guard lock(m_lock);
    return listLocked(folder, depth, true);
}

QList<VMFileNode> VMFileSystem::listLocked(const QString& folder, int depth, bool top) const
{
    // Depth 1 lists the folder's own entries; each level down uses one up, so 0 yields nothing.
    if (depth < 1)
        return {};
    const QDir dir(folder);
    if (!dir.exists()) {
        if (top)
            throw VMFileSystemError::fileNotFound(folder);
        return {};
    }
    const QFileInfoList entries = dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::NoSort);
    QList<VMFileNode> nodes;
    for (const QFileInfo& entry : entries) {
        VMFileNode node;
        node.path = relativePath(QDir::cleanPath(entry.absoluteFilePath()));
        node.name = entry.fileName();
        // A link to a folder is shown as a plain entry and not entered, so links cannot make the
        // recursion loop or lead it outside.
        node.isDirectory = entry.isDir() && !entry.isSymLink();
        if (node.isDirectory) {
            // Past the depth asked for, or unreadable: not listed, which
            // is not the same as empty.
            if (depth > 1 && entry.isReadable() && entry.isExecutable())
                node.children = listLocked(entry.absoluteFilePath(), depth - 1, false);
        } else {
            node.fileSize = entry.size();
        }
        node.modifiedAt = entry.lastModified().toUTC();
        nodes.append(std::move(node));
    }
    // Names compare by character code, not by language: "Zeta" comes before "alpha".
    std::stable_sort(nodes.begin(), nodes.end(), [](const VMFileNode& a, const VMFileNode& b) {
        if (a.isDirectory != b.isDirectory)
            return a.isDirectory;
        return a.name < b.name;
    });
    return nodes;
}
