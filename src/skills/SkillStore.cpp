/*
 * Keeps skills as folders on disk, one per skill under a category folder: the manifest, the body
 * in "SKILL.md", snapshots under "versions" and test data under "evals". The operations on one
 * skill find its folder by id through skillDirectory, which looks at the disk each time, so no
 * index has to be kept in step. Writes report failure by throwing SkillStoreError, while reads log
 * or skip what does not decode and return the rest. The Async methods run the plain ones on a
 * worker pool of one thread; the plain ones run on the thread that calls them.
 */
#include "skills/SkillStore.h"

#include "core/AppSupportDirectory.h"
#include "core/JsonDecoding.h"
#include "core/JsonFile.h"
#include "core/Logging.h"
#include "core/WorkerTask.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>

#include <algorithm>
#include <stdexcept>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kManifest = u"manifest.json"_s;
const QString kBody = u"SKILL.md"_s;

struct CategoryKeywords {
    QString category;
    QStringList keywords;
};

// The order of the rows matters: inferCategory returns the first row with a match. The keywords
// have to be lower case, because the text they are sought in is lowered first.
const QList<CategoryKeywords>& categoryKeywords()
{
    static const QList<CategoryKeywords> table{
        {u"research"_s, {u"research"_s, u"search"_s, u"lookup"_s, u"find"_s, u"investigate"_s}},
        {u"format"_s,
         {u"format"_s, u"render"_s, u"export"_s, u"pdf"_s, u"ppt"_s, u"document"_s, u"presentation"_s}},
        {u"code"_s, {u"code"_s, u"debug"_s, u"test"_s, u"refactor"_s, u"program"_s, u"develop"_s}},
        {u"data"_s, {u"data"_s, u"analyze"_s, u"chart"_s, u"graph"_s, u"visualize"_s, u"csv"_s}},
        {u"communication"_s, {u"email"_s, u"message"_s, u"communicate"_s, u"notify"_s, u"send"_s}},
        {u"organization"_s, {u"file"_s, u"organize"_s, u"manage"_s, u"clean"_s, u"sort"_s}},
    };
    return table;
}

// Entries directly inside, hidden ones left out, sorted by name so that
// "first match wins" does not depend on the file system.
QFileInfoList listing(const QString& folder)
{
    return QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
}

// The manifest in `folder`, or nothing; a file that does not decode is
// logged with the file and the key that failed.
std::optional<SkillManifest> readManifest(const QString& folder)
{
    const QString path = QDir(folder).filePath(kManifest);
    const JsonReadResult read = readJsonFile(path);
    // A folder without a manifest is normal and passes without a log line; only a file that exists
    // but cannot be used is logged.
    if (read.status == JsonReadResult::Status::missing)
        return std::nullopt;
    if (!read.ok()) {
        qCWarning(lcLearning).noquote() << "SkillStore: skipped" << path << "—" << read.error;
        return std::nullopt;
    }
    try {
        return SkillManifest::fromJson(read.value);
    } catch (const JsonDecodeError& error) {
        qCWarning(lcLearning).noquote() << "SkillStore: skipped" << path << "— key" << error.path() << ":"
                                        << error.description();
        return std::nullopt;
    }
}

void writeJsonOrThrow(const QString& path, const QJsonValue& value)
{
    QString error;
    if (!writeJsonFile(path, value, &error))
        throw SkillStoreError(SkillStoreErrorCode::writeFailed, error);
}

// The records' toJson throws std::invalid_argument for a number that is not finite. It is turned
// into a writeFailed error here, so callers meet one kind of error whether encoding or writing
// failed.
QJsonObject encoded(const std::function<QJsonObject()>& encode)
{
    try {
        return encode();
    } catch (const std::invalid_argument& error) {
        throw SkillStoreError(SkillStoreErrorCode::writeFailed, QString::fromUtf8(error.what()));
    }
}

// For operations that must not go on with a bad id. Lookups use isSkillID directly and return
// nothing instead.
void requireID(const QString& id)
{
    if (!SkillStore::isSkillID(id))
        throw SkillStoreError(SkillStoreErrorCode::invalidSkill, u"Invalid skill id '"_s + id + u"': must be a UUID"_s);
}

} // namespace

