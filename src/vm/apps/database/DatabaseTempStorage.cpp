/*
 * Wraps SQLite's default VFS in a second one that charges the growth of temporary files against
 * one shared limit. boundedOpen puts a TempFile header with kTempMethods in front of a temporary
 * file's real state and passes other files straight to the real VFS. tempWrite then reserves bytes
 * in State before it writes, and tempTruncate and tempClose give them back. Connections opened
 * through the same VFS share that State, so its counters are atomic. The constructor registers the
 * VFS and the destructor unregisters it.
 */
#include "vm/apps/database/DatabaseTempStorage.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>

struct DatabaseTempStorage::State {
    sqlite3_vfs vfs{};
    sqlite3_vfs* real = nullptr;
    QByteArray name;
    std::atomic<qint64> limit{0};
    std::atomic<qint64> held{0};
    std::atomic<qint64> peak{0};
    std::atomic<quint64> refusals{0};

    // Charges the bytes in one atomic step, so two files growing at once cannot both take the last
    // room. A failed exchange loads the current total into `now`, and the bound is checked again.
    // With a limit of 100 and 90 held, 10 more bytes pass and 11 are refused.
    bool reserve(qint64 bytes)
    {
        qint64 now = held.load();
        do {
            if (now + bytes > limit.load()) {
                ++refusals;
                return false;
            }
        } while (!held.compare_exchange_weak(now, now + bytes));
        // After the exchange `now` still holds the total before this charge, so now + bytes is the
        // new one. The loop stops as soon as another thread has set a peak at least as high.
        qint64 top = peak.load();
        while (now + bytes > top && !peak.compare_exchange_weak(top, now + bytes)) {
        }
        return true;
    }
    void release(qint64 bytes) { held -= bytes; }
};

namespace {

using State = DatabaseTempStorage::State;

constexpr int kTemporaryKinds =
    SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_TRANSIENT_DB | SQLITE_OPEN_SUBJOURNAL;

// A temporary file: the counting layer, the real file right behind it.
struct TempFile {
    sqlite3_file base;
    State* state;
    sqlite3_int64 counted;  // the furthest byte written, as charged

    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
// The real file's state starts right behind this header, so the header's size must be a multiple
// of 8 for that state to stay 8-byte aligned.
static_assert(sizeof(TempFile) % 8 == 0);

TempFile* temp(sqlite3_file* file)
{
    return reinterpret_cast<TempFile*>(file);
}

State* stateOf(sqlite3_vfs* vfs)
{
    return static_cast<State*>(vfs->pAppData);
}

int tempClose(sqlite3_file* file)
{
    TempFile* t = temp(file);
    t->state->release(t->counted);
    t->counted = 0;
    return t->real()->pMethods->xClose(t->real());
}

int tempRead(sqlite3_file* file, void* into, int amount, sqlite3_int64 offset)
{
    return temp(file)->real()->pMethods->xRead(temp(file)->real(), into, amount, offset);
}

int tempWrite(sqlite3_file* file, const void* from, int amount, sqlite3_int64 offset)
{
    TempFile* t = temp(file);
    const sqlite3_int64 end = offset + amount;
    // Only bytes past the furthest one charged cost anything: with 4096 counted, a write of 4096
    // bytes at offset 2048 ends at 6144 and charges 2048, while rewriting the first 4096 bytes
    // charges nothing. A gap left before the offset is charged too.
    const sqlite3_int64 growth = end > t->counted ? end - t->counted : 0;
    if (growth > 0 && !t->state->reserve(growth))
        return SQLITE_FULL;
    const int code = t->real()->pMethods->xWrite(t->real(), from, amount, offset);
    if (code != SQLITE_OK) {
        t->state->release(growth);
        return code;
    }
    t->counted += growth;
    return SQLITE_OK;
}

int tempTruncate(sqlite3_file* file, sqlite3_int64 size)
{
    TempFile* t = temp(file);
    const int code = t->real()->pMethods->xTruncate(t->real(), size);
    if (code == SQLITE_OK && size < t->counted) {
        t->state->release(t->counted - size);
        t->counted = size;
    }
    return code;
}

int tempSync(sqlite3_file* file, int flags)
{
    return temp(file)->real()->pMethods->xSync(temp(file)->real(), flags);
}

int tempFileSize(sqlite3_file* file, sqlite3_int64* size)
{
    return temp(file)->real()->pMethods->xFileSize(temp(file)->real(), size);
}

int tempLock(sqlite3_file* file, int level)
{
    return temp(file)->real()->pMethods->xLock(temp(file)->real(), level);
}

int tempUnlock(sqlite3_file* file, int level)
{
    return temp(file)->real()->pMethods->xUnlock(temp(file)->real(), level);
}

int tempCheckReservedLock(sqlite3_file* file, int* out)
{
    return temp(file)->real()->pMethods->xCheckReservedLock(temp(file)->real(), out);
}

int tempFileControl(sqlite3_file* file, int op, void* argument)
{
    // A size hint or chunk size would let the file grow on disk ahead of
    // the writes that are counted.
    if (op == SQLITE_FCNTL_SIZE_HINT || op == SQLITE_FCNTL_CHUNK_SIZE)
        return SQLITE_OK;
    return temp(file)->real()->pMethods->xFileControl(temp(file)->real(), op, argument);
}

int tempSectorSize(sqlite3_file* file)
{
    return temp(file)->real()->pMethods->xSectorSize(temp(file)->real());
}

int tempDeviceCharacteristics(sqlite3_file* file)
{
    return temp(file)->real()->pMethods->xDeviceCharacteristics(temp(file)->real());
}

// Version 1: no shared memory and no memory map, so every byte goes
// through the counted writes.
const sqlite3_io_methods kTempMethods = {
    1,
    tempClose,
    tempRead,
    tempWrite,
    tempTruncate,
    tempSync,
    tempFileSize,
    tempLock,
    tempUnlock,
    tempCheckReservedLock,
    tempFileControl,
    tempSectorSize,
    tempDeviceCharacteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int boundedOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags)
{
    State* state = stateOf(vfs);
    sqlite3_vfs* real = state->real;
    // Any other file is the real one, laid where SQLite gave room.
    if ((flags & kTemporaryKinds) == 0)
        return real->xOpen(real, name, file, flags, outFlags);
    TempFile* t = temp(file);
    // SQLite closes a file after a failed open only when pMethods is set. It stays null here until
    // the real open has succeeded, so the failure path below must close the real file itself if
    // that one has set its methods.
    t->base.pMethods = nullptr;
    t->state = state;
    t->counted = 0;
    // Cleared so that a real open that fails early leaves a null pMethods behind, not leftover
    // bytes that the check below would follow as a pointer.
    std::memset(t->real(), 0, size_t(real->szOsFile));
    const int code = real->xOpen(real, name, t->real(), flags, outFlags);
    if (code != SQLITE_OK) {
        if (t->real()->pMethods)
            t->real()->pMethods->xClose(t->real());
        return code;
    }
    t->base.pMethods = &kTempMethods;
    return SQLITE_OK;
}

int boundedDelete(sqlite3_vfs* vfs, const char* name, int syncDir)
{
    sqlite3_vfs* real = stateOf(vfs)->real;
    return real->xDelete(real, name, syncDir);
}

int boundedAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out)
{
    sqlite3_vfs* real = stateOf(vfs)->real;
    return real->xAccess(real, name, flags, out);
}

int boundedFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out)
{
    sqlite3_vfs* real = stateOf(vfs)->real;
    return real->xFullPathname(real, name, size, out);
}

