#include "vm/codeact/CodeActRuntime.h"

#include <QHash>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <list>
#include <tuple>
#include <vector>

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

    # The tool functions take their names over whatever a previous block
    # left under them: a call by a tool's name is the tool's.
    try:
        import tovimble_tools
        tovimble_tools._TOVIMBLE_SECRET = secret
        for name in dir(tovimble_tools):
            if name.startswith("_"):
                continue
            value = getattr(tovimble_tools, name)
            own = name in SKIPPED or getattr(value, "__module__", None) == "tovimble_tools"
            if own or name not in env:
                env[name] = value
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


// Python literals, read exactly as Python would read them and turned into
// what json.dumps sends; anything else (a name, an expression) is no
// literal, and the caller treats the value as computed. A form this reader
// does not follow, or one Python would not send (bytes, an infinite
// number, a text it cannot decode), leaves the reader unable to tell.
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
    // What was read holds a piece the reader cannot tell the value of.
    bool unreadable() const { return m_unreadable; }

private:
    static constexpr int kMaxDepth = 32;

    std::optional<QJsonValue> read(int depth)
    {
        if (depth > kMaxDepth)
            return cannotTell();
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
        if (end >= m_text.size() || !(m_text[end].isDigit() || m_text[end] == u'.'))
            return std::nullopt;  // a sign before an expression
        while (end < m_text.size() && (isNamePart(m_text[end]) || m_text[end] == u'.'
                                       || ((m_text[end] == u'+' || m_text[end] == u'-') && end > digitsStart
                                           && (m_text[end - 1] == u'e' || m_text[end - 1] == u'E')
                                           && !m_text.mid(digitsStart, 2).startsWith(u"0x", Qt::CaseInsensitive))))
            ++end;
        QString digits = m_text.mid(digitsStart, end - digitsStart).toString();
        m_at = end;
        if (digits.isEmpty() || digits.startsWith(u'_') || digits.endsWith(u'_') || digits.contains(u"__"))
            return cannotTell();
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
                return cannotTell();
            value = digits.toDouble(&ok);
        }
        if (!ok || !std::isfinite(value))
            return cannotTell();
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
            QString prefix = m_text.mid(m_at, quoteAt - m_at).toString().toLower();
            if (!isStringPrefix(prefix) && !prefix.isEmpty())
                return std::nullopt;
            if (prefix.contains(u'b'))
                return cannotTell();  // bytes: json.dumps sends none
            const StringSpan span = stringSpan(m_text, quoteAt);
            if (span.after == span.bodyEnd)
                return cannotTell();  // unterminated
            QStringView written = m_text.mid(span.bodyStart, span.bodyEnd - span.bodyStart);
            // An f-string without fields is the text it writes, with its
            // doubled braces as single ones; one with fields is computed.
            QString unbraced;
            if (prefix.contains(u'f')) {
                for (qsizetype i = 0; i < written.size(); ++i) {
                    const QChar c = written[i];
                    if (c == u'\\' && !prefix.contains(u'r') && i + 1 < written.size()) {
                        if (written[i + 1] == u'N')
                            return cannotTell();  // "\N{…}": braces of a named character
                        if (written[i + 1] != u'{' && written[i + 1] != u'}') {
                            unbraced += c;
                            unbraced += written[++i];
                            continue;
                        }
                    }
                    if (c == u'{' || c == u'}') {
                        if (i + 1 >= written.size() || written[i + 1] != c)
                            return c == u'{' ? std::nullopt : cannotTell();
                        ++i;
                    }
                    unbraced += c;
                }
                written = unbraced;
            }
            const std::optional<QString> body = decode(written, prefix.contains(u'r'));
            if (!body)
                return cannotTell();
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

    std::nullopt_t cannotTell()
    {
        m_unreadable = true;
        return std::nullopt;
    }

    QStringView m_text;
    qsizetype m_at = 0;
    bool m_unreadable = false;
};

// The reader of a block's code: its tokens first, in one pass, then the
// names the block binds and the calls it writes. Where it cannot tell what
// a name is at a call (a form it does not follow, code Python would not
// compile, a limit passed), the block makes no call site at all.

constexpr qsizetype kMaxCodeLength = qsizetype(1) << 20;  // characters
constexpr int kMaxBracketDepth = 200;                     // Python's own parser stops there
constexpr int kMaxFieldDepth = 8;                         // f-strings inside f-string fields
constexpr qsizetype kMaxCalls = 10000;                    // tool calls written in one block

struct Token {
    enum class Kind { name, string, number, op, open, close, newline };
    Kind kind;
    qsizetype start;
    qsizetype end;
    int depth = 0;         // brackets open around it
    qsizetype match = -1;  // the other bracket of a pair
    qsizetype name = -1;   // a name not all ASCII: its NFKC form in `names`
};

// One run of code: the block itself, or the expression of an f-string field.
struct CodeStream {
    QStringView text;
    QList<Token> tokens;
    QStringList names;
    int fieldDepth = 0;       // f-string fields and annotation texts around it
    bool annotation = false;  // the code of an annotation written as a text
};

// A token's text; a name as Python reads it, in its NFKC form.
QStringView tokenText(const CodeStream& s, qsizetype t)
{
    const Token& token = s.tokens[t];
    if (token.name >= 0)
        return s.names[token.name];
    return s.text.mid(token.start, token.end - token.start);
}

// What Python takes into a name: ASCII letters, digits and "_", and every
// other character, which must then be a letter, mark, digit or connector.
bool isIdentifierStart(QChar c)
{
    return (c.unicode() < 0x80 && (c.isLetter() || c == u'_')) || c.unicode() >= 0x80;
}
bool isIdentifierPart(QChar c)
{
    return (c.unicode() < 0x80 && (c.isLetterOrNumber() || c == u'_')) || c.unicode() >= 0x80;
}

// The NFKC form of a name with characters past ASCII; none where Python
// would refuse it or where it reads as a keyword, which Python knows only
// in ASCII.
std::optional<QString> normalizedName(QStringView raw)
{
    const QList<uint> points = raw.toUcs4();
    for (qsizetype i = 0; i < points.size(); ++i) {
        const uint point = points[i];
        if (point == u'_')
            continue;
        if (point >= 0xD800 && point <= 0xDFFF)
            return std::nullopt;  // a lone surrogate
        switch (QChar::category(char32_t(point))) {
        case QChar::Letter_Uppercase:
        case QChar::Letter_Lowercase:
        case QChar::Letter_Titlecase:
        case QChar::Letter_Modifier:
        case QChar::Letter_Other:
        case QChar::Number_Letter:
            break;
        case QChar::Mark_NonSpacing:
        case QChar::Mark_SpacingCombining:
        case QChar::Number_DecimalDigit:
        case QChar::Punctuation_Connector:
            if (i == 0)
                return std::nullopt;
            break;
        default:
            return std::nullopt;
        }
    }
    QString name = raw.toString().normalized(QString::NormalizationForm_KC);
    if (pythonKeywords().contains(name))
        return std::nullopt;
    return name;
}

