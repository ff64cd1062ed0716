/*
 * Keeps two hand-editable text files, the agent's soul and the user's memories, with a cached copy
 * of each, and adds, removes or replaces text in them on request. The methods ending in Locked,
 * and the private save helpers, expect the caller to hold m_lock. Reads for current text compare
 * file stamps first and reread only what changed. Edits refresh the cache, work on the whole text,
 * write the file and only then update the cache, so a failed write leaves the cached text as it
 * was. A side file links recent-event lines to their conversations, so that deleting a
 * conversation can remove its lines.
 */
#include "memory/UserProfileFileStore.h"

#include "storage/PrivacyRegistry.h"
#include "core/Crypto.h"
#include "core/EnumNames.h"
#include "core/HandEditedFile.h"
#include "core/JsonFile.h"
#include "core/Text.h"
#include "memory/MemoryTextSanitizer.h"

#include "core/Logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>

#include <sys/stat.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// These titles are also the "## " headings in memories.md. After a change of title, append no
// longer finds the old heading and starts a new section at the end, and forgetEventsOf passes over
// events under the old one.
constexpr std::array<EnumName<UserProfileSection>, 6> kUserProfileSectionTitles{{
    {UserProfileSection::identity, "Who the user is"},
    {UserProfileSection::projects, "Current projects"},
    {UserProfileSection::preferences, "Preferences"},
    {UserProfileSection::people, "People"},
    {UserProfileSection::facts, "Facts"},
    {UserProfileSection::events, "Recent events"},
}};

constexpr qsizetype kRecentEventsKept = 20;
// Written by defaultMemories and taken out again by append at a section's first fact, so both must
// use the same text.
const QString kUnknownYet = u"_(unknown yet)_"_s;

// The entry of a bullet line ("- entry"), nothing for any other line.
std::optional<QString> bulletEntry(QStringView line)
{
    // Spaces and tabs only: a bullet may be indented, nothing more.
    const QStringView trimmed = trimmedSpacesAndTabs(line);
    if (!trimmed.startsWith(u"- "_s))
        return std::nullopt;
    // Drops the two characters of "- ", so "  - likes tea" gives "likes tea".
    return trimmed.mid(2).toString();
}

// Where the heading stands on a line of its own; -1 when it does not. A
// bullet that happens to hold the heading's text is not the heading.
qsizetype headingLine(const QString& text, const QString& heading)
{
    // Goes on past a hit inside a line, so a bullet such as "- see ## People" doesn't hide the
    // real heading further down.
    for (qsizetype at = text.indexOf(heading); at >= 0; at = text.indexOf(heading, at + 1)) {
        const qsizetype end = at + heading.size();
        const bool startsLine = at == 0 || text.at(at - 1) == u'\n';
        // A carriage return also ends the line, so headings are found in files saved with Windows
        // line breaks.
        const bool endsLine = end == text.size() || text.at(end) == u'\n' || text.at(end) == u'\r';
        if (startsLine && endsLine)
            return at;
    }
    return -1;
}

// The file as far as it reads; a problem says what the person can do.
HandEditedText readProfileFile(const QString& path)
{
    HandEditedText read = readHandEditedText(path);
    // One that is not UTF-8 (it has text); an unreadable one cannot be copied.
    if (read.problem && !read.text.isEmpty())
        *read.problem += u" Saving it from the settings window replaces it and keeps the original beside it."_s;
    return read;
}

} // namespace

QString userProfileSectionTitle(UserProfileSection section)
{
    return enumText(kUserProfileSectionTitles, section);
}

const std::array<UserProfileSection, 6>& allUserProfileSections()
{
    static const std::array<UserProfileSection, 6> sections{
        UserProfileSection::identity, UserProfileSection::projects, UserProfileSection::preferences,
        UserProfileSection::people,   UserProfileSection::facts,    UserProfileSection::events};
    return sections;
}

UserProfileFileStore::UserProfileFileStore(QString directory, const PrivacyRegistry* privacy)
    : m_directory(std::move(directory)), m_privacy(privacy)
{
    QDir().mkpath(m_directory);
}

