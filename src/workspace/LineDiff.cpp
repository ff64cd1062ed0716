/*
 * Builds a unified diff of two texts, either of which may be absent. `unified` splits both into
 * lines, turns the lines into numbers so that comparing them is cheap, and sets aside the common
 * start and end. `shortestEdits` searches what lies between, and the joined edit list, which
 * covers every line of both sides in order, is then cut into hunks with their context. Whether a
 * text ends in a line break is carried beside its lines, because splitting loses it.
 */
#include "workspace/LineDiff.h"

#include <QHash>

#include <algorithm>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

enum class Op { equal, remove, insert };

// Indexes count from 0 in the whole text, not in the searched middle; the side an edit does not
// touch holds -1.
struct Edit {
    Op op;
    int oldIndex;  // for equal and remove
    int newIndex;  // for equal and insert
};

// Beyond this many differences the trace of the search grows too large;
// the middle part is then shown as removed and added whole, which is still
// a correct diff, only not the shortest.
constexpr int kMaxEditDistance = 2000;

// The shortest edit script from a to b (Myers' greedy search), the
// differences kept in the trace of each round to walk back from the end.
std::vector<Edit> shortestEdits(const std::vector<int>& a, const std::vector<int>& b, int aOffset, int bOffset)
{
    const int n = int(a.size());
    const int m = int(b.size());
    std::vector<Edit> edits;
    // Removes all of `a`, then inserts all of `b`. With one side empty this is already the
    // shortest script; it also serves when the search gives up.
    auto replaceWhole = [&] {
        for (int i = 0; i < n; ++i)
            edits.push_back({Op::remove, aOffset + i, -1});
        for (int j = 0; j < m; ++j)
            edits.push_back({Op::insert, -1, bOffset + j});
    };
    if (n == 0 || m == 0) {
        replaceWhole();
        return edits;
    }
    const int max = std::min(n + m, kMaxEditDistance);
    // A diagonal is k = x - y, from -max to max, and the search also reads the neighbour on either
    // side, so k is stored at k + max + 1. With max 2, k from -3 to 3 falls on cells 0 to 6, which
    // is 2 * max + 3 cells.
    const int offset = max + 1;
    std::vector<int> v(std::size_t(2 * max + 3), 0);
    std::vector<std::vector<int>> trace;
    int found = -1;
    for (int d = 0; d <= max && found < 0; ++d) {
        // Copied before the round changes `v`, so trace[d] holds what round d - 1 reached; the
        // walk back relies on this.
        trace.push_back(v);
        // After d differences k has the same parity as d. Steps of 2 leave the cells at k - 1 and
        // k + 1 as the previous round set them, so `v` can be updated in place.
        for (int k = -d; k <= d; k += 2) {
            // Takes the neighbour that got further in `a`: from k + 1 by inserting a line of `b`
            // (x stays), or from k - 1 by removing a line of `a` (x grows by 1). At the two outer
            // diagonals only one neighbour has been reached.
            int x = (k == -d || (k != d && v[std::size_t(offset + k - 1)] < v[std::size_t(offset + k + 1)]))
                        ? v[std::size_t(offset + k + 1)]
                        : v[std::size_t(offset + k - 1)] + 1;
            int y = x - k;
            // Equal lines cost no difference, so each path follows them as far as they go.
            while (x < n && y < m && a[std::size_t(x)] == b[std::size_t(y)]) {
                ++x;
                ++y;
            }
            v[std::size_t(offset + k)] = x;
            if (x >= n && y >= m) {
                found = d;
                break;
            }
        }
    }
    // For example, 1500 lines against 1500 with none in common need 3000 differences, more than
    // the 2000 allowed.
    if (found < 0) {
        replaceWhole();
        return edits;
    }
    // Walk back from (n, m) through the rounds.
    int x = n;
    int y = m;
    std::vector<Edit> reversed;
    // Each round undoes one difference by repeating the choice of the forward search on the same
    // values. For [1] against [2], round 2 undoes the insertion and round 1 the removal, so once
    // reversed the removal comes first.
    for (int d = found; d > 0; --d) {
        const std::vector<int>& previous = trace[std::size_t(d)];
        const int k = x - y;
        const bool down = k == -d || (k != d && previous[std::size_t(offset + k - 1)] < previous[std::size_t(offset + k + 1)]);
        const int prevK = down ? k + 1 : k - 1;
        const int prevX = previous[std::size_t(offset + prevK)];
        const int prevY = prevX - prevK;
        // The equal lines followed the round's insertion or removal, so going backwards they come
        // off first.
        while (x > prevX && y > prevY) {
            --x;
            --y;
            reversed.push_back({Op::equal, aOffset + x, bOffset + y});
        }
        if (down) {
            --y;
            reversed.push_back({Op::insert, -1, bOffset + y});
        } else {
            --x;
            reversed.push_back({Op::remove, aOffset + x, -1});
        }
    }
    // What remains are the equal lines that round 0 passed before any difference.
    while (x > 0 && y > 0) {
        --x;
        --y;
        reversed.push_back({Op::equal, aOffset + x, bOffset + y});
    }
    edits.assign(reversed.rbegin(), reversed.rend());
    return edits;
}

