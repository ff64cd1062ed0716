// The turn engine's own cost per model call and per tool call, for a
// conversation of 100 messages and 100 tool definitions (every tool sent:
// the complex tier), against a provider on 127.0.0.1 that answers at once.
//
// Parts, each timed on its own: the assembly of a call (tier, system
// prompt, tool definitions, history trimming, credential), the request
// body, the decoding of the answer, and one tool call through the router
// (permission rules, cache, time limit, provider). Then whole turns (a tool
// call and a final answer: two model calls, one tool call) against a
// provider inside the process, whose replies are complete the moment the
// request is made: that is the engine's own cost with everything in between
// (events, bookkeeping, messages, the network layer's own handling). For
// comparison, the same turns against a provider on 127.0.0.1 over TCP.
#include "assistant/AssistantService.h"
#include "assistant/AssistantToolRouter.h"
#include "core/HttpRequest.h"
#include "providers/ProviderResponseDecoder.h"
#include "providers/ProviderStream.h"

#include "../../tests/tools/RouterTestSupport.h"
#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "ProviderFixtures.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

using namespace Qt::StringLiterals;
using Response = FakeHttpServer::Response;

namespace {

// A reply that is complete when it is made: status, headers and body.
class InstantReply : public QNetworkReply {
public:
    InstantReply(QNetworkAccessManager::Operation operation, const QNetworkRequest& request,
                 const FakeHttpServer::Response& response, QObject* parent)
        : QNetworkReply(parent), m_body(response.parts.join())
    {
        setRequest(request);
        setUrl(request.url());
        setOperation(operation);
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, response.status);
        for (const FakeHttpServer::Header& header : response.headers)
            setRawHeader(header.first, header.second);
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        setFinished(true);
        QMetaObject::invokeMethod(this, [this] {
            emit metaDataChanged();
            emit readyRead();
            emit finished();
        }, Qt::QueuedConnection);
    }

    void abort() override {}
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_body.size() - m_offset + QNetworkReply::bytesAvailable(); }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        const qint64 count = std::min<qint64>(maxSize, m_body.size() - m_offset);
        std::memcpy(data, m_body.constData() + m_offset, size_t(count));
        m_offset += count;
        return count;
    }

private:
    QByteArray m_body;
    qint64 m_offset = 0;
};

// A provider inside the process: every request is answered at once by the
// handler, without a socket.
class InstantSession : public QNetworkAccessManager {
public:
    std::function<FakeHttpServer::Response()> handler;

protected:
    QNetworkReply* createRequest(Operation operation, const QNetworkRequest& request, QIODevice* body) override
    {
        if (body)
            body->readAll();  // the upload's bytes are read, as a socket would
        return new InstantReply(operation, request, handler(), this);
    }
};

constexpr int kToolCount = 100;
constexpr int kConversationPairs = 50;  // 100 messages
constexpr int kPartRuns = 400;
constexpr int kTurns = 150;
constexpr int kWarmUp = 15;

const QString kWords = u"the workspace holds a python project with tests and a build script that produces a report "_s;

QString words(int count)
{
    QStringList list;
    const QStringList source = kWords.split(u' ', Qt::SkipEmptyParts);
    for (int i = 0; i < count; ++i)
        list.append(source.at(i % source.size()));
    return list.join(u' ');
}

// A hundred tools with descriptions and schemas of a realistic size; runs
// answer at once.
class BenchTools : public VMAppToolProvider {
public:
    QString appID() const override { return u"bench_tools"_s; }
    QStringList providedToolNames() const override
    {
        QStringList names;
        for (int i = 0; i < kToolCount; ++i)
            names.append(u"bench_tool_%1"_s.arg(i, 3, 10, QLatin1Char('0')));
        return names;
    }
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override
    {
        QList<QJsonObject> definitions;
        const QJsonObject text{{u"type"_s, u"string"_s}, {u"description"_s, words(12)}};
        const QJsonObject properties{{u"path"_s, text}, {u"query"_s, text}, {u"limit"_s, QJsonObject{{u"type"_s, u"integer"_s}}}};
        for (const QString& name : providedToolNames())
            definitions.append(toolDefinition(format, name, words(25), objectSchema(properties, {u"path"_s})));
        return definitions;
    }
    QCoro::Task<ToolResultPayload> execute(ToolCall call, CancelToken) override
    {
        co_return ToolResultPayload{call.id, words(40), false, false};
    }
    QString displayLabel(const ToolCall& call) const override { return call.name; }
};

