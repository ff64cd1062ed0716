#pragma once

// How the results of one tool may be kept by the tool-result cache.
struct ToolCachePolicy {
    enum class Kind {
        ttl,      // fresh while no older than `seconds`
        none,     // never cached
        perTurn,  // fresh during the turn that stored it, at most 300 s
    };

    Kind kind = Kind::none;
    double seconds = 0;  // ttl only

    static ToolCachePolicy ttl(double seconds) { return {Kind::ttl, seconds}; }
    static ToolCachePolicy none() { return {Kind::none, 0}; }
    static ToolCachePolicy perTurn() { return {Kind::perTurn, 0}; }

    bool isNone() const { return kind == Kind::none; }
    // Same case and, for ttl, the same seconds.
    bool operator==(const ToolCachePolicy& other) const
    {
        return kind == other.kind && (kind != Kind::ttl || seconds == other.seconds);
    }
};
