#include "vm/codeact/CodeActRuntime.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace CodeActRuntime {

namespace {

// The runner. The globals are pickled to a temporary file and renamed over
// "state.pkl", so a failed save keeps the previous globals. Output captured
// for the result is bounded; the log gets every line.
const char kRunner[] = R"PY(# run_session.py: runs one python_act block in this session folder.
# Written by Tovimble; rewritten whenever the session starts.
import io
import json
import os
import pickle
import signal
import sys
import traceback
import types

sys.dont_write_bytecode = True  # the tool module changes between runs
TIME_LIMIT = 110
CAPTURE_LIMIT = 1000000
SKIPPED = ("tovimble_tools", "CodeActToolError", "TOOLS_BY_NAME")


class Tee(io.TextIOBase):
    """Keeps what is written and appends each complete line to the log."""

    def __init__(self, tag, log):
        self.tag = tag
        self.log = log
        self.parts = []
        self.size = 0
        self.cut = False
        self.pending = ""

    def writable(self):
        return True

    def write(self, text):
        if not isinstance(text, str):
            text = str(text)
        if self.size < CAPTURE_LIMIT:
            part = text[:CAPTURE_LIMIT - self.size]
            self.parts.append(part)
            self.size += len(part)
            self.cut = self.cut or len(part) < len(text)
        else:
            self.cut = self.cut or bool(text)
        self.pending += text
        while "\n" in self.pending:
            line, self.pending = self.pending.split("\n", 1)
            self.emit(line)
        return len(text)

    def emit(self, line):
        try:
            self.log.write(self.tag + " " + line + "\n")
            self.log.flush()
        except Exception:
            pass

    def flush(self):
        if self.pending:
            line, self.pending = self.pending, ""
            self.emit(line)

    def value(self):
        text = "".join(self.parts)
        if self.cut:
            text += "\n[CodeAct] output cut after %d characters\n" % CAPTURE_LIMIT
        return text


def write_atomically(path, data):
    temporary = path + ".tmp"
    try:
        with open(temporary, "wb") as file:
            data(file)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def main():
    if len(sys.argv) < 2:
        sys.stderr.write("run_session.py: missing call dir argv\n")
        return 2
    global TIME_LIMIT
    if len(sys.argv) > 2 and sys.argv[2].isdigit():
        TIME_LIMIT = max(1, int(sys.argv[2]))
    call_dir = os.path.abspath(sys.argv[1])
    session_dir = os.path.dirname(os.path.dirname(call_dir))
    state_path = os.path.join(session_dir, "state.pkl")
    code_path = os.path.join(call_dir, "user_code.py")
    log_path = os.path.join(call_dir, "stream.log")
    result_path = os.path.join(call_dir, "result.json")
    # The run's secret comes on standard input: it is in no environment and
    # on no command line that other guest processes could read.
    secret = ""
    try:
        secret = sys.stdin.readline().strip()
    except Exception:
        pass
    os.environ["TOVIMBLE_INBOX"] = os.path.join(call_dir, "inbox")
    os.environ["TOVIMBLE_OUTBOX"] = os.path.join(call_dir, "outbox")
    sys.path.insert(0, session_dir)

    log = open(log_path, "a", buffering=1, encoding="utf-8", errors="replace")
    real_out, real_err = sys.stdout, sys.stderr
    out = Tee("O", log)
    err = Tee("E", log)
    sys.stdout, sys.stderr = out, err

    timed_out = [False]

    def on_alarm(signum, frame):
        timed_out[0] = True
        raise TimeoutError("python_act block exceeded %ds timeout" % TIME_LIMIT)

    try:
        signal.signal(signal.SIGALRM, on_alarm)
        signal.alarm(TIME_LIMIT)
    except Exception:
        pass

    env = {"__name__": "__main__"}
    if os.path.exists(state_path):
        try:
            with open(state_path, "rb") as file:
                env.update(pickle.load(file))
        except Exception as error:
            out.write("[CodeAct] could not restore previous globals: %s\n" % error)

    try:
        import tovimble_tools
        tovimble_tools._TOVIMBLE_SECRET = secret
        for name in dir(tovimble_tools):
            if not name.startswith("_") and name not in env:
                env[name] = getattr(tovimble_tools, name)
    except Exception as error:
        err.write("[CodeAct] failed to import tovimble_tools: %s\n" % error)

    exit_code = 0
    try:
        try:
            with open(code_path, encoding="utf-8") as file:
                source = file.read()
            exec(compile(source, "<python_act>", "exec"), env)
        except SystemExit as stop:
            exit_code = stop.code if isinstance(stop.code, int) else 1
        except TimeoutError:
            traceback.print_exc()
            exit_code = 124
        except BaseException:
            traceback.print_exc()
            exit_code = 1
        finally:
            try:
                signal.alarm(0)
            except Exception:
                pass
    except TimeoutError:
        # The alarm fired between the block's end and its disarming.
        exit_code = 124
    out.flush()
    err.flush()

