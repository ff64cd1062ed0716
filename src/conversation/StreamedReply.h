#pragma once

#include "conversation/AssistantMessage.h"
#include "conversation/Conversation.h"
#include "conversation/StreamingEvent.h"
#include "core/Text.h"

#include <algorithm>
#include <optional>
#include <utility>

// What has streamed of the replies of one turn, read from the assistant
// service's streaming events. A turn that ends before its reply did (a
// stop, a call that failed after its retries) keeps what streamed of it,
// marked as cut off: in the chat and in the turns an "/auto" run sends.
class StreamedReply {
public:
    // Ends the text of a reply kept although it never finished.
    static constexpr const char* cutOffNote = "\n\n[Reply cut off before it was finished]";
    // `text` ended with the note. A reply cut inside a fenced code block
    // gets its fence closed first, so the note reads as the chat's own
    // words, not as a line of the code.
    static QString withCutOffNote(const QString& text)
    {
        QString fence;  // the fence open at the end, if any
        qsizetype at = 0;
        while (at <= text.size()) {
            qsizetype end = text.indexOf(u'\n', at);
            if (end < 0)
                end = text.size();
            const QStringView line = QStringView(text).mid(at, end - at);
            qsizetype indent = 0;
            while (indent < line.size() && indent < 4 && line.at(indent) == u' ')
                ++indent;
            if (indent < 4 && indent < line.size() && (line.at(indent) == u'`' || line.at(indent) == u'~')) {
                const QChar mark = line.at(indent);
                qsizetype run = indent;
                while (run < line.size() && line.at(run) == mark)
                    ++run;
                const qsizetype length = run - indent;
                if (length >= 3) {
                    if (fence.isEmpty()) {
                        fence = QString(length, mark);
                    } else if (mark == fence.front() && length >= fence.size()
                               && line.mid(run).trimmed().isEmpty()) {
                        fence.clear();
                    }
                }
            }
            at = end + 1;
        }
        return text + (fence.isEmpty() ? QString() : QStringLiteral("\n") + fence) + QString::fromUtf8(cutOffNote);
    }

    void note(const StreamingEvent& event)
    {
        if (const auto* started = event.as<StreamingEvent::Started>()) {
            m_live = placeholder(started->messageID);
        } else if (const auto* delta = event.as<StreamingEvent::ContentDelta>()) {
            if (!m_live || m_live->id != delta->messageID)
                m_live = placeholder(delta->messageID);
            m_live->text += delta->delta;
        } else if (event.as<StreamingEvent::Done>()) {
            m_live.reset();
            m_withdrawn.reset();
        } else if (const auto* retracted = event.as<StreamingEvent::Retracted>()) {
            if (m_live && m_live->id == retracted->messageID)
                m_withdrawn = std::exchange(m_live, std::nullopt);
        }
    }
    // The reply streaming now; nothing between replies.
    const std::optional<AssistantMessage>& live() const { return m_live; }
    // Appends to `conversation` the reply streaming now, else the last one
    // the service withdrew when its call failed, with the note and without
    // its tool calls (never run). Nothing when that holds no text or the
    // conversation has it already. Whether it appended.
    bool keepCutOffIn(Conversation& conversation) const
    {
        const std::optional<AssistantMessage>& partial = m_live ? m_live : m_withdrawn;
        if (!partial || !trimmedNonEmpty(partial->text))
            return false;
        const bool held = std::any_of(conversation.messages.cbegin(), conversation.messages.cend(),
                                      [&](const AssistantMessage& message) { return message.id == partial->id; });
        if (held)
            return false;
        AssistantMessage kept = *partial;
        kept.toolCalls.reset();  // never run: nothing answers them
        kept.text = withCutOffNote(kept.text);
        conversation.appendMessage(std::move(kept));
        return true;
    }

private:
    static AssistantMessage placeholder(const QUuid& messageID)
    {
        AssistantMessage message = AssistantMessage::make(MessageRole::assistant, QString());
        message.id = messageID;
        return message;
    }

    std::optional<AssistantMessage> m_live;
    std::optional<AssistantMessage> m_withdrawn;
};
