/*
 * Parses a JSON text in one pass into a flat array of nodes holding offsets into the caller's
 * bytes, then answers lookups from that array. Nodes lie in document order: a container comes
 * before its contents, and an object's contents alternate key and value. `next` is the index after
 * a value's subtree, which lets member lookup and array iteration jump over nested values. Strings
 * and numbers are checked while parsing but converted only when an accessor asks, so the accessors
 * rely on a parse that succeeded.
 */
#include "core/JsonView.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Each level of nesting costs two C++ calls, value() and container(), so the limit bounds stack
// use. A container at depth 512 is accepted; one at 513 fails the parse.
constexpr int kMaximumDepth = 512;

bool isWhiteSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// 0xE9 takes the two-byte branch: 0xC0 | 3 gives 0xC3, and 0x80 | 0x29 gives 0xA9. Surrogates must
// be combined or replaced beforehand, as nothing here refuses them.
void appendUtf8(QByteArray& out, char32_t codePoint)
{
    if (codePoint < 0x80) {
        out.append(char(codePoint));
    } else if (codePoint < 0x800) {
        out.append(char(0xC0 | (codePoint >> 6)));
        out.append(char(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.append(char(0xE0 | (codePoint >> 12)));
        out.append(char(0x80 | ((codePoint >> 6) & 0x3F)));
        out.append(char(0x80 | (codePoint & 0x3F)));
    } else {
        out.append(char(0xF0 | (codePoint >> 18)));
        out.append(char(0x80 | ((codePoint >> 12) & 0x3F)));
        out.append(char(0x80 | ((codePoint >> 6) & 0x3F)));
        out.append(char(0x80 | (codePoint & 0x3F)));
    }
}

char32_t hex4(const char* p)
{
    return char32_t((hexValue(p[0]) << 12) | (hexValue(p[1]) << 8) | (hexValue(p[2]) << 4) | hexValue(p[3]));
}

// The UTF-8 bytes of a string's content (between its quotes) with its
// escapes resolved; the content was validated when it was parsed.
QByteArray unescaped(const char* p, const char* end)
{
    QByteArray out;
    out.reserve(end - p);
    while (p < end) {
        if (*p != '\\') {
            const char* run = p;
            while (p < end && *p != '\\')
                ++p;
            out.append(run, p - run);
            continue;
        }
        const char escape = p[1];
        p += 2;
        switch (escape) {
        case 'b': out.append('\b'); break;
        case 'f': out.append('\f'); break;
        case 'n': out.append('\n'); break;
        case 'r': out.append('\r'); break;
        case 't': out.append('\t'); break;
        case 'u': {
            char32_t unit = hex4(p);
            p += 4;
            if (unit >= 0xD800 && unit <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
                const char32_t low = hex4(p + 2);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    p += 6;
                }
            }
            if (unit >= 0xD800 && unit <= 0xDFFF)
                unit = 0xFFFD;  // a surrogate without its partner
            appendUtf8(out, unit);
            break;
        }
        default: out.append(escape); break;  // '"', '\\', '/'
        }
    }
    return out;
}

} // namespace

// Recursive descent over the text. m_p only moves forward; a method that parses a value starts at
// its first byte and, on success, leaves m_p just past its last. A false return may leave
// half-filled nodes behind, which parse() throws away.
class JsonView::Parser {
public:
    Parser(QByteArrayView text, std::vector<Node>& nodes)
        : m_base(text.data()), m_p(text.data()), m_end(text.data() + text.size()), m_nodes(nodes)
    {
    }

    bool document()
    {
        skipWhiteSpace();
        if (!value(0))
            return false;
        skipWhiteSpace();
        return m_p == m_end;
    }

private:
    void skipWhiteSpace()
    {
        while (m_p < m_end && isWhiteSpace(*m_p))
            ++m_p;
    }

    // Returns an index and not a reference, because nodes added for the contents can make the
    // vector reallocate. Appending before the contents are parsed puts a container ahead of them.
    std::uint32_t open(JsonNode::Kind kind)
    {
        Node node;
        node.start = std::uint32_t(m_p - m_base);
        node.kind = kind;
        m_nodes.push_back(node);
        return std::uint32_t(m_nodes.size() - 1);
    }

    // Call it once m_p is past the value's last byte and all its contents have nodes, since length
    // and next both come from the current position. A scalar at index 4 gets next 5.
    void close(std::uint32_t index)
    {
        Node& node = m_nodes[index];
        node.length = std::uint32_t(m_p - m_base) - node.start;
        node.next = std::uint32_t(m_nodes.size());
    }

