/*
 * Answers the code index tools by turning a tool call's arguments into a query on the shared
 * codebase indexer and its results into plain text. The indexer is handed in separately, and until
 * that happens every lookup here fails with a request to open a workspace. Each tool then takes
 * the same path: read the required text, read an optional bounded number, query, and format one
 * entry per result. A missing argument is a failure, while an empty result is an ordinary answer.
 */
#include "vm/apps/ide/VMIDEApp.h"

#include "workspace/index/CodebaseIndexer.h"

using namespace Qt::StringLiterals;

namespace {

// "  kind Parent.name  file:line\n    signature"
QString ideIndexSymbolEntry(const IndexedSymbol& symbol)
{
    // A symbol without a parent loses the dot as well: "method Foo.bar  a.cpp:12" with one,
    // "function bar  a.cpp:12" without.
    return symbol.kind + u' ' + (symbol.parent ? *symbol.parent + u'.' : QString()) + symbol.name + u"  "_s
        + symbol.file + u':' + QString::number(symbol.line) + u"\n    "_s + symbol.signature;
}

// Reads an optional whole number. An absent key or a value that intValue() cannot give as an
// integer yields the fallback, which is not clamped.
int ideIndexCount(const ToolCall& call, const QString& key, int fallback)
{
    const auto found = call.arguments.constFind(key);
    if (found == call.arguments.cend())
        return fallback;
    const std::optional<qint64> value = found->intValue();
    if (!value)
        return fallback;
    // Clamping before the cast keeps a huge 64-bit value from being cut down to a wrong int: 50000
    // becomes 10000 and -3 becomes 0, so zero can reach the indexer.
    return int(std::clamp<qint64>(*value, 0, 10'000));
}

} // namespace

// Passing null puts the tools back to answering that no indexer is available.
void VMIDEApp::setCodebaseIndexer(std::shared_ptr<CodebaseIndexer> indexer)
{
    m_codebaseIndexer = std::move(indexer);
}

// The last block has no name check, so any tool name not matched earlier is handled as a call
// graph request; a new tool needs its branch before it.
ToolResultPayload VMIDEApp::codeIndexTool(const ToolCall& call, const QString& tool)
{
    if (!m_codebaseIndexer)
        return failure(call, u"Codebase indexer not available. Open a workspace first."_s);
    const CodebaseIndexer& index = *m_codebaseIndexer;
    if (tool == u"code_find_symbol"_s) {
        const std::optional<QString> name = textMember(call.arguments, u"name"_s);
        if (!name)
            return failure(call, u"Missing name"_s);
        const QList<IndexedSymbol> symbols = index.searchSymbols(*name, ideIndexCount(call, u"limit"_s, 25));
        if (symbols.isEmpty())
            return answer(call, u"No symbols matching '"_s + *name + u"'."_s);
        QStringList entries;
        for (const IndexedSymbol& symbol : symbols)
            entries.append(u"  "_s + ideIndexSymbolEntry(symbol));
        // Counts the list that came back under the limit, so 25 here may not be the total in the
        // index.
        return answer(call, u"Found "_s + QString::number(symbols.size()) + u" symbol(s):\n"_s + entries.join(u'\n'));
    }
    if (tool == u"code_search_semantic"_s) {
        const std::optional<QString> query = textMember(call.arguments, u"query"_s);
        if (!query)
            return failure(call, u"Missing query"_s);
        // Asked before the query, so that a half-built index is not reported as having no matches.
        if (!index.isReady())
            return answer(call, u"Codebase index is still building — try again in a moment."_s);
        const QList<std::pair<IndexedSymbol, double>> matches =
            index.semanticMatches(*query, ideIndexCount(call, u"k"_s, 10));
        if (matches.isEmpty())
            return answer(call, u"No semantic matches for '"_s + *query + u"'."_s);
        QStringList entries;
        // The score is rounded to two decimals, so 0.873 shows as [0.87].
        for (const auto& [symbol, score] : matches)
            entries.append(u"  ["_s + QString::asprintf("%.2f", score) + u"] "_s + ideIndexSymbolEntry(symbol));
        return answer(call, u"Top "_s + QString::number(matches.size()) + u" semantic match(es) for '"_s + *query
                                + u"':\n"_s + entries.join(u'\n'));
    }
    if (tool == u"code_find_references"_s) {
        const std::optional<QString> symbol = textMember(call.arguments, u"symbol"_s);
        if (!symbol)
            return failure(call, u"Missing symbol"_s);
        const QList<SymbolReference> references = index.references(*symbol, ideIndexCount(call, u"limit"_s, 100));
        if (references.isEmpty())
            return answer(call, u"No references to '"_s + *symbol + u"' found."_s);
        QStringList lines;
        for (const SymbolReference& reference : references)
            lines.append(u"  "_s + reference.file + u':' + QString::number(reference.line) + u"  "_s + reference.context);
        return answer(call, QString::number(references.size()) + u" reference(s) to '"_s + *symbol + u"':\n"_s
                                + lines.join(u'\n'));
    }
    // code_call_graph
    const std::optional<QString> function = textMember(call.arguments, u"function"_s);
    if (!function)
        return failure(call, u"Missing function"_s);
    const int depth = ideIndexCount(call, u"depth"_s, 2);
    const QList<CallGraphEdge> edges = index.callGraph(*function, std::min(depth, 16));
    // An empty list does not tell a function without calls from an unknown one, so the answer
    // names both.
    if (edges.isEmpty())
        return answer(call, u"No outgoing calls from '"_s + *function + u"' (or function not indexed)."_s);
    QStringList lines;
    for (const CallGraphEdge& edge : edges)
        lines.append(u"  "_s + edge.caller + u" -> "_s + edge.callee + u"  ("_s + edge.file + u':'
                     + QString::number(edge.line) + u')');
    return answer(call, u"Call graph for '"_s + *function + u"' (depth "_s + QString::number(depth) + u"):\n"_s
                            + lines.join(u'\n'));
}
