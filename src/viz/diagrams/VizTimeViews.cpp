/*
 * Paints three kinds of diagram with QPainter: a timeline of dated events, a Gantt chart and a
 * Venn diagram of up to three sets. Each view takes its data in the constructor and draws it in
 * paintDrawing, placing things within the area that canvas() returns. The timeline sorts its
 * events up front and spaces them by their position in that order. The Gantt view turns dates into
 * seconds once, keeps the resulting rectangles and looks them up by task name when it paints,
 * while the Venn view works out its circles anew at each paint.
 */
#include "viz/diagrams/VizDiagramViews.h"

#include "viz/VizPalette.h"

#include <QDate>
#include <QDateTime>
#include <QPainter>

#include <algorithm>

using namespace VizDiagramCard;

namespace viz_time_views_detail {

constexpr double kCardMaxWidth = 140;
constexpr double kCardInset = 6;
constexpr double kStemHeight = 12;
constexpr double kDotSize = 10;
constexpr double kGap = 4;
constexpr double kRowPitch = 24;

// Reads a yyyy-MM-dd date as the first moment of that day in local time. Text in another form, or
// a day that does not exist such as 2023-02-30, gives none, and computeLayout then leaves the task
// out.
std::optional<qint64> localSeconds(const QString& text)
{
    const QDate date = QDate::fromString(text, QStringLiteral("yyyy-MM-dd"));
    if (!date.isValid())
        return std::nullopt;
    return date.startOfDay().toSecsSinceEpoch();
}

// Converts in local time as localSeconds does, so a value from there comes back as the date it was
// read from.
QString dateText(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds).date().toString(QStringLiteral("yyyy-MM-dd"));
}

} // namespace viz_time_views_detail

// MARK: Timeline

VizTimelineView::VizTimelineView(QString title, QList<VizTimelineEvent> events, QSizeF frame)
    : VizDiagramView(std::move(title), frame), m_events(std::move(events))
{
    // Dates are compared as they are written, which for yyyy-MM-dd is also their order in time.
    // The sort is stable, so events of the same date keep the order they came in.
    std::stable_sort(m_events.begin(), m_events.end(),
                     [](const VizTimelineEvent& a, const VizTimelineEvent& b) { return a.date < b.date; });
}

// Spaces events evenly, whatever time lies between them, and keeps 40 points free at either end.
// On a canvas 480 wide five events stand 100 apart, so index 2 lands at x = 240. A lone event gets
// step 0 and sits at x = 40, which also avoids dividing by n - 1 = 0.
QPointF VizTimelineView::axisPoint(qsizetype index) const
{
    const QSizeF size = canvas();
    const qsizetype n = m_events.size();
    const double step = n >= 2 ? (size.width() - 80) / double(n - 1) : 0;
    return {40 + double(index) * step, size.height() / 2};
}

void VizTimelineView::paintDrawing(QPainter& painter, VizText& text) const
{
    namespace d = viz_time_views_detail;
    const QSizeF size = canvas();
    painter.save();
    painter.setPen(QPen(gray(), 2));
    painter.drawLine(QPointF(40, size.height() / 2), QPointF(size.width() - 40, size.height() / 2));
    painter.restore();

    const double textWidth = d::kCardMaxWidth - 2 * d::kCardInset;
    const QColor white = Qt::white;
    const VizText::Style titleStyle{11, VizText::Weight::bold, white};
    const VizText::Style dateStyle{9, VizText::Weight::regular, withOpacity(white, 0.8)};
    const VizText::Style descriptionStyle{9, VizText::Weight::regular, withOpacity(white, 0.85)};
    for (qsizetype i = 0; i < m_events.size(); ++i) {
        const VizTimelineEvent& event = m_events.at(i);
        const QPointF point = axisPoint(i);
        const bool above = i % 2 == 0;

        // The dot sits on the axis; stem and card stand above it for even
        // positions, below it for odd ones.
        painter.save();
        painter.setPen(Qt::NoPen);
        // The remainder keeps the index within 0 to 9, so event 10 takes the dot colour of event 0
        // again.
        painter.setBrush(VizPalette::categorical().at(i % 10));
        painter.drawEllipse(point, d::kDotSize / 2, d::kDotSize / 2);
        // This is the upper end of the stem on both sides, since y grows downwards. With the axis
        // at y = 200 it is 200 - 5 - 4 - 12 = 179 above and 200 + 5 + 4 = 209 below; the card then
        // ends at 175 or begins at 225.
        const double stemTop = above ? point.y() - d::kDotSize / 2 - d::kGap - d::kStemHeight
                                     : point.y() + d::kDotSize / 2 + d::kGap;
        painter.fillRect(QRectF(point.x() - 0.5, stemTop, 1, d::kStemHeight), gray());
        painter.restore();

        TextBlock block;
        block.centred = false;
        block.add({text.elided(event.title, textWidth, titleStyle)}, titleStyle);
        block.add(text.wrapped(event.date, textWidth, 0, dateStyle), dateStyle);
        if (event.description && !event.description->isEmpty())
            block.add(text.wrapped(*event.description, textWidth, 2, descriptionStyle), descriptionStyle);
        const QSizeF textSize = block.size(text);
        // The text counts for at most 128 points, so a card is at most 140 wide; shorter text gets
        // a narrower card.
        const QSizeF cardSize(std::min(textSize.width(), textWidth) + 2 * d::kCardInset,
                              textSize.height() + 2 * d::kCardInset);
        const double top = above ? stemTop - d::kGap - cardSize.height() : stemTop + d::kStemHeight + d::kGap;
        // Kept inside the drawing: the first and last cards would
        // otherwise hang over its sides.
        const double left = std::clamp(point.x() - cardSize.width() / 2, 0.0,
                                       std::max(size.width() - cardSize.width(), 0.0));
        const QRectF card(QPointF(left, top), cardSize);
        painter.fillPath(roundedRect(card, 5), VizPalette::color(event.colorHex, i));
        block.draw(painter, text, card.adjusted(d::kCardInset, d::kCardInset, -d::kCardInset, -d::kCardInset));
    }
}

