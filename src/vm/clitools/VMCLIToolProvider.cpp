/*
 * Offers the guest's installed command-line tools to the model and runs the calls it makes to
 * them. Names are rebuilt whenever the registry reports a change, while the full definitions are
 * built on demand and kept for the last format asked for. A call passes through name, permission,
 * argument and guard checks in that order before one quoted command line goes to the bridge. Each
 * refusal comes back as an error payload the model can read.
 */
#include "vm/clitools/VMCLIToolProvider.h"

#include "core/Logging.h"
#include "core/SecretRedaction.h"
#include "core/ShellQuote.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/clitools/VMToolRegistry.h"
#include "vm/shell/DestructiveCommandGuard.h"

#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace {

// VMToolRegistry::skillFor writes the same prefix out in its skill texts, so the two must change
// together or skills would name tools that do not exist.
const QString kPrefix = u"vm_cli_"_s;

// Reads the registry afresh on each call, in its order. A registry already destroyed gives an
// empty list, hence no tools.
QList<VMCLITool> usableTools(const VMToolRegistry* registry)
{
    QList<VMCLITool> tools;
    if (!registry)
        return tools;
    for (const VMCLITool& tool : registry->installedTools()) {
        if (tool.isAgentUsable)
            tools.append(tool);
    }
    return tools;
}

ToolResultPayload answer(const ToolCall& call, QString content, bool isError)
{
    return ToolResultPayload{call.id, std::move(content), isError, false};
}

}  // namespace

VMCLIToolProvider::VMCLIToolProvider(VMToolRegistry* registry, LinuxBridge* bridge)
    : m_registry(registry), m_bridge(bridge)
{
    refresh();
    if (m_registry) {
        // The registry keeps this callback and may outlive the provider. Once m_alive is gone the
        // lock fails, and the captured `this` is not touched.
        std::weak_ptr<bool> alive = m_alive;
        m_registry->onInstalledToolsChanged = [this, alive] {
            if (alive.lock())
                refresh();
        };
    }
}

VMCLIToolProvider::~VMCLIToolProvider() = default;

// Names are recomputed here, definitions only dropped. Resetting the format is what invalidates
// them: an empty optional equals no format, so the next toolDefinitions() rebuilds.
void VMCLIToolProvider::refresh()
{
    m_cachedToolNames.clear();
    for (const VMCLITool& tool : usableTools(m_registry))
        m_cachedToolNames.append(kPrefix + tool.binaryName);
    m_cachedFormat.reset();
    m_cachedToolDefs.clear();
}

// Holds one format at a time, so a request in another format rebuilds the list and replaces the
// cached one.
QList<QJsonObject> VMCLIToolProvider::toolDefinitions(ToolDefinitionFormat format) const
{
    if (m_cachedFormat == format)
        return m_cachedToolDefs;
    QList<QJsonObject> definitions;
    for (const VMCLITool& tool : usableTools(m_registry)) {
        const QJsonObject properties{
            {"args"_L1, QJsonObject{{"type"_L1, "string"_L1},
                                    {"description"_L1, u"Arguments to pass to "_s + tool.binaryName + u" (e.g. '"_s
                                                           + tool.usageTemplate + u"')"_s}}},
            {"timeout"_L1,
             QJsonObject{{"type"_L1, "integer"_L1}, {"description"_L1, "Timeout in seconds (default: 60, max: 300)"_L1}}},
        };
        definitions.append(toolDefinition(format, kPrefix + tool.binaryName,
                                          tool.displayName + u": "_s + tool.description + u". Usage: "_s
                                              + tool.usageTemplate,
                                          objectSchema(properties, {u"args"_s})));
    }
    m_cachedToolDefs = definitions;
    m_cachedFormat = format;
    return definitions;
}

QString VMCLIToolProvider::displayLabel(const ToolCall& call) const
{
    const QString name = call.name.startsWith(kPrefix) ? call.name.mid(kPrefix.size()) : call.name;
    return name + u' ' + textMember(call.arguments, u"args"_s).value_or(QString());
}

// Walks the text once with two pieces of state: the open quote and whether a word has begun.
// Quotes join what they touch, so `a "b c"d ''` gives three words: `a`, `b cd` and an empty one.
std::optional<QStringList> VMCLIToolProvider::splitArguments(const QString& text)
{
    QStringList words;
    QString word;
    bool inWord = false;
    enum class Quote { none, single, double_ } quote = Quote::none;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quote == Quote::single) {
            if (c == u'\'')
                quote = Quote::none;
            else
                word += c;
            continue;
        }
        if (quote == Quote::double_) {
            // Inside double quotes a backslash escapes only a quote, a backslash, a dollar sign, a
            // backquote or a newline. Before anything else it is an ordinary character, so "\d"
            // keeps both characters.
            if (c == u'"') {
                quote = Quote::none;
            } else if (c == u'\\' && i + 1 < text.size()
                       && QStringView(u"\"\\$`\n").contains(text[i + 1])) {
                // A backslash before a newline continues the line: both characters vanish.
                if (text[i + 1] != u'\n')
                    word += text[i + 1];
                ++i;
            } else {
                word += c;
            }
            continue;
        }
        if (c == u' ' || c == u'\t' || c == u'\n') {
            if (inWord)
                words.append(word);
            word.clear();
            inWord = false;
            continue;
        }
        // Set before looking at the character, so that an empty pair of quotes still counts as a
        // word although it adds no text.
        inWord = true;
        if (c == u'\'') {
            quote = Quote::single;
        } else if (c == u'"') {
            quote = Quote::double_;
        } else if (c == u'\\') {
            if (i + 1 >= text.size())
                return std::nullopt;
            if (text[i + 1] != u'\n')
                word += text[i + 1];
            ++i;
        } else {
            word += c;
        }
    }
    if (quote != Quote::none)
        return std::nullopt;
    if (inWord)
        words.append(word);
    return words;
}