class Tokenizer {
public:
    // False when the code is past a limit or Python would not compile it
    // (a bracket that does not close, a text that does not end).
    bool run(QStringView text, int fieldDepth, std::vector<CodeStream>* streams)
    {
        if (fieldDepth > kMaxFieldDepth)
            return false;
        CodeStream stream{text, {}, {}, fieldDepth};
        QList<qsizetype> open;
        for (qsizetype i = 0; i < text.size();) {
            const QChar c = text[i];
            if (c == u'\\' && i + 1 < text.size() && (text[i + 1] == u'\n' || text[i + 1] == u'\r')) {
                i += 2;
            } else if (c == u'#') {
                while (i < text.size() && text[i] != u'\n')
                    ++i;
            } else if (c == u'\n') {
                if (open.isEmpty() && !stream.tokens.isEmpty()
                    && stream.tokens.last().kind != Token::Kind::newline)
                    stream.tokens.append({Token::Kind::newline, i, i + 1});
                ++i;
            } else if (c == u' ' || c == u'\t' || c == u'\f') {
                ++i;
            } else if (c == u'\'' || c == u'"') {
                if (!string(text, i, i, int(open.size()), fieldDepth, &stream, streams))
                    return false;
                i = stream.tokens.last().end;
            } else if (isIdentifierStart(c)) {
                qsizetype end = i + 1;
                bool ascii = c.unicode() < 0x80;
                for (; end < text.size() && isIdentifierPart(text[end]); ++end)
                    ascii = ascii && text[end].unicode() < 0x80;
                if (end < text.size() && (text[end] == u'\'' || text[end] == u'"') && isStringPrefix(text.mid(i, end - i))) {
                    if (!string(text, i, end, int(open.size()), fieldDepth, &stream, streams))
                        return false;
                    i = stream.tokens.last().end;
                } else {
                    Token token{Token::Kind::name, i, end, int(open.size())};
                    if (!ascii) {
                        // Python reads the name in its NFKC form.
                        std::optional<QString> name = normalizedName(text.mid(i, end - i));
                        if (!name)
                            return false;
                        token.name = stream.names.size();
                        stream.names.append(*name);
                    }
                    stream.tokens.append(token);
                    i = end;
                }
            } else if ((c >= u'0' && c <= u'9') || (c == u'.' && i + 1 < text.size() && text[i + 1] >= u'0' && text[i + 1] <= u'9')) {
                qsizetype end = i + 1;
                while (end < text.size()
                       && ((text[end].unicode() < 0x80 && text[end].isLetterOrNumber()) || text[end] == u'_'
                           || text[end] == u'.'
                           || ((text[end] == u'+' || text[end] == u'-')
                               && (text[end - 1] == u'e' || text[end - 1] == u'E'))))
                    ++end;
                stream.tokens.append({Token::Kind::number, i, end, int(open.size())});
                i = end;
            } else if (c == u'(' || c == u'[' || c == u'{') {
                if (open.size() >= kMaxBracketDepth)
                    return false;
                open.append(stream.tokens.size());
                stream.tokens.append({Token::Kind::open, i, i + 1, int(open.size()) - 1});
                ++i;
            } else if (c == u')' || c == u']' || c == u'}') {
                if (open.isEmpty())
                    return false;
                const qsizetype opening = open.takeLast();
                const QChar expected = text[stream.tokens[opening].start] == u'(' ? u')'
                    : text[stream.tokens[opening].start] == u'[' ? u']' : u'}';
                if (c != expected)
                    return false;
                stream.tokens[opening].match = stream.tokens.size();
                stream.tokens.append({Token::Kind::close, i, i + 1, int(open.size()), opening});
                ++i;
            } else if (!QStringView(u"+-*/%@&|^~<>=!.,:;").contains(c)) {
                return false;  // a character Python refuses here ("$", "?", a space past ASCII, …)
            } else {
                const qsizetype length = operatorLength(text.mid(i, 3));
                stream.tokens.append({Token::Kind::op, i, i + length, int(open.size())});
                i += length;
            }
        }
        if (!open.isEmpty())
            return false;
        streams->push_back(std::move(stream));
        return true;
    }

private:
    static qsizetype operatorLength(QStringView next)
    {
        static const QStringList three{u"**="_s, u"//="_s, u">>="_s, u"<<="_s, u"..."_s};
        static const QStringList two{u"->"_s, u":="_s, u"=="_s, u"!="_s, u"<="_s, u">="_s, u"+="_s, u"-="_s,
                                     u"*="_s, u"/="_s, u"%="_s, u"&="_s, u"|="_s, u"^="_s, u"@="_s, u"**"_s,
                                     u"//"_s, u">>"_s, u"<<"_s};
        if (next.size() >= 3 && three.contains(next.left(3)))
            return 3;
        if (next.size() >= 2 && two.contains(next.left(2)))
            return 2;
        return 1;
    }

    // The string literal whose prefix starts at `at` and quote is at
    // `quote`; the expressions of an f-string's fields become streams of
    // their own.
    bool string(QStringView text, qsizetype at, qsizetype quote, int depth, int fieldDepth, CodeStream* stream,
                std::vector<CodeStream>* streams)
    {
        const StringSpan span = stringSpan(text, quote);
        if (span.after == span.bodyEnd)
            return false;
        stream->tokens.append({Token::Kind::string, at, span.after, depth});
        const QString prefix = text.mid(at, quote - at).toString().toLower();
        if (!prefix.contains(u'f'))
            return true;
        return fields(text.mid(span.bodyStart, span.bodyEnd - span.bodyStart), prefix.contains(u'r'), fieldDepth,
                      streams);
    }

    // The "{…}" fields of an f-string's text or of the format after a field's ":".
    bool fields(QStringView body, bool raw, int fieldDepth, std::vector<CodeStream>* streams)
    {
        for (qsizetype i = 0; i < body.size();) {
            const QChar c = body[i];
            if (c == u'\\' && !raw && i + 1 < body.size()) {
                if (body[i + 1] == u'N' && i + 2 < body.size() && body[i + 2] == u'{') {
                    const qsizetype close = body.indexOf(u'}', i + 3);
                    if (close < 0)
                        return false;
                    i = close + 1;
                } else {
                    i += body[i + 1] == u'{' || body[i + 1] == u'}' ? 1 : 2;
                }
                continue;
            }
            if (c == u'}') {
                if (i + 1 >= body.size() || body[i + 1] != u'}')
                    return false;
                i += 2;
                continue;
            }
            if (c != u'{') {
                ++i;
                continue;
            }
            if (i + 1 < body.size() && body[i + 1] == u'{') {
                i += 2;
                continue;
            }
            // The expression runs to a "}", a "!" conversion or a ":" format
            // outside brackets and strings.
            qsizetype end = i + 1;
            int depth = 0;
            while (end < body.size()) {
                const QChar e = body[end];
                if (e == u'\'' || e == u'"') {
                    const StringSpan inner = stringSpan(body, end);
                    if (inner.after == inner.bodyEnd)
                        return false;
                    end = inner.after;
                    continue;
                }
                if (e == u'(' || e == u'[' || e == u'{') {
                    ++depth;
                } else if (e == u')' || e == u']' || (e == u'}' && depth > 0)) {
                    --depth;
                } else if (depth == 0
                           && (e == u'}' || (e == u'!' && (end + 1 >= body.size() || body[end + 1] != u'='))
                               || e == u':')) {
                    break;
                }
                ++end;
            }
            if (end >= body.size())
                return false;
            QStringView expression = body.mid(i + 1, end - i - 1);
            // "{x=}" shows the expression; its "=" binds nothing.
            const QStringView trimmed = expression.trimmed();
            if (trimmed.endsWith(u'=') && trimmed.size() > 1 && !QStringView(u"=!<>").contains(trimmed[trimmed.size() - 2]))
                expression = trimmed.chopped(1);
            if (!run(expression, fieldDepth + 1, streams))
                return false;
            // A conversion and a format, which holds fields of its own, to the
            // field's "}".
            qsizetype close = end;
            int open = 1;
            while (close < body.size()) {
                if (body[close] == u'{')
                    ++open;
                else if (body[close] == u'}' && --open == 0)
                    break;
                ++close;
            }
            if (close >= body.size())
                return false;
            const qsizetype colon = body.mid(end, close - end).indexOf(u':');
            if (colon >= 0 && !fields(body.mid(end + colon + 1, close - end - colon - 1), raw, fieldDepth + 1, streams))
                return false;
            i = close + 1;
        }
        return true;
    }
};

// What a name the block uses stands for.
struct Binding {
    enum class Kind { own, module, member };
    Kind kind = Kind::own;
    QString member;  // of the tool module, for `member`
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
    const CodeStream* stream;
    qsizetype open;  // the "(" of the arguments
};

