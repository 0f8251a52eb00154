/*
 * Puts a pass-through file layer in front of SQLite's default one, so that tests can impose limits
 * on it. Each open file is a File header with the real layer's file placed right after it in the
 * same allocation, since szOsFile adds the two sizes. Every method uses Real() to reach the real
 * file and forwards the call to it. Write and Truncate charge growth against the owner's free
 * space through Grow and hand bytes back through Give, and Delete returns a removed file's size.
 * Open and Access consult ReadOnlyPath, and Open also picks the method table with or without
 * shared memory.
 */
#include "pkg/db/testing/fault_vfs.h"

#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace tarn::db::testing {

// base must stay the first member, so that the sqlite3_file* that SQLite hands back can be cast to
// File*. Real() depends on szOsFile reserving room for the real layer's file directly behind this
// struct.
struct FaultVfs::File {
  sqlite3_file base;
  FaultVfs* owner;
  // The real layer's file follows this struct.
  sqlite3_file* Real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

namespace {

// This cast is valid only for files opened through this layer, which holds because base is the
// first member of File.
FaultVfs::File* F(sqlite3_file* f) { return reinterpret_cast<FaultVfs::File*>(f); }
// The constructor stores the FaultVfs in pAppData, which is how every VFS-level call finds its
// owner.
FaultVfs* Owner(sqlite3_vfs* vfs) { return static_cast<FaultVfs*>(vfs->pAppData); }

// The real file has no methods when its own open failed, and then there is nothing to close.
int Close(sqlite3_file* f) {
  sqlite3_file* r = F(f)->Real();
  return r->pMethods != nullptr ? r->pMethods->xClose(r) : SQLITE_OK;
}
int Read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
  sqlite3_file* r = F(f)->Real();
  return r->pMethods->xRead(r, buf, amt, off);
}
// Only the bytes past the current end are charged. For example, with size 4096, a 1024-byte write
// at offset 3584 grows the file by 512, while a write entirely inside the file grows it by 0 and
// never fails with SQLITE_FULL. When the real write fails, the charged bytes are given back so the
// free space does not drift.
int Write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  sqlite3_file* r = F(f)->Real();
  sqlite3_int64 size = 0;
  if (int rc = r->pMethods->xFileSize(r, &size); rc != SQLITE_OK) return rc;
  const int64_t grow = std::max<int64_t>(0, off + amt - size);
  if (grow > 0 && !F(f)->owner->Grow(grow)) return SQLITE_FULL;
  int rc = r->pMethods->xWrite(r, buf, amt, off);
  if (rc != SQLITE_OK && grow > 0) F(f)->owner->Give(grow);
  return rc;
}
// Extending a file is charged like a write, and shrinking gives bytes back only after the real
// truncate succeeds. For example, cutting 8192 bytes down to 4096 returns 4096.
int Truncate(sqlite3_file* f, sqlite3_int64 to) {
  sqlite3_file* r = F(f)->Real();
  sqlite3_int64 size = 0;
  if (int rc = r->pMethods->xFileSize(r, &size); rc != SQLITE_OK) return rc;
  if (to > size && !F(f)->owner->Grow(to - size)) return SQLITE_FULL;
  int rc = r->pMethods->xTruncate(r, to);
  if (rc == SQLITE_OK && to < size) F(f)->owner->Give(size - to);
  return rc;
}
int Sync(sqlite3_file* f, int flags) {
  sqlite3_file* r = F(f)->Real();
  return r->pMethods->xSync(r, flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  sqlite3_file* r = F(f)->Real();
  return r->pMethods->xFileSize(r, size);
}
int Lock(sqlite3_file* f, int lock) {
  sqlite3_file* r = F(f)->Real();
  return r->pMethods->xLock(r, lock);
}
int Unlock(sqlite3_file* f, int lock) {
  sqlite3_file* r = F(f)->Real();
  return r->pMethods->xUnlock(r, lock);
}
int CheckReservedLock(sqlite3_file* f, int* out) {
  sqlite3_file* r = F(f)->Real();
  return r->pMethods->xCheckReservedLock(r, out);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
  sqlite3_file* r = F(f)->Real();
  return r->pMethods->xFileControl(r, op, arg);
}
int SectorSize(sqlite3_file* f) {
  sqlite3_file* r = F(f)->Real();
  return r->pMethods->xSectorSize(r);
}
int DeviceCharacteristics(sqlite3_file* f) {
  sqlite3_file* r = F(f)->Real();
  return r->pMethods->xDeviceCharacteristics(r);
}
int ShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  sqlite3_file* r = F(f)->Real();
  return r->pMethods->xShmMap(r, page, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  sqlite3_file* r = F(f)->Real();
  return r->pMethods->xShmLock(r, offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) {
  sqlite3_file* r = F(f)->Real();
  r->pMethods->xShmBarrier(r);
}
int ShmUnmap(sqlite3_file* f, int deleteFlag) {
  sqlite3_file* r = F(f)->Real();
  return r->pMethods->xShmUnmap(r, deleteFlag);
}
int Fetch(sqlite3_file* f, sqlite3_int64 off, int amt, void** out) {
  sqlite3_file* r = F(f)->Real();
  return r->pMethods->xFetch(r, off, amt, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  sqlite3_file* r = F(f)->Real();
  return r->pMethods->xUnfetch(r, off, p);
}

// Version 3 passes shared memory and memory mapping through; version 1 has neither, so SQLite refuses
// WAL on such a file.
const sqlite3_io_methods kMethods = {3,
                                     Close,
                                     Read,
                                     Write,
                                     Truncate,
                                     Sync,
                                     FileSize,
                                     Lock,
                                     Unlock,
                                     CheckReservedLock,
                                     FileControl,
                                     SectorSize,
                                     DeviceCharacteristics,
                                     ShmMap,
                                     ShmLock,
                                     ShmBarrier,
                                     ShmUnmap,
                                     Fetch,
                                     Unfetch};
const sqlite3_io_methods kMethodsNoShm = {1,
                                          Close,
                                          Read,
                                          Write,
                                          Truncate,
                                          Sync,
                                          FileSize,
                                          Lock,
                                          Unlock,
                                          CheckReservedLock,
                                          FileControl,
                                          SectorSize,
                                          DeviceCharacteristics,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr};

// Both method pointers are cleared first, so a failed open leaves no methods for SQLite to call.
// base gets a table only once the real open has installed its own.
int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  FaultVfs* owner = Owner(vfs);
  FaultVfs::File* f = F(file);
  f->owner = owner;
  f->base.pMethods = nullptr;
  sqlite3_file* r = f->Real();
  r->pMethods = nullptr;
  // A read-write open of a read-only path is downgraded to read-only, as with a genuinely
  // unwritable file. A path that does not exist yet would need creating, so it fails instead. In
  // folder mode this also covers journal files inside the folder.
  if (name != nullptr && owner->ReadOnlyPath(name) && (flags & SQLITE_OPEN_READWRITE) != 0) {
    std::error_code ec;
    if (!std::filesystem::exists(name, ec)) return SQLITE_CANTOPEN;  // cannot be created here
    flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
  }
  int rc = owner->Real()->xOpen(owner->Real(), name, r, flags, outFlags);
  // The table is chosen at open time, so SetNoSharedMemory affects only files opened afterwards.
  if (r->pMethods != nullptr) f->base.pMethods = owner->NoSharedMemory() ? &kMethodsNoShm : &kMethods;
  return rc;
}

// The size is measured before the delete, because afterwards the file is gone. It is given back
// only when the size could be read and the delete succeeded.
int Delete(sqlite3_vfs* vfs, const char* name, int syncDir) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(name, ec);
  int rc = Owner(vfs)->Real()->xDelete(Owner(vfs)->Real(), name, syncDir);
  if (rc == SQLITE_OK && !ec) Owner(vfs)->Give(static_cast<int64_t>(size));
  return rc;
}

// Only the read-write check is answered with "no" for read-only paths; existence and read checks
// still reach the real layer.
int Access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  if (flags == SQLITE_ACCESS_READWRITE && Owner(vfs)->ReadOnlyPath(name)) {
    *out = 0;
    return SQLITE_OK;
  }
  return Owner(vfs)->Real()->xAccess(Owner(vfs)->Real(), name, flags, out);
}

