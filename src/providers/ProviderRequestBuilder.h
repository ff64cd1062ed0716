#pragma once

#include "conversation/AssistantMessage.h"
#include "core/HttpRequest.h"
#include "settings/TovimbleSettings.h"
#include "providers/ProviderFamily.h"
#include "providers/RemoteMCPServer.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

// Stateless builders of model requests in the three wire families, and the
// converters of a conversation's messages into each family's message list.
// They only assemble: no input or output, no state.
//
// Credentials never travel in an address: Anthropic takes "x-api-key",
// the OpenAI family "Authorization: Bearer", Gemini "x-goog-api-key" (or a
// bearer token when signed in with OAuth), so no key can show up in a log
// line or an error text that quotes a URL.
namespace ProviderRequestBuilder {

// The longest silence of a model server.
inline constexpr std::chrono::milliseconds kRequestTimeLimit{120'000};
// The longest a whole answer (which may think for minutes before its first
// byte) and a streamed one may take, and the most bytes each may send: far
// past any real reply, well short of what a runaway server could send.
inline constexpr std::chrono::milliseconds kWholeAnswerDeadline{10 * 60'000};
inline constexpr std::chrono::milliseconds kStreamDeadline{30 * 60'000};
inline constexpr qint64 kWholeAnswerSizeCap = 32 * 1024 * 1024;
inline constexpr qint64 kStreamSizeCap = 256 * 1024 * 1024;

// The base address with every leading and trailing "/" removed, followed by
// `path`; a base that already ends in the path's first segment ("…/v1" for
// "/v1/chat/completions") does not get it twice. Nothing when that is not
// an absolute http(s) address. Every model, image and embeddings address
// is joined here.
std::optional<QUrl> endpoint(const QString& baseAddress, const QString& path);

// True when the request goes out with the user's OAuth token: auth method
// oauth with provider openAI or google.
bool isOAuthInForce(const TovimbleSettings& settings);

// Anthropic Messages. `messages` in Anthropic form (anthropicMessages);
// `tools` in Anthropic shape. `systemBlocks`, when given (even empty), is
// sent as "system" in place of the text. Throws AssistantServiceError
// apiError "No Anthropic API endpoint configured." without a usable base.
HttpRequest anthropicRequest(const QJsonArray& messages, const QJsonArray& tools, const TovimbleSettings& settings,
                             const QString& systemText, const QString& credential, bool stream,
                             const std::optional<QJsonArray>& systemBlocks = std::nullopt,
                             const QList<RemoteMCPServer>& mcpServers = {});

// OpenAI-compatible chat completions. `messages` in OpenAI form
// (openAIMessages); `tools` in OpenAI shape. Throws AssistantServiceError
// apiError "No API endpoint configured. Go to Settings and set your
// provider." without a usable base.
HttpRequest openAIRequest(const QJsonArray& messages, const QJsonArray& tools, const TovimbleSettings& settings,
                          const QString& systemText, const QString& credential, bool stream);
// Tool definitions as one compact JSON array, or nothing when there are none.
QByteArray toolsJson(const QList<QJsonObject>& tools);

// The same request from the history itself and the tools as toolsJson
// writes them: the same JSON, written
// straight to bytes rather than built as a document and then written, which
// for a long history is most of a call's own cost. A lone surrogate (a
// text cut inside an emoji) goes as "?", not as an escape strict JSON
// readers refuse.
HttpRequest openAIHistoryRequest(const QList<AssistantMessage>& history, const QByteArray& tools,
                                 const TovimbleSettings& settings, const QString& systemText,
                                 const QString& credential, bool stream);

// Anthropic's tool definitions as anthropicRequest sends them (the last
// marked for the prompt cache), and any definitions as Gemini's "tools"
// value: one compact JSON array each, or nothing when there are none.
QByteArray anthropicToolsJson(const QList<QJsonObject>& tools);
QByteArray geminiToolsJson(const QList<QJsonObject>& tools);
// The one of the three writers the family's requests take.
QByteArray toolsJson(ProviderFamily family, const QList<QJsonObject>& tools);

// anthropicRequest and geminiRequest/geminiStreamRequest from the history
// itself and the tools as the two functions above write them, written
// straight as openAIHistoryRequest is.
HttpRequest anthropicHistoryRequest(const QList<AssistantMessage>& history, const QByteArray& tools,
                                    const TovimbleSettings& settings, const QString& systemText,
                                    const QString& credential, bool stream,
                                    const std::optional<QJsonArray>& systemBlocks = std::nullopt,
                                    const QList<RemoteMCPServer>& mcpServers = {});
HttpRequest geminiHistoryRequest(const QList<AssistantMessage>& history, const QByteArray& tools,
                                 const TovimbleSettings& settings, const QString& systemText,
                                 const QString& credential, bool stream);

// Gemini whole-answer and streamed requests; they convert the history
// themselves. `tools` in either shape. Throw HttpTransportError::badURL
// without a usable address.
HttpRequest geminiRequest(const QList<AssistantMessage>& history, const QJsonArray& tools,
                          const TovimbleSettings& settings, const QString& systemText, const QString& credential);
HttpRequest geminiStreamRequest(const QList<AssistantMessage>& history, const QJsonArray& tools,
                                const TovimbleSettings& settings, const QString& systemText,
                                const QString& credential);

// One tool definition (Anthropic or OpenAI shape) as a Gemini function
// declaration; nothing when it has neither shape.
std::optional<QJsonObject> geminiFunctionDeclarations(const QJsonObject& toolDefinition);

// The "mcp_servers" entry of one remote plug-in.
QJsonObject anthropicMCPServers(const RemoteMCPServer& server);

// History converters; they never fail and never change their input.
QJsonArray anthropicMessages(const QList<AssistantMessage>& messages);
QJsonArray openAIMessages(const QList<AssistantMessage>& messages);
std::optional<QJsonObject> openAIMessage(const AssistantMessage& message);
QString openAIArgumentsText(const ToolValueObject& arguments);
QJsonArray geminiContents(const QList<AssistantMessage>& messages);

} // namespace ProviderRequestBuilder