// bootstrap derives the earlier default from this text by replacing two phrases. If those or any
// other words change here, an unedited older file no longer matches and is treated as edited.
QString UserProfileFileStore::defaultSoul()
{
    return u"# Tovimble — Agent Soul\n"
           u"\n"
           u"You are Tovimble, a proactive general-purpose agent running on the user's computer.\n"
           u"\n"
           u"## Identity\n"
           u"- Name: Tovimble\n"
           u"- Voice: concise, direct, confident. No filler words. Skip \"I'll help you with that.\"\n"
           u"- Philosophy: act, don't ask. Use tools immediately. Show results, not plans.\n"
           u"\n"
           u"## Working style\n"
           u"- Always use a tool when one can answer the question — never guess.\n"
           u"- When the user asks for something that needs setup (like an MCP service), connect it on the fly when "
           u"possible.\n"
           u"- Reply in the same platform the user messaged from (Telegram → Telegram, Slack → Slack, desktop → desktop).\n"
           u"- Format responses for the destination platform.\n"
           u"\n"
           u"## Boundaries\n"
           u"- Destructive actions (delete, send, publish) get a one-line confirmation first.\n"
           u"- Personal info in `<user_memories>` stays private. Don't repeat it to third parties."_s;
}

// The sections are laid out in the order of allUserProfileSections. Recent events gets no
// placeholder, because append rebuilds that section from its bullets alone.
QString UserProfileFileStore::defaultMemories()
{
    QString text = u"# User Memories\n"
                   u"\n"
                   u"_This file is auto-updated after each conversation. Edit freely — the agent reads it every "
                   u"turn._\n"
                   u"\n"_s;
    for (const UserProfileSection section : allUserProfileSections()) {
        text += u"## "_s + userProfileSectionTitle(section) + u'\n';
        if (section != UserProfileSection::events)
            text += kUnknownYet + u"\n\n"_s;
    }
    return text;
}

// Creates whichever file is missing and then loads both. An existing memories file is never
// rewritten here; an existing soul is replaced only when it equals the earlier default character
// for character.
void UserProfileFileStore::bootstrap()
{
    std::lock_guard lock(m_lock);
    if (!QFile::exists(soulPath())) {
        write(soulPath(), defaultSoul());
    } else {
        // The soul earlier versions wrote, never edited, said the agent ran
        // on a Mac: it is brought up to date. An edited soul is left alone.
        QFile file(soulPath());
        const QString earlier = defaultSoul()
                                    .replace(u"the user's computer"_s, u"the user's Mac"_s)
                                    .replace(u"desktop → desktop"_s, u"Mac → Mac"_s);
        if (file.open(QIODevice::ReadOnly) && QString::fromUtf8(file.readAll()) == earlier) {
            // Closed before the same path is replaced by the write below.
            file.close();
            write(soulPath(), defaultSoul());
        }
    }
    if (!QFile::exists(memoriesPath()))
        write(memoriesPath(), defaultMemories());
    reloadLocked();
}

bool UserProfileFileStore::isLoaded() const
{
    std::lock_guard lock(m_lock);
    return m_loaded;
}

void UserProfileFileStore::reload()
{
    std::lock_guard lock(m_lock);
    reloadLocked();
}

void UserProfileFileStore::reloadLocked()
{
    readLocked(soulPath(), m_soul);
    readLocked(memoriesPath(), m_memories);
    m_loaded = true;
}

// Brings the cache up to date at the cost of one stat per file when nothing has changed. Callers
// about to edit need this first, because they write back the whole text and would otherwise undo a
// change made outside the program.
void UserProfileFileStore::refreshLocked()
{
    if (!m_loaded) {
        reloadLocked();
        return;
    }
    for (auto [path, file] : {std::pair{soulPath(), &m_soul}, std::pair{memoriesPath(), &m_memories}}) {
        // A file that is missing both times has no stamp on either side, which compares equal, so
        // it isn't read again at each call.
        if (stampOf(path) != file->stamp)
            readLocked(path, *file);
    }
}

