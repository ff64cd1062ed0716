/*
 * Turns text into mail headers and bodies, and raw mail back into text. Outgoing values are
 * cleaned of line breaks and then folded or put into encoded words, while bodies become
 * quoted-printable. Incoming mail is cut into headers and body, multipart bodies are searched
 * recursively, and a chosen part has its transfer encoding undone before its charset is applied.
 * The functions keep no state between calls, and the decoders report no errors: a broken escape
 * stays in the text as it came.
 */
#include "integrations/email/MimeText.h"

#include <QRegularExpression>
#include <QStringDecoder>
#include <QTextDocumentFragment>

namespace MimeText {

namespace {

// Printable ASCII from blank to "~". A tab falls outside, so a value holding one is sent as
// encoded words; an empty text counts as plain.
bool isPlainAscii(const QString& text)
{
    for (QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return false;
    }
    return true;
}

// ASCII text folded at blanks so no line passes 78 characters.
QByteArray foldAscii(const QByteArray& value, int nameLength)
{
    // `nameLength` stands for the "Name: " already on the first line. With 9 for the name and a
    // word of 60 the line is at 69; a next word of 10 would make 80, so it goes onto a new line,
    // whose count starts at 1 for the leading blank. Words are not split, and double blanks
    // survive as empty words between them.
    QByteArray out;
    int lineLength = nameLength;
    const QList<QByteArray> words = value.split(' ');
    for (qsizetype i = 0; i < words.size(); ++i) {
        const QByteArray& word = words[i];
        if (i > 0) {
            // The second test keeps a line that holds just its leading blank from being folded
            // again, which would leave a line of nothing but white space.
            if (lineLength + 1 + word.size() > 78 && lineLength > 1) {
                // The blank after the line break stands in for the one split away, so unfolding
                // gives back the same text.
                out += "\r\n ";
                lineLength = 1;
            } else {
                out += ' ';
                ++lineLength;
            }
        }
        out += word;
        lineLength += int(word.size());
    }
    return out;
}

// Value of one hex digit in either case, or -1, which callers use to tell a real escape from a
// stray "=".
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The Q form of header words. It differs from the quoted-printable of bodies in that "_" means a
// blank and there are no soft line breaks. "=E9" gives the byte 14 * 16 + 9 = 233; a "=" without
// two hex digits after it is kept.
QByteArray decodeQWord(const QByteArray& text)
{
    QByteArray out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            out += ' ';
        } else if (c == '=' && i + 2 < text.size() + 0 && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The defaults describe a part without a Content-Type header: plain text, with an empty charset
// that decodeCharset() reads as UTF-8.
struct ContentType {
    QByteArray type = "text/plain";
    QByteArray charset;
    QByteArray boundary;
};

// Finds one parameter of a structured header, the first if it is repeated. `name` must be given in
// lower case, since only the header's side is lowered. A missing parameter and an empty one both
// give an empty result.
QByteArray parameter(const QByteArray& value, const QByteArray& name)
{
    // The quoted form is tried first, so a ";" inside quotes belongs to the value: boundary="a;b"
    // yields a;b, where the bare form would stop after the a.
    static const QRegularExpression pattern(
        QStringLiteral("(?:^|;)\\s*([A-Za-z0-9_*-]+)\\s*=\\s*(\"(?:[^\"\\\\]|\\\\.)*\"|[^;\\s]*)"));
    auto it = pattern.globalMatch(QString::fromLatin1(value));
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        if (match.captured(1).toLatin1().toLower() != name)
            continue;
        QString found = match.captured(2);
        if (found.startsWith(QLatin1Char('"')) && found.endsWith(QLatin1Char('"')) && found.size() >= 2) {
            found = found.mid(1, found.size() - 2);
            found.replace(QStringLiteral("\\\""), QStringLiteral("\""));
            found.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
        }
        return found.toLatin1();
    }
    return {};
}

ContentType contentType(const QByteArray& header)
{
    ContentType type;
    if (header.trimmed().isEmpty())
        return type;
    // Lowered because bestText() compares with lower-case names: "Text/HTML; charset=x" becomes
    // "text/html". The parameters keep their case, which matters for the boundary.
    type.type = header.split(';').first().trimmed().toLower();
    type.charset = parameter(header, "charset");
    type.boundary = parameter(header, "boundary");
    return type;
}

// One message or one multipart child before any decoding. Lookup ignores case and returns the
// first match, or an empty value when there is none.
struct RawPart {
    QList<QPair<QByteArray, QByteArray>> headers;  // name, unfolded raw value
    QByteArray body;

