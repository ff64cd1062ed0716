#pragma once

#include <QLoggingCategory>

// The twelve shared log categories, all under "com.tovimble.app".
// Log lines begin with the name of the component that writes them:
//   qCWarning(lcStorage) << "ConversationStore: save failed —" << error;
Q_DECLARE_LOGGING_CATEGORY(lcAssistant)
Q_DECLARE_LOGGING_CATEGORY(lcStorage)
Q_DECLARE_LOGGING_CATEGORY(lcGateway)
Q_DECLARE_LOGGING_CATEGORY(lcVm)
Q_DECLARE_LOGGING_CATEGORY(lcVmToolRegistry)
Q_DECLARE_LOGGING_CATEGORY(lcVmCliProvider)
Q_DECLARE_LOGGING_CATEGORY(lcAutonomous)
Q_DECLARE_LOGGING_CATEGORY(lcLearning)
Q_DECLARE_LOGGING_CATEGORY(lcSpeech)
Q_DECLARE_LOGGING_CATEGORY(lcPlugin)
Q_DECLARE_LOGGING_CATEGORY(lcModels)
Q_DECLARE_LOGGING_CATEGORY(lcMemory)
Q_DECLARE_LOGGING_CATEGORY(lcHostControl)
Q_DECLARE_LOGGING_CATEGORY(lcEmail)

// Prefix of every category name; components with a logger of their own
// ("shell-session", …) use it too.
inline constexpr char kLogSubsystem[] = "com.tovimble.app";