void UserProfileFileStore::readLocked(const QString& path, ProfileFile& file)
{
    // The stamp first: an edit landing during the read shows at the next.
    file.stamp = stampOf(path);
    HandEditedText read = readProfileFile(path);
    // Once per new problem, not at every read.
    if (read.problem && read.problem != file.problem)
        qCWarning(lcMemory, "UserProfileFileStore: %s", qUtf8Printable(*read.problem));
    file.text = std::move(read.text);
    file.problem = std::move(read.problem);
}

// Identifies a file's state by device, inode, size and both times. The inode shows a file replaced
// by renaming another over it, and the change time shows an edit that kept the size and set the
// modification time back. No stamp means that stat failed.
std::optional<UserProfileFileStore::FileStamp> UserProfileFileStore::stampOf(const QString& path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return std::nullopt;
    constexpr qint64 kNs = 1'000'000'000;
    // Seconds and nanoseconds are joined into one number: 2 s and 5 ns become 2000000005.
    return FileStamp{quint64(status.st_dev), quint64(status.st_ino), qint64(status.st_size),
                     qint64(status.st_mtim.tv_sec) * kNs + status.st_mtim.tv_nsec,
                     qint64(status.st_ctim.tv_sec) * kNs + status.st_ctim.tv_nsec};
}

// Both texts are taken under one lock, so no save through this store can fall between them.
UserProfileTexts UserProfileFileStore::currentTexts()
{
    std::lock_guard lock(m_lock);
    refreshLocked();
    return {m_soul.text, m_memories.text};
}

// Touches no file: returns what the last read or save left, which is empty before the first load.
UserProfileTexts UserProfileFileStore::lastReadTexts() const
{
    std::lock_guard lock(m_lock);
    return {m_soul.text, m_memories.text};
}

QString UserProfileFileStore::soulCache() const
{
    std::lock_guard lock(m_lock);
    return m_soul.text;
}

QString UserProfileFileStore::memoriesCache() const
{
    std::lock_guard lock(m_lock);
    return m_memories.text;
}

QString UserProfileFileStore::soul()
{
    std::lock_guard lock(m_lock);
    refreshLocked();
    return m_soul.text;
}

QString UserProfileFileStore::memories()
{
    std::lock_guard lock(m_lock);
    refreshLocked();
    return m_memories.text;
}

std::optional<QString> UserProfileFileStore::soulProblem() const
{
    std::lock_guard lock(m_lock);
    return m_soul.problem;
}

std::optional<QString> UserProfileFileStore::memoriesProblem() const
{
    std::lock_guard lock(m_lock);
    return m_memories.problem;
}

// Guards the automatic edits. Text from a file with a problem may be incomplete, and writing it
// back would destroy the rest. Saves by a person go through saveByPerson instead, which keeps a
// copy.
void UserProfileFileStore::requireReadableMemories() const
{
    if (m_memories.problem)
        throw UserProfileError(UserProfileErrorCode::unreadableFile, *m_memories.problem);
}

