/*
 * Holds the live settings and the list of profiles in memory, loads both from JSON files and
 * writes them back with private texts sealed and API keys kept in the keyring. Loading reads the
 * files, opens the sealed texts, then moves clear keys to the keyring or fills empty ones from it.
 * What the keyring could not give is remembered, so that a later save does not wipe it and
 * readKeyringAgain can fetch it after the unlock. Setters change memory alone; save() writes the
 * files first and the keyring after them. Each load, save or second reading runs on one
 * KeyringSession.
 */
#include "settings/TovimbleSettingsStore.h"
#include "settings/StoredSecretsReading.h"

#include "core/JsonFields.h"

#include "core/JsonFile.h"
#include "core/Logging.h"
#include "core/SecretRedaction.h"
#include "core/UuidText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

// Keeps the unopened texts of different profiles apart in the one shared map: a profile's address
// sits under its id, a slash and "apiBaseURL", while the live settings use an empty prefix and so
// plain "apiBaseURL".
QString textKeyPrefix(const TovimbleProfile& profile)
{
    return uuidText(profile.id) + QLatin1Char('/');
}

} // namespace

// The keyring work of one load or save. After the first time the keyring
// cannot answer, the rest of that load or save stops asking, so a dead bus
// costs one time limit, not one per secret.
class TovimbleSettingsStore::KeyringSession {
public:
    KeyringSession(const KeychainHelper& keychain, const SettingsEncryption& encryption)
        : m_keychain(keychain), m_encryption(encryption)
    {
    }

    // Once set it stays set for the life of the session, so a new attempt at the keyring needs a
    // new session.
    const std::optional<QString>& failure() const { return m_failure; }

    std::optional<QByteArray> masterKey()
    {
        // The key is read at most once per session. One already read is still returned after a
        // later fetch or store has failed, so texts can go on being sealed or opened in that
        // session.
        if (!m_key && !m_failure) {
            try {
                m_key = m_encryption.masterKey();
            } catch (const SettingsEncryptionError& error) {
                m_failure = error.message();
            }
        }
        return m_key;
    }

    // Nothing when there is no such item or the keyring failed.
    std::optional<QString> fetchAPIKey(const QString& name)
    {
        // A missing item leaves failure() unset, which is how load() tells "no key saved" from
        // "the keyring did not answer".
        if (m_failure)
            return std::nullopt;
        try {
            return m_keychain.fetchAPIKey(name);
        } catch (const KeychainError& error) {
            m_failure = error.message();
            return std::nullopt;
        }
    }

    bool storeAPIKey(const QString& secret, const QString& name)
    {
        if (m_failure)
            return false;
        try {
            m_keychain.storeAPIKey(secret, name);
            return true;
        } catch (const KeychainError& error) {
            m_failure = error.message();
            return false;
        }
    }

    // The key with the address it is saved for (the live settings').
    bool storeAPIKey(const QString& secret, const QString& name, const QString& address)
    {
        if (!storeAPIKey(secret, name))
            return false;
        // Unlike the other calls, a failure here is not recorded in m_failure: the key itself was
        // stored, so the caller gets true and the session goes on asking the keyring for the
        // remaining secrets.
        try {
            m_keychain.storeAPIKeyAddress(name, secret, address);
        } catch (const KeychainError& error) {
            // The key stands; without its address it is sent nowhere but
            // by the live settings.
            qCWarning(lcStorage).noquote() << "TovimbleSettingsStore: the key's address was not saved —" << error.message();
        }
        return true;
    }

private:
    // Held by reference, so a session must not outlive the store; load(), save() and
    // readKeyringAgain() each make theirs as a local variable.
    const KeychainHelper& m_keychain;
    const SettingsEncryption& m_encryption;
    std::optional<QByteArray> m_key;
    // The first keyring error of the session. It also acts as the switch that makes later fetches
    // and stores return at once.
    std::optional<QString> m_failure;
};