Conversation baseConversation()
{
    Conversation conversation = Conversation::make();
    for (int i = 0; i < kConversationPairs; ++i) {
        conversation.appendMessage(AssistantMessage::make(MessageRole::user, words(30)));
        conversation.appendMessage(AssistantMessage::make(MessageRole::assistant, words(120)));
    }
    conversation.appendMessage(AssistantMessage::make(MessageRole::user, u"Please run the build and summarise the report for me"_s));
    return conversation;
}

struct Family {
    const char* name;
    ModelProvider provider;
};

const ProviderFixtures::ToolCallFixture kCall{u"call_1"_s, u"bench_tool_007"_s,
                                              R"({"path":"/root/Workspace/report.md","limit":200})", 3};

QStringList replyDeltas()
{
    QStringList deltas;
    for (const QString& word : words(60).split(u' '))
        deltas.append(word + u' ');
    return deltas;
}

Response answerFor(ModelProvider provider, bool stream, bool withCall)
{
    using namespace ProviderFixtures;
    const QStringList text = withCall ? QStringList{u"Running it."_s} : replyDeltas();
    const QList<ToolCallFixture> calls = withCall ? QList<ToolCallFixture>{kCall} : QList<ToolCallFixture>{};
    Response response;
    switch (providerFamily(provider)) {
    case ProviderFamily::anthropic:
        response = stream ? Response::eventStream(anthropicStream(text, calls, withCall ? u"tool_use"_s : u"end_turn"_s), 0)
                          : Response::json(200, anthropicResponse(text.join(QString()), calls,
                                                                  withCall ? u"tool_use"_s : u"end_turn"_s));
        break;
    case ProviderFamily::gemini:
        response = stream ? Response::eventStream(geminiStream(text, calls), 0)
                          : Response::json(200, geminiResponse(text.join(QString()), calls));
        break;
    case ProviderFamily::openAICompatible:
        response = stream ? Response::eventStream(openAIStream(text, calls, withCall ? u"tool_calls"_s : u"stop"_s), 0)
                          : Response::json(200, openAIResponse(text.join(QString()), calls,
                                                               withCall ? u"tool_calls"_s : u"stop"_s));
        break;
    }
    return response;
}

// Median of `runs` timings of `work`, in microseconds.
double medianMicros(int runs, const std::function<void()>& work)
{
    QList<double> times;
    times.reserve(runs);
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        work();
        times.append(double(timer.nsecsElapsed()) / 1000.0);
    }
    std::sort(times.begin(), times.end());
    return times.at(times.size() / 2);
}

struct Bench {
    Bench()
        : service(settings.store, router, instant, nullptr, settings.keyring),
          overTcp(settings.store, router, session, nullptr, settings.keyring)
    {
        settings.setEnabledApps({u"bench_tools"_s});
        router.register_(std::make_shared<BenchTools>());
        service.setForceComplexClassification(true);
        overTcp.setForceComplexClassification(true);
        // A turn asks for a tool, then answers.
        instant.handler = [this] { return nextAnswer(); };
        server.setHandler([this](const FakeHttpServer::Request&) { return nextAnswer(); });
    }

    FakeHttpServer::Response nextAnswer()
    {
        const bool withCall = (served++ % 2) == 0;
        return answerFor(provider, stream, withCall);
    }

    void configure(ModelProvider newProvider, bool newStream)
    {
        provider = newProvider;
        stream = newStream;
        served = 0;
        settings.store.editSettings([&](TovimbleSettings& s) {
            s.modelProvider = provider;
            s.apiKey = u"sk-bench-0123456789"_s;
            s.apiBaseURL = server.baseURL();
            s.modelName = u"bench-model"_s;
            s.streamingEnabled = stream;
            s.groundingMode = GroundingMode::off;
        });
    }