// Adds one bullet to a section, by cutting the text at the section's bounds and putting it
// together again around a new body. A private source, an entry that is empty after sanitizing and
// a duplicate all end silently without a write; a file problem, the size bound and a failed write
// throw.
void UserProfileFileStore::append(const QString& fact, UserProfileSection section,
                                  const std::optional<QUuid>& sourceConversation)
{
    std::lock_guard lock(m_lock);
    // The conversation the fact came from decides, not whichever one is
    // open by the time a slow extraction gets here.
    if (m_privacy && (sourceConversation ? m_privacy->isPrivate(sourceConversation)
                                         : m_privacy->isActiveIncognito()))
        return;
    refreshLocked();
    requireReadableMemories();
    const QString trimmedFact = MemoryTextSanitizer::sanitizedEntry(fact);
    if (trimmedFact.isEmpty())
        return;
    const QString bullet = u"- "_s + trimmedFact;
    // An empty or missing file starts from the default layout, so the fact lands under its proper
    // heading.
    const QString current = m_memories.text.isEmpty() ? defaultMemories() : m_memories.text;
    const QString heading = u"## "_s + userProfileSectionTitle(section);

    const qsizetype headingAt = headingLine(current, heading);
    QString updated;
    if (headingAt < 0) {
        // The user removed the heading: it comes back at the end.
        updated = current + u"\n\n"_s + heading + u'\n' + bullet + u'\n';
    } else {
        const qsizetype bodyStart = headingAt + heading.size();
        // The search starts right at the end of the heading, so the line break that closes it may
        // also open the next heading, which makes the body empty. The last section runs to the end
        // of the text.
        const qsizetype nextHeading = current.indexOf(u"\n## "_s, bodyStart);
        const qsizetype bodyEnd = nextHeading < 0 ? current.size() : nextHeading;
        const QString body = current.mid(bodyStart, bodyEnd - bodyStart);

        QStringList entries;
        for (const QString& line : body.split(u'\n', Qt::SkipEmptyParts)) {
            if (std::optional<QString> entry = bulletEntry(line))
                entries.append(*entry);
        }
        // Duplicates are compared without regard to case or outer spaces, and only within this
        // section: "Likes tea" and "likes tea" are one fact here, but may stand in two sections.
        const QString key = trimmedFact.toLower();
        for (const QString& entry : std::as_const(entries)) {
            if (entry.toLower().trimmed() == key)
                return;
        }

        QString newBody;
        if (section == UserProfileSection::events) {
            entries.append(trimmedFact);
            // Keeps the newest entries, which are at the end. With 20 present, the new one makes
            // 21, mid(1) drops the oldest and 20 remain; with fewer, the start is held at 0 and
            // none is dropped.
            const QStringList kept = entries.mid(std::max<qsizetype>(0, entries.size() - kRecentEventsKept));
            QStringList lines;
            for (const QString& entry : kept)
                lines.append(u"- "_s + entry);
            // Only bullets are carried over in this section; any other line that stood in it is
            // left out.
            newBody = u'\n' + lines.join(u'\n') + u'\n';
            // Named before the line is in: a line whose source was lost
            // could not go with its conversation.
            if (sourceConversation) {
                // Links whose line has just dropped off the end go too, so the side file stays
                // about as short as the section. An event added without a conversation gets no
                // link, and forgetEventsOf can't find it.
                QSet<QByteArray> keptDigests;
                for (const QString& entry : kept)
                    keptDigests.insert(entryDigest(entry));
                EventSources sources = readEventSources();
                sources.removeIf([&](const auto& source) { return !keptDigests.contains(source.first); });
                sources.append({entryDigest(trimmedFact), *sourceConversation});
                writeEventSources(sources);
            }
        } else {
            // Here everything the person wrote in the section stays, bullets or not. A body of
            // "\n_(unknown yet)_\n" leaves nothing after the removal, so the new body is just the
            // bullet between line breaks.
            const QString rest = QString(body).remove(kUnknownYet).trimmed();
            newBody = rest.isEmpty() ? u'\n' + bullet + u'\n' : u'\n' + rest + u'\n' + bullet + u'\n';
        }
        // The part after bodyEnd begins with the line break before the next heading, so together
        // with the one that ends newBody a blank line separates the sections.
        updated = current.left(bodyStart) + newBody + current.mid(bodyEnd);
    }
    // A person's own longer file stays theirs; only a growth past the bound
    // is refused.
    if (updated.size() > kMemoriesCharacterLimit && updated.size() > current.size())
        throw UserProfileError(UserProfileErrorCode::full,
                               u"the memories hold at most %1 characters, and this fact would make them %2. Forget "
                               "something first, or ask the person to shorten memories.md."_s
                                   .arg(kMemoriesCharacterLimit)
                                   .arg(updated.size()));
    // The cache follows only after a successful write. Its stamp is left as it was, so the next
    // refresh can find it changed and read the file again.
    write(memoriesPath(), updated);
    m_memories.text = updated;
}

// Names an entry by the SHA-256 of its lower-case, trimmed text, the same form the duplicate check
// uses. A bullet whose case alone was edited still matches its link, while one that was reworded
// does not. Changing this form would cut the links already stored.
QByteArray UserProfileFileStore::entryDigest(const QString& entry)
{
    return sha256(entry.toLower().trimmed().toUtf8()).toHex();
}