TovimbleSettingsStore::TovimbleSettingsStore(const QString& folder, const KeychainHelper& keychain, QObject* parent)
    : QObject(parent), m_folder(folder), m_keychain(keychain), m_encryption(keychain)
{
    // load() fills the members directly and emits no signal, which is why the secrets it found are
    // handed to the redaction by an explicit call below.
    load();
    // The keys in the settings (the API keys, the WhatsApp verify token)
    // are secrets to redact, read or typed, and whether or not the keyring
    // took them.
    const auto remember = [this] {
        SecretRedaction::rememberSecret(m_settings.apiKey);
        SecretRedaction::rememberSecret(m_settings.platformGateway.whatsAppVerifyToken);
        for (const TovimbleProfile& profile : m_profiles)
            SecretRedaction::rememberSecret(profile.apiKey);
    };
    remember();
    // Queued: the word comes from the keyring reading's thread.
    connect(&StoredSecretsReading::shared(), &StoredSecretsReading::keyringUnlocked, this,
            &TovimbleSettingsStore::readKeyringAgain, Qt::QueuedConnection);
    // Both signals are also emitted by readKeyringAgain, so keys that arrive after an unlock reach
    // the redaction by the same way as typed ones. A listener that connects after construction is
    // called after this one, as Qt calls slots in the order they were connected.
    connect(this, &TovimbleSettingsStore::settingsChanged, this, remember);
    connect(this, &TovimbleSettingsStore::profilesChanged, this, remember);
}

QString TovimbleSettingsStore::fileURL() const
{
    return QDir(m_folder).filePath(QStringLiteral("settings.json"));
}

QString TovimbleSettingsStore::profilesURL() const
{
    return QDir(m_folder).filePath(QStringLiteral("profiles.json"));
}

void TovimbleSettingsStore::setSettings(const TovimbleSettings& settings)
{
    // Equal values end here without a signal, so a listener that writes back what it was told does
    // not start a loop. Nothing is written to disk until save().
    if (settings == m_settings)
        return;
    m_settings = settings;
    emit settingsChanged();
}

void TovimbleSettingsStore::setProfiles(const QList<TovimbleProfile>& profiles)
{
    if (profiles == m_profiles)
        return;
    m_profiles = profiles;
    emit profilesChanged();
}

QString TovimbleSettingsStore::modelProviderText() const
{
    return toString(m_settings.modelProvider);
}

QString TovimbleSettingsStore::providerDisplayName() const
{
    return displayName(m_settings.modelProvider);
}

QString TovimbleSettingsStore::activeProfileIDText() const
{
    // Empty text stands for "no active profile".
    return m_activeProfileID ? uuidText(*m_activeProfileID) : QString();
}

// Sealed texts

template <class Fields>
void TovimbleSettingsStore::openSealedTexts(Fields fields, const QString& keyPrefix, KeyringSession& keyring)
{
    // The field pointers lead into the caller's record, so the texts are opened in place. A text
    // that is not sealed is left as it stands and gets sealed by the next save.
    for (const auto& field : fields) {
        if (!SettingsEncryption::isSealed(*field.text))
            continue;
        if (const std::optional<QByteArray> key = keyring.masterKey()) {
            *field.text = SettingsEncryption::decrypt(*field.text, *key);
        } else {
            // The sealed form is set aside and the field blanked, so that no ciphertext is shown
            // or used as an address or instruction. sealTexts puts it back when the record is
            // written, and reopenSealedTexts tries it again later.
            m_unopenedTexts.insert(keyPrefix + QLatin1String(field.path), *field.text);
            field.text->clear();
        }
    }
}

template <class Fields>
bool TovimbleSettingsStore::reopenSealedTexts(Fields fields, const QString& keyPrefix, KeyringSession& keyring)
{
    bool opened = false;
    for (const auto& field : fields) {
        const auto unopened = m_unopenedTexts.constFind(keyPrefix + QLatin1String(field.path));
        // A field that is no longer empty was filled since the load, and that newer text wins over
        // the stored one. Its old sealed form is then dropped by the next save.
        if (unopened == m_unopenedTexts.cend() || !field.text->isEmpty())
            continue;
        // Asked for inside the loop, so a record with nothing left to open causes no keyring call
        // at all.
        const std::optional<QByteArray> key = keyring.masterKey();
        if (!key)
            return opened;
        // One that does not open under the key stays as it was stored.
        const QString text = SettingsEncryption::decrypt(*unopened, *key);
        if (text.isEmpty())
            continue;
        *field.text = text;
        // Erased after decrypting, since the sealed text is read through this iterator. With the
        // entry gone, a later save with an empty field stores an empty text.
        m_unopenedTexts.erase(unopened);
        opened = true;
    }
    return opened;
}

