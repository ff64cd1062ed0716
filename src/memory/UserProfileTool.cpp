/*
 * Turns the model's tool calls into operations on the shared profile store. The section table
 * feeds both the schema offered to the model and the lookup that checks its answer, so the two
 * agree. A call passes through execute, which checks the arguments on the calling thread, hands
 * the store work to a QtConcurrent worker and awaits it. Store errors become values on the worker,
 * and execute sorts them into permanent or transient failures. The store is the only state kept
 * between calls.
 */
#include "memory/UserProfileTool.h"

#include "core/RedactedPreview.h"
#include "memory/UserProfileFileStore.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QtConcurrent/QtConcurrentRun>

#include <variant>

#include <qcoro/qcorofuture.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// These names tie the class together: the definitions offer them, and displayLabel and execute
// compare against them exactly, letter case included. A new tool needs its place in all of these
// and in providedToolNames.
const QString kProfileRemember = u"user_profile_remember"_s;
const QString kProfileForget = u"user_profile_forget"_s;
const QString kProfileRead = u"user_profile_read"_s;

// The sections the model may file under, by the names it uses.
constexpr std::array<std::pair<const char*, UserProfileSection>, 5> kProfileSectionNames{{
    {"identity", UserProfileSection::identity},
    {"projects", UserProfileSection::projects},
    {"preferences", UserProfileSection::preferences},
    {"people", UserProfileSection::people},
    {"facts", UserProfileSection::facts},
}};

// Letter case is ignored but spaces are not trimmed: "Projects" finds projects, " projects" finds
// nothing. "events" is not in the table, so the model cannot file a fact under the recent events.
std::optional<UserProfileSection> profileSectionNamed(const QString& name)
{
    const QString lowered = name.toLower();
    for (const auto& [text, section] : kProfileSectionNames) {
        if (lowered == QLatin1String(text))
            return section;
    }
    return std::nullopt;
}


// Runs a store operation off this thread (it reads and writes files);
// the store's error text when it failed.
QCoro::Task<std::optional<QString>> profileStoreWrite(std::function<void()> operation)
{
    // The worker holds its own copy of the operation. The catch has to be inside the lambda, so
    // that a store error reaches the awaiting coroutine as plain text; other exception types are
    // not turned into text here.
    QFuture<std::optional<QString>> running = QtConcurrent::run([operation]() -> std::optional<QString> {
        try {
            operation();
        } catch (const UserProfileError& error) {
            return error.message();
        }
        return std::nullopt;
    });
    co_return co_await running;
}

} // namespace

// The store must not be null: execute calls through it without a check.
UserProfileTool::UserProfileTool(std::shared_ptr<UserProfileFileStore> profileStore)
    : m_profileStore(std::move(profileStore))
{
}

QStringList UserProfileTool::providedToolNames() const
{
    return {kProfileRemember, kProfileForget, kProfileRead};
}

QList<QJsonObject> UserProfileTool::toolDefinitions(ToolDefinitionFormat format) const
{
    // Built from the same table that profileSectionNamed searches, so a new entry there is offered
    // and accepted at once. The error text in execute spells the names out by hand and has to be
    // changed with it.
    QStringList sectionNames;
    for (const auto& [text, section] : kProfileSectionNames)
        sectionNames.append(QLatin1String(text));
    const QJsonObject remember{
        {"fact"_L1, schemaProperty(u"string"_s, u"A short third-person sentence to remember about the user. e.g., 'Uses "
                                          u"Gmail.', 'Lives in Tokyo.', 'Is building a recipe app called Basil.'"_s)},
        {"section"_L1, schemaProperty(u"string"_s, u"Which memory section to file the fact under."_s, sectionNames)},
    };
    // The number in the "confirm" text comes from the store's own limit, so the two cannot drift
    // apart: at 3, three matches go at once and four need the confirmation. "confirm" is left out
    // of the names passed with the schema below, since execute reads its absence as false.
    const QJsonObject forget{
        {"contains"_L1, schemaProperty(u"string"_s, u"A substring to match against existing memory bullets. Any bullet "
                                              u"whose text contains this substring (case-insensitive) will be "
                                              u"removed."_s)},
        {"confirm"_L1, schemaProperty(u"boolean"_s, u"Set to true, after the user agreed, to remove more than %1 "
                                                    u"matching memories at once."_s
                                                        .arg(UserProfileFileStore::kUnconfirmedForgetLimit))},
    };
    return {
        toolDefinition(format, kProfileRemember,
                       u"Remember a new fact about the user long-term. Use this whenever the user reveals something "
                       u"stable (preferences, projects, identity, people in their life) so future conversations "
                       u"across all platforms have the context."_s,
                       objectSchema(remember, {u"fact"_s, u"section"_s})),
        toolDefinition(format, kProfileForget,
                       u"Remove a remembered fact from the user profile. Pass a substring that uniquely identifies "
                       u"the bullet(s) to drop. Use sparingly — only when the user explicitly asks you to forget "
                       u"something or you discover a stored fact is wrong."_s,
                       objectSchema(forget, {u"contains"_s})),
        toolDefinition(format, kProfileRead,
                       u"Read the full user profile (memories.md). Usually unnecessary because it's already in the "
                       u"system prompt — call this only if the user asks 'what do you know about me?' and you want "
                       u"to recite the file verbatim."_s,
                       objectSchema(QJsonObject())),
    };
}

