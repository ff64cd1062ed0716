/*
 * Turns the spans of one agent turn into a single OTLP/JSON document and writes such a document to
 * disk. exportOTLP derives one trace id from the conversation and the turn, passes it to otlpSpan
 * with each span, and wraps the results in the resource and scope layers that OTLP expects. The
 * bytes go back to the caller, who hands them to save as a separate step. No state is kept between
 * calls, and ids are computed from the input alone, so exporting a turn again gives the same ids.
 */
#include "storage/OtlpTraceExport.h"

#include "core/JsonFile.h"
#include "core/SecretRedaction.h"
#include "core/UuidText.h"

#include <QJsonArray>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr quint64 kNanosPerMs = 1'000'000;
// The latest millisecond whose end (one millisecond on) still fits.
constexpr qint64 kLatestMs = qint64(std::numeric_limits<quint64>::max() / kNanosPerMs) - 1;

// Clamping before the multiplication keeps it from wrapping: the largest result is 18446744073708
// times 1000000, which leaves otlpSpan room to add one more millisecond.
quint64 unixNanos(const QDateTime& time)
{
    const qint64 ms = std::clamp<qint64>(time.toMSecsSinceEpoch(), 0, kLatestMs);
    return quint64(ms) * kNanosPerMs;
}

QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

} // namespace

QByteArray OtlpTraceExport::exportOTLP(const QList<TraceSpan>& spans, const QUuid& conversationID,
                                       const QUuid& turnID)
{
    const QString traceID = otlpTraceID(conversationID, turnID);
    QJsonArray spanObjects;
    for (const TraceSpan& span : spans) {
        // A span that otlpSpan turns down is skipped; with none left, the document is still built
        // around an empty "spans" array.
        if (std::optional<QJsonObject> object = otlpSpan(span, traceID))
            spanObjects.append(*object);
    }
    const QJsonObject scopeSpans{
        {QStringLiteral("scope"),
         QJsonObject{{QStringLiteral("name"), QStringLiteral("tovimble.agent.trace")},
                     {QStringLiteral("version"), QStringLiteral("1.0.0")}}},
        {QStringLiteral("spans"), spanObjects},
    };
    // The trace id blends the two ids and cannot be split again, so both are written out here in
    // full.
    const QJsonObject resource{
        {QStringLiteral("attributes"),
         QJsonArray{
             otlpAttribute(QStringLiteral("service.name"), QStringLiteral("tovimble-agent")),
             otlpAttribute(QStringLiteral("tovimble.conversation.id"), uuidText(conversationID)),
             otlpAttribute(QStringLiteral("tovimble.turn.id"), uuidText(turnID)),
         }},
    };
    const QJsonObject document{
        {QStringLiteral("resourceSpans"),
         QJsonArray{QJsonObject{
             {QStringLiteral("resource"), resource},
             {QStringLiteral("scopeSpans"), QJsonArray{scopeSpans}},
         }}},
    };
    return encodeJson(document);
}

std::optional<QJsonObject> OtlpTraceExport::otlpSpan(const TraceSpan& span, const QString& traceID)
{
    if (!span.startTime.isValid())
        return std::nullopt;
    const quint64 start = unixNanos(span.startTime);
    quint64 end = span.endTime.isValid() ? unixNanos(span.endTime) : 0;
    // A missing end arrives here as 0, so this one test covers it along with an end before the
    // start. A span from 5 ms to 5 ms has start and end 5000000, and its end becomes 6000000.
    if (end <= start + kNanosPerMs)
        end = start + kNanosPerMs;

    QJsonArray attributes{
        otlpAttribute(QStringLiteral("tovimble.span.kind"), label(span.kind)),
        otlpAttribute(QStringLiteral("tovimble.depth"), span.depth),
    };
    // The texts of a span leave in the file redacted (its export waits for
    // the keyring's secrets); an id stays as it is, so the spans still link.
    const auto addText = [&](const char* key, const std::optional<QString>& value) {
        if (value)
            attributes.append(otlpAttribute(QString::fromLatin1(key), SecretRedaction::redacted(*value)));
    };
    const auto addID = [&](const char* key, const std::optional<QString>& value) {
        if (value)
            attributes.append(otlpAttribute(QString::fromLatin1(key), *value));
    };
    const auto addInteger = [&](const char* key, const std::optional<qint64>& value) {
        if (value)
            attributes.append(otlpAttribute(QString::fromLatin1(key), *value));
    };
    addText("tool.name", span.toolName);
    addInteger("input.bytes", span.inputBytes);
    addInteger("output.bytes", span.outputBytes);
    addInteger("tokens.input", span.inputTokens);
    addInteger("tokens.output", span.outputTokens);
    addInteger("tokens.total", span.totalTokens);
    // JSON has no number for NaN or infinity: such a cost is left out.
    if (span.cost && std::isfinite(*span.cost))
        attributes.append(otlpAttribute(QStringLiteral("cost.usd"), *span.cost));
    addText("llm.provider", span.provider);
    addText("llm.model", span.model);
    addID("tool.call.id", span.toolCallID);
    addText("error.code", span.errorCode);

    // In OTLP 0 is unset, 1 is ok and 2 is error, so a span whose outcome is unknown does not show
    // as failed.
    QJsonObject status{{QStringLiteral("code"), !span.success ? 0 : (*span.success ? 1 : 2)}};
    if (span.errorCode)
        status.insert(QStringLiteral("message"), SecretRedaction::redacted(*span.errorCode));

    // The times are sent as decimal text because a JSON reader that holds numbers as doubles loses
    // exactness above 2^53. Kind 1 is OTLP's internal span.
    return QJsonObject{
        {QStringLiteral("traceId"), traceID},
        {QStringLiteral("spanId"), otlpSpanID(span.id)},
        {QStringLiteral("name"), SecretRedaction::redacted(span.displayName)},
        {QStringLiteral("kind"), 1},
        {QStringLiteral("startTimeUnixNano"), QString::number(start)},
        {QStringLiteral("endTimeUnixNano"), QString::number(end)},
        {QStringLiteral("attributes"), attributes},
        {QStringLiteral("status"), status},
    };
}