bool TovimbleSettingsStore::fillKeyFromKeyring(QString& key, ModelProvider provider, AuthMethod method,
                                               const QString& name, KeyringSession& keyring)
{
    // A key already in memory is never overwritten, and the keyring is not asked when there is no
    // provider or when the sign-in method uses no API key.
    if (!key.trimmed().isEmpty() || provider == ModelProvider::none || method != AuthMethod::apiKey)
        return false;
    const std::optional<QString> stored = keyring.fetchAPIKey(name);
    // An item of spaces counts as no key; otherwise the caller would announce a change and hold a
    // key that the trimmed checks elsewhere treat as empty.
    if (!stored || stored->trimmed().isEmpty())
        return false;
    key = *stored;
    return true;
}

void TovimbleSettingsStore::readKeyringAgain()
{
    // A fresh session is needed because the one used at load has its failure recorded and would
    // refuse to ask again.
    KeyringSession keyring(m_keychain, m_encryption);
    bool settingsRead = reopenSealedTexts(m_settings.protectedTexts(), QString(), keyring);
    // The call stands to the left of the || on purpose: the other way round, an opened text would
    // short-circuit it and the API key would stay empty. The profile loop below keeps the same
    // order.
    settingsRead = fillKeyFromKeyring(m_settings.apiKey, m_settings.modelProvider, m_settings.authMethod,
                                      toString(m_settings.modelProvider), keyring)
                   || settingsRead;
    bool profilesRead = false;
    for (TovimbleProfile& profile : m_profiles) {
        profilesRead = reopenSealedTexts(profile.protectedTexts(), textKeyPrefix(profile), keyring) || profilesRead;
        profilesRead = fillKeyFromKeyring(profile.apiKey, profile.modelProvider, profile.authMethod,
                                          profile.keychainName(), keyring)
                       || profilesRead;
    }
    // The warning is withdrawn when this session met no failure and no sealed text is left. One
    // text that still does not open under the key is enough to keep it.
    if (m_keyringProblem && !keyring.failure() && m_unopenedTexts.isEmpty()) {
        // Removal goes by equal text, so m_keyringProblem must hold exactly the string that load()
        // added to the list. The exchange also empties it, so the warning is withdrawn once.
        m_loadProblems.removeOne(*std::exchange(m_keyringProblem, std::nullopt));
        m_loadProblem = m_loadProblems.isEmpty() ? std::nullopt : std::optional<QString>(m_loadProblems.join(u' '));
        emit loadProblemChanged();
    }
    // The signals come after all records are filled, so a listener to either one sees settings and
    // profiles already complete.
    if (settingsRead)
        emit settingsChanged();
    if (profilesRead)
        emit profilesChanged();
}

template <class Fields>
bool TovimbleSettingsStore::sealTexts(Fields fields, const QString& keyPrefix, KeyringSession& keyring, QString* error)
{
    // Works in place on a copy made for the file, never on the live record, whose texts must stay
    // clear in memory.
    for (const auto& field : fields) {
        const QString textKey = keyPrefix + QLatin1String(field.path);
        // An empty field may mean "could not be opened" as well as "left empty". Where a sealed
        // form was set aside it is written back unchanged; otherwise the lookup gives an empty
        // string, which is what the file should hold.
        if (field.text->isEmpty()) {
            *field.text = m_unopenedTexts.value(textKey);
            continue;
        }
        m_unopenedTexts.remove(textKey);  // a new value replaces the one that could not be opened
        const std::optional<QByteArray> key = keyring.masterKey();
        // The caller discards its whole copy on false, so a record with some texts sealed and
        // others still clear does not reach the disk.
        if (!key) {
            *error = *keyring.failure();
            return false;
        }
        try {
            *field.text = SettingsEncryption::encrypt(*field.text, *key);
        } catch (const SettingsEncryptionError& sealing) {
            *error = sealing.message();
            return false;
        }
    }
    return true;
}

// Loading

