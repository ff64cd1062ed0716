/*
 * Turns untagged IMAP lines into message summaries, search results, mailbox names and counts. The
 * functions for FETCH and LIST lines check the leading words, then hand the rest to parseValues,
 * where a recursive Reader builds a tree of lists, strings, atoms and NIL. SEARCH and EXISTS lines
 * are flat, so splitting at spaces is enough for them. Lines of another kind are skipped, and a
 * value that cannot be read ends the parse with what was read before it.
 */
#include "integrations/email/IMAPParse.h"

#include <algorithm>

#include "integrations/email/MimeText.h"

namespace IMAPParse {

namespace {

// Keeps a reference to the text, so the text must outlive the reader. Each value returned has
// moved the position forward, which is what lets the loops over next() end.
class Reader {
public:
    Reader(const QByteArray& text, qsizetype at) : m_text(text), m_at(at) {}

    bool atEnd() const { return m_at >= m_text.size(); }

    void skipBlanks()
    {
        while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\r' || m_text[m_at] == '\n'))
            ++m_at;
    }

    // One value, or nothing at a ")" or the end.
    std::optional<Value> next(int depth)
    {
        skipBlanks();
        // The depth limit bounds the recursion, so a line of many opening parentheses cannot
        // exhaust the stack.
        if (atEnd() || m_text[m_at] == ')' || depth > 64)
            return std::nullopt;
        const char c = m_text[m_at];
        Value value;
        if (c == '(') {
            ++m_at;
            value.kind = Value::Kind::list;
            while (auto item = next(depth + 1))
                value.items << *item;
            // A list cut off by the end of the text is still returned with the items read so far.
            skipBlanks();
            if (!atEnd() && m_text[m_at] == ')')
                ++m_at;
            return value;
        }
        if (c == '"') {
            ++m_at;
            value.kind = Value::Kind::string;
            while (!atEnd() && m_text[m_at] != '"') {
                // The backslash is skipped and the next byte taken as it is, so an escaped quote
                // does not end the string.
                if (m_text[m_at] == '\\' && m_at + 1 < m_text.size())
                    ++m_at;
                value.text += m_text[m_at++];
            }
            // Steps over the closing quote. If the quote is missing, the position ends one past
            // the size, which is why atEnd tests with >=.
            ++m_at;
            return value;
        }
        if (c == '{') {
            // Worked through for {5}, CR, LF, hello at position 0: the brace closes at 2, the line
            // ends at 4, the text is bytes 5 to 9 and reading goes on at 10.
            const qsizetype close = m_text.indexOf('}', m_at);
            const qsizetype lineEnd = m_text.indexOf('\n', m_at);
            if (close < 0 || lineEnd < 0)
                return std::nullopt;
            QByteArray digits = m_text.mid(m_at + 1, close - m_at - 1);
            if (digits.endsWith('+'))
                digits.chop(1);  // a non-synchronising literal
            // Digits only: a sign or a size past the text would move the
            // reader backwards or off the end.
            bool ok = !digits.isEmpty()
                && std::all_of(digits.begin(), digits.end(), [](char d) { return d >= '0' && d <= '9'; });
            // toLongLong clears ok when the digits overflow, so a huge number is refused as well.
            const qsizetype size = ok ? digits.toLongLong(&ok) : 0;
            // The size is compared with the bytes left rather than added to the position, so the
            // test itself cannot overflow.
            if (!ok || close > lineEnd || size > m_text.size() - (lineEnd + 1))
                return std::nullopt;
            value.kind = Value::Kind::string;
            value.text = m_text.mid(lineEnd + 1, size);
            m_at = lineEnd + 1 + size;
            return value;
        }
        // An atom; "BODY[TEXT]" and "BODY[HEADER.FIELDS (A B)]" keep their brackets.
        qsizetype end = m_at;
        int brackets = 0;
        while (end < m_text.size()) {
            const char d = m_text[end];
            if (d == '[')
                ++brackets;
            else if (d == ']')
                --brackets;
            else if (brackets == 0 && (d == ' ' || d == '(' || d == ')' || d == '\r' || d == '\n'))
                break;
            ++end;
        }
        value.text = m_text.mid(m_at, end - m_at);
        m_at = end;
        // Only a bare NIL means no value; a quoted "NIL" was handled above and stays a string.
        value.kind = value.text.compare("NIL", Qt::CaseInsensitive) == 0 ? Value::Kind::nil : Value::Kind::atom;
        if (value.kind == Value::Kind::nil)
            value.text.clear();
        return value;
    }

private:
    const QByteArray& m_text;
    qsizetype m_at;
};

QList<Address> addresses(const Value& list)
{
    QList<Address> out;
    for (const Value& entry : list.items) {
        // An address holds name, route, mailbox and host, in that order; the route is not used.
        if (entry.kind != Value::Kind::list || entry.items.size() < 4)
            continue;
        Address address;
        address.name = entry.items[0].decoded();
        const QString mailbox = QString::fromUtf8(entry.items[2].text);
        const QString host = QString::fromUtf8(entry.items[3].text);
        if (!mailbox.isEmpty() && !host.isEmpty())
            address.email = mailbox + QLatin1Char('@') + host;
        if (!address.email.isEmpty() || !address.name.isEmpty())
            out << address;
    }
    return out;
}

// The words of an untagged line: "* 3 FETCH" → {"*", "3", "FETCH"}.
QList<QByteArray> leadingWords(const QByteArray& line, int count, qsizetype* end)
{
    QList<QByteArray> words;
    qsizetype at = 0;
    while (words.size() < count && at < line.size()) {
        // The offset handed back lies behind the last word's space: three words of "* 3 FETCH (UID
        // 7)" give 10, the opening parenthesis. When no space is left, the position passes the end
        // and is clamped to the size.
        qsizetype space = line.indexOf(' ', at);
        if (space < 0)
            space = line.size();
        words << line.mid(at, space - at).trimmed();
        at = space + 1;
    }
    *end = std::min(at, line.size());
    return words;
}

}  // namespace

QString Value::decoded() const
{
    if (kind == Kind::nil || kind == Kind::list)
        return {};
    return MimeText::decodeHeaderValue(text);
}

QList<Value> parseValues(const QByteArray& text, qsizetype from)
{
    Reader reader(text, from);
    QList<Value> out;
    while (!reader.atEnd()) {
        auto value = reader.next(0);
        // A stray ")" yields nothing and does not move the reader, so without this break the loop
        // would never end.
        if (!value)
            break;
        out << *value;
    }
    return out;
}

QString Address::display() const
{
    if (name.isEmpty())
        return email;
    if (email.isEmpty())
        return name;
    return name + QStringLiteral(" <") + email + QLatin1Char('>');
}

bool MessageSummary::seen() const
{
    // The flags are stored with their leading backslash, so it belongs to the comparison.
    return flags.contains(QStringLiteral("\\Seen"), Qt::CaseInsensitive);
}

QList<MessageSummary> fetchSummaries(const QList<QByteArray>& untagged)
{
    QList<MessageSummary> out;
    for (const QByteArray& line : untagged) {
        qsizetype end = 0;
        const QList<QByteArray> words = leadingWords(line, 3, &end);
        if (words.size() < 3 || words[0] != "*" || words[2].toUpper() != "FETCH")
            continue;
        MessageSummary summary;
        summary.seq = words[1].toLongLong();
        const QList<Value> values = parseValues(line, end);
        if (values.isEmpty() || values.first().kind != Value::Kind::list)
            continue;
        const QList<Value>& items = values.first().items;
        // The items alternate between key and value, as in UID 7 FLAGS (\Seen), and may come in
        // any order. A last key without a value is ignored, and fields the server did not send
        // keep their defaults.
        for (qsizetype i = 0; i + 1 < items.size(); i += 2) {
            const QByteArray key = items[i].text.toUpper();
            const Value& value = items[i + 1];
            if (key == "UID") {
                summary.uid = value.text.toLongLong();
            } else if (key == "FLAGS") {
                for (const Value& flag : value.items)
                    summary.flags << QString::fromUtf8(flag.text);
            } else if (key == "ENVELOPE" && value.items.size() >= 10) {
                // The envelope's ten fields have fixed places: 0 date, 1 subject, 2 from, 4
                // reply-to, 9 message id. Sender, the recipients and in-reply-to lie between them
                // and are not read.
                summary.date = QString::fromUtf8(value.items[0].text);
                summary.subject = value.items[1].decoded();
                summary.from = addresses(value.items[2]);
                summary.replyTo = addresses(value.items[4]);
                summary.messageID = QString::fromUtf8(value.items[9].text);
            } else if (key.startsWith("BODY[")) {
                // Any body section matches, whatever its brackets hold; if several arrive, the
                // last one stays.
                summary.body = value.text;
            }
        }
        out << summary;
    }
    return out;
}

QList<qint64> searchNumbers(const QList<QByteArray>& untagged)
{
    QList<qint64> out;
    for (const QByteArray& line : untagged) {
        const QList<QByteArray> words = line.trimmed().split(' ');
        if (words.size() < 2 || words[0] != "*" || words[1].toUpper() != "SEARCH")
            continue;
        for (qsizetype i = 2; i < words.size(); ++i) {
            bool ok = false;
            const qint64 number = words[i].toLongLong(&ok);
            // Words that are not whole numbers are passed over: "* SEARCH 2 5 (MODSEQ 9)" gives 2
            // and 5.
            if (ok)
                out << number;
        }
    }
    return out;
}

QStringList listNames(const QList<QByteArray>& untagged)
{
    QStringList out;
    for (const QByteArray& line : untagged) {
        qsizetype end = 0;
        const QList<QByteArray> words = leadingWords(line, 2, &end);
        if (words.size() < 2 || words[0] != "*" || words[1].toUpper() != "LIST")
            continue;
        const QList<Value> values = parseValues(line, end);
        // A full line holds flags, the hierarchy delimiter and the name: (\HasNoChildren) "/"
        // "INBOX" gives INBOX.
        if (values.size() < 3)
            continue;
        // Names carrying either flag cannot be opened as mailboxes, so they are left out.
        bool selectable = true;
        for (const Value& flag : values[0].items) {
            if (flag.text.compare("\\Noselect", Qt::CaseInsensitive) == 0 ||
                flag.text.compare("\\NonExistent", Qt::CaseInsensitive) == 0)
                selectable = false;
        }
        if (selectable)
            out << MimeText::decodeMailboxName(values[2].text);
    }
    return out;
}

std::optional<qint64> existsCount(const QList<QByteArray>& untagged)
{
    for (const QByteArray& line : untagged) {
        const QList<QByteArray> words = line.trimmed().split(' ');
        // "* 23 EXISTS" gives 23. The first such line wins, and no line at all gives nullopt,
        // which is distinct from a count of 0.
        if (words.size() == 3 && words[0] == "*" && words[2].toUpper() == "EXISTS")
            return words[1].toLongLong();
    }
    return std::nullopt;
}

}  // namespace IMAPParse
