/*
 * Builds the guest's iptables rules as one shell script, runs it through the bridge and judges
 * from its exit status and last output whether the rules hold. The constructor gives the bridge
 * two callbacks, one for preparing a boot and one for a repair, so attempts can start there as
 * well as in applyDefaultRules. An attempt that gets as far as a script result ends in
 * recordOutcome, which updates the state, the bridge's warning and the signal together. This
 * object or the bridge may be destroyed during any co_await, so the coroutines hold QPointers and
 * test them before going on.
 */
#include "vm/bootstrap/VMFirewall.h"

#include "core/Logging.h"
#include "core/RedactedPreview.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/guest/LinuxVM.h"
#include "vm/network/GuestNetworkProxy.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QStringList>

namespace {

const int kUdpPorts[] = {53, 123};
// Both limits are in seconds. runRuleScript multiplies this one by 1000 to compare it with a
// millisecond clock, and its message names the unit.
constexpr int kRuleTimeout = 10;
constexpr int kInstallTimeout = 120;

// Why the rule script failed, in words, never empty.
QString failureCause(const GuestCommandResult& result)
{
    // Long output is cut from the front. The script stops at the rule that failed, so the message
    // that explains it stands at the end.
    const QString output = result.output.trimmed();
    if (!output.isEmpty())
        return output.size() > 300 ? QStringLiteral("…") + RedactedPreview::right(output, 300) : output;
    if (result.exitCode == 127)
        return QStringLiteral("iptables is missing and could not be installed");
    if (result.exitCode < 0)
        return QStringLiteral("the rule script ended without a status and printed nothing");
    return QStringLiteral("the rule script ended with status %1 and printed nothing").arg(result.exitCode);
}

// Runs the rule script. One with no status once its time has passed ran
// out of it, whatever it printed first: its output says so.
QCoro::Task<GuestCommandResult> runRuleScript(LinuxBridge* bridge)
{
    QElapsedTimer clock;
    clock.start();
    GuestCommandResult result = co_await bridge->execForBootPreparation(VMFirewall::ruleScript(), kRuleTimeout);
    // Both conditions are needed. A script that lost its status after 3 seconds keeps its own
    // output, and only one that used up the full 10000 ms is described as timed out. The exit code
    // stays negative, so callers still treat the guest as not having answered.
    if (result.exitCode < 0 && clock.elapsed() >= kRuleTimeout * 1000LL) {
        const QString printed = result.output.trimmed();
        const bool saysItself = printed.isEmpty() || printed.startsWith(QLatin1String("Command timed out"));
        result.output = QStringLiteral("the rule script timed out after %1 seconds").arg(kRuleTimeout)
                        + (saysItself ? QString() : QStringLiteral(" (it printed: %1)").arg(RedactedPreview::right(printed, 200)));
    }
    co_return result;
}

// Why the reinstall before a repair failed, in words: an archive the
// guest cannot reach is named as such.
QString reinstallFailure(const GuestCommandResult& result)
{
    // Searched for in the whole output and not just its last line, because a fetch error may be
    // followed by other messages.
    static const QRegularExpression unreachable(
        QStringLiteral("Failed to fetch|Temporary failure resolving|Could not resolve|Could not connect|Unable to connect|Unable to fetch"),
        QRegularExpression::CaseInsensitiveOption);
    const QStringList lines = result.output.trimmed().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QString last = lines.isEmpty() ? QString() : RedactedPreview::left(lines.last().trimmed(), 200);
    // Tested before the archive messages: without a status the command did not finish, whatever it
    // had printed by then.
    if (result.exitCode < 0)
        return QStringLiteral("the guest did not finish reinstalling iptables") + (last.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(last));
    if (unreachable.match(result.output).hasMatch())
        return QStringLiteral("iptables could not be reinstalled because the guest cannot reach its package archive")
               + (last.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(last));
    return QStringLiteral("iptables could not be reinstalled (apt-get ended with status %1%2)")
        .arg(result.exitCode)
        .arg(last.isEmpty() ? QString() : QStringLiteral(": ") + last);
}

// Joins ports for iptables, so 53 and 123 become "53,123". It is a template so that it accepts a
// plain array as well as the policy's container. The multiport match takes at most 15 ports in one
// rule, and an empty list would make the rule invalid and stop the script.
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
    // The callbacks capture this, so they must not outlive the object. The destructor takes them
    // back.
    if (bridge) {
        bridge->setBootPreparation([this] { return applyRulesToGuest(); });
        bridge->setPreparationRepair([this] { return repairRules(); });
    }
}

VMFirewall::~VMFirewall()
{
    // The bridge may already be gone, in which case the QPointer is null and there is nothing to
    // take back.
    if (m_bridge) {
        m_bridge->setBootPreparation({});
        m_bridge->setPreparationRepair({});
    }
}