    dropped = []
    kept = {}
    for name, value in list(env.items()):
        if name.startswith("_") or name in SKIPPED or isinstance(value, types.ModuleType):
            continue
        if callable(value) and getattr(value, "__module__", None) == "tovimble_tools":
            continue
        try:
            pickle.dumps(value)
            kept[name] = value
        except Exception:
            dropped.append(name)
    try:
        write_atomically(state_path, lambda file: pickle.dump(kept, file))
    except Exception as error:
        err.write("[CodeAct] failed to persist globals: %s\n" % error)
        err.flush()

    result = {
        "stdout": out.value(),
        "stderr": err.value(),
        "exit": exit_code,
        "dropped": dropped,
        "timed_out": timed_out[0],
    }
    sys.stdout, sys.stderr = real_out, real_err
    try:
        log.close()
    except Exception:
        pass
    write_atomically(result_path, lambda file: file.write(json.dumps(result).encode("utf-8")))
    return exit_code


if __name__ == "__main__":
    sys.exit(main())
)PY";

// The module's fixed head; the request function polls every 10 ms while the
// host watcher polls every 30 ms, and its 110-second deadline leaves room
// under the host's 125-second wait.
const char kModuleHead[] = R"PY(# Auto-generated by CodeActExecutor.regenerateToolStubs.
# DO NOT EDIT — this file is rewritten before every python_act call.
import hashlib, hmac, json, os, time, uuid

# Set by run_session.py before exec()ing the user block.
_TOVIMBLE_INBOX = os.environ.get('TOVIMBLE_INBOX', '')
_TOVIMBLE_OUTBOX = os.environ.get('TOVIMBLE_OUTBOX', '')
_TOVIMBLE_SECRET = ''

class CodeActToolError(RuntimeError):
    """Raised when the host returns isError=True for a tool dispatch."""
    def __init__(self, tool, message):
        super().__init__(tool + ": " + message)
        self.tool = tool
        self.message = message

def _tovimble_call(tool_name, **kwargs):
    """Send a JSON-RPC request to the host and block until the response file appears."""
    request_id = uuid.uuid4().hex
    request_path = os.path.join(_TOVIMBLE_INBOX, request_id + '.req.json')
    response_path = os.path.join(_TOVIMBLE_OUTBOX, request_id + '.resp.json')
    # Signed with the run's secret, which never goes into the file: a
    # request seen in the inbox makes no other request.
    body = json.dumps({'id': request_id, 'tool': tool_name, 'args': kwargs})
    mac = hmac.new(_TOVIMBLE_SECRET.encode(), body.encode(), hashlib.sha256).hexdigest()
    with open(request_path + '.tmp', 'w', encoding='utf-8') as f:
        json.dump({'body': body, 'mac': mac}, f)
    os.rename(request_path + '.tmp', request_path)
    # The host watcher polls every 30 ms; we poll every 10 ms. 110 s leaves
    # headroom under the host's own cap.
    deadline = time.monotonic() + 110
    while time.monotonic() < deadline:
        if os.path.exists(response_path):
            try:
                with open(response_path, encoding='utf-8') as f:
                    response = json.load(f)
            except (OSError, ValueError):
                time.sleep(0.01)
                continue
            try:
                os.remove(response_path)
            except OSError:
                pass
            content = response.get('content', '')
            if response.get('isError'):
                raise CodeActToolError(tool_name, content)
            try:
                return json.loads(content)
            except (TypeError, ValueError):
                return content
        time.sleep(0.01)
    raise TimeoutError('Tool ' + tool_name + ' timed out waiting for host response')

)PY";

const QSet<QString>& pythonKeywords()
{
    static const QSet<QString> keywords{
        u"False"_s, u"None"_s,   u"True"_s,     u"and"_s,    u"as"_s,     u"assert"_s,   u"async"_s,
        u"await"_s, u"break"_s,  u"class"_s,    u"continue"_s, u"def"_s,  u"del"_s,      u"elif"_s,
        u"else"_s,  u"except"_s, u"finally"_s,  u"for"_s,    u"from"_s,   u"global"_s,   u"if"_s,
        u"import"_s, u"in"_s,    u"is"_s,       u"lambda"_s, u"nonlocal"_s, u"not"_s,    u"or"_s,
        u"pass"_s,  u"raise"_s,  u"return"_s,   u"try"_s,    u"while"_s,  u"with"_s,     u"yield"_s,
    };
    return keywords;
}

QString definitionName(const QJsonObject& definition)
{
    const QJsonValue name = definition.value("name"_L1);
    if (name.isString())
        return name.toString();
    return definition.value("function"_L1).toObject().value("name"_L1).toString();
}

QString definitionDescription(const QJsonObject& definition)
{
    const QJsonValue description = definition.value("description"_L1);
    if (description.isString())
        return description.toString();
    return definition.value("function"_L1).toObject().value("description"_L1).toString();
}

