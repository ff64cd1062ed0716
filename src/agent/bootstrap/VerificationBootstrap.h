#pragma once

#include "providers/ProviderCredentials.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class AgentEventStore;
class AssistantService;
class AssistantToolRouter;
class CodeActExecutor;
class IDEWorkspace;
class LinuxBridge;
class ModelCallMeter;
class PhasedTaskRunner;
class QNetworkAccessManager;
class TaskPlanner;
class TestHarness;
class TovimbleSettingsStore;
class VMState;
class VerificationGate;
class WorkspacePlanFileManager;

// What the verification bootstrap builds: the services that check the
// agent's work against the workspace. The grounding checker goes straight
// to the chat's turn engine; the rest the coordinator keeps.
struct VerificationBundle {
    VerificationBundle();
    ~VerificationBundle();
    VerificationBundle(VerificationBundle&&) noexcept;
    VerificationBundle& operator=(VerificationBundle&&) noexcept;

    // Both only with the Linux bridge.
    std::shared_ptr<TestHarness> testHarness;  // the only strong reference
    std::unique_ptr<CodeActExecutor> codeActExecutor;
    // Always built; its tool is offered also without a guest.
    std::shared_ptr<VerificationGate> verificationGate;
};

// Once per app start, in this order: the chat's replies checked against the
// workspace and the event log; the plan file put into the workspace and its
// tools offered; the "/auto" runner planning with the app's planner; the
// workspace project's tests; CodeAct, Python blocks in the guest that call
// the router's tools; and the gate that checks completion claims. Never
// fails: without a bridge, what needs the guest is left out with a log line.
namespace VerificationBootstrap {

struct Collaborators {
    TovimbleSettingsStore* settingsStore = nullptr;  // present whenever the service is
    QNetworkAccessManager* session = nullptr;
    std::optional<ProviderCredentials> credentials;  // present whenever the service is
    std::shared_ptr<ModelCallMeter> meter;
    std::shared_ptr<AgentEventStore> eventStore;  // may be absent
    QString groundingLessonsFile;
    LinuxBridge* linuxBridge = nullptr;  // may be absent
    VMState* vmState = nullptr;
    AssistantService* assistantService = nullptr;  // the chat's, may be absent
    AssistantToolRouter* toolRouter = nullptr;     // required
    std::shared_ptr<WorkspacePlanFileManager> planFileManager;  // required
    std::shared_ptr<PhasedTaskRunner> taskRunner;  // may be absent
    std::shared_ptr<TaskPlanner> taskPlanner;      // may be absent
    // The code editor's project, whose tests are run; absent without the
    // code editor, when the harness makes a project of its own.
    std::shared_ptr<IDEWorkspace> codeProject;
    // The chat's side, absent without a chat.
    std::function<void(std::shared_ptr<TestHarness>)> useTestHarness;
    std::function<void(CodeActExecutor*)> useCodeActExecutor;
};

VerificationBundle build(const Collaborators& collaborators);

}  // namespace VerificationBootstrap
