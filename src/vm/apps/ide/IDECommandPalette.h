#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <optional>

enum class IDECommandCategory { planning, review, testing, refactoring, documentation, navigation };
QString toString(IDECommandCategory category);  // "planning", …
std::optional<IDECommandCategory> ideCommandCategoryFromString(QStringView text);

// A workflow command: Markdown steps the agent follows with the IDE tools.
struct IDECommand {
    QString name;
    QString description;
    IDECommandCategory category = IDECommandCategory::planning;
    QString workflow;

    bool operator==(const IDECommand&) const = default;
};

// The IDE's eight workflow commands and its code-snippet templates, fixed
// when the IDE app is built. Running a command runs nothing: it hands the
// agent the command's instructions.
class IDECommandPalette {
public:
    IDECommandPalette();

    const QList<IDECommand>& commands() const { return m_commands; }
    // Key: snippet name, "_" and language key ("function_python").
    const QHash<QString, QString>& snippets() const { return m_snippets; }

    // "Available IDE Commands:" and the commands grouped by category; a
    // text that names no category lists them all.
    QString listCommands(const std::optional<QString>& category) const;
    // "# NAME - description", the workflow, and the arguments when given;
    // none for a name no command has (exact, case-sensitive).
    std::optional<QString> execute(const QString& name, const std::optional<QString>& args) const;
    // The template for the language, else the generic one; none for an
    // unknown snippet name.
    std::optional<QString> snippet(const QString& name, const QString& language) const;
    // "javascript", "typescript", "python", "swift", "go", "rust", "java",
    // "ruby" or "generic".
    static QString snippetLanguage(const QString& language);

private:
    QList<IDECommand> m_commands;
    QHash<QString, QString> m_snippets;
};
