#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <exception>
#include <optional>

// The payloads the model sends to the viz_* tools, one JSON object in the
// `data` argument. Decoding is strict: a required key must be present and
// not null, every present value must have its JSON type, and the first
// failure ends the decoding with the path of the bad value. Unknown keys
// are ignored. Optional fields keep "absent" apart from any value.

// Bounds on what one payload may hold, so a model cannot make the app
// allocate or draw without end. Checked while decoding; an excess is a
// limitExceeded error naming the path.
struct VizLimits {
    static constexpr qsizetype maxPayloadBytes = 2 * 1024 * 1024;
    static constexpr int maxNestingDepth = 64;
    static constexpr qsizetype maxSeries = 64;
    // Points of all series, scatter points, histogram values, heatmap cells,
    // graph nodes and edges, events, tasks, tree nodes.
    static constexpr qsizetype maxPoints = 50000;
    static constexpr qint64 maxBins = 1000;
};

// Why a payload did not decode. `codingPath` runs from the payload's root
// to the bad value ("series[0].points[1].x"; empty at the root);
// `debugDescription` says what was expected and what was found.
class VizDecodingError : public std::exception {
public:
    enum class Kind { typeMismatch, keyNotFound, valueNotFound, dataCorrupted, limitExceeded };

    VizDecodingError(Kind kind, QString codingPath, QString debugDescription);

    Kind kind() const { return m_kind; }
    const QString& codingPath() const { return m_codingPath; }
    const QString& debugDescription() const { return m_debugDescription; }
    // keyNotFound: the missing key (the path's last component).
    QString key() const;
    // A readable sentence for the kinds without a text of their own.
    QString localizedDescription() const;
    const char* what() const noexcept override { return m_what.constData(); }

private:
    Kind m_kind;
    QString m_codingPath;
    QString m_debugDescription;
    QByteArray m_what;
};

struct VizChartPoint {
    QString x;
    double y = 0;
    std::optional<QString> label;

    static VizChartPoint fromJson(const QJsonValue& json);
    QJsonObject toJson() const;
    bool operator==(const VizChartPoint&) const = default;
};

struct VizChartSeries {
    QString name;  // also its identity
    QList<VizChartPoint> points;
    std::optional<QString> colorHex;  // kept, but the charts colour from the palette

    static VizChartSeries fromJson(const QJsonValue& json);
    QJsonObject toJson() const;
    bool operator==(const VizChartSeries&) const = default;
};

struct VizChartData {
    QString title;
    std::optional<QString> xLabel;
    std::optional<QString> yLabel;
    QList<VizChartSeries> series;
    std::optional<QString> style;  // exactly "stacked" stacks the bars

    // Every point of every series, series after series.
    QList<VizChartPoint> allPoints() const;
    bool isStacked() const { return style == QLatin1String("stacked"); }

    static VizChartData fromJson(const QJsonValue& json);
    QJsonObject toJson() const;
    bool operator==(const VizChartData&) const = default;
};

struct VizScatterPoint {
    double x = 0;
    double y = 0;
    std::optional<double> size;
    std::optional<QString> category;
    std::optional<QString> label;

    static VizScatterPoint fromJson(const QJsonValue& json);
    QJsonObject toJson() const;
    bool operator==(const VizScatterPoint&) const = default;
};

struct VizScatterData {
    QString title;
    std::optional<QString> xLabel;
    std::optional<QString> yLabel;
    QList<VizScatterPoint> points;

    static VizScatterData fromJson(const QJsonValue& json);
    QJsonObject toJson() const;
    bool operator==(const VizScatterData&) const = default;
};

struct VizHistogramData {
    QString title;
    std::optional<QString> xLabel;
    std::optional<QString> yLabel;
    QList<double> values;
    std::optional<qint64> bins;  // whole, at most VizLimits::maxBins

    static VizHistogramData fromJson(const QJsonValue& json);
    QJsonObject toJson() const;
    bool operator==(const VizHistogramData&) const = default;
};

struct VizHeatmapCell {
    QString row;
    QString column;
    double value = 0;

    static VizHeatmapCell fromJson(const QJsonValue& json);
    QJsonObject toJson() const;
    bool operator==(const VizHeatmapCell&) const = default;
};

