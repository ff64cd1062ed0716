#pragma once

#include <QByteArrayView>
#include <QLatin1StringView>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

class JsonView;

// One value inside a parsed JsonView. Cheap to copy; valid while its view
// lives. Reading a member that is absent, or of a value of another kind,
// gives an invalid node, which every accessor treats as absent.
class JsonNode {
public:
    enum class Kind : std::uint8_t { invalid, object, array, string, number, boolean, null };

    JsonNode() = default;

    Kind kind() const;
    bool isValid() const { return kind() != Kind::invalid; }
    bool isObject() const { return kind() == Kind::object; }
    bool isArray() const { return kind() == Kind::array; }
    bool isString() const { return kind() == Kind::string; }
    bool isNumber() const { return kind() == Kind::number; }

    // The member of an object; invalid when absent or this is no object.
    JsonNode operator[](QLatin1StringView key) const;
    bool contains(QLatin1StringView key) const { return (*this)[key].isValid(); }

    // The text of a string, escapes resolved; nothing for other kinds.
    std::optional<QString> text() const;
    // True when this is a string equal to `expected` (ASCII).
    bool equals(QLatin1StringView expected) const;
    // A number with an integral value that fits in 64 bits.
    std::optional<qint64> integer() const;
    std::optional<double> number() const;
    std::optional<bool> boolean() const;

    // The value's own JSON text, as it stood in the document.
    QByteArrayView raw() const;

    // The elements of an array, in order; none for other kinds.
    class Iterator {
    public:
        JsonNode operator*() const { return JsonNode(m_view, m_index); }
        Iterator& operator++();
        bool operator==(const Iterator& other) const { return m_index == other.m_index; }

    private:
        friend class JsonNode;
        Iterator(const JsonView* view, std::uint32_t index) : m_view(view), m_index(index) {}
        const JsonView* m_view;
        std::uint32_t m_index;
    };
    Iterator begin() const;
    Iterator end() const;
    // Elements of an array or members of an object.
    std::uint32_t size() const;
    // The first element of an array; invalid when empty or no array.
    JsonNode first() const;

private:
    friend class JsonView;
    JsonNode(const JsonView* view, std::uint32_t index) : m_view(view), m_index(index) {}

    const JsonView* m_view = nullptr;
    std::uint32_t m_index = 0;
};

// A JSON document parsed in place for fast reading: one pass, no copy of
// the text, strings decoded only when read. The text must outlive the
// view. Meant for the many small documents of a stream, where building
// Qt's JSON objects costs more than reading them.
class JsonView {
public:
    // Parses one JSON text (RFC 8259: any value, white space around it).
    // False for anything malformed, nested deeper than 512 levels, or
    // larger than 4 GB; the view is then empty.
    bool parse(QByteArrayView text);
    JsonNode root() const;

private:
    friend class JsonNode;

    struct Node {
        std::uint32_t start = 0;   // offset of the value's first byte
        std::uint32_t length = 0;  // bytes of the value's text
        std::uint32_t next = 0;    // index after this value's subtree
        std::uint32_t count = 0;   // elements, or members, of a container
        JsonNode::Kind kind = JsonNode::Kind::invalid;
        bool escaped = false;      // a string holding backslash escapes
    };

    class Parser;

    QByteArrayView m_text;
    std::vector<Node> m_nodes;
};

// Inline: the decoders ask it many times per streamed event.
inline JsonNode::Kind JsonNode::kind() const
{
    return m_view ? m_view->m_nodes[m_index].kind : Kind::invalid;
}
