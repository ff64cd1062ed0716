/*
 * Turns the text of a failure into advice that can be shown and acted on. The description is
 * searched with an ordered list of regular expressions, and the first one that hits supplies the
 * kind, title, message and actions; when none hits, a general entry is built instead. Exceptions
 * take the same path once their text and type have been pulled out. A second fixed table ties each
 * recovery action to its stored name, title and symbol, and is read in both directions. Neither
 * table changes once built, so calls leave nothing behind for one another.
 */
#include "health/RecoveryError.h"

#include "providers/ProviderHttpErrors.h"

#include <QRegularExpression>

#include <array>
#include <typeinfo>

using namespace Qt::StringLiterals;

namespace {

// Each action's stored name, button title and symbol.
struct RecoveryActionFacts {
    RecoveryAction action;
    const char* name;
    const char* title;
    const char* symbol;
};

// The size is written out, so a new action needs a new row and a higher count. A count above the
// number of rows would leave a last entry with null texts.
constexpr std::array<RecoveryActionFacts, 7> kRecoveryActions{{
    {RecoveryAction::retry, "retry", "Try Again", "arrow.clockwise"},
    {RecoveryAction::editConfig, "editConfig", "Edit Configuration", "gear"},
    {RecoveryAction::switchProvider, "switchProvider", "Switch Provider", "arrow.triangle.swap"},
    {RecoveryAction::disablePlugin, "disablePlugin", "Disable Plugin", "xmark.circle"},
    {RecoveryAction::restartVM, "restartVM", "Restart VM", "arrow.clockwise.circle"},
    {RecoveryAction::copyDebugReport, "copyDebugReport", "Copy Debug Report", "doc.on.clipboard"},
    {RecoveryAction::openSettings, "openSettings", "Open Settings", "gearshape"},
}};

// Searches by value rather than by position, so the rows need not follow the order of the enum.
// The reference points into the constant table and stays valid for the whole run.
const RecoveryActionFacts& recoveryFactsOf(RecoveryAction action)
{
    for (const RecoveryActionFacts& facts : kRecoveryActions) {
        if (facts.action == action)
            return facts;
    }
    // Reached only for a value that has no row; it is then shown and stored as the first row,
    // retry.
    return kRecoveryActions.front();
}

// One pattern and the advice it leads to. The pattern may hit anywhere in the description unless
// it anchors itself with ^.
struct RecoveryRule {
    QRegularExpression pattern;
    RecoveryError::Kind kind;
    const char* title;
    const char* message;  // null: the description itself
    QList<RecoveryAction> actions;
};

// From the most specific to the most general: a provider's error text
// quotes its own words ("model", "rate", numbers), so status codes and the
// providers' own error types decide before any loose word. Codes match as
// whole numbers, never inside a longer one.
const QList<RecoveryRule>& recoveryRules()
{
    using A = RecoveryAction;
    using K = RecoveryError::Kind;
    // No options are set, so matching is case-sensitive; patterns that must accept both spellings
    // say so themselves, as in [Rr]ate.
    auto rule = [](const char* pattern) { return QRegularExpression(QString::fromUtf8(pattern)); };
    // Built on the first call and then reused, so the patterns are not parsed again for each
    // failure. Moving a rule changes results: "Status 429: insufficient_quota" fits both the quota
    // and the rate-limit rule and becomes Quota Exceeded because that one comes first. Likewise
    // "Host foo not found" must meet the network rule before the looser "not found" of the model
    // rule. Where a pattern is split over two literals, the bar ending the first joins them; left
    // at the very end it would match every text.
    static const QList<RecoveryRule> rules{
        // A command with nothing to act on is no failure: nothing to retry.
        {rule(R"(^No replay snapshots recorded|^No replay matching|^No active conversation to replay)"), K::unknown,
         "Nothing to Replay", nullptr, {}},
        // A feature that could not start at launch: its own folder, not the
        // model, so before any rule that a path's words could trip.
        {rule(R"(could not start: .*cannot be (read|written))"), K::storageError, "Feature Unavailable", nullptr,
         {A::openSettings, A::copyDebugReport}},
        {rule(R"(Status 5\d\d\b)"), K::providerError, "Model Server Error", nullptr,
         {A::retry, A::switchProvider, A::copyDebugReport}},
        {rule(R"(No model configured|No API key configured)"), K::authError, "Provider Not Set Up",
         "No model or API key is set up yet. Add them in Settings.",
         {A::retry, A::editConfig, A::switchProvider, A::copyDebugReport}},
        {rule(R"(insufficient_quota|exceeded your current quota|credit balance)"), K::providerError, "Quota Exceeded",
         "The provider says your credit or quota is used up. Check your plan and billing, or switch provider.",
         {A::retry, A::editConfig, A::switchProvider, A::copyDebugReport}},
        {rule(R"(\b429\b|[Rr]ate[_ ]limit|RESOURCE_EXHAUSTED|[Tt]oo many requests)"), K::providerError, "Rate Limited",
         "Too many requests. Wait a moment and try again.", {A::retry, A::copyDebugReport}},
        {rule(R"(\b40[13]\b|[Uu]nauthori[sz]ed|API key|api[_ -]key|API_KEY_INVALID|authentication_error|)"
              R"(Authentication failed|permission_error|PERMISSION_DENIED)"),
         K::authError, "Authentication Failed",
         "Your API key or OAuth token was rejected. Check your credentials in Settings.",
         {A::retry, A::editConfig, A::switchProvider, A::copyDebugReport}},
        {rule(R"(redirected the request to another address)"), K::networkError, "Redirected Elsewhere",
         "The server redirected the request to another address. Tovimble did not follow it, so your API key was not "
         "sent there. Check the base URL in Settings.",
         {A::retry, A::editConfig, A::copyDebugReport}},
        {rule(R"(timeout|timed out|took longer than its time limit|[Nn]etwork|NSURLError|Could not connect|Could not reach|Connection refused|)"
              R"([Cc]onnection (closed|reset)|Host \S+ not found|Non-HTTP response)"),
         K::networkError, "Connection Failed",
         "Couldn't reach the API server. Check your internet connection and base URL.",
         {A::retry, A::editConfig, A::copyDebugReport}},
        {rule(R"(\b404\b|not_found|NOT_FOUND|not found|does not exist|[Uu]nknown model)"), K::modelError,
         "Model Not Available",
         "The selected model couldn't be reached. It may be deprecated or your plan may not include it.",
         {A::retry, A::editConfig, A::switchProvider, A::copyDebugReport}},
        {rule(R"(\bVM\b|\b[Bb]oot|Linux)"), K::vmError, "VM Error", "The Linux virtual machine encountered an error.",
         {A::retry, A::restartVM, A::copyDebugReport}},
        {rule(R"([Pp]lug-?in|MCP|mcp)"), K::pluginError, "Plugin Error",
         "An MCP plugin failed. You can retry or disable it.", {A::retry, A::disablePlugin, A::copyDebugReport}},
    };
    return rules;
}

}  // namespace