// MARK: Gantt

VizGanttView::VizGanttView(QString title, VizGanttData data, QSizeF frame)
    : VizDiagramView(std::move(title), frame), m_data(std::move(data))
{
    // Reads m_data because the parameter has been moved from by now. The bars fit the canvas as it
    // is here; painting does not compute them again.
    m_layout = computeLayout(m_data.tasks, canvas().width(), canvas().height());
}

// Maps time to x and the order of the readable tasks to rows. With width 560 the plot is 400
// points wide, so in a ten-day span a task that starts two days in and lasts five gets x = 140 +
// 80 = 220 and a width of 200. Tasks without two valid dates take up no row.
VizGanttView::Layout VizGanttView::computeLayout(const QList<VizGanttTask>& tasks, double width, double height)
{
    namespace d = viz_time_views_detail;
    struct Read {
        const VizGanttTask* task;
        qint64 start;
        qint64 end;
    };
    QList<Read> read;
    for (const VizGanttTask& task : tasks) {
        const auto start = d::localSeconds(task.start);
        const auto end = d::localSeconds(task.end);
        if (start && end)
            read.append({&task, *start, *end});
    }
    Layout layout;
    if (read.isEmpty())
        return layout;
    qint64 earliest = read.first().start;
    qint64 latest = read.first().end;
    for (const Read& r : read) {
        earliest = std::min(earliest, r.start);
        latest = std::max(latest, r.end);
    }
    // With no time between the two ends, as for a single task that starts and ends on one day, the
    // layout stays empty and no task is drawn. Going on would divide by a total of 0.
    if (latest <= earliest)
        return layout;

    const double total = double(latest - earliest);
    // Leaves 140 points on the left for the names and 20 on the right. paintDrawing repeats these
    // margins for the axis and the dates, so they have to change together.
    const double plot = width - 160;
    // Rows closer than 24 points only when they would run into the axis.
    const double pitch = std::min(d::kRowPitch, (height - 60) / double(read.size()));
    for (qsizetype i = 0; i < read.size(); ++i) {
        const Read& r = read.at(i);
        layout.bars.insert(r.task->name, QRectF(140 + plot * double(r.start - earliest) / total,
                                                20 + pitch * double(i),
                                                std::max(plot * double(r.end - r.start) / total, 4.0), pitch * 0.7));
    }
    layout.timeline = {d::dateText(earliest), d::dateText(latest), total};
    return layout;
}

void VizGanttView::paintDrawing(QPainter& painter, VizText& text) const
{
    const QSizeF size = canvas();
    painter.save();
    painter.setPen(QPen(gray(), 1));
    painter.drawLine(QPointF(140, size.height() - 30), QPointF(size.width() - 20, size.height() - 30));
    painter.restore();

    const VizText::Style dateStyle{9, VizText::Weight::regular, gray()};
    const QRectF dates(140, size.height() - 15 - text.lineHeight(dateStyle) / 2, size.width() - 160,
                       text.lineHeight(dateStyle));
    text.draw(painter, m_layout.timeline.start, dates, Qt::AlignLeft | Qt::AlignTop, dateStyle);
    text.draw(painter, m_layout.timeline.end, dates, Qt::AlignRight | Qt::AlignTop, dateStyle);

    // k also counts tasks that have no bar, so it can run ahead of the row: when the second of
    // three tasks has no valid dates, the third is in row 1 but has k = 2.
    for (qsizetype k = 0; k < m_data.tasks.size(); ++k) {
        const VizGanttTask& task = m_data.tasks.at(k);
        const auto bar = m_layout.bars.constFind(task.name);
        if (bar == m_layout.bars.constEnd())
            continue;
        // Names shrink with rows that had to move closer together.
        const VizText::Style nameStyle{std::min(11.0, bar->height() / 0.7 * 0.46), VizText::Weight::regular,
                                       Qt::black};
        const double nameHeight = text.lineHeight(nameStyle);
        text.draw(painter, text.elided(task.name, 120, nameStyle),
                  QRectF(10, bar->center().y() - nameHeight / 2, 120, nameHeight), Qt::AlignRight | Qt::AlignTop,
                  nameStyle);
        painter.fillPath(roundedRect(*bar, std::min(4.0, bar->height() / 2)), VizPalette::color(task.colorHex, k));
    }
}