SkillStore::SkillStore(QString baseDir) : m_baseDir(std::move(baseDir))
{
    if (m_baseDir.isEmpty())
        m_baseDir = appSupportDirectory(u"v2/Skills"_s);
    QDir().mkpath(m_baseDir);
    // One thread means that the queued operations never overlap, so a load cannot see a queued
    // save half done. The expiry of -1 keeps that thread alive between operations.
    m_worker.setMaxThreadCount(1);
    m_worker.setExpiryTimeout(-1);
    // Before any other operation, the plain ones included; it only lists
    // the base folder and moves the few flat folders.
    scanSkillFolders();
}

SkillStore::~SkillStore()
{
    // The queued work holds a plain this pointer, so the store must not go away before the last of
    // it has ended.
    m_worker.waitForDone();
}

const QStringList& SkillStore::categories()
{
    static const QStringList names = [] {
        QStringList list;
        for (const CategoryKeywords& row : categoryKeywords())
            list.append(row.category);
        // "general" has no keywords and so no row in the table; it is added here because save
        // accepts only names from this list.
        list.append(u"general"_s);
        return list;
    }();
    return names;
}

QString SkillStore::inferCategory(const SkillManifest& manifest)
{
    // Joined with spaces so that the end of one text and the start of the next cannot form a
    // keyword together. "Export chart" gives "format": "export" is in the second row, and the
    // "chart" of the fourth is never reached.
    const QString text = (manifest.keywords + QStringList{manifest.name, manifest.description}).join(u' ').toLower();
    for (const CategoryKeywords& row : categoryKeywords()) {
        for (const QString& keyword : row.keywords) {
            if (text.contains(keyword))
                return row.category;
        }
    }
    return u"general"_s;
}

bool SkillStore::isSkillID(const QString& id)
{
    static const QRegularExpression form(
        u"^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"_s);
    return form.match(id).hasMatch();
}

QString SkillStore::folderFor(const QString& id, const std::optional<QString>& category) const
{
    const QDir base(m_baseDir);
    return category ? base.filePath(*category + u'/' + id) : base.filePath(id);
}

void SkillStore::scanSkillFolders()
{
    for (const QFileInfo& entry : listing(m_baseDir)) {
        // A manifest directly in a first-level folder marks a flat skill. Category folders have
        // none of their own and are passed over.
        if (!entry.isDir() || !QFileInfo::exists(QDir(entry.filePath()).filePath(kManifest)))
            continue;
        std::optional<SkillManifest> manifest = readManifest(entry.filePath());
        // A flat skill that already names a category is left in place, and so is one whose id
        // could not serve as a folder name.
        if (!manifest || manifest->category || !isSkillID(manifest->id))
            continue;
        manifest->category = inferCategory(*manifest);
        const QString categoryFolder = QDir(m_baseDir).filePath(*manifest->category);
        if (!QDir().mkpath(categoryFolder))
            continue;
        // The folder takes the manifest's id as its new name, whatever it was called before,
        // because skillDirectory looks skills up by that name.
        const QString target = QDir(categoryFolder).filePath(manifest->id);
        // An existing target means that the id is already filed there; the flat folder then stays
        // where it is and nothing is merged or overwritten.
        if (QFileInfo::exists(target) || !QDir().rename(entry.filePath(), target))
            continue;
        try {
            // Written after the move, into the new place. If it fails the skill can still be
            // found, since the lookup goes by folders and not by the manifest's category.
            writeManifest(target, *manifest);
        } catch (const std::exception& error) {
            qCWarning(lcLearning).noquote() << "SkillStore: filed" << target << "but could not write its category —"
                                            << error.what();
        }
    }
}

std::optional<QString> SkillStore::skillDirectory(const QString& id) const
{
    // The id becomes part of a path below, so a text like "../x" is turned away before the disk is
    // touched.
    if (!isSkillID(id))
        return std::nullopt;
    // Tries <base>/<folder>/<id> for each first-level folder in name order, then the flat
    // <base>/<id>. Only a folder with a manifest counts, so an empty one left behind does not hide
    // the skill. The manifest is not decoded here: a damaged one still marks the place.
    for (const QFileInfo& entry : listing(m_baseDir)) {
        if (!entry.isDir())
            continue;
        const QString candidate = QDir(entry.filePath()).filePath(id);
        if (QFileInfo::exists(QDir(candidate).filePath(kManifest)))
            return candidate;
    }
    const QString flat = folderFor(id, std::nullopt);
    if (QFileInfo::exists(QDir(flat).filePath(kManifest)))
        return flat;
    return std::nullopt;
}

