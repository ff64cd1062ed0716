/*
 * Turns payload bytes into typed records and back, with errors that say where in the document the
 * trouble is. decodeVizPayload drives the reading: parseVizPayload refuses oversized or deeply
 * nested text and parses the rest, checkDrawableNumbers walks every number, and the record's
 * fromJson then reads its fields. Up to that point failures travel as JsonDecodeError, whose path
 * grows as it passes outward; toVizError converts them at the end and looks up the offending value
 * in the parsed root. The toJson methods write the same keys and leave out optional fields that
 * are absent.
 */
#include "viz/VizPayloads.h"

#include "core/JsonDecoding.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocale>
#include <QRegularExpression>

#include <cmath>

using namespace Qt::StringLiterals;

// The text for what() is built once here, so it lives as long as the exception.
// localizedDescription reads the other three members, so m_what must be declared after them in the
// class.
VizDecodingError::VizDecodingError(Kind kind, QString codingPath, QString debugDescription)
    : m_kind(kind), m_codingPath(std::move(codingPath)), m_debugDescription(std::move(debugDescription)),
      m_what(localizedDescription().toUtf8())
{
}

QString VizDecodingError::key() const
{
    // "series[2].name" gives "name"; a path without a dot is itself the key.
    const qsizetype dot = m_codingPath.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? m_codingPath : m_codingPath.mid(dot + 1);
}

QString VizDecodingError::localizedDescription() const
{
    // An empty path stands for the root of the document.
    const QString where = m_codingPath.isEmpty() ? u"the payload"_s : m_codingPath;
    switch (m_kind) {
    case Kind::valueNotFound:
        return u"The value at "_s + where + u" is null, but a value is required."_s;
    case Kind::keyNotFound:
        return u"The key '"_s + key() + u"' is missing."_s;
    case Kind::typeMismatch:
    case Kind::dataCorrupted:
    case Kind::limitExceeded:
        break;
    }
    // These kinds carry a full sentence already, so it is passed on as it is.
    return m_debugDescription;
}

namespace viz_payloads_detail {

// Limit failures travel as JsonDecodeError (so their path grows on the way
// out) with this marker in front of the description.
constexpr QLatin1StringView kLimitMarker("LIMIT:");

// Every list a payload holds counts towards one bound; the first list that
// passes it is named.
class PointBudget {
public:
    // Adds the count before testing, so a total of exactly maxPoints is still accepted.
    void spend(qsizetype count, const QString& path)
    {
        m_spent += count;
        if (m_spent > VizLimits::maxPoints) {
            throw JsonDecodeError(JsonDecodeError::Code::dataCorrupted, path,
                                  kLimitMarker + u"more than %1 points in all"_s.arg(VizLimits::maxPoints));
        }
    }

private:
    // Runs across all series of one document. Each series may hold maxPoints on its own, so only
    // this sum bounds the whole.
    qsizetype m_spent = 0;
};

// The limit itself is accepted: with a limit of 5, a sixth point gives "6 points; at most 5 are
// accepted". The marker in front lets toVizError report it as limitExceeded.
void checkListSize(const QJsonArray& array, qsizetype limit, const QString& path, const QString& what)
{
    if (array.size() > limit)
        throw JsonDecodeError(JsonDecodeError::Code::dataCorrupted, path,
                              kLimitMarker + u"%1 %2; at most %3 are accepted"_s.arg(array.size()).arg(what).arg(limit));
}

// Checks the length before any element is decoded, so an overlong list costs no record building.
QJsonArray checkedArray(const JsonObjectReader& r, QLatin1StringView key, qsizetype limit, const QString& what)
{
    const QJsonArray array = r.array(key);
    checkListSize(array, limit, QString(key), what);
    return array;
}

QList<double> numberList(const JsonObjectReader& r, QLatin1StringView key)
{
    const QJsonArray elements = r.array(key);
    checkListSize(elements, VizLimits::maxPoints, QString(key), u"values"_s);
    QList<double> numbers;
    numbers.reserve(elements.size());
    for (qsizetype i = 0; i < elements.size(); ++i) {
        if (!elements.at(i).isDouble())
            throw JsonDecodeError(JsonDecodeError::Code::typeMismatch, QString(key) + jsonIndexComponent(i),
                                  u"expected a number"_s);
        numbers.append(elements.at(i).toDouble());
    }
    return numbers;
}

// Keeps an absent list apart from an empty one, so that toJson can write back the same document.
std::optional<QStringList> optionalStringList(const JsonObjectReader& r, QLatin1StringView key)
{
    if (!r.has(key))
        return std::nullopt;
    return r.stringList(key);
}

// An absent value leaves its key out instead of writing null, so reading the result back gives
// none again.
void putOptional(QJsonObject& json, QLatin1StringView key, const std::optional<QString>& value)
{
    if (value)
        json.insert(key, *value);
}

void putOptional(QJsonObject& json, QLatin1StringView key, const std::optional<double>& value)
{
    if (value)
        json.insert(key, *value);
}

template <class T>
QJsonArray jsonArrayOf(const QList<T>& records)
{
    QJsonArray array;
    for (const T& record : records)
        array.append(record.toJson());
    return array;
}

QString vizJsonTypeName(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Null: return u"null"_s;
    case QJsonValue::Bool: return u"a Boolean"_s;
    case QJsonValue::Double: {
        const double number = value.toDouble();
        // Whole numbers print without exponent or fraction, so 3.0 reads "the number 3". The bound
        // keeps the conversion to qint64 in range; larger or fractional values use the shortest
        // text that reads back the same.
        if (number == std::trunc(number) && std::abs(number) < 1e15)
            return u"the number "_s + QString::number(qint64(number));
        return u"the number "_s + QString::number(number, 'g', QLocale::FloatingPointShortest);
    }
    case QJsonValue::String: return u"a string"_s;
    case QJsonValue::Array: return u"an array"_s;
    case QJsonValue::Object: return u"an object"_s;
    case QJsonValue::Undefined: break;
    }
    return u"nothing"_s;
}

