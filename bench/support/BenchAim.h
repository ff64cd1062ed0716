#pragma once

// One rule for every benchmark's aims. Each aim is judged through `judge`,
// which prints one line, "aim met: …" or "aim MISSED: …" (./scripts/bench
// lists the missed ones again at its end), and a benchmark's exit code says
// how it went: 0 every aim met, 1 an aim missed, 2 it could not measure.
namespace BenchAim {

inline constexpr int kMissed = 1;
inline constexpr int kCouldNotMeasure = 2;

// Prints the aim's line (a printf format, without the verdict) and counts
// a miss; returns `met`.
bool judge(bool met, const char* format, ...) __attribute__((format(printf, 2, 3)));
int missedCount();
// 0 when every aim judged so far was met, kMissed otherwise.
int exitCode();

} // namespace BenchAim
