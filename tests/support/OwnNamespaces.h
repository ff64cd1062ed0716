#pragma once

// A test run that changes the machine (addresses on lo, mounts, processes it
// leaves running) does so in namespaces of its own. Called before main, while
// the process has a single thread; as root, the run then goes on in
//   - a network of its own with nothing but lo (up), as a fresh machine has:
//     what the tests put there is nowhere else, and two runs at once never
//     meet (their ports neither);
//   - mounts of its own (its own /proc among them): a mount the run makes,
//     a fuse2fs's say, is nowhere else;
//   - processes of its own, under an init of the run's own: when the run
//     ends, however it ends (SIGKILL of any of its processes included),
//     the kernel ends everything it started, and its network and mounts go
//     with them.
// The process that called it stays outside, waits and ends as the run ended
// (the same exit status or signal), passing on the signals that ask a
// process to end.
// Without root, or where the kernel refuses, the run goes on as it was and
// this returns false: tests that would change the machine then skip.
namespace ownns {

bool enter(const char* run);

// Whether this run is in namespaces of its own.
bool entered();

} // namespace ownns
