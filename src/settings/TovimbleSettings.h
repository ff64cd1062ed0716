#pragma once

#include "settings/BudgetExceededAction.h"
#include "integrations/EmailAccountConfig.h"
#include "settings/AgentNetworkPeerConfig.h"
#include "settings/ModelProvider.h"
#include "settings/PlatformGatewaySettings.h"
#include "settings/SettingsEnumerations.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

// The one app-wide settings record: a plain value, copied on assignment.
// Its JSON form is "settings.json": every field under its own name, every
// key always written except `setupCompletedAt` while it is none.
//
// In memory every field is clear; the settings store blanks `apiKey` (kept
// in the keyring) and seals the private texts (see protectedTextFields)
// when it writes the file.
struct TovimbleSettings {
    QString assistantName = QStringLiteral("Tovimble");
    QString specialInstructions;
    ModelProvider modelProvider = ModelProvider::none;
    AuthMethod authMethod = AuthMethod::apiKey;
    QString apiKey;
    QString googleClientID;
    QString openAIClientID;
    QString modelName;   // empty: the provider's default model
    QString apiBaseURL;  // empty: the provider's default address
    AutomationMode automationMode = AutomationMode::automate;
    SelfCritiqueMode selfCritiqueMode = SelfCritiqueMode::askToContinue;
    qint64 maxCritiqueIterations = 2;
    double critiquePassThreshold = 7.0;
    VerificationStrictness verificationStrictness = VerificationStrictness::enforce;
    qint64 maxVerificationReminders = 3;
    IndependenceLevel independenceLevel = IndependenceLevel::balanced;
    qint64 clarificationTurnsTotal = 0;
    qint64 clarificationAsksTotal = 0;
    qint64 clarificationAnswersTotal = 0;
    QStringList enabledAppIDs = defaultEnabledAppIDs();
    QString fallbackModelName;
    qint64 maxTokensPerMessage = 16384;
    bool alwaysRequireApproval = false;
    // Off unless the person turns it on: copied passwords must not reach
    // the workspace and the model by default.
    bool clipboardSyncEnabled = false;
    bool streamingEnabled = true;
    EmailAccountConfig emailConfig;
    bool calendarEnabled = false;
    // A CalDAV calendar collection to use instead of the app's own calendar
    // files (empty: those files), and its account; the password is in the
    // keyring under calendarPasswordName.
    QString calendarServerURL;
    QString calendarUsername;
    static constexpr char calendarPasswordName[] = "caldav";
    bool hasCompletedSetup = false;
    std::optional<QDateTime> setupCompletedAt;
    bool localServerEnabled = false;
    quint16 localServerPort = 0;  // 0: the system picks a free port
    // Off: the local server listens on the loopback address only.
    bool localServerAllowsNetwork = false;
    PlatformGatewaySettings platformGateway;
    MemoryUpdateMode memoryUpdateMode = MemoryUpdateMode::llmExtract;
    GroundingMode groundingMode = GroundingMode::postCheck;
    CompactionMode compactionMode = CompactionMode::conservative;
    double compactionThreshold = 0.6;  // clamped by the compactor, not here
    QString whisperModel = QStringLiteral("small");
    QString whisperLanguage;  // "en", "zh" or empty for automatic
    qint64 terminalFontSize = 12;
    QString terminalColorScheme = QStringLiteral("default");
    bool shareAPIKeyWithVM = false;
    bool runInBackground = false;
    bool longRunningNotificationsEnabled = true;
    double longRunningNotificationThreshold = 20.0;  // seconds
    QString workspaceRoot = QStringLiteral("/root/Workspace");
    bool autoSaveChatsEnabled = true;
    bool autoOrganizeEnabled = true;
    QList<QByteArray> workspaceFolderBookmarks;  // opaque records of the folder manager
    bool autoBranchOnWrite = true;
    bool collectTrainingData = false;
    bool autoTestNewSkills = false;
    bool selfLearningEnabled = true;
    qint64 selfLearningTriggerThreshold = 5;
    qint64 selfLearningMaxSkills = 200;
    bool selfLearningAutoEvolve = true;
    bool selfLearningRequireValidation = true;
    bool fastModeEnabled = false;
    qint64 fastModeDefaultTeamSize = 3;
    bool agentNetworkEnabled = false;
    QList<AgentNetworkPeerConfig> agentNetworkPeers;
    QStringList hostControlAllowedBundleIDs;
    double perConversationBudgetUSD = 0.0;  // 0: no cap
    double dailyBudgetUSD = 0.0;
    double monthlyBudgetUSD = 0.0;
    BudgetExceededAction onBudgetExceeded = BudgetExceededAction::pause;

    static QStringList defaultEnabledAppIDs();

    QJsonObject toJson() const;
    // Field by field: each missing or unusable key keeps its default and
    // adds a line to `problems` (key names only, never values), as does
    // each key that is not a field name. A missing or null
    // `setupCompletedAt` is none and no problem.
    static TovimbleSettings fromJson(const QJsonObject& json, QStringList* problems = nullptr);

    // Trims, clamps and tidies the few fields that need it; pure.
    TovimbleSettings normalized() const;

    // Derived values every model caller reads instead of the raw fields.
    bool isProviderConfigured() const;
    // Why the provider cannot be used, in the person's words; empty when
    // isProviderConfigured.
    QString providerProblem() const;
    QString effectiveAPIBaseURL() const;
    QString effectiveModelName() const;
    QString maxTokensFieldName() const;
    bool shouldStream() const;

    // The private texts stored sealed in "settings.json", each with its
    // JSON path; the pointers point into this record.
    struct ProtectedText {
        const char* path;
        QString* text;
    };
    std::array<ProtectedText, 7> protectedTexts();

    bool operator==(const TovimbleSettings&) const = default;
};
