#pragma once

#include "FakeHttpServer.h"
#include "settings/ModelProvider.h"
#include "settings/TovimbleSettings.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTest>

#include <utility>

// Provider answers in each family's published wire format, for the fake
// servers: streamed answers as server-sent-event parts (one part per
// event, so each arrives as its own read) and whole answers as JSON bodies.
namespace ProviderFixtures {

struct ToolCallFixture {
    QString id;    // ignored by Gemini, which sends no ids
    QString name;
    QByteArray argumentsJson = "{}";
    int fragments = 2;  // streamed argument text is split into this many pieces
};

struct UsageFixture {
    qint64 input = 10;
    qint64 output = 5;
    qint64 cacheCreation = 0;
    qint64 cacheRead = 0;
};

// "event: <name>\n" (when named) + "data: <json>\n\n".
QByteArray sseEvent(const QJsonObject& data, const QByteArray& eventName = {});
QByteArray sseData(const QByteArray& payload);

// Anthropic Messages stream: message_start (usage), a text block with the
// deltas, one tool_use block per call with its input split in fragments,
// message_delta (stop reason, output tokens), message_stop.
QList<QByteArray> anthropicStream(const QStringList& textDeltas, const QList<ToolCallFixture>& calls = {},
                                  const QString& stopReason = QStringLiteral("end_turn"), UsageFixture usage = {});
// Chat-completion chunks: role, content deltas, tool-call deltas (the first
// of each call with id and name), the finish reason, a usage chunk, [DONE].
QList<QByteArray> openAIStream(const QStringList& textDeltas, const QList<ToolCallFixture>& calls = {},
                               const QString& finishReason = QStringLiteral("stop"), UsageFixture usage = {});
// Gemini streamGenerateContent chunks: one per text delta, one per function
// call, the last with finishReason and usageMetadata.
QList<QByteArray> geminiStream(const QStringList& textDeltas, const QList<ToolCallFixture>& calls = {},
                               const QString& finishReason = QStringLiteral("STOP"), UsageFixture usage = {});

// In-stream error events.
QByteArray anthropicErrorEvent(const QString& type, const QString& message);
QByteArray openAIErrorChunk(const QJsonObject& error);
QByteArray geminiErrorChunk(int code, const QString& status, const QString& message);

// Whole answers.
QJsonObject anthropicResponse(const QString& text, const QList<ToolCallFixture>& calls = {},
                              const QString& stopReason = QStringLiteral("end_turn"), UsageFixture usage = {});
QJsonObject openAIResponse(const QString& text, const QList<ToolCallFixture>& calls = {},
                           const QString& finishReason = QStringLiteral("stop"), UsageFixture usage = {});
QJsonObject geminiResponse(const QString& text, const QList<ToolCallFixture>& calls = {},
                           const QString& finishReason = QStringLiteral("STOP"), UsageFixture usage = {});

inline constexpr const char* kTestKey = "sk-test-key-0123456789";

// Points the settings at a fake provider: the provider, kTestKey,
// the server's address, "test-model", streaming or not, no grounding.
void useFakeProvider(TovimbleSettings& settings, ModelProvider provider, const QString& baseURL, bool stream);

// An answer of the provider's family in its wire format: streamed (one
// part per event) or whole; stopping for tool use when there are calls.
FakeHttpServer::Response answer(ModelProvider provider, bool stream, const QStringList& textDeltas,
                                const QList<ToolCallFixture>& calls = {}, UsageFixture usage = {});

// One provider of each wire family, with a name for test rows.
inline QList<std::pair<const char*, ModelProvider>> oneProviderPerFamily()
{
    return {{"anthropic", ModelProvider::anthropic},
            {"openAI-compatible", ModelProvider::deepseek},
            {"gemini", ModelProvider::google}};
}

// `text` in `count` pieces of about equal size (the last takes the rest).
QList<QByteArray> splitInto(const QByteArray& text, int count);

} // namespace ProviderFixtures

Q_DECLARE_METATYPE(ModelProvider)

// A "provider" column with one row per wire family, for data-driven tests.
inline void addProviderFamilies()
{
    QTest::addColumn<ModelProvider>("provider");
    for (const auto& [name, provider] : ProviderFixtures::oneProviderPerFamily())
        QTest::newRow(name) << provider;
}
