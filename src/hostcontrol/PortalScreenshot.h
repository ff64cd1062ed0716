#pragma once

#include <QObject>
#include <QImage>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include <chrono>

// The desktop's screenshot portal (org.freedesktop.portal.Screenshot), the
// one way an app may see the screen under Wayland: the portal shows the
// person its own dialog, and they pick and confirm what is shared. Main
// thread.
class PortalScreenshot : public QObject {
    Q_OBJECT

public:
    // Long enough for a person to decide in the portal's dialog.
    static constexpr std::chrono::seconds kAnswerLimit{120};

    using QObject::QObject;

    // The picture the person shared; a null image when they cancelled, the
    // portal is missing or did not answer in time.
    QCoro::Task<QImage> take();

signals:
    void answered();

private slots:
    void response(uint code, const QVariantMap& results);

private:
    bool m_answered = false;
    uint m_code = 2;
    QVariantMap m_results;
};