// The text is split first and each word quoted again, so shell operators lose their meaning: `"a
// b"; ls` becomes the two arguments `a b;` and `ls`. Empty text gives the executable alone.
std::optional<QString> VMCLIToolProvider::commandLine(const QString& binaryName, const QString& args)
{
    const std::optional<QStringList> words = splitArguments(args);
    if (!words)
        return std::nullopt;
    QString line = shellQuote(binaryName);
    for (const QString& word : *words)
        line += u' ' + shellQuote(word);
    return line;
}

QCoro::Task<ToolResultPayload> VMCLIToolProvider::execute(ToolCall call, CancelToken /*cancel*/)
{
    if (!call.name.startsWith(kPrefix))
        co_return answer(call, u"Error: Unknown VM CLI tool: "_s + call.name, true);
    const QString binary = call.name.mid(kPrefix.size());
    // Asks the registry rather than the cached names, so the permission that counts is the one in
    // force when the call arrives, not when the model was given its definitions.
    bool usable = false;
    if (m_registry) {
        for (const VMCLITool& tool : m_registry->installedTools()) {
            if (tool.binaryName == binary) {
                usable = tool.isAgentUsable;
                break;
            }
        }
    }
    if (!usable)
        co_return answer(call, u"Error: Tool '"_s + binary + u"' is not installed or not available to the agent."_s,
                         true);
    const std::optional<QString> args = textMember(call.arguments, u"args"_s);
    if (!args)
        co_return answer(call, u"Error: Missing 'args' parameter. Pass the arguments to "_s + binary + u'.', true);
    const std::optional<QString> command = commandLine(binary, *args);
    if (!command)
        co_return answer(call, u"Error: The arguments for "_s + binary
                                   + u" end inside a quote or after a backslash."_s, true);
    // The guard is a convenience against mistakes, not a boundary: it
    // matches text, and the tool's own code can do the same unseen. What the
    // guest may reach is enforced outside it (QEMU's restricted network,
    // the proxy). It sees the words as written too, so quoting cannot hide them.
    const QString written = binary + u' ' + *args;
    std::optional<QString> reason = destructiveCommandReason(*command);
    if (!reason)
        reason = destructiveCommandReason(written);
    if (reason) {
        // Arguments may carry credentials, so the command text is redacted before it is logged.
        qCCritical(lcVm).noquote() << "Blocked VM CLI command:" << SecretRedaction::redacted(written) << "-- reason:" << *reason;
        co_return answer(call, u"Error: Command blocked: "_s + *reason, true);
    }
    qCInfo(lcVmCliProvider).noquote() << "VM CLI exec:" << SecretRedaction::redacted(*command);
    if (!m_bridge)
        co_return answer(call, u"Error: Linux bridge not available."_s, true);

    // A limit that is absent or not a number leaves the default. Others lose their fraction and
    // are held to the range: 0.5 becomes 0 and then 1, 900 becomes 300. Clamping comes before the
    // conversion to int, which a huge value would overflow, and NaN is tested apart because
    // clamping would let it through.
    int timeout = defaultTimeoutSeconds;
    const auto found = call.arguments.find(u"timeout"_s);
    if (found != call.arguments.end() && found->kind() == ToolValue::Kind::number) {
        const double value = std::trunc(found->numberPayload());
        // At least a second: a zero or negative limit would end the command at once.
        timeout = std::isnan(value) ? defaultTimeoutSeconds : int(std::clamp(value, 1.0, double(maxTimeoutSeconds)));
    }
    QPointer<LinuxBridge> bridge = m_bridge;
    // Past this wait only the coroutine's own `call` and `result` are read, no members, so the
    // provider may be destroyed while the command runs.
    const LinuxBridge::SessionResult result = co_await bridge->execInSession(*command, timeout);
    if (result.exitCode == 0)
        co_return answer(call, result.output, false);
    // The output is kept on failure, since it usually says what went wrong. The code is filled in
    // before the output is appended, so a "%1" printed by the tool stays as it is.
    co_return answer(call, u"Exit %1:\n"_s.arg(result.exitCode) + result.output, true);
}