const QString kModuleName = u"tovimble_tools"_s;
const QString kHelperName = u"_tovimble_call"_s;
const QString kTableName = u"TOOLS_BY_NAME"_s;

// Code that reaches the block's namespaces, the builtins, frames, or runs
// code from a text, goes past what the reader follows, however it gets
// there: under another name ("from builtins import globals as g"), through
// a module ("b.exec"), a frame ("sys._getframe().f_globals"), a loader of
// code or objects from text (pickle, runpy, a name resolved from a text).
// These names are such ways wherever they stand: bare, after a dot, in an
// import, as a keyword.
const QSet<QString>& reachingNames()
{
    static const QSet<QString> names{
        // modules
        u"builtins"_s, u"importlib"_s, u"imp"_s, u"_imp"_s, u"inspect"_s, u"ctypes"_s, u"_ctypes"_s,
        u"pickle"_s, u"_pickle"_s, u"cPickle"_s, u"cloudpickle"_s, u"dill"_s, u"shelve"_s, u"marshal"_s,
        u"copyreg"_s, u"joblib"_s, u"codeop"_s, u"pdb"_s, u"bdb"_s, u"runpy"_s, u"timeit"_s, u"cProfile"_s,
        u"doctest"_s, u"pydoc"_s, u"rlcompleter"_s, u"pkgutil"_s, u"zipimport"_s, u"six"_s,
        // frames, tracebacks, generators and code
        u"f_globals"_s, u"f_locals"_s, u"f_builtins"_s, u"f_back"_s, u"f_code"_s, u"tb_frame"_s,
        u"gi_frame"_s, u"gi_code"_s, u"cr_frame"_s, u"cr_code"_s, u"ag_frame"_s, u"ag_code"_s,
        u"_getframe"_s, u"_getframemodulename"_s, u"_current_frames"_s, u"_current_exceptions"_s,
        u"currentframe"_s, u"settrace"_s, u"setprofile"_s, u"call_tracing"_s, u"breakpointhook"_s,
        u"modules"_s, u"meta_path"_s, u"path_hooks"_s, u"CodeType"_s, u"FunctionType"_s,
        u"LambdaType"_s, u"pythonapi"_s,
        // objects found from a text or by a computed name, code run from a text
        u"attrgetter"_s, u"methodcaller"_s, u"get_field"_s, u"resolve_name"_s,
        u"import_module"_s, u"find_class"_s, u"Unpickler"_s, u"read_pickle"_s, u"get_referrers"_s,
        u"get_referents"_s, u"get_objects"_s, u"allow_pickle"_s, u"get_type_hints"_s, u"ForwardRef"_s, u"_eval_type"_s,
        u"evaluate_forward_ref"_s, u"get_annotations"_s, u"annotationlib"_s, u"exec_"_s, u"execfile"_s,
        u"run_path"_s, u"run_module"_s, u"set_trace"_s, u"interact"_s, u"breakpoint"_s, u"runctx"_s,
        u"runsource"_s, u"runcode"_s, u"InteractiveInterpreter"_s, u"InteractiveConsole"_s,
        u"compile_command"_s,
    };
    return names;
}
// Modules of the same kind whose names are ordinary words elsewhere
// ("code = 200"): they count in an import.
const QSet<QString>& reachingModulesWhenImported()
{
    static const QSet<QString> names{u"code"_s, u"trace"_s, u"profile"_s, u"site"_s};
    return names;
}
// Builtins that do the same; after a dot the same words are other
// objects' own ("re.compile", "model.eval()").
const QSet<QString>& reachingBuiltins()
{
    static const QSet<QString> names{u"exec"_s,   u"eval"_s,    u"compile"_s, u"globals"_s, u"locals"_s,
                                     u"vars"_s,   u"getattr"_s, u"setattr"_s, u"delattr"_s};
    return names;
}
// The special names ordinary code uses; any other ("__globals__",
// "__self__", "__builtins__", "__import__", "__subclasses__", …) goes past
// the reader.
const QSet<QString>& ordinarySpecialNames()
{
    static const QSet<QString> names{
        u"__name__"_s,  u"__init__"_s,   u"__file__"_s,     u"__doc__"_s,      u"__version__"_s, u"__all__"_s,
        u"__future__"_s, u"__repr__"_s,  u"__str__"_s,      u"__format__"_s,   u"__len__"_s,     u"__iter__"_s,
        u"__next__"_s,  u"__enter__"_s,  u"__exit__"_s,     u"__aenter__"_s,   u"__aexit__"_s,   u"__aiter__"_s,
        u"__anext__"_s, u"__eq__"_s,     u"__ne__"_s,       u"__lt__"_s,       u"__le__"_s,      u"__gt__"_s,
        u"__ge__"_s,    u"__hash__"_s,   u"__bool__"_s,     u"__contains__"_s, u"__getitem__"_s, u"__setitem__"_s,
        u"__delitem__"_s, u"__call__"_s, u"__add__"_s,      u"__radd__"_s,     u"__sub__"_s,     u"__mul__"_s,
        u"__truediv__"_s, u"__floordiv__"_s, u"__mod__"_s,  u"__neg__"_s,      u"__post_init__"_s,
        u"__slots__"_s, u"__new__"_s,    u"__class__"_s,    u"__qualname__"_s,
    };
    return names;
}
bool isSpecialName(QStringView name)
{
    return name.size() > 4 && name.startsWith(u"__") && name.endsWith(u"__");
}
// Words that, in a text, show code that reaches frames or namespaces: a
// text may be code that a package runs.
const QSet<QString>& reachingWordsInText()
{
    static const QSet<QString> names{
        u"__globals__"_s, u"__builtins__"_s, u"__import__"_s, u"__dict__"_s, u"__self__"_s, u"__code__"_s,
        u"__closure__"_s, u"__subclasses__"_s, u"__mro__"_s, u"__base__"_s, u"__bases__"_s,
        u"__getattribute__"_s, u"__reduce__"_s, u"__reduce_ex__"_s, u"__loader__"_s, u"__spec__"_s,
        u"__traceback__"_s, u"__func__"_s, u"__wrapped__"_s, u"__defaults__"_s, u"__kwdefaults__"_s,
        u"__annotations__"_s, u"__getattr__"_s, u"__setattr__"_s, u"__delattr__"_s, u"__build_class__"_s,
        u"f_globals"_s, u"f_locals"_s, u"f_builtins"_s, u"f_back"_s, u"tb_frame"_s, u"gi_frame"_s,
        u"cr_frame"_s, u"ag_frame"_s, u"_getframe"_s, u"currentframe"_s, u"_current_frames"_s,
    };
    return names;
}