// The value a path names inside the document, for the "found" part of a
// description.
QJsonValue vizValueAt(QJsonValue value, const QString& path)
{
    // Matches one step at a time, a key in group 1 or an index in group 2: "series[2].points[0].y"
    // yields series, 2, points, 0, y.
    static const QRegularExpression component(uR"(([^.\[\]]+)|\[(\d+)\])"_s);
    auto it = component.globalMatch(path);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        // A step that does not fit is harmless: toObject and toArray give empty containers for
        // other types, so the walk ends on an undefined value, which vizJsonTypeName calls
        // "nothing".
        if (match.capturedLength(1) > 0)
            value = value.toObject().value(match.captured(1));
        else
            value = value.toArray().at(match.captured(2).toLongLong());
    }
    return value;
}

// The incoming error knows only a path and a description; the root is needed to say what was found
// at that path.
VizDecodingError toVizError(const JsonDecodeError& error, const QJsonValue& root)
{
    using Code = JsonDecodeError::Code;
    using Kind = VizDecodingError::Kind;
    const QString& path = error.path();
    switch (error.code()) {
    case Code::keyNotFound:
        // For "series[0].name" this reads "No value associated with key 'name' at series[0]."; for
        // a path without a dot, such as "title", the place is "the root".
        return {Kind::keyNotFound, path,
                u"No value associated with key '%1' at %2."_s.arg(
                    path.mid(path.lastIndexOf(QLatin1Char('.')) + 1),
                    path.contains(QLatin1Char('.')) ? path.left(path.lastIndexOf(QLatin1Char('.'))) : u"the root"_s)};
    case Code::valueNotFound:
        return {Kind::valueNotFound, path, u"Expected a value at %1 but found null."_s.arg(path)};
    case Code::typeMismatch: {
        QString expected = error.description();
        // The first nine characters, "expected ", are replaced by the capitalised form, so
        // "expected a number" ends as "Expected a number but found a string".
        if (expected.startsWith(u"expected "_s))
            expected = u"Expected "_s + expected.mid(9);
        return {Kind::typeMismatch, path, expected + u" but found "_s + vizJsonTypeName(vizValueAt(root, path))};
    }
    case Code::dataCorrupted:
        break;
    }
    // Tested before the general case below, because limit failures arrive under the same
    // dataCorrupted code. The marker is cut off and does not reach the message.
    if (error.description().startsWith(kLimitMarker))
        return {Kind::limitExceeded, path, error.description().mid(kLimitMarker.size())};
    return {Kind::dataCorrupted, path,
            path + u": "_s + error.description() + u", found "_s + vizJsonTypeName(vizValueAt(root, path))};
}