    bool value(int depth)
    {
        if (m_p >= m_end)
            return false;
        switch (*m_p) {
        case '{': return container(depth + 1, true);
        case '[': return container(depth + 1, false);
        case '"': return string();
        case 't': return literal("true", JsonNode::Kind::boolean);
        case 'f': return literal("false", JsonNode::Kind::boolean);
        case 'n': return literal("null", JsonNode::Kind::null);
        default: return number();
        }
    }

    // An object (members "key": value) or an array (values), up to its
    // closing bracket.
    bool container(int depth, bool isObject)
    {
        if (depth > kMaximumDepth)
            return false;
        const char closing = isObject ? '}' : ']';
        const std::uint32_t index = open(isObject ? JsonNode::Kind::object : JsonNode::Kind::array);
        ++m_p;
        skipWhiteSpace();
        std::uint32_t count = 0;
        if (m_p < m_end && *m_p == closing) {
            ++m_p;
        } else {
            for (;;) {
                skipWhiteSpace();
                if (isObject) {
                    // A key is stored as an ordinary string node just before its value; operator[]
                    // counts on that pairing.
                    if (m_p >= m_end || *m_p != '"' || !string())
                        return false;
                    skipWhiteSpace();
                    if (m_p >= m_end || *m_p != ':')
                        return false;
                    ++m_p;
                    skipWhiteSpace();
                }
                // After a comma a value is required: in "[1,]" the ']' reaches number(), which
                // fails.
                if (!value(depth))
                    return false;
                ++count;
                skipWhiteSpace();
                if (m_p >= m_end)
                    return false;
                if (*m_p == ',') {
                    ++m_p;
                    continue;
                }
                if (*m_p != closing)
                    return false;
                ++m_p;
                break;
            }
        }
        close(index);
        // For {"a":[1,2]} the nodes are object, key, array, 1, 2: the object's count is 1, because
        // a key and its value count once, and its next is 5.
        m_nodes[index].count = count;
        return true;
    }

    bool string()
    {
        const std::uint32_t index = open(JsonNode::Kind::string);
        ++m_p;
        bool escaped = false;
        for (;;) {
            // Skip plain bytes quickly: only quotes, backslashes and control
            // characters need a look.
            while (m_p < m_end && *m_p != '"' && *m_p != '\\' && static_cast<unsigned char>(*m_p) >= 0x20)
                ++m_p;
            if (m_p >= m_end || static_cast<unsigned char>(*m_p) < 0x20)
                return false;
            if (*m_p == '"')
                break;
            escaped = true;
            if (m_end - m_p < 2)
                return false;
            // The strchr() test below also matches the terminator of its list, hence the separate
            // check that refuses a backslash followed by a zero byte.
            const char escape = m_p[1];
            if (escape == 'u') {
                if (m_end - m_p < 6)
                    return false;
                for (int i = 2; i < 6; ++i) {
                    if (hexValue(m_p[i]) < 0)
                        return false;
                }
                m_p += 6;
            } else if (std::strchr("\"\\/bfnrt", escape) && escape != '\0') {
                m_p += 2;
            } else {
                return false;
            }
        }
        ++m_p;
        close(index);
        m_nodes[index].escaped = escaped;
        return true;
    }

    bool number()
    {
        const std::uint32_t index = open(JsonNode::Kind::number);
        if (m_p < m_end && *m_p == '-')
            ++m_p;
        if (m_p >= m_end || !isDigit(*m_p))
            return false;
        // A leading zero ends the integer part, so in "01" the 1 is left over and the caller fails
        // on it.
        if (*m_p == '0') {
            ++m_p;
        } else {
            while (m_p < m_end && isDigit(*m_p))
                ++m_p;
        }
        if (m_p < m_end && *m_p == '.') {
            ++m_p;
            if (m_p >= m_end || !isDigit(*m_p))
                return false;
            while (m_p < m_end && isDigit(*m_p))
                ++m_p;
        }
        if (m_p < m_end && (*m_p == 'e' || *m_p == 'E')) {
            ++m_p;
            if (m_p < m_end && (*m_p == '+' || *m_p == '-'))
                ++m_p;
            if (m_p >= m_end || !isDigit(*m_p))
                return false;
            while (m_p < m_end && isDigit(*m_p))
                ++m_p;
        }
        close(index);
        return true;
    }

    bool literal(const char* word, JsonNode::Kind kind)
    {
        const qsizetype length = qsizetype(std::strlen(word));
        if (m_end - m_p < length || std::memcmp(m_p, word, size_t(length)) != 0)
            return false;
        const std::uint32_t index = open(kind);
        m_p += length;
        close(index);
        return true;
    }

    const char* m_base;
    const char* m_p;
    const char* m_end;
    std::vector<Node>& m_nodes;
};

