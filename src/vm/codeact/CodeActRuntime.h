#pragma once

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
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

// One place where a block's code calls a tool, as the host reads the code
// it sends: the arguments written there, each a value written out (a
// literal, which the host holds) or one the code computes.
struct ToolCallSite {
    struct Argument {
        bool computed = true;
        QJsonValue value;  // the literal; null for None
    };
    // "f(*values)": any arguments match. A list or tuple written out there
    // (with what its own stars unpack), a set of one item, a dict with
    // texts for keys or a text gives its values instead; a set of several
    // has no fixed order, and stays any.
    bool anyArguments = false;
    // "f(**options)": parameters beyond those written, with any value. A
    // dict written out there (with the dicts written out that its own "**"
    // unpacks) gives its keys and values instead.
    bool moreArguments = false;
    // The tool's function leaves a None out of its request; the raw helper
    // "_tovimble_call" sends it.
    bool dropsNone = true;
    QHash<QString, Argument> arguments;  // by the request's key

    // Whether a request with `args` is one this call can make.
    bool admits(const QJsonObject& args) const;
};

// By tool name.
using ToolCallSites = QHash<QString, QList<ToolCallSite>>;

// The places where `code` calls the tools of `definitions` (not
// python_act): the tool's function called by its Python name
// ("files_list(…)", "tovimble_tools.files_list(…)", or a name imported from
// the module), or the tool by its name as a string literal through the
// table or the raw helper ("TOOLS_BY_NAME['files_list'](…)",
// "_tovimble_call('files_list', …)"). A name the block binds itself (by
// def, class, lambda, any assignment, a loop or comprehension, "as", an
// import, a parameter, global, del or a pattern), anywhere in the code, is
// its own and calls no tool; a method of another object neither. A name
// only written, in a comment or inside a string does not count; calls in
// the fields of f-strings do. Names are read in their NFKC form, as
// Python reads them. A call Python would refuse before asking (a
// parameter the function lacks, a required one missing) makes no site.
// Where the reader cannot tell (code Python would not compile; code that
// reaches the namespaces, the builtins or frames, or runs code from a
// text, by any name or route the reader knows of; a limit passed) there
// is no site at all.
ToolCallSites toolCallSites(const QString& code, const QList<QJsonObject>& definitions);

// Whether a request for `toolName` with `args` matches one of the sites.
bool admitsCall(const ToolCallSites& sites, const QString& toolName, const QJsonObject& args);

// The tools `code` calls: the keys of its call sites.
QSet<QString> toolsNamedBy(const QString& code, const QList<QJsonObject>& definitions);

// The parameters of a definition: required first, each group in ascending
// key order.
QList<PyParam> parameters(const QJsonObject& definition);

// The body of a double-quoted Python literal holding `text` exactly.
QString pythonStringBody(const QString& text, bool keepNewlines = false);

}  // namespace CodeActRuntime