QString UserProfileTool::displayLabel(const ToolCall& call) const
{
    if (call.name == kProfileRemember) {
        // The label is made from the raw call, which may lack its arguments, so a missing fact
        // gives an empty text here and is refused only in execute.
        const QString fact = textMember(call.arguments, u"fact"_s).value_or(QString());
        return u"Remember: "_s + RedactedPreview::leftElided(fact, 60);
    }
    if (call.name == kProfileForget)
        return u"Forget anything containing: "_s + textMember(call.arguments, u"contains"_s).value_or(QString());
    if (call.name == kProfileRead)
        return u"Read user profile"_s;
    return call.name;
}

QCoro::Task<AgentToolOutput> UserProfileTool::execute(AgentToolInput input, CancelToken /*cancel*/)
{
    // Started before the checks, so that refused calls carry a timer too.
    QElapsedTimer started;
    started.start();
    const QString version = toolVersion();
    // The worker lambdas capture this copy, not the tool itself, so the store lives until the
    // worker is done with it.
    const std::shared_ptr<UserProfileFileStore> store = m_profileStore;

    if (input.toolName == kProfileRemember) {
        const std::optional<QString> fact = textMember(input.parameters, u"fact"_s);
        if (!fact || fact->isEmpty()) {
            co_return AgentToolOutput::failed(AgentToolError::permanent(u"Missing required parameter: 'fact'"_s),
                                              started, version);
        }
        // A missing section becomes the empty string, which matches no table entry, so one branch
        // refuses both a missing and an unknown name.
        const std::optional<UserProfileSection> section =
            profileSectionNamed(textMember(input.parameters, u"section"_s).value_or(QString()));
        if (!section) {
            co_return AgentToolOutput::failed(
                AgentToolError::permanent(u"Missing or invalid 'section'. Must be one of: identity, projects, "
                                          u"preferences, people, facts."_s),
                started, version);
        }
        const QString text = *fact;
        const UserProfileSection chosen = *section;
        QCoro::Task<std::optional<QString>> writing = profileStoreWrite([store, text, chosen] { store->append(text, chosen); });
        if (const std::optional<QString> error = co_await writing) {
            co_return AgentToolOutput::failed(AgentToolError::transient(u"Failed to write memory: "_s + *error), started,
                                              version);
        }
        co_return AgentToolOutput::succeeded(
            ToolOutputData::text(u"Remembered under "_s + userProfileSectionTitle(chosen) + u": "_s + text), started,
            version);
    }

    if (input.toolName == kProfileForget) {
        const std::optional<QString> contains = textMember(input.parameters, u"contains"_s);
        if (!contains || contains->isEmpty()) {
            co_return AgentToolOutput::failed(AgentToolError::permanent(u"Missing required parameter: 'contains'"_s),
                                              started, version);
        }
        const QString text = *contains;
        // Removing many entries needs an explicit yes: an absent value, or one that yields no
        // boolean, counts as false.
        const auto confirmValue = input.parameters.constFind(u"confirm"_s);
        const bool confirmed =
            confirmValue != input.parameters.constEnd() && confirmValue->boolValue().value_or(false);
        // Does not go through profileStoreWrite, because that returns only an error's text, while
        // this branch needs the matched entries on success and the error's code on failure.
        QFuture<std::variant<UserProfileForgetResult, UserProfileError>> forgetting =
            QtConcurrent::run([store, text, confirmed]() -> std::variant<UserProfileForgetResult, UserProfileError> {
                try {
                    return store->forget(text, confirmed);
                } catch (const UserProfileError& error) {
                    return error;
                }
            });
        const std::variant<UserProfileForgetResult, UserProfileError> outcome = co_await forgetting;
        if (const auto* error = std::get_if<UserProfileError>(&outcome)) {
            // The same short text would fail again, so this is permanent: "ab" has 2 characters
            // and the minimum is 3. The other codes depend on the state of the file and are
            // reported as transient.
            if (error->code() == UserProfileErrorCode::needleTooShort)
                co_return AgentToolOutput::failed(AgentToolError::permanent(error->message()), started, version);
            co_return AgentToolOutput::failed(AgentToolError::transient(u"Failed to forget: "_s + error->message()),
                                              started, version);
        }
        const UserProfileForgetResult& result = std::get<UserProfileForgetResult>(outcome);
        // With "work" in four entries and no confirmation, the store removes nothing and returns
        // all four, which are listed for the model to show the user. It is a failure so that the
        // model does not take the entries for forgotten.
        if (result.needsConfirmation) {
            // The text and the list are filled in by one two-argument arg call, so a "%3" inside
            // the user's text is not taken for a placeholder.
            co_return AgentToolOutput::failed(
                AgentToolError::permanent(u"Nothing was removed: %1 memories contain \"%2\":\n- %3\nAsk the user "
                                          u"whether to remove them all, then call again with \"confirm\": true, or "
                                          u"pass a longer text that matches only the ones to drop."_s
                                              .arg(result.matched.size())
                                              .arg(text, result.matched.join(u"\n- "_s))),
                started, version);
        }
        // Reached with no matches as well, hence the wording "any memories matching".
        co_return AgentToolOutput::succeeded(ToolOutputData::text(u"Forgot any memories matching: "_s + text), started,
                                             version);
    }

    if (input.toolName == kProfileRead) {
        // Also runs on a worker, since memories() reads the file again when it changed on disk.
        QFuture<QString> reading = QtConcurrent::run([store] { return store->memories(); });
        const QString memories = co_await reading;
        co_return AgentToolOutput::succeeded(ToolOutputData::text(memories), started, version);
    }

    co_return AgentToolOutput::failed(AgentToolError::permanent(u"Unknown tool: "_s + input.toolName), started, version);
}
