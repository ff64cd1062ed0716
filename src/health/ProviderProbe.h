#pragma once

#include "core/HttpRequest.h"
#include "settings/TovimbleSettings.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

class KeychainHelper;
class OAuthManager;
class QNetworkAccessManager;
class TovimbleSettingsStore;
struct TovimbleSettings;

// The provider probe: five steps
// (endpoint, credentials, model, completion, tool use) run against the
// configured provider with real requests, each turned into one row.
// Main thread only.
class ProviderProbe : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built once by the app")

public:
    struct Step {
        enum class Status { pass, fail, warn, running, skipped };
        QString id;
        QString category;
        QString label;
        Status status = Status::running;
        QString detail;

        bool operator==(const Step&) const = default;
    };

    // How long each request may take: the endpoint, the credential test,
    // the completion and tool-use tests.
    struct TimeLimits {
        std::chrono::milliseconds endpoint{10'000};
        std::chrono::milliseconds credential{15'000};
        std::chrono::milliseconds request{20'000};
    };

    // `oauthManager` hands out the signed-in token; without it OAuth set-ups
    // fall back to a stored key, as the chat does.
    ProviderProbe(TovimbleSettingsStore& settingsStore, const KeychainHelper& keychain, QNetworkAccessManager& session,
                  OAuthManager* oauthManager = nullptr, QObject* parent = nullptr);

    void setTimeLimits(TimeLimits limits) { m_limits = limits; }

    // The five rows, in step order, from one copy of the settings taken at
    // the start. Never throws: every failure is a row's detail.
    QCoro::Task<QList<Step>> runProviderProbe();
    // For the views: runs the probe and reports its rows (maps of id,
    // status and detail) through providerProbeFinished.
    Q_INVOKABLE void startProviderProbe();

    // The credential the chat's calls carry (the OAuth token, the key, or
    // nothing for auth method none); throws when a needed one is missing.
    QCoro::Task<QString> credentialFor(TovimbleSettings settings) const;

    // The three test requests, each in the provider's own wire family
    // (Anthropic, Gemini, OpenAI-compatible) with `credential` in that
    // family's header. The credential test is false for a refusal (401,
    // 403); the completion test false for an empty answer; the tool-use
    // test false when no tool is called. Any other failed status throws the
    // provider's status error (worded as the chat words it, the credential
    // cut out), a bad address AssistantServiceError, no answer
    // HttpTransportError.
    QCoro::Task<bool> credentialRequest(TovimbleSettings settings, QString credential);
    QCoro::Task<bool> completionRequest(TovimbleSettings settings, QString credential);
    QCoro::Task<bool> toolUseRequest(TovimbleSettings settings, QString credential);

    static QString toString(Step::Status status);

    // The request the chat makes (method, address, headers) with an empty
    // body and no credential: any answer, a refusal included, shows the
    // server is there, and no model runs for it. Nothing without a usable
    // address. Servers that serve chats need not answer HEAD.
    static std::optional<HttpRequest> emptyChatRequest(const TovimbleSettings& settings,
                                                       std::chrono::milliseconds timeLimit);

signals:
    void providerProbeFinished(const QVariantList& rows);

private:
    TovimbleSettingsStore& m_settingsStore;
    const KeychainHelper& m_keychain;
    QNetworkAccessManager& m_session;
    QPointer<OAuthManager> m_oauthManager;
    TimeLimits m_limits;
};
