// Positioned byte I/O on a handle, whole-file views, and the in-memory and
// caller-supplied I/O vectors.  Every format reads and writes only through
// these, so archive members, in-memory files and the open-file cache stay
// invisible to it.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>

#include "kest/kest.h"
#include "support/arena.h"

namespace {

bool is_member(const kest *handle) {
  return handle->member_data != nullptr;
}

// True for the archive handle itself as well as for a handle inside one, including one inside a
// thin archive, so it covers more than is_member. kest_seek uses it to decide whether its shortcut
// applies.
bool in_archive(const kest *handle) {
  return handle->format == FORMAT_ARCHIVE || handle->containing_archive != nullptr;
}

// ---------------------------------------------------------------------------
// Memory vector.  The handle's position is relative to its origin, which is
// 0 except for a member of an in-memory archive.

constexpr uint32_t MEMORY_STEP = 128;

// Rounds up to a multiple of 128: 0 stays 0, 100 gives 128 and 129 gives 256. The sum is 64-bit
// because a size near UINT32_MAX rounds up to 2^32, which 32 bits cannot hold.
uint64_t rounded_length(uint64_t size) {
  return (size + MEMORY_STEP - 1) & ~uint64_t(MEMORY_STEP - 1);
}

kest_memory_buffer *memory_of(kest *handle) {
  return static_cast<kest_memory_buffer *>(handle->stream);
}

// Grows the buffer to hold `end` bytes, zero-filling the new tail.
bool memory_grow(kest_memory_buffer *memory, uint64_t end) {
  if (end <= memory->size) return true;
  // The size field is 32 bits wide, so a larger end must be refused before the cast below would
  // cut it short.
  if (end > UINT32_MAX) {
    kest_set_error(KERR_TOO_BIG);
    return false;
  }
  // The allocated length is not stored but worked out again from size. A buffer put in place
  // elsewhere must therefore come from malloc and span the rounded length, or growth within that
  // slack would write past its end.
  uint64_t old_length = rounded_length(memory->size);
  uint64_t new_length = rounded_length(end);
  if (new_length > old_length || !memory->buffer) {
    auto fresh = static_cast<uint8_t *>(std::realloc(memory->buffer, new_length));
    if (!fresh) {
      // A failed realloc leaves the old block allocated. It is freed here and the buffer becomes
      // empty, so the earlier contents are lost and no stale pointer remains.
      std::free(memory->buffer);
      memory->buffer = nullptr;
      memory->size = 0;
      kest_set_error(KERR_NO_MEMORY);
      return false;
    }
    // Only the part beyond the old rounded length needs clearing, as the slack below it was zeroed
    // when it was allocated. Growing from 100 to 130 bytes clears bytes 128 to 255.
    std::memset(fresh + old_length, 0, new_length - old_length);
    memory->buffer = fresh;
  }
  memory->size = uint32_t(end);
  return true;
}

// Reads at origin plus position without moving the position; kest_read does that from the returned
// count. A read across the end sets KERR_TRUNCATED yet still returns the bytes that exist: with
// 100 bytes held, 20 requested at 90 yields 10.
int64_t memory_read(kest *handle, void *buffer, int64_t count) {
  kest_memory_buffer *memory = memory_of(handle);
  uint64_t at = handle->origin + handle->position;
  if (count < 0) return -1;
  if (at + uint64_t(count) > memory->size) {
    kest_set_error(KERR_TRUNCATED);
    count = at < memory->size ? int64_t(memory->size - at) : 0;
  }
  if (count) std::memcpy(buffer, memory->buffer + at, size_t(count));
  return count;
}

int64_t memory_write(kest *handle, const void *buffer, int64_t count) {
  kest_memory_buffer *memory = memory_of(handle);
  uint64_t at = handle->origin + handle->position;
  // Growing comes before the copy because it may move the buffer. A failure returns 0 rather than
  // -1, which kest_write reports as a short write when bytes were requested.
  if (count < 0 || !memory_grow(memory, at + uint64_t(count))) return 0;
  if (count) std::memcpy(memory->buffer + at, buffer, size_t(count));
  return count;
}

int64_t memory_tell(kest *handle) {
  return int64_t(handle->origin + handle->position);
}

// Checks the target and, on a writable handle, makes room for it. On success it leaves the
// position alone, since kest_seek updates it afterwards; on some failures it sets a fallback
// position that kest_seek then reads back through kest_tell.
int memory_seek(kest *handle, int64_t position, int whence) {
  kest_memory_buffer *memory = memory_of(handle);
  // For SEEK_SET kest_seek has already added the origin, so the position is absolute here.
  // Otherwise it is a distance from the current place.
  int64_t target =
      whence == SEEK_SET ? position : int64_t(handle->origin + handle->position) + position;
  if (target < 0) {
    handle->position = 0;
    errno = EINVAL;
    return -1;
  }
  if (uint64_t(target) > memory->size) {
    // Seeking past the end of a writable buffer extends it with zeros at once, so the size changes
    // even if nothing is written afterwards.
    if (handle->direction == DIR_WRITE || handle->direction == DIR_BOTH) {
      if (!memory_grow(memory, uint64_t(target))) {
        errno = EINVAL;
        return -1;
      }
    } else {
      // A reader is left at the end of the data, expressed relative to its origin: with 1000 bytes
      // and an origin of 900, the position becomes 100.
      handle->position = memory->size > handle->origin ? memory->size - handle->origin : 0;
      errno = EINVAL;
      kest_set_error(KERR_TRUNCATED);
      return -1;
    }
  }
  return 0;
}

int memory_close(kest *handle) {
  kest_memory_buffer *memory = memory_of(handle);
  // A handle with member data does not free the buffer on close; its stream pointer is merely
  // dropped.
  if (memory && !is_member(handle)) {
    std::free(memory->buffer);
    std::free(memory);
  }
  handle->stream = nullptr;
  return 1;
}

int memory_flush(kest *) {
  return 0;
}

int memory_stat(kest *handle, struct stat *status) {
  std::memset(status, 0, sizeof *status);
  // This is the size of the whole buffer, even for a member. kest_file_size therefore looks at
  // member_size before it asks the vector.
  status->st_size = memory_of(handle)->size;
  return 0;
}

// Refuses to map; kest_view takes its pointers straight from the buffer instead.
void *memory_map(kest *, void *, size_t, int, int, int64_t) {
  return MAP_FAILED;
}

// ---------------------------------------------------------------------------
// Custom vector: the caller's positioned-read function.

struct custom_record {
  void *stream;
  kest_custom_pread_fn pread_fn;
  kest_custom_close_fn close_fn;
  kest_custom_stat_fn stat_fn;
  // Absolute offset in the caller's stream, kept apart from the handle's position, which is
  // relative to its origin. kest_tell converts between the two.
  int64_t position;
};

custom_record *custom_of(kest *handle) {
  return static_cast<custom_record *>(handle->stream);
}

int64_t custom_read(kest *handle, void *buffer, int64_t count) {
  custom_record *record = custom_of(handle);
  int64_t got = record->pread_fn(handle, record->stream, buffer, count, record->position);
  // Advances by what was really read, so a short read continues from the right place and a failed
  // one leaves the offset unchanged.
  if (got >= 0) record->position += got;
  return got;
}

int64_t custom_write(kest *, const void *, int64_t) {
  return -1;
}

int64_t custom_tell(kest *handle) {
  return custom_of(handle)->position;
}

int custom_seek(kest *handle, int64_t position, int whence) {
  custom_record *record = custom_of(handle);
  int64_t target;
  if (whence == SEEK_SET)
    target = position;
  else if (whence == SEEK_CUR)
    target = record->position + position;
  else
    return -1;
  // The caller's read function is never asked for a position before the
  // start (an absurd offset, as the memory vector treats it).
  if (target < 0) {
    errno = EINVAL;
    return -1;
  }
  // There is no upper bound check, so seeking past the end succeeds and the caller's read function
  // decides what a read there returns.
  record->position = target;
  return 0;
}

int custom_close(kest *handle) {
  custom_record *record = custom_of(handle);
  // The record itself is not freed, because _kest_custom_stream takes it from the handle's arena.
  int status = record && record->close_fn ? record->close_fn(handle, record->stream) : 0;
  handle->stream = nullptr;
  return status;
}

int custom_flush(kest *) {
  return 0;
}

int custom_stat(kest *handle, struct stat *status) {
  std::memset(status, 0, sizeof *status);
  custom_record *record = custom_of(handle);
  // Without a stat function the call succeeds with a zeroed status. kest_file_size then reports 0,
  // and kest_view takes that as its limit.
  return record->stat_fn ? record->stat_fn(handle, record->stream, status) : 0;
}

void *custom_map(kest *, void *, size_t, int, int, int64_t) {
  return MAP_FAILED;
}

} // namespace