int boundedRandomness(sqlite3_vfs* vfs, int size, char* out)
{
    sqlite3_vfs* real = stateOf(vfs)->real;
    return real->xRandomness(real, size, out);
}

int boundedSleep(sqlite3_vfs* vfs, int microseconds)
{
    sqlite3_vfs* real = stateOf(vfs)->real;
    return real->xSleep(real, microseconds);
}

int boundedCurrentTime(sqlite3_vfs* vfs, double* out)
{
    sqlite3_vfs* real = stateOf(vfs)->real;
    return real->xCurrentTime(real, out);
}

int boundedGetLastError(sqlite3_vfs* vfs, int size, char* out)
{
    sqlite3_vfs* real = stateOf(vfs)->real;
    return real->xGetLastError ? real->xGetLastError(real, size, out) : 0;
}

int boundedCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out)
{
    sqlite3_vfs* real = stateOf(vfs)->real;
    // xCurrentTimeInt64 exists only from version 2 of the VFS structure on, so the version is
    // tested before the pointer is read. Otherwise days are turned into milliseconds: Julian day
    // 2440587.5 gives 210866760000000.
    if (real->iVersion >= 2 && real->xCurrentTimeInt64)
        return real->xCurrentTimeInt64(real, out);
    double days = 0;
    const int code = real->xCurrentTime(real, &days);
    *out = sqlite3_int64(days * 86400000.0);
    return code;
}

std::atomic<int> g_instances{0};

} // namespace

DatabaseTempStorage::DatabaseTempStorage(qint64 limitBytes) : m_state(std::make_unique<State>())
{
    sqlite3_initialize();
    State& state = *m_state;
    state.real = sqlite3_vfs_find(nullptr);
    state.limit = limitBytes;
    state.name = "tovimble-database-temp-" + QByteArray::number(++g_instances);
    sqlite3_vfs& vfs = state.vfs;
    // Extension loading is off on these connections: no dl* calls.
    vfs.iVersion = 2;
    // SQLite allocates this many bytes for a file it opens: the header, then the real VFS's own
    // part. With less, the real open would write past the block.
    vfs.szOsFile = int(sizeof(TempFile)) + state.real->szOsFile;
    vfs.mxPathname = state.real->mxPathname;
    // SQLite keeps this pointer and makes no copy, so `name` must not change while the VFS is
    // registered.
    vfs.zName = state.name.constData();
    vfs.pAppData = &state;
    vfs.xOpen = boundedOpen;
    vfs.xDelete = boundedDelete;
    vfs.xAccess = boundedAccess;
    vfs.xFullPathname = boundedFullPathname;
    vfs.xRandomness = boundedRandomness;
    vfs.xSleep = boundedSleep;
    vfs.xCurrentTime = boundedCurrentTime;
    vfs.xGetLastError = boundedGetLastError;
    vfs.xCurrentTimeInt64 = boundedCurrentTimeInt64;
    sqlite3_vfs_register(&vfs, 0);
}

DatabaseTempStorage::~DatabaseTempStorage()
{
    sqlite3_vfs_unregister(&m_state->vfs);
}

const QByteArray& DatabaseTempStorage::vfsName() const
{
    return m_state->name;
}

// Lowering the limit below what is held frees nothing: writes that grow a file are refused until
// closes and truncates bring the total down.
void DatabaseTempStorage::setLimit(qint64 bytes)
{
    m_state->limit = bytes;
}

qint64 DatabaseTempStorage::limit() const
{
    return m_state->limit.load();
}

qint64 DatabaseTempStorage::heldBytes() const
{
    return m_state->held.load();
}

qint64 DatabaseTempStorage::peakHeldBytes() const
{
    return m_state->peak.load();
}

quint64 DatabaseTempStorage::refusals() const
{
    return m_state->refusals.load();
}
