/*
 * Decides each request from current state without suspending: native email by its provider's
 * configuration, everything else by whether a plug-in with the service's id is running.
 */
#include "gateway/GatewayApprovalDelegate.h"

#include "core/Logging.h"
#include "integrations/tools/EmailToolProvider.h"
#include "plugins/PluginManager.h"

using namespace Qt::StringLiterals;

GatewayApprovalDelegate::GatewayApprovalDelegate(PluginManager* pluginManager,
                                                 std::weak_ptr<EmailToolProvider> emailProvider)
    : m_pluginManager(pluginManager), m_emailProvider(std::move(emailProvider))
{
}

QCoro::Task<MCPApprovalResult> GatewayApprovalDelegate::requestApproval(MCPServiceEntry service, QString /*reason*/,
                                                                        CancelToken /*cancel*/)
{
    // Both outcomes return inside this branch, so native email that is not configured is denied
    // without reaching the plug-in check below.
    if (service.transportMode == MCPTransportMode::native && service.id == u"email"_s) {
        const std::shared_ptr<EmailToolProvider> email = m_emailProvider.lock();
        if (email && email->config().isConfigured())
            co_return MCPApprovalResult::approved({});
        qCInfo(lcGateway, "Gateway auto-denied email connection request — not configured");
        co_return MCPApprovalResult::denied();
    }
    // The QPointer reads null once the manager is destroyed, and the request then falls through to
    // the denial.
    if (m_pluginManager && m_pluginManager->runningPlugins().contains(service.id))
        co_return MCPApprovalResult::approved({});
    qCInfo(lcGateway, "Gateway auto-denied connection to %s — must be set up on desktop", qPrintable(service.id));
    co_return MCPApprovalResult::denied();
}
