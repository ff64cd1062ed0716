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
//
// Last, the time to first token the app adds: from the first byte of a
// streamed request reaching a provider on 127.0.0.1 that answers the moment
// the request is whole, to the first delta the service publishes. Two such
// providers: one with Linux's default delayed ACKs (as most servers run)
// and one that acknowledges at once (TCP_QUICKACK after every read). Both
// keep connections alive, as real providers do.
#include "assistant/AssistantService.h"
#include "BenchAim.h"
#include "assistant/AssistantToolRouter.h"
#include "core/HttpRequest.h"
#include "providers/ProviderRequestBuilder.h"
#include "providers/ProviderResponseDecoder.h"
#include "providers/ProviderStream.h"

#include "../../tests/tools/RouterTestSupport.h"
#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "LoadAverage.h"
#include "ProviderFixtures.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <time.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

// The CPU time the calling thread has used, in milliseconds.
double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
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

// A provider on 127.0.0.1 on plain sockets in a thread of its own: it reads
// each request whole (Content-Length), notes when its first byte arrived,
// and answers at once with a streamed reply, keeping the connection open.
class EagerProvider {
public:
    explicit EagerProvider(bool quickAck) : m_quickAck(quickAck)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        const int yes = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 16);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);

        QByteArray events;
        for (const QByteArray& part : ProviderFixtures::openAIStream({u"Hello"_s, u" there"_s}))
            events += part;
        m_answer = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
            + QByteArray::number(events.size(), 16) + "\r\n" + events + "\r\n0\r\n\r\n";
        m_thread = std::thread([this] { serve(); });
    }

    ~EagerProvider()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }

    QString baseURL() const { return u"http://127.0.0.1:"_s + QString::number(m_port); }

    // When the first byte of each request arrived, in order.
    QList<std::chrono::steady_clock::time_point> firstBytes() const
    {
        std::lock_guard guard(m_mutex);
        return m_firstBytes;
    }

private:
    void serve()
    {
        QList<int> connections;
        QHash<int, QByteArray> pending;
        while (!m_stop) {
            std::vector<pollfd> fds{{m_listener, POLLIN, 0}};
            for (int fd : connections)
                fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN)
                connections.append(::accept(m_listener, nullptr, nullptr));
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP)))
                    continue;
                const int fd = fds[i].fd;
                char buffer[65536];
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                const auto now = std::chrono::steady_clock::now();
                if (got <= 0) {
                    ::close(fd);
                    connections.removeOne(fd);
                    pending.remove(fd);
                    continue;
                }
                if (m_quickAck) {
                    const int yes = 1;
                    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &yes, sizeof yes);
                }
                QByteArray& request = pending[fd];
                if (request.isEmpty()) {
                    std::lock_guard guard(m_mutex);
                    m_firstBytes.append(now);
                }
                request.append(buffer, got);
                const qsizetype headerEnd = request.indexOf("\r\n\r\n");
                if (headerEnd < 0)
                    continue;
                const QByteArray lower = request.left(headerEnd).toLower();
                const qsizetype at = lower.indexOf("content-length:");
                const qsizetype bodyLength =
                    at < 0 ? 0 : lower.mid(at + 15, lower.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
                if (request.size() < headerEnd + 4 + bodyLength)
                    continue;
                request.clear();
                ::send(fd, m_answer.constData(), size_t(m_answer.size()), MSG_NOSIGNAL);
            }
        }
        for (int fd : connections)
            ::close(fd);
    }

    bool m_quickAck;
    int m_listener = -1;
    quint16 m_port = 0;
    QByteArray m_answer;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    QList<std::chrono::steady_clock::time_point> m_firstBytes;
    std::thread m_thread;
};