namespace {

// Keys a file lacks (one written before they existed) take their defaults
// and lose nothing: that is no problem to report, nor a reason to keep a
// copy. The other problems are returned.
QStringList withoutMissingKeys(const QStringList& problems, const QString& file)
{
    // The kind of problem is told by JsonFieldReader, not by comparing texts here. An empty result
    // means that the file needs neither a warning nor a kept copy.
    QStringList missing;
    QStringList others;
    for (const QString& problem : problems)
        (JsonFieldReader::isMissingKey(problem) ? missing : others).append(problem);
    if (!missing.isEmpty())
        qCInfo(lcStorage).noquote() << "TovimbleSettingsStore:" << file << "takes the defaults for —"
                                    << missing.join(QStringLiteral("; "));
    return others;
}

} // namespace

void TovimbleSettingsStore::load()
{
    // Saves cut short (the app killed while writing) leave temporaries
    // beside the files and their kept copies.
    static const QString ownFiles = QStringLiteral("(?:settings|profiles)\\.json(?:\\.undecodable-[0-9-]+)?");
    if (const int removed = removeStaleWriteTemporaries(m_folder, ownFiles); removed > 0)
        qCInfo(lcStorage, "TovimbleSettingsStore: removed %d temporary files of interrupted saves", removed);

    // One session serves all three steps, so a keyring that fails while the settings are read is
    // not asked again for the profiles or the keys.
    KeyringSession keyring(m_keychain, m_encryption);
    QStringList problems;
    loadSettings(keyring, problems);
    loadProfiles(keyring, problems);
    // Has to follow both loads, as it works on m_settings and m_profiles as they were just read.
    moveKeysToKeyring(keyring);
    if (keyring.failure()) {
        qCWarning(lcStorage).noquote() << "TovimbleSettingsStore: saved secrets could not be read —" << *keyring.failure();
        m_keyringProblem = QStringLiteral("Saved keys and private settings could not be read: %1. They stay as they "
                                       "are in the keyring and the files, and are read once the keyring is unlocked. "
                                       "Until the keyring is unlocked its keys are unknown to the redaction: one "
                                       "that does not look like a key (a password of words), where a chat, a tool's "
                                       "output or a log line holds it, goes as it stands to the model, a paired "
                                       "phone, the chat platforms and the log. Once the keyring is unlocked its "
                                       "keys are read, and taken out of everything from then on.")
                            .arg(*keyring.failure());
        // The same string goes into the list and into m_keyringProblem, which lets
        // readKeyringAgain take out this one warning and leave those about the files.
        problems.append(*m_keyringProblem);
    }
    m_loadProblems = problems;
    m_loadProblem = problems.isEmpty() ? std::nullopt : std::optional<QString>(problems.join(QLatin1Char(' ')));
}

void TovimbleSettingsStore::loadSettings(KeyringSession& keyring, QStringList& problems)
{
    const JsonReadResult read = readJsonFile(fileURL());
    // No file yet, as on a first start: the defaults stand and nothing is reported.
    if (read.status == JsonReadResult::Status::missing)
        return;
    if (!read.ok() || !read.value.isObject()) {
        qCWarning(lcStorage).noquote() << "TovimbleSettingsStore: settings.json could not be read, defaults are used —"
                                       << (read.ok() ? QStringLiteral("it holds no JSON object") : read.error);
        // Marks the file so that writeGuarded copies it before the first overwrite. Nothing is
        // copied at load, so starting the app repeatedly without saving leaves no pile of copies.
        m_settingsGuard.keepCopy = true;
        problems.append(QStringLiteral("settings.json could not be read, so the settings are the defaults. A copy of "
                                       "the file is kept beside it when the settings are next saved."));
        return;
    }

    QStringList fieldProblems;
    // Starts from the defaults field by field, so one bad entry costs that entry and not the whole
    // file.
    TovimbleSettings loaded = TovimbleSettings::fromJson(read.value.toObject(), &fieldProblems).normalized();
    fieldProblems = withoutMissingKeys(fieldProblems, QStringLiteral("settings.json"));
    if (!fieldProblems.isEmpty()) {
        qCWarning(lcStorage).noquote() << "TovimbleSettingsStore: settings.json was read with defaults for —"
                                       << fieldProblems.join(QStringLiteral("; "));
        m_settingsGuard.keepCopy = true;
        problems.append(QStringLiteral("Some entries of settings.json could not be read and have their defaults. "
                                       "A copy of the file is kept beside it when the settings are next saved."));
    }
    // The texts are opened in the local record before it is assigned, so m_settings never holds a
    // sealed text on the way.
    openSealedTexts(loaded.protectedTexts(), QString(), keyring);
    m_settings = loaded;
}

