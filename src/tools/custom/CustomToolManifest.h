#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QUuid>

#include <array>
#include <optional>

// The manifest that turns one HTTP service of the person's into agent
// tools: each action becomes the tool "custom__" + id + "__" + action name.
// Decoding is strict: every required key with its JSON type, enumeration
// texts exactly, "createdAt" in whole seconds; unknown keys are ignored.

// The only kind of service.
enum class CustomToolKind { http };

enum class CustomToolHTTPMethod { GET, POST, PUT, DELETE_, PATCH };
QString toString(CustomToolHTTPMethod method);  // "GET", …, "DELETE", "PATCH"
std::optional<CustomToolHTTPMethod> customToolHTTPMethodFromString(QStringView text);
const std::array<CustomToolHTTPMethod, 5>& allCustomToolHTTPMethods();

enum class CustomToolParamType { string, number, boolean };
QString toString(CustomToolParamType type);
std::optional<CustomToolParamType> customToolParamTypeFromString(QStringView text);
const std::array<CustomToolParamType, 3>& allCustomToolParamTypes();

enum class CustomToolAuthType { none, apiKey, bearer };
QString toString(CustomToolAuthType type);
std::optional<CustomToolAuthType> customToolAuthTypeFromString(QStringView text);
const std::array<CustomToolAuthType, 3>& allCustomToolAuthTypes();

struct CustomToolAuth {
    CustomToolAuthType type = CustomToolAuthType::none;
    // The request header that carries the key of the apiKey type.
    std::optional<QString> header;

    QJsonObject toJson() const;
    static CustomToolAuth fromJson(const QJsonValue& json);
    bool operator==(const CustomToolAuth&) const = default;
};

struct CustomToolParameter {
    QUuid id;  // identifies the row while a manifest is edited
    QString name;
    CustomToolParamType type = CustomToolParamType::string;
    QString description;
    bool required = false;

    QJsonObject toJson() const;
    static CustomToolParameter fromJson(const QJsonValue& json);
    bool operator==(const CustomToolParameter&) const = default;
};

struct CustomToolAction {
    QString name;
    QString description;
    CustomToolHTTPMethod method = CustomToolHTTPMethod::GET;
    // Relative to the endpoint; "{name}" is filled from the argument of
    // that name, as in "/current/{city}".
    std::optional<QString> pathTemplate;
    QList<CustomToolParameter> parameters;

    QJsonObject toJson() const;
    static CustomToolAction fromJson(const QJsonValue& json);
    bool operator==(const CustomToolAction&) const = default;
};

struct CustomToolManifest {
    // Providers refuse longer tool names, and a refused tool list fails
    // every turn.
    static constexpr int kMaxToolNameLength = 64;
    static constexpr int kMaxIdLength = 32;

    QString id;
    QString name;
    QString description;
    QString version;
    CustomToolKind kind = CustomToolKind::http;
    QString endpoint;
    CustomToolAuth auth;
    QList<CustomToolAction> tools;
    QDateTime createdAt;
    // Where it was downloaded from; none for a manifest made here.
    std::optional<QString> sourceURL;

    QJsonObject toJson() const;
    // Throws JsonDecodeError.
    static CustomToolManifest fromJson(const QJsonValue& json);
    // Throws JsonDecodeError, also for text that is not one JSON object.
    static CustomToolManifest fromJsonText(const QByteArray& text);
    bool operator==(const CustomToolManifest&) const = default;

    // "custom__" + id + "__" + action name.
    static QString toolName(const QString& manifestID, const QString& actionName);
    QString toolName(const CustomToolAction& action) const { return toolName(id, action.name); }

    // The message of the first rule the manifest breaks, or nothing.
    static std::optional<QString> validate(const CustomToolManifest& manifest);
    std::optional<QString> validate() const { return validate(*this); }
    // Not empty, and only ASCII letters, digits, "_" and "-".
    static bool isValidIdentifier(const QString& text);
};