class CallReader {
public:
    // The calls `code` writes; none when the reader cannot tell.
    std::optional<QList<WrittenCall>> read(const QString& code)
    {
        if (code.size() > kMaxCodeLength || code.contains(QChar(0)))
            return std::nullopt;
        // A lone surrogate reaches Python as another character.
        for (qsizetype i = 0; i < code.size(); ++i) {
            if (code[i].isHighSurrogate() && i + 1 < code.size() && code[i + 1].isLowSurrogate())
                ++i;
            else if (code[i].isSurrogate())
                return std::nullopt;
        }
        // Python reads the block's file with its line ends made "\n".
        m_code = code;
        m_code.replace(u"\r\n"_s, u"\n"_s).replace(u'\r', u'\n');
        if (!Tokenizer().run(m_code, 0, &m_streams))
            return std::nullopt;
        // An annotation written as a text is code that Python evaluates on
        // request ("typing.get_type_hints", "functools.singledispatch"), in
        // the block's globals: its text is read as code of its own, and so
        // is a text inside it. One Python could not read runs nothing.
        for (size_t i = 0; i < m_streams.size(); ++i) {
            QList<QString> texts;
            for (const qsizetype t : annotationTexts(m_streams[i])) {
                const std::optional<QJsonValue> value = LiteralReader(textOf(m_streams[i], t)).readWhole();
                if (value && value->isString())
                    texts.append(value->toString());
            }
            const int depth = m_streams[i].fieldDepth + 1;
            for (const QString& text : std::as_const(texts)) {
                if (depth > kMaxFieldDepth)
                    return std::nullopt;
                m_texts.push_back(text);
                const size_t before = m_streams.size();
                if (!Tokenizer().run(m_texts.back(), depth, &m_streams)) {
                    m_streams.resize(before);
                    continue;
                }
                for (size_t added = before; added < m_streams.size(); ++added)
                    m_streams[added].annotation = true;
            }
        }
        for (const CodeStream& stream : m_streams) {
            if (reachesPast(stream))
                return std::nullopt;
        }
        for (const CodeStream& stream : m_streams)
            collectBindings(stream);
        // An attribute of the tool module changed changes what its
        // functions call.
        if (m_changedObjects.contains(kModuleName) || m_changedObjects.intersects(m_moduleNames))
            m_unreadable = true;
        if (m_unreadable)
            return std::nullopt;
        QList<WrittenCall> calls;
        for (const CodeStream& stream : m_streams)
            collectCalls(stream, &calls);
        if (m_unreadable)
            return std::nullopt;
        if (m_tableTouched)
            calls.removeIf([](const WrittenCall& call) { return call.form == WrittenCall::Form::table; });
        return calls;
    }

private:
    static QStringView textOf(const CodeStream& s, qsizetype t) { return tokenText(s, t); }
    static bool is(const CodeStream& s, qsizetype t, Token::Kind kind, QStringView text = {})
    {
        return t >= 0 && t < s.tokens.size() && s.tokens[t].kind == kind && (text.isNull() || textOf(s, t) == text);
    }
    static bool isName(const CodeStream& s, qsizetype t, QStringView text = {}) { return is(s, t, Token::Kind::name, text); }
    static bool isOp(const CodeStream& s, qsizetype t, QStringView text) { return is(s, t, Token::Kind::op, text); }
    static bool isKeyword(QStringView word) { return pythonKeywords().contains(word.toString()); }
    // Where a statement may begin: after a line, a ";" or a ":" outside
    // brackets (a one-line body), or at the start.
    static bool startsStatement(const CodeStream& s, qsizetype t)
    {
        return t == 0 || is(s, t - 1, Token::Kind::newline)
            || (s.tokens[t - 1].depth == 0 && (isOp(s, t - 1, u";") || isOp(s, t - 1, u":")));
    }
    // The token before `t`, past line ends (a dot may end a line inside
    // brackets or before a joined line).
    static qsizetype before(const CodeStream& s, qsizetype t)
    {
        --t;
        while (t >= 0 && s.tokens[t].kind == Token::Kind::newline)
            --t;
        return t;
    }
    // Where the simple statement, or the head of a compound one, that
    // holds `t` ends: a line end, or a ";" or ":" outside brackets.
    static qsizetype statementEnd(const CodeStream& s, qsizetype t)
    {
        while (t < s.tokens.size() && !is(s, t, Token::Kind::newline)
               && !(s.tokens[t].depth == 0 && (isOp(s, t, u";") || isOp(s, t, u":"))))
            ++t;
        return t;
    }

    // The string tokens of the stream's annotations: of a def's parameters
    // and its result, of a type parameter, and of a name, attribute or item
    // at the head of a statement ("x: 'T' = …"); every one of an
    // annotation's own code.
    static QList<qsizetype> annotationTexts(const CodeStream& s)
    {
        QList<qsizetype> found;
        const auto strings = [&](qsizetype from, qsizetype to) {
            for (qsizetype t = from; t < to; ++t) {
                if (s.tokens[t].kind == Token::Kind::string)
                    found.append(t);
            }
        };
        if (s.annotation) {
            strings(0, s.tokens.size());
            return found;
        }
        const auto endsTarget = [&](qsizetype t) {
            if (s.tokens[t].kind != Token::Kind::op)
                return false;
            const QStringView op = textOf(s, t);
            return op == u";" || (op.endsWith(u'=') && op != u"==" && op != u"!=" && op != u"<=" && op != u">=");
        };
        const auto skip = [&](qsizetype t) { return s.tokens[t].kind == Token::Kind::open ? s.tokens[t].match + 1 : t + 1; };
        for (qsizetype t = 0; t < s.tokens.size(); ++t) {
            if (isName(s, t, u"def") && isName(s, t + 1)) {
                qsizetype open = t + 2;
                if (is(s, open, Token::Kind::open) && textOf(s, open) == u"[") {
                    strings(open, s.tokens[open].match);
                    open = s.tokens[open].match + 1;
                }
                if (!is(s, open, Token::Kind::open) || textOf(s, open) != u"(")
                    continue;
                const qsizetype close = s.tokens[open].match;
                qsizetype annotationStart = -1;
                bool inDefault = false;
                for (qsizetype i = open + 1; i <= close; i = i == close ? close + 1 : skip(i)) {
                    const bool comma = i == close || isOp(s, i, u",");
                    if (annotationStart >= 0 && (comma || isOp(s, i, u"="))) {
                        strings(annotationStart, i);
                        annotationStart = -1;
                    }
                    if (comma)
                        inDefault = false;
                    else if (isOp(s, i, u"="))
                        inDefault = true;
                    else if (isOp(s, i, u":") && !inDefault && annotationStart < 0)
                        annotationStart = i + 1;
                }
                if (isOp(s, close + 1, u"->"))
                    strings(close + 2, statementEnd(s, close + 2));
                continue;
            }
            if (!isName(s, t) || !startsStatement(s, t) || isKeyword(textOf(s, t)) || isName(s, t, u"match")
                || isName(s, t, u"case") || isName(s, t, u"type"))
                continue;
            // The statement's head up to its first ":" outside brackets.
            qsizetype i = t;
            while (i < s.tokens.size() && !is(s, i, Token::Kind::newline) && !endsTarget(i) && !isOp(s, i, u":")
                   && !isName(s, i, u"lambda"))
                i = skip(i);
            if (!isOp(s, i, u":"))
                continue;
            qsizetype end = i + 1;
            while (end < s.tokens.size() && !is(s, end, Token::Kind::newline) && !endsTarget(end))
                end = skip(end);
            strings(i + 1, end);
            t = end - 1;  // an annotation holds no statement
        }
        return found;
    }

