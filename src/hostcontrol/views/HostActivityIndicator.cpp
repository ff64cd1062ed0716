/*
 * Shows the person which window is being acted on. The service's activity signal reaches update(),
 * which puts a breathing gold border around the window or, on Wayland, keeps the window so that
 * inAppText can describe it. While the border is up, a timer calls follow() to move it along with
 * the window. An update without a usable window starts a short delay that ends in hideNow(), which
 * clears both forms. start() must come first, as it creates the border window that update()
 * requires.
 */
#include "hostcontrol/views/HostActivityIndicator.h"

#include "hostcontrol/HostControlService.h"

#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QVariantAnimation>

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

const QColor kAccentGold(0xC8, 0x9B, 0x3C);

QPainterPath framePath(const QSize& size)
{
    // A stroke is centred on its path, so the path is pulled in by half the line width to keep the
    // line inside the window. A width of 4 would give an inset of 2 on each side.
    const double half = HostActivityBorder::kLineWidth / 2.0;
    QPainterPath path;
    path.addRoundedRect(QRectF(half, half, size.width() - HostActivityBorder::kLineWidth,
                               size.height() - HostActivityBorder::kLineWidth),
                        HostActivityBorder::kCornerRadius, HostActivityBorder::kCornerRadius);
    return path;
}

// The rounded line itself: without a compositor a window cannot be
// see-through, so everything else is cut away.
QRegion ringRegion(const QSize& size)
{
    QPainterPathStroker stroker;
    stroker.setWidth(HostActivityBorder::kLineWidth + 1);
    const QPainterPath ring = stroker.createStroke(framePath(size));
    return QRegion(ring.toFillPolygon().toPolygon(), Qt::WindingFill);
}

}  // namespace

HostActivityBorder::HostActivityBorder()
{
    // Bypassing the window manager keeps it from moving or decorating the border. The input and
    // focus flags let clicks and keys go to the window underneath.
    setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint
             | Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint);
    QSurfaceFormat format = this->format();
    format.setAlphaBufferSize(8);
    setFormat(format);
    setTitle(u"Tovimble host activity"_s);

    m_breathing = new QVariantAnimation(this);
    // Start and end are equal, so the endless loop has no visible jump.
    m_breathing->setStartValue(0.6);
    m_breathing->setKeyValueAt(0.5, 1.0);
    m_breathing->setEndValue(0.6);
    m_breathing->setDuration(1800);
    m_breathing->setEasingCurve(QEasingCurve::InOutSine);
    m_breathing->setLoopCount(-1);
    connect(m_breathing, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_pulse = value.toDouble();
        QRasterWindow::update();
    });
}

void HostActivityBorder::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Source mode replaces the old pixels; blending a transparent colour over them would change
    // nothing.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(QRect(QPoint(0, 0), size()), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    // Opaque colours that breathe in lightness: a window without a
    // compositor shows black through any transparency.
    const int dim = int((1.0 - m_pulse) * 60);
    // A larger dim makes the colour lighter. At a pulse of 0.6 it is 24, giving factors of 124 and
    // 149; at 1.0 it is 0, giving 100 and 125.
    QLinearGradient gradient(QPointF(0, 0), QPointF(width(), height()));
    gradient.setColorAt(0, kAccentGold.lighter(100 + dim));
    gradient.setColorAt(0.5, kAccentGold.lighter(125 + dim));
    gradient.setColorAt(1, kAccentGold.lighter(100 + dim));
    // The line is wider than the cut-out ring, so no pixel of it shows the
    // black an uncomposited window has behind transparent paint.
    QPen pen(QBrush(gradient), kLineWidth + 2, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    painter.setPen(pen);
    painter.drawPath(framePath(size()));
}

void HostActivityBorder::resizeEvent(QResizeEvent* event)
{
    // The mask is cut for one exact size, so it has to be renewed with each resize.
    setMask(ringRegion(size()));
    QRasterWindow::resizeEvent(event);
}

void HostActivityBorder::showEvent(QShowEvent* event)
{
    m_breathing->start();
    QRasterWindow::showEvent(event);
}

void HostActivityBorder::hideEvent(QHideEvent* event)
{
    // Stopping the animation saves repaints while hidden, and the pulse returns to its start value
    // for the next show.
    m_breathing->stop();
    m_pulse = 0.6;
    QRasterWindow::hideEvent(event);
}

HostActivityIndicator& HostActivityIndicator::shared()
{
    // The constructor reads the platform name, so the first call must come after the
    // QGuiApplication exists.
    static HostActivityIndicator* indicator = new HostActivityIndicator;  // lives as long as the process
    return *indicator;
}

HostActivityIndicator::Presentation HostActivityIndicator::presentationFor(const QString& platformName)
{
    // A Wayland client cannot choose where its windows go.
    return platformName.startsWith(u"wayland"_s) ? Presentation::inApp : Presentation::border;
}

