/*
 * Paints one animated figure per agent state, with each figure computed from the state, the time
 * and the side of a square alone, so no animation state is carried between frames. The item keeps
 * the current state and time, and a change of either asks for a repaint, which centres the square
 * and picks the drawing function. When paced, a single-shot timer drives the time from the wall
 * clock: each tick numbers the current frame, moves the time only if that number changed, and
 * waits until the next frame is due. Frame numbering and delay must use the same boundaries, which
 * for the idle figure follow its breath instead of a fixed rate.
 */
#include "app/GoldenCircleItem.h"

#include "core/Color.h"
#include "core/EnumNames.h"

#include <QDateTime>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// The size is spelled out, so a new state needs a larger count and a row here, and a case in
// paintFigure, without which nothing is drawn.
constexpr std::array<EnumName<AgentAnimationState>, 12> kAgentAnimationStateNames{{
    {AgentAnimationState::idle, "idle"},
    {AgentAnimationState::thinking, "thinking"},
    {AgentAnimationState::writing, "writing"},
    {AgentAnimationState::searching, "searching"},
    {AgentAnimationState::found, "found"},
    {AgentAnimationState::reading, "reading"},
    {AgentAnimationState::working, "working"},
    {AgentAnimationState::done, "done"},
    {AgentAnimationState::error, "error"},
    {AgentAnimationState::waitingApproval, "waitingApproval"},
    {AgentAnimationState::recording, "recording"},
    {AgentAnimationState::transcribing, "transcribing"},
}};

constexpr double kOrbPi = std::numbers::pi;
// 1 January 2001 00:00 UTC in Unix seconds.
constexpr double kOrbReferenceEpoch = 978307200.0;

// Replaces the colour's alpha instead of multiplying it; the clamp keeps a computed opacity within
// what QColor accepts.
QColor orbTint(QColor colour, double opacity)
{
    colour.setAlphaF(float(std::clamp(opacity, 0.0, 1.0)));
    return colour;
}

// The figures' colours and drawing primitives over one painter.
struct OrbFigure {
    QPainter& p;
    // Centre, base radius and a smaller unit of 0.4 r. paintFigure fills them by position, so
    // their order matters: a side of 100 gives a centre of 50, r = 42.5 and u = 17.
    double cx, cy, r, u;
    QColor gold = Color::initHex(u"#C89B3C");
    QColor darkGold = Color::initHex(u"#8B6914");
    QColor errorRed = Color::initHex(u"#CC4444");
    QColor recordingRed = Color::initHex(u"#E04848");
    QColor deepRed = Color::initHex(u"#8B1A1A");
    QColor white = Qt::white;

    void circle(double x, double y, double radius, const QColor& colour)
    {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(QPointF(x, y), radius, radius);
    }
    void ellipse(double x, double y, double rx, double ry, const QColor& colour)
    {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(QPointF(x, y), rx, ry);
    }
    // A dot whose bounding square's top-left corner is at (x, y).
    void dotAt(double x, double y, double diameter, const QColor& colour)
    {
        if (diameter <= 0)
            return;
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(QRectF(x, y, diameter, diameter));
    }
    QPen pen(const QColor& colour, double width, Qt::PenCapStyle cap = Qt::FlatCap,
             Qt::PenJoinStyle join = Qt::MiterJoin) const
    {
        QPen stroke(colour, width, Qt::SolidLine, cap, join);
        // Applies to miter joins only. Qt's own default is 2, which would cut off sharp corners
        // sooner.
        stroke.setMiterLimit(10);
        return stroke;
    }
    void stroke(const QPainterPath& path, const QPen& stroke)
    {
        p.setPen(stroke);
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
    }
    // An arc of `radius` around the centre from `from` radians through `span`
    // radians, angles growing clockwise on screen as y points down.
    void arc(double radius, double from, double span, const QPen& stroke)
    {
        QPainterPath path;
        // The arc is a chain of 32 chords; a span of 1.2π (216 degrees) gives 6.75 degrees per
        // chord, too little to show as corners at this size.
        const int steps = 32;
        for (int i = 0; i <= steps; ++i) {
            const double a = from + span * i / steps;
            const QPointF point(cx + radius * std::cos(a), cy + radius * std::sin(a));
            if (i == 0)
                path.moveTo(point);
            else
                path.lineTo(point);
        }
        this->stroke(path, stroke);
    }
    void glyph(const QString& text, double pointSize, int weight, double x, double y, const QColor& colour)
    {
        QFont font = p.font();
        // The size is in painter units despite the parameter's name, hence pixels and not points.
        // QFont rejects a pixel size of 0 or less, so tiny figures stop at 1.
        font.setPixelSize(std::max(1, int(std::lround(pointSize))));
        font.setWeight(QFont::Weight(weight));
        p.setFont(font);
        p.setPen(colour);
        const QRectF box(x - pointSize, y - pointSize, 2 * pointSize, 2 * pointSize);
        p.drawText(box, Qt::AlignCenter, text);
    }
    void roundedRect(const QRectF& rect, double radius, const QColor& colour)
    {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawRoundedRect(rect, radius, radius);
    }
};

