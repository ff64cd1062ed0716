#pragma once

#include "agent/autonomous/AutonomousAgentLoop.h"
#include "agent/runner/AutonomousStatePersistence.h"
#include "agent/runner/GoalStack.h"

#include "ChatTestSupport.h"
#include "FakeCritic.h"

// The chat's one autonomous loop over the chat fixture's assistant service
// and fake provider, with its resume files in a throwaway "v2". Critique
// and completion proof are off unless a test turns them on.
struct AutonomousLoopFixture {
    AutonomousLoopFixture()
    {
        chat.settings.store.editSettings([](TovimbleSettings& s) {
            s.selfCritiqueMode = SelfCritiqueMode::off;
            s.verificationStrictness = VerificationStrictness::off;
        });
        loop = std::make_shared<AutonomousAgentLoop>(chat.vm->assistantService(), chat.settings.store, critic, goals);
        loop->setPersistence(persistence);
        loop->setPrivacyRegistry(&chat.privacy);
        chat.vm->setAutonomousLoop(loop);
        chat.vm->setAutonomousPersistence(persistence);
    }

    // Answers with plain replies, one per turn.
    void replies(const QStringList& texts)
    {
        for (const QString& text : texts)
            chat.server.enqueue(chat.answer({text}));
    }

    // The user messages the model was sent, first line each.
    static QStringList prompts(const Conversation& conversation)
    {
        QStringList texts;
        for (const AssistantMessage& message : conversation.messages) {
            if (message.role == MessageRole::user)
                texts.append(message.text.section(u'\n', 0, 0));
        }
        return texts;
    }

    static QStringList systemNotes(const Conversation& conversation)
    {
        QStringList texts;
        for (const AssistantMessage& message : conversation.messages) {
            if (message.role == MessageRole::system)
                texts.append(message.text);
        }
        return texts;
    }

    ChatFixture chat;
    QTemporaryDir v2;
    std::shared_ptr<AutonomousStatePersistence> persistence = std::make_shared<AutonomousStatePersistence>(v2.path());
    std::shared_ptr<GoalStack> goals = std::make_shared<GoalStack>();
    std::shared_ptr<FakeCritic> critic = std::make_shared<FakeCritic>();
    std::shared_ptr<AutonomousAgentLoop> loop;
};
