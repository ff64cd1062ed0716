/*
 * Wires up the parts that sit on top of an already built workspace and hands them back in a bundle
 * the caller owns. What gets built depends on how much of the workspace is there: without one,
 * only the file transfer; with one, also the firewall and the image app's links to the gateway,
 * meter and screen capture. The two chart and workbook tools come last, since they need the
 * organizer taken from the workspace. They go to the router as shared pointers and are not kept in
 * the bundle.
 */
#include "vm/bootstrap/WorkspaceExtrasBootstrap.h"

#include "assistant/AssistantToolRouter.h"
#include "preview/office/SpreadsheetTool.h"
#include "providers/APIGateway.h"
#include "providers/ModelCallMeter.h"
#include "viz/VisualizationTool.h"
#include "vm/apps/image/HostScreenCapture.h"
#include "vm/apps/image/VMImageApp.h"
#include "vm/bootstrap/VMFirewall.h"
#include "vm/bootstrap/WorkspaceBootstrap.h"
#include "vm/desktop/DesktopFileTransfer.h"
#include "workspace/EditSnapshotCapture.h"
#include "workspace/WorkspaceOrganizer.h"

// Defaulted here because the header only forward-declares the types behind the bundle's unique_ptr
// members, and destroying those needs the complete types.
WorkspaceExtrasBundle::WorkspaceExtrasBundle() = default;
WorkspaceExtrasBundle::~WorkspaceExtrasBundle() = default;
WorkspaceExtrasBundle::WorkspaceExtrasBundle(WorkspaceExtrasBundle&&) noexcept = default;
WorkspaceExtrasBundle& WorkspaceExtrasBundle::operator=(WorkspaceExtrasBundle&&) noexcept = default;

namespace WorkspaceExtrasBootstrap {

WorkspaceExtrasBundle build(const Collaborators& collaborators)
{
    WorkspaceExtrasBundle bundle;
    WorkspaceBundle* workspace = collaborators.workspace;
    std::shared_ptr<WorkspaceOrganizer> organizer;
    if (workspace) {
        organizer = workspace->workspaceOrganizer;
        bundle.firewall = std::make_unique<VMFirewall>(collaborators.linuxBridge);
        // Images are model calls: through the gateway and the meter.
        collaborators.apiGateway->registerService(VMImageApp::kImageService, 10);
        // With a workspace, its imageApp and the gateway must both be set: neither is checked
        // before use.
        workspace->imageApp->setAPIGateway(collaborators.apiGateway);
        workspace->imageApp->setModelCallMeter(collaborators.meter);
        workspace->imageApp->setScreenCapture(collaborators.screenCapture);
    }
    // Built on both paths; without a workspace the organizer passed here is null.
    bundle.fileTransfer = std::make_unique<DesktopFileTransfer>(collaborators.vmState, organizer);
    if (!organizer)
        return bundle;
    auto visualizations = std::make_shared<VisualizationTool>(organizer);
    auto spreadsheets = std::make_shared<SpreadsheetTool>(organizer, collaborators.linuxBridge);
    // What they make while a fork is open goes when the fork is discarded.
    if (EditSnapshotCapture* capture = workspace->editSnapshotCapture.get()) {
        // The workspace cannot be null here, because the organizer that got past the early return
        // came from it.
        visualizations->setSnapshotCapture(capture);
        spreadsheets->setSnapshotCapture(capture);
    }
    AssistantToolRouter* router = collaborators.toolRouter;
    // The ids have to be read before the moves below, which leave both pointers empty.
    router->setAlwaysEnabledApps({visualizations->appID(), spreadsheets->appID()});
    router->register_(std::move(visualizations));
    router->register_(std::move(spreadsheets));
    return bundle;
}

}  // namespace WorkspaceExtrasBootstrap
