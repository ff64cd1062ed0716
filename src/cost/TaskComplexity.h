#pragma once

#include <QString>
#include <QStringView>

#include <array>
#include <optional>

// How big a task is, for its token limit. Raw values equal the case names.
enum class TaskComplexity { trivial, easy, medium, hard, complex, project, research, devops };

QString toString(TaskComplexity complexity);
std::optional<TaskComplexity> taskComplexityFromString(QStringView text);
const std::array<TaskComplexity, 8>& allTaskComplexities();
// "Trivial", …, "DevOps".
QString displayName(TaskComplexity complexity);

// The class of a request by its keywords (first matching group wins);
// without one, `autonomous` work is complex, and a chat request of up to
// eight words trivial, a longer one medium. A blank text is easy.
TaskComplexity classifyTaskComplexity(const QString& text, bool autonomous);
