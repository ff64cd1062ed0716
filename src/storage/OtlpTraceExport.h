#pragma once

#include "core/ComponentError.h"
#include "storage/TraceSpan.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QUuid>

#include <optional>

enum class OtlpExportErrorCode {
    encodingFailed,  // the document could not be written as JSON
    writeFailed,     // the file could not be saved
};

class OtlpExportError : public ComponentError<OtlpExportErrorCode> {
public:
    using ComponentError::ComponentError;
};

// A turn's spans as one OpenTelemetry (OTLP/JSON) trace document, for trace
// viewers: one resource, one scope, every span at the top level with its
// nesting in "tovimble.depth".
struct OtlpTraceExport {
    // Pretty-printed UTF-8 JSON with sorted keys; empty when it cannot be
    // encoded. Spans without a valid start time are left out.
    static QByteArray exportOTLP(const QList<TraceSpan>& spans, const QUuid& conversationID, const QUuid& turnID);

    // Nothing for a span whose start is not a valid time. Times before 1970
    // or past what 64 bits of nanoseconds hold are clamped to that range;
    // every span lasts at least one millisecond.
    static std::optional<QJsonObject> otlpSpan(const TraceSpan& span, const QString& traceID);

    // 32 lower-case hex digits: the bytes of the two UUIDs, exclusive-or'd.
    static QString otlpTraceID(const QUuid& conversationID, const QUuid& turnID);
    // 16 lower-case hex digits: the first half of a UUID id, or the 64-bit
    // FNV-1a hash of any other id.
    static QString otlpSpanID(const QString& spanID);

    static QJsonObject otlpAttribute(const QString& key, const QString& value);
    static QJsonObject otlpAttribute(const QString& key, qint64 value);
    static QJsonObject otlpAttribute(const QString& key, double value);

    // "trace-" and the first group of the turn's id, ".json".
    static QString suggestedFileName(const QUuid& turnID);

    // Saves a document from exportOTLP atomically: the old file stays whole
    // when anything fails. Refuses an empty document without touching the
    // file. Throws OtlpExportError.
    static void save(const QString& path, const QByteArray& document);
};
