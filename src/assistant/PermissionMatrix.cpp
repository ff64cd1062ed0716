/*
 * Turns a tool name into a permission level by testing it against a list of wildcard rules and
 * keeping the strictest match. A new matrix starts from the built-in rules, which are converted
 * once from a constant table. level() asks the shadow-mode source first and looks for a deciding
 * rule only when that mode is off. A tool that no rule matches gets auto_, except one whose name
 * starts with "mcp__", which falls back to a rule that asks.
 */
#include "assistant/PermissionMatrix.h"

#include "assistant/ShadowModeSource.h"

using namespace Qt::StringLiterals;

namespace {

// The plain form of a rule, with literals instead of QStrings so that the table can be constexpr.
// defaultRules() adds the ids and converts the texts.
struct DefaultRule {
    // A pattern may match names that other patterns match too; the overlap is settled in
    // decidingRule(), not by the place in the table.
    const char* pattern;
    // An auto_ entry cannot loosen a stricter one. To free a single tool from a broad confirm
    // pattern, that pattern itself has to change; adding an auto_ entry for the tool has no
    // effect.
    PermissionLevel level;
    const char* reason;
};

// Patterns without a star name a single tool. The order never changes a
// level (the strictest match wins); it is the order the rules are shown in.
constexpr DefaultRule kDefaultRules[] = {
        {"*_read", PermissionLevel::auto_, "Read operations are safe"},
        {"*_list", PermissionLevel::auto_, "List operations are safe"},
        {"*_search", PermissionLevel::auto_, "Search operations are safe"},
        {"*_view", PermissionLevel::auto_, "View operations are safe"},
        {"*_status", PermissionLevel::auto_, "Status checks are safe"},
        {"*_info", PermissionLevel::auto_, "Info queries are safe"},
        {"web_search", PermissionLevel::auto_, "Web search is safe"},
        {"browser_*", PermissionLevel::auto_, "Browser is read-only"},
        {"vm_status", PermissionLevel::auto_, "Status check"},
        {"vm_get_state", PermissionLevel::auto_, "State read"},
        {"*_write", PermissionLevel::confirm, "Modifies data"},
        {"*_create", PermissionLevel::confirm, "Creates new data"},
        {"*_edit", PermissionLevel::confirm, "Edits existing data"},
        {"*_append", PermissionLevel::confirm, "Appends data"},
        {"*_delete", PermissionLevel::confirm, "Destructive operation"},
        {"*_send", PermissionLevel::confirm, "Sends data externally"},
        {"*_move", PermissionLevel::confirm, "Moves data"},
        {"*_save", PermissionLevel::confirm, "Saves changes"},
        {"email_list", PermissionLevel::auto_, "List emails (read-only)"},
        {"email_read", PermissionLevel::auto_, "Read email (read-only)"},
        {"email_search", PermissionLevel::auto_, "Search emails (read-only)"},
        {"email_folders", PermissionLevel::auto_, "List folders (read-only)"},
        {"email_send", PermissionLevel::confirm, "Sends email"},
        {"email_reply", PermissionLevel::confirm, "Sends email reply"},
        {"calendar_*", PermissionLevel::confirm, "Calendar modifications"},
        {"terminal_run", PermissionLevel::confirm, "Runs commands"},
        {"python_act", PermissionLevel::confirm, "Executes arbitrary Python in the workspace VM"},
        {"db_open", PermissionLevel::auto_, "Opens or creates a database (no data change)"},
        {"db_query", PermissionLevel::auto_, "SELECT queries are read-only"},
        {"db_schema", PermissionLevel::auto_, "Schema inspection is read-only"},
        {"db_list", PermissionLevel::auto_, "Lists open databases"},
        {"db_exec", PermissionLevel::confirm, "Mutates database state"},
        {"db_import_csv", PermissionLevel::confirm, "Bulk-loads data into a table"},
        {"payment_*", PermissionLevel::restricted, "Financial action"},
        {"order_*", PermissionLevel::restricted, "Purchase action"},
        {"*_security_*", PermissionLevel::restricted, "Security setting"},
        {"viz_*", PermissionLevel::auto_, "Renders chart/diagram to sandboxed workspace"},
        {"export_file", PermissionLevel::confirm, "Copies file to host destination"},
        {"export_bulk", PermissionLevel::confirm, "Bulk copy to host destination"},
        {"export_chart", PermissionLevel::confirm, "Copies chart to host destination"},
        {"export_image", PermissionLevel::confirm, "Copies image to host destination"},
        {"workspace_organize", PermissionLevel::confirm, "Moves files into category folders"},
        {"share_credentials", PermissionLevel::blocked, "Never share credentials"},
        {"export_passwords", PermissionLevel::blocked, "Never export passwords"},
        {"mcp__*__*_read", PermissionLevel::auto_, "MCP read operations"},
        {"mcp__*__*_list", PermissionLevel::auto_, "MCP list operations"},
        {"mcp__*__*_search", PermissionLevel::auto_, "MCP search operations"},
        {"mcp__*__*_get", PermissionLevel::auto_, "MCP get operations"},
        {"mcp__*__*_view", PermissionLevel::auto_, "MCP view operations"},
        {"mcp__*__*_create", PermissionLevel::confirm, "MCP create operations"},
        {"mcp__*__*_update", PermissionLevel::confirm, "MCP update operations"},
        {"mcp__*__*_write", PermissionLevel::confirm, "MCP write operations"},
        {"mcp__*__*_send", PermissionLevel::confirm, "MCP external action"},
        {"mcp__*__*_delete", PermissionLevel::confirm, "MCP destructive operation"},
        {"request_mcp_connection", PermissionLevel::auto_, "User approves in dialog"},
        {"list_mcp_connections", PermissionLevel::auto_, "Read-only listing"},
        {"task", PermissionLevel::auto_, "Sub-agent dispatcher (inner tools still gated)"},
        {"wide_research", PermissionLevel::auto_, "Parallel research dispatcher (inner tools still gated)"},
        {"wide_scratchpad_append", PermissionLevel::auto_, "Write-only in-memory scratchpad inside a wide_research slot"},
        {"verify_completion", PermissionLevel::auto_, "Pre-completion verification gate (read-only checks)"},
        {"plan_read", PermissionLevel::auto_, "Reads the live plan file (agent metadata)"},
        {"plan_update_subtask", PermissionLevel::auto_, "Marks subtask status in the agent's own plan file"},
        {"plan_log_decision", PermissionLevel::auto_, "Append-only entry in the plan file's decisions log"},
        {"goal_*", PermissionLevel::auto_, "Goal stack operations are state-only"},
        {"custom__*__create_*", PermissionLevel::confirm, "Custom create operation"},
        {"custom__*__update_*", PermissionLevel::confirm, "Custom update operation"},
        {"custom__*__delete_*", PermissionLevel::confirm, "Custom delete operation"},
        {"custom__*__remove_*", PermissionLevel::confirm, "Custom remove operation"},
        {"custom__*__send_*", PermissionLevel::confirm, "Custom send operation"},
        {"custom__*__post_*", PermissionLevel::confirm, "Custom POST operation"},
        {"custom__*__put_*", PermissionLevel::confirm, "Custom PUT operation"},
        {"custom__*__patch_*", PermissionLevel::confirm, "Custom PATCH operation"},
        {"custom__*__set_*", PermissionLevel::confirm, "Custom set operation"},
        {"custom__*__write_*", PermissionLevel::confirm, "Custom write operation"},
        {"custom__*__execute_*", PermissionLevel::confirm, "Custom execute operation"},
        {"custom__*__run_*", PermissionLevel::confirm, "Custom run operation"},
        {"custom__*__post", PermissionLevel::confirm, "Custom POST request"},
        {"custom__*__put", PermissionLevel::confirm, "Custom PUT request"},
        {"custom__*__patch", PermissionLevel::confirm, "Custom PATCH request"},
        {"custom__*__delete", PermissionLevel::confirm, "Custom DELETE request"},
        {"custom__*__*", PermissionLevel::auto_, "Custom tool action (default read-safe)"},
        {"host_list_apps", PermissionLevel::confirm, "Reads the apps running on the user's desktop"},
        {"host_list_windows", PermissionLevel::confirm, "Reads native window metadata"},
        {"host_read_window", PermissionLevel::confirm, "Reads the accessibility tree of a window on the user's desktop"},
        {"host_click", PermissionLevel::confirm, "Clicks on the user's real desktop"},
        {"host_type", PermissionLevel::confirm, "Types into a focused field on the user's desktop"},
        {"host_applescript", PermissionLevel::confirm, "Checks an AppleScript (scripts never run on Linux)"},
        {"host_open_url", PermissionLevel::confirm, "Opens a URL in the user's default browser"},
        {"host_open_file", PermissionLevel::confirm, "Opens a file with its default desktop app"},
        {"host_*", PermissionLevel::confirm, "Control of the user's own desktop apps"},
        {"image_screenshot", PermissionLevel::restricted, "Captures the user's whole screen"},
        {"image_screenshot_window", PermissionLevel::restricted, "Captures a window of the user's desktop"},
        {"image_analyze_screenshot", PermissionLevel::restricted, "Captures the user's screen or a window"},
        {"fast_mode", PermissionLevel::auto_, "Fast Mode team dispatcher (inner tools still gated)"},
        {"network_list_peers", PermissionLevel::auto_, "Lists configured network peers (read-only)"},
        {"network_receive_messages", PermissionLevel::auto_, "Reads pending messages from network peers"},
        {"network_set_status", PermissionLevel::auto_, "Updates agent status text (cosmetic)"},
        {"network_send_message", PermissionLevel::confirm, "Sends text to an external person"},
        {"network_send_file", PermissionLevel::confirm, "Shares workspace file with an external person"},
};

} // namespace