// Streamed turns against the provider; the milliseconds from the first
// byte of each request to the first delta published, sorted.
QList<double> firstTokenDelays(Bench& bench, EagerProvider& provider, const Conversation& conversation, int turns)
{
    bench.settings.store.editSettings([&](TovimbleSettings& s) {
        s.modelProvider = ModelProvider::openAI;
        s.apiKey = u"sk-bench-0123456789"_s;
        s.apiBaseURL = provider.baseURL();
        s.modelName = u"bench-model"_s;
        s.streamingEnabled = true;
        s.groundingMode = GroundingMode::off;
    });
    std::optional<std::chrono::steady_clock::time_point> firstDelta;
    const QMetaObject::Connection listening =
        QObject::connect(&bench.overTcp, &AssistantService::streamingEvent, [&](const StreamingEvent& event) {
            if (event.kind() == StreamingEvent::Kind::contentDelta && !firstDelta)
                firstDelta = std::chrono::steady_clock::now();
        });
    QList<double> delays;
    for (int i = 0; i < kWarmUp + turns; ++i) {
        Conversation turnConversation = conversation;
        firstDelta.reset();
        awaitTask(bench.overTcp.send(u"Please run the build and summarise the report for me"_s, &turnConversation,
                                     true));
        const std::chrono::steady_clock::time_point firstByte = provider.firstBytes().last();
        if (i >= kWarmUp && firstDelta)
            delays.append(std::chrono::duration<double, std::milli>(*firstDelta - firstByte).count());
    }
    QObject::disconnect(listening);
    std::sort(delays.begin(), delays.end());
    return delays;
}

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

    // "first-token" runs the last part only.
    const bool firstTokenOnly = argc > 1 && std::strcmp(argv[1], "first-token") == 0;
    std::printf("conversation: %lld messages, %d tool definitions sent on every call\n\n",
                static_cast<long long>(conversation.messages.size()), kToolCount);

    if (!firstTokenOnly) {
        // One tool call through the router, the same for every family.
        bench.configure(ModelProvider::openAI, false);
        const ToolCall toolCall{u"call_1"_s, u"bench_tool_007"_s, {{u"path"_s, ToolValue::string(u"/root/a.md"_s)}}};
        const double dispatch = medianMicros(kPartRuns * 3, [&] { awaitTask(bench.router.execute(toolCall)); });
        std::printf("tool call through the router: %.1f µs\n", dispatch);

        // Each family's body of this history, built as a JSON document, and
        // written straight from the messages with the tools the router
        // keeps written; in turns, so that both meet the same machine.
        for (const Family& family : families) {
            bench.configure(family.provider, true);
            const TovimbleSettings settings = bench.settings.store.settings();
            const AssembledModelCall call = awaitTask(bench.service.assembleModelCall(conversation, settings));
            QJsonArray tools;
            for (const QJsonObject& tool : bench.router.toolDefinitions(
                     call.anthropicFormat ? ToolDefinitionFormat::anthropic : ToolDefinitionFormat::openAI))
                tools.append(tool);
            const std::function<void()> asDocument = [&] {
                switch (providerFamily(family.provider)) {
                case ProviderFamily::anthropic:
                    ProviderRequestBuilder::anthropicRequest(ProviderRequestBuilder::anthropicMessages(call.history),
                                                             tools, settings, call.systemPrompt, call.credential, true,
                                                             call.blocks.anthropicSystemArray());
                    break;
                case ProviderFamily::gemini:
                    ProviderRequestBuilder::geminiStreamRequest(call.history, tools, settings, call.systemPrompt,
                                                                call.credential);
                    break;
                case ProviderFamily::openAICompatible:
                    ProviderRequestBuilder::openAIRequest(ProviderRequestBuilder::openAIMessages(call.history), tools,
                                                          settings, call.systemPrompt, call.credential, true);
                    break;
                }
            };
            QList<double> document;
            QList<double> written;
            for (int i = 0; i < kPartRuns; ++i) {
                document.append(medianMicros(1, asDocument));
                written.append(medianMicros(1, [&] { bench.service.modelRequest(call, settings, true); }));
            }
            std::sort(document.begin(), document.end());
            std::sort(written.begin(), written.end());
            std::printf("%-18s request, median: as a document %4.0f µs, written with the tools kept %4.0f µs\n",
                        family.name, document.at(document.size() / 2), written.at(written.size() / 2));
        }
        std::printf("\n");

        // "model call": wall time; "its CPU": the thread's own CPU time for the
        // same calls, which a loaded machine does not stretch.
        std::printf("%-18s %-6s %9s %9s %9s %11s %11s %11s\n", "family", "mode", "assembly", "request", "decode",
                    "model call", "its CPU", "over TCP");
        std::printf("%-18s %-6s %9s %9s %9s %11s %11s %11s\n", "", "", "µs", "µs", "µs", "ms", "ms", "ms");
        double worst = 0;
        double worstCpu = 0;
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
                // Medians of the wall time and of the thread's CPU time, in ms.
                auto medianTurn = [&](AssistantService& service) {
                    QList<double> turns;
                    QList<double> cpu;
                    for (int i = 0; i < kWarmUp + kTurns; ++i) {
                        Conversation turnConversation = conversation;
                        QElapsedTimer timer;
                        const double cpuBefore = threadCpuMs();
                        timer.start();
                        awaitTask(service.send(u"Please run the build and summarise the report for me"_s,
                                               &turnConversation, true));
                        if (i >= kWarmUp) {
                            turns.append(double(timer.nsecsElapsed()) / 1e6);
                            cpu.append(threadCpuMs() - cpuBefore);
                        }
                    }
                    std::sort(turns.begin(), turns.end());
                    std::sort(cpu.begin(), cpu.end());
                    return std::pair(turns.at(turns.size() / 2), cpu.at(cpu.size() / 2));
                };
                const auto [turn, turnCpu] = medianTurn(bench.service);
                const double turnOverTcp = medianTurn(bench.overTcp).first;

                const double engine = (turn - dispatch / 1000.0) / 2;
                const double engineCpu = (turnCpu - dispatch / 1000.0) / 2;
                worst = std::max(worst, engine);
                worstCpu = std::max(worstCpu, engineCpu);
                std::printf("%-18s %-6s %9.0f %9.0f %9.0f %11.3f %11.3f %11.3f\n", family.name,
                            stream ? "stream" : "whole", assembly, building, decoding, engine, engineCpu,
                            turnOverTcp / 2);
            }
        }
        std::printf("\nload %s on %d cores\n", qPrintable(loadAverage()), QThread::idealThreadCount());
        BenchAim::judge(worst < 2, "engine overhead per model call under 2 ms: worst case %.3f ms (its CPU time %.3f ms)",
                        worst, worstCpu);
    }

    {
        bench.configure(ModelProvider::openAI, true);
        const AssembledModelCall call = awaitTask(bench.overTcp.assembleModelCall(conversation, bench.settings.store.settings()));
        const qsizetype requestBytes = bench.overTcp.modelRequest(call, bench.settings.store.settings(), true).body.size();
        std::printf("\ntime to first token added by the app, streamed request of %lld bytes, kept-alive connection\n",
                    static_cast<long long>(requestBytes));
        std::printf("%-28s %9s %9s %9s\n", "provider on 127.0.0.1", "p50 ms", "p95 ms", "max ms");
        double worstP95 = 0;
        for (const bool quickAck : {false, true}) {
            EagerProvider provider(quickAck);
            const QList<double> delays = firstTokenDelays(bench, provider, conversation, kTurns);
            const double p95 = delays.at(qsizetype(double(delays.size()) * 0.95));
            worstP95 = std::max(worstP95, p95);
            std::printf("%-28s %9.2f %9.2f %9.2f\n", quickAck ? "acknowledges at once" : "delays its ACKs",
                        delays.at(delays.size() / 2), p95, delays.last());
        }
        BenchAim::judge(worstP95 < 5, "first token added under 5 ms at p95 with either provider: %.2f ms", worstP95);
    }
    return BenchAim::exitCode();
}