QString OtlpTraceExport::otlpTraceID(const QUuid& conversationID, const QUuid& turnID)
{
    const QByteArray a = conversationID.toRfc4122();
    const QByteArray b = turnID.toRfc4122();
    QByteArray mixed(16, '\0');
    // toRfc4122 gives 16 bytes for any QUuid, so both reads stay in range. Bytes 0x5a and 0x0f,
    // for example, mix to 0x55.
    for (int i = 0; i < 16; ++i)
        mixed[i] = char(a.at(i) ^ b.at(i));
    return hex(mixed);
}

QString OtlpTraceExport::otlpSpanID(const QString& spanID)
{
    if (const std::optional<QUuid> uuid = parseUuid(spanID))
        return hex(uuid->toRfc4122().left(8));
    quint64 hash = 14695981039346656037ULL;  // FNV-1a 64-bit offset basis
    for (const char byte : spanID.toUtf8()) {
        // The cast matters where char is signed: a byte such as 0xc3 would otherwise widen with
        // its upper bits set and change the hash. The multiplication wraps at 64 bits, as FNV
        // expects.
        hash ^= quint8(byte);
        hash *= 1099511628211ULL;  // FNV 64-bit prime
    }
    // Zeros fill the front so that a small hash keeps its 16 digits: 0xabc becomes
    // "0000000000000abc".
    return QStringLiteral("%1").arg(hash, 16, 16, QLatin1Char('0'));
}

// The C++ type of the value selects the overload, and with it the OTLP field that carries the
// value.
QJsonObject OtlpTraceExport::otlpAttribute(const QString& key, const QString& value)
{
    return {{QStringLiteral("key"), key}, {QStringLiteral("value"), QJsonObject{{QStringLiteral("stringValue"), value}}}};
}

QJsonObject OtlpTraceExport::otlpAttribute(const QString& key, qint64 value)
{
    // 64-bit integers travel as decimal text in OTLP/JSON.
    return {{QStringLiteral("key"), key},
            {QStringLiteral("value"), QJsonObject{{QStringLiteral("intValue"), QString::number(value)}}}};
}

QJsonObject OtlpTraceExport::otlpAttribute(const QString& key, double value)
{
    return {{QStringLiteral("key"), key}, {QStringLiteral("value"), QJsonObject{{QStringLiteral("doubleValue"), value}}}};
}

QString OtlpTraceExport::suggestedFileName(const QUuid& turnID)
{
    return QStringLiteral("trace-") + uuidText(turnID).left(8) + QStringLiteral(".json");
}

void OtlpTraceExport::save(const QString& path, const QByteArray& document)
{
    // Checked before the write, because an empty document would otherwise replace an earlier
    // export with an empty file.
    if (document.isEmpty()) {
        throw OtlpExportError(OtlpExportError::Code::encodingFailed,
                              QStringLiteral("The trace could not be encoded as JSON; nothing was saved."));
    }
    QString error;
    if (!writeFileAtomically(path, document, &error))
        throw OtlpExportError(OtlpExportError::Code::writeFailed, QStringLiteral("Could not save the trace: %1").arg(error));
}
