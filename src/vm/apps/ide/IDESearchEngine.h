#pragma once

#include "core/ComponentError.h"
#include "vm/apps/ide/IDEEditorState.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

class LinuxBridge;

enum class IDESearchErrorCode {
    // The guest did not run the search (stopped, unreachable, timed out).
    workspaceUnavailable,
    // grep ran and reported an error (a missing folder, a bad pattern).
    searchFailed,
    // Shadow mode: the guest only describes commands, so nothing is searched.
    shadowMode,
};

class IDESearchError : public ComponentError<IDESearchErrorCode> {
public:
    using ComponentError::ComponentError;
};

// One hit of a text search.
struct IDESearchResult {
    QString path;
    int line = 0;  // 1-based; 0 when grep's line field was not a number
    int column = 1;
    QString matchedText;  // the query as given
    QString contextLine;

    bool operator==(const IDESearchResult&) const = default;
};

// How the query is matched and which files are looked at.
struct IDESearchOptions {
    bool caseSensitive = false;
    // Literal text by default; a Perl-style regular expression when set
    // (the guest's grep -P and the replace's QRegularExpression agree).
    bool regex = false;
    QStringList include;      // file-name globs; empty: every file
    QStringList exclude;      // file-name globs
    QStringList excludeDirs;  // folder names never entered (.git, node_modules)
};

// The hits of a replace's host-side pass over one file's text.
struct IDEReplaceCount {
    int matches = 0;
    QString text;            // the text with every match replaced
    QStringList firstLines;  // up to three "<line>:<text>" lines that match
    QString error;           // an invalid regular expression
};

// Finds text and symbols in the guest workspace with grep. Every value
// reaches the guest as an argument of a fixed script, never spliced into
// it; grep's exit status tells a hit list (0) from no match (1) and from
// an error (2), and a guest that did not answer is an error, never a hit.
// The provider key file in the home folder is never searched.
class IDESearchEngine {
public:
    static constexpr int kSearchTimeoutSeconds = 15;
    static constexpr int kSymbolTimeoutSeconds = 15;
    static constexpr int kMaxListedFiles = 500;
    // The guest file that holds the provider key: never searched, replaced
    // or committed.
    static constexpr char kProviderKeyFileName[] = ".tovimble_env";

    explicit IDESearchEngine(LinuxBridge* bridge);

    QCoro::Task<QList<IDESearchResult>> search(QString query, std::optional<QString> path, IDESearchOptions options,
                                               int maxResults);
    // The files holding at least one match, in grep's order.
    QCoro::Task<QStringList> matchingFiles(QString query, std::optional<QString> path, IDESearchOptions options);
    // "" when nothing matched; otherwise the symbol list for the model.
    QCoro::Task<QString> searchSymbol(QString name, std::optional<QString> kind, std::optional<QString> path);

    // "<n> result(s) in <m> file(s)", then the hits grouped by file.
    static QString formatResults(const QList<IDESearchResult>& results);
    // Replaces every match of `query` in `text` (literal, or a regular
    // expression whose \1 … refer to its groups).
    static IDEReplaceCount replaceAll(const QString& text, const QString& query, const QString& replacement,
                                      const IDESearchOptions& options);
    // grep -rnZ output ("path\0line:text" lines) as results.
    static QList<IDESearchResult> parseHits(const QString& output, const QString& query, int maxResults);
    enum class GrepMode {
        lines,    // matching lines, at most the limit from one file
        files,    // the names of matching files
        symbols,  // matching lines, the pattern an extended expression
    };
    // The grep script and its arguments: $1 the pattern, $2 the folder,
    // $3 the line limit, then the globs.
    static std::pair<QString, QStringList> grepCommand(const QString& pattern, const QString& root,
                                                       const IDESearchOptions& options, GrepMode mode, int lineLimit);

private:
    QString root(const std::optional<QString>& path) const;
    // Runs a grep script: the output of a hit list, "" for no match;
    // throws IDESearchError otherwise.
    QCoro::Task<QString> runGrep(QString script, QStringList arguments, int timeoutSeconds);

    QPointer<LinuxBridge> m_bridge;
};