HostActivityIndicator::HostActivityIndicator() : m_presentation(presentationFor(QGuiApplication::platformName()))
{
    m_hideTimer.setSingleShot(true);
    m_hideTimer.setInterval(700);
    connect(&m_hideTimer, &QTimer::timeout, this, &HostActivityIndicator::hideNow);
    m_followTimer.setInterval(kFollowIntervalMs);
    connect(&m_followTimer, &QTimer::timeout, this, &HostActivityIndicator::follow);
}

void HostActivityIndicator::start(HostControlService* service)
{
    if (!m_panel)
        m_panel = std::make_unique<HostActivityBorder>();
    // Dropping the earlier connection keeps a second start() from delivering each activity twice.
    // A null service leaves the indicator unsubscribed.
    disconnect(m_subscription);
    m_service = service;
    if (!service)
        return;
    m_subscription = connect(service, &HostControlService::activity, this, &HostActivityIndicator::update,
                             Qt::QueuedConnection);
}

void HostActivityIndicator::setPresentation(Presentation presentation)
{
    // Hiding first clears what the old presentation was showing, before updates go to the new one.
    hideNow();
    m_presentation = presentation;
}

QString HostActivityIndicator::inAppText() const
{
    if (!m_inAppWindow)
        return {};
    QString target = m_inAppWindow->appName.isEmpty() ? u"an app"_s : m_inAppWindow->appName;
    if (!m_inAppWindow->title.isEmpty())
        target += u" — "_s + m_inAppWindow->title;
    return u"The agent is acting on "_s + target
        + u" on your desktop. The border around that window cannot be shown on Wayland."_s;
}

void HostActivityIndicator::update(const std::optional<HostWindow>& window)
{
    if (!m_panel)
        return;
    const bool hasSize = window && std::isfinite(window->frame.width) && std::isfinite(window->frame.height)
        && window->frame.width > 0 && window->frame.height > 0;
    const bool shown = m_presentation == Presentation::border ? m_panel->isVisible() : inAppShown();
    if (!hasSize) {
        // A running delay is not restarted, so repeated empty updates cannot keep the border up.
        if (shown && !m_hideTimer.isActive()) {
            if (m_hideTimer.interval() <= 0)
                hideNow();
            else
                m_hideTimer.start();
        }
        return;
    }
    // New activity within the delay cancels the hiding, so the border does not flicker between two
    // actions.
    m_hideTimer.stop();
    if (m_presentation == Presentation::inApp) {
        m_inAppWindow = window;
        emit inAppChanged();
        return;
    }
    // A topLevel of 0 means there is nothing to follow. It is replaced only when both the
    // top-level window and its current frame are known, because follow() needs that frame as its
    // starting point.
    m_followed = Followed{window->frame, 0, {}};
    if (m_service) {
        if (const std::optional<quint64> topLevel = m_service->topLevelWindowOf(*window)) {
            if (const std::optional<HostRect> frame = m_service->topLevelFrame(*topLevel))
                m_followed = Followed{window->frame, *topLevel, *frame};
        }
    }
    placePanel(window->frame);
    m_panel->show();
    m_panel->raise();
    if (m_followed->topLevel != 0)
        m_followTimer.start();
    else
        m_followTimer.stop();
}

void HostActivityIndicator::placePanel(const HostRect& frame)
{
    // X11 screen coordinates already grow downwards from the top left.
    const int margin = HostActivityBorder::kMargin;
    // Fractions are rounded outwards before the margin is added: x 10.4 and width 100.2 become 10
    // and 101.
    m_panel->setGeometry(QRect(int(std::floor(frame.x)) - margin, int(std::floor(frame.y)) - margin,
                               int(std::ceil(frame.width)) + 2 * margin, int(std::ceil(frame.height)) + 2 * margin));
}

void HostActivityIndicator::follow()
{
    if (!m_followed || !m_service || !m_panel || !m_panel->isVisible()) {
        m_followTimer.stop();
        return;
    }
    // Gone or unmapped: the frame stays where it was until the activity ends.
    const std::optional<HostRect> now = m_service->topLevelFrame(m_followed->topLevel);
    if (!now)
        return;
    // The announced frame moved and grown as its top-level window was: the
    // accessibility bus and the display may disagree on the frame itself.
    const HostRect& start = m_followed->topLevelAtStart;
    const HostRect& announced = m_followed->announced;
    // With announced x 100 and width 400, a top-level window going from x 90 and width 420 to x
    // 140 and width 440 gives x 150 and width 420. Both starting frames stay fixed, so errors do
    // not add up from tick to tick.
    const HostRect moved{announced.x + now->x - start.x, announced.y + now->y - start.y,
                         announced.width + now->width - start.width, announced.height + now->height - start.height};
    if (moved.width > 0 && moved.height > 0)
        placePanel(moved);
}

void HostActivityIndicator::hideNow()
{
    m_hideTimer.stop();
    m_followTimer.stop();
    m_followed.reset();
    if (m_panel)
        m_panel->hide();
    if (m_inAppWindow) {
        // Cleared before the signal, so a listener that asks for inAppText gets an empty string.
        // Without a stored window no signal is sent, which makes repeated calls harmless.
        m_inAppWindow.reset();
        emit inAppChanged();
    }
}