// The deepest nesting of arrays and objects, counted on the text so that a
// hostile document is refused before it is parsed.
bool nestsDeeperThan(const QByteArray& bytes, int limit)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    // Scanning bytes is enough for UTF-8, since the bytes of a multi-byte character are never
    // equal to an ASCII quote, backslash or bracket.
    for (const char c : bytes) {
        if (inString) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string and the brackets that follow it are still treated as text.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 2, "[[1]]" passes and "[[[" stops at its third bracket, without
            // reading the rest.
            if (++depth > limit)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// Numbers past this size make a scale whose span is not finite: the chart
// came out as a flat line or blank while the tool said it was saved.
constexpr double kLargestDrawable = 1e300;

// Visits the whole document, including keys that no record reads. The recursion goes as deep as
// the JSON does, which is why the nesting check in parseVizPayload has to come first.
void checkDrawableNumbers(const QJsonValue& value, const QString& path)
{
    if (value.isDouble()) {
        const double number = value.toDouble();
        // Written as a negated <= so that NaN, for which every comparison is false, is refused
        // too.
        if (!(std::abs(number) <= kLargestDrawable))
            throw JsonDecodeError(JsonDecodeError::Code::dataCorrupted, path,
                                  kLimitMarker
                                      + u"%1 is too large to draw (at most ±1e300): divide the values by a power of ten "
                                        u"and name the unit in the title or axis label"_s
                                            .arg(QString::number(number, 'g', 3)));
        return;
    }
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        for (qsizetype i = 0; i < array.size(); ++i)
            checkDrawableNumbers(array.at(i), path + jsonIndexComponent(i));
    } else if (value.isObject()) {
        const QJsonObject object = value.toObject();
        // A key at the root gets no leading dot, which gives paths such as
        // "series[0].points[1].y", the same form the decoding errors use.
        for (auto it = object.begin(); it != object.end(); ++it)
            checkDrawableNumbers(it.value(), path.isEmpty() ? it.key() : path + u'.' + it.key());
    }
}

} // namespace viz_payloads_detail


// MARK: Chart records

VizChartPoint VizChartPoint::fromJson(const QJsonValue& json)
{
    const JsonObjectReader r(json);
    VizChartPoint p;
    // Here x is read as text and y as a number, whereas a scatter point reads both as numbers.
    p.x = r.string("x"_L1);
    p.y = r.number("y"_L1);
    p.label = r.optionalString("label"_L1);
    return p;
}

QJsonObject VizChartPoint::toJson() const
{
    QJsonObject json{{"x"_L1, x}, {"y"_L1, y}};
    viz_payloads_detail::putOptional(json, "label"_L1, label);
    return json;
}

VizChartSeries VizChartSeries::fromJson(const QJsonValue& json)
{
    const JsonObjectReader r(json);
    VizChartSeries s;
    s.name = r.string("name"_L1);
    const QJsonArray points = viz_payloads_detail::checkedArray(r, "points"_L1, VizLimits::maxPoints, u"points"_s);
    // decodingUnder puts "points" in front of the path of a failure inside, so that the error
    // names the way from this series down.
    s.points = decodingUnder(u"points"_s, [&] { return decodeJsonList<VizChartPoint>(points); });
    s.colorHex = r.optionalString("colorHex"_L1);
    return s;
}

QJsonObject VizChartSeries::toJson() const
{
    QJsonObject json{{"name"_L1, name}, {"points"_L1, viz_payloads_detail::jsonArrayOf(points)}};
    viz_payloads_detail::putOptional(json, "colorHex"_L1, colorHex);
    return json;
}