// The default rules are in place from the start, so level() can judge tools right after
// construction.
PermissionMatrix::PermissionMatrix(QObject* parent) : QObject(parent), m_rules(defaultRules())
{
}

const QList<PermissionRule>& PermissionMatrix::defaultRules()
{
    // Built at the first call and then shared. The ids are random, so they stay the same for the
    // life of the process but differ at the next start; nothing stored may rely on the id of a
    // default rule. The initialisation of a local static also holds when two threads make the
    // first call together.
    static const QList<PermissionRule> rules = [] {
        QList<PermissionRule> built;
        built.reserve(std::size(kDefaultRules));
        // Keeps the table's order, which decides the rule reported when several match at the same
        // level.
        for (const DefaultRule& rule : kDefaultRules)
            built.append({QUuid::createUuid(), QString::fromUtf8(rule.pattern), rule.level, QString::fromUtf8(rule.reason)});
        return built;
    }();
    return rules;
}

// Off when no source was set or the source is gone, so that the rules apply in doubt.
bool PermissionMatrix::isShadowModeOn() const
{
    // The matrix does not keep the source alive. The local shared pointer does so while
    // shadowMode() runs.
    const std::shared_ptr<ShadowModeSource> source = m_shadowModeSource.lock();
    return source && source->shadowMode();
}