void drawOrbIdle(OrbFigure& f, double t)
{
    // One breath lasts π seconds and moves the radius between 0.94 r and 1.06 r. breathPhases,
    // pacedFrame and nextFrameDelay assume this sin 2t; a different speed here must be carried
    // over to them.
    const double s = std::sin(2 * t);
    const double radius = (1 + 0.06 * s) * f.r;
    f.circle(f.cx, f.cy, radius, f.gold);
    f.circle(f.cx, f.cy, radius + 0.2 * f.r, orbTint(f.gold, 0.15 + 0.1 * s));
}

void drawOrbThinking(OrbFigure& f, double t)
{
    // Width grows by as much as height shrinks, so the blob seems to be squeezed and not to change
    // size.
    const double q = 0.12 * std::sin(4 * t);
    f.ellipse(f.cx + 0.04 * f.r * std::sin(6 * t), f.cy, (1 + q) * f.r, (1 - q) * f.r, f.gold);
    for (int k = 0; k < 3; ++k) {
        const double a = 3 * t + k * 2 * kOrbPi / 3;
        f.circle(f.cx + 1.3 * f.r * std::cos(a), f.cy + 1.3 * f.r * std::sin(a), 0.075 * f.r,
                 orbTint(f.gold, 0.5));
    }
}

void drawOrbWriting(OrbFigure& f, double t)
{
    const double w = 1.5 * f.r;
    const double h = 1.8 * f.r;
    const QRectF page(f.cx - w / 2, f.cy - h / 2, w, h);
    f.roundedRect(page, 0.2 * f.r, f.gold);
    const double x0 = page.left() + 0.15 * w;
    const double length = w - 2 * 0.15 * w;
    const double y0 = page.top() + 0.2 * h;
    const double spacing = 0.15 * h;
    const QPen line = f.pen(f.darkGold, std::max(0.06 * f.r, 1.0));
    for (int i = 0; i < 4; ++i) {
        // The phase runs from 0 to 2 each second: a line grows during the first half and stays
        // whole during the second. Each line is 0.3 ahead of the one above, so at t = 0 the second
        // line is 30 percent drawn and the fourth 90 percent. A phase of 0 draws nothing.
        const double phase = std::fmod(2 * t + 0.3 * i, 2.0);
        const double drawn = phase > 1 ? length : length * phase;
        if (drawn <= 0)
            continue;
        const double lineY = y0 + spacing * i;
        QPainterPath path(QPointF(x0, lineY));
        // The nine points span 3π, one and a half waves, and the 5t term makes the wave travel.
        for (int k = 0; k <= 8; ++k)
            path.lineTo(x0 + drawn * k / 8, lineY + 0.04 * f.r * std::sin(5 * t + k * 3 * kOrbPi / 8));
        f.stroke(path, line);
    }
    // Runs from 0 to 8 each second, two passes over the four lines. The whole part picks the line
    // and the fraction the place along it: t = 0.65 gives 5.2, the second line at 20 percent.
    const double pen = std::fmod(2 * t, 2.0) * 4;
    const double penX = x0 + length * std::fmod(pen, 1.0);
    const double penY = y0 + spacing * std::fmod(std::floor(pen), 4.0);
    f.circle(penX, penY, 0.06 * f.r, f.darkGold);
}