// Copies the points series by series, in payload order; which series a point came from is lost.
QList<VizChartPoint> VizChartData::allPoints() const
{
    QList<VizChartPoint> points;
    for (const VizChartSeries& s : series)
        points.append(s.points);
    return points;
}

VizChartData VizChartData::fromJson(const QJsonValue& json)
{
    const JsonObjectReader r(json);
    VizChartData d;
    d.title = r.string("title"_L1);
    d.xLabel = r.optionalString("xLabel"_L1);
    d.yLabel = r.optionalString("yLabel"_L1);
    const QJsonArray series = viz_payloads_detail::checkedArray(r, "series"_L1, VizLimits::maxSeries, u"series"_s);
    viz_payloads_detail::PointBudget budget;
    d.series.reserve(series.size());
    // Series are decoded one at a time, not as a whole list, so that the budget is charged after
    // each and a payload over the bound stops before the later series are decoded.
    for (qsizetype i = 0; i < series.size(); ++i) {
        const QString at = u"series"_s + jsonIndexComponent(i);
        d.series.append(decodingUnder(at, [&] { return VizChartSeries::fromJson(series.at(i)); }));
        // Called outside decodingUnder, so the path is spelled out in full, as in
        // "series[2].points".
        budget.spend(d.series.last().points.size(), at + u".points"_s);
    }
    d.style = r.optionalString("style"_L1);
    return d;
}

QJsonObject VizChartData::toJson() const
{
    QJsonObject json{{"title"_L1, title}};
    viz_payloads_detail::putOptional(json, "xLabel"_L1, xLabel);
    viz_payloads_detail::putOptional(json, "yLabel"_L1, yLabel);
    json.insert("series"_L1, viz_payloads_detail::jsonArrayOf(series));
    viz_payloads_detail::putOptional(json, "style"_L1, style);
    return json;
}

VizScatterPoint VizScatterPoint::fromJson(const QJsonValue& json)
{
    const JsonObjectReader r(json);
    VizScatterPoint p;
    p.x = r.number("x"_L1);
    p.y = r.number("y"_L1);
    // A missing size stays absent and does not turn into 0.
    p.size = r.optionalNumber("size"_L1);
    p.category = r.optionalString("category"_L1);
    p.label = r.optionalString("label"_L1);
    return p;
}

QJsonObject VizScatterPoint::toJson() const
{
    QJsonObject json{{"x"_L1, x}, {"y"_L1, y}};
    viz_payloads_detail::putOptional(json, "size"_L1, size);
    viz_payloads_detail::putOptional(json, "category"_L1, category);
    viz_payloads_detail::putOptional(json, "label"_L1, label);
    return json;
}

VizScatterData VizScatterData::fromJson(const QJsonValue& json)
{
    const JsonObjectReader r(json);
    VizScatterData d;
    d.title = r.string("title"_L1);
    d.xLabel = r.optionalString("xLabel"_L1);
    d.yLabel = r.optionalString("yLabel"_L1);
    // A single list holds all the points here, so its own length check bounds the payload and no
    // PointBudget is needed.
    const QJsonArray points = viz_payloads_detail::checkedArray(r, "points"_L1, VizLimits::maxPoints, u"points"_s);
    d.points = decodingUnder(u"points"_s, [&] { return decodeJsonList<VizScatterPoint>(points); });
    return d;
}

QJsonObject VizScatterData::toJson() const
{
    QJsonObject json{{"title"_L1, title}};
    viz_payloads_detail::putOptional(json, "xLabel"_L1, xLabel);
    viz_payloads_detail::putOptional(json, "yLabel"_L1, yLabel);
    json.insert("points"_L1, viz_payloads_detail::jsonArrayOf(points));
    return json;
}