    // Whether a name or a text of the stream goes past the reader.
    static bool reachesPast(const CodeStream& s)
    {
        qsizetype importEnd = -1;
        for (qsizetype t = 0; t < s.tokens.size(); ++t) {
            if ((isName(s, t, u"import") || isName(s, t, u"from")) && startsStatement(s, t))
                importEnd = statementEnd(s, t);
            if (t < importEnd && isName(s, t) && reachingModulesWhenImported().contains(textOf(s, t).toString()))
                return true;
            if (s.tokens[t].kind == Token::Kind::string) {
                if (textReaches(textOf(s, t)))
                    return true;
                continue;
            }
            if (s.tokens[t].kind != Token::Kind::name)
                continue;
            const QString word = textOf(s, t).toString();
            const bool attribute = isOp(s, before(s, t), u".");
            if (!attribute && word == u"getattr") {
                // "getattr(x, 'name')" is "x.name"; a name it computes may be any.
                const std::optional<QString> name = getattrName(s, t);
                if (!name || nameReaches(*name, true))
                    return true;
                continue;
            }
            if (nameReaches(word, attribute))
                return true;
        }
        return false;
    }
    static bool nameReaches(const QString& word, bool attribute)
    {
        return reachingNames().contains(word) || (isSpecialName(word) && !ordinarySpecialNames().contains(word))
            || (!attribute && reachingBuiltins().contains(word));
    }
    // The name written out as the second argument of the "getattr(" at `t`.
    static std::optional<QString> getattrName(const CodeStream& s, qsizetype t)
    {
        if (!is(s, t + 1, Token::Kind::open) || textOf(s, t + 1) != u"(")
            return std::nullopt;
        const qsizetype close = s.tokens[t + 1].match;
        qsizetype i = t + 2;
        while (i < close && !isOp(s, i, u","))
            i = s.tokens[i].kind == Token::Kind::open ? s.tokens[i].match + 1 : i + 1;
        if (i >= close || !is(s, i + 1, Token::Kind::string) || !(isOp(s, i + 2, u",") || i + 2 == close))
            return std::nullopt;
        const std::optional<QJsonValue> name = LiteralReader(textOf(s, i + 1)).readWhole();
        if (!name || !name->isString())
            return std::nullopt;
        return name->toString().normalized(QString::NormalizationForm_KC);
    }
    // A literal's words as written and as Python reads its escapes.
    static bool textReaches(QStringView literal)
    {
        const auto hasWord = [](const QString& text) {
            for (qsizetype i = 0; i < text.size();) {
                if (!isIdentifierPart(text[i])) {
                    ++i;
                    continue;
                }
                qsizetype end = i;
                while (end < text.size() && isIdentifierPart(text[end]))
                    ++end;
                if (reachingWordsInText().contains(text.mid(i, end - i)))
                    return true;
                i = end;
            }
            return false;
        };
        QString written = literal.toString();
        if (std::any_of(written.begin(), written.end(), [](QChar c) { return c.unicode() >= 0x80; }))
            written = written.normalized(QString::NormalizationForm_KC);
        if (hasWord(written))
            return true;
        // Bytes are read for their escapes as a text would be.
        qsizetype quote = 0;
        while (quote < literal.size() && literal[quote] != u'\'' && literal[quote] != u'"')
            ++quote;
        QString unprefixed = literal.left(quote).toString().remove(QChar(u'b'), Qt::CaseInsensitive) + literal.mid(quote).toString();
        const std::optional<QJsonValue> value = LiteralReader(unprefixed).readWhole();
        return value && value->isString() && hasWord(value->toString().normalized(QString::NormalizationForm_KC));
    }

    void bindOwn(QStringView name) { bind(name.toString(), {}); }
    void bind(const QString& name, Binding binding)
    {
        const auto known = m_bindings.constFind(name);
        if (known != m_bindings.constEnd()
            && (known->kind != binding.kind || known->member != binding.member))
            binding = {};  // bound two ways: the block's own
        if (binding.kind == Binding::Kind::module)
            m_moduleNames.insert(name);
        m_bindings.insert(name, binding);
    }

    std::optional<Binding> bindingOf(const QString& name) const
    {
        if (const auto known = m_bindings.constFind(name); known != m_bindings.constEnd())
            return *known;
        return std::nullopt;
    }
    // A name the block does not bind is what the runner sets: the tool
    // module's public names.
    bool isModule(const QString& name) const
    {
        const std::optional<Binding> binding = bindingOf(name);
        return binding ? binding->kind == Binding::Kind::module : name == kModuleName;
    }
    // The module member a name stands for; empty for none.
    QString memberOf(const QString& name) const
    {
        const std::optional<Binding> binding = bindingOf(name);
        if (!binding)
            return name;
        return binding->kind == Binding::Kind::member ? binding->member : QString();
    }

    // The names of a target (of an assignment, a loop, "as", "del"): each
    // name not after a dot is the block's own; an attribute of the tool
    // module, or the table, changed there is past the reader.
    void bindTarget(const CodeStream& s, qsizetype from, qsizetype to)
    {
        for (qsizetype t = from; t < to; ++t) {
            if (!isName(s, t))
                continue;
            const qsizetype previous = before(s, t);
            if (isOp(s, previous, u".")) {
                if (isName(s, previous - 1))
                    m_changedObjects.insert(textOf(s, previous - 1).toString());
                continue;
            }
            if (!isKeyword(textOf(s, t)))
                bindOwn(textOf(s, t));
        }
    }

    // Names after a keyword, each after "(", "," "*" or "**" at one depth
    // (a def's or a lambda's parameters), up to `to`.
    void bindParameters(const CodeStream& s, qsizetype from, qsizetype to, int depth)
    {
        for (qsizetype t = from; t < to; ++t) {
            if (!isName(s, t) || s.tokens[t].depth != depth)
                continue;
            const qsizetype previous = t - 1;
            if (t == from || is(s, previous, Token::Kind::open) || isOp(s, previous, u",")
                || isOp(s, previous, u"*") || isOp(s, previous, u"**"))
                bindOwn(textOf(s, t));
        }
    }

    // "import a.b as c, d" and "from m import x as y, z".
    qsizetype readImport(const CodeStream& s, qsizetype t)
    {
        const qsizetype end = statementEnd(s, t);
        if (isName(s, t, u"import")) {
            qsizetype i = t + 1;
            while (i < end) {
                QString path;
                const qsizetype first = i;
                while (i < end && ((isName(s, i) && !isName(s, i, u"as")) || isOp(s, i, u".")))
                    path += textOf(s, i++);
                if (isName(s, i, u"as") && isName(s, i + 1)) {
                    bind(textOf(s, i + 1).toString(),
                         path == kModuleName ? Binding{Binding::Kind::module, {}} : Binding{});
                    i += 2;
                } else if (isName(s, first)) {
                    const QString top = textOf(s, first).toString();
                    bind(top, top == kModuleName ? Binding{Binding::Kind::module, {}} : Binding{});
                }
                if (i < end && !isOp(s, i, u","))
                    return (m_unreadable = true, end);
                ++i;
            }
            return end;
        }
        // from
        QString module;
        qsizetype i = t + 1;
        while (i < end && !isName(s, i, u"import"))
            module += textOf(s, i++);
        if (i >= end)
            return (m_unreadable = true, end);
        ++i;
        const bool fromTools = module == kModuleName;
        if (isOp(s, i, u"*")) {
            // Every public name of another module may take a tool's name.
            if (!fromTools)
                m_unreadable = true;
            return end;
        }
        for (; i < end; ++i) {
            if (!isName(s, i))
                continue;
            const QString name = textOf(s, i).toString();
            QString local = name;
            if (isName(s, i + 1, u"as") && isName(s, i + 2)) {
                local = textOf(s, i + 2).toString();
                i += 2;
            }
            bind(local, fromTools ? Binding{Binding::Kind::member, name} : Binding{});
        }
        return end;
    }

