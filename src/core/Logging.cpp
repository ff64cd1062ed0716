/*
 * Defines log categories, each as a function named by the macro's first argument and returning the
 * category of that name. Without a severity argument every level starts enabled, until a logging
 * rule says otherwise.
 */
#include "core/Logging.h"

Q_LOGGING_CATEGORY(lcAssistant, "com.tovimble.app.assistant")
Q_LOGGING_CATEGORY(lcStorage, "com.tovimble.app.storage")
Q_LOGGING_CATEGORY(lcGateway, "com.tovimble.app.gateway")
Q_LOGGING_CATEGORY(lcVm, "com.tovimble.app.vm")
Q_LOGGING_CATEGORY(lcAutonomous, "com.tovimble.app.autonomous")
Q_LOGGING_CATEGORY(lcLearning, "com.tovimble.app.learning")
Q_LOGGING_CATEGORY(lcSpeech, "com.tovimble.app.speech")
Q_LOGGING_CATEGORY(lcPlugin, "com.tovimble.app.plugin")
Q_LOGGING_CATEGORY(lcModels, "com.tovimble.app.models")
Q_LOGGING_CATEGORY(lcMemory, "com.tovimble.app.memory")
Q_LOGGING_CATEGORY(lcHostControl, "com.tovimble.app.hostControl")
Q_LOGGING_CATEGORY(lcEmail, "com.tovimble.app.email")