VizHistogramData VizHistogramData::fromJson(const QJsonValue& json)
{
    const JsonObjectReader r(json);
    VizHistogramData d;
    d.title = r.string("title"_L1);
    d.xLabel = r.optionalString("xLabel"_L1);
    d.yLabel = r.optionalString("yLabel"_L1);
    d.values = viz_payloads_detail::numberList(r, "values"_L1);
    d.bins = r.optionalInteger("bins"_L1);
    // Each bin is a counter and a bar; below one the histogram draws one.
    if (d.bins && *d.bins > VizLimits::maxBins) {
        // Has no limit marker, so toVizError reports it as dataCorrupted and appends the value:
        // "bins: expected a whole number of at most … bins, found the number …".
        throw JsonDecodeError(JsonDecodeError::Code::dataCorrupted, u"bins"_s,
                              u"expected a whole number of at most %1 bins"_s.arg(VizLimits::maxBins));
    }
    return d;
}

QJsonObject VizHistogramData::toJson() const
{
    QJsonObject json{{"title"_L1, title}};
    viz_payloads_detail::putOptional(json, "xLabel"_L1, xLabel);
    viz_payloads_detail::putOptional(json, "yLabel"_L1, yLabel);
    // The values are plain numbers without a toJson, so jsonArrayOf cannot be used.
    QJsonArray numbers;
    for (double v : values)
        numbers.append(v);
    json.insert("values"_L1, numbers);
    if (bins)
        json.insert("bins"_L1, *bins);
    return json;
}

VizHeatmapCell VizHeatmapCell::fromJson(const QJsonValue& json)
{
    const JsonObjectReader r(json);
    // Braces evaluate left to right, so when several fields are bad the row is reported first,
    // then the column, then the value.
    return VizHeatmapCell{r.string("row"_L1), r.string("column"_L1), r.number("value"_L1)};
}

QJsonObject VizHeatmapCell::toJson() const
{
    return QJsonObject{{"row"_L1, row}, {"column"_L1, column}, {"value"_L1, value}};
}

VizHeatmapData VizHeatmapData::fromJson(const QJsonValue& json)
{
    const JsonObjectReader r(json);
    VizHeatmapData d;
    d.title = r.string("title"_L1);
    d.xLabel = r.optionalString("xLabel"_L1);
    d.yLabel = r.optionalString("yLabel"_L1);
    const QJsonArray cells = viz_payloads_detail::checkedArray(r, "cells"_L1, VizLimits::maxPoints, u"cells"_s);
    // Cells keep their payload order, and two cells for the same row and column are both kept.
    d.cells = decodingUnder(u"cells"_s, [&] { return decodeJsonList<VizHeatmapCell>(cells); });
    d.minValue = r.optionalNumber("minValue"_L1);
    d.maxValue = r.optionalNumber("maxValue"_L1);
    return d;
}

QJsonObject VizHeatmapData::toJson() const
{
    QJsonObject json{{"title"_L1, title}};
    viz_payloads_detail::putOptional(json, "xLabel"_L1, xLabel);
    viz_payloads_detail::putOptional(json, "yLabel"_L1, yLabel);
    json.insert("cells"_L1, viz_payloads_detail::jsonArrayOf(cells));
    viz_payloads_detail::putOptional(json, "minValue"_L1, minValue);
    viz_payloads_detail::putOptional(json, "maxValue"_L1, maxValue);
    return json;
}

// MARK: Diagram records

qsizetype VizTreeNode::nodeCount() const
{
    // The node counts itself, so a leaf is 1 and a root with two leaves is 3.
    qsizetype count = 1;
    // Absent children and an empty list count alike. value_or returns a copy of the list, which
    // the loop keeps alive while it runs.
    for (const VizTreeNode& child : children.value_or(QList<VizTreeNode>()))
        count += child.nodeCount();
    return count;
}

VizTreeNode VizTreeNode::fromJson(const QJsonValue& json)
{
    const JsonObjectReader r(json);
    VizTreeNode n;
    n.label = r.string("label"_L1);
    // Recurses through fromJson for each child, as deep as the payload nests.
    n.children = r.optionalList<VizTreeNode>("children"_L1);
    n.note = r.optionalString("note"_L1);
    n.colorHex = r.optionalString("colorHex"_L1);
    return n;
}