void drawOrbSearching(OrbFigure& f, double t)
{
    f.circle(f.cx, f.cy, f.r, f.gold);
    // Unequal rates across and down make the glyph wander instead of circling.
    f.glyph(u"?"_s, 0.9 * f.r, QFont::Bold, f.cx + 0.2 * f.r * std::cos(5 * t), f.cy + 0.2 * f.r * std::sin(3.5 * t),
            f.darkGold);
    f.arc(1.15 * f.r, 3 * t, 0.6 * kOrbPi, f.pen(orbTint(f.gold, 0.5), std::max(0.08 * f.r, 1.0)));
}

void drawOrbFound(OrbFigure& f, double t)
{
    f.circle(f.cx, f.cy, (1 + 0.1 * std::sin(6 * t)) * f.r, f.gold);
    f.glyph(u"!"_s, f.r, QFont::Black, f.cx, f.cy, f.darkGold);
    // A burst lasts 0.75 seconds, as a runs from 0 to 1.5. Halfway, at a = 0.75, the dots are at
    // 1.575 r with half their size and opacity; they reach zero just as the burst starts over,
    // which hides the jump back.
    const double a = std::fmod(2 * t, 1.5);
    const double fade = std::max(1 - a / 1.5, 0.0);
    for (int k = 0; k < 6; ++k) {
        const double angle = 2 * t + k * kOrbPi / 3;
        const double distance = (1.2 + 0.5 * a) * f.r;
        f.circle(f.cx + distance * std::cos(angle), f.cy + distance * std::sin(angle), 0.06 * f.r * fade,
                 orbTint(f.gold, 0.8 * fade));
    }
}

void drawOrbReading(OrbFigure& f, double t)
{
    // A quadratic curve rises only halfway to its control point, so the lids peak at 0.5 r
    // although the control points lie a full r away.
    QPainterPath eye(QPointF(f.cx - 0.9 * f.r, f.cy));
    eye.quadTo(QPointF(f.cx, f.cy - f.r), QPointF(f.cx + 0.9 * f.r, f.cy));
    eye.quadTo(QPointF(f.cx, f.cy + f.r), QPointF(f.cx - 0.9 * f.r, f.cy));
    f.p.setPen(Qt::NoPen);
    f.p.setBrush(f.gold);
    f.p.drawPath(eye);
    const double px = f.cx + 0.35 * f.r * std::sin(3 * t);
    f.circle(px, f.cy, f.u / 2, f.darkGold);
    f.dotAt(px - 0.15 * f.u, f.cy - 0.25 * f.u, 0.3 * f.u, orbTint(f.white, 0.6));
}

void drawOrbWorking(OrbFigure& f, double t)
{
    for (int k = 0; k < 5; ++k) {
        // The phase offset keeps the five blobs apart on a shared path. Their radius stays between
        // 0.15 r and 0.45 r and their opacity between 0.2 and 0.8, so none vanishes.
        const double phi = 1.3 * k;
        f.circle(f.cx + 0.5 * f.r * std::cos(4 * t + phi), f.cy + 0.5 * f.r * std::sin(5 * t + 1.2 * phi),
                 (0.3 + 0.15 * std::sin(3 * t + phi)) * f.r, orbTint(f.gold, 0.5 + 0.3 * std::sin(2 * t + phi)));
    }
    f.circle(f.cx, f.cy, 0.35 * f.r, f.gold);
}

void drawOrbDone(OrbFigure& f, double t)
{
    f.circle(f.cx, f.cy, (1 + 0.08 * std::sin(3 * t)) * f.r, f.gold);
    const double m = 0.55 * f.r;
    QPainterPath tick(QPointF(f.cx - 0.5 * m, f.cy));
    tick.lineTo(f.cx - 0.1 * m, f.cy + 0.4 * m);
    tick.lineTo(f.cx + 0.5 * m, f.cy - 0.35 * m);
    f.stroke(tick, f.pen(f.darkGold, std::max(0.12 * f.r, 1.5), Qt::RoundCap, Qt::RoundJoin));
    for (int k = 0; k < 8; ++k) {
        const double angle = k * kOrbPi / 4;
        const double distance = (1.3 + 0.2 * std::sin(4 * t + k)) * f.r;
        // The sum falls as low as -0.1; cut at 0, it leaves each spark dark for part of its cycle,
        // and the 0.8 k offset makes them twinkle in turn.
        f.circle(f.cx + distance * std::cos(angle), f.cy + distance * std::sin(angle), 0.04 * f.r,
                 orbTint(f.gold, std::max(0.3 + 0.4 * std::sin(3 * t + 0.8 * k), 0.0)));
    }
}