QString functionText(const QString& toolName, const QJsonObject& definition)
{
    const QList<PyParam> params = parameters(definition);
    QStringList head;
    for (const PyParam& param : params)
        head.append(param.required ? param.name : param.name + u"=None"_s);
    QString text = u"def "_s + pythonName(toolName) + u'(' + head.join(u", "_s) + u"):\n"_s;
    text += u"    \"\"\""_s + pythonStringBody(definitionDescription(definition), true) + u"\"\"\"\n"_s;
    const QString quotedTool = u'"' + pythonStringBody(toolName) + u'"';
    if (params.isEmpty()) {
        text += u"    return _tovimble_call("_s + quotedTool + u")\n"_s;
        return text;
    }
    text += u"    _kw = {}\n"_s;
    for (const PyParam& param : params) {
        text += u"    if "_s + param.name + u" is not None: _kw[\""_s + pythonStringBody(param.originalName)
            + u"\"] = "_s + param.name + u'\n';
    }
    text += u"    return _tovimble_call("_s + quotedTool + u", **_kw)\n"_s;
    return text;
}

// Where the string literal whose quote is at `at` ends.
struct StringSpan {
    qsizetype bodyStart;
    qsizetype bodyEnd;
    qsizetype after;
};

StringSpan stringSpan(QStringView code, qsizetype at)
{
    const QChar quote = code[at];
    const bool triple = at + 2 < code.size() && code[at + 1] == quote && code[at + 2] == quote;
    const qsizetype start = at + (triple ? 3 : 1);
    for (qsizetype i = start; i < code.size();) {
        if (code[i] == u'\\') {
            i += 2;
            continue;
        }
        if (!triple && code[i] == u'\n')
            return {start, i, i};  // unterminated: the line ends it
        if (code[i] == quote && (!triple || (i + 2 < code.size() && code[i + 1] == quote && code[i + 2] == quote)))
            return {start, i, i + (triple ? 3 : 1)};
        ++i;
    }
    return {start, code.size(), code.size()};
}

bool isNameStart(QChar c)
{
    return c.isLetter() || c == u'_';
}

bool isNamePart(QChar c)
{
    return c.isLetterOrNumber() || c == u'_';
}

// The prefix letters a string literal may have ("r", "f", "rb", …).
bool isStringPrefix(QStringView word)
{
    static const QSet<QString> prefixes{u"r"_s, u"u"_s, u"f"_s, u"b"_s, u"fr"_s, u"rf"_s, u"br"_s, u"rb"_s};
    return word.size() <= 2 && prefixes.contains(word.toString().toLower());
}

// The index of the first character at or after `i` that is neither white
// space, nor a line joined by a backslash, nor a comment (inside brackets,
// where lines do not end a statement).
qsizetype skipSpace(QStringView code, qsizetype i)
{
    while (i < code.size()) {
        if (code[i].isSpace()) {
            ++i;
        } else if (code[i] == u'\\' && i + 1 < code.size() && code[i + 1] == u'\n') {
            i += 2;
        } else if (code[i] == u'#') {
            while (i < code.size() && code[i] != u'\n')
                ++i;
        } else {
            break;
        }
    }
    return i;
}

// Past the comment or string literal that starts at `i`, or `i` itself
// where none starts there: brackets and commas inside them do not count.
qsizetype pastCommentOrString(QStringView code, qsizetype i)
{
    if (code[i] == u'#') {
        while (i < code.size() && code[i] != u'\n')
            ++i;
        return i;
    }
    if (code[i] == u'\'' || code[i] == u'"')
        return stringSpan(code, i).after;
    return i;
}

// The index of the bracket that closes the one at `open`, or -1.
qsizetype closingBracket(QStringView code, qsizetype open)
{
    int depth = 0;
    for (qsizetype i = open; i < code.size();) {
        if (const qsizetype past = pastCommentOrString(code, i); past != i) {
            i = past;
            continue;
        }
        const QChar c = code[i];
        if (c == u'(' || c == u'[' || c == u'{') {
            ++depth;
        } else if (c == u')' || c == u']' || c == u'}') {
            if (--depth == 0)
                return i;
        }
        ++i;
    }
    return -1;
}

// The pieces of an argument list between its top-level commas, without
// the empty piece a trailing comma leaves.
QList<QStringView> splitAtCommas(QStringView text)
{
    QList<QStringView> pieces;
    qsizetype start = 0;
    int depth = 0;
    for (qsizetype i = 0; i < text.size();) {
        if (const qsizetype past = pastCommentOrString(text, i); past != i) {
            i = past;
            continue;
        }
        const QChar c = text[i];
        if (c == u'(' || c == u'[' || c == u'{')
            ++depth;
        else if (c == u')' || c == u']' || c == u'}')
            --depth;
        else if (c == u',' && depth == 0) {
            pieces.append(text.mid(start, i - start));
            start = i + 1;
        }
        ++i;
    }
    const QStringView last = text.mid(start);
    if (skipSpace(last, 0) < last.size() || pieces.isEmpty())
        pieces.append(last);
    if (pieces.size() == 1 && skipSpace(pieces[0], 0) == pieces[0].size())
        pieces.clear();
    return pieces;
}

