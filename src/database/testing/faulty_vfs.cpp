/*
 * Puts a layer over SQLite's default VFS that counts the bytes of each write against one
 * process-wide budget and passes the call on while they fit. Uri registers the layer and names it
 * in the URI; SQLite then calls Open for a file, and the method table that Open installs routes
 * later calls on that file back through here. FailWritesAfter arms the budget together with the
 * error code, and Heal lifts it.
 */
#include "database/testing/faulty_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <limits>
#include <mutex>

namespace pelto::database::testing {
namespace {

constexpr const char* kName = "pelto-faulty";
// Marks the budget as switched off: Write skips the count for this value, so it does not run down.
constexpr std::int64_t kUnlimited = std::numeric_limits<std::int64_t>::max();

// Read at each write and not when a file is opened, so arming or healing also takes effect on
// files that are already open.
std::atomic<std::int64_t> g_budget{kUnlimited};
std::atomic<int> g_code{SQLITE_FULL};

// Our file record: SQLite allocates szOsFile bytes for it, and the real file's record
// follows ours in the same block.
struct File {
  // Must stay the first member: SQLite passes a pointer to this base, and RealOf casts it back to
  // File.
  sqlite3_file base;
  // Points into the block SQLite allocated, just past this record, so it is not freed here.
  sqlite3_file* real;
};

// Looks up the default VFS. This works because Install does not make ours the default; otherwise
// each forwarded call would come back here without end.
sqlite3_vfs* Real() { return static_cast<sqlite3_vfs*>(sqlite3_vfs_find(nullptr)); }
sqlite3_file* RealOf(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

// Reserves the bytes before writing, so concurrent writers cannot spend the same part of the
// budget.
int Write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  std::int64_t left = g_budget.load();
  while (true) {
    if (left == kUnlimited) break;
    // A write that does not fit fails whole and takes nothing. With a budget of 100, a 60-byte
    // write leaves 40, a second one fails, and a later 40-byte write still fits.
    if (left < n) return g_code.load();
    // On failure the exchange reloads left with the current budget, so the next round checks the
    // size again.
    if (g_budget.compare_exchange_weak(left, left - n)) break;
  }
  return RealOf(f)->pMethods->xWrite(RealOf(f), buf, n, off);
}

int Close(sqlite3_file* f) { return RealOf(f)->pMethods->xClose(RealOf(f)); }
int Read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  return RealOf(f)->pMethods->xRead(RealOf(f), buf, n, off);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) { return RealOf(f)->pMethods->xTruncate(RealOf(f), size); }
int Sync(sqlite3_file* f, int flags) { return RealOf(f)->pMethods->xSync(RealOf(f), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return RealOf(f)->pMethods->xFileSize(RealOf(f), size); }
int Lock(sqlite3_file* f, int level) { return RealOf(f)->pMethods->xLock(RealOf(f), level); }
int Unlock(sqlite3_file* f, int level) { return RealOf(f)->pMethods->xUnlock(RealOf(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return RealOf(f)->pMethods->xCheckReservedLock(RealOf(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return RealOf(f)->pMethods->xFileControl(RealOf(f), op, arg); }
int SectorSize(sqlite3_file* f) { return RealOf(f)->pMethods->xSectorSize(RealOf(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return RealOf(f)->pMethods->xDeviceCharacteristics(RealOf(f)); }
int ShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return RealOf(f)->pMethods->xShmMap(RealOf(f), page, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return RealOf(f)->pMethods->xShmLock(RealOf(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { RealOf(f)->pMethods->xShmBarrier(RealOf(f)); }
int ShmUnmap(sqlite3_file* f, int remove) { return RealOf(f)->pMethods->xShmUnmap(RealOf(f), remove); }

// Version 2 includes the shared-memory methods that WAL mode needs. SQLite looks at xFetch and
// xUnfetch only from version 3 on, so they can stay null.
const sqlite3_io_methods kMethods = {
    .iVersion = 2,
    .xClose = Close,
    .xRead = Read,
    .xWrite = Write,
    .xTruncate = Truncate,
    .xSync = Sync,
    .xFileSize = FileSize,
    .xLock = Lock,
    .xUnlock = Unlock,
    .xCheckReservedLock = CheckReservedLock,
    .xFileControl = FileControl,
    .xSectorSize = SectorSize,
    .xDeviceCharacteristics = DeviceCharacteristics,
    .xShmMap = ShmMap,
    .xShmLock = ShmLock,
    .xShmBarrier = ShmBarrier,
    .xShmUnmap = ShmUnmap,
    .xFetch = nullptr,
    .xUnfetch = nullptr,
};

int Open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = reinterpret_cast<File*>(f);
  file->base.pMethods = nullptr;
  // The space after our record exists because Install adds the real VFS's szOsFile to
  // sizeof(File); the two must change together.
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  // The real VFS gets itself as the first argument, not ours, since its methods may rely on their
  // own record. The name pointer goes on unchanged because SQLite can keep URI parameters behind
  // it.
  int rc = Real()->xOpen(Real(), name, file->real, flags, out_flags);
  // A failed open leaves no methods, so SQLite will not call our xClose on it.
  if (rc == SQLITE_OK && file->real->pMethods != nullptr) file->base.pMethods = &kMethods;
  return rc;
}

int Delete(sqlite3_vfs*, const char* name, int sync) { return Real()->xDelete(Real(), name, sync); }
int Access(sqlite3_vfs*, const char* name, int flags, int* out) { return Real()->xAccess(Real(), name, flags, out); }
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return Real()->xFullPathname(Real(), name, n, out);
}
int Randomness(sqlite3_vfs*, int n, char* out) { return Real()->xRandomness(Real(), n, out); }
int Sleep(sqlite3_vfs*, int us) { return Real()->xSleep(Real(), us); }
int CurrentTime(sqlite3_vfs*, double* out) { return Real()->xCurrentTime(Real(), out); }
int GetLastError(sqlite3_vfs*, int n, char* out) { return Real()->xGetLastError(Real(), n, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return Real()->xCurrentTimeInt64(Real(), out); }

}  // namespace

void FaultyVfs::Install() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Static because SQLite keeps the pointer after registration, and not const because it links
    // the record into its list through pNext.
    static sqlite3_vfs vfs = {
        .iVersion = 2,
        .szOsFile = static_cast<int>(sizeof(File)) + Real()->szOsFile,
        .mxPathname = Real()->mxPathname,
        .pNext = nullptr,
        .zName = kName,
        .pAppData = nullptr,
        .xOpen = Open,
        .xDelete = Delete,
        .xAccess = Access,
        .xFullPathname = FullPathname,
        .xDlOpen = nullptr,
        .xDlError = nullptr,
        .xDlSym = nullptr,
        .xDlClose = nullptr,
        .xRandomness = Randomness,
        .xSleep = Sleep,
        .xCurrentTime = CurrentTime,
        .xGetLastError = GetLastError,
        .xCurrentTimeInt64 = CurrentTimeInt64,
        .xSetSystemCall = nullptr,
        .xGetSystemCall = nullptr,
        .xNextSystemCall = nullptr,
    };
    // The 0 keeps the default VFS in place, so only connections that ask for this one by name use
    // it.
    sqlite3_vfs_register(&vfs, 0);
  });
}

std::string FaultyVfs::Uri(const std::filesystem::path& path) {
  // The name must be registered before SQLite opens the URI, or the open fails with an unknown
  // VFS.
  Install();
  // The path goes in as it is, so it must not contain characters with a meaning in a URI, such as
  // '?', '#' or '%'.
  return "file:" + path.string() + "?vfs=" + kName;
}

void FaultyVfs::FailWritesAfter(std::int64_t bytes, int code) {
  // The code is stored before the budget, so a write that runs into the new budget already sees
  // the matching code.
  g_code = code;
  g_budget = bytes;
}

void FaultyVfs::Heal() { g_budget = kUnlimited; }

}  // namespace pelto::database::testing
