#pragma once

#include "core/HttpRequest.h"
#include "settings/TovimbleSettings.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

class KeychainHelper;
class QNetworkAccessManager;
class TovimbleSettingsStore;
struct TovimbleSettings;

// Checks of the app's health. So far the provider probe: five steps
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

    ProviderProbe(TovimbleSettingsStore& settingsStore, const KeychainHelper& keychain,
                       QNetworkAccessManager& session, QObject* parent = nullptr);

    // The five rows, in step order, from one copy of the settings taken at
    // the start. Never throws: every failure is a row's detail.
    QCoro::Task<QList<Step>> runProviderProbe();
    // For the views: runs the probe and reports its rows (maps of id,
    // status and detail) through providerProbeFinished.
    Q_INVOKABLE void startProviderProbe();

    // The three test requests; true or false by their rule, or a thrown
    // AssistantServiceError / HttpTransportError.
    QCoro::Task<bool> credentialRequest(TovimbleSettings settings);
    QCoro::Task<bool> completionRequest(TovimbleSettings settings);
    QCoro::Task<bool> toolUseRequest(TovimbleSettings settings);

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
};
