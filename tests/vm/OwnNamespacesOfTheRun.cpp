#include "OwnNamespaces.h"

// The guest tests put addresses on lo, mount the shared folder with fuse2fs
// and start QEMU: as root, all of it happens in namespaces of the run's own,
// and ends with the run however it ends.
namespace {
[[maybe_unused]] const bool g_vmRunInOwnNamespaces = ownns::enter("test_vm");
} // namespace