const kest_io_vector kest_memory_io = {memory_read,  memory_write, memory_tell, memory_seek,
                                       memory_close, memory_flush, memory_stat, memory_map};

const kest_io_vector kest_custom_io = {custom_read,  custom_write, custom_tell, custom_seek,
                                       custom_close, custom_flush, custom_stat, custom_map};

// Builds the record that the custom vector expects to find in handle->stream; storing it there is
// left to the caller. The zeroed allocation starts the offset at 0.
void *_kest_custom_stream(kest *handle, void *stream, kest_custom_pread_fn pread_fn,
                          kest_custom_close_fn close_fn, kest_custom_stat_fn stat_fn) {
  auto record = static_cast<custom_record *>(kest_zalloc(handle, sizeof(custom_record)));
  if (!record) return nullptr;
  record->stream = stream;
  record->pread_fn = pread_fn;
  record->close_fn = close_fn;
  record->stat_fn = stat_fn;
  return record;
}

// ---------------------------------------------------------------------------
// Position-aware operations.

static bool map_whole_file(kest *handle);

// The bytes of a member of an ordinary archive whose file is mapped whole,
// and how many there are; none for any other handle.  Such a member is read,
// sought and told through the mapping: it then costs no seek, buffer refill
// or status call of the archive's stream.  A member has no stream of its
// own and every use of the archive's stream seeks first, so the stream
// never depends on where a member was left.
static const uint8_t *mapped_input(kest *handle, uint64_t *available) {
  kest *archive = handle->containing_archive;
  if (!archive || archive->thin_archive || !is_member(handle) || handle->io != &kest_cache_io ||
      archive->io != &kest_cache_io || archive->direction != DIR_READ ||
      handle->direction != DIR_READ || !map_whole_file(archive))
    return nullptr;
  uint64_t base = handle->origin;
  if (base > archive->map_size) return nullptr;
  uint64_t size = archive->map_size - base;
  if (handle->member_size < size) size = handle->member_size;
  *available = size;
  return archive->map_base + base;
}