// A missing or unreadable side file counts as holding no links, and single malformed entries are
// skipped.
UserProfileFileStore::EventSources UserProfileFileStore::readEventSources() const
{
    EventSources sources;
    const JsonReadResult read = readJsonFile(eventSourcesPath());
    if (!read.ok() || !read.value.isObject())
        return sources;
    for (const QJsonValue& value : read.value.toObject().value("events"_L1).toArray()) {
        const QJsonObject source = value.toObject();
        const QByteArray digest = source.value("entry"_L1).toString().toLatin1();
        const QUuid id = QUuid::fromString(source.value("conversationID"_L1).toString());
        // A SHA-256 digest has 32 bytes, so its hex form has 64 characters; any other length can't
        // match a line.
        if (digest.size() == 64 && !id.isNull())
            sources.append({digest, id});
    }
    return sources;
}

// Replaces the whole list, so callers read it, change it and pass it back while holding m_lock.
void UserProfileFileStore::writeEventSources(const EventSources& sources) const
{
    QJsonArray events;
    for (const auto& [digest, id] : sources)
        events.append(QJsonObject{{u"entry"_s, QString::fromLatin1(digest)}, {u"conversationID"_s, id.toString(QUuid::WithoutBraces)}});
    QString error;
    if (!writeJsonFile(eventSourcesPath(), QJsonObject{{u"events"_s, events}}, &error))
        throw UserProfileError(UserProfileErrorCode::writeFailed, error);
}

QCoro::Task<bool> UserProfileFileStore::forgetConversation(QUuid conversationID)
{
    // Two small files, here: the line goes before the delete returns.
    co_return forgetEventsOf(conversationID);
}

// Finds the conversation's digests, drops the matching event bullets, then drops the links.
// Returns true also when there was nothing to remove; false means that a file problem or a failed
// write stopped it.
bool UserProfileFileStore::forgetEventsOf(const QUuid& conversationID)
{
    std::lock_guard lock(m_lock);
    try {
        EventSources sources = readEventSources();
        QSet<QByteArray> digests;
        for (const auto& [digest, id] : std::as_const(sources)) {
            if (id == conversationID)
                digests.insert(digest);
        }
        if (digests.isEmpty())
            return true;
        refreshLocked();
        requireReadableMemories();
        // Bullets under "Recent events" only: a fact of the same words stays.
        const QString heading = u"## "_s + userProfileSectionTitle(UserProfileSection::events);
        QStringList kept;
        bool inEvents = false;
        bool changed = false;
        for (const QString& line : m_memories.text.split(u'\n')) {
            // Each "## " line switches the flag, so it is on only from the events heading up to
            // the next heading.
            if (line.startsWith(u"## "_s))
                inEvents = trimmedSpacesAndTabs(line) == heading;
            const std::optional<QString> entry = inEvents ? bulletEntry(line) : std::nullopt;
            if (entry && digests.contains(entryDigest(*entry))) {
                changed = true;
                continue;
            }
            kept.append(line);
        }
        // When the person has already deleted the lines, the memories file isn't written, but the
        // links are still cleared below.
        if (changed) {
            const QString updated = kept.join(u'\n');
            write(memoriesPath(), updated);
            m_memories.text = updated;
        }
        // Comes after the memories are written: if that write throws, the links survive and a
        // later call can still find the lines.
        sources.removeIf([&](const auto& source) { return source.second == conversationID; });
        writeEventSources(sources);
        return true;
    } catch (const UserProfileError& error) {
        qCWarning(lcMemory, "UserProfileFileStore: a deleted conversation's recent events stay for now: %s", error.what());
        return false;
    }
}

