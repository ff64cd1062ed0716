// Stream decoding throughput: a recorded 10 MB stream of each provider
// family (token-sized text deltas with a tool call now and then, as real
// streams look) is fed to the stream reader in 16 KB reads, as the network
// hands it over, through line framing, JSON parsing and the family's
// decoder, with callbacks that do what publishing does (keep the delta).
#include "providers/ProviderStream.h"
#include "BenchAim.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

// The generators test this only between blocks of some 400 events, so a stream ends a little above
// it, never below.
constexpr qsizetype kStreamBytes = 10 * 1024 * 1024;
// A read ends wherever the count falls, in the middle of a line or even of a character such as é,
// so the reader has to join what two reads split.
constexpr qsizetype kReadSize = 16 * 1024;
constexpr int kRounds = 9;

// These go into JSON strings as they are, so a plain double quote or a real line break here would
// spoil the event. The "\\n" entry is a backslash and an n, which JSON reads as a line break.
const char* const kWords[] = {"The", " quick", " brown", " fox", " jumps", " over", " the", " lazy", " dog", ".",
                              " Qt", " streams", " é", " ünïcode", " “quoted”", "\\n", " 42", " tokens", ","};
constexpr int kWordCount = int(sizeof(kWords) / sizeof(kWords[0]));

// Wraps round the 19 words, so word(20) is " quick" again; i must not be negative.
QByteArray word(int i)
{
    return QByteArray(kWords[i % kWordCount]);
}

// Text blocks and tool calls alternate and share one running index: text at 0, a tool call at 1,
// text at 2. Adds to `events` without clearing it, so the caller zeroes it first.
QByteArray anthropicStream(int& events)
{
    QByteArray out = "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":1200,"
                     "\"cache_read_input_tokens\":800,\"output_tokens\":1}}}\n\n";
    int index = 0;
    int i = 0;
    while (out.size() < kStreamBytes) {
        out += "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":" + QByteArray::number(index)
               + ",\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
        // i runs on from block to block: 400 leaves 1 over 19, so the second block starts at "
        // quick" instead of "The".
        for (int n = 0; n < 400; ++n, ++i) {
            out += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":" + QByteArray::number(index)
                   + ",\"delta\":{\"type\":\"text_delta\",\"text\":\"" + word(i) + "\"}}\n\n";
        }
        out += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":" + QByteArray::number(index) + "}\n\n";
        ++index;
        out += "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":" + QByteArray::number(index)
               + ",\"content_block\":{\"type\":\"tool_use\",\"id\":\"toolu_" + QByteArray::number(index)
               + "\",\"name\":\"files_read\",\"input\":{}}}\n\n";
        // The arguments are JSON inside a JSON string, hence the double escaping. Once decoded and
        // joined, the three pieces read {"path": "/root/Workspace/notes.md", "limit": 200}; no
        // piece parses alone.
        for (const char* fragment : {"{\\\"path\\\": \\\"/root/", "Workspace/notes.md\\\", ", "\\\"limit\\\": 200}"}) {
            out += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":" + QByteArray::number(index)
                   + ",\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"" + fragment + "\"}}\n\n";
        }
        out += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":" + QByteArray::number(index) + "}\n\n";
        ++index;
        events += 406;
    }
    out += "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":9000}}\n\n"
           "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
    return out;
}

QByteArray openAIStream(int& events)
{
    // Stops right after "delta": so each use must add the delta object and then close the choice,
    // the array and the chunk.
    const QByteArray head = "data: {\"id\":\"chatcmpl-9x\",\"object\":\"chat.completion.chunk\",\"created\":1730000000,"
                            "\"model\":\"gpt-4o\",\"choices\":[{\"index\":0,\"delta\":";
    QByteArray out;
    int i = 0;
    int call = 0;
    while (out.size() < kStreamBytes) {
        for (int n = 0; n < 400; ++n, ++i)
            out += head + "{\"content\":\"" + word(i) + "\"},\"finish_reason\":null}]}\n\n";
        out += head + "{\"tool_calls\":[{\"index\":" + QByteArray::number(call) + ",\"id\":\"call_" + QByteArray::number(call)
               + "\",\"type\":\"function\",\"function\":{\"name\":\"files_read\",\"arguments\":\"\"}}]},\"finish_reason\":null}]}\n\n";
        // Only the chunk before these carries the id and the name; the fragments are tied to their
        // call by its index alone.
        for (const char* fragment : {"{\\\"path\\\": \\\"/root/", "Workspace/notes.md\\\", ", "\\\"limit\\\": 200}"}) {
            out += head + "{\"tool_calls\":[{\"index\":" + QByteArray::number(call) + ",\"function\":{\"arguments\":\""
                   + fragment + "\"}}]},\"finish_reason\":null}]}\n\n";
        }
        ++call;
        events += 404;
    }
    out += head + "{},\"finish_reason\":\"tool_calls\"}]}\n\n";
    out += "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1200,\"completion_tokens\":9000,\"total_tokens\":10200}}\n\n";
    out += "data: [DONE]\n\n";
    return out;
}