void SkillStore::writeManifest(const QString& folder, const SkillManifest& manifest) const
{
    const QString path = QDir(folder).filePath(kManifest);
    // A file that does not read back whole is kept aside before it goes.
    if (QFileInfo::exists(path)) {
        // Being readable JSON is not enough: a file that parses but lacks a required key also
        // counts as damaged and is copied aside.
        const JsonReadResult read = readJsonFile(path);
        bool whole = read.ok();
        if (whole) {
            try {
                SkillManifest::fromJson(read.value);
            } catch (const JsonDecodeError&) {
                whole = false;
            }
        }
        // When the copy cannot be made the write is given up, because it would replace the only
        // remaining text of the damaged manifest.
        if (!whole && !QFile::copy(path, undecodableCopyPath(path)))
            throw SkillStoreError(SkillStoreErrorCode::writeFailed,
                                  u"Could not keep a copy of the undecodable "_s + path);
    }
    // The manifest is encoded before the file is touched, so a score that is not finite leaves the
    // old file as it was.
    writeJsonOrThrow(path, encoded([&] { return manifest.toJson(); }));
}

SkillManifest SkillStore::save(const SkillManifest& manifest, const QString& body)
{
    requireID(manifest.id);
    if (!isDottedVersion(manifest.version))
        throw SkillStoreError(SkillStoreErrorCode::invalidSkill,
                              u"Invalid version '"_s + manifest.version + u"': must be three dotted numbers"_s);
    SkillManifest written = manifest;
    // The category becomes a folder name, so only the known ones are let through. The returned
    // manifest carries the replaced value, which may differ from what the caller passed in.
    if (written.category && !categories().contains(*written.category))
        written.category = u"general"_s;
    // A skill already on disk is written where it is, never twice.
    QString folder = folderFor(written.id, written.category);
    // The existing folder wins over the category: a skill kept under "code" and saved again as
    // "data" stays under "code", while its manifest says "data". A new skill without a category is
    // written flat.
    if (const auto existing = skillDirectory(written.id))
        folder = *existing;
    if (!QDir().mkpath(folder))
        throw SkillStoreError(SkillStoreErrorCode::writeFailed, u"Could not create "_s + folder);
    // The manifest goes first, as it is what makes the folder count as a skill. If the body then
    // fails to write, the new manifest is already in place and the error is thrown.
    writeManifest(folder, written);
    QString error;
    if (!writeFileAtomically(QDir(folder).filePath(kBody), body.toUtf8(), &error))
        throw SkillStoreError(SkillStoreErrorCode::writeFailed, error);
    if (written.parentSkillID)
        linkChild(written.parentSkillID->toString(QUuid::WithoutBraces).toUpper(), written.id);
    return written;
}

// Adds the child to the parent's manifest. A parent that is gone or does not decode is passed
// over, and a std::exception while writing is logged, because the child itself is already saved by
// then.
void SkillStore::linkChild(const QString& parentID, const QString& childID)
{
    const auto folder = skillDirectory(parentID);
    if (!folder)
        return;
    std::optional<SkillManifest> parent = readManifest(*folder);
    if (!parent)
        return;
    QUuid child = QUuid::fromString(childID);
    if (child.isNull())
        child = QUuid::createUuid();
    // Saving the same child again must not list it twice.
    if (parent->childSkillIDs.contains(child))
        return;
    parent->childSkillIDs.append(child);
    try {
        writeManifest(*folder, *parent);
    } catch (const std::exception& error) {
        qCWarning(lcLearning).noquote() << "SkillStore: could not link a child skill —" << error.what();
    }
}

