#pragma once

#include "hostcontrol/HostControlRecords.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QRasterWindow>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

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
// service's activity: a window shows the frame around it, nothing takes it
// off the screen (after a short linger, so an action too quick to see
// still shows where it happened). While shown, the frame follows its
// window when that moves or changes size.
//
// Under Wayland a window cannot place itself, so no frame is drawn: the
// chat's toolbar shows a line instead (`inAppShown`, `inAppText`), which
// says why. Main thread.
class HostActivityIndicator : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("One for the whole app")
    Q_PROPERTY(bool inAppShown READ inAppShown NOTIFY inAppChanged)
    Q_PROPERTY(QString inAppText READ inAppText NOTIFY inAppChanged)

public:
    enum class Presentation {
        border,  // the frame around the window (X11)
        inApp,   // the line in the chat's toolbar (Wayland)
    };

    static HostActivityIndicator& shared();

    // Where the indicator shows on a windowing system ("xcb", "wayland", …).
    static Presentation presentationFor(const QString& platformName);
    static constexpr int kFollowIntervalMs = 100;

    // Makes the frame if there is none yet and follows the service's
    // activity, replacing an earlier subscription. Events arrive on a
    // later pass of the event loop.
    void start(HostControlService* service);
    void attach(HostControlService* service) { start(service); }
    // Frames the window, or takes the frame away.
    void update(const std::optional<HostWindow>& window);

    // How long the frame stays after the agent stopped acting (ms).
    void setHideDelay(int milliseconds) { m_hideTimer.setInterval(milliseconds); }
    Presentation presentation() const { return m_presentation; }
    // Test hook: the indicator on another windowing system.
    void setPresentation(Presentation presentation);
    HostActivityBorder* panel() const { return m_panel.get(); }

    bool inAppShown() const { return m_inAppWindow.has_value(); }
    QString inAppText() const;

signals:
    void inAppChanged();

private:
    HostActivityIndicator();
    void placePanel(const HostRect& frame);
    void hideNow();
    void follow();

    // The window being framed, as announced, and the top-level window of
    // the display that shows it, where it was then.
    struct Followed {
        HostRect announced;
        quint64 topLevel = 0;
        HostRect topLevelAtStart;
    };

    Presentation m_presentation;
    std::unique_ptr<HostActivityBorder> m_panel;
    QPointer<HostControlService> m_service;
    QMetaObject::Connection m_subscription;
    QTimer m_hideTimer;
    QTimer m_followTimer;
    std::optional<Followed> m_followed;
    std::optional<HostWindow> m_inAppWindow;
};
