#pragma once

#include <QJsonObject>
#include <QLatin1StringView>
#include <QList>
#include <QString>

// The nineteen viz_* tools as the model reads them: name, description with
// a payload example, the shape named in the `data` parameter, and the label
// shown while a call runs. Catalogue order is the tools' order everywhere.
struct VizToolEntry {
    QLatin1StringView name;
    QString shape;
    QString label;
    QString description;
};

const QList<VizToolEntry>& vizToolCatalogue();

// {"type": "object", "properties": {"data": {"type": "string",
// "description": "JSON-encoded payload matching the <shape> shape documented
// in the tool description."}}, "required": ["data"]}
QJsonObject vizDataParameterSchema(const QString& shape);