// The remaining VFS-level methods forward to the real layer unchanged.
int FullPathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return Owner(vfs)->Real()->xFullPathname(Owner(vfs)->Real(), name, n, out);
}
void* DlOpen(sqlite3_vfs* vfs, const char* name) {
  return Owner(vfs)->Real()->xDlOpen(Owner(vfs)->Real(), name);
}
void DlError(sqlite3_vfs* vfs, int n, char* out) { Owner(vfs)->Real()->xDlError(Owner(vfs)->Real(), n, out); }
void (*DlSym(sqlite3_vfs* vfs, void* h, const char* sym))(void) {
  return Owner(vfs)->Real()->xDlSym(Owner(vfs)->Real(), h, sym);
}
void DlClose(sqlite3_vfs* vfs, void* h) { Owner(vfs)->Real()->xDlClose(Owner(vfs)->Real(), h); }
int Randomness(sqlite3_vfs* vfs, int n, char* out) {
  return Owner(vfs)->Real()->xRandomness(Owner(vfs)->Real(), n, out);
}
int Sleep(sqlite3_vfs* vfs, int us) { return Owner(vfs)->Real()->xSleep(Owner(vfs)->Real(), us); }
int CurrentTime(sqlite3_vfs* vfs, double* out) {
  return Owner(vfs)->Real()->xCurrentTime(Owner(vfs)->Real(), out);
}
int GetLastError(sqlite3_vfs* vfs, int n, char* out) {
  return Owner(vfs)->Real()->xGetLastError(Owner(vfs)->Real(), n, out);
}
int CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return Owner(vfs)->Real()->xCurrentTimeInt64(Owner(vfs)->Real(), out);
}

}  // namespace

