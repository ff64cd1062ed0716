#pragma once

#include "hostcontrol/HostControlRecords.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QRasterWindow>
#include <QTimer>

#include <memory>
#include <optional>

class HostControlService;
class QVariantAnimation;

// The gold frame drawn around the window the agent acts on: a frameless,
// click-through window above the others, never focused, that breathes
// between 60 % and 100 % strength.
class HostActivityBorder : public QRasterWindow {
    Q_OBJECT

public:
    HostActivityBorder();

    static constexpr int kMargin = 6;       // outside the target window, each side
    static constexpr int kLineWidth = 3;
    static constexpr double kCornerRadius = 14;

    double pulse() const { return m_pulse; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    double m_pulse = 0.6;
    QVariantAnimation* m_breathing = nullptr;
};

// The one process-wide indicator of where the agent works on the person's
// desktop. Started once with the host control service, it follows the
// service's activity: a window moves the frame around it and shows it,
// nothing takes it off the screen (after a short linger, so an action too
// quick to see still shows where it happened). Main thread.
class HostActivityIndicator : public QObject {
    Q_OBJECT

public:
    static HostActivityIndicator& shared();

    // Makes the frame if there is none yet and follows the service's
    // activity, replacing an earlier subscription. Events arrive on a
    // later pass of the event loop.
    void start(HostControlService* service);
    void attach(HostControlService* service) { start(service); }
    // Frames the window, or takes the frame away.
    void update(const std::optional<HostWindow>& window);

    // How long the frame stays after the agent stopped acting (ms).
    void setHideDelay(int milliseconds) { m_hideTimer.setInterval(milliseconds); }
    HostActivityBorder* panel() const { return m_panel.get(); }

private:
    HostActivityIndicator();

    std::unique_ptr<HostActivityBorder> m_panel;
    QMetaObject::Connection m_subscription;
    QTimer m_hideTimer;
};
