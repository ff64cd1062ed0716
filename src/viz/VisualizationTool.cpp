/*
 * Takes a viz tool call from argument check to a PNG staged in the workspace. execute validates
 * the `data` string and picks a kind from the tool name; viz_auto goes through autoDetect, which
 * either re-enters execute under a concrete tool name or calls render itself. render decodes and
 * draws on the tool's own thread pool, then passes the bytes to saveResult, which names and stages
 * the file. Exceptions from decoding and drawing are caught in execute, those from staging in
 * saveResult, and both become error results. The members behind uniqueFileName carry no lock, so
 * saves must not run on several threads at once.
 */
#include "viz/VisualizationTool.h"

#include "core/WorkerTask.h"
#include "viz/VisualizationRenderer.h"
#include "viz/VizPayloads.h"
#include "viz/VizToolCatalogue.h"
#include "workspace/EditSnapshotCapture.h"
#include "workspace/WorkspaceOrganizer.h"

#include <QDateTime>
#include <QJsonDocument>

#include <unicode/uchar.h>

#include <cmath>

using namespace Qt::StringLiterals;

namespace viz_tool_detail {

// Counted in code points and applied to the title part alone; the second, the counter and ".png"
// come on top.
constexpr int kMaxBaseNameLength = 40;

// The third field marks the result as an error; saveResult passes false there for a saved chart.
ToolResultPayload failure(const QString& callID, const QString& content)
{
    return ToolResultPayload{callID, content, true, false};
}

// Judges one whole code point, so letters outside the BMP are not seen as surrogate halves. The
// numeric type covers more than decimal digits: "½" and "²" pass as well as "7".
bool isLetterOrDigit(char32_t c)
{
    return u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC)
        || u_getIntPropertyValue(UChar32(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// What the worker hands back: the title, and the image or none.
struct Drawn {
    // Written by the worker and read only after the co_await on its job, so the two fields need no
    // lock.
    QString title;
    std::optional<QByteArray> png;
};

} // namespace viz_tool_detail

VisualizationTool::VisualizationTool(std::shared_ptr<WorkspaceOrganizer> organizer, QSizeF defaultChartSize,
                                     QSizeF defaultDiagramSize)
    : m_organizer(std::move(organizer)), m_defaultChartSize(defaultChartSize),
      m_defaultDiagramSize(defaultDiagramSize)
{
    // Two at a time: a burst of large charts must not take every core.
    m_workers.setMaxThreadCount(2);
}

VisualizationTool::~VisualizationTool()
{
    // Blocks until the pool's jobs have ended. The jobs capture shared pointers and copies, not
    // `this`, so they do not touch the tool's members while it is being destroyed.
    m_workers.waitForDone();
}

QStringList VisualizationTool::providedToolNames() const
{
    QStringList names;
    for (const VizToolEntry& entry : vizToolCatalogue())
        names.append(entry.name);
    return names;
}

QList<QJsonObject> VisualizationTool::toolDefinitions(ToolDefinitionFormat format) const
{
    QList<QJsonObject> definitions;
    for (const VizToolEntry& entry : vizToolCatalogue())
        definitions.append(toolDefinition(format, entry.name, entry.description, vizDataParameterSchema(entry.shape)));
    return definitions;
}

QString VisualizationTool::activityLabel(const QString& toolName)
{
    for (const VizToolEntry& entry : vizToolCatalogue()) {
        if (toolName == entry.name)
            return entry.label;
    }
    return toolName;
}

QSizeF VisualizationTool::frameSize(VizKind kind) const
{
    // With the default sizes a chart gets 960×640 points and a diagram 1100×700.
    return vizKindInfo(kind).isDiagram ? m_defaultDiagramSize : m_defaultChartSize;
}

QCoro::Task<ToolResultPayload> VisualizationTool::execute(ToolCall call, CancelToken cancel)
{
    const auto data = call.arguments.constFind(u"data"_s);
    // A missing key, a value of another kind and a string with lone surrogates share one answer.
    // The UTF-16 check has to come before toUtf8, which would replace the broken units without a
    // word.
    if (data == call.arguments.constEnd() || data->kind() != ToolValue::Kind::string
        || !data->stringPayload().isValidUtf16()) {
        co_return viz_tool_detail::failure(call.id,
                                           u"Missing or invalid 'data' argument \u2014 expected a JSON-encoded string."_s);
    }
    const QString text = data->stringPayload();
    const std::optional<VizKind> kind = vizKindForToolName(call.name);
    // viz_auto has no entry in the kinds table, so an empty kind is expected for that name and an
    // error for every other.
    if (!kind && call.name != "viz_auto"_L1)
        co_return viz_tool_detail::failure(call.id, u"Unknown visualization tool: "_s + call.name);

    const QByteArray payload = text.toUtf8();
    QString failureText;
    try {
        // Tested here because autoDetect parses with QJsonDocument directly and so bypasses the
        // size check in parseVizPayload.
        if (payload.size() > VizLimits::maxPayloadBytes)
            parseVizPayload(payload);  // throws the limit's error
        if (!kind) {
            QCoro::Task<ToolResultPayload> detecting = autoDetect(payload, text, call.id, cancel);
            co_return co_await detecting;
        }
        QCoro::Task<ToolResultPayload> rendering = render(*kind, payload, call.id);
        // Awaited inside the try block: an exception thrown in a coroutine surfaces at co_await,
        // not where the task is created.
        co_return co_await rendering;
    } catch (const std::exception& error) {
        failureText = failureMessage(error);
    }
    co_return viz_tool_detail::failure(call.id, failureText);
}

QCoro::Task<ToolResultPayload> VisualizationTool::autoDetect(QByteArray payload, QString payloadText, QString callID,
                                                             CancelToken cancel)
{
    // The payload read as any JSON; not an object reads as an empty one.
    auto object = std::make_shared<QJsonObject>();
    // The parsed object is shared between the job and this coroutine, so the job has a valid place
    // to write however long it runs.
    QCoro::Task<void> parsing = runOnWorker(&m_workers, [object, payload] {
        *object = QJsonDocument::fromJson(payload).object();
    });
    co_await parsing;

    const QJsonValue type = object->value("type"_L1);
    if (type.isString()) {
        // A type that names no kind is not an error; the shape keys below get their turn.
        // "Mind-Map" is lower-cased to "mind-map", matches an alias and is forwarded as
        // viz_mindmap.
        if (const auto named = vizKindForTypeName(type.toString().toLower())) {
            // The original text is forwarded, so execute applies its usual checks. The tool name
            // comes from the kinds table, so execute finds a kind for it and cannot return here.
            ToolCall forwarded{callID, QString(vizKindInfo(*named).toolName),
                               ToolValueObject{{u"data"_s, ToolValue::string(payloadText)}}};
            QCoro::Task<ToolResultPayload> executing = execute(std::move(forwarded), cancel);
            co_return co_await executing;
        }
    }
    if (const auto shaped = vizKindForShape(*object)) {
        QCoro::Task<ToolResultPayload> rendering = render(*shaped, payload, callID);
        co_return co_await rendering;
    }
    co_return viz_tool_detail::failure(
        callID, u"viz_auto could not detect a payload shape. Set a top-level `type` field (one of: bar, line, area, "
                "pie, donut, scatter, bubble, histogram, heatmap, mindmap, flowchart, orgchart, tree, timeline, venn, "
                "sankey, network, gantt) or call the specific viz_* tool directly."_s);
}

QCoro::Task<ToolResultPayload> VisualizationTool::render(VizKind kind, QByteArray payload, QString callID)
{
    const VizKindInfo info = vizKindInfo(kind);
    const QSizeF size = frameSize(kind);
    // Rounded the same way as in the renderer, so the size reported is the size drawn: 960×640
    // points at scale 2 give 1920×1280 pixels.
    const int pixelWidth = int(std::lround(size.width() * renderScale));
    const int pixelHeight = int(std::lround(size.height() * renderScale));
    // Taken before the wait, so that a drawing in progress does not keep the tool alive. The tool
    // must be owned by a shared_ptr; otherwise this is empty and the lock below fails.
    const std::weak_ptr<VisualizationTool> weak = weak_from_this();

    // Off the GUI thread: decoding, layout, drawing and PNG encoding.
    auto drawn = std::make_shared<viz_tool_detail::Drawn>();
    QCoro::Task<void> drawing = runOnWorker(&m_workers, [drawn, info, payload, size] {
        // The view is built, painted and destroyed inside the job; just the title and the PNG
        // bytes leave it.
        VizBuiltView built = info.build(payload, size);
        drawn->title = built.title;
        drawn->png = VisualizationRenderer::render(*built.view, size.width(), size.height(), renderScale);
    });
    co_await drawing;
    if (!drawn->png) {
        co_return viz_tool_detail::failure(
            callID, u"VisualizationRenderer returned nil \u2014 the QPainter view could not be rasterized to PNG."_s);
    }
    // The tool may have gone while the job ran, so from here members are reached through `self`,
    // not `this`. It stays in this frame until the save is done, which keeps the tool alive for
    // saveResult.
    const std::shared_ptr<VisualizationTool> self = weak.lock();
    if (!self)
        co_return viz_tool_detail::failure(callID, u"Visualization failed: the app is closing."_s);
    QCoro::Task<ToolResultPayload> saving =
        self->saveResult(*drawn->png, pixelWidth, pixelHeight, fileBaseName(drawn->title, info.name), callID,
                         QString(info.toolName));
    co_return co_await saving;
}

QCoro::Task<ToolResultPayload> VisualizationTool::saveResult(QByteArray png, int pixelWidth, int pixelHeight,
                                                             QString baseName, QString callID, QString toolName)
{
    // The name is reserved before the wait below, so a save that starts while this one is staging
    // gets a different name.
    const QString fileName = uniqueFileName(baseName, QDateTime::currentSecsSinceEpoch());
    // A reference of its own keeps the organizer alive across the suspension.
    const std::shared_ptr<WorkspaceOrganizer> organizer = m_organizer;
    QString failureText;
    try {
        // Thrown to reach the handler below, so a missing organizer reads like any other staging
        // failure: "Failed to save visualization: no workspace is available".
        if (!organizer)
            throw std::runtime_error("no workspace is available");
        QCoro::Task<QString> staging = organizer->stageData(WorkspaceKind::chart, fileName, png);
        const QString path = co_await staging;
        // Recorded after staging, because the path comes from the organizer's answer and a failed
        // staging must leave no record.
        if (m_capture)
            m_capture->captureStagedFile(path, png, toolName, appID(), true);
        co_return ToolResultPayload{callID, savedText(path, pixelWidth, pixelHeight, png.size()), false, false};
    } catch (const std::exception& error) {
        failureText = u"Failed to save visualization: "_s + QString::fromUtf8(error.what());
    }
    co_return viz_tool_detail::failure(callID, failureText);
}

void VisualizationTool::setSnapshotCapture(EditSnapshotCapture* capture)
{
    // Not owned: the QPointer turns null when the object is deleted, and saveResult then skips the
    // recording.
    m_capture = capture;
}

QString VisualizationTool::uniqueFileName(const QString& baseName, qint64 seconds)
{
    // Two charts of one title in one second would otherwise share a file,
    // and the second would replace the first.
    if (seconds != m_namesSecond) {
        m_namesSecond = seconds;
        m_namesThisSecond.clear();
    }
    // For "sales" at second 100 the names run sales_100.png, sales_100_2.png, sales_100_3.png. The
    // set holds the names of a single second, so it stays small; files already on disk are not
    // looked at.
    const QString stem = baseName + u"_"_s + QString::number(seconds);
    QString name = stem + u".png"_s;
    for (int n = 2; m_namesThisSecond.contains(name); ++n)
        name = stem + u"_"_s + QString::number(n) + u".png"_s;
    m_namesThisSecond.insert(name);
    return name;
}

QString VisualizationTool::savedText(const QString& path, int pixelWidth, int pixelHeight, qsizetype byteCount)
{
    // The division drops the remainder: 85400 bytes read as 83 KB, and anything below 1024 bytes
    // as 0 KB.
    return path + u"\nVisualization saved ("_s + QString::number(pixelWidth) + u"\u00D7"_s + QString::number(pixelHeight)
        + u" PNG, "_s + QString::number(byteCount / 1024) + u" KB)."_s;
}

QString VisualizationTool::fileBaseName(const QString& title, const QString& fallback)
{
    const QString trimmed = title.trimmed();
    if (trimmed.isEmpty())
        return fallback;
    QList<char32_t> kept;
    bool afterSeparator = false;
    // "Q1/Q2 — Sales!" becomes "Q1_Q2_Sales_" here: the space, dash and space between Q2 and Sales
    // form one run and give one "_". Stripping the end and lower-casing then give "q1_q2_sales".
    for (const char32_t c : trimmed.toUcs4()) {
        if (viz_tool_detail::isLetterOrDigit(c)) {
            kept.append(c);
            afterSeparator = false;
        } else if (!afterSeparator) {
            kept.append(U'_');
            afterSeparator = true;
        }
    }
    // Punctuation at either end leaves a "_" there. A title of symbols alone, such as "!!!", is
    // just "_" at this point, ends up empty and takes the fallback.
    while (!kept.isEmpty() && kept.first() == U'_')
        kept.removeFirst();
    while (!kept.isEmpty() && kept.last() == U'_')
        kept.removeLast();
    if (kept.isEmpty())
        return fallback;
    // Cutting the list of code points cannot split a surrogate pair, as cutting the QString could.
    if (kept.size() > viz_tool_detail::kMaxBaseNameLength)
        kept.resize(viz_tool_detail::kMaxBaseNameLength);
    return QString::fromUcs4(kept.constData(), kept.size()).toLower();
}

QString VisualizationTool::failureMessage(const std::exception& error)
{
    // The pointer form gives null for other exception types instead of throwing, so they get the
    // general text with their own what().
    const auto* decoding = dynamic_cast<const VizDecodingError*>(&error);
    if (!decoding)
        return u"Visualization failed: "_s + QString::fromUtf8(error.what());
    using Kind = VizDecodingError::Kind;
    switch (decoding->kind()) {
    case Kind::typeMismatch:
        return u"Type mismatch in payload: "_s + decoding->debugDescription() + u" at "_s + decoding->codingPath();
    case Kind::keyNotFound:
        return u"Missing required field '"_s + decoding->key() + u"' in payload. Context: "_s
            + decoding->debugDescription();
    case Kind::dataCorrupted:
        return u"Invalid JSON payload: "_s + decoding->debugDescription();
    // The place is named when there is one, as in "Payload too large at series[3].points: …". A
    // limit on the whole document has an empty path and goes straight to the description.
    case Kind::limitExceeded:
        return u"Payload too large"_s + (decoding->codingPath().isEmpty() ? QString() : u" at "_s + decoding->codingPath())
            + u": "_s + decoding->debugDescription() + u"."_s;
    // Leaves the switch for the general text, where localizedDescription names the place of the
    // null.
    case Kind::valueNotFound:
        break;
    }
    return u"Visualization failed: "_s + decoding->localizedDescription();
}