    void collectBindings(const CodeStream& s)
    {
        const qsizetype count = s.tokens.size();
        qsizetype targetStart = 0;  // where the current assignment target began
        // The depths of the lambdas whose parameters, and of the "for"s
        // whose targets, are being read: one pass, however they nest.
        QList<int> lambdas;
        QList<int> fors;
        for (qsizetype t = 0; t < count; ++t) {
            const Token& token = s.tokens[t];
            if (token.kind == Token::Kind::newline) {
                lambdas.clear();
                fors.clear();
            } else if (token.kind == Token::Kind::close) {
                while (!lambdas.isEmpty() && lambdas.last() > token.depth)
                    lambdas.removeLast();
                while (!fors.isEmpty() && fors.last() > token.depth)
                    fors.removeLast();
            } else if (!lambdas.isEmpty() && lambdas.last() == token.depth && isOp(s, t, u":")) {
                lambdas.removeLast();
            }
            if (token.kind == Token::Kind::name && !fors.isEmpty() && token.depth >= fors.last()) {
                if (token.depth == fors.last() && textOf(s, t) == u"in") {
                    fors.removeLast();
                    continue;
                }
                bindTarget(s, t, t + 1);
            }
            if (token.kind == Token::Kind::name && !lambdas.isEmpty() && lambdas.last() == token.depth
                && (isName(s, t - 1, u"lambda") || isOp(s, t - 1, u",") || isOp(s, t - 1, u"*")
                    || isOp(s, t - 1, u"**")))
                bindTarget(s, t, t + 1);
            if (token.kind == Token::Kind::newline || (token.depth == 0 && (isOp(s, t, u";") || isOp(s, t, u":")))) {
                if (token.kind == Token::Kind::op && isOp(s, t, u":") && isName(s, t - 1)
                    && !isOp(s, before(s, t - 1), u".") && !isKeyword(textOf(s, t - 1)))
                    bindOwn(textOf(s, t - 1));  // "x: int", and a lambda's or a case's last name
                else if (isOp(s, t, u":") && isName(s, t - 1) && isOp(s, before(s, t - 1), u"."))
                    bindTarget(s, t - 1, t);
                targetStart = t + 1;
                continue;
            }
            if (token.kind == Token::Kind::op) {
                const QStringView op = textOf(s, t);
                if (op == u":=") {
                    bindTarget(s, t - 1, t);
                } else if (token.depth == 0 && op.endsWith(u'=') && op != u"==" && op != u"!=" && op != u"<="
                           && op != u">=") {
                    bindTarget(s, targetStart, t);
                    targetStart = t + 1;
                }
                continue;
            }
            if (token.kind != Token::Kind::name)
                continue;
            const QStringView word = textOf(s, t);
            if (isOp(s, before(s, t), u"."))
                continue;
            if ((word == u"import" || word == u"from") && startsStatement(s, t)) {
                t = readImport(s, t) - 1;
                continue;
            }
            if (word == u"def" || word == u"class") {
                if (!isName(s, t + 1))
                    continue;
                bindOwn(textOf(s, t + 1));
                qsizetype i = t + 2;
                while (is(s, i, Token::Kind::open) && s.tokens[i].match > i) {
                    if (word == u"def" || textOf(s, i) == u"[")
                        bindParameters(s, i + 1, s.tokens[i].match, s.tokens[i].depth + 1);
                    i = s.tokens[i].match + 1;
                }
            } else if (word == u"lambda") {
                lambdas.append(token.depth);
            } else if (word == u"for") {
                if (!fors.isEmpty() && fors.last() == token.depth)
                    fors.removeLast();
                fors.append(token.depth);
            } else if (word == u"as") {
                if (is(s, t + 1, Token::Kind::open) && s.tokens[t + 1].match > t)
                    bindTarget(s, t + 1, s.tokens[t + 1].match);
                else
                    bindTarget(s, t + 1, t + 2);
            } else if ((word == u"global" || word == u"nonlocal" || word == u"del") && startsStatement(s, t)) {
                bindTarget(s, t + 1, statementEnd(s, t));
            } else if (word == u"case" && startsStatement(s, t) && !isOp(s, t + 1, u"=") && !isOp(s, t + 1, u".")) {
                // A pattern binds its capture names.
                const qsizetype end = statementEnd(s, t);
                if (isOp(s, end, u":"))
                    bindTarget(s, t + 1, end);
            }
        }
    }

    void collectCalls(const CodeStream& s, QList<WrittenCall>* calls)
    {
        for (qsizetype t = 0; t < s.tokens.size(); ++t) {
            if (!isName(s, t))
                continue;
            if ((isName(s, t, u"import") || isName(s, t, u"from")) && startsStatement(s, t)) {
                t = statementEnd(s, t) - 1;
                continue;
            }
            if (isKeyword(textOf(s, t)))
                continue;
            const QString word = textOf(s, t).toString();
            const qsizetype previous = before(s, t);
            QString member;
            if (isOp(s, previous, u".")) {
                // "m.files_list(…)" calls the tool where m is the tool module.
                const qsizetype object = previous - 1;
                if (!isName(s, object) || isOp(s, before(s, object), u".")
                    || !isModule(textOf(s, object).toString()))
                    continue;
                member = word;
            } else if (isName(s, previous, u"def") || isName(s, previous, u"class")) {
                continue;
            } else {
                if (isModule(word)) {
                    // The module itself is used past its members.
                    if (!isOp(s, t + 1, u"."))
                        m_unreadable = true;
                    continue;
                }
                member = memberOf(word);
            }
            if (member.isEmpty())
                continue;
            if (member == kTableName) {
                readTableCall(s, t, calls);
                continue;
            }
            if (!is(s, t + 1, Token::Kind::open) || textOf(s, t + 1) != u"(")
                continue;
            if (member == kHelperName) {
                if (std::optional<QString> name = leadingText(s, t + 2))
                    calls->append({WrittenCall::Form::helper, *name, &s, t + 1});
                continue;
            }
            calls->append({WrittenCall::Form::function, member, &s, t + 1});
        }
    }

    // "TOOLS_BY_NAME['name'](…)"; the table used in any other way may have
    // been changed.
    void readTableCall(const CodeStream& s, qsizetype t, QList<WrittenCall>* calls)
    {
        if (!is(s, t + 1, Token::Kind::open) || textOf(s, t + 1) != u"[") {
            m_tableTouched = true;
            return;
        }
        const qsizetype close = s.tokens[t + 1].match;
        const std::optional<QString> name = close == t + 3 ? leadingText(s, t + 2) : std::nullopt;
        if (name && is(s, close + 1, Token::Kind::open) && textOf(s, close + 1) == u"(")
            calls->append({WrittenCall::Form::table, *name, &s, close + 1});
    }

    // The text of a lone string literal at `t`, followed by "," or a close.
    static std::optional<QString> leadingText(const CodeStream& s, qsizetype t)
    {
        if (!is(s, t, Token::Kind::string) || !(isOp(s, t + 1, u",") || is(s, t + 1, Token::Kind::close)))
            return std::nullopt;
        const std::optional<QJsonValue> value = LiteralReader(textOf(s, t)).readWhole();
        if (!value || !value->isString())
            return std::nullopt;
        return value->toString();
    }

private:
    QString m_code;
    std::list<QString> m_texts;  // of annotations written as texts
    std::vector<CodeStream> m_streams;
    QHash<QString, Binding> m_bindings;
    QSet<QString> m_moduleNames;     // ever bound to the tool module
    QSet<QString> m_changedObjects;  // whose attributes a target changes
    bool m_unreadable = false;
    bool m_tableTouched = false;
};

// A piece of an argument list: "**x", "*x", "name=value" or a value; the
// tokens of what it passes run from `from` to `to`.
struct ArgumentPiece {
    enum class Kind { positional, keyword, starred, doubleStarred };
    Kind kind;
    QString keyword;
    QStringView value;
    qsizetype from = 0;
    qsizetype to = 0;
};

QStringView tokensText(const CodeStream& s, qsizetype from, qsizetype to)
{
    return s.text.mid(s.tokens[from].start, s.tokens[to - 1].end - s.tokens[from].start);
}

bool isOpToken(const CodeStream& s, qsizetype t, QStringView op)
{
    return t >= 0 && t < s.tokens.size() && s.tokens[t].kind == Token::Kind::op && tokenText(s, t) == op;
}

// The pieces between the top-level commas from `from` to `to`; none when
// one is empty before another. A comma may end the list.
std::optional<QList<std::pair<qsizetype, qsizetype>>> commaSeparated(const CodeStream& s, qsizetype from, qsizetype to)
{
    QList<std::pair<qsizetype, qsizetype>> pieces;
    qsizetype start = from;
    for (qsizetype t = from; t <= to;) {
        if (t != to && !isOpToken(s, t, u",")) {
            // Brackets inside are passed whole.
            t = s.tokens[t].kind == Token::Kind::open ? s.tokens[t].match + 1 : t + 1;
            continue;
        }
        if (start == t) {
            if (t != to)
                return std::nullopt;  // "f(,)"
            break;
        }
        pieces.append({start, t});
        start = t + 1;
        ++t;
    }
    return pieces;
}