// Python literals, read exactly as Python would read them and turned into
// what json.dumps sends; anything else (a name, an expression, a form this
// reader does not follow) is no literal, and the caller treats the value
// as computed.
class LiteralReader {
public:
    explicit LiteralReader(QStringView text) : m_text(text) {}

    std::optional<QJsonValue> readWhole()
    {
        std::optional<QJsonValue> value = read(0);
        if (!value || skipSpace(m_text, m_at) != m_text.size())
            return std::nullopt;
        return value;
    }

private:
    static constexpr int kMaxDepth = 32;

    std::optional<QJsonValue> read(int depth)
    {
        if (depth > kMaxDepth)
            return std::nullopt;
        m_at = skipSpace(m_text, m_at);
        if (m_at >= m_text.size())
            return std::nullopt;
        const QChar c = m_text[m_at];
        if (c == u'[' || c == u'(')
            return sequence(c == u'[' ? u']' : u')', depth);
        if (c == u'{')
            return mapping(depth);
        if (c == u'-' || c == u'+' || c.isDigit() || (c == u'.' && m_at + 1 < m_text.size() && m_text[m_at + 1].isDigit()))
            return number();
        if (c == u'\'' || c == u'"')
            return strings();
        if (isNameStart(c)) {
            qsizetype end = m_at;
            while (end < m_text.size() && isNamePart(m_text[end]))
                ++end;
            const QStringView word = m_text.mid(m_at, end - m_at);
            if (end < m_text.size() && (m_text[end] == u'\'' || m_text[end] == u'"') && isStringPrefix(word))
                return strings();
            m_at = end;
            if (word == u"True")
                return QJsonValue(true);
            if (word == u"False")
                return QJsonValue(false);
            if (word == u"None")
                return QJsonValue(QJsonValue::Null);
        }
        return std::nullopt;
    }

    // "[…]", "(…)": a list or tuple, both a JSON array; "(x)" is x itself.
    std::optional<QJsonValue> sequence(QChar close, int depth)
    {
        ++m_at;
        QJsonArray items;
        bool comma = false;
        for (;;) {
            m_at = skipSpace(m_text, m_at);
            if (m_at < m_text.size() && m_text[m_at] == close) {
                ++m_at;
                break;
            }
            std::optional<QJsonValue> item = read(depth + 1);
            if (!item)
                return std::nullopt;
            items.append(*item);
            m_at = skipSpace(m_text, m_at);
            if (m_at < m_text.size() && m_text[m_at] == u',') {
                comma = true;
                ++m_at;
            } else if (m_at >= m_text.size() || m_text[m_at] != close) {
                return std::nullopt;
            }
        }
        if (close == u')' && items.size() == 1 && !comma)
            return items.first();
        return QJsonValue(items);
    }

    // "{…}" with text keys; a set, or other keys, is no JSON object.
    std::optional<QJsonValue> mapping(int depth)
    {
        ++m_at;
        QJsonObject object;
        for (;;) {
            m_at = skipSpace(m_text, m_at);
            if (m_at < m_text.size() && m_text[m_at] == u'}') {
                ++m_at;
                return QJsonValue(object);
            }
            const std::optional<QJsonValue> key = read(depth + 1);
            if (!key || !key->isString())
                return std::nullopt;
            m_at = skipSpace(m_text, m_at);
            if (m_at >= m_text.size() || m_text[m_at] != u':')
                return std::nullopt;
            ++m_at;
            const std::optional<QJsonValue> value = read(depth + 1);
            if (!value)
                return std::nullopt;
            object.insert(key->toString(), *value);
            m_at = skipSpace(m_text, m_at);
            if (m_at < m_text.size() && m_text[m_at] == u',')
                ++m_at;
            else if (m_at >= m_text.size() || m_text[m_at] != u'}')
                return std::nullopt;
        }
    }

    // A decimal, hexadecimal, octal or binary number with one sign at most;
    // a complex or an infinite one is none.
    std::optional<QJsonValue> number()
    {
        qsizetype end = m_at;
        bool negative = false;
        if (m_text[end] == u'-' || m_text[end] == u'+') {
            negative = m_text[end] == u'-';
            end = skipSpace(m_text, end + 1);
        }
        const qsizetype digitsStart = end;
        while (end < m_text.size() && (isNamePart(m_text[end]) || m_text[end] == u'.'
                                       || ((m_text[end] == u'+' || m_text[end] == u'-') && end > digitsStart
                                           && (m_text[end - 1] == u'e' || m_text[end - 1] == u'E')
                                           && !m_text.mid(digitsStart, 2).startsWith(u"0x", Qt::CaseInsensitive))))
            ++end;
        QString digits = m_text.mid(digitsStart, end - digitsStart).toString();
        m_at = end;
        if (digits.isEmpty() || digits.startsWith(u'_') || digits.endsWith(u'_') || digits.contains(u"__"))
            return std::nullopt;
        digits.remove(u'_');
        static const QRegularExpression decimalInteger(u"\\A(0+|[1-9][0-9]*)\\z"_s);
        static const QRegularExpression decimalFloat(
            u"\\A([0-9]+\\.[0-9]*|\\.[0-9]+|[0-9]+)([eE][+-]?[0-9]+)?\\z"_s);
        static const QRegularExpression prefixed(u"\\A0([xXoObB])([0-9a-fA-F]+)\\z"_s);
        double value = 0;
        bool ok = false;
        if (const QRegularExpressionMatch match = prefixed.match(digits); match.hasMatch()) {
            const QChar base = match.captured(1).toLower().front();
            const quint64 whole = match.captured(2).toULongLong(&ok, base == u'x' ? 16 : base == u'o' ? 8 : 2);
            value = double(whole);
        } else if (decimalInteger.match(digits).hasMatch() || decimalFloat.match(digits).hasMatch()) {
            // A leading zero before other digits ("012") is no Python integer.
            if (!digits.contains(u'.') && !digits.contains(u'e', Qt::CaseInsensitive)
                && !decimalInteger.match(digits).hasMatch())
                return std::nullopt;
            value = digits.toDouble(&ok);
        }
        if (!ok || !std::isfinite(value))
            return std::nullopt;
        return QJsonValue(negative ? -value : value);
    }