// MARK: Venn

VizVennView::VizVennView(QString title, VizVennData data, QSizeF frame)
    : VizDiagramView(std::move(title), frame), m_data(std::move(data))
{
}

// Three centres form a nearly equilateral triangle with one corner on top: the lower two are 2
// offsets apart, and each is about 2.01 offsets from the upper one, since 0.87 is close to the
// sine of 60 degrees.
QList<QPointF> VizVennView::circleCentres(qsizetype count, QPointF centre, double offset)
{
    const double cx = centre.x();
    const double cy = centre.y();
    switch (count) {
    case 1:
        return {centre};
    case 2:
        return {{cx - offset, cy}, {cx + offset, cy}};
    default:
        return {{cx - offset, cy + 0.87 * offset}, {cx + offset, cy + 0.87 * offset}, {cx, cy - 0.87 * offset}};
    }
}

double VizVennView::radius() const
{
    // Sized so that three circles fit the shorter side. For a side of 320 the radius is 100 and
    // the offset in centres() 55, which makes the group 310 wide and about 296 high.
    return std::min(canvas().width(), canvas().height()) / 3.2;
}

QList<QPointF> VizVennView::centres() const
{
    const QSizeF size = canvas();
    return circleCentres(std::min<qsizetype>(m_data.sets.size(), 3), QPointF(size.width() / 2, size.height() / 2),
                         0.55 * radius());
}

void VizVennView::paintDrawing(QPainter& painter, VizText& text) const
{
    const double r = radius();
    const QList<QPointF> circles = centres();
    painter.save();
    for (qsizetype k = 0; k < circles.size(); ++k) {
        const QColor color = VizPalette::categorical().at(k % 10);
        painter.setPen(Qt::NoPen);
        // The translucent fill lets the colours mix where circles overlap; the outline follows in
        // full colour, so each edge can still be traced through the overlap.
        painter.setBrush(withOpacity(color, 0.35));
        painter.drawEllipse(circles.at(k), r, r);
        painter.setPen(QPen(color, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(circles.at(k), r, r);
    }
    painter.restore();

    constexpr double labelWidth = 140;
    const VizText::Style labelStyle{13, VizText::Weight::bold, Qt::black};
    const VizText::Style itemStyle{9, VizText::Weight::regular, withOpacity(Qt::black, 0.7)};
    const qsizetype shown = std::min<qsizetype>(m_data.sets.size(), 3);
    for (qsizetype k = 0; k < shown; ++k) {
        const VizVennRegion& set = m_data.sets.at(k);
        TextBlock block;
        block.add(text.wrapped(set.label, labelWidth, 2, labelStyle), labelStyle);
        const QString items = set.items.mid(0, 4).join(QStringLiteral(", "));
        QStringList itemLines = text.wrapped(items, labelWidth, 3, itemStyle);
        if (itemLines.isEmpty())
            itemLines.append(QString());
        block.add(itemLines, itemStyle);
        const QSizeF size = block.size(text);
        // Lifts the text above the middle of the circle, by 60 points for a radius of 100.
        const QPointF centre = circles.at(k) - QPointF(0, 0.6 * r);
        block.draw(painter, text,
                   QRectF(centre.x() - labelWidth / 2, centre.y() - size.height() / 2, labelWidth, size.height()));
    }

    // Drawn last so that the tag lies on top of circles and labels. The middle of the canvas is
    // inside every circle of a group of two or three, as its distance from each centre is below
    // one radius.
    if (m_data.intersection && !m_data.intersection->isEmpty()) {
        const VizText::Style tagStyle{10, VizText::Weight::bold, Qt::black};
        const QString shared =
            text.elided(m_data.intersection->mid(0, 3).join(QStringLiteral(", ")), canvas().width() - 40, tagStyle);
        const double width = text.width(shared, tagStyle) + 8;
        const double height = text.lineHeight(tagStyle) + 8;
        const QRectF tag(canvas().width() / 2 - width / 2, canvas().height() / 2 - height / 2, width, height);
        painter.fillPath(roundedRect(tag, 4), withOpacity(Qt::white, 0.8));
        text.draw(painter, shared, tag, Qt::AlignCenter, tagStyle);
    }
}