// real_ is whatever layer is the default at construction. iVersion 2 exposes xCurrentTimeInt64 but
// none of the version 3 system-call hooks. Registering with makeDflt 1 makes this layer the
// default for every later open.
FaultVfs::FaultVfs() {
  real_ = sqlite3_vfs_find(nullptr);
  if (real_ == nullptr) throw std::runtime_error("no SQLite file layer");
  vfs_.iVersion = 2;
  vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
  vfs_.mxPathname = real_->mxPathname;
  vfs_.zName = "tarn-fault";
  vfs_.pAppData = this;
  vfs_.xOpen = Open;
  vfs_.xDelete = Delete;
  vfs_.xAccess = Access;
  vfs_.xFullPathname = FullPathname;
  vfs_.xDlOpen = DlOpen;
  vfs_.xDlError = DlError;
  vfs_.xDlSym = DlSym;
  vfs_.xDlClose = DlClose;
  vfs_.xRandomness = Randomness;
  vfs_.xSleep = Sleep;
  vfs_.xCurrentTime = CurrentTime;
  vfs_.xGetLastError = GetLastError;
  vfs_.xCurrentTimeInt64 = CurrentTimeInt64;
  sqlite3_vfs_register(&vfs_, 1);
}

// Registering real_ again with makeDflt 1 makes it the default once more, restoring the layer that
// was the default at construction.
FaultVfs::~FaultVfs() {
  sqlite3_vfs_unregister(&vfs_);
  sqlite3_vfs_register(real_, 1);
}

// mu_ guards the counters because connections on several threads call Grow and Give at the same
// time.
void FaultVfs::SetFreeSpace(int64_t bytes) {
  std::lock_guard lock(mu_);
  free_ = bytes;
}

int64_t FaultVfs::FreeSpace() const {
  std::lock_guard lock(mu_);
  return free_;
}

void FaultVfs::SetReadOnly(std::string path, bool folder) {
  std::lock_guard lock(mu_);
  readOnly_ = std::move(path);
  readOnlyFolder_ = folder;
}

// A negative free_ means there is no limit. A request equal to the remaining space succeeds: with
// free 1000, Grow(1000) leaves 0, and a following Grow(1) fails.
bool FaultVfs::Grow(int64_t bytes) {
  std::lock_guard lock(mu_);
  if (free_ < 0) return true;
  if (bytes > free_) return false;
  free_ -= bytes;
  return true;
}

// Give is ignored while there is no limit, so a limit set later starts exactly from the value
// passed to SetFreeSpace.
void FaultVfs::Give(int64_t bytes) {
  std::lock_guard lock(mu_);
  if (free_ >= 0) free_ += bytes;
}

// The text is compared as given, without normalising. In folder mode a path matches when it is the
// folder itself or has a '/' right after the folder prefix, so "/tmp/a" covers "/tmp/a/x" but not
// "/tmp/ab".
bool FaultVfs::ReadOnlyPath(const char* path) const {
  std::lock_guard lock(mu_);
  if (readOnly_.empty() || path == nullptr) return false;
  std::string_view p(path);
  if (!readOnlyFolder_) return p == readOnly_;
  if (p == readOnly_) return true;
  return p.size() > readOnly_.size() && p.substr(0, readOnly_.size()) == readOnly_ &&
         p[readOnly_.size()] == '/';
}

}  // namespace tarn::db::testing