void TovimbleSettingsStore::loadProfiles(KeyringSession& keyring, QStringList& problems)
{
    const JsonReadResult read = readJsonFile(profilesURL());
    if (read.status == JsonReadResult::Status::missing)
        return;
    // A file that parses but holds, say, an object instead of a list is treated like an unreadable
    // one. The error text differs because the reader itself reported none.
    if (!read.ok() || !read.value.isArray()) {
        qCWarning(lcStorage).noquote() << "TovimbleSettingsStore: profiles.json could not be read, no profiles —"
                                       << (read.ok() ? QStringLiteral("it holds no JSON array") : read.error);
        m_profilesGuard.keepCopy = true;
        problems.append(QStringLiteral("profiles.json could not be read, so no profiles are listed. A copy of the "
                                       "file is kept beside it when the settings are next saved."));
        return;
    }

    QStringList fieldProblems;
    QList<TovimbleProfile> loaded;
    const QJsonArray array = read.value.toArray();
    for (qsizetype i = 0; i < array.size(); ++i) {
        const QString path = QStringLiteral("[%1]").arg(i);
        // One element of the wrong kind is dropped and the rest are kept. The path names its place
        // in the file, so the third element is reported as "[2]".
        if (!array.at(i).isObject()) {
            fieldProblems.append(QStringLiteral("element %1 is no profile and was dropped").arg(path));
            continue;
        }
        std::optional<TovimbleProfile> profile = TovimbleProfile::fromJson(array.at(i).toObject(), &fieldProblems, path);
        if (!profile)
            continue;
        // The prefix needs the profile's id, so the texts can be opened only after the profile has
        // been parsed.
        openSealedTexts(profile->protectedTexts(), textKeyPrefix(*profile), keyring);
        loaded.append(*profile);
    }
    fieldProblems = withoutMissingKeys(fieldProblems, QStringLiteral("profiles.json"));
    if (!fieldProblems.isEmpty()) {
        qCWarning(lcStorage).noquote() << "TovimbleSettingsStore: profiles.json was read with defaults for —"
                                       << fieldProblems.join(QStringLiteral("; "));
        // A dropped profile would vanish from the file at the next save; the kept copy is where it
        // can still be found.
        m_profilesGuard.keepCopy = true;
        problems.append(QStringLiteral("Some entries of profiles.json could not be read. A copy of the file is kept "
                                       "beside it when the settings are next saved."));
    }
    m_profiles = loaded;
}

// Sorts the clear keys into two records, both indexed by an empty string for the live settings and
// by the id text for a profile. m_keysMovedAtLoad lists those the keyring took, to be blanked in
// kept copies; m_keysOnlyInFiles holds those it did not take, which saves must go on writing in
// clear or they would be lost.
void TovimbleSettingsStore::moveKeysToKeyring(KeyringSession& keyring)
{
    // A key found in clear (a file from before keys moved to the keyring)
    // goes to the keyring; an empty one is filled from it.
    const QString settingsKey = m_settings.apiKey.trimmed();
    const QString providerName = toString(m_settings.modelProvider);
    if (!settingsKey.isEmpty()) {
        // Keyring items of the live settings are named after the provider, so with no provider
        // chosen there is no name to store under and the key stays in the file.
        if (m_settings.modelProvider != ModelProvider::none
            && keyring.storeAPIKey(settingsKey, providerName, m_settings.effectiveAPIBaseURL()))
            m_keysMovedAtLoad.insert(QString());
        else
            m_keysOnlyInFiles.insert(QString(), m_settings.apiKey);
    } else {
        fillKeyFromKeyring(m_settings.apiKey, m_settings.modelProvider, m_settings.authMethod, providerName, keyring);
    }

    for (TovimbleProfile& profile : m_profiles) {
        const QString profileKey = profile.apiKey.trimmed();
        if (!profileKey.isEmpty()) {
            // Stored under the profile's own name, apart from the provider's item, and without an
            // address.
            if (keyring.storeAPIKey(profileKey, profile.keychainName()))
                m_keysMovedAtLoad.insert(uuidText(profile.id));
            else
                m_keysOnlyInFiles.insert(uuidText(profile.id), profile.apiKey);
            continue;
        }
        fillKeyFromKeyring(profile.apiKey, profile.modelProvider, profile.authMethod, profile.keychainName(), keyring);
    }
}