// The pieces of the call whose "(" is at `open`.
std::optional<QList<ArgumentPiece>> argumentPieces(const CodeStream& s, qsizetype open)
{
    const std::optional<QList<std::pair<qsizetype, qsizetype>>> ranges = commaSeparated(s, open + 1, s.tokens[open].match);
    if (!ranges)
        return std::nullopt;
    QList<ArgumentPiece> pieces;
    for (const auto& [start, t] : *ranges) {
        if (isOpToken(s, start, u"**") || isOpToken(s, start, u"*")) {
            if (start + 1 >= t)
                return std::nullopt;
            const auto kind = isOpToken(s, start, u"**") ? ArgumentPiece::Kind::doubleStarred : ArgumentPiece::Kind::starred;
            pieces.append({kind, {}, tokensText(s, start + 1, t), start + 1, t});
        } else if (s.tokens[start].kind == Token::Kind::name && start + 1 < t && isOpToken(s, start + 1, u"=")) {
            if (start + 2 >= t)
                return std::nullopt;
            pieces.append({ArgumentPiece::Kind::keyword, tokenText(s, start).toString(), tokensText(s, start + 2, t),
                           start + 2, t});
        } else {
            pieces.append({ArgumentPiece::Kind::positional, {}, tokensText(s, start, t), start, t});
        }
    }
    return pieces;
}

// A value as written: a literal, computed, or none when the reader cannot
// tell.
std::optional<ToolCallSite::Argument> argumentOf(QStringView value)
{
    LiteralReader reader(value);
    if (const std::optional<QJsonValue> literal = reader.readWhole())
        return ToolCallSite::Argument{false, *literal};
    if (reader.unreadable())
        return std::nullopt;
    return ToolCallSite::Argument{};
}

// The display in the tokens from `from` to `to`, when they are one
// bracket pair opened with `bracket`: its items, or none when it is a
// comprehension or holds a "lambda" before an item's ":".
std::optional<QList<std::pair<qsizetype, qsizetype>>> displayItems(const CodeStream& s, qsizetype from, qsizetype to,
                                                                    QStringView bracket)
{
    if (s.tokens[from].kind != Token::Kind::open || tokenText(s, from) != bracket || s.tokens[from].match != to - 1)
        return std::nullopt;
    for (qsizetype t = from + 1; t < to - 1; t = s.tokens[t].kind == Token::Kind::open ? s.tokens[t].match + 1 : t + 1) {
        if (s.tokens[t].kind == Token::Kind::name && (tokenText(s, t) == u"for" || tokenText(s, t) == u"async"))
            return std::nullopt;
    }
    return commaSeparated(s, from + 1, to - 1);
}

// What a piece unpacked with "*" or "**" gives, where a list, tuple or
// dict is written out there.
struct Unpacked {
    enum class Result { values, unknown, refused };
    Result result = Result::unknown;
    QList<ToolCallSite::Argument> values;                  // "*": in order
    QList<std::pair<QString, ToolCallSite::Argument>> keys; // "**": each key once
    bool moreKeys = false;  // "**": keys past those, with any value
};

// Whether the item from `from` to `to` holds a ":" at its own level (a
// dict's item, not a set's).
bool holdsColon(const CodeStream& s, qsizetype from, qsizetype to)
{
    for (qsizetype t = from; t < to; t = s.tokens[t].kind == Token::Kind::open ? s.tokens[t].match + 1 : t + 1) {
        if (isOpToken(s, t, u":"))
            return true;
    }
    return false;
}

// The tokens inside the brackets around `from` to `to` ("(x)" is x), or
// none when a star is all they hold ("(*x)", which Python does not compile).
std::optional<std::pair<qsizetype, qsizetype>> unbracketed(const CodeStream& s, qsizetype from, qsizetype to)
{
    std::optional<QList<std::pair<qsizetype, qsizetype>>> items;
    while ((items = displayItems(s, from, to, u"(")) && items->size() == 1 && !isOpToken(s, to - 2, u",")) {
        from = items->front().first;
        to = items->front().second;
        if (isOpToken(s, from, u"*") || isOpToken(s, from, u"**"))
            return std::nullopt;
    }
    return std::pair{from, to};
}

// What "*" gives of a dict written out: its keys in order, each once at
// its first place, where every key is a text written out.
Unpacked unpackedDictKeys(const CodeStream& s, const QList<std::pair<qsizetype, qsizetype>>& items)
{
    Unpacked unpacked;
    QSet<QString> seen;
    for (const auto& [start, end] : items) {
        qsizetype colon = start;
        while (colon < end && !isOpToken(s, colon, u":"))
            colon = s.tokens[colon].kind == Token::Kind::open ? s.tokens[colon].match + 1 : colon + 1;
        if (colon <= start || colon >= end)
            return unpacked;  // "**more", or no dict at all
        LiteralReader reader(tokensText(s, start, colon));
        const std::optional<QJsonValue> key = reader.readWhole();
        if (reader.unreadable())
            return {Unpacked::Result::refused, {}, {}, false};
        if (!key || !key->isString())
            return unpacked;  // computed, or a key another may equal (1 and True)
        if (!seen.contains(key->toString())) {
            seen.insert(key->toString());
            unpacked.values.append(ToolCallSite::Argument{false, *key});
        }
    }
    unpacked.result = Unpacked::Result::values;
    return unpacked;
}

// What "*" gives of the tokens from `from` to `to` where they write the
// values out: a list or tuple (its own starred items unpacked in turn), a
// set of one item (a set of more has no fixed order), the keys of a dict
// of texts, the characters of a text, or any of these in brackets.
Unpacked unpackedValues(const CodeStream& s, qsizetype from, qsizetype to)
{
    const Unpacked refused{Unpacked::Result::refused, {}, {}, false};
    Unpacked unpacked;
    const std::optional<std::pair<qsizetype, qsizetype>> inside = unbracketed(s, from, to);
    if (!inside)
        return refused;
    std::tie(from, to) = *inside;
    // "(…)" with a comma or nothing inside is a tuple.
    std::optional<QList<std::pair<qsizetype, qsizetype>>> items = displayItems(s, from, to, u"(");
    if (!items)
        items = displayItems(s, from, to, u"[");
    if (!items) {
        if ((items = displayItems(s, from, to, u"{"))) {
            const auto [first, firstEnd] = items->isEmpty() ? std::pair<qsizetype, qsizetype>{} : items->front();
            if (items->isEmpty() || isOpToken(s, first, u"**") || holdsColon(s, first, firstEnd))
                return unpackedDictKeys(s, *items);
            // A set of several, or of what a star unpacks, is in no fixed order.
            if (items->size() != 1 || isOpToken(s, first, u"*"))
                return unpacked;
        }
    }
    if (!items) {
        // A text gives its characters, as Python iterates it.
        LiteralReader reader(tokensText(s, from, to));
        const std::optional<QJsonValue> literal = reader.readWhole();
        if (reader.unreadable())
            return refused;
        if (!literal || !literal->isString())
            return unpacked;
        for (const char32_t c : literal->toString().toUcs4())
            unpacked.values.append(ToolCallSite::Argument{false, QString::fromUcs4(&c, 1)});
        unpacked.result = Unpacked::Result::values;
        return unpacked;
    }
    for (const auto& [start, end] : std::as_const(*items)) {
        if (isOpToken(s, start, u"**"))
            return refused;  // Python does not compile it
        if (isOpToken(s, start, u"*")) {
            if (start + 1 >= end)
                return refused;
            const Unpacked inner = unpackedValues(s, start + 1, end);
            if (inner.result != Unpacked::Result::values)
                return inner;  // of a length the reader does not know, or refused
            unpacked.values += inner.values;
            continue;
        }
        const std::optional<ToolCallSite::Argument> value = argumentOf(tokensText(s, start, end));
        if (!value)
            return refused;
        unpacked.values.append(*value);
    }
    unpacked.result = Unpacked::Result::values;
    return unpacked;
}