    // One or more string literals side by side, joined.
    std::optional<QJsonValue> strings()
    {
        QString joined;
        bool any = false;
        for (;;) {
            const qsizetype save = m_at;
            m_at = skipSpace(m_text, m_at);
            qsizetype quoteAt = m_at;
            while (quoteAt < m_text.size() && isNamePart(m_text[quoteAt]))
                ++quoteAt;
            if (quoteAt >= m_text.size() || (m_text[quoteAt] != u'\'' && m_text[quoteAt] != u'"')) {
                m_at = save;
                break;
            }
            const QString prefix = m_text.mid(m_at, quoteAt - m_at).toString().toLower();
            if (!prefix.isEmpty() && prefix != u"r" && prefix != u"u")
                return std::nullopt;  // bytes and f-strings
            const StringSpan span = stringSpan(m_text, quoteAt);
            if (span.after == span.bodyEnd)
                return std::nullopt;  // unterminated
            const std::optional<QString> body =
                decode(m_text.mid(span.bodyStart, span.bodyEnd - span.bodyStart), prefix == u"r");
            if (!body)
                return std::nullopt;
            joined += *body;
            any = true;
            m_at = span.after;
        }
        if (!any)
            return std::nullopt;
        return QJsonValue(joined);
    }

    // A literal's text with its escapes read; none for a form this reader
    // does not follow (named characters, lone surrogates, a carriage
    // return, which Python's text reading turns into a line feed).
    static std::optional<QString> decode(QStringView body, bool raw)
    {
        if (body.contains(u'\r'))
            return std::nullopt;
        if (raw)
            return body.toString();
        QString text;
        text.reserve(body.size());
        for (qsizetype i = 0; i < body.size(); ++i) {
            if (body[i] != u'\\' || i + 1 >= body.size()) {
                text += body[i];
                continue;
            }
            const QChar e = body[++i];
            switch (e.unicode()) {
            case u'\n': break;
            case u'\\': text += u'\\'; break;
            case u'\'': text += u'\''; break;
            case u'"': text += u'"'; break;
            case u'a': text += QChar(0x07); break;
            case u'b': text += QChar(0x08); break;
            case u'f': text += QChar(0x0c); break;
            case u'n': text += QChar(0x0a); break;
            case u'r': text += QChar(0x0d); break;
            case u't': text += QChar(0x09); break;
            case u'v': text += QChar(0x0b); break;
            case u'x':
            case u'u':
            case u'U': {
                const qsizetype width = e == u'x' ? 2 : e == u'u' ? 4 : 8;
                const QStringView hex = body.mid(i + 1, width);
                if (hex.size() != width)
                    return std::nullopt;
                bool ok = false;
                const uint code = hex.toUInt(&ok, 16);
                const auto isHexDigit = [](QChar h) { return QStringView(u"0123456789abcdefABCDEF").contains(h); };
                if (!ok || !std::all_of(hex.begin(), hex.end(), isHexDigit)
                    || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
                    return std::nullopt;
                const char32_t point = code;
                text += QString::fromUcs4(&point, 1);
                i += width;
                break;
            }
            default:
                if (e >= u'0' && e <= u'7') {
                    uint code = 0;
                    qsizetype n = 0;
                    while (n < 3 && i < body.size() && body[i] >= u'0' && body[i] <= u'7') {
                        code = code * 8 + (body[i].unicode() - u'0');
                        ++i;
                        ++n;
                    }
                    --i;
                    text += QChar(char16_t(code));
                } else if (e == u'N') {
                    return std::nullopt;
                } else {
                    // Python keeps an unknown escape as it is written.
                    text += u'\\';
                    text += e;
                }
            }
        }
        return text;
    }

    QStringView m_text;
    qsizetype m_at = 0;
};

// A call as the code writes it, before it is matched with a tool: of a
// tool's function by its Python name ("files_list(…)",
// "tovimble_tools.files_list(…)"), through the table by the tool's name
// ("TOOLS_BY_NAME['files_list'](…)"), or through the raw helper
// ("_tovimble_call('files_list', …)").
struct WrittenCall {
    enum class Form { function, table, helper };
    Form form;
    QString name;
    std::optional<QStringView> arguments;  // none: the list does not close
};

constexpr int kMaxFieldDepth = 8;

void scanCode(QStringView code, QList<WrittenCall>* calls, int depth);

// The "{…}" fields of an f-string's text ("{{" is a brace of the text).
void scanFormatFields(QStringView text, QList<WrittenCall>* calls, int depth)
{
    for (qsizetype i = 0; i < text.size();) {
        if (text[i] != u'{') {
            ++i;
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == u'{') {
            i += 2;
            continue;
        }
        int open = 1;
        qsizetype end = i + 1;
        while (end < text.size() && open > 0) {
            if (text[end] == u'{')
                ++open;
            else if (text[end] == u'}')
                --open;
            ++end;
        }
        scanCode(text.mid(i + 1, (open == 0 ? end - 1 : end) - (i + 1)), calls, depth);
        i = end;
    }
}

// The arguments of a call whose "(" is at `open`.
std::optional<QStringView> argumentsAt(QStringView code, qsizetype open)
{
    const qsizetype close = closingBracket(code, open);
    if (close < 0)
        return std::nullopt;
    return code.mid(open + 1, close - open - 1);
}

// The text of a plain string literal at `at` (no f-string, no bytes), and
// the index after it.
std::optional<std::pair<QString, qsizetype>> plainStringAt(QStringView code, qsizetype at)
{
    qsizetype end = at;
    while (end < code.size() && isNamePart(code[end]))
        ++end;
    if (end >= code.size() || (code[end] != u'\'' && code[end] != u'"'))
        return std::nullopt;
    const StringSpan span = stringSpan(code, end);
    const std::optional<QJsonValue> value = LiteralReader(code.mid(at, span.after - at)).readWhole();
    if (!value || !value->isString())
        return std::nullopt;
    return std::pair{value->toString(), span.after};
}

// A call at the name that runs from `at` to `end`, if the code calls a
// tool there.
std::optional<WrittenCall> callAt(QStringView code, qsizetype at, qsizetype end)
{
    const QStringView word = code.mid(at, end - at);
    // "x.files_list(…)" calls a method of x, unless x is the tool module.
    qsizetype before = at - 1;
    while (before >= 0 && (code[before] == u' ' || code[before] == u'\t'))
        --before;
    if (before >= 0 && code[before] == u'.') {
        qsizetype objectEnd = before;
        while (objectEnd > 0 && (code[objectEnd - 1] == u' ' || code[objectEnd - 1] == u'\t'))
            --objectEnd;
        qsizetype objectStart = objectEnd;
        while (objectStart > 0 && isNamePart(code[objectStart - 1]))
            --objectStart;
        if (code.mid(objectStart, objectEnd - objectStart) != u"tovimble_tools"
            || (objectStart > 0 && code[objectStart - 1] == u'.'))
            return std::nullopt;
    }
    qsizetype i = end;
    while (i < code.size() && (code[i] == u' ' || code[i] == u'\t'))
        ++i;
    if (word == u"TOOLS_BY_NAME") {
        if (i >= code.size() || code[i] != u'[')
            return std::nullopt;
        const std::optional<std::pair<QString, qsizetype>> name = plainStringAt(code, skipSpace(code, i + 1));
        if (!name)
            return std::nullopt;
        i = skipSpace(code, name->second);
        if (i >= code.size() || code[i] != u']')
            return std::nullopt;
        i = i + 1;
        while (i < code.size() && (code[i] == u' ' || code[i] == u'\t'))
            ++i;
        if (i >= code.size() || code[i] != u'(')
            return std::nullopt;
        return WrittenCall{WrittenCall::Form::table, name->first, argumentsAt(code, i)};
    }
    if (i >= code.size() || code[i] != u'(')
        return std::nullopt;
    if (word == u"_tovimble_call") {
        const std::optional<std::pair<QString, qsizetype>> name = plainStringAt(code, skipSpace(code, i + 1));
        if (!name)
            return std::nullopt;
        return WrittenCall{WrittenCall::Form::helper, name->first, argumentsAt(code, i)};
    }
    return WrittenCall{WrittenCall::Form::function, word.toString(), argumentsAt(code, i)};
}

void scanCode(QStringView code, QList<WrittenCall>* calls, int depth)
{
    QStringView previousWord;  // "def" and "class" name what they define, not a call
    qsizetype i = 0;
    while (i < code.size()) {
        const QChar c = code[i];
        if (c == u'#') {
            while (i < code.size() && code[i] != u'\n')
                ++i;
            continue;
        }
        if (c == u'\'' || c == u'"') {
            i = stringSpan(code, i).after;
            previousWord = {};
            continue;
        }
        if (!isNameStart(c)) {
            if (!c.isSpace())
                previousWord = {};
            ++i;
            continue;
        }
        qsizetype end = i + 1;
        while (end < code.size() && isNamePart(code[end]))
            ++end;
        const QStringView word = code.mid(i, end - i);
        if (end < code.size() && (code[end] == u'\'' || code[end] == u'"') && isStringPrefix(word)) {
            const StringSpan span = stringSpan(code, end);
            if (word.contains(u'f', Qt::CaseInsensitive) && depth < kMaxFieldDepth)
                scanFormatFields(code.mid(span.bodyStart, span.bodyEnd - span.bodyStart), calls, depth + 1);
            i = span.after;
            previousWord = {};
            continue;
        }
        if (previousWord != u"def" && previousWord != u"class") {
            if (std::optional<WrittenCall> call = callAt(code, i, end))
                calls->append(std::move(*call));
        }
        previousWord = word;
        i = end;
    }
}

// A piece of an argument list: "**x", "*x", "name=value" or a value.
struct ArgumentPiece {
    enum class Kind { positional, keyword, starred, doubleStarred };
    Kind kind;
    QString keyword;
    QStringView value;
};

ArgumentPiece pieceOf(QStringView piece)
{
    const qsizetype at = skipSpace(piece, 0);
    if (piece.mid(at).startsWith(u"**"))
        return {ArgumentPiece::Kind::doubleStarred, {}, piece.mid(at + 2)};
    if (piece.mid(at).startsWith(u'*'))
        return {ArgumentPiece::Kind::starred, {}, piece.mid(at + 1)};
    if (at < piece.size() && isNameStart(piece[at])) {
        qsizetype end = at + 1;
        while (end < piece.size() && isNamePart(piece[end]))
            ++end;
        const qsizetype equals = skipSpace(piece, end);
        if (equals < piece.size() && piece[equals] == u'=' && (equals + 1 >= piece.size() || piece[equals + 1] != u'='))
            return {ArgumentPiece::Kind::keyword, piece.mid(at, end - at).toString(), piece.mid(equals + 1)};
    }
    return {ArgumentPiece::Kind::positional, {}, piece};
}

ToolCallSite::Argument argumentOf(QStringView value)
{
    if (const std::optional<QJsonValue> literal = LiteralReader(value).readWhole())
        return {false, *literal};
    return {};
}

// The call site a written call makes of one tool, or none when Python
// would refuse the call before it asks (a parameter the function lacks,
// one given twice, a required one missing).
std::optional<ToolCallSite> siteOf(const WrittenCall& call, const QJsonObject& definition)
{
    ToolCallSite site;
    if (!call.arguments) {
        site.anyArguments = true;
        return site;
    }
    QList<QStringView> pieces = splitAtCommas(*call.arguments);
    const bool helper = call.form == WrittenCall::Form::helper;
    site.dropsNone = !helper;
    if (helper)
        pieces.removeFirst();  // the tool's name
    const QList<PyParam> params = parameters(definition);
    qsizetype position = 0;
    bool keywordSeen = false;
    for (const QStringView text : std::as_const(pieces)) {
        const ArgumentPiece piece = pieceOf(text);
        QString key;
        switch (piece.kind) {
        case ArgumentPiece::Kind::starred:
            site.anyArguments = true;
            return site;
        case ArgumentPiece::Kind::doubleStarred:
            site.moreArguments = true;
            keywordSeen = true;
            continue;
        case ArgumentPiece::Kind::keyword:
            keywordSeen = true;
            if (helper) {
                key = piece.keyword;
            } else {
                const auto param = std::find_if(params.begin(), params.end(),
                                                [&](const PyParam& p) { return p.name == piece.keyword; });
                if (param == params.end())
                    return std::nullopt;
                key = param->originalName;
            }
            break;
        case ArgumentPiece::Kind::positional:
            if (helper || keywordSeen || position >= params.size())
                return std::nullopt;
            key = params[position++].originalName;
            break;
        }
        if (site.arguments.contains(key))
            return std::nullopt;
        site.arguments.insert(key, argumentOf(piece.value));
    }
    if (!helper && !site.moreArguments) {
        for (const PyParam& param : params) {
            if (param.required && !site.arguments.contains(param.originalName))
                return std::nullopt;
        }
    }
    return site;
}

bool sameJson(const QJsonValue& a, const QJsonValue& b)
{
    if (a.isDouble() && b.isDouble())
        return a.toDouble() == b.toDouble();
    if (a.isArray() && b.isArray()) {
        const QJsonArray x = a.toArray();
        const QJsonArray y = b.toArray();
        if (x.size() != y.size())
            return false;
        for (qsizetype i = 0; i < x.size(); ++i) {
            if (!sameJson(x.at(i), y.at(i)))
                return false;
        }
        return true;
    }
    if (a.isObject() && b.isObject()) {
        const QJsonObject x = a.toObject();
        const QJsonObject y = b.toObject();
        if (x.keys() != y.keys())
            return false;
        for (auto it = x.begin(); it != x.end(); ++it) {
            if (!sameJson(it.value(), y.value(it.key())))
                return false;
        }
        return true;
    }
    return a == b;
}

}  // namespace

