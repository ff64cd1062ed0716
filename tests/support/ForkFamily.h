#pragma once

#include "conversation/Conversation.h"

// A conversation "Plans" of four messages (u1, a1, u2, a2) and its fork
// "Plans, other way", made at its second message, which went on with u3
// and a3 of its own.
struct ForkFamily {
    Conversation parent;
    Conversation fork;

    static ForkFamily make()
    {
        ForkFamily family;
        family.parent = Conversation::make();
        family.parent.title = QStringLiteral("Plans");
        for (const char* text : {"u1", "a1", "u2", "a2"})
            family.parent.appendMessage(AssistantMessage::make(
                text[0] == 'u' ? MessageRole::user : MessageRole::assistant, QString::fromLatin1(text)));
        family.fork = Conversation::make();
        family.fork.title = QStringLiteral("Plans, other way");
        family.fork.parentID = family.parent.id;
        family.fork.forkedFromMessageID = family.parent.messages.at(1).id;
        family.fork.messages = family.parent.messages.mid(0, 2);
        family.fork.appendMessage(AssistantMessage::make(MessageRole::user, QStringLiteral("u3")));
        family.fork.appendMessage(AssistantMessage::make(MessageRole::assistant, QStringLiteral("a3")));
        return family;
    }

    static QStringList texts(const Conversation& conversation)
    {
        QStringList list;
        for (const AssistantMessage& message : conversation.messages)
            list.append(message.text);
        return list;
    }
};
