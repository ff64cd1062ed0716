#pragma once

#include "tools/VMAppToolProvider.h"
#include "viz/VizKinds.h"

#include <QPointer>
#include <QSet>
#include <QSizeF>
#include <QThreadPool>

#include <exception>
#include <memory>

class EditSnapshotCapture;
class WorkspaceOrganizer;

// The viz_* tools: each takes a JSON payload in its one string argument
// `data`, draws the chart, saves it as a PNG in the workspace's "Charts"
// folder and answers with the file's path. Decoding and drawing run on a
// worker thread of the tool's own; the GUI thread only dispatches and
// stages the file. Every failure comes back as an error result whose text
// names what was wrong, and where.
class VisualizationTool : public VMAppToolProvider, public std::enable_shared_from_this<VisualizationTool> {
public:
    static constexpr double renderScale = 2.0;

    explicit VisualizationTool(std::shared_ptr<WorkspaceOrganizer> organizer, QSizeF defaultChartSize = {960, 640},
                               QSizeF defaultDiagramSize = {1100, 700});
    ~VisualizationTool() override;

    QString appID() const override { return QStringLiteral("visualizations"); }
    bool staysInWorkspace(const QString& /*toolName*/) const override { return true; }
    // The nineteen tools, in catalogue order.
    QStringList providedToolNames() const override;
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QCoro::Task<ToolResultPayload> execute(ToolCall call, CancelToken cancel) override;
    QString displayLabel(const ToolCall& call) const override { return activityLabel(call.name); }

    // "Rendering bar chart"; a name outside the catalogue is its own label.
    static QString activityLabel(const QString& toolName);
    // The file name's stem from a title: letters and digits of any script
    // (judged by ICU), runs of anything else as one "_", at most 40
    // characters, lower-cased; `fallback` when nothing is left.
    static QString fileBaseName(const QString& title, const QString& fallback);
    // The model's text for a failure raised while decoding or rendering.
    static QString failureMessage(const std::exception& error);
    // "path\nVisualization saved (1920×1280 PNG, 83 KB)."
    static QString savedText(const QString& path, int pixelWidth, int pixelHeight, qsizetype byteCount);

    // Decodes the payload as `kind`, draws it and saves it; throws
    // VizDecodingError.
    QCoro::Task<ToolResultPayload> render(VizKind kind, QByteArray payload, QString callID);
    // viz_auto: a "type" naming a kind forwards the call to that tool, else
    // the payload's keys choose; throws VizDecodingError.
    QCoro::Task<ToolResultPayload> autoDetect(QByteArray payload, QString payloadText, QString callID,
                                              CancelToken cancel);
    // Stages the PNG under the base name, the second and, when that name was
    // already given out in the same second, a counter; records it as made by
    // `toolName` while a fork is open.
    QCoro::Task<ToolResultPayload> saveResult(QByteArray png, int pixelWidth, int pixelHeight, QString baseName,
                                              QString callID, QString toolName = {});
    // Where the charts drawn while a fork is open are recorded, so that
    // discarding the fork removes them; none records nothing.
    void setSnapshotCapture(EditSnapshotCapture* capture);

    QSizeF frameSize(VizKind kind) const;

private:
    QString uniqueFileName(const QString& baseName, qint64 seconds);

    std::shared_ptr<WorkspaceOrganizer> m_organizer;
    QPointer<EditSnapshotCapture> m_capture;
    QSizeF m_defaultChartSize;
    QSizeF m_defaultDiagramSize;
    QThreadPool m_workers;
    qint64 m_namesSecond = -1;
    QSet<QString> m_namesThisSecond;
};
