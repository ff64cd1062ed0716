#include "vm/bootstrap/VMFirewall.h"

#include "core/Logging.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/guest/LinuxVM.h"

#include <QStringList>

namespace {

const int kTcpPorts[] = {53, 80, 443, 465, 587, 993, 8080, 8443};
const int kUdpPorts[] = {53, 123};
constexpr int kRuleTimeout = 10;
constexpr int kInstallTimeout = 120;

template <std::size_t N>
QString portList(const int (&ports)[N])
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
    const QStringList lines{
        QStringLiteral("iptables -F OUTPUT 2>/dev/null"),
        QStringLiteral("iptables -P INPUT ACCEPT"),
        QStringLiteral("iptables -P FORWARD DROP"),
        QStringLiteral("iptables -P OUTPUT DROP"),
        QStringLiteral("iptables -A OUTPUT -o lo -j ACCEPT"),
        // QEMU's user network forwards 10.0.2.2 to the host's own loopback
        // services: only its DNS relay on 10.0.2.3 stays reachable.
        QStringLiteral("iptables -A OUTPUT -d 10.0.2.3 -p udp --dport 53 -j ACCEPT"),
        QStringLiteral("iptables -A OUTPUT -d 10.0.2.3 -p tcp --dport 53 -j ACCEPT"),
        QStringLiteral("iptables -A OUTPUT -d 10.0.2.0/24 -j DROP"),
        QStringLiteral("iptables -A OUTPUT -m state --state ESTABLISHED,RELATED -j ACCEPT"),
        QStringLiteral("iptables -A OUTPUT -p tcp -m multiport --dports ") + portList(kTcpPorts) + QStringLiteral(" -j ACCEPT"),
        QStringLiteral("iptables -A OUTPUT -p udp -m multiport --dports ") + portList(kUdpPorts) + QStringLiteral(" -j ACCEPT"),
        QStringLiteral("iptables -A OUTPUT -p icmp -j ACCEPT"),
        QStringLiteral("iptables -A OUTPUT -j LOG --log-prefix \"TOVIMBLE_FW_DROP: \" --log-level 4 -m limit --limit 5/min"),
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
    if (first.output.contains(confirmationToken())) {
        success = true;
    } else if (bridge) {
        const QString installCommand = LinuxBridge::packageInstallCommand(QStringList(QStringLiteral("iptables")));
        const GuestCommandResult install = co_await bridge->execForBootPreparation(installCommand, kInstallTimeout);
        if (!self)
            co_return false;
        if (install.exitCode == 0 && bridge) {
            const GuestCommandResult second = co_await bridge->execForBootPreparation(script, kRuleTimeout);
            if (!self)
                co_return false;
            success = second.output.contains(confirmationToken());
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
