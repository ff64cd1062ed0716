#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <array>
#include <optional>

// The professional field of an expert persona. Raw values equal the case
// names.
enum class PersonaDomain {
    legal,
    financial,
    medical,
    technical,
    marketing,
    hr,
    product,
    data,
    executive,
    creative,
    operations,
    security,
    custom,
};

QString toString(PersonaDomain domain);
std::optional<PersonaDomain> personaDomainFromString(QStringView text);
const std::array<PersonaDomain, 13>& allPersonaDomains();

// A professional role the assistant can take on. Only the id, name, domain,
// instructions and guardrails are acted on; the access lists, memory scopes
// and knowledge-base path are carried along.
struct ExpertPersona {
    QString id;  // the built-in ones: "persona-" + the domain
    QString name;
    PersonaDomain domain = PersonaDomain::custom;
    QString systemPromptAdditions;
    QStringList toolAccess;
    QStringList toolRestrictions;  // tool-name patterns with "*"
    QStringList memoryScopes;
    QStringList guardrails;
    std::optional<QString> knowledgeBasePath;
    bool isBuiltIn = false;

    bool operator==(const ExpertPersona&) const = default;

    // Every field under its own name; "knowledgeBasePath" only when set.
    QJsonObject toJson() const;
    // Every key required but "knowledgeBasePath". Throws JsonDecodeError.
    static ExpertPersona fromJson(const QJsonValue& json);

    // The twelve personas the app offers, in their fixed order.
    static const QList<ExpertPersona>& builtIn();
};