QString VMFirewall::ruleScript()
{
    const QString proxy = QLatin1String(GuestNetworkProxy::guestAddress);
    // The datagram probe stands in an if condition, where a failing command does not trigger set
    // -e. The refusal it hopes for therefore lets the script go on to the token.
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
    // A guest that is running but not yet prepared takes the other road, where ensureRunning
    // brings the boot preparation with it.
    if (bridge->linuxVM() && bridge->linuxVM()->isRunning() && bridge->isBootPrepared()) {
        // Its answer says whether commands may run; this one whether the rules hold.
        co_await applyRulesToGuest();
        co_return self && m_isActive;
    }
    try {
        co_await bridge->ensureRunning();
    } catch (const std::exception& error) {
        if (!self)
            co_return false;
        // A failure already on record while the firewall is inactive is kept, with its more exact
        // cause, and no second signal is sent. Otherwise the boot's own error is recorded, and a
        // firewall that counted as active loses that state.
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

// Runs the script once, and a second time only if the first ended with 127 and iptables could then
// be installed. The result tells the bridge whether commands may run, which is not the same as
// whether the rules hold.
QCoro::Task<bool> VMFirewall::applyRulesToGuest()
{
    QPointer<VMFirewall> self(this);
    QPointer<LinuxBridge> bridge = m_bridge;
    if (!bridge)
        co_return false;
    const GuestCommandResult first = co_await runRuleScript(bridge);
    if (!self)
        co_return false;

    bool success = false;
    bool afterInstall = false;
    // Holds the script run that explains a failure. If the installation fails, this remains the
    // first run with status 127, so the missing iptables is recorded and the method still returns
    // true. A first run with status -1 makes it return false.
    GuestCommandResult failed = first;
    if (confirms(first)) {
        success = true;
    } else if (bridge && first.exitCode == 127) {
        // iptables is missing (the script stops at its first rule).
        const QString installCommand = LinuxBridge::packageInstallCommand(QStringList(QStringLiteral("iptables")));
        const GuestCommandResult install = co_await bridge->execForBootPreparation(installCommand, kInstallTimeout);
        if (!self)
            co_return false;
        if (install.exitCode == 0 && bridge) {
            const GuestCommandResult second = co_await runRuleScript(bridge);
            if (!self)
                co_return false;
            success = confirms(second);
            afterInstall = true;
            if (!success)
                failed = second;
        }
    }
    recordOutcome(success, afterInstall, failed);
    // Only the guest's own layer failed when the guest ran the script: the
    // proxy outside still bounds the network, so commands run (with the
    // warning). A guest that did not answer is tried again.
    co_return success || failed.exitCode >= 0;
}

// Error and active state change together. After a failure without a status and without a repair,
// the bridge's earlier warning is left as it was. The warning fills both placeholders in one arg()
// call, so a percent sign in the cause is not taken for a placeholder.
void VMFirewall::recordOutcome(bool success, bool afterInstall, const GuestCommandResult& failed, const QString& repairFailure)
{
    if (success) {
        m_isActive = true;
        m_lastError.reset();
        if (m_bridge)
            m_bridge->setPreparationWarning({});
        qCInfo(lcVm) << (afterInstall ? "VMFirewall: default rules applied after installing iptables"
                                      : "VMFirewall: default rules applied successfully");
    } else {
        m_isActive = false;
        const QString cause = failureCause(failed);
        m_lastError = QStringLiteral("Failed to apply firewall rules: ") + cause;
        qCCritical(lcVm).noquote() << "VMFirewall: failed to apply rules —" << cause;
        // After a repair the warning always changes: the person pressed
        // Repair and must see that it failed, and why.
        if (m_bridge && (failed.exitCode >= 0 || !repairFailure.isEmpty()))
            m_bridge->setPreparationWarning(
                QStringLiteral("The guest's own firewall could not be set up (%1). %2Commands run; the app's network proxy still "
                               "decides what the guest can reach. Repair reinstalls the guest's iptables and applies the rules again.")
                    .arg(cause, repairFailure.isEmpty() ? QString() : QStringLiteral("Repair failed: %1. ").arg(repairFailure)));
    }
    // Sent last, so that a slot reading isActive() or lastError() sees the outcome of this
    // attempt.
    emit rulesApplied(success);
}

QCoro::Task<bool> VMFirewall::repairRules()
{
    QPointer<VMFirewall> self(this);
    QPointer<LinuxBridge> bridge = m_bridge;
    if (!bridge)
        co_return false;
    // The noninteractive frontend keeps package configuration from waiting for input. If the
    // update fails, the install is not run and the status is that of the update.
    const QString reinstall = QStringLiteral(
        "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --reinstall iptables libxtables12");
    const GuestCommandResult mended = co_await bridge->execForBootPreparation(reinstall, kInstallTimeout);
    if (!self || !bridge)
        co_return false;
    // A failed reinstall does not end the repair. The rules are tried anyway, since the script
    // alone decides success, and this failure reaches the warning only if they fail too.
    if (mended.exitCode != 0)
        qCWarning(lcVm).noquote() << "VMFirewall: repair: the guest's packages could not be reinstalled —" << RedactedPreview::right(mended.output, 300);
    const GuestCommandResult applied = co_await runRuleScript(bridge);
    if (!self)
        co_return false;
    const bool success = confirms(applied);
    QString repairFailure;
    if (!success) {
        repairFailure = mended.exitCode != 0 ? reinstallFailure(mended)
                                             : QStringLiteral("iptables was reinstalled, but the rules still fail");
        if (applied.exitCode < 0)
            repairFailure += QStringLiteral("; the guest did not answer the rules");
    }
    // The return value here means that the rules hold, unlike the one of applyRulesToGuest, which
    // is also true for a script that failed with a status.
    recordOutcome(success, false, applied, repairFailure);
    co_return success;
}