    QByteArray header(const QByteArray& name) const
    {
        for (const auto& [key, value] : headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        }
        return {};
    }
};

// Cuts at the first blank line, whichever line ends it uses. For "A: b\n\nx\r\n\r\ny" the LF pair
// at 4 comes before the CR LF pair at 7, so the body starts at 6 with "x". Without a blank line
// everything is read as headers and the body is empty.
RawPart splitPart(const QByteArray& raw)
{
    RawPart part;
    qsizetype split = raw.indexOf("\r\n\r\n");
    qsizetype bodyStart = split + 4;
    const qsizetype lfSplit = raw.indexOf("\n\n");
    if (split < 0 || (lfSplit >= 0 && lfSplit < split)) {
        split = lfSplit;
        bodyStart = lfSplit + 2;
    }
    const QByteArray head = split < 0 ? raw : raw.left(split);
    part.body = split < 0 ? QByteArray() : raw.mid(bodyStart);
    for (QByteArray line : head.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        // A line led by white space continues the header before it. Its indentation shrinks to one
        // blank, which undoes the folding done by encodeHeaderValue().
        if ((line.startsWith(' ') || line.startsWith('\t')) && !part.headers.isEmpty()) {
            part.headers.last().second += ' ' + line.trimmed();
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        // Lines without a colon, or with nothing before it, are no headers and are skipped.
        if (colon <= 0)
            continue;
        part.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    return part;
}

// Encodings other than these two, such as 7bit or 8bit, and a missing header leave the bytes as
// they are. Qt's Base64 decoder skips characters outside the alphabet, so the line breaks in an
// encoded body do no harm.
QByteArray decodeTransfer(const QByteArray& body, const QByteArray& encoding)
{
    const QByteArray kind = encoding.trimmed().toLower();
    if (kind == "quoted-printable")
        return decodeQuotedPrintable(body);
    if (kind == "base64")
        return QByteArray::fromBase64(body);
    return body;
}

QString normaliseLineEnds(QString text)
{
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return text;
}

// The best text of a part: text/plain first, then text/html without tags.
std::optional<QString> bestText(const RawPart& part, int depth, bool wantHtml)
{
    // One call looks for one kind only, chosen by `wantHtml`, and answers nullopt when the tree
    // has none. The depth limit bounds the recursion on nested input: levels 0 to 7 are opened,
    // and a multipart at level 8 matches none of the cases below.
    const ContentType type = contentType(part.header("Content-Type"));
    if (type.type.startsWith("multipart/") && !type.boundary.isEmpty() && depth < 8) {
        const QByteArray delimiter = "--" + type.boundary;
        QList<RawPart> children;
        // `at` stands on a delimiter in each round. Text before the first one is skipped, and a
        // delimiter followed by "--" ends the walk. With boundary b, "--b\r\nX\r\n--b--" gives
        // start 5 and next 7, so the child is "X\r" before its CR is chopped.
        qsizetype at = part.body.indexOf(delimiter);
        while (at >= 0) {
            qsizetype start = part.body.indexOf('\n', at);
            if (start < 0 || part.body.mid(at + delimiter.size(), 2) == "--")
                break;
            ++start;
            // The line feed is part of the search, so the delimiter text in the middle of a line
            // does not end the child.
            const qsizetype next = part.body.indexOf("\n" + delimiter, start);
            QByteArray child = part.body.mid(start, next < 0 ? -1 : next - start);
            // The line end before a delimiter belongs to the delimiter, not to the content.
            if (child.endsWith('\r'))
                child.chop(1);
            children << splitPart(child);
            at = next < 0 ? -1 : next + 1;
        }
        // Depth first and in order, so a match nested in an early child wins over a later sibling.
        for (const RawPart& child : children) {
            if (auto text = bestText(child, depth + 1, wantHtml))
                return text;
        }
        return std::nullopt;
    }
    // The transfer encoding has to go first, because the charset describes the bytes underneath
    // it.
    if (type.type == "text/plain" && !wantHtml)
        return normaliseLineEnds(
            decodeCharset(decodeTransfer(part.body, part.header("Content-Transfer-Encoding")), type.charset));
    if (type.type == "text/html" && wantHtml) {
        const QString html =
            decodeCharset(decodeTransfer(part.body, part.header("Content-Transfer-Encoding")), type.charset);
        return QTextDocumentFragment::fromHtml(html).toPlainText();
    }
    return std::nullopt;
}

}  // namespace

// CR and NUL vanish while LF turns into a blank, so "a\r\nb" becomes "a b" and the words do not
// run together. The result is a single line whatever came in.
QString headerSafe(const QString& value)
{
    QString out = value;
    out.remove(QLatin1Char('\r')).remove(QLatin1Char('\0'));
    out.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return out;
}

// Cleans the value first, so the line breaks in the result are those of the folding. `nameLength`
// matters for ASCII text; encoded words have a fixed limit that already leaves room for a name.
QByteArray encodeHeaderValue(const QString& value, int nameLength)
{
    const QString safe = headerSafe(value);
    if (isPlainAscii(safe))
        return foldAscii(safe.toLatin1(), nameLength);
    // Whole characters into words of at most 39 bytes: 52 Base64
    // characters plus "=?UTF-8?B?" and "?=" make 64, which leaves room for
    // the header's name on the first line.
    QList<QByteArray> words;
    QByteArray chunk;
    for (qsizetype i = 0; i < safe.size();) {
        // A surrogate pair is taken as one unit, since half of it has no UTF-8 form and would be
        // replaced by another character.
        const qsizetype width = safe[i].isHighSurrogate() && i + 1 < safe.size() ? 2 : 1;
        const QByteArray bytes = safe.mid(i, width).toUtf8();
        // Tested before adding, so a character is never divided between words. With two-byte
        // characters, 19 fill 38 bytes and the 20th would make 40, so it opens the next word.
        if (chunk.size() + bytes.size() > 39) {
            words << chunk;
            chunk.clear();
        }
        chunk += bytes;
        i += width;
    }
    if (!chunk.isEmpty())
        words << chunk;
    QByteArray out;
    // The break and blank between words do not become part of the text: decoders drop white space
    // between neighbouring encoded words, as decodeHeaderValue() does.
    for (qsizetype i = 0; i < words.size(); ++i) {
        if (i > 0)
            out += "\r\n ";
        out += "=?UTF-8?B?" + words[i].toBase64() + "?=";
    }
    return out;
}

// Works line by line on UTF-8 bytes, with CR LF and lone CR first brought to LF so that every kind
// of line end comes out as CR LF.
QByteArray encodeQuotedPrintable(const QString& body)
{
    QString text = body;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    const QList<QByteArray> lines = text.toUtf8().split('\n');
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    for (qsizetype n = 0; n < lines.size(); ++n) {
        const QByteArray& line = lines[n];
        QByteArray current;
        for (qsizetype i = 0; i < line.size(); ++i) {
            const auto byte = static_cast<unsigned char>(line[i]);
            // A blank or tab at the end of a line is escaped, since white space there may be lost
            // on the way: "a " becomes "a=20". Elsewhere it stays readable.
            const bool last = i + 1 == line.size();
            QByteArray piece;
            const bool literal = (byte >= 33 && byte <= 126 && byte != '=') || ((byte == ' ' || byte == '\t') && !last);
            if (literal && !(byte == '.' && current.isEmpty()))
                piece = QByteArray(1, char(byte));
            else
                piece = QByteArray("=") + hex[byte >> 4] + hex[byte & 15];
            // 75 leaves room for the "=" of the soft break, which makes 76. The test counts the
            // whole piece, so an escape is never cut in two: at 74 characters a three-character
            // escape would reach 77 and moves to the next line.
            if (current.size() + piece.size() > 75) {
                out += current + "=\r\n";
                current.clear();
                // A continuation line may start with a dot too.
                if (piece == ".")
                    piece = "=2E";
            }
            current += piece;
        }
        out += current;
        // The last line gets no line end of its own. "a\n" splits into "a" and an empty line and
        // gives "a\r\n", while "a" stays "a"; the SMTP sender checks which of the two it has.
        if (n + 1 < lines.size())
            out += "\r\n";
    }
    return out;
}

// Soft breaks, "=" before LF or CR LF, disappear and join the lines again. "=41" gives 4 * 16 + 1
// = 65, the letter A. Any other "=", including one at the very end, is kept as text.
QByteArray decodeQuotedPrintable(const QByteArray& text)
{
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '=') {
            out += c;
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '\n') {
            i += 1;
        } else if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') {
            i += 2;
        } else if (i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

QString decodeCharset(const QByteArray& bytes, const QByteArray& charset)
{
    // Headers spell charset names in any case and sometimes with blanks around them.
    const QByteArray name = charset.trimmed().toLower();
    if (name.isEmpty() || name == "utf-8" || name == "utf8" || name == "us-ascii")
        return QString::fromUtf8(bytes);
    if (name == "iso-8859-1" || name == "latin1" || name == "windows-1252")
        return QString::fromLatin1(bytes);
    // Qt decides here whether it knows the name. If not, the bytes are read as UTF-8, where
    // invalid sequences become replacement characters instead of an error.
    QStringDecoder decoder(name.constData());
    if (decoder.isValid())
        return decoder.decode(bytes);
    return QString::fromUtf8(bytes);
}

// Copies the text between encoded words and decodes each word with its own charset. Text that
// merely resembles an encoded word does not match the pattern and is copied unchanged.
QString decodeHeaderValue(const QByteArray& raw)
{
    static const QRegularExpression word(QStringLiteral("=\\?([^?\\s]+)\\?([BbQq])\\?([^?\\s]*)\\?="));
    const QString text = QString::fromUtf8(raw);
    QString out;
    qsizetype last = 0;
    bool previousWasWord = false;
    auto it = word.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const QString between = text.mid(last, match.capturedStart() - last);
        // Blank space is dropped only between two words: "=?UTF-8?Q?a?= =?UTF-8?Q?b?=" reads "ab".
        // Blanks before the first word, and any gap holding other text, are kept.
        if (!(previousWasWord && between.trimmed().isEmpty()))
            out += between;
        QByteArray charset = match.captured(1).toLatin1();
        // A charset may carry a language, as in "utf-8*en", and no decoder would know it under
        // that name.
        if (const qsizetype star = charset.indexOf('*'); star >= 0)
            charset.truncate(star);  // language tag
        const QByteArray payload = match.captured(3).toLatin1();
        const QByteArray bytes = match.captured(2).toUpper() == QLatin1String("B") ? QByteArray::fromBase64(payload)
                                                                                   : decodeQWord(payload);
        out += decodeCharset(bytes, charset);
        last = match.capturedEnd();
        previousWasWord = true;
    }
    out += text.mid(last);
    return out;
}

// Characters outside "&…-" stand for themselves. Inside is Base64 of big-endian UTF-16: "&AOk-"
// decodes to the bytes 00 E9, which is "é".
QString decodeMailboxName(const QByteArray& name)
{
    QString out;
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (name[i] != '&') {
            out += QLatin1Char(name[i]);
            continue;
        }
        const qsizetype end = name.indexOf('-', i);
        // Without a closing "-" the rest is taken over literally, so the name stays recognisable.
        if (end < 0) {
            out += QString::fromLatin1(name.mid(i));
            break;
        }
        // "&-" is the escape for a plain "&".
        if (end == i + 1) {
            out += QLatin1Char('&');
        } else {
            QByteArray encoded = name.mid(i + 1, end - i - 1);
            // Mailbox names use "," where Base64 has "/", since "/" often separates folders.
            encoded.replace(',', '/');
            const QByteArray utf16 = QByteArray::fromBase64(encoded);
            // Pairs of bytes make one UTF-16 unit each, and a leftover odd byte is ignored.
            // Characters beyond 16 bits arrive as two units and fit together in the string.
            for (qsizetype k = 0; k + 1 < utf16.size(); k += 2)
                out += QChar(char16_t((uchar(utf16[k]) << 8) | uchar(utf16[k + 1])));
        }
        i = end;
    }
    return out;
}

QString Message::header(const QString& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

// Searches the whole tree for plain text before looking at HTML, so a plain part wins even if an
// HTML one stands before it. An empty plain part still counts as found. With neither kind the text
// stays empty while the headers are filled in.
Message parseMessage(const QByteArray& raw)
{
    const RawPart part = splitPart(raw);
    Message message;
    for (const auto& [name, value] : part.headers)
        message.headers.append({QString::fromLatin1(name), decodeHeaderValue(value)});
    if (auto text = bestText(part, 0, false))
        message.text = *text;
    else if (auto html = bestText(part, 0, true))
        message.text = *html;
    return message;
}

}  // namespace MimeText