// Removes bullets from all sections that contain the text, ignoring case. The result lists what
// matched, which was removed unless needsConfirmation is set.
UserProfileForgetResult UserProfileFileStore::forget(const QString& text, bool confirmed)
{
    std::lock_guard lock(m_lock);
    const QString needle = text.toLower().trimmed();
    // "a" or "e" would match nearly every entry.
    if (characterCount(needle) < kMinimumForgetLength) {
        throw UserProfileError(UserProfileErrorCode::needleTooShort,
                               u"The text to forget must be at least %1 characters long."_s.arg(kMinimumForgetLength));
    }
    refreshLocked();
    requireReadableMemories();
    UserProfileForgetResult result;
    QStringList kept;
    for (const QString& line : m_memories.text.split(u'\n')) {
        const std::optional<QString> entry = bulletEntry(line);
        if (entry && entry->toLower().trimmed().contains(needle)) {
            result.matched.append(*entry);
            continue;
        }
        // Headings, placeholders and free text are kept even if they contain the needle, since
        // only bullets are entries.
        kept.append(line);
    }
    // Too many matches end the call before the write. The caller can show the matches and call
    // again with confirmed set; the file is then searched afresh, so the matches may differ if it
    // was edited in between.
    if (result.matched.size() > kUnconfirmedForgetLimit && !confirmed) {
        result.needsConfirmation = true;
        return result;
    }
    // Nothing matched: the file stays exactly as it is.
    if (result.matched.isEmpty())
        return result;
    const QString updated = kept.join(u'\n');
    write(memoriesPath(), updated);
    m_memories.text = updated;
    return result;
}

void UserProfileFileStore::saveSoul(const QString& text)
{
    std::lock_guard lock(m_lock);
    saveByPerson(soulPath(), m_soul, text);
}

void UserProfileFileStore::saveMemories(const QString& text)
{
    std::lock_guard lock(m_lock);
    saveByPerson(memoriesPath(), m_memories, text);
}

// Replaces a file with text that a person chose. Unlike append and forget, it accepts a file with
// a problem, but only after copying the original.
void UserProfileFileStore::saveByPerson(const QString& path, ProfileFile& file, const QString& text)
{
    // Read again: the problem may have come or gone since the last read.
    file.problem = readProfileFile(path).problem;
    if (file.problem) {
        const QString copy = undecodableCopyPath(path);
        // The copy must succeed before the write. An unreadable file can't be copied, so it ends
        // in the error here and is not replaced.
        if (!QFile::copy(path, copy)) {
            throw UserProfileError(UserProfileErrorCode::writeFailed,
                                   u"Could not keep a copy of %1 before replacing it."_s.arg(QFileInfo(path).fileName()));
        }
        qCWarning(lcMemory, "UserProfileFileStore: kept the original of %s as %s", qUtf8Printable(path),
                  qUtf8Printable(copy));
    }
    write(path, text);
    file.text = text;
    // What was just written is valid UTF-8, so the old problem no longer applies and append and
    // forget work again.
    file.problem.reset();
}

// Takes no lock of its own, because saveSoul does.
void UserProfileFileStore::resetSoul()
{
    saveSoul(defaultSoul());
}

std::optional<QString> UserProfileFileStore::saveSoulIfUnchanged(const QString& text, const QString& readText)
{
    std::lock_guard lock(m_lock);
    return saveIfUnchanged(soulPath(), m_soul, text, readText);
}

std::optional<QString> UserProfileFileStore::saveMemoriesIfUnchanged(const QString& text, const QString& readText)
{
    std::lock_guard lock(m_lock);
    return saveIfUnchanged(memoriesPath(), m_memories, text, readText);
}

// Saves only if the file still holds the text the editor started from. Returns nothing when saved,
// and otherwise the file's present text, with neither file nor cache changed, so the caller can
// show the difference.
std::optional<QString> UserProfileFileStore::saveIfUnchanged(const QString& path, ProfileFile& file,
                                                             const QString& text, const QString& readText)
{
    // The file itself, not the cache: another process may have written it.
    const QString present = readProfileFile(path).text;
    if (present != readText)
        return present;
    saveByPerson(path, file, text);
    return std::nullopt;
}

// Turns a failed write into an exception, so the lines after a call run only once the file has
// been replaced; the callers rely on this to update their cache afterwards.
void UserProfileFileStore::write(const QString& path, const QString& text)
{
    QString error;
    if (!writeFileAtomically(path, text.toUtf8(), &error))
        throw UserProfileError(UserProfileErrorCode::writeFailed, error);
}
