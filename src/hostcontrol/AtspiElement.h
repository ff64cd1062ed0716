#pragma once

#include "hostcontrol/HostControlRecords.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// One element of the accessibility bus (AT-SPI), held by reference: an
// app, a window or a control inside one. Reads answer nothing when the
// element is gone or its app does not answer in time; they never throw.
// Main thread only.
class AtspiElement {
public:
    AtspiElement() = default;
    AtspiElement(const AtspiElement& other);
    AtspiElement& operator=(const AtspiElement& other);
    AtspiElement(AtspiElement&& other) noexcept;
    AtspiElement& operator=(AtspiElement&& other) noexcept;
    ~AtspiElement();

    // Connects to the bus once; false when it cannot be reached.
    static bool connectBus();
    // The apps on the bus; nothing when the bus is unreachable (`reachable`
    // then false).
    static QList<AtspiElement> applications(bool* reachable = nullptr);
    // The app of a process, if it is on the bus. Drops what the bus library
    // has cached of it, so the reads that follow are fresh.
    static std::optional<AtspiElement> applicationOf(qint32 pid);

    bool isNull() const { return m_handle == nullptr; }
    qint32 processID() const;
    QString roleName() const;
    QString name() const;
    // What the control holds: a field's text (never a password field's), a
    // range's number, a check box's "1" or "0".
    std::optional<QString> value() const;
    std::optional<HostRect> extents() const;
    QStringList actionNames() const;
    bool doAction(int index) const;
    int childCount() const;
    AtspiElement childAt(int index) const;
    // The element answered the last read (false after a time-out or when
    // it is gone).
    bool isAlive() const;

private:
    explicit AtspiElement(void* handle) : m_handle(handle) {}
    void* m_handle = nullptr;  // AtspiAccessible*, one reference held
};