// Lines end in \r\n here, unlike the other two streams, so the framing meets both kinds. A
// function call comes whole in one event, its arguments a real object.
QByteArray geminiStream(int& events)
{
    QByteArray out;
    int i = 0;
    while (out.size() < kStreamBytes) {
        for (int n = 0; n < 400; ++n, ++i) {
            // Gemini sends a few tokens per chunk.
            out += "data: {\"candidates\": [{\"content\": {\"parts\": [{\"text\": \"" + word(i) + word(i + 1) + word(i + 2)
                   + "\"}],\"role\": \"model\"},\"index\": 0}],\"usageMetadata\": {\"promptTokenCount\": 1200,"
                     "\"candidatesTokenCount\": " + QByteArray::number(i) + "},\"modelVersion\": \"gemini-2.0-flash\"}\r\n\r\n";
        }
        out += "data: {\"candidates\": [{\"content\": {\"parts\": [{\"functionCall\": {\"name\": \"files_read\",\"args\": "
               "{\"path\": \"/root/Workspace/notes.md\",\"limit\": 200}}}],\"role\": \"model\"},\"index\": 0}]}\r\n\r\n";
        events += 401;
    }
    out += "data: {\"candidates\": [{\"content\": {\"parts\": [{\"text\": \"\"}],\"role\": \"model\"},\"finishReason\": \"STOP\"}]}\r\n\r\n";
    return out;
}

// Blocks until the task is done while events are still served, and hands back its result.
template <class T>
T run(QCoro::Task<T> task)
{
    QEventLoop loop;
    std::optional<T> result;
    // The lambda captures nothing and takes all it needs as parameters, which the coroutine keeps
    // in its own frame; captures would be gone once this statement ends and the coroutine is
    // suspended.
    auto runner = [](QCoro::Task<T> inner, std::optional<T>* out, QEventLoop* wake) -> QCoro::Task<> {
        out->emplace(co_await std::move(inner));
        wake->quit();
    }(std::move(task), &result, &loop);
    // A task that never suspends has its result already, and its quit() came before the loop ran,
    // so exec() would then wait for ever.
    if (!result)
        loop.exec();
    return std::move(*result);
}

struct Figures {
    double seconds = 0;
    qsizetype textBytes = 0;
    int toolCalls = 0;
};

Figures decodeOnce(ModelProvider provider, const QByteArray& stream)
{
    qsizetype textBytes = 0;
    int toolCalls = 0;
    ProviderStreamCallbacks callbacks;
    // Counts QString units (UTF-16), so " é" adds 2 although it is 3 bytes in the stream.
    callbacks.textDelta = [&](const QString& delta) { textBytes += delta.size(); };
    callbacks.toolCallReady = [&](const ToolCall&) { ++toolCalls; };
    callbacks.payloadDecoded = [](const ProviderStreamState&) {};
    // The time covers making the decoder, copying out each read and finish(), but not building the
    // stream.
    const Clock::time_point start = Clock::now();
    ProviderStream decoder(provider, QStringLiteral("bench-model"), QDateTime::currentDateTimeUtc(),
                           plainToolArgumentDecoder(), callbacks);
    auto decodeAll = [](ProviderStream* decoder, QByteArray stream) -> QCoro::Task<AssistantMessage> {
        // Each read is awaited before the next is fed, which keeps the bytes in order; mid() cuts
        // the last read short at the stream's end.
        for (qsizetype offset = 0; offset < stream.size(); offset += kReadSize)
            co_await decoder->feed(stream.mid(offset, kReadSize));
        co_return co_await decoder->finish(QUuid::createUuid());
    };
    const AssistantMessage message = run(decodeAll(&decoder, stream));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Each stream holds both text and tool calls, so a reply lacking either means the decoder did
    // not understand it.
    if (message.text.isEmpty() || !message.toolCalls)
        std::fprintf(stderr, "decoding produced no reply\n");
    return {seconds, textBytes, toolCalls};
}

// Keeps the fastest round, since other work on the machine can only slow a round down.
void report(const char* family, ModelProvider provider, const QByteArray& stream, int events)
{
    decodeOnce(provider, stream);  // warm-up
    Figures best;
    // Higher than any real round, so the first one always replaces it.
    best.seconds = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        const Figures figures = decodeOnce(provider, stream);
        if (figures.seconds < best.seconds)
            best = figures;
    }
    // The stream's real size, as it runs past 10 MB. At exactly 10 MB the aim of 50 MB/s allows
    // 200 ms.
    const double megabytes = double(stream.size()) / (1024.0 * 1024.0);
    BenchAim::judge(megabytes / best.seconds >= 50,
                    "%-18s %6.1f MB  %7d events  %7.1f ms  %7.1f MB/s  %5.2f µs/event  (%d tool calls; aim at least 50 MB/s)",
                    family, megabytes, events, best.seconds * 1000, megabytes / best.seconds, best.seconds * 1e6 / events,
                    best.toolCalls);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::printf("Stream decoding, best of %d rounds, %lld-byte reads (aim: at least 50 MB/s each)\n", kRounds,
                static_cast<long long>(kReadSize));
    int events = 0;
    const QByteArray anthropic = anthropicStream(events);
    report("Anthropic", ModelProvider::anthropic, anthropic, events);
    // Without this the count would include the previous family's events and the time per event
    // would come out too low.
    events = 0;
    const QByteArray openAI = openAIStream(events);
    report("OpenAI-compatible", ModelProvider::openAI, openAI, events);
    events = 0;
    const QByteArray gemini = geminiStream(events);
    report("Gemini", ModelProvider::google, gemini, events);
    return BenchAim::exitCode();
}