QJsonObject VizTreeNode::toJson() const
{
    QJsonObject json{{"label"_L1, label}};
    // An empty list is still written, so a node with "children": [] does not come back as one
    // without the key.
    if (children)
        json.insert("children"_L1, viz_payloads_detail::jsonArrayOf(*children));
    viz_payloads_detail::putOptional(json, "note"_L1, note);
    viz_payloads_detail::putOptional(json, "colorHex"_L1, colorHex);
    return json;
}

TreePayload TreePayload::fromJson(const QJsonValue& json)
{
    const JsonObjectReader r(json);
    TreePayload p;
    // Optional here, while the other payload records require a title; treeView substitutes an
    // empty one.
    p.title = r.optionalString("title"_L1);
    p.root = r.record<VizTreeNode>("root"_L1);
    // The nodes are spread over nested lists, so their number is known only once the tree is
    // decoded. The byte and nesting limits bound the work until then.
    if (p.root.nodeCount() > VizLimits::maxPoints) {
        throw JsonDecodeError(JsonDecodeError::Code::dataCorrupted, u"root"_s,
                              viz_payloads_detail::kLimitMarker + u"more than %1 nodes in the tree"_s.arg(VizLimits::maxPoints));
    }
    return p;
}

QJsonObject TreePayload::toJson() const
{
    QJsonObject json;
    viz_payloads_detail::putOptional(json, "title"_L1, title);
    json.insert("root"_L1, root.toJson());
    return json;
}

VizGraphNode VizGraphNode::fromJson(const QJsonValue& json)
{
    const JsonObjectReader r(json);
    VizGraphNode n;
    n.id = r.string("id"_L1);
    n.label = r.string("label"_L1);
    n.category = r.optionalString("category"_L1);
    n.colorHex = r.optionalString("colorHex"_L1);
    return n;
}

QJsonObject VizGraphNode::toJson() const
{
    QJsonObject json{{"id"_L1, id}, {"label"_L1, label}};
    viz_payloads_detail::putOptional(json, "category"_L1, category);
    viz_payloads_detail::putOptional(json, "colorHex"_L1, colorHex);
    return json;
}

VizGraphEdge VizGraphEdge::fromJson(const QJsonValue& json)
{
    const JsonObjectReader r(json);
    VizGraphEdge e;
    // Both ends are ids of nodes, kept as text. Whether such nodes exist is not checked here; an
    // unknown one fails when the view is built.
    e.from = r.string("from"_L1);
    e.to = r.string("to"_L1);
    e.label = r.optionalString("label"_L1);
    e.weight = r.optionalNumber("weight"_L1);
    return e;
}

QJsonObject VizGraphEdge::toJson() const
{
    QJsonObject json{{"from"_L1, from}, {"to"_L1, to}};
    viz_payloads_detail::putOptional(json, "label"_L1, label);
    viz_payloads_detail::putOptional(json, "weight"_L1, weight);
    return json;
}

VizGraphData VizGraphData::fromJson(const QJsonValue& json)
{
    const JsonObjectReader r(json);
    VizGraphData d;
    d.title = r.string("title"_L1);
    // Nodes and edges are held to maxPoints separately, not as a sum. Nodes are decoded first, so
    // a fault there is reported ahead of one in the edges.
    const QJsonArray nodes = viz_payloads_detail::checkedArray(r, "nodes"_L1, VizLimits::maxPoints, u"nodes"_s);
    d.nodes = decodingUnder(u"nodes"_s, [&] { return decodeJsonList<VizGraphNode>(nodes); });
    const QJsonArray edges = viz_payloads_detail::checkedArray(r, "edges"_L1, VizLimits::maxPoints, u"edges"_s);
    d.edges = decodingUnder(u"edges"_s, [&] { return decodeJsonList<VizGraphEdge>(edges); });
    return d;
}

QJsonObject VizGraphData::toJson() const
{
    return QJsonObject{{"title"_L1, title}, {"nodes"_L1, viz_payloads_detail::jsonArrayOf(nodes)}, {"edges"_L1, viz_payloads_detail::jsonArrayOf(edges)}};
}

