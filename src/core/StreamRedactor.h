#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

#include <functional>
#include <memory>
#include <vector>

// A reply redacted as it streams, for a reader who is sent all of it again
// at each update (a paired phone). What is decided stays as it was
// redacted; each update reads what came since and a small window before it,
// so a long reply costs no more than its length. A tail that may still
// become a secret is held back until it is decided: the word still being
// written (it may grow into a key or a long random token) and a run that
// begins a remembered secret as the redaction reads the shown text
// (ShownText: in one letter case, without what rendering drops), blanks and
// breaks left out, as the redaction may find the secret. The last update
// (`final`) gives all of it. One thread at a time.
class StreamRedactor {
public:
    StreamRedactor();
    ~StreamRedactor();
    StreamRedactor(const StreamRedactor&) = delete;
    StreamRedactor& operator=(const StreamRedactor&) = delete;

    // The text so far, redacted, without the tail held back. A text that
    // does not go on from the last one begins the stream anew. `final`: the
    // whole text, nothing held back; the next update begins anew.
    QString update(const QString& textSoFar, bool final = false);
    void reset();

    // The redaction of one piece: each goes through here.
    static QString redactedPiece(const QString& piece);
    // For tests: told the length of every piece the redaction reads and
    // of every run the hold-back reads back through, on the thread that
    // reads it; nothing to stop.
    static void setReadObserver(std::function<void(qsizetype length)> observer);

    // Where, in `text`, begins the longest tail that is the start of one of
    // the `secrets` but not all of it (text.size() when none): both read as
    // shown (ShownText), in one letter case, without blanks, breaks and
    // what rendering drops. Only the last `window` characters are read.
    static qsizetype secretStartAt(QStringView text, const QStringList& secrets, qsizetype window = kWindow);

    // A decided piece is at least this long, and decided only when this
    // much has come after it.
    static constexpr qsizetype kLeastPiece = 1024;
    static constexpr qsizetype kLookAhead = 512;
    // The undecided text is redacted again at every update up to this
    // length; past it only when it has doubled, so a reply that gives no
    // place to cut (a key block never closed, a table without breaks)
    // still costs no more than its length.
    static constexpr qsizetype kWindow = 4096;
    // The word still being written is held from this length on, as short
    // as a secret the app remembers may be.
    static constexpr qsizetype kHeldWord = 8;

private:
    struct HoldBack;

    void append(QStringView more);
    void tryToDecide();
    // Where the undecided text may be shown up to, at or before `end`.
    qsizetype showableUpTo(qsizetype end);
    // Where the piece from m_decidedEnd may end, or -1.
    qsizetype cutBefore(qsizetype limit) const;

    QString m_raw;
    qsizetype m_wordStart = 0;  // where the word still being written begins
    qsizetype m_decidedEnd = 0;
    QString m_decided;          // m_raw up to m_decidedEnd, redacted
    qsizetype m_nextTry = 0;    // undecided length at which a cut is tried again
    qsizetype m_shownEnd = -1;  // the undecided text last shown, up to there
    qsizetype m_readLength = 0; // how much of it the redaction read then
    qsizetype m_readWordStart = 0; // and where the word still being written began
    QString m_shown;
    // The secrets as the hold-back compares them, and what it has read of
    // the undecided text with them.
    std::unique_ptr<HoldBack> m_holdBack;
};
