#pragma once

#include "settings/ModelProvider.h"

#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

class KeychainHelper;
class ModelDiscoveryService;
class OAuthManager;
class QNetworkAccessManager;
class TovimbleSettingsStore;
Q_MOC_INCLUDE("providers/ModelDiscoveryService.h")

// The first-run setup: choose a provider, give its key (or sign in), confirm
// the model, finish. Finishing stores a "Default" profile, activates it,
// marks setup complete, saves and calls the completion action. At start it
// asks the local model servers (Ollama, LM Studio) whether they run, so a
// person without a cloud key sees the one they have. Main thread only.
class SetupViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by the app coordinator")
    // "pickProvider" or "ready".
    Q_PROPERTY(QString currentStep READ currentStepText NOTIFY changed)
    Q_PROPERTY(QString selectedProvider READ selectedProviderText NOTIFY changed)
    Q_PROPERTY(QString selectedProviderName READ selectedProviderName NOTIFY changed)
    // "apiKey", "oauth" or "none".
    Q_PROPERTY(QString selectedAuthMethod READ selectedAuthMethodText WRITE setSelectedAuthMethod NOTIFY changed)
    Q_PROPERTY(QString authMethodLabel READ authMethodLabel NOTIFY changed)
    Q_PROPERTY(QString apiKey READ apiKey WRITE setAPIKey NOTIFY changed)
    Q_PROPERTY(QString modelName READ modelName WRITE setModelName NOTIFY changed)
    // The server address for a local or custom provider, defaulted on choosing.
    Q_PROPERTY(QString apiBaseURL READ apiBaseURL WRITE setAPIBaseURL NOTIFY changed)
    Q_PROPERTY(QString googleClientID READ googleClientID WRITE setGoogleClientID NOTIFY changed)
    Q_PROPERTY(QString validationError READ validationError NOTIFY changed)
    Q_PROPERTY(bool isOAuthInProgress READ isOAuthInProgress NOTIFY changed)
    Q_PROPERTY(bool isOAuthLoggedIn READ isOAuthLoggedIn NOTIFY changed)
    Q_PROPERTY(bool canContinue READ canContinue NOTIFY changed)
    // The ready page holds what the chat needs: an address where one is
    // asked for, and a model.
    Q_PROPERTY(bool canFinish READ canFinish NOTIFY changed)
    // The ready page's heading and the line under it.
    Q_PROPERTY(QString readyTitle READ readyTitle NOTIFY changed)
    Q_PROPERTY(QString readyHint READ readyHint NOTIFY changed)
    // What the provider page shows for the chosen provider.
    Q_PROPERTY(bool showsAuthPicker READ showsAuthPicker NOTIFY changed)
    Q_PROPERTY(bool showsKeyField READ showsKeyField NOTIFY changed)
    Q_PROPERTY(bool showsOAuth READ showsOAuth NOTIFY changed)
    Q_PROPERTY(bool showsClientIDField READ showsClientIDField NOTIFY changed)
    Q_PROPERTY(bool showsAddressField READ showsAddressField NOTIFY changed)
    Q_PROPERTY(QString keyPlaceholder READ keyPlaceholder NOTIFY changed)
    // One entry per provider card: id, name, description, symbol,
    // recommended, oauth, found (its local server answered).
    Q_PROPERTY(QVariantList providers READ providers NOTIFY changed)
    // Models the chosen local server lists.
    Q_PROPERTY(QStringList availableModels READ availableModels NOTIFY changed)
    // The discovery service of the chosen local provider (none for others).
    Q_PROPERTY(ModelDiscoveryService* modelDiscovery READ modelDiscovery NOTIFY changed)

public:
    enum class Step { pickProvider, ready };
    static constexpr const char* kProfileColor = "#C89B3C";

    // `localServers` overrides the addresses asked at start (the catalogue's
    // defaults otherwise).
    SetupViewModel(TovimbleSettingsStore& settingsStore, OAuthManager* oauthManager, const KeychainHelper& keychain,
                   QNetworkAccessManager& session, std::function<void()> onComplete,
                   QHash<ModelProvider, QString> localServers = {}, QObject* parent = nullptr);
    ~SetupViewModel() override;

    Step currentStep() const { return m_step; }
    QString currentStepText() const;
    ModelProvider selectedProvider() const { return m_provider; }
    QString selectedProviderText() const { return toString(m_provider); }
    QString selectedProviderName() const { return displayName(m_provider); }
    AuthMethod selectedAuthMethod() const { return m_authMethod; }
    QString selectedAuthMethodText() const;
    void setSelectedAuthMethod(const QString& method);
    QString authMethodLabel() const;
    const QString& apiKey() const { return m_apiKey; }
    void setAPIKey(const QString& key);
    const QString& modelName() const { return m_modelName; }
    void setModelName(const QString& name);
    const QString& apiBaseURL() const { return m_apiBaseURL; }
    void setAPIBaseURL(const QString& url);
    const QString& googleClientID() const { return m_googleClientID; }
    void setGoogleClientID(const QString& id);
    QString validationError() const { return m_validationError.value_or(QString()); }
    bool isOAuthInProgress() const { return m_isOAuthInProgress; }
    bool isOAuthLoggedIn() const;
    // Finishing is under way: the settings may say setup is done before
    // they are saved, and nothing should move on until they are.
    bool isCompleting() const { return m_isCompleting; }
    bool canContinue() const;
    bool canFinish() const;
    QString readyTitle() const;
    QString readyHint() const;

    bool showsAuthPicker() const;
    bool showsKeyField() const;
    bool showsOAuth() const;
    bool showsClientIDField() const;
    bool showsAddressField() const;
    QString keyPlaceholder() const;
    QVariantList providers() const;
    QStringList availableModels() const;
    // The local providers whose server answered at start.
    QList<ModelProvider> foundLocalProviders() const;

    void selectProvider(ModelProvider provider);
    Q_INVOKABLE void selectProvider(const QString& provider);
    Q_INVOKABLE void startOAuth();
    Q_INVOKABLE void cancelOAuth();
    Q_INVOKABLE void advance();
    Q_INVOKABLE void back();
    Q_INVOKABLE void completeSetup();
    // Lists the models of the chosen local server at apiBaseURL again.
    Q_INVOKABLE void refreshModels();
    ModelDiscoveryService* modelDiscovery() const;

signals:
    void changed();

private:
    void setValidationError(std::optional<QString> error);
    // The method the finished setup stores: none for a custom server without a key.
    AuthMethod effectiveAuthMethod() const;
    ModelDiscoveryService* discoveryFor(ModelProvider provider) const;

    TovimbleSettingsStore& m_settingsStore;
    OAuthManager* m_oauthManager;
    const KeychainHelper& m_keychain;
    std::function<void()> m_onComplete;
    std::unique_ptr<ModelDiscoveryService> m_ollama;
    std::unique_ptr<ModelDiscoveryService> m_lmStudio;
    QHash<ModelProvider, QString> m_localServers;

    Step m_step = Step::pickProvider;
    ModelProvider m_provider = ModelProvider::none;
    AuthMethod m_authMethod = AuthMethod::apiKey;
    QString m_apiKey;
    QString m_modelName;
    QString m_apiBaseURL;
    QString m_googleClientID;
    std::optional<QString> m_validationError;
    bool m_isCompleting = false;
    std::optional<QUuid> m_setupProfileID;  // the "Default" profile a failed finish added
    bool m_isOAuthInProgress = false;
};