// The level that applies right now, which can differ from that of decidingRule(): shadow mode is
// considered only here, so the deciding rule still names the ordinary level and reason while the
// mode is on.
PermissionLevel PermissionMatrix::level(const QString& toolName) const
{
    // Comes before the rules and overrides all of them, blocked ones included.
    if (isShadowModeOn())
        return PermissionLevel::auto_;
    const std::optional<PermissionRule> rule = decidingRule(toolName);
    // Only names outside "mcp__" can arrive here without a rule, since decidingRule() finds one
    // for the others. A new built-in tool that should ask therefore needs a pattern that matches
    // it.
    return rule ? rule->level : PermissionLevel::auto_;
}

// The rule that stands in for plug-in tools nothing else matches. It is not part of the rule list,
// and its null id tells it apart from the default rules, which have generated ones.
const PermissionRule& PermissionMatrix::pluginToolDefault()
{
    // The pattern describes the rule to a reader; decidingRule() tests the prefix itself and does
    // not match against this text. The two must be changed together.
    static const PermissionRule rule{QUuid(), u"mcp__*"_s, PermissionLevel::confirm,
                                     u"Plug-in tools ask before they run"_s};
    return rule;
}

// Applies the matrix's own rules, regardless of shadow mode.
std::optional<PermissionRule> PermissionMatrix::decidingRule(const QString& toolName) const
{
    return decidingRule(m_rules, toolName);
}

// Works on any list of rules, without a matrix. "payment_list" matches "*_list" (auto_) and
// "payment_*" (restricted), so it is restricted. "custom__crm__delete_user" matches the catch-all
// "custom__*__*" (auto_) but also "custom__*__delete_*", so it asks.
std::optional<PermissionRule> PermissionMatrix::decidingRule(const QList<PermissionRule>& rules,
                                                             const QString& toolName)
{
    std::optional<PermissionRule> strictest;
    // The whole list is walked, because a stricter match may still follow a lenient one; stopping
    // at the first match would make the order matter.
    for (const PermissionRule& rule : rules) {
        // Relies on PermissionLevel being declared from lenient to strict. The comparison is
        // strict, so among equal levels the earliest rule stays: with the default rules,
        // "email_send" is decided by "*_send", whose reason is "Sends data externally", and not by
        // its own later entry.
        if (rule.matches(toolName) && (!strictest || rule.level > strictest->level))
            strictest = rule;
    }
    // A plug-in's tool is outside code: without a rule of its own it asks.
    if (!strictest && toolName.startsWith("mcp__"_L1))
        strictest = pluginToolDefault();
    // Empty only for a name outside "mcp__" that no rule matched. A plug-in tool such as
    // "mcp__mail__ping" matches none of the default rules and gets the plug-in default, while
    // "mcp__mail__inbox_read" has matching auto_ rules and keeps their level.
    return strictest;
}