bool JsonView::parse(QByteArrayView text)
{
    // Nodes handed out earlier index into this vector, so they must not be used after another
    // parse.
    m_nodes.clear();
    m_text = {};
    // Offsets and lengths are stored in 32 bits, so longer texts could not be addressed.
    if (text.size() >= qsizetype(std::numeric_limits<std::uint32_t>::max()))
        return false;
    Parser parser(text, m_nodes);
    if (!parser.document()) {
        m_nodes.clear();
        return false;
    }
    m_text = text;
    return true;
}

JsonNode JsonView::root() const
{
    return m_nodes.empty() ? JsonNode() : JsonNode(this, 0);
}

QByteArrayView JsonNode::raw() const
{
    if (!m_view)
        return {};
    const JsonView::Node& node = m_view->m_nodes[m_index];
    return m_view->m_text.sliced(node.start, node.length);
}

// Walks the keys in order, so the cost grows with the member count and the first of duplicate keys
// wins. A key is a single node, so its value is at index + 1, and that value's next is the
// following key.
JsonNode JsonNode::operator[](QLatin1StringView key) const
{
    if (!isObject())
        return {};
    const std::vector<JsonView::Node>& nodes = m_view->m_nodes;
    std::uint32_t index = m_index + 1;
    for (std::uint32_t member = 0; member < nodes[m_index].count; ++member) {
        const JsonNode name(m_view, index);
        if (name.equals(key))
            return JsonNode(m_view, index + 1);
        index = nodes[index + 1].next;
    }
    return {};
}

bool JsonNode::equals(QLatin1StringView expected) const
{
    if (!isString())
        return false;
    const JsonView::Node& node = m_view->m_nodes[m_index];
    if (!node.escaped) {
        // The 2 stands for the quotes. Comparing raw bytes relies on `expected` being ASCII, where
        // UTF-8 and Latin-1 agree.
        return node.length - 2 == std::uint32_t(expected.size())
            && std::memcmp(m_view->m_text.data() + node.start + 1, expected.data(), size_t(expected.size())) == 0;
    }
    return text() == expected;
}

std::optional<QString> JsonNode::text() const
{
    if (!isString())
        return std::nullopt;
    const JsonView::Node& node = m_view->m_nodes[m_index];
    const char* content = m_view->m_text.data() + node.start + 1;
    const qsizetype length = node.length - 2;
    if (!node.escaped)
        return QString::fromUtf8(content, length);
    return QString::fromUtf8(unescaped(content, content + length));
}

std::optional<double> JsonNode::number() const
{
    if (!isNumber())
        return std::nullopt;
    const QByteArrayView text = raw();
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A well-formed JSON number can still exceed a double: 1e999 is reported as out of range and
    // gives nothing.
    if (error != std::errc())
        return std::nullopt;
    return value;
}

std::optional<qint64> JsonNode::integer() const
{
    if (!isNumber())
        return std::nullopt;
    const QByteArrayView text = raw();
    qint64 whole = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), whole);
    // The whole text must be consumed: for "5.0" from_chars() stops at the point with 5, and the
    // double below decides.
    if (error == std::errc() && end == text.data() + text.size())
        return whole;
    // A fraction or an exponent with an integral value ("5.0", "1e3").
    const std::optional<double> value = number();
    // The upper bound, 2^63, is itself excluded, as the largest qint64 is one less. 1.5 fails the
    // floor test, while 1e3 gives 1000. The range test has to come before the cast, which is
    // undefined for values outside qint64.
    if (!value || *value != std::floor(*value) || *value < -9.2233720368547758e18 || *value >= 9.2233720368547758e18)
        return std::nullopt;
    return qint64(*value);
}

std::optional<bool> JsonNode::boolean() const
{
    if (kind() != Kind::boolean)
        return std::nullopt;
    // literal() has matched the whole word, so its first letter is enough.
    return raw().front() == 't';
}

std::uint32_t JsonNode::size() const
{
    if (!isObject() && !isArray())
        return 0;
    return m_view->m_nodes[m_index].count;
}

JsonNode JsonNode::first() const
{
    if (!isArray() || size() == 0)
        return {};
    return JsonNode(m_view, m_index + 1);
}

// Steps over nested contents: in [[1,2],3] the inner array is node 1 with next 4, the index of the
// 3.
JsonNode::Iterator& JsonNode::Iterator::operator++()
{
    m_index = m_view->m_nodes[m_index].next;
    return *this;
}

JsonNode::Iterator JsonNode::begin() const
{
    // For other kinds begin() and end() both hold index 0, so a range loop runs zero times.
    if (!isArray())
        return end();
    // In an empty array this equals end(), since its next is its own index + 1.
    return Iterator(m_view, m_index + 1);
}

JsonNode::Iterator JsonNode::end() const
{
    if (!isArray())
        return Iterator(m_view, 0);
    return Iterator(m_view, m_view->m_nodes[m_index].next);
}