// An absent or empty text has no lines and counts as terminated, so it never gets the marker for a
// missing line break.
struct Side {
    QStringList lines;
    bool lastTerminated = true;
};

Side sideOf(const std::optional<QString>& text)
{
    Side side;
    if (!text)
        return side;
    side.lines = LineDiff::splitLines(*text);
    side.lastTerminated = text->isEmpty() || text->endsWith(u'\n');
    return side;
}

// Takes an index from 0 and writes a line number from 1: index 4 with 2 lines gives "5,2", with
// none "4,0".
QString rangeText(int firstIndex, int count)
{
    // A range of no lines starts at the line before it.
    const int start = count == 0 ? firstIndex : firstIndex + 1;
    return QString::number(start) + u',' + QString::number(count);
}

} // namespace

QStringList LineDiff::splitLines(const QString& text)
{
    QStringList lines;
    qsizetype start = 0;
    while (start < text.size()) {
        // A line break ends a line and does not start another: "a\nb" and "a\nb\n" both give two
        // lines, and an empty text gives none.
        const qsizetype end = text.indexOf(u'\n', start);
        if (end < 0) {
            lines.append(text.mid(start));
            break;
        }
        lines.append(text.mid(start, end - start));
        start = end + 1;
    }
    return lines;
}

QString LineDiff::unified(const std::optional<QString>& before, const std::optional<QString>& after,
                          const QString& fileName, int context)
{
    const Side oldSide = sideOf(before);
    const Side newSide = sideOf(after);
    const int n = int(oldSide.lines.size());
    const int m = int(newSide.lines.size());

    // Lines as numbers; a last line without its line break differs from the
    // same text with one.
    QHash<QString, int> ids;
    // A known line keeps its number and a new one gets the table's size: x, y, x become 0, 1, 0.
    // Both sides share the table, so equal numbers mean equal lines.
    auto idOf = [&ids](const QString& key) { return int(ids.insert(key, ids.value(key, int(ids.size()))).value()); };
    std::vector<int> a(static_cast<std::size_t>(n));
    std::vector<int> b(static_cast<std::size_t>(m));
    for (int i = 0; i < n; ++i)
        a[std::size_t(i)] = idOf(i == n - 1 && !oldSide.lastTerminated ? oldSide.lines[i] + u"\u0000"_s : oldSide.lines[i]);
    for (int j = 0; j < m; ++j)
        b[std::size_t(j)] = idOf(j == m - 1 && !newSide.lastTerminated ? newSide.lines[j] + u"\u0000"_s : newSide.lines[j]);

    // The common start and end are equal lines; the search runs between.
    int prefix = 0;
    while (prefix < n && prefix < m && a[std::size_t(prefix)] == b[std::size_t(prefix)])
        ++prefix;
    // Stops short of the prefix, so no line is counted twice. With "x", "x" against "x", the
    // prefix takes the only new line, the suffix stays 0 and one old line is left as removed.
    int suffix = 0;
    while (suffix < n - prefix && suffix < m - prefix && a[std::size_t(n - 1 - suffix)] == b[std::size_t(m - 1 - suffix)])
        ++suffix;
    std::vector<Edit> edits;
    edits.reserve(std::size_t(std::max(n, m)));
    for (int i = 0; i < prefix; ++i)
        edits.push_back({Op::equal, i, i});
    const std::vector<int> middleA(a.begin() + prefix, a.end() - suffix);
    const std::vector<int> middleB(b.begin() + prefix, b.end() - suffix);
    // Both sides skip the same number of lines, so `prefix` is the offset for each.
    const std::vector<Edit> middle = shortestEdits(middleA, middleB, prefix, prefix);
    edits.insert(edits.end(), middle.begin(), middle.end());
    for (int i = suffix; i > 0; --i)
        edits.push_back({Op::equal, n - i, m - i});

    QStringList out{u"--- a/"_s + fileName, u"+++ b/"_s + fileName};
    const int total = int(edits.size());
    auto lineText = [&](const Edit& e) {
        QString prefixChar = e.op == Op::equal ? u" "_s : e.op == Op::remove ? u"-"_s : u"+"_s;
        QString text = e.op == Op::insert ? newSide.lines[e.newIndex] : oldSide.lines[e.oldIndex];
        QStringList lines{prefixChar + text};
        // An equal last line unterminated on both sides gets one marker; if only one side lacks
        // the break, the ids differ and the line appears as removed and added.
        const bool oldLast = e.op != Op::insert && e.oldIndex == n - 1 && !oldSide.lastTerminated;
        const bool newLast = e.op != Op::remove && e.newIndex == m - 1 && !newSide.lastTerminated;
        if (oldLast || newLast)
            lines.append(u"\\ No newline at end of file"_s);
        return lines;
    };
    int i = 0;
    bool anyHunk = false;
    while (i < total) {
        if (edits[std::size_t(i)].op == Op::equal) {
            ++i;
            continue;
        }
        // A hunk: from `context` lines before this change to `context`
        // lines after the last change that lies within 2 * context of the
        // one before it.
        const int start = std::max(0, i - context);
        int end = i;  // one past the last change
        int j = i;
        while (j < total) {
            if (edits[std::size_t(j)].op != Op::equal) {
                end = j + 1;
                ++j;
                continue;
            }
            // Counts the equal lines up to the next change. With a context of 3, six of them keep
            // both changes in one hunk and seven split them, so the context of neighbouring hunks
            // cannot overlap.
            int run = 0;
            while (j + run < total && edits[std::size_t(j + run)].op == Op::equal)
                ++run;
            if (j + run >= total || run > 2 * context)
                break;
            j += run;
        }
        const int stop = std::min(total, end + context);
        int oldFirst = -1;
        int newFirst = -1;
        int oldCount = 0;
        int newCount = 0;
        // Where each side stands at the hunk's start, for empty ranges.
        int oldAt = 0;
        // Counts the lines of each side before the hunk. They are needed when the hunk has none of
        // that side: a new file of two lines gives "@@ -0,0 +1,2 @@".
        int newAt = 0;
        for (int k = 0; k < start; ++k) {
            if (edits[std::size_t(k)].op != Op::insert)
                ++oldAt;
            if (edits[std::size_t(k)].op != Op::remove)
                ++newAt;
        }
        QStringList body;
        for (int k = start; k < stop; ++k) {
            const Edit& e = edits[std::size_t(k)];
            if (e.op != Op::insert) {
                if (oldFirst < 0)
                    oldFirst = e.oldIndex;
                ++oldCount;
            }
            if (e.op != Op::remove) {
                if (newFirst < 0)
                    newFirst = e.newIndex;
                ++newCount;
            }
            body += lineText(e);
        }
        out.append(u"@@ -"_s + rangeText(oldFirst < 0 ? oldAt : oldFirst, oldCount) + u" +"_s
                   + rangeText(newFirst < 0 ? newAt : newFirst, newCount) + u" @@"_s);
        out += body;
        anyHunk = true;
        // Only equal lines lie between here and the next change, so none is skipped.
        i = stop;
    }
    // The file headers are dropped when nothing differs, which includes an absent text against an
    // empty one.
    return anyHunk ? out.join(u'\n') : u"(no changes)"_s;
}

#include "assistant/EditSnapshotStore.h"

QString EditSnapshot::unifiedDiff() const
{
    // Only the name after the last slash goes into the headers; a path without a slash is used
    // whole.
    const qsizetype slash = filePath.lastIndexOf(u'/');
    return LineDiff::unified(contentBefore, contentAfter, slash < 0 ? filePath : filePath.mid(slash + 1));
}