struct VizHeatmapData {
    QString title;
    std::optional<QString> xLabel;
    std::optional<QString> yLabel;
    QList<VizHeatmapCell> cells;
    std::optional<double> minValue;
    std::optional<double> maxValue;

    static VizHeatmapData fromJson(const QJsonValue& json);
    QJsonObject toJson() const;
    bool operator==(const VizHeatmapData&) const = default;
};

struct VizTreeNode {
    QString label;
    std::optional<QList<VizTreeNode>> children;  // absent and empty differ
    std::optional<QString> note;
    std::optional<QString> colorHex;

    // This node and all below it.
    qsizetype nodeCount() const;

    static VizTreeNode fromJson(const QJsonValue& json);
    QJsonObject toJson() const;
    bool operator==(const VizTreeNode&) const = default;
};

// The payload of the three tree tools; the only one whose title may be
// absent.
struct TreePayload {
    std::optional<QString> title;
    VizTreeNode root;

    static TreePayload fromJson(const QJsonValue& json);
    QJsonObject toJson() const;
    bool operator==(const TreePayload&) const = default;
};

struct VizGraphNode {
    QString id;  // also its identity
    QString label;
    std::optional<QString> category;
    std::optional<QString> colorHex;

    static VizGraphNode fromJson(const QJsonValue& json);
    QJsonObject toJson() const;
    bool operator==(const VizGraphNode&) const = default;
};

// `from` and `to` are not checked against the nodes here.
struct VizGraphEdge {
    QString from;
    QString to;
    std::optional<QString> label;
    std::optional<double> weight;

    static VizGraphEdge fromJson(const QJsonValue& json);
    QJsonObject toJson() const;
    bool operator==(const VizGraphEdge&) const = default;
};

struct VizGraphData {
    QString title;
    QList<VizGraphNode> nodes;
    QList<VizGraphEdge> edges;

    static VizGraphData fromJson(const QJsonValue& json);
    QJsonObject toJson() const;
    bool operator==(const VizGraphData&) const = default;
};

struct VizTimelineEvent {
    QString date;  // as given
    QString title;
    std::optional<QString> description;
    std::optional<QString> colorHex;

    // date + "-" + title
    QString identity() const { return date + QLatin1Char('-') + title; }

    static VizTimelineEvent fromJson(const QJsonValue& json);
    QJsonObject toJson() const;
    bool operator==(const VizTimelineEvent&) const = default;
};

struct VizTimelineData {
    QString title;
    QList<VizTimelineEvent> events;

    static VizTimelineData fromJson(const QJsonValue& json);
    QJsonObject toJson() const;
    bool operator==(const VizTimelineData&) const = default;
};

struct VizVennRegion {
    QString label;
    QStringList items;

    static VizVennRegion fromJson(const QJsonValue& json);
    QJsonObject toJson() const;
    bool operator==(const VizVennRegion&) const = default;
};

struct VizVennData {
    QString title;
    QList<VizVennRegion> sets;
    std::optional<QStringList> intersection;

    static VizVennData fromJson(const QJsonValue& json);
    QJsonObject toJson() const;
    bool operator==(const VizVennData&) const = default;
};

struct VizGanttTask {
    QString name;   // also its identity
    QString start;  // "yyyy-MM-dd" expected; any text decodes
    QString end;
    std::optional<QStringList> dependencies;
    std::optional<QString> colorHex;

    static VizGanttTask fromJson(const QJsonValue& json);
    QJsonObject toJson() const;
    bool operator==(const VizGanttTask&) const = default;
};

struct VizGanttData {
    QString title;
    QList<VizGanttTask> tasks;

    static VizGanttData fromJson(const QJsonValue& json);
    QJsonObject toJson() const;
    bool operator==(const VizGanttData&) const = default;
};

// The JSON document of a payload's bytes, after the byte and nesting
// bounds; throws VizDecodingError (dataCorrupted for text that is not
// JSON, typeMismatch for a root that is a bare number, text or Boolean,
// valueNotFound for a root null).
QJsonValue parseVizPayload(const QByteArray& bytes);

// The whole road from bytes to a record; throws VizDecodingError.
template <class T>
T decodeVizPayload(const QByteArray& bytes);