// Saving

std::optional<QJsonObject> TovimbleSettingsStore::settingsForFile(KeyringSession& keyring, QString* error)
{
    // A copy, because blanking the key and sealing the texts must not touch the values in use.
    TovimbleSettings copy = m_settings;
    // Gives an empty string unless the keyring has not yet taken the key, so in the usual case the
    // file holds no key.
    copy.apiKey = m_keysOnlyInFiles.value(QString());
    if (!sealTexts(copy.protectedTexts(), QString(), keyring, error))
        return std::nullopt;
    return copy.toJson();
}

std::optional<QJsonArray> TovimbleSettingsStore::profilesForFile(KeyringSession& keyring, QString* error)
{
    QJsonArray array;
    for (const TovimbleProfile& profile : m_profiles) {
        TovimbleProfile copy = profile;
        copy.apiKey = m_keysOnlyInFiles.value(uuidText(profile.id));
        // One profile that cannot be sealed gives up the whole list: writing the others alone
        // would delete that one from the file.
        if (!sealTexts(copy.protectedTexts(), textKeyPrefix(copy), keyring, error))
            return std::nullopt;
        array.append(copy.toJson());
    }
    return array;
}

bool TovimbleSettingsStore::keepCopyOf(const QString& path, QString* error) const
{
    const QString copyPath = undecodableCopyPath(path);

    // Keys already moved to the keyring are blanked in the copy, so it
    // keeps no secret in clear that the keyring holds.
    const JsonReadResult read = readJsonFile(path);
    // Stays false unless a key was really blanked, and so decides below between rewriting the JSON
    // and copying the bytes.
    bool redacted = false;
    QJsonValue value = read.value;
    const auto blankKey = [&](QJsonObject object, const QString& owner) {
        if (m_keysMovedAtLoad.contains(owner) && !object.value(QStringLiteral("apiKey")).toString().isEmpty()) {
            object.insert(QStringLiteral("apiKey"), QString());
            redacted = true;
        }
        return object;
    };
    if (read.ok() && value.isObject()) {
        value = blankKey(value.toObject(), QString());
    } else if (read.ok() && value.isArray()) {
        QJsonArray array = value.toArray();
        for (qsizetype i = 0; i < array.size(); ++i) {
            const QJsonObject object = array.at(i).toObject();
            // Parsing and writing the id again gives it the same spelling as in m_keysMovedAtLoad,
            // so an id written differently in the file is still matched.
            const std::optional<QUuid> id = parseUuid(object.value(QStringLiteral("id")).toString());
            if (array.at(i).isObject() && id)
                array[i] = blankKey(object, uuidText(*id));
        }
        value = array;
    }

    // With nothing blanked the file is copied byte for byte, which keeps even content that does
    // not parse. QFile::copy does not replace an existing file, so an earlier copy is not
    // overwritten.
    if (redacted ? writeJsonFile(copyPath, value, error) : QFile::copy(path, copyPath)) {
        qCWarning(lcStorage).noquote() << "TovimbleSettingsStore: kept a copy of the unreadable" << QFileInfo(path).fileName()
                                       << "as" << QFileInfo(copyPath).fileName();
        return true;
    }
    // In the other case writeJsonFile was given the error to fill, and its text is left alone.
    if (!redacted)
        *error = QStringLiteral("could not keep a copy of the unreadable file as %1").arg(copyPath);
    return false;
}