int64_t kest_read(void *buffer, int64_t size, kest *handle) {
  if (size < 0 || !handle->io) {
    kest_set_error(KERR_INVALID_OPERATION);
    return -1;
  }
  if (is_member(handle) && handle->position + uint64_t(size) > handle->member_size)
    size = handle->position < handle->member_size ? int64_t(handle->member_size - handle->position)
                                                  : 0;
  uint64_t available;
  if (const uint8_t *bytes = mapped_input(handle, &available)) {
    uint64_t at = handle->position;
    uint64_t left = at < available ? available - at : 0;
    uint64_t got = uint64_t(size) < left ? uint64_t(size) : left;
    if (got) std::memcpy(buffer, bytes + at, size_t(got));
    handle->position += got;
    if (got < uint64_t(size)) kest_set_error(KERR_TRUNCATED);
    return int64_t(got);
  }
  int64_t got = handle->io->io_read(handle, buffer, size);
  if (got > 0) handle->position += uint64_t(got);
  return got;
}

int64_t kest_write(const void *buffer, int64_t size, kest *handle) {
  if (!handle->io) return 0;
  int64_t put = handle->io->io_write(handle, buffer, size);
  // A short write still moves the position by what was stored; -1 means nothing was written and
  // leaves it unchanged.
  if (put != -1) handle->position += uint64_t(put);
  if (put != size) {
    errno = ENOSPC;
    kest_set_error(KERR_SYSCALL);
  }
  return put;
}