const QString& runnerText()
{
    static const QString text = QString::fromUtf8(kRunner);
    return text;
}

QString pythonName(const QString& name)
{
    QString result;
    result.reserve(name.size());
    for (const QChar c : name)
        result.append(c.isLetter() || c.isDigit() || c == u'_' ? c : QChar(u'_'));
    if (!result.isEmpty() && result.front().isDigit())
        result.prepend(u'_');
    if (result.isEmpty())
        result = u"_arg"_s;
    if (pythonKeywords().contains(result))
        result.append(u'_');
    return result;
}

QList<PyParam> parameters(const QJsonObject& definition)
{
    QJsonObject schema = definition.value("input_schema"_L1).toObject();
    if (!definition.value("input_schema"_L1).isObject())
        schema = definition.value("function"_L1).toObject().value("parameters"_L1).toObject();
    const QJsonObject properties = schema.value("properties"_L1).toObject();
    QSet<QString> required;
    for (const QJsonValue& key : schema.value("required"_L1).toArray()) {
        if (key.isString())
            required.insert(key.toString());
    }
    QStringList keys = properties.keys();
    std::sort(keys.begin(), keys.end());
    QList<PyParam> requiredParams;
    QList<PyParam> optionalParams;
    for (const QString& key : keys) {
        PyParam param{pythonName(key), key, required.contains(key)};
        (param.required ? requiredParams : optionalParams).append(param);
    }
    return requiredParams + optionalParams;
}