VizTimelineEvent VizTimelineEvent::fromJson(const QJsonValue& json)
{
    const JsonObjectReader r(json);
    VizTimelineEvent e;
    // The date stays text as sent; decoding neither parses it nor puts the events in order.
    e.date = r.string("date"_L1);
    e.title = r.string("title"_L1);
    e.description = r.optionalString("description"_L1);
    e.colorHex = r.optionalString("colorHex"_L1);
    return e;
}

QJsonObject VizTimelineEvent::toJson() const
{
    QJsonObject json{{"date"_L1, date}, {"title"_L1, title}};
    viz_payloads_detail::putOptional(json, "description"_L1, description);
    viz_payloads_detail::putOptional(json, "colorHex"_L1, colorHex);
    return json;
}

VizTimelineData VizTimelineData::fromJson(const QJsonValue& json)
{
    const JsonObjectReader r(json);
    VizTimelineData d;
    d.title = r.string("title"_L1);
    const QJsonArray events = viz_payloads_detail::checkedArray(r, "events"_L1, VizLimits::maxPoints, u"events"_s);
    d.events = decodingUnder(u"events"_s, [&] { return decodeJsonList<VizTimelineEvent>(events); });
    return d;
}

QJsonObject VizTimelineData::toJson() const
{
    return QJsonObject{{"title"_L1, title}, {"events"_L1, viz_payloads_detail::jsonArrayOf(events)}};
}

VizVennRegion VizVennRegion::fromJson(const QJsonValue& json)
{
    const JsonObjectReader r(json);
    return VizVennRegion{r.string("label"_L1), r.stringList("items"_L1)};
}

QJsonObject VizVennRegion::toJson() const
{
    return QJsonObject{{"label"_L1, label}, {"items"_L1, QJsonArray::fromStringList(items)}};
}

VizVennData VizVennData::fromJson(const QJsonValue& json)
{
    const JsonObjectReader r(json);
    VizVennData d;
    d.title = r.string("title"_L1);
    // Sets are bounded by maxSeries, not by maxPoints as the lists of nodes, events and tasks are.
    const QJsonArray sets = viz_payloads_detail::checkedArray(r, "sets"_L1, VizLimits::maxSeries, u"sets"_s);
    d.sets = decodingUnder(u"sets"_s, [&] { return decodeJsonList<VizVennRegion>(sets); });
    d.intersection = viz_payloads_detail::optionalStringList(r, "intersection"_L1);
    return d;
}

QJsonObject VizVennData::toJson() const
{
    QJsonObject json{{"title"_L1, title}, {"sets"_L1, viz_payloads_detail::jsonArrayOf(sets)}};
    // Written whenever it was given, even when empty, so an empty intersection survives a round
    // trip.
    if (intersection)
        json.insert("intersection"_L1, QJsonArray::fromStringList(*intersection));
    return json;
}

VizGanttTask VizGanttTask::fromJson(const QJsonValue& json)
{
    const JsonObjectReader r(json);
    VizGanttTask t;
    t.name = r.string("name"_L1);
    // Start and end are taken as text, and dependencies as a plain list of strings; nothing here
    // interprets them or compares them with other tasks.
    t.start = r.string("start"_L1);
    t.end = r.string("end"_L1);
    t.dependencies = viz_payloads_detail::optionalStringList(r, "dependencies"_L1);
    t.colorHex = r.optionalString("colorHex"_L1);
    return t;
}

QJsonObject VizGanttTask::toJson() const
{
    QJsonObject json{{"name"_L1, name}, {"start"_L1, start}, {"end"_L1, end}};
    if (dependencies)
        json.insert("dependencies"_L1, QJsonArray::fromStringList(*dependencies));
    viz_payloads_detail::putOptional(json, "colorHex"_L1, colorHex);
    return json;
}

VizGanttData VizGanttData::fromJson(const QJsonValue& json)
{
    const JsonObjectReader r(json);
    VizGanttData d;
    d.title = r.string("title"_L1);
    // This bounds the decoding work; ganttView makes its own count check before the layout.
    const QJsonArray tasks = viz_payloads_detail::checkedArray(r, "tasks"_L1, VizLimits::maxPoints, u"tasks"_s);
    d.tasks = decodingUnder(u"tasks"_s, [&] { return decodeJsonList<VizGanttTask>(tasks); });
    return d;
}