QList<SkillManifest> SkillStore::loadAllManifests() const
{
    QList<SkillManifest> manifests;
    const auto take = [&](const QString& folder) {
        std::optional<SkillManifest> manifest = readManifest(folder);
        if (!manifest)
            return;
        // Checked because callers pass the id on to lookups that accept only UUIDs; a skill listed
        // with any other id could never be opened.
        if (!isSkillID(manifest->id)) {
            qCWarning(lcLearning).noquote() << "SkillStore: skipped" << QDir(folder).filePath(kManifest)
                                            << "— key id: not a UUID";
            return;
        }
        manifests.append(*manifest);
    };
    for (const QFileInfo& entry : listing(m_baseDir)) {
        if (!entry.isDir())
            continue;
        // A flat skill is taken as it is and its subfolders are not searched, so "versions" and
        // "evals" are not mistaken for skills. Any other folder is treated as a category and
        // searched one level down.
        if (QFileInfo::exists(QDir(entry.filePath()).filePath(kManifest))) {
            take(entry.filePath());
            continue;
        }
        for (const QFileInfo& skill : listing(entry.filePath())) {
            if (skill.isDir())
                take(skill.filePath());
        }
    }
    return manifests;
}

void SkillStore::delete_(const QString& id)
{
    // The whole folder goes, with its versions and test data. An id that is unknown or not a UUID
    // does nothing.
    if (const auto folder = skillDirectory(id))
        QDir(*folder).removeRecursively();
}

std::optional<QString> SkillStore::readBody(const QString& id) const
{
    const auto folder = skillDirectory(id);
    if (!folder)
        return std::nullopt;
    QFile file(QDir(*folder).filePath(kBody));
    // No value means there is no such skill or its body could not be opened; an empty "SKILL.md"
    // gives an empty text instead.
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return QString::fromUtf8(file.readAll());
}

void SkillStore::saveVersion(const SkillVersion& version, const QString& id)
{
    // The version becomes the file name, so it has to pass the same test as in save. Storing the
    // same version again uses the same file.
    if (!isDottedVersion(version.version))
        throw SkillStoreError(SkillStoreErrorCode::invalidSkill,
                              u"Invalid version '"_s + version.version + u"': must be three dotted numbers"_s);
    const QString versions = makeSkillSubfolder(id, u"versions"_s);
    writeJsonOrThrow(QDir(versions).filePath(version.version + u".json"_s), encoded([&] { return version.toJson(); }));
}

QList<SkillVersion> SkillStore::loadVersions(const QString& id) const
{
    QList<SkillVersion> versions;
    const auto folder = skillDirectory(id);
    if (!folder)
        return versions;
    // A skill that has no "versions" folder yet gives an empty listing, and so no versions.
    for (const QFileInfo& entry : listing(QDir(*folder).filePath(u"versions"_s))) {
        if (!entry.isFile() || entry.suffix() != u"json"_s)
            continue;
        const JsonReadResult read = readJsonFile(entry.filePath());
        if (!read.ok())
            continue;
        try {
            versions.append(SkillVersion::fromJson(read.value));
        } catch (const JsonDecodeError& error) {
            qCWarning(lcLearning).noquote() << "SkillStore: skipped" << entry.filePath() << "— key" << error.path();
        }
    }
    // The listing comes sorted by name, which puts "1.0.10" before "1.0.9", so the order is made
    // anew by date. Stored dates have whole seconds only; snapshots from the same second keep
    // their name order.
    std::stable_sort(versions.begin(), versions.end(),
                     [](const SkillVersion& a, const SkillVersion& b) { return a.createdAt < b.createdAt; });
    return versions;
}

// Goes through save, so the snapshot's manifest, with its old version number, and its body replace
// the current ones. An unknown skill has no versions and ends in the same versionNotFound error as
// an unknown version.
void SkillStore::restoreVersion(const QString& id, const QString& version)
{
    for (const SkillVersion& stored : loadVersions(id)) {
        if (stored.version == version) {
            save(stored.manifest, stored.bodySnapshot);
            return;
        }
    }
    throw SkillStoreError(SkillStoreErrorCode::versionNotFound, u"Skill version '"_s + version + u"' not found"_s);
}

void SkillStore::saveEvalCases(const QString& id, const QList<SkillTestCase>& cases)
{
    const QString evals = makeSkillSubfolder(id, u"evals"_s);
    // Not wrapped in encoded, since test cases hold only texts and integers and have no number
    // that could be refused.
    writeJsonOrThrow(QDir(evals).filePath(u"cases.json"_s), toJson(cases));
}

