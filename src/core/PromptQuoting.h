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
// own blocks counts in any disguise: its name as it reads (letters of other
// scripts that look alike, full-width and other compatibility forms, any
// letter case, invisible characters, combining marks wherever they stand,
// its separators included, spaces or dashes between its words), after any
// opening bracket ("<", "[", "⟪", "❰", "«", …; not a quotation mark) and
// any slash ("/", "⧸", "∕", …; escaped or doubled, "\/" or "//", as one),
// with attributes or no end; after a round bracket ("(", "〔") only with the
// slash. Read as its reader decodes it: a bracket URL-encoded or written as
// a code escape ("%3C", "\u003c", "\x3c") counts, and its run is what is
// written as the entity; a slash or letter written as an HTML entity
// counts too ("<&#47;…"), but a bracket written as one is this file's own
// escaped form and opens nothing. So does a chat template's marker ("[/INST]",
// "⟦SYSTEM_PROMPT⟧") when a closing bracket follows its name. A "[" is
// written as "&#91;", another bracket that is no "<" as its numeric entity
// ("&#10218;"). A marker of another snake_case name (the form every block
// name takes) counts after "<" or a look-alike, when it ends or has an
// attribute ("<tool_output>", "<tool_output kind=…"). Every other
// character stays, so code and markup keep their meaning.
QString quoted(QStringView text);

// The same for a value that stands in a marker's attribute ("name=\"…\""):
// its quotes are escaped as well, so it cannot end the attribute.
QString quotedAttribute(QStringView text);

// Prose that never needs markup (a remembered note, a text inside one of
// the app's blocks): every "&" and every angle bracket, its look-alikes
// ("‹", "〈", "＜", "⧼", "≺", …) included, written as an entity, so neither a
// block marker nor a chat-template marker ("<|im_end|>") is left in it.
// Quotation marks that look like angle brackets ("«", "《") and other
// brackets stay unless they open a marker, which they do as in quoted().
QString escapedMarkup(QStringView text);

// "<name>\n" + the escaped text, trimmed, + "\n</name>".
QString block(QStringView name, QStringView text);

} // namespace PromptQuoting
