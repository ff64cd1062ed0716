#include "vm/bootstrap/VMFirewall.h"

#include "core/Logging.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/guest/LinuxVM.h"
#include "vm/network/GuestNetworkProxy.h"

#include <QStringList>

namespace {

const int kUdpPorts[] = {53, 123};
constexpr int kRuleTimeout = 10;
constexpr int kInstallTimeout = 120;

template <class Ports>
QString portList(const Ports& ports)
{
    QStringList list;
    for (int port : ports)
        list << QString::number(port);
    return list.join(QLatin1Char(','));
}

} // namespace

VMFirewall::VMFirewall(LinuxBridge* bridge, QObject* parent) : QObject(parent), m_bridge(bridge)
{
    if (bridge)
        bridge->setBootPreparation([this] { return applyRulesToGuest(); });
}

VMFirewall::~VMFirewall()
{
    if (m_bridge)
        m_bridge->setBootPreparation({});
}

QString VMFirewall::ruleScript()
{
    const QString proxy = QLatin1String(GuestNetworkProxy::guestAddress);
    const QStringList lines{
        // Any rule that fails ends the script before the confirmation.
        QStringLiteral("set -e"),
        QStringLiteral("iptables -F OUTPUT"),
        QStringLiteral("iptables -P INPUT ACCEPT"),
        QStringLiteral("iptables -P FORWARD DROP"),
        QStringLiteral("iptables -P OUTPUT DROP"),
        QStringLiteral("iptables -A OUTPUT -o lo -j ACCEPT"),
        // QEMU's user network forwards 10.0.2.2 to the host's own loopback
        // services: only the app's proxy stays reachable there.
        QStringLiteral("iptables -A OUTPUT -d %1 -p tcp --dport %2 -j ACCEPT").arg(proxy).arg(GuestNetworkProxy::guestPort),
        QStringLiteral("iptables -A OUTPUT -d 10.0.2.0/24 -j DROP"),
        QStringLiteral("iptables -A OUTPUT -m state --state ESTABLISHED,RELATED -j ACCEPT"),
        QStringLiteral("iptables -A OUTPUT -p tcp -m multiport --dports ") + portList(GuestNetworkPolicy::allowedPorts())
            + QStringLiteral(" -j ACCEPT"),
        QStringLiteral("iptables -A OUTPUT -p udp -m multiport --dports ") + portList(kUdpPorts) + QStringLiteral(" -j ACCEPT"),
        QStringLiteral("iptables -A OUTPUT -p icmp -j ACCEPT"),
        QStringLiteral("iptables -A OUTPUT -j LOG --log-prefix \"TOVIMBLE_FW_DROP: \" --log-level 4 -m limit --limit 5/min"),
        // The rules must hold, not only have been accepted: a datagram to a
        // forbidden port has to be refused (a shell builtin, no iptables).
        QStringLiteral("if echo x 2>/dev/null >/dev/udp/192.0.2.1/9; then echo \"a forbidden datagram left\" >&2; exit 1; fi"),
        QStringLiteral("echo \"firewall_ok\""),
    };
    return lines.join(QLatin1Char('\n'));
}

QCoro::Task<bool> VMFirewall::applyDefaultRules()
{
    QPointer<VMFirewall> self(this);
    if (!m_bridge) {
        m_lastError = QStringLiteral("Linux bridge not available");
        qCCritical(lcVm) << "VMFirewall: cannot apply rules — bridge is nil";
        emit rulesApplied(false);
        co_return false;
    }
    QPointer<LinuxBridge> bridge = m_bridge;
    if (bridge->linuxVM() && bridge->linuxVM()->isRunning() && bridge->isBootPrepared())
        co_return co_await applyRulesToGuest();
    try {
        co_await bridge->ensureRunning();
    } catch (const std::exception& error) {
        if (!self)
            co_return false;
        if (!m_lastError || m_isActive) {
            m_isActive = false;
            m_lastError = QStringLiteral("Failed to apply firewall rules: ") + QString::fromUtf8(error.what());
            emit rulesApplied(false);
        }
        qCCritical(lcVm).noquote() << "VMFirewall: failed to apply rules —" << error.what();
        co_return false;
    }
    co_return self && m_isActive;
}

bool VMFirewall::confirms(const GuestCommandResult& result)
{
    return result.exitCode == 0 && result.output.endsWith(confirmationToken());
}

QCoro::Task<bool> VMFirewall::applyRulesToGuest()
{
    QPointer<VMFirewall> self(this);
    QPointer<LinuxBridge> bridge = m_bridge;
    if (!bridge)
        co_return false;
    const QString script = ruleScript();
    const GuestCommandResult first = co_await bridge->execForBootPreparation(script, kRuleTimeout);
    if (!self)
        co_return false;

    bool success = false;
    bool afterInstall = false;
    if (confirms(first)) {
        success = true;
    } else if (bridge && first.exitCode == 127) {
        // iptables is missing (the script stops at its first rule).
        const QString installCommand = LinuxBridge::packageInstallCommand(QStringList(QStringLiteral("iptables")));
        const GuestCommandResult install = co_await bridge->execForBootPreparation(installCommand, kInstallTimeout);
        if (!self)
            co_return false;
        if (install.exitCode == 0 && bridge) {
            const GuestCommandResult second = co_await bridge->execForBootPreparation(script, kRuleTimeout);
            if (!self)
                co_return false;
            success = confirms(second);
            afterInstall = true;
        }
    }

    if (success) {
        m_isActive = true;
        m_lastError.reset();
        qCInfo(lcVm) << (afterInstall ? "VMFirewall: default rules applied after installing iptables"
                                      : "VMFirewall: default rules applied successfully");
    } else {
        m_isActive = false;
        m_lastError = QStringLiteral("Failed to apply firewall rules: ") + first.output;
        qCCritical(lcVm).noquote() << "VMFirewall: failed to apply rules —" << first.output;
    }
    emit rulesApplied(success);
    co_return success;
}
