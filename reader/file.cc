// Bringing a data file in: opening it, its stamp, and its bytes, either
// copied into anonymous memory or mapped.
//
// The copy is what keeps readers safe from the file: once loaded, a version
// lives in memory that nothing else can change, so a file truncated or
// rewritten in place (cp over it, rsync --inplace, an editor) changes
// nothing that a lookup reads, and the next reload finds the new stamp and
// validates the new contents before anyone sees them. A mapping shares the
// page cache with the file instead: half the memory during a reload, but
// truncating the file under it makes a lookup fault, and a same-size
// rewrite changes data after it was validated.
//
// The copy is read in chunks as the loader's checks ask for bytes
// (load_source::ensure), so that the checksum and the entry checks run over
// each chunk while it is still in the cache; the file is read once and
// closed before the version is published.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/platform.h"
#include "reader/internal.h"

file_stamp stamp_of(const struct stat& st) {
  return file_stamp{static_cast<uint64_t>(st.st_dev),
                    static_cast<uint64_t>(st.st_ino),
                    static_cast<uint64_t>(st.st_size),
                    static_cast<uint64_t>(st.st_mtim.tv_sec),
                    static_cast<uint64_t>(st.st_mtim.tv_nsec)};
}

bool stamp_equal(const file_stamp& a, const file_stamp& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
         a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec;
}

file_bytes::~file_bytes() {
  if (addr_ != nullptr) munmap(addr_, size_);
}

file_bytes::file_bytes(file_bytes&& other) noexcept
    : addr_(std::exchange(other.addr_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

file_bytes& file_bytes::operator=(file_bytes&& other) noexcept {
  if (this != &other) {
    if (addr_ != nullptr) munmap(addr_, size_);
    addr_ = std::exchange(other.addr_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

load_source::~load_source() {
  if (fd_ >= 0) close(fd_);
}

int load_source::open(const char* path, struct stat* st) {
  fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return errno == ENOENT ? HAVREL_E_MISSING : HAVREL_E_OPEN;
  if (fstat(fd_, st) != 0 || !S_ISREG(st->st_mode) || st->st_size < 0) {
    return HAVREL_E_OPEN;
  }
  size_ = static_cast<uint64_t>(st->st_size);
  return HAVREL_OK;
}

int load_source::attach(file_memory memory) {
  if (memory == file_memory::map) {
    void* map = mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
    close(fd_);  // the mapping keeps the file; the descriptor is not needed
    fd_ = -1;
    if (map == MAP_FAILED) return HAVREL_E_OPEN;
    owned_ = file_bytes(map, size_);
    data_ = static_cast<const uint8_t*>(map);
    ready_ = size_;
    return HAVREL_OK;
  }
  void* copy = mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (copy == MAP_FAILED) return HAVREL_E_NOMEM;
  // Huge pages for the copy: lookups land at random in tables of hundreds
  // of megabytes, where 4 KiB pages miss the TLB on almost every probe and
  // made text lookups slower than over a mapping (whose page cache holds
  // large folios); 2 MiB pages also make the copy's page faults far fewer.
  // The price: a load that must first get fresh huge pages from the system
  // can take seconds instead of a fraction of one. Loads run in the reload,
  // beside the lookups, which the old version keeps answering meanwhile.
  // Without transparent huge pages the advice fails and the copy uses small
  // pages.
  advise_huge_pages(copy, size_);
  owned_ = file_bytes(copy, size_);
  copy_ = static_cast<uint8_t*>(copy);
  data_ = copy_;
  ready_ = 0;
  return HAVREL_OK;
}

int load_source::ensure(uint64_t end, const char* path, char* msg,
                        size_t msg_size) {
  if (end > size_) end = size_;
  while (ready_ < end) {
    const ssize_t n =
        pread(fd_, copy_ + ready_, end - ready_, static_cast<off_t>(ready_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      set_msg(msg, msg_size, "%s: %s", path, strerror(errno));
      return HAVREL_E_OPEN;
    }
    if (n == 0) {
      set_msg(msg, msg_size,
              "%s: the file ended at byte %llu of %llu while it was read", path,
              static_cast<unsigned long long>(ready_),
              static_cast<unsigned long long>(size_));
      return HAVREL_E_OPEN;
    }
    ready_ += static_cast<uint64_t>(n);
  }
  return HAVREL_OK;
}

file_bytes load_source::take_bytes() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
    // Nothing writes a loaded version again; the protection makes that
    // hold. Failing to set it leaves the copy as good as it was.
    (void)mprotect(copy_, size_, PROT_READ);
  }
  data_ = nullptr;
  size_ = ready_ = 0;
  copy_ = nullptr;
  return std::move(owned_);
}