QString pythonStringBody(const QString& text, bool keepNewlines)
{
    QString result;
    result.reserve(text.size());
    for (const QChar c : text) {
        if (c == u'\\')
            result += u"\\\\"_s;
        else if (c == u'"')
            result += u"\\\""_s;
        else if (c == u'\n')
            result += keepNewlines ? u"\n"_s : u"\\n"_s;
        else if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QChar::LineSeparator
                 || c == QChar::ParagraphSeparator)
            // Control characters (NUL among them) would break the source.
            result += u"\\u%1"_s.arg(c.unicode(), 4, 16, QChar(u'0'));
        else
            result += c;
    }
    return result;
}

QString toolModuleText(const QList<QJsonObject>& definitions)
{
    QString text = QString::fromUtf8(kModuleHead);
    QStringList table;
    for (const QJsonObject& definition : definitions) {
        const QString name = definitionName(definition);
        if (name.isEmpty() || name == "python_act"_L1)
            continue;
        text += functionText(name, definition) + u'\n';
        table.append(u"    \""_s + pythonStringBody(name) + u"\": "_s + pythonName(name) + u',');
    }
    text += u"TOOLS_BY_NAME = {\n"_s;
    for (const QString& row : table)
        text += row + u'\n';
    text += u"}\n"_s;
    return text;
}