void drawOrbError(OrbFigure& f, double t)
{
    // The shake fades out over the first second of every two: full swing at 0, half at 0.5 s,
    // still from 1 s until the cycle restarts.
    const double x = f.cx + 0.15 * f.r * std::sin(20 * t) * std::max(1 - std::fmod(t, 2.0), 0.0);
    f.circle(x, f.cy, f.r, f.errorRed);
    QPainterPath cross(QPointF(x - f.u, f.cy - f.u));
    cross.lineTo(x + f.u, f.cy + f.u);
    cross.moveTo(x + f.u, f.cy - f.u);
    cross.lineTo(x - f.u, f.cy + f.u);
    f.stroke(cross, f.pen(f.white, std::max(0.1 * f.r, 1.5), Qt::RoundCap, Qt::MiterJoin));
}

void drawOrbWaitingApproval(OrbFigure& f, double t)
{
    f.p.setPen(f.pen(orbTint(f.gold, 0.4), std::max(0.06 * f.r, 1.0)));
    f.p.setBrush(Qt::NoBrush);
    f.p.drawEllipse(QPointF(f.cx, f.cy), f.r, f.r);
    f.circle(f.cx, f.cy, (0.7 + 0.3 * std::sin(2.5 * t)) * f.r, orbTint(f.gold, 0.8));
    const double barWidth = 0.12 * f.r;
    const double barHeight = 0.5 * f.r;
    const double top = f.cy - 0.25 * f.r;
    // The bars stand 0.15 r either side of the centre; the left one also subtracts its own width,
    // because a rectangle is placed by its left edge.
    f.roundedRect(QRectF(f.cx - 0.15 * f.r - barWidth, top, barWidth, barHeight), 0.06 * f.r, f.darkGold);
    f.roundedRect(QRectF(f.cx + 0.15 * f.r, top, barWidth, barHeight), 0.06 * f.r, f.darkGold);
}

void drawOrbRecording(OrbFigure& f, double t)
{
    for (int k = 0; k < 3; ++k) {
        // The cycle of 1.35 is three times the 0.45 offset, so the rings stay a third of a cycle
        // apart: at t = 0 their progress is 0, 1/3 and 2/3. Changing the ring count or the offset
        // means changing 1.35 too.
        const double progress = std::fmod(1.4 * t + 0.45 * k, 1.35) / 1.35;
        const double radius = (0.6 + 1.1 * progress) * f.r;
        f.p.setPen(f.pen(orbTint(f.recordingRed, std::max(1 - progress, 0.0) * 0.55), std::max(0.08 * f.r, 1.0)));
        f.p.setBrush(Qt::NoBrush);
        f.p.drawEllipse(QPointF(f.cx, f.cy), radius, radius);
    }
    const double core = 0.55 * f.r * (0.85 + 0.15 * std::sin(5 * t));
    f.circle(f.cx, f.cy, core, f.recordingRed);
    const double a = 0.55 * core;
    // dotAt takes a corner, so the spot's centre ends up 0.2 a right of and 0.1 a above the
    // middle.
    f.dotAt(f.cx - 0.3 * a, f.cy - 0.6 * a, a, orbTint(f.deepRed, 0.5));
}

