#pragma once

#include "settings/ModelProvider.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>

class KeychainHelper;
class ModelDiscoveryService;
class OAuthManager;
class QNetworkAccessManager;
class TovimbleSettingsStore;
Q_MOC_INCLUDE("providers/ModelDiscoveryService.h")

// The settings window's Model tab: provider, authentication, API key,
// browser sign-in, model and base address. Edits go to the store's live
// record at once; "Done" saves them (the key into the keyring under the
// provider chosen then). Main thread only.
//
// The key field always holds the key of the provider shown: choosing
// another provider clears it and loads that provider's stored key, read
// off this thread, so a key typed for one vendor is never filed under (and
// sent to) another. A key typed but not yet saved comes back when its
// provider is chosen again while the window is open, and "Done" files it
// under its own provider. The keychain must outlive a read in flight (the
// app's shared one does).
class ModelSettingsViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of the settings window")
    // {id, name, symbol} for each of the nine providers, in picker order.
    Q_PROPERTY(QVariantList providers READ providers CONSTANT)
    Q_PROPERTY(int providerIndex READ providerIndex WRITE setProviderIndex NOTIFY changed)
    Q_PROPERTY(QString providerLabel READ providerLabel NOTIFY changed)
    // 0: "API Key", 1: "OAuth Login"; -1 when the method is none.
    Q_PROPERTY(int authMethodIndex READ authMethodIndex WRITE setAuthMethodIndex NOTIFY changed)
    Q_PROPERTY(QString apiKey READ apiKey WRITE setAPIKey NOTIFY changed)
    // True while the chosen provider's stored key is being read.
    Q_PROPERTY(bool isLoadingKey READ isLoadingKey NOTIFY changed)
    Q_PROPERTY(QString keyPlaceholder READ keyPlaceholder NOTIFY changed)
    Q_PROPERTY(QString googleClientID READ googleClientID WRITE setGoogleClientID NOTIFY changed)
    Q_PROPERTY(QString modelName READ modelName WRITE setModelName NOTIFY changed)
    Q_PROPERTY(QString defaultModelName READ providerDefaultModelName NOTIFY changed)
    Q_PROPERTY(QString apiBaseURL READ apiBaseURL WRITE setAPIBaseURL NOTIFY changed)
    Q_PROPERTY(QString effectiveAPIBaseURL READ effectiveAPIBaseURL NOTIFY changed)
    // Models a local server lists at the effective address.
    Q_PROPERTY(QStringList availableModels READ availableModels NOTIFY changed)
    Q_PROPERTY(QString modelListState READ modelListState NOTIFY changed)
    // The window's discovery service, which the model picker lists through.
    Q_PROPERTY(ModelDiscoveryService* modelDiscovery READ modelDiscovery CONSTANT)
    // Which rows show for the chosen provider and method.
    Q_PROPERTY(bool showsAuthPicker READ showsAuthPicker NOTIFY changed)
    Q_PROPERTY(bool showsKeyField READ showsKeyField NOTIFY changed)
    Q_PROPERTY(bool showsSignIn READ showsSignIn NOTIFY changed)
    Q_PROPERTY(bool showsClientIDField READ showsClientIDField NOTIFY changed)
    Q_PROPERTY(bool showsBaseURL READ showsBaseURL NOTIFY changed)
    // The sign-in row: "signedIn", "waiting" or "signedOut".
    Q_PROPERTY(QString signInState READ signInState NOTIFY changed)
    Q_PROPERTY(QString oauthError READ oauthError NOTIFY changed)

public:
    ModelSettingsViewModel(TovimbleSettingsStore& store, const KeychainHelper& keychain,
                           QNetworkAccessManager& session, OAuthManager* oauthManager, QObject* parent = nullptr);
    ~ModelSettingsViewModel() override;

    static QVariantList providers();
    ModelProvider provider() const;
    int providerIndex() const;
    // Applies the provider-change rule to the method and swaps the key.
    void setProvider(ModelProvider provider);
    void setProviderIndex(int index);
    QString providerLabel() const { return displayName(provider()); }
    int authMethodIndex() const;
    void setAuthMethodIndex(int index);
    QString apiKey() const;
    void setAPIKey(const QString& key);
    bool isLoadingKey() const { return m_keyLoadsPending > 0; }
    QString keyPlaceholder() const;
    QString googleClientID() const;
    void setGoogleClientID(const QString& id);
    QString modelName() const;
    void setModelName(const QString& name);
    QString providerDefaultModelName() const { return defaultModelName(provider()); }
    QString apiBaseURL() const;
    void setAPIBaseURL(const QString& url);
    QString effectiveAPIBaseURL() const;
    QStringList availableModels() const;
    QString modelListState() const;
    ModelDiscoveryService* modelDiscovery() const { return m_modelDiscovery.get(); }

    bool showsAuthPicker() const;
    bool showsKeyField() const;
    bool showsSignIn() const;
    bool showsClientIDField() const;
    bool showsBaseURL() const { return provider() != ModelProvider::none; }
    QString signInState() const;
    QString oauthError() const { return m_oauthError; }
    bool oauthInProgress() const { return m_oauthInProgress; }

    // "Log in with …": starts the browser sign-in.
    Q_INVOKABLE void logIn();
    Q_INVOKABLE void cancelLogIn();
    Q_INVOKABLE void logOut();
    // Lists the local server's models again.
    Q_INVOKABLE void refreshModels();
    // Files the keys typed for providers other than the chosen one, each
    // under its own provider (the store saves the chosen one's). Returns an
    // empty text, or what failed.
    QString saveOtherProvidersKeys();

signals:
    void changed();

private:
    void loadStoredKey(ModelProvider provider);
    void setOAuthError(const QString& text);

    TovimbleSettingsStore& m_store;
    const KeychainHelper& m_keychain;
    QPointer<OAuthManager> m_oauthManager;
    // Shared with a listing in flight, which may outlive the window.
    std::shared_ptr<ModelDiscoveryService> m_modelDiscovery;
    // Keys typed in this window and not saved yet, by provider, each with
    // the address the provider had while it was typed.
    struct TypedKey {
        QString key;
        QString address;
    };
    QHash<ModelProvider, TypedKey> m_typedKeys;
    // Bumped by every provider change, so a late keyring answer for an
    // earlier choice is dropped.
    quint64 m_keyLoadGeneration = 0;
    int m_keyLoadsPending = 0;
    bool m_oauthInProgress = false;
    QString m_oauthError;
};
