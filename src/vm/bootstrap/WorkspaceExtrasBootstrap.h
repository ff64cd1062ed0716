#pragma once

#include <memory>

class APIGateway;
class AssistantToolRouter;
class DesktopFileTransfer;
class HostScreenCapture;
class LinuxBridge;
class ModelCallMeter;
class VMFirewall;
class VMState;
struct WorkspaceBundle;

// What the workspace's extras are, beside the workspace bundle: the guest's
// firewall (whose first run boots the guest) and the transfer of uploads,
// window drops and desktop exports.
struct WorkspaceExtrasBundle {
    WorkspaceExtrasBundle();
    ~WorkspaceExtrasBundle();
    WorkspaceExtrasBundle(WorkspaceExtrasBundle&&) noexcept;
    WorkspaceExtrasBundle& operator=(WorkspaceExtrasBundle&&) noexcept;

    std::unique_ptr<VMFirewall> firewall;  // only with the workspace
    std::unique_ptr<DesktopFileTransfer> fileTransfer;  // always
};

// Once per app start, after the workspace bundle: the firewall; the image
// app's model calls through the gateway and the meter, and its screen
// captures; the file transfer; and the viz_* and spreadsheet tools, which
// draw charts into the workspace's "Charts" folder and write workbooks into
// its "Documents", offered whatever apps the settings enable. Never fails.
namespace WorkspaceExtrasBootstrap {

struct Collaborators {
    WorkspaceBundle* workspace = nullptr;  // may be absent: only the file transfer then
    LinuxBridge* linuxBridge = nullptr;    // may be absent
    VMState* vmState = nullptr;
    APIGateway* apiGateway = nullptr;
    std::shared_ptr<ModelCallMeter> meter;
    std::shared_ptr<HostScreenCapture> screenCapture;
    AssistantToolRouter* toolRouter = nullptr;  // required
};

WorkspaceExtrasBundle build(const Collaborators& collaborators);

}  // namespace WorkspaceExtrasBootstrap
