#pragma once

#include "settings/KeychainHelper.h"
#include "settings/SettingsEncryption.h"
#include "settings/TovimbleProfile.h"
#include "settings/TovimbleSettings.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

#include <optional>

// Owns the live settings record and the saved profiles: loads them from
// "settings.json" and "profiles.json" in its folder when it is built, and
// writes both only when asked to save. API keys live in the keyring and
// are never written to the files (a key an older file holds in clear stays
// there until the keyring takes it); private texts are written sealed.
// Main thread only.
//
// Components edit the live record and profiles in place (editSettings,
// editProfiles) and then call save(). Views bind to the properties below.
class TovimbleSettingsStore : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built once by the app")

    Q_PROPERTY(QString assistantName READ assistantName NOTIFY settingsChanged)
    Q_PROPERTY(bool hasCompletedSetup READ hasCompletedSetup NOTIFY settingsChanged)
    Q_PROPERTY(QString modelProvider READ modelProviderText NOTIFY settingsChanged)
    Q_PROPERTY(QString providerDisplayName READ providerDisplayName NOTIFY settingsChanged)
    Q_PROPERTY(QString effectiveModelName READ effectiveModelName NOTIFY settingsChanged)
    Q_PROPERTY(bool isProviderConfigured READ isProviderConfigured NOTIFY settingsChanged)
    Q_PROPERTY(int profileCount READ profileCount NOTIFY profilesChanged)
    Q_PROPERTY(QString activeProfileID READ activeProfileIDText NOTIFY activeProfileIDChanged)
    // Empty after a successful save; what failed after a failed one.
    Q_PROPERTY(QString lastSaveError READ lastSaveErrorText NOTIFY lastSaveErrorChanged)
    // Empty unless the last load met something the user should know of:
    // a file that could not be read in full, or a keyring that did not
    // answer (saved secrets then stay where they are, untouched).
    Q_PROPERTY(QString loadProblem READ loadProblemText NOTIFY loadProblemChanged)

public:
    // Loads at once; never fails. The app gives appSupportDirectory("v2").
    TovimbleSettingsStore(const QString& folder, const KeychainHelper& keychain, QObject* parent = nullptr);

    const TovimbleSettings& settings() const { return m_settings; }
    void setSettings(const TovimbleSettings& settings);
    template <class Edit>
    void editSettings(Edit&& edit)
    {
        edit(m_settings);
        emit settingsChanged();
    }

    const QList<TovimbleProfile>& profiles() const { return m_profiles; }
    void setProfiles(const QList<TovimbleProfile>& profiles);
    template <class Edit>
    void editProfiles(Edit&& edit)
    {
        edit(m_profiles);
        emit profilesChanged();
    }

    // The profile last activated in this run; not stored.
    std::optional<QUuid> activeProfileID() const { return m_activeProfileID; }
    std::optional<QString> lastSaveError() const { return m_lastSaveError; }
    std::optional<QString> loadProblem() const { return m_loadProblem; }

    QString fileURL() const;      // "<folder>/settings.json"
    QString profilesURL() const;  // "<folder>/profiles.json"

    // Writes both files, then the keyring items of the keys. Returns false
    // and sets lastSaveError when anything failed: a file that could not be
    // written (or whose private fields could not be sealed) keeps its old
    // content, and a key the keyring refused keeps its previous item. A key
    // that only a file holds in clear stays in it until the keyring has
    // taken it.
    Q_INVOKABLE bool save();

    // Copies the profile's eight working fields into the settings, marks
    // setup complete, stamps the listed profile with the same id as used
    // now, and saves.
    bool activateProfile(const TovimbleProfile& profile);
    // The same for a listed profile, by id text; false when none has it.
    Q_INVOKABLE bool activateProfile(const QString& profileID);

    QString assistantName() const { return m_settings.assistantName; }
    bool hasCompletedSetup() const { return m_settings.hasCompletedSetup; }
    QString modelProviderText() const;
    QString providerDisplayName() const;
    QString effectiveModelName() const { return m_settings.effectiveModelName(); }
    bool isProviderConfigured() const { return m_settings.isProviderConfigured(); }
    int profileCount() const { return int(m_profiles.size()); }
    QString activeProfileIDText() const;
    QString lastSaveErrorText() const { return m_lastSaveError.value_or(QString()); }
    QString loadProblemText() const { return m_loadProblem.value_or(QString()); }

    // The keyring was unlocked after a load it kept values from: the keys
    // and sealed texts it did not give are read now; the load problem that
    // named it goes once nothing is left unread.
    void readKeyringAgain();

