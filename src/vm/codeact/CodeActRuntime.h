#pragma once

#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

// The two Python files of a CodeAct session folder: the fixed runner
// "run_session.py" and the tool module "tovimble_tools.py" generated from
// the tool router's definitions. Pure text; nothing here touches files.
namespace CodeActRuntime {

// One parameter of a generated tool function.
struct PyParam {
    QString name;          // the Python name
    QString originalName;  // the schema's property key
    bool required = false;
    bool operator==(const PyParam&) const = default;
};

// The runner's text. It takes the run folder as its one argument and the
// run's secret as the first line of its standard input.
const QString& runnerText();

// The module for `definitions` (Anthropic or OpenAI style, in order).
// Definitions without a name, and python_act itself, are left out.
QString toolModuleText(const QList<QJsonObject>& definitions);

// A tool or parameter name made into a Python identifier: characters
// other than letters, digits and "_" become "_", a leading digit gets "_"
// in front, empty becomes "_arg", a keyword gets "_" appended.
QString pythonName(const QString& name);

// The tools of `definitions` (not python_act) that `code` names: the tool's
// function written in the code, called or passed on ("files_list(...)",
// also as an attribute, or "map(files_list, paths)"), or the tool's name as
// a whole string literal ("TOOLS_BY_NAME['files_list']"). Names in comments
// or inside other strings do not count, nor a "def" of the same name; the
// fields of f-strings do. A block's requests for any other tool are refused.
QSet<QString> toolsNamedBy(const QString& code, const QList<QJsonObject>& definitions);

// The parameters of a definition: required first, each group in ascending
// key order.
QList<PyParam> parameters(const QJsonObject& definition);

// The body of a double-quoted Python literal holding `text` exactly.
QString pythonStringBody(const QString& text, bool keepNewlines = false);

}  // namespace CodeActRuntime
