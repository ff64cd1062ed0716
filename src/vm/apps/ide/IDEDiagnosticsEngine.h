#pragma once

#include "vm/apps/ide/IDEEditorState.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

enum class IDEDiagnosticSeverity { error, warning, info, hint };
QString toString(IDEDiagnosticSeverity severity);  // "error", "warning", "info", "hint"
// Exact, case-sensitive.
std::optional<IDEDiagnosticSeverity> ideDiagnosticSeverityFromString(QStringView text);

// One problem in a file, found by a lint rule or added by the agent.
struct IDEDiagnostic {
    QUuid id;
    QString path;
    qint64 line = 1;
    qint64 col = 1;
    IDEDiagnosticSeverity severity = IDEDiagnosticSeverity::warning;
    QString message;
    QString source;  // the rule's name, or what the adder gives

    bool operator==(const IDEDiagnostic&) const = default;
};

// The IDE's list of problems and its five built-in lint rules (long lines,
// trailing whitespace, task markers, debug logging, unbalanced brackets),
// which look at raw lines, so they work the same in every language. Kept
// in memory only. Main thread.
class IDEDiagnosticsEngine {
public:
    static constexpr int kMaxLineLength = 120;

    QList<IDEDiagnostic> diagnostics;

    // Appends the findings of the rules over the tab's text; earlier
    // entries stay.
    void lint(const IDETab& tab);
    // The counts and the diagnostics grouped by file; "No diagnostics."
    // when none match. A severity that is no severity's name filters nothing.
    QString report(const std::optional<QString>& path, const std::optional<QString>& severity) const;
    void clear(const QString& path);
    void clearAll() { diagnostics.clear(); }

    // Whether a path is a test's: it lies in a test folder (tests,
    // __tests__ and the behaviour-test folders of RSpec and Jasmine) or its
    // file is named like a test (test_x.py, x_test.go, XTests.swift, …).
    // Debug logging is allowed there.
    static bool isTestPath(const QString& path);
    // The bracket counts over code only: strings and comments are passed
    // over. Braces, brackets, parentheses.
    static std::array<qint64, 3> bracketBalance(const QString& content, const std::optional<QString>& language);
};