int64_t kest_tell(kest *handle) {
  if (!handle->io) return 0;
  uint64_t available;
  if (mapped_input(handle, &available)) return int64_t(handle->position);
  int64_t at = handle->io->io_tell(handle);
  if (at >= 0) {
    at -= int64_t(handle->origin);
    handle->position = uint64_t(at);
  }
  return at;
}

int kest_seek(kest *handle, int64_t position, int whence) {
  KEST_ASSERT(whence == SEEK_SET || whence == SEEK_CUR);
  if (whence == SEEK_CUR && position == 0) return 0;
  if (whence == SEEK_SET && !in_archive(handle) && uint64_t(position) == handle->position &&
      position >= 0)
    return 0;
  uint64_t available;
  if (mapped_input(handle, &available)) {
    int64_t at = whence == SEEK_SET ? position : int64_t(handle->position) + position;
    if (at < 0) {
      kest_set_error(KERR_TRUNCATED);
      return -1;
    }
    handle->position = uint64_t(at);
    return 0;
  }
  int64_t target = position;
  if (whence == SEEK_SET) target += int64_t(handle->origin);
  int result = handle->io ? handle->io->io_seek(handle, target, whence) : -1;
  if (result == 0) {
    if (whence == SEEK_SET)
      handle->position = uint64_t(position);
    else
      handle->position += uint64_t(position);
    return 0;
  }
  int saved = errno;
  kest_tell(handle);
  if (saved == EINVAL) {
    kest_set_error(KERR_TRUNCATED);
  } else {
    kest_set_error(KERR_SYSCALL);
    errno = saved;
  }
  return -1;
}

int kest_flush(kest *handle) {
  return handle->io ? handle->io->io_flush(handle) : 0;
}

int kest_stat(kest *handle, struct stat *status) {
  int result = handle->io ? handle->io->io_stat(handle, status) : -1;
  if (result < 0) kest_set_error(KERR_SYSCALL);
  return result;
}

int32_t kest_mtime(kest *handle) {
  if (handle->mtime_known) return handle->mtime;
  struct stat status;
  if (!handle->io || handle->io->io_stat(handle, &status) < 0) return 0;
  handle->mtime = int32_t(status.st_mtime);
  return handle->mtime;
}

// Returns 0 on failure and sets no error itself, so an empty file and a failed stat look alike.
// kest_file_size tells them apart.
int64_t kest_size(kest *handle) {
  struct stat status;
  if (!handle->io || handle->io->io_stat(handle, &status) < 0) return 0;
  return int64_t(status.st_size);
}

void *kest_map(kest *handle, void *address, size_t length, int protection, int flags,
               int64_t offset) {
  if (!handle->io) return MAP_FAILED;
  return handle->io->io_map(handle, address, length, protection, flags, offset);
}

int64_t kest_file_size(kest *handle) {
  if (is_member(handle)) return int64_t(handle->member_size);
  // An input mapped whole is read through its mapping, whose size holds.
  if (handle->map_base && handle->direction == DIR_READ) return int64_t(handle->map_size);
  struct stat status;
  if (!handle->io || handle->io->io_stat(handle, &status) < 0) {
    kest_set_error(KERR_SYSCALL);
    return -1;
  }
  return int64_t(status.st_size);
}