QJsonObject VizGanttData::toJson() const
{
    return QJsonObject{{"title"_L1, title}, {"tasks"_L1, viz_payloads_detail::jsonArrayOf(tasks)}};
}

// MARK: Decoding

QJsonValue parseVizPayload(const QByteArray& bytes)
{
    using Kind = VizDecodingError::Kind;
    // The cheapest check comes first: the size needs no scan, the nesting check reads the bytes
    // once, and only text that passes both is parsed.
    if (bytes.size() > VizLimits::maxPayloadBytes) {
        throw VizDecodingError(Kind::limitExceeded, QString(),
                               u"the payload is %1 bytes; at most %2 are accepted"_s.arg(bytes.size())
                                   .arg(VizLimits::maxPayloadBytes));
    }
    if (viz_payloads_detail::nestsDeeperThan(bytes, VizLimits::maxNestingDepth)) {
        throw VizDecodingError(Kind::limitExceeded, QString(),
                               u"the payload nests arrays and objects deeper than %1 levels"_s.arg(
                                   VizLimits::maxNestingDepth));
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    // An array root is let through as well and left for the record's fromJson to deal with.
    if (parseError.error == QJsonParseError::NoError)
        return document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());

    // A bare value at the root is JSON, just not a payload.
    const QJsonDocument wrapped = QJsonDocument::fromJson('[' + bytes + ']');
    // Wrapped in brackets, 42 becomes an array of one element and gives "Expected an object but
    // found the number 42". Text such as "1,2" makes two elements and falls through to the syntax
    // error.
    if (!bytes.trimmed().isEmpty() && wrapped.isArray() && wrapped.array().size() == 1) {
        const QJsonValue root = wrapped.array().at(0);
        if (root.isNull())
            throw VizDecodingError(Kind::valueNotFound, QString(), u"Expected a payload object but found null."_s);
        throw VizDecodingError(Kind::typeMismatch, QString(),
                               u"Expected an object but found "_s + viz_payloads_detail::vizJsonTypeName(root));
    }
    if (bytes.trimmed().isEmpty())
        throw VizDecodingError(Kind::dataCorrupted, QString(), u"The given data was not valid JSON: it is empty."_s);
    // The offset comes from the first parse, so it counts in the caller's bytes and not in the
    // wrapped text.
    throw VizDecodingError(Kind::dataCorrupted, QString(),
                           u"The given data was not valid JSON: %1 at offset %2."_s.arg(parseError.errorString())
                               .arg(parseError.offset));
}

template <class T>
T decodeVizPayload(const QByteArray& bytes)
{
    // Stays outside the try block: its errors are VizDecodingError already and need no conversion.
    const QJsonValue root = parseVizPayload(bytes);
    try {
        // Runs before the record is read, so a number too large to draw is reported ahead of a
        // missing or mistyped field.
        viz_payloads_detail::checkDrawableNumbers(root, QString());
        return T::fromJson(root);
    } catch (const JsonDecodeError& error) {
        throw viz_payloads_detail::toVizError(error, root);
    }
}

// The template's body is in this source file, so every record type decoded elsewhere needs its
// instantiation here; without it the program does not link.
template VizChartData decodeVizPayload<VizChartData>(const QByteArray&);
template VizScatterData decodeVizPayload<VizScatterData>(const QByteArray&);
template VizHistogramData decodeVizPayload<VizHistogramData>(const QByteArray&);
template VizHeatmapData decodeVizPayload<VizHeatmapData>(const QByteArray&);
template TreePayload decodeVizPayload<TreePayload>(const QByteArray&);
template VizGraphData decodeVizPayload<VizGraphData>(const QByteArray&);
template VizTimelineData decodeVizPayload<VizTimelineData>(const QByteArray&);
template VizVennData decodeVizPayload<VizVennData>(const QByteArray&);
template VizGanttData decodeVizPayload<VizGanttData>(const QByteArray&);