bool ToolCallSite::admits(const QJsonObject& args) const
{
    if (anyArguments)
        return true;
    for (auto it = args.begin(); it != args.end(); ++it) {
        const auto written = arguments.constFind(it.key());
        if (written == arguments.constEnd()) {
            if (!moreArguments)
                return false;
            continue;
        }
        if (written->computed)
            continue;
        // The function leaves a None out of the request.
        if ((dropsNone && written->value.isNull()) || !sameJson(written->value, it.value()))
            return false;
    }
    // Whatever the function sends is there; a value it computes may be
    // None, which the function leaves out and the raw helper sends.
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        if (!args.contains(it.key()) && (!dropsNone || (!it->computed && !it->value.isNull())))
            return false;
    }
    return true;
}

ToolCallSites toolCallSites(const QString& code, const QList<QJsonObject>& definitions)
{
    QList<WrittenCall> calls;
    scanCode(code, &calls, 0);
    ToolCallSites sites;
    for (const QJsonObject& definition : definitions) {
        const QString name = definitionName(definition);
        if (name.isEmpty() || name == "python_act"_L1)
            continue;
        const QString function = pythonName(name);
        for (const WrittenCall& call : std::as_const(calls)) {
            if (call.form == WrittenCall::Form::function ? call.name != function : call.name != name)
                continue;
            if (std::optional<ToolCallSite> site = siteOf(call, definition))
                sites[name].append(std::move(*site));
        }
    }
    return sites;
}

bool admitsCall(const ToolCallSites& sites, const QString& toolName, const QJsonObject& args)
{
    const QList<ToolCallSite> written = sites.value(toolName);
    return std::any_of(written.begin(), written.end(), [&](const ToolCallSite& site) { return site.admits(args); });
}

QSet<QString> toolsNamedBy(const QString& code, const QList<QJsonObject>& definitions)
{
    const ToolCallSites sites = toolCallSites(code, definitions);
    QSet<QString> names;
    for (auto it = sites.begin(); it != sites.end(); ++it)
        names.insert(it.key());
    return names;
}

}  // namespace CodeActRuntime
