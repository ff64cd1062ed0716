#pragma once

#include "vm/guest/GuestCommandResult.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

class LinuxBridge;

// The guest's own outgoing firewall, a second layer only: guest root can
// undo it, so the limits that hold are enforced outside the guest (QEMU's
// restricted user network and GuestNetworkProxy). Everything is dropped
// except loopback, replies on existing connections, a few TCP and UDP ports
// and ICMP; the host behind QEMU's user network (10.0.2.2 and the rest of
// 10.0.2.0/24) is dropped too, except the proxy. The rule script stops at
// the first rule that fails and checks that a forbidden datagram is
// refused before it confirms. The rules are the bridge's boot preparation:
// after every boot they go in before any other command reaches the guest.
// When the guest ran the rules and they failed (a broken iptables, a
// persisted disk whose packages were damaged), commands still run: the
// bridge shows a warning naming the cause and offers the repair. Main
// thread only.
class VMFirewall : public QObject {
    Q_OBJECT

public:
    explicit VMFirewall(LinuxBridge* bridge, QObject* parent = nullptr);
    ~VMFirewall() override;

    // True once the rules were applied and confirmed.
    bool isActive() const { return m_isActive; }
    const std::optional<QString>& lastError() const { return m_lastError; }

    // Makes sure the rules are in: boots the guest when it is stopped (the
    // boot applies them), else applies them again; true when they hold.
    // Never throws.
    QCoro::Task<bool> applyDefaultRules();

    // Mends the guest's packages (reinstalls iptables when the guest can
    // reach its archive) and applies the rules again; true when they hold.
    QCoro::Task<bool> repairRules();

    // The shell script that sets the rules; its last line prints the token.
    static QString ruleScript();
    static QString confirmationToken() { return QStringLiteral("firewall_ok"); }
    // The script ran to its end: status 0 and the token as its last output.
    static bool confirms(const GuestCommandResult& result);

signals:
    // After each attempt, whether started by a boot or by a caller.
    void rulesApplied(bool success);

private:
    // One attempt at the rules in the running guest (installing iptables
    // when missing).
    QCoro::Task<bool> applyRulesToGuest();
    // Records one attempt's outcome: the error, the bridge's warning (with
    // why a repair failed, when it did).
    void recordOutcome(bool success, bool afterInstall, const GuestCommandResult& failed, const QString& repairFailure = {});

    bool m_isActive = false;
    std::optional<QString> m_lastError;
    QPointer<LinuxBridge> m_bridge;
};