bool TovimbleSettingsStore::writeGuarded(const QString& path, const QJsonValue& value, FileGuard& guard, QString* error)
{
    // The copy comes before the write, and if it fails the original is left untouched and the save
    // reports an error. A file deleted in the meantime needs no copy.
    if (guard.keepCopy && QFile::exists(path) && !keepCopyOf(path, error))
        return false;
    if (!writeJsonFile(path, value, error))
        return false;
    // Cleared after a successful write alone: until then the old content is still in place and
    // must be kept by the next attempt too.
    guard.keepCopy = false;
    return true;
}

void TovimbleSettingsStore::setLastSaveError(const std::optional<QString>& error)
{
    // Repeating the same outcome, such as one successful save after another, sends no signal.
    if (error == m_lastSaveError)
        return;
    m_lastSaveError = error;
    emit lastSaveErrorChanged();
}

void TovimbleSettingsStore::writeSettingsFile(KeyringSession& keyring, QStringList& failures)
{
    QString error;
    // Either step can fail, in sealing the texts or in writing the file, and both leave their
    // reason in the same error. The condition stops at a missing value before it is dereferenced.
    if (const std::optional<QJsonObject> json = settingsForFile(keyring, &error);
        !json || !writeGuarded(fileURL(), *json, m_settingsGuard, &error)) {
        qCCritical(lcStorage).noquote() << "Failed to save settings.json:" << error;
        failures.append(QStringLiteral("settings (%1)").arg(error));
    }
}

void TovimbleSettingsStore::writeProfilesFile(KeyringSession& keyring, QStringList& failures)
{
    QString error;
    if (const std::optional<QJsonArray> json = profilesForFile(keyring, &error);
        !json || !writeGuarded(profilesURL(), *json, m_profilesGuard, &error)) {
        qCCritical(lcStorage).noquote() << "Failed to save profiles.json:" << error;
        failures.append(QStringLiteral("profiles (%1)").arg(error));
    }
}

bool TovimbleSettingsStore::save()
{
    m_settings = m_settings.normalized();
    // Sent even when normalizing changed nothing, and before any writing, so it does not mean that
    // the save succeeded.
    emit settingsChanged();

    // A key held only in a file stays there until the keyring has taken
    // it; one the user has cleared, or whose profile is gone, goes now.
    if (m_settings.apiKey.trimmed().isEmpty())
        m_keysOnlyInFiles.remove(QString());
    // Profiles that still exist and still have a key. An entry of m_keysOnlyInFiles outside this
    // set belongs to a deleted profile or a cleared key.
    QSet<QString> keyedProfiles;
    for (const TovimbleProfile& profile : m_profiles) {
        if (!profile.apiKey.trimmed().isEmpty())
            keyedProfiles.insert(uuidText(profile.id));
    }
    // The empty index is the live settings' entry, already dealt with above, so it is passed over.
    // erase returns the next entry, which is why the iterator advances in the else branch alone.
    for (auto it = m_keysOnlyInFiles.begin(); it != m_keysOnlyInFiles.end();) {
        if (!it.key().isEmpty() && !keyedProfiles.contains(it.key()))
            it = m_keysOnlyInFiles.erase(it);
        else
            ++it;
    }

    KeyringSession keyring(m_keychain, m_encryption);
    QStringList failures;
    // This first write still carries the keys listed in m_keysOnlyInFiles. The clear copy is
    // removed by a second write after the keyring has taken the key, so a crash in between leaves
    // it in at least one place.
    writeSettingsFile(keyring, failures);
    writeProfilesFile(keyring, failures);
    // A failed file ends the save before the keyring is touched, but a profiles failure does not
    // undo settings.json, which may already be written.
    if (!failures.isEmpty()) {
        setLastSaveError(QStringLiteral("Could not save ") + failures.join(QStringLiteral(" and ")));
        return false;
    }

    // The keyring holds the keys. A refused write keeps the keyring's
    // previous item and is reported; a key it took is blanked in the file
    // that still held it in clear.
    bool settingsKeyTaken = false;
    // Like settingsKeyTaken, true only if the file still held the key in clear. A key that was
    // already out of the file needs no second write.
    bool profileKeyTaken = false;
    const QString liveKey = m_settings.apiKey.trimmed();
    if (!liveKey.isEmpty()) {
        if (keyring.storeAPIKey(liveKey, toString(m_settings.modelProvider), m_settings.effectiveAPIBaseURL()))
            settingsKeyTaken = m_keysOnlyInFiles.remove(QString());
        else
            failures.append(QStringLiteral("the API key in the keyring"));
    }
    for (const TovimbleProfile& profile : m_profiles) {
        const QString profileKey = profile.apiKey.trimmed();
        if (profileKey.isEmpty())
            continue;
        // After the first refusal the session turns down the rest without asking, so the message
        // names that profile and the keyed ones after it.
        if (!keyring.storeAPIKey(profileKey, profile.keychainName()))
            failures.append(QStringLiteral("the API key of the profile \"%1\" in the keyring").arg(profile.name));
        else if (m_keysOnlyInFiles.remove(uuidText(profile.id)))
            profileKeyTaken = true;
    }
    // Kept apart from the keyring failures because these entries already carry their own reason in
    // brackets, while the keyring ones share a single reason added at the end.
    QStringList fileFailures;
    if (settingsKeyTaken)
        writeSettingsFile(keyring, fileFailures);
    if (profileKeyTaken)
        writeProfilesFile(keyring, fileFailures);
    if (!failures.isEmpty() || !fileFailures.isEmpty()) {
        QStringList parts;
        if (!fileFailures.isEmpty())
            parts.append(fileFailures.join(QStringLiteral(" and ")));
        if (!failures.isEmpty()) {
            const QString reason = keyring.failure().value_or(QString());
            qCCritical(lcStorage).noquote() << "TovimbleSettingsStore: keys were not saved —" << reason;
            // With reason "locked", a refused live key reads "Could not save the API key in the
            // keyring (locked)".
            parts.append(QStringLiteral("%1 (%2)").arg(failures.join(QStringLiteral(" and ")), reason));
        }
        setLastSaveError(QStringLiteral("Could not save ") + parts.join(QStringLiteral(" and ")));
        return false;
    }
    // Reached only when files and keyring both succeeded; it takes back the message of an earlier
    // failed save.
    setLastSaveError(std::nullopt);
    return true;
}

