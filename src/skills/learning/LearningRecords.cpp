/*
 * Gives each task outcome its lowercase name; a value outside the three falls through to
 * "success".
 */
#include "skills/learning/LearningRecords.h"

QString toString(TaskOutcome outcome)
{
    switch (outcome) {
    case TaskOutcome::success: return QStringLiteral("success");
    case TaskOutcome::failure: return QStringLiteral("failure");
    case TaskOutcome::partial: return QStringLiteral("partial");
    }
    return QStringLiteral("success");
}