// Maps the whole file of a disk handle once; the mapping outlives closes
// by the cache, since a mapping does not need the descriptor.
static bool map_whole_file(kest *handle) {
  if (handle->map_base) return true;
  if (handle->io != &kest_cache_io || handle->direction != DIR_READ) return false;
  struct stat status;
  if (handle->io->io_stat(handle, &status) < 0) return false;
  // mmap rejects a length of zero, so an empty file gets a static byte as its base. That marks it
  // as mapped, while map_owned stays unset because there is nothing to unmap.
  if (status.st_size == 0) {
    static const uint8_t empty[1] = {0};
    handle->map_base = empty;
    handle->map_size = 0;
    return true;
  }
  void *base =
      handle->io->io_map(handle, nullptr, size_t(status.st_size), PROT_READ, MAP_PRIVATE, 0);
  if (base == MAP_FAILED) return false;
  handle->map_base = static_cast<const uint8_t *>(base);
  handle->map_size = uint64_t(status.st_size);
  handle->map_owned = 1;
  return true;
}

// Returns a pointer to the requested bytes without an ownership transfer. A view of a memory
// buffer goes stale once that buffer grows, and the copying path takes new arena space on each
// call.
const uint8_t *kest_view(kest *handle, uint64_t offset, uint64_t length) {
  uint64_t limit;
  if (is_member(handle)) {
    limit = handle->member_size;
  } else if (handle->map_base) {
    limit = handle->map_size; // mapped whole: no need to ask the system again
  } else {
    int64_t size = kest_file_size(handle);
    if (size < 0) return nullptr;
    limit = uint64_t(size);
  }
  // Comparing against limit - offset avoids overflow: with a limit of 100 and an offset of 10, a
  // huge length is simply greater than 90, whereas offset + length could wrap round.
  if (offset > limit || length > limit - offset) {
    kest_set_error(KERR_TRUNCATED);
    return nullptr;
  }
  kest *archive = handle->containing_archive;
  // A member of an ordinary archive lives in the archive's bytes, so one mapping of the archive
  // serves its members and the origin is added. With an origin of 68, offset 16 is archive byte
  // 84. A thin archive's member is viewed through its own handle from 0.
  kest *owner = archive && !archive->thin_archive ? archive : handle;
  uint64_t base = owner == handle ? 0 : handle->origin;
  const uint8_t *bytes = nullptr;
  uint64_t size = 0;
  if (owner->io == &kest_memory_io) {
    // The buffer may move while it is written, so it is never remembered.
    bytes = memory_of(owner)->buffer;
    size = memory_of(owner)->size;
  } else if (map_whole_file(owner)) {
    bytes = owner->map_base;
    size = owner->map_size;
  }
  if (bytes || (owner->io == &kest_memory_io)) {
    // The first check used the member's stated size; this one uses the bytes the owner really has,
    // so a member that claims to run past its archive is refused.
    if (base > size || offset > size - base || length > size - base - offset) {
      kest_set_error(KERR_TRUNCATED);
      return nullptr;
    }
    // An empty memory buffer may have no storage. A zero-length view of it still needs a non-null
    // result, since null means failure.
    return bytes ? bytes + base + offset : reinterpret_cast<const uint8_t *>("");
  }
  // No mapping possible (caller-supplied I/O, a stream that is written):
  // copy the bytes onto the handle's arena.
  auto copy = static_cast<uint8_t *>(kest_alloc(handle, length));
  if (!copy) return nullptr;
  // This path moves the handle's position and does not restore it; after success it stands at
  // offset + length.
  if (kest_seek(handle, int64_t(offset), SEEK_SET) != 0) return nullptr;
  if (kest_read(copy, int64_t(length), handle) != int64_t(length)) {
    kest_set_error(KERR_TRUNCATED);
    return nullptr;
  }
  return copy;
}
