#include "vm/codeact/CodeActRuntime.h"

#include <QJsonArray>
#include <QSet>

#include <algorithm>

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

// The names a block's code uses: the names it writes as code, called or
// passed on ("files_list(...)", "tovimble_tools.files_list",
// "map(files_list, paths)"), but not those that "def" or "class" define,
// and whole string literals ("TOOLS_BY_NAME['files_list']",
// "_tovimble_call('files_list')"). Comments are skipped, and so is the text
// of strings, but the fields of f-strings are read as code.
struct CodeNames {
    QSet<QString> used;
    QSet<QString> strings;
};

constexpr int kMaxFieldDepth = 8;
constexpr qsizetype kMaxNameLength = 256;

bool isNameStart(QChar c)
{
    return c.isLetter() || c == u'_';
}

bool isNamePart(QChar c)
{
    return c.isLetterOrNumber() || c == u'_';
}

bool isStringPrefix(QStringView word)
{
    static const QSet<QString> prefixes{u"r"_s, u"u"_s, u"f"_s, u"b"_s, u"fr"_s, u"rf"_s, u"br"_s, u"rb"_s};
    return word.size() <= 2 && prefixes.contains(word.toString().toLower());
}

void scanCode(QStringView code, CodeNames* names, int depth);

// The "{…}" fields of an f-string's text ("{{" is a brace of the text).
void scanFormatFields(QStringView text, CodeNames* names, int depth)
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
        scanCode(text.mid(i + 1, (open == 0 ? end - 1 : end) - (i + 1)), names, depth);
        i = end;
    }
}

// The string literal whose quote is at `at`; returns the index after it.
qsizetype scanString(QStringView code, qsizetype at, bool formatted, CodeNames* names, int depth)
{
    const QChar quote = code[at];
    const bool triple = at + 2 < code.size() && code[at + 1] == quote && code[at + 2] == quote;
    const qsizetype start = at + (triple ? 3 : 1);
    qsizetype i = start;
    qsizetype end = code.size();
    qsizetype after = code.size();
    while (i < code.size()) {
        if (code[i] == u'\\') {
            i += 2;
            continue;
        }
        if (!triple && code[i] == u'\n') {
            end = after = i;  // unterminated: the line ends it
            break;
        }
        if (code[i] == quote && (!triple || (i + 2 < code.size() && code[i + 1] == quote && code[i + 2] == quote))) {
            end = i;
            after = i + (triple ? 3 : 1);
            break;
        }
        ++i;
    }
    const QStringView text = code.mid(start, qMin(end, code.size()) - start);
    if (text.size() <= kMaxNameLength)
        names->strings.insert(text.toString());
    if (formatted && depth < kMaxFieldDepth)
        scanFormatFields(text, names, depth + 1);
    return after;
}

void scanCode(QStringView code, CodeNames* names, int depth)
{
    QString previousWord;  // "def" and "class" name what they define, not a call
    qsizetype i = 0;
    while (i < code.size()) {
        const QChar c = code[i];
        if (c == u'#') {
            while (i < code.size() && code[i] != u'\n')
                ++i;
            continue;
        }
        if (c == u'\'' || c == u'"') {
            i = scanString(code, i, false, names, depth);
            previousWord.clear();
            continue;
        }
        if (!isNameStart(c)) {
            if (!c.isSpace())
                previousWord.clear();
            ++i;
            continue;
        }
        qsizetype end = i + 1;
        while (end < code.size() && isNamePart(code[end]))
            ++end;
        const QStringView word = code.mid(i, end - i);
        if (end < code.size() && (code[end] == u'\'' || code[end] == u'"') && isStringPrefix(word)) {
            i = scanString(code, end, word.contains(u'f', Qt::CaseInsensitive), names, depth);
            previousWord.clear();
            continue;
        }
        if (previousWord != "def"_L1 && previousWord != "class"_L1 && word.size() <= kMaxNameLength)
            names->used.insert(word.toString());
        previousWord = word.toString();
        i = end;
    }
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

QSet<QString> toolsNamedBy(const QString& code, const QList<QJsonObject>& definitions)
{
    CodeNames names;
    scanCode(code, &names, 0);
    QSet<QString> tools;
    for (const QJsonObject& definition : definitions) {
        const QString name = definitionName(definition);
        if (name.isEmpty() || name == "python_act"_L1)
            continue;
        if (names.strings.contains(name) || names.used.contains(pythonName(name)))
            tools.insert(name);
    }
    return tools;
}

}  // namespace CodeActRuntime