signals:
    void settingsChanged();
    void profilesChanged();
    void activeProfileIDChanged();
    void lastSaveErrorChanged();
    void loadProblemChanged();

private:
    class KeyringSession;

    // A file that did not decode in full is copied aside before it is
    // first overwritten, so nothing the user had is lost.
    struct FileGuard {
        bool keepCopy = false;
    };

    void load();
    void loadSettings(KeyringSession& keyring, QStringList& problems);
    void loadProfiles(KeyringSession& keyring, QStringList& problems);
    void moveKeysToKeyring(KeyringSession& keyring);

    // Opens the sealed texts among `fields` (path and text pairs); those the
    // keyring cannot open are remembered under `keyPrefix` + path.
    template <class Fields>
    void openSealedTexts(Fields fields, const QString& keyPrefix, KeyringSession& keyring);
    // Seals the non-empty texts among `fields` in place; an empty one gets
    // back what could not be opened at load. False, with the reason, when
    // one could not be sealed.
    // The same for the texts left unopened at load (their fields still
    // empty); true when one was opened.
    template <class Fields>
    bool reopenSealedTexts(Fields fields, const QString& keyPrefix, KeyringSession& keyring);
    // An empty key of an API-key owner filled from the keyring; true when
    // it was.
    static bool fillKeyFromKeyring(QString& key, ModelProvider provider, AuthMethod method, const QString& name,
                                   KeyringSession& keyring);
    template <class Fields>
    bool sealTexts(Fields fields, const QString& keyPrefix, KeyringSession& keyring, QString* error);
    std::optional<QJsonObject> settingsForFile(KeyringSession& keyring, QString* error);
    std::optional<QJsonArray> profilesForFile(KeyringSession& keyring, QString* error);
    bool writeGuarded(const QString& path, const QJsonValue& value, FileGuard& guard, QString* error);
    // Writes one file; a failure is logged and added to `failures`.
    void writeSettingsFile(KeyringSession& keyring, QStringList& failures);
    void writeProfilesFile(KeyringSession& keyring, QStringList& failures);
    bool keepCopyOf(const QString& path, QString* error) const;

    void setLastSaveError(const std::optional<QString>& error);

    QString m_folder;
    const KeychainHelper& m_keychain;
    SettingsEncryption m_encryption;

    TovimbleSettings m_settings;
    QList<TovimbleProfile> m_profiles;
    std::optional<QUuid> m_activeProfileID;
    std::optional<QString> m_lastSaveError;
    std::optional<QString> m_loadProblem;
    QStringList m_loadProblems;            // what m_loadProblem joins
    std::optional<QString> m_keyringProblem;  // among them, the keyring's

    FileGuard m_settingsGuard;
    FileGuard m_profilesGuard;
    // Sealed texts that could not be opened at load because the keyring did
    // not answer: written back unchanged while the field stays empty, so a
    // passing keyring failure never erases them. Keyed by field path; for
    // profiles by "<id>/<path>".
    QHash<QString, QString> m_unopenedTexts;
    // Clear keys found in the files and moved to the keyring at load
    // ("" for the settings key, else the profile's id text): blanked in a
    // kept copy of their file.
    QSet<QString> m_keysMovedAtLoad;
    // Clear keys found in the files that the keyring refused at load, by
    // the same owners: written back as they were until the keyring takes
    // them, so a refusing or locked keyring never costs the only copy.
    QHash<QString, QString> m_keysOnlyInFiles;
};
