#pragma once

#include <QString>
#include <QStringView>

// What a log line tells of a text of the person's conversation (a message,
// a model's reply, a prompt, a tool's input or output): its size, never its
// words, so the log holds nothing of what was said.
QString loggedSize(QStringView text);  // "412 characters"
