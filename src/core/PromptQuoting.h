#pragma once

#include <QString>
#include <QStringView>

// Text that did not come from the app itself (memories, the profile and
// soul files, skills, learned workflows and lessons, tool results, web
// pages, file contents) on its way into a prompt. The prompt is made of
// blocks between markers like "<user_memories>" and "</user_memories>"; a
// stored text that held such a marker could close its block and open
// another one of its own. Every prompt text from outside goes through here.
namespace PromptQuoting {

// The text with the "<" of every block marker written as "&lt;": it reads
// the same to a model, but opens and closes nothing. A marker of the app's
// own blocks counts in any letter case, with spaces, attributes or no end;
// of another snake_case name (the form every block name takes), when it
// ends or has an attribute ("<tool_output>", "<tool_output kind=…"). Every
// other character stays, so code and markup keep their meaning.
QString quoted(QStringView text);

// The same for a value that stands in a marker's attribute ("name=\"…\""):
// its quotes are escaped as well, so it cannot end the attribute.
QString quotedAttribute(QStringView text);

// Prose that never needs markup (a remembered note): every "&", "<" and ">"
// written as an entity.
QString escapedMarkup(QStringView text);

// "<name>\n" + the quoted text, trimmed, + "\n</name>".
QString block(QStringView name, QStringView text);

} // namespace PromptQuoting