void drawOrbTranscribing(OrbFigure& f, double t)
{
    f.circle(f.cx, f.cy, 0.85 * f.r, orbTint(f.gold, 0.18));
    for (int k = 0; k < 3; ++k) {
        const double angle = 4.5 * t + k * 2 * kOrbPi / 3;
        const double distance = (0.55 + 0.1 * std::sin(2 * t + k)) * f.r;
        f.circle(f.cx + distance * std::cos(angle), f.cy + distance * std::sin(angle), 0.18 * f.r, f.gold);
    }
    // Turns at the dots' own 4.5 radians per second, so arc and dots move as one.
    f.arc(0.85 * f.r, 4.5 * t, 1.2 * kOrbPi, f.pen(orbTint(f.darkGold, 0.5), std::max(0.06 * f.r, 1.0)));
}

// Where, in one turn of 2t (from 0 to 2π), the idle breath sin 2t crosses
// one of `steps` + 1 evenly spaced levels from -1 to 1, in order.
std::vector<double> breathPhases(int steps)
{
    std::vector<double> phases;
    for (int k = 0; k <= steps; ++k) {
        // Each level is crossed once rising and once falling, and a negative angle moves up by a
        // full turn. With 2 steps the levels -1, 0 and 1 give 0, π/2, π and 3π/2: twice as many
        // phases as steps. The clamp keeps rounding from pushing asin outside its domain.
        const double rising = std::asin(std::clamp(-1.0 + 2.0 * k / steps, -1.0, 1.0));
        for (double phase : {rising, kOrbPi - rising})
            phases.push_back(phase < 0 ? phase + 2 * kOrbPi : phase);
    }
    // Sorting brings duplicates side by side for std::unique and is what the callers' binary
    // search relies on.
    std::sort(phases.begin(), phases.end());
    // The top and the bottom of the breath are each reached once.
    phases.erase(std::unique(phases.begin(), phases.end(), [](double a, double b) { return b - a < 1e-9; }),
                 phases.end());
    return phases;
}

} // namespace

qint64 GoldenCircleItem::pacedFrame(AgentAnimationState state, double t, int framesPerSecond)
{
    // A rate of 0 or less counts as 1, which also avoids dividing by zero in the level and delay
    // calculations.
    const int frames = std::max(1, framesPerSecond);
    if (state != AgentAnimationState::idle)
        return qint64(std::floor(t * frames));
    // A new idle frame begins when the breath has moved by one level, not after a fixed time.
    // Frames come at about the requested rate in mid-breath and further apart near the top and
    // bottom, where the size hardly changes.
    const std::vector<double> phases = breathPhases(frames);
    const double turns = std::floor(2 * t / (2 * kOrbPi));
    const double within = 2 * t - turns * 2 * kOrbPi;
    // Whole turns times the phases per turn, plus the phases already passed in this one, so
    // numbers run on across turns. At 2 frames per second, t = 2 gives 2t = 4, past three of the
    // four phases: frame 3. At t = 3.5 one turn and one phase have passed: frame 5.
    return qint64(turns) * qint64(phases.size())
           + (std::upper_bound(phases.begin(), phases.end(), within) - phases.begin());
}

double GoldenCircleItem::nextFrameDelay(AgentAnimationState state, double t, int framesPerSecond)
{
    const int frames = std::max(1, framesPerSecond);
    // The time left to the next multiple of the frame length: t = 1.26 at 10 frames per second is
    // in frame 12, which ends at 1.3, so 0.04 seconds.
    if (state != AgentAnimationState::idle)
        return (std::floor(t * frames) + 1) / frames - t;
    const std::vector<double> phases = breathPhases(frames);
    const double within = 2 * t - std::floor(2 * t / (2 * kOrbPi)) * 2 * kOrbPi;
    const auto next = std::upper_bound(phases.begin(), phases.end(), within);
    // After the last phase of a turn the next one is the first phase of the following turn.
    const double phase = next != phases.end() ? *next : phases.front() + 2 * kOrbPi;
    // Phases are measured in 2t, so the distance is halved to get seconds.
    return (phase - within) / 2;
}

TOVIMBLE_ENUM_NAME_FUNCTIONS(AgentAnimationState, kAgentAnimationStateNames, agentAnimationStateFromString,
                             allAgentAnimationStates)

