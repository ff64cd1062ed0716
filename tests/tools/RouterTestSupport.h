#pragma once

#include "assistant/ShadowModeSource.h"
#include "assistant/ToolApprover.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"

#include "ToolTestSupport.h"

#include <QTemporaryDir>

// A keyring that holds nothing and keeps nothing, so settings stores in
// these tests never reach D-Bus.
class NoKeyring : public KeychainHelper {
public:
    NoKeyring() : KeychainHelper(QStringLiteral("com.tovimble.app.test.none")) {}
    std::optional<QByteArray> fetch(const QString&) const override { return std::nullopt; }
    void store(const QString&, const QByteArray&) const override {}
    void remove(const QString&) const override {}
};

// A settings store on a throwaway folder, with the default enabled apps.
class TestSettings {
public:
    TestSettings() : store(folder.path(), keyring) {}
    void setEnabledApps(const QStringList& appIDs)
    {
        store.editSettings([&](TovimbleSettings& settings) { settings.enabledAppIDs = appIDs; });
    }

    QTemporaryDir folder;
    NoKeyring keyring;
    TovimbleSettingsStore store;
};

// The workspace's shadow-mode flag and its record of simulated calls.
class FakeShadowState : public ShadowModeSource {
public:
    bool shadowMode() const override { return on; }
    void recordShadowCall(const ToolCall& call, const QString& description) override
    {
        if (on)
            recorded.append({call, description});
    }

    bool on = false;
    QList<std::pair<ToolCall, QString>> recorded;
};

// Answers approvals with a fixed decision, or waits until cancelled.
class FakeApprover : public ToolApprover {
public:
    explicit FakeApprover(ToolApprovalDecision decision) : decision(decision) {}

    QCoro::Task<ToolApprovalDecision> requestApproval(ToolApprovalRequest request, CancelToken cancel) override
    {
        requests.append(request);
        if (waitForCancel) {
            co_await cancellableSleep(std::chrono::hours(1), cancel);
        }
        co_return decision;
    }

    ToolApprovalDecision decision;
    bool waitForCancel = false;
    QList<ToolApprovalRequest> requests;
};