QList<SkillTestCase> SkillStore::loadEvalCases(const QString& id) const
{
    const auto folder = skillDirectory(id);
    if (!folder)
        return {};
    const QString path = QDir(*folder).filePath(u"evals/cases.json"_s);
    const JsonReadResult read = readJsonFile(path);
    if (!read.ok() || !read.value.isArray())
        return {};
    try {
        // One case that does not decode drops the whole list. Callers get the same empty list for
        // that as for a skill without cases; only the log tells them apart.
        return decodeJsonList<SkillTestCase>(read.value.toArray());
    } catch (const JsonDecodeError& error) {
        qCWarning(lcLearning).noquote() << "SkillStore: skipped" << path << "— key" << error.path() << ":"
                                        << error.description();
        return {};
    }
}

void SkillStore::saveBenchmark(const QString& id, const SkillBenchmark& benchmark)
{
    const QString evals = makeSkillSubfolder(id, u"evals"_s);
    // There is a single results file, so the skill keeps its latest benchmark here; older ones
    // survive only inside version snapshots.
    writeJsonOrThrow(QDir(evals).filePath(u"results.json"_s), encoded([&] { return benchmark.toJson(); }));
}

QString SkillStore::makeSkillSubfolder(const QString& id, const QString& name) const
{
    // Tested before the lookup so that a malformed id and an unknown skill give different
    // messages. The subfolder is made only inside a skill that exists, so no folder without a
    // manifest comes about.
    requireID(id);
    const auto folder = skillDirectory(id);
    if (!folder)
        throw SkillStoreError(SkillStoreErrorCode::invalidSkill, u"No skill with the id "_s + id);
    const QString subfolder = QDir(*folder).filePath(name);
    if (!QDir().mkpath(subfolder))
        throw SkillStoreError(SkillStoreErrorCode::writeFailed, u"Could not create "_s + subfolder);
    return subfolder;
}

QCoro::Task<void> SkillStore::onWorker(std::function<void()> work)
{
    auto running = runOnWorker(&m_worker, std::move(work));
    co_await running;
}

QCoro::Task<SkillManifest> SkillStore::saveAsync(SkillManifest manifest, QString body)
{
    // Shared by this coroutine and the queued work, so the worker has a place to write to even if
    // the coroutine is gone by then. The manifest and body are copied into the work for the same
    // reason. The other Async methods with a result follow the same pattern.
    auto result = std::make_shared<SkillManifest>();
    auto work = onWorker([this, result, manifest, body] { *result = save(manifest, body); });
    co_await work;
    SkillManifest saved = *result;
    co_return saved;
}

QCoro::Task<QList<SkillManifest>> SkillStore::loadAllManifestsAsync()
{
    auto result = std::make_shared<QList<SkillManifest>>();
    auto work = onWorker([this, result] { *result = loadAllManifests(); });
    co_await work;
    QList<SkillManifest> manifests = *result;
    co_return manifests;
}

QCoro::Task<std::optional<QString>> SkillStore::readBodyAsync(QString id)
{
    auto result = std::make_shared<std::optional<QString>>();
    auto work = onWorker([this, result, id] { *result = readBody(id); });
    co_await work;
    // Read only after the wait, when the worker has finished writing the result, so no lock is
    // needed.
    std::optional<QString> body = *result;
    co_return body;
}

QCoro::Task<QList<SkillTestCase>> SkillStore::loadEvalCasesAsync(QString id)
{
    auto result = std::make_shared<QList<SkillTestCase>>();
    auto work = onWorker([this, result, id] { *result = loadEvalCases(id); });
    co_await work;
    QList<SkillTestCase> cases = *result;
    co_return cases;
}

QCoro::Task<void> SkillStore::saveVersionAsync(SkillVersion version, QString id)
{
    auto work = onWorker([this, version, id] { saveVersion(version, id); });
    co_await work;
}

QCoro::Task<void> SkillStore::saveBenchmarkAsync(QString id, SkillBenchmark benchmark)
{
    auto work = onWorker([this, id, benchmark] { saveBenchmark(id, benchmark); });
    co_await work;
}

QCoro::Task<void> SkillStore::deleteAsync(QString id)
{
    // Runs in turn with the other queued operations, so a save that is running on the worker ends
    // before the folder is removed.
    auto work = onWorker([this, id] { delete_(id); });
    co_await work;
}
