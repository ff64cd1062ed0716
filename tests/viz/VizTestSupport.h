/*
 * Gives the viz tests a workspace that keeps staged files in memory, a builder for tool calls and
 * a pixel comparison. A test passes the organizer to the tool, runs a call from vizCall and then
 * reads the recorded lists.
 */
#pragma once

#include "conversation/AssistantMessage.h"
#include "viz/VisualizationTool.h"
#include "workspace/WorkspaceOrganizer.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>

#include <stdexcept>

// Stands in for the workspace: keeps what the tool staged, or fails.
class ChartStagingOrganizer : public WorkspaceOrganizer {
public:
    ChartStagingOrganizer() : WorkspaceOrganizer(nullptr, nullptr) {}

    // The three lists grow together, so index n in each belongs to the nth staged file.
    QList<WorkspaceKind> kinds;
    QStringList names;
    QList<QByteArray> data;
    bool failing = false;

    QCoro::Task<QString> stageData(WorkspaceKind kind, QString fileName, QByteArray bytes, StageMode) override
    {
        // The check precedes the appends, so a failed save leaves no record. The co_return makes
        // this a coroutine: the exception is stored in the task and surfaces where it is awaited.
        if (failing)
            throw WorkspaceOrganizerError(WorkspaceOrganizerErrorCode::stageFailed,
                                          QStringLiteral("Could not stage file: disk full"));
        kinds.append(kind);
        names.append(fileName);
        data.append(bytes);
        co_return QStringLiteral("/root/Workspace/Charts/") + fileName;
    }
};

inline ToolCall vizCall(const QString& name, const QString& data, const QString& id = QStringLiteral("call_1"))
{
    return ToolCall{id, name, ToolValueObject{{QStringLiteral("data"), ToolValue::string(data)}}};
}

// The share of pixels whose red, green or blue differ by more than
// `channelTolerance` between two images of one size; 1 when the sizes
// differ.
inline double differingPixelShare(const QImage& a, const QImage& b, int channelTolerance)
{
    // Also protects the loops below, which walk both images by the width and height of the first.
    if (a.size() != b.size() || a.isNull())
        return 1;
    // A shared 32-bit format lets each row be read as QRgb values.
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    qint64 differing = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            if (std::abs(qRed(p[col]) - qRed(q[col])) > channelTolerance
                || std::abs(qGreen(p[col]) - qGreen(q[col])) > channelTolerance
                || std::abs(qBlue(p[col]) - qBlue(q[col])) > channelTolerance)
                ++differing;
        }
    }
    // Widened before multiplying, so the pixel count of a very large image does not overflow int.
    return double(differing) / double(qint64(x.width()) * x.height());
}