// Only the description is searched; words in the technical text or the context cannot change the
// kind. For example, "Status 401: model not found" passes the server, set-up, quota and rate
// rules, stops at the authentication rule on 401, and never reaches the model rule.
RecoveryError RecoveryError::classify(const QString& description, const QString& technical, const QString& context)
{
    RecoveryError error;
    error.id = QUuid::createUuid();
    // Always filled here, although the field is optional; with an empty context the text begins
    // with the line break.
    error.rawDetail = context + u'\n' + technical;
    for (const RecoveryRule& rule : recoveryRules()) {
        if (!rule.pattern.match(description).hasMatch())
            continue;
        error.kind = rule.kind;
        error.title = QString::fromUtf8(rule.title);
        // A rule without its own message passes the description through wordedProviderFailure, as
        // the fallback below does.
        error.message = rule.message ? QString::fromUtf8(rule.message) : wordedProviderFailure(description);
        error.availableActions = rule.actions;
        return error;
    }
    // No rule hit, which is also where an empty description ends up, since every pattern needs
    // some text.
    error.kind = Kind::unknown;
    error.title = u"Something Went Wrong"_s;
    error.message = wordedProviderFailure(description);
    error.availableActions = {RecoveryAction::retry, RecoveryAction::editConfig, RecoveryAction::copyDebugReport};
    return error;
}

// The exception's text serves twice: as the description the rules search, and inside the technical
// form kept for the debug detail.
RecoveryError RecoveryError::classify(const std::exception& error, const QString& context)
{
    return classify(QString::fromUtf8(error.what()), technicalForm(error), context);
}

QString RecoveryError::technicalForm(const std::exception& error)
{
    // Through the reference, typeid gives the thrown object's actual class, not std::exception.
    // The name is the compiler's own spelling: with GCC, a std::runtime_error holding "boom" gives
    // St13runtime_error("boom").
    return QString::fromLatin1(typeid(error).name()) + u"(\""_s + QString::fromUtf8(error.what()) + u"\")"_s;
}

QString RecoveryError::symbolName(Kind kind)
{
    // There is no default label, so a compiler can warn when a new kind is left out. The unknown
    // kind leaves the switch and gets the general triangle below.
    switch (kind) {
    case Kind::providerError: return u"exclamationmark.icloud"_s;
    case Kind::authError: return u"lock.slash"_s;
    case Kind::modelError: return u"cpu.fill"_s;
    case Kind::toolError: return u"hammer.fill"_s;
    case Kind::vmError: return u"desktopcomputer.trianglebadge.exclamationmark"_s;
    case Kind::networkError: return u"wifi.slash"_s;
    case Kind::pluginError: return u"puzzlepiece.extension"_s;
    case Kind::storageError: return u"externaldrive.badge.exclamationmark"_s;
    case Kind::unknown: break;
    }
    return u"exclamationmark.triangle"_s;
}

QString title(RecoveryAction action)
{
    return QString::fromLatin1(recoveryFactsOf(action).title);
}

QString symbolName(RecoveryAction action)
{
    return QString::fromLatin1(recoveryFactsOf(action).symbol);
}

QString toString(RecoveryAction action)
{
    return QString::fromLatin1(recoveryFactsOf(action).name);
}

// The reverse of toString, over the same table, so each name it writes reads back as the same
// action. The comparison is exact: "retry" is found, "Retry" gives nothing.
std::optional<RecoveryAction> recoveryActionFromString(QStringView text)
{
    for (const RecoveryActionFacts& facts : kRecoveryActions) {
        if (text == QLatin1String(facts.name))
            return facts.action;
    }
    return std::nullopt;
}