// What "**" gives of a dict written out, with what its own "**" items
// unpack of dicts written out in turn.
Unpacked unpackedKeys(const CodeStream& s, qsizetype from, qsizetype to)
{
    Unpacked unpacked;
    const std::optional<std::pair<qsizetype, qsizetype>> inside = unbracketed(s, from, to);
    if (!inside)
        return {Unpacked::Result::refused, {}, {}, false};
    const std::optional<QList<std::pair<qsizetype, qsizetype>>> items =
        displayItems(s, inside->first, inside->second, u"{");
    if (!items)
        return unpacked;
    QHash<QString, qsizetype> at;  // a key's place in `keys`
    QList<qsizetype> setBy;        // the item that set each of `keys` last
    const auto set = [&](const QString& key, const ToolCallSite::Argument& value, qsizetype item) {
        if (const auto known = at.constFind(key); known != at.constEnd()) {
            unpacked.keys[*known].second = value;  // the last of a key counts
            setBy[*known] = item;
        } else {
            at.insert(key, unpacked.keys.size());
            unpacked.keys.append({key, value});
            setBy.append(item);
        }
    };
    // An item of keys the reader does not know may set any key before it.
    qsizetype lastUnknown = -1;
    for (qsizetype item = 0; item < items->size(); ++item) {
        const auto [start, end] = items->at(item);
        if (isOpToken(s, start, u"**")) {
            const Unpacked inner = start + 1 < end ? unpackedKeys(s, start + 1, end) : Unpacked{Unpacked::Result::refused};
            if (inner.result == Unpacked::Result::refused)
                return inner;
            if (inner.result == Unpacked::Result::unknown || inner.moreKeys) {
                lastUnknown = item;
                continue;
            }
            for (const auto& [key, value] : inner.keys)
                set(key, value, item);
            continue;
        }
        qsizetype colon = -1;
        for (qsizetype t = start; t < end; t = s.tokens[t].kind == Token::Kind::open ? s.tokens[t].match + 1 : t + 1) {
            if (s.tokens[t].kind == Token::Kind::name && tokenText(s, t) == u"lambda")
                return unpacked;
            if (isOpToken(s, t, u":")) {
                colon = t;
                break;
            }
        }
        if (colon <= start || colon + 1 >= end)
            return unpacked;  // a set, not a dict
        LiteralReader keyReader(tokensText(s, start, colon));
        const std::optional<QJsonValue> key = keyReader.readWhole();
        const std::optional<ToolCallSite::Argument> value = argumentOf(tokensText(s, colon + 1, end));
        if (keyReader.unreadable() || !value)
            return {Unpacked::Result::refused, {}, {}, false};
        if (!key) {
            lastUnknown = item;
            continue;
        }
        if (!key->isString())
            return {Unpacked::Result::refused, {}, {}, false};  // keywords are texts
        set(key->toString(), *value, item);
    }
    for (qsizetype i = 0; i < unpacked.keys.size(); ++i) {
        if (setBy[i] < lastUnknown)
            unpacked.keys[i].second = ToolCallSite::Argument{};
    }
    unpacked.moreKeys = lastUnknown >= 0;
    unpacked.result = Unpacked::Result::values;
    return unpacked;
}

// The call site a written call makes of one tool, or none when Python
// would refuse the call before it asks (a parameter the function lacks,
// one given twice, a required one missing, too many values) or the reader
// cannot tell a value. A list or dict written out and unpacked gives its
// values as if written one by one.
std::optional<ToolCallSite> siteOf(const WrittenCall& call, const QList<PyParam>& params)
{
    ToolCallSite site;
    std::optional<QList<ArgumentPiece>> pieces = argumentPieces(*call.stream, call.open);
    if (!pieces)
        return std::nullopt;
    const CodeStream& s = *call.stream;
    const bool helper = call.form == WrittenCall::Form::helper;
    site.dropsNone = !helper;
    if (helper)
        pieces->removeFirst();  // the tool's name
    QList<ToolCallSite::Argument> positional;
    QList<std::pair<QString, ToolCallSite::Argument>> keywords;  // by the Python name
    bool keywordSeen = false;
    bool doubleStarSeen = false;
    for (const ArgumentPiece& piece : std::as_const(*pieces)) {
        switch (piece.kind) {
        case ArgumentPiece::Kind::starred: {
            if (doubleStarSeen)
                return std::nullopt;  // Python does not compile it
            const Unpacked unpacked = unpackedValues(s, piece.from, piece.to);
            if (unpacked.result == Unpacked::Result::refused)
                return std::nullopt;
            if (unpacked.result == Unpacked::Result::unknown)
                site.anyArguments = true;
            positional += unpacked.values;
            break;
        }
        case ArgumentPiece::Kind::doubleStarred: {
            keywordSeen = doubleStarSeen = true;
            const Unpacked unpacked = unpackedKeys(s, piece.from, piece.to);
            if (unpacked.result == Unpacked::Result::refused)
                return std::nullopt;
            if (unpacked.result == Unpacked::Result::unknown || unpacked.moreKeys)
                site.moreArguments = true;
            keywords += unpacked.keys;
            break;
        }
        case ArgumentPiece::Kind::keyword: {
            keywordSeen = true;
            const std::optional<ToolCallSite::Argument> argument = argumentOf(piece.value);
            if (!argument)
                return std::nullopt;
            keywords.append({piece.keyword, *argument});
            break;
        }
        case ArgumentPiece::Kind::positional: {
            if (keywordSeen)
                return std::nullopt;  // Python does not compile it
            const std::optional<ToolCallSite::Argument> argument = argumentOf(piece.value);
            if (!argument)
                return std::nullopt;
            positional.append(*argument);
            break;
        }
        }
    }
    // Values first, to the parameters in order; then the keywords.
    if (!positional.isEmpty() && !site.anyArguments && (helper || positional.size() > params.size()))
        return std::nullopt;
    if (!site.anyArguments) {
        for (qsizetype i = 0; i < positional.size(); ++i)
            site.arguments.insert(params[i].originalName, positional[i]);
    }
    for (const auto& [name, argument] : std::as_const(keywords)) {
        QString key = name;
        if (helper && name == u"tool_name")
            return std::nullopt;  // the helper's own parameter, given twice
        if (!helper) {
            // Python reads a keyword's name in its NFKC form.
            const auto param = std::find_if(params.begin(), params.end(), [&](const PyParam& p) {
                return p.name.normalized(QString::NormalizationForm_KC) == name;
            });
            if (param == params.end())
                return std::nullopt;
            key = param->originalName;
        }
        if (site.arguments.contains(key))
            return std::nullopt;
        site.arguments.insert(key, argument);
    }
    if (site.anyArguments)
        return site;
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
    CallReader reader;
    const std::optional<QList<WrittenCall>> calls = reader.read(code);
    if (!calls)
        return {};
    // A function by its Python name is the module's last of that name, and
    // so is the table's entry for a tool.
    struct Tool {
        QString name;
        QList<PyParam> params;
    };
    QHash<QString, Tool> byFunction;
    QHash<QString, Tool> byName;
    for (const QJsonObject& definition : definitions) {
        const QString name = definitionName(definition);
        if (name.isEmpty() || name == "python_act"_L1)
            continue;
        const Tool tool{name, parameters(definition)};
        byFunction.insert(pythonName(name).normalized(QString::NormalizationForm_KC), tool);
        byName.insert(name, tool);
    }
    ToolCallSites sites;
    qsizetype count = 0;
    for (const WrittenCall& call : std::as_const(*calls)) {
        std::optional<Tool> tool;
        if (call.form == WrittenCall::Form::function && byFunction.contains(call.name))
            tool = byFunction.value(call.name);
        else if (call.form == WrittenCall::Form::table && byName.contains(call.name))
            tool = byFunction.value(pythonName(call.name).normalized(QString::NormalizationForm_KC));
        else if (call.form == WrittenCall::Form::helper && byName.contains(call.name))
            tool = byName.value(call.name);
        if (!tool)
            continue;
        if (++count > kMaxCalls)
            return {};
        if (std::optional<ToolCallSite> site = siteOf(call, tool->params))
            sites[tool->name].append(std::move(*site));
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
