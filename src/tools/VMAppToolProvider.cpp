/*
 * Supplies the static helpers that providers share: the spoken forms of a tool name, and the JSON
 * that describes a tool to a model. The JSON helpers build on each other: schemaProperty() makes
 * one parameter, objectSchema() gathers the parameters, and toolDefinition() wraps the result in
 * the shape of the wanted format.
 */
#include "tools/VMAppToolProvider.h"

#include "core/EnumNames.h"

#include <QJsonArray>

using namespace Qt::Literals::StringLiterals;

namespace {

// A further format needs an entry here and a larger count, both here and in the array type the
// header declares.
constexpr std::array<EnumName<ToolDefinitionFormat>, 2> kFormatNames{{
    {ToolDefinitionFormat::openAI, "openAI"},
    {ToolDefinitionFormat::anthropic, "anthropic"},
}};

} // namespace

TOVIMBLE_ENUM_NAME_FUNCTIONS(ToolDefinitionFormat, kFormatNames, toolDefinitionFormatFromString,
                             allToolDefinitionFormats)

QStringList VMAppToolProvider::namingForms(const QString& name)
{
    const QString lowered = name.trimmed().toLower();
    // Measured after trimming but with separators still counted: "a_b" has three characters and
    // gives nothing, "a_bc" gives both forms.
    if (lowered.size() < 4)
        return {};
    QString spaced = lowered;
    spaced.replace(u'_', u' ').replace(u'-', u' ');
    // Collapses runs of separators and drops them at the ends, so "Add__Item" yields "add__item"
    // and "add item".
    spaced = spaced.simplified();
    // A name without separators would give the same form twice, so it is listed once.
    return spaced == lowered ? QStringList{lowered} : QStringList{lowered, spaced};
}

QJsonObject VMAppToolProvider::objectSchema(const QJsonObject& properties, const QStringList& required)
{
    QJsonObject schema{{"type"_L1, "object"_L1}, {"properties"_L1, properties}};
    if (!required.isEmpty())
        schema.insert("required"_L1, QJsonArray::fromStringList(required));
    return schema;
}

QJsonObject VMAppToolProvider::schemaProperty(const QString& type, const QString& description,
                                              const QStringList& values)
{
    QJsonObject property{{"type"_L1, type}, {"description"_L1, description}};
    if (!values.isEmpty())
        property.insert("enum"_L1, QJsonArray::fromStringList(values));
    return property;
}

QJsonObject VMAppToolProvider::openAIToolDefinition(const QString& name, const QString& description,
                                                    const QJsonObject& parameters)
{
    return QJsonObject{
        {"type"_L1, "function"_L1},
        {"function"_L1,
         QJsonObject{{"name"_L1, name}, {"description"_L1, description}, {"parameters"_L1, parameters}}},
    };
}

// Flat, where the other shape nests under "function"; the same schema goes under "input_schema"
// instead of "parameters".
QJsonObject VMAppToolProvider::anthropicToolDefinition(const QString& name, const QString& description,
                                                       const QJsonObject& schema)
{
    return QJsonObject{{"name"_L1, name}, {"description"_L1, description}, {"input_schema"_L1, schema}};
}

QJsonObject VMAppToolProvider::toolDefinition(ToolDefinitionFormat format, const QString& name,
                                              const QString& description, const QJsonObject& schema)
{
    return format == ToolDefinitionFormat::anthropic ? anthropicToolDefinition(name, description, schema)
                                                     : openAIToolDefinition(name, description, schema);
}