bool TovimbleSettingsStore::activateProfile(const TovimbleProfile& profile)
{
    // The active id is set and announced before the settings change, and it stays set even if the
    // save at the end fails.
    if (m_activeProfileID != profile.id) {
        m_activeProfileID = profile.id;
        emit activeProfileIDChanged();
    }
    // Only the fields a profile carries are replaced. Others, such as the budgets or the workspace
    // folder, stay as they are in the live settings.
    m_settings.modelProvider = profile.modelProvider;
    m_settings.authMethod = profile.authMethod;
    m_settings.apiKey = profile.apiKey;
    m_settings.modelName = profile.modelName;
    m_settings.apiBaseURL = profile.apiBaseURL;
    m_settings.automationMode = profile.automationMode;
    m_settings.selfCritiqueMode = profile.selfCritiqueMode;
    m_settings.specialInstructions = profile.specialInstructions;
    m_settings.hasCompletedSetup = true;
    // The profile's values replace any the keyring could not open at load.
    m_unopenedTexts.remove(QStringLiteral("apiBaseURL"));
    // Without these removals a profile with an empty text would get the previous settings' sealed
    // one written back by sealTexts.
    m_unopenedTexts.remove(QStringLiteral("specialInstructions"));
    emit settingsChanged();

    // The passed profile need not be in the list; if it is not, the settings still change and no
    // use is stamped.
    for (TovimbleProfile& listed : m_profiles) {
        if (listed.id == profile.id) {
            listed.lastUsedAt = TovimbleProfile::stampNow();
            emit profilesChanged();
            break;
        }
    }
    return save();
}

bool TovimbleSettingsStore::activateProfile(const QString& profileID)
{
    const std::optional<QUuid> id = parseUuid(profileID);
    // The match is passed on as a copy: the other overload emits signals and changes m_profiles,
    // and a reference into the list could dangle if a listener replaced it.
    for (const TovimbleProfile& profile : m_profiles) {
        if (id && profile.id == *id)
            return activateProfile(TovimbleProfile(profile));
    }
    // An unreadable or unlisted id changes nothing and leaves the last save error as it was, so
    // false here does not imply a failed save.
    return false;
}