GoldenCircleItem::GoldenCircleItem(QQuickItem* parent) : QQuickPaintedItem(parent), m_time(now())
{
    setAntialiasing(true);
    // Each wait has its own length, so paceTick starts the timer anew every time.
    m_pace.setSingleShot(true);
    // Qt's default coarse timers may be off by 5 percent of the interval, which would show as
    // uneven motion.
    m_pace.setTimerType(Qt::PreciseTimer);
    connect(&m_pace, &QTimer::timeout, this, &GoldenCircleItem::paceTick);
}

double GoldenCircleItem::now()
{
    // Wall-clock time, so paced items in the same state move in step however long each has
    // existed.
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - kOrbReferenceEpoch;
}

void GoldenCircleItem::setStateName(const QString& name)
{
    // An unknown name shows the idle figure.
    const AgentAnimationState state = agentAnimationStateFromString(name).value_or(AgentAnimationState::idle);
    if (state == m_state)
        return;
    m_state = state;
    emit stateChanged();
    update();
    // The pending wait was worked out for the old state, and idle frames are numbered differently
    // from the others.
    if (m_paced)
        restartPace();
}

void GoldenCircleItem::setTime(double seconds)
{
    if (seconds == m_time)
        return;
    m_time = seconds;
    emit timeChanged();
    update();
}

void GoldenCircleItem::setPaced(bool paced)
{
    if (paced == m_paced)
        return;
    m_paced = paced;
    if (paced)
        restartPace();
    else
        m_pace.stop();
    // Stopping leaves m_time alone, so the figure freezes where it was until setTime or a new
    // start.
    emit pacedChanged();
}

void GoldenCircleItem::setFramesPerSecond(int frames)
{
    if (frames == m_framesPerSecond)
        return;
    // Stored as given; the lower limit of 1 is applied where frames are computed.
    m_framesPerSecond = frames;
    if (m_paced)
        restartPace();
    emit framesPerSecondChanged();
}

void GoldenCircleItem::restartPace()
{
    // Frame numbers are not negative for present-day clock times, so -1 matches none and the tick
    // that follows sets the time at once.
    m_pacedFrame = -1;
    paceTick();
}

void GoldenCircleItem::paceTick()
{
    const double t = now();
    const qint64 frame = pacedFrame(m_state, t, m_framesPerSecond);
    // Tests for a different frame and not a later one, so the figure also follows a clock that is
    // set back.
    if (frame != m_pacedFrame) {
        m_pacedFrame = frame;
        setTime(t);
    }
    // A millisecond past the next frame's instant; a timer that fires early
    // finds the same frame and only waits again.
    m_pace.start(int(std::ceil(nextFrameDelay(m_state, t, m_framesPerSecond) * 1000)) + 1);
}

void GoldenCircleItem::paint(QPainter* painter)
{
    const double side = std::min(width(), height());
    painter->save();
    // Centres the square along the longer dimension of the item.
    painter->translate((width() - side) / 2, (height() - side) / 2);
    paintFigure(*painter, m_state, side, m_time);
    painter->restore();
}

void GoldenCircleItem::paintFigure(QPainter& painter, AgentAnimationState state, double side, double t)
{
    painter.setRenderHint(QPainter::Antialiasing);
    const double r = side / 2 * 0.85;
    OrbFigure figure{painter, side / 2, side / 2, r, 0.4 * r};
    switch (state) {
    case AgentAnimationState::idle: drawOrbIdle(figure, t); break;
    case AgentAnimationState::thinking: drawOrbThinking(figure, t); break;
    case AgentAnimationState::writing: drawOrbWriting(figure, t); break;
    case AgentAnimationState::searching: drawOrbSearching(figure, t); break;
    case AgentAnimationState::found: drawOrbFound(figure, t); break;
    case AgentAnimationState::reading: drawOrbReading(figure, t); break;
    case AgentAnimationState::working: drawOrbWorking(figure, t); break;
    case AgentAnimationState::done: drawOrbDone(figure, t); break;
    case AgentAnimationState::error: drawOrbError(figure, t); break;
    case AgentAnimationState::waitingApproval: drawOrbWaitingApproval(figure, t); break;
    case AgentAnimationState::recording: drawOrbRecording(figure, t); break;
    case AgentAnimationState::transcribing: drawOrbTranscribing(figure, t); break;
    }
}
