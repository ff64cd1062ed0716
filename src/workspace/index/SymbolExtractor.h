#pragma once

#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <optional>

// One call-like use of a name: an identifier followed by "(".
struct SymbolReference {
    QString symbolName;
    QString file;     // relative to the workspace root
    qint64 line = 0;  // 1-based
    QString context;  // the trimmed line, at most 160 characters

    bool operator==(const SymbolReference&) const = default;
};

// The declarations and references of one source file, found line by line
// with each language's table of patterns. Pure functions. File text is
// outside input: lines longer than kMaxLineLength are passed over and a
// file stops after kMaxLines lines or kTimeBudgetMs of matching, so one odd
// file cannot stall the index.
namespace SymbolExtractor {

inline constexpr int kMaxLineLength = 1000;
inline constexpr int kMaxLines = 50'000;
inline constexpr int kTimeBudgetMs = 250;

struct Pattern {
    QString regex;  // first capture group: the name
    QString kind;   // "function", "class", "struct", "enum", "protocol", "extension", "typealias"
};

struct Raw {
    QString name;
    QString kind;
    qint64 line = 0;
    QString signature;  // the trimmed line, at most 200 characters
    std::optional<QString> comments;
    std::optional<QString> parent;
    QStringList contextLines;  // the line and up to three after it

    bool operator==(const Raw&) const = default;
};

struct Language {
    QList<Pattern> patterns;
    QList<QRegularExpression> compiled;  // in the order of `patterns`
    QString lineComment;
    std::optional<QString> docComment;
};

// The table for a language name ("python", "cpp", …; anything else: Generic).
const Language& languageTable(const QString& language);
QList<Raw> extract(const QString& text, const QString& language);
// The comment lines just above line `index` (up to seven), joined by spaces.
std::optional<QString> leadingComments(const QStringList& lines, qsizetype index, const Language& language);
QList<SymbolReference> extractReferences(const QString& text, const QString& relativePath);
// Names never recorded as references ("if", "print", "String", …).
bool isReferenceKeyword(const QString& name);

} // namespace SymbolExtractor