    TestSettings settings;
    InstantSession instant;
    QNetworkAccessManager session;
    FakeHttpServer server;
    AssistantToolRouter router{&settings.store};
    AssistantService service;  // on the provider inside the process
    AssistantService overTcp;  // on the provider on 127.0.0.1
    ModelProvider provider = ModelProvider::openAI;
    bool stream = true;
    int served = 0;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qputenv("QT_LOGGING_RULES", "com.tovimble.app.*.debug=false");
    Bench bench;
    const Conversation conversation = baseConversation();
    const Family families[] = {{"anthropic", ModelProvider::anthropic},
                               {"openai-compatible", ModelProvider::deepseek},
                               {"gemini", ModelProvider::google}};

    std::printf("conversation: %lld messages, %d tool definitions sent on every call\n\n",
                static_cast<long long>(conversation.messages.size()), kToolCount);

    // One tool call through the router, the same for every family.
    bench.configure(ModelProvider::openAI, false);
    const ToolCall toolCall{u"call_1"_s, u"bench_tool_007"_s, {{u"path"_s, ToolValue::string(u"/root/a.md"_s)}}};
    const double dispatch = medianMicros(kPartRuns * 3, [&] { awaitTask(bench.router.execute(toolCall)); });
    std::printf("tool call through the router: %.1f µs\n\n", dispatch);

    std::printf("%-18s %-6s %9s %9s %9s %11s %11s\n", "family", "mode", "assembly", "request", "decode",
                "model call", "over TCP");
    std::printf("%-18s %-6s %9s %9s %9s %11s %11s\n", "", "", "µs", "µs", "µs", "ms", "ms");
    double worst = 0;
    for (const Family& family : families) {
        for (const bool stream : {true, false}) {
            bench.configure(family.provider, stream);
            const TovimbleSettings settings = bench.settings.store.settings();

            AssembledModelCall call;
            const double assembly = medianMicros(kPartRuns, [&] {
                call = awaitTask(bench.service.assembleModelCall(conversation, settings));
            });
            HttpRequest request;
            const double building = medianMicros(kPartRuns, [&] { request = bench.service.modelRequest(call, settings, stream); });

            // Decoding the final answer, as recorded bytes.
            const Response answer = answerFor(family.provider, stream, false);
            const QByteArray body = answer.parts.join();
            const double decoding = medianMicros(kPartRuns, [&] {
                if (stream) {
                    ProviderStream reader(family.provider, u"bench-model"_s, QDateTime::currentDateTimeUtc(),
                                          plainToolArgumentDecoder());
                    for (const QByteArray& part : answer.parts)
                        awaitTask(reader.feed(part));
                    awaitTask(reader.finish(QUuid::createUuid()));
                } else {
                    awaitTask(ProviderResponseDecoder::decodeResponse(family.provider, body,
                                                                      QDateTime::currentDateTimeUtc(),
                                                                      u"bench-model"_s, plainToolArgumentDecoder()));
                }
            });

            // Whole turns: two model calls and one tool call each.
            auto medianTurn = [&](AssistantService& service) {
                QList<double> turns;
                for (int i = 0; i < kWarmUp + kTurns; ++i) {
                    Conversation turnConversation = conversation;
                    QElapsedTimer timer;
                    timer.start();
                    awaitTask(service.send(u"Please run the build and summarise the report for me"_s,
                                           &turnConversation, true));
                    if (i >= kWarmUp)
                        turns.append(double(timer.nsecsElapsed()) / 1e6);
                }
                std::sort(turns.begin(), turns.end());
                return turns.at(turns.size() / 2);
            };
            const double turn = medianTurn(bench.service);
            const double turnOverTcp = medianTurn(bench.overTcp);

            const double engine = (turn - dispatch / 1000.0) / 2;
            worst = std::max(worst, engine);
            std::printf("%-18s %-6s %9.0f %9.0f %9.0f %11.3f %11.3f\n", family.name, stream ? "stream" : "whole",
                        assembly, building, decoding, engine, turnOverTcp / 2);
        }
    }
    std::printf("\nengine overhead per model call, worst case: %.3f ms (aim: under 2 ms)\n", worst);
    return 0;
}
