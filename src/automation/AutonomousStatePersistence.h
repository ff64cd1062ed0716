#pragma once

// Where an autonomous run keeps its resumable state. The task runner's
// subsystem implements it.
class AutonomousStatePersistence {
public:
    virtual ~AutonomousStatePersistence() = default;
    // Deletes the saved state, so the next start offers nothing. Never throws.
    virtual void clear() = 0;
};
