#pragma once

#include "tools/VMAppToolProvider.h"
#include "tools/custom/CustomToolManifest.h"
#include "tools/web/BrowserURLGuard.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <chrono>
#include <optional>

class KeychainHelper;
class QNetworkAccessManager;

// One installed manifest as a tool provider: each action is the tool
// "custom__<id>__<action>", whose call becomes an HTTP request to the
// manifest's endpoint with the arguments in the path, the query or a JSON
// body, and the key from the keyring.
//
// Every address passes the URL guard, each redirect hop again, and the
// connection goes to the address the guard judged. A key is sent only over
// https (plain http only to this machine), never across a redirect to
// another origin, and a tool that needs a key it has not got fails instead
// of calling unauthenticated. Calls never throw. Main thread.
class CustomHTTPToolBridge : public VMAppToolProvider {
public:
    static constexpr std::chrono::milliseconds kTimeLimit{30'000};
    // The most reply characters a result carries.
    static constexpr int kResultCharacterLimit = 8000;
    // The largest reply read at all; a larger one fails the call.
    static constexpr qint64 kReplySizeCap = 4 * 1024 * 1024;

    // `network` and `keychain` outlive the bridge; `policy` is the URL
    // guard's (tests let their local server through).
    CustomHTTPToolBridge(CustomToolManifest manifest, QNetworkAccessManager* network, const KeychainHelper* keychain,
                         BrowserURLPolicy policy = {});

    const CustomToolManifest& manifest() const { return m_manifest; }

    QString appID() const override { return QStringLiteral("custom_") + m_manifest.id; }
    QStringList providedToolNames() const override;
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QCoro::Task<ToolResultPayload> execute(ToolCall call, CancelToken cancel) override;
    QString displayLabel(const ToolCall& call) const override;
    QStringList namingWords() const override;
    // Every method but GET asks first.
    std::optional<PermissionRule> permissionFloor(const QString& toolName) const override;

    QJsonObject toolDefinition(const CustomToolAction& action, ToolDefinitionFormat format) const;
    static QJsonObject parameterProperties(const CustomToolAction& action);
    const CustomToolAction* resolveAction(const QString& toolName) const;

    // The keyring account of a manifest's key: "api_key_custom_tool_<id>".
    static QString secretName(const QString& manifestID) { return QStringLiteral("custom_tool_") + manifestID; }

    // A call refused before anything was sent; the text is its result.
    struct Refusal {
        QString message;
    };

    // URL building, public for the tests.
    static QString trimEndpoint(QString endpoint);
    static QString trimPath(QString path);
    // Fills the placeholders from the arguments. Each value is one path
    // segment ("/" encoded too), so a value cannot step to another path of
    // the service. A template that is a placeholder alone (the generated
    // actions' "{path}") takes a relative path: its segments are encoded
    // one by one. "." and ".." segments are refused either way, so a call
    // stays under the endpoint. Throws Refusal.
    static QString fillPathTemplate(const QString& pathTemplate, const ToolValueObject& arguments);
    static QSet<QString> pathPlaceholders(const QString& pathTemplate);
    // The reply as a result: the text (at most the limit, in user-perceived
    // characters), or "HTTP <status>:\n<text>" with the error flag.
    static ToolResultPayload formatResponse(const QString& callID, int status, const QByteArray& body);

private:
    QCoro::Task<ToolResultPayload> call(ToolCall call, CancelToken cancel);

    CustomToolManifest m_manifest;
    QNetworkAccessManager* m_network;
    const KeychainHelper* m_keychain;
    BrowserURLPolicy m_policy;
};
