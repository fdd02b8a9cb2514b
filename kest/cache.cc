// The open-file cache: at most KEST_CACHE_LIMIT disk files are open at once.
// The least recently used cacheable input is closed behind its owner's back
// and reopened by name, at its remembered position, when it is next needed.
//
// Output files are never closed to make room: reopening one would have to
// recreate or truncate it, losing what was written.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kest/kest.h"
#include "support/msgcat.h"
#include "support/paths.h"
#include "support/replace.h"
#include "support/threads.h"

namespace {

kest *cache_head = nullptr; // most recently used
uint32_t open_count = 0;

// Reads are split so that no single system read is larger.
constexpr int64_t READ_CHUNK = 0x800000;

// The handle whose stream serves `handle`: a member of an ordinary archive
// reads through its archive's stream.
kest *stream_owner(kest *handle) {
  kest *archive = handle->containing_archive;
  return archive && !archive->thin_archive ? archive : handle;
}

bool writes_output(const kest *handle) {
  return handle->direction == DIR_WRITE || handle->direction == DIR_BOTH;
}

// A freshly created regular output file is assembled in an image of the
// file: a shared mapping of the file itself, grown with the file, so that
// each piece is written in place once; where the file cannot be mapped, a
// heap buffer written to the descriptor in one piece when the image is
// closed, flushed or mapped.  An output is written in many small pieces
// (every input section, every fill between them) at scattered positions;
// through the stream each would cost a seek, a buffer refill and a write of
// its own.
struct output_image {
  kest *handle;
  uint8_t *data;
  uint64_t size;       // bytes written so far (the file's length)
  uint64_t capacity;   // bytes usable at `data`; only [0, size) is initialised
  uint64_t position;   // the handle's stream position
  uint64_t map_length; // length of the file mapping at `data`; 0 for a heap image
  int fd;              // the file, for a mapped image
  bool mapped;         // `data` maps the file (else it is heap memory)
  bool dirty;          // the file lags behind the image
};

constexpr int IMAGE_SLOTS = 4;
constexpr uint64_t IMAGE_LIMIT = uint64_t(256) << 20;
constexpr uint64_t FIRST_MAPPED_CAPACITY = uint64_t(1) << 20;
output_image images[IMAGE_SLOTS];

output_image *image_of(const kest *handle) {
  for (output_image &image : images)
    if (image.handle == handle) return &image;
  return nullptr;
}

void start_image(kest *handle, FILE *stream) {
  struct stat status;
  if (fstat(fileno(stream), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != 0)
    return;
  for (output_image &image : images)
    if (!image.handle) {
      image = output_image{handle, nullptr, 0, 0, 0, 0, fileno(stream), true, false};
      return;
    }
}

void drop_image(output_image *image) {
  if (image->mapped) {
    if (image->map_length) munmap(image->data, size_t(image->map_length));
  } else {
    std::free(image->data);
  }
  *image = output_image{};
}

// Gives the file of a mapped image its final length, `size`: the pages
// past it, reserved for growth, go.
bool trim_mapped_file(output_image *image) {
  if (image->capacity == image->size) return true;
  if (ftruncate(image->fd, off_t(image->size)) != 0) {
    kest_set_error(KERR_SYSCALL);
    return false;
  }
  image->capacity = image->size;
  return true;
}

// Writes what the file lacks of the image.
bool sync_image(output_image *image) {
  if (!image->dirty) return true;
  if (image->mapped) {
    if (!trim_mapped_file(image)) return false;
    image->dirty = false;
    return true;
  }
  int fd = fileno(static_cast<FILE *>(image->handle->stream));
  uint64_t done = 0;
  while (done < image->size) {
    uint64_t chunk = image->size - done < 0x40000000 ? image->size - done : 0x40000000;
    ssize_t put = pwrite(fd, image->data + done, size_t(chunk), off_t(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      if (put == 0) errno = ENOSPC;
      kest_set_error(KERR_SYSCALL);
      return false;
    }
    done += uint64_t(put);
  }
  image->dirty = false;
  return true;
}

// Hands the file back to the stream, positioned where the image was.
bool leave_image(output_image *image, FILE *stream) {
  if (!sync_image(image)) return false;
  if (fseeko(stream, off_t(image->position), SEEK_SET) != 0) {
    kest_set_error(KERR_SYSCALL);
    return false;
  }
  drop_image(image);
  return true;
}

// Puts the file of a mapped image back to the length it had before a
// failed growth, keeping the growth's errno.
void restore_mapped_length(output_image *image) {
  int saved = errno;
  if (ftruncate(image->fd, off_t(image->capacity)) != 0) errno = saved;
}

// Grows the file of a mapped image to `capacity` bytes, with its blocks
// reserved (a full disk is an error here, not a fault when a page is
// written), and maps all of it.  False with the image unchanged when the
// file cannot be mapped.
bool grow_mapped_file(output_image *image, uint64_t capacity) {
  if (uint64_t(off_t(capacity)) != capacity || size_t(capacity) != capacity) return false;
  if (ftruncate(image->fd, off_t(capacity)) != 0) return false;
  int reserved = fallocate(image->fd, 0, 0, off_t(capacity));
  if (reserved != 0 && errno != EOPNOTSUPP) {
    restore_mapped_length(image);
    return false;
  }
  void *data;
  if (image->map_length == 0)
    data = mmap(nullptr, size_t(capacity), PROT_READ | PROT_WRITE, MAP_SHARED, image->fd, 0);
  else if (capacity > image->map_length)
    data = mremap(image->data, size_t(image->map_length), size_t(capacity), MREMAP_MAYMOVE);
  else
    data = image->data;
  if (data == MAP_FAILED) {
    restore_mapped_length(image);
    return false;
  }
  image->data = static_cast<uint8_t *>(data);
  if (capacity > image->map_length) image->map_length = capacity;
  image->capacity = capacity;
  return true;
}

// A mapped image that cannot grow becomes a heap image of the same bytes.
bool move_image_to_heap(output_image *image) {
  auto data = static_cast<uint8_t *>(std::malloc(size_t(image->size ? image->size : 1)));
  if (!data) {
    kest_set_error(KERR_NO_MEMORY);
    return false;
  }
  if (image->size) std::memcpy(data, image->data, size_t(image->size));
  if (!trim_mapped_file(image)) {
    std::free(data);
    return false;
  }
  if (image->map_length) munmap(image->data, size_t(image->map_length));
  image->data = data;
  image->capacity = image->size;
  image->map_length = 0;
  image->mapped = false;
  return true;
}

bool image_reserve(output_image *image, uint64_t end) {
  if (end <= image->capacity) return true;
  if (image->mapped) {
    uint64_t capacity =
        image->capacity > FIRST_MAPPED_CAPACITY / 2 ? image->capacity * 2 : FIRST_MAPPED_CAPACITY;
    while (capacity < end)
      capacity *= 2;
    if (grow_mapped_file(image, capacity)) return true;
    if (errno == ENOSPC) {
      kest_set_error(KERR_SYSCALL);
      return false;
    }
    if (!move_image_to_heap(image)) return false;
  }
  uint64_t capacity = image->capacity ? image->capacity : 0x10000;
  while (capacity < end)
    capacity *= 2;
  auto data = static_cast<uint8_t *>(std::realloc(image->data, size_t(capacity)));
  if (!data) {
    kest_set_error(KERR_NO_MEMORY);
    return false;
  }
  image->data = data;
  image->capacity = capacity;
  return true;
}

// Makes the pages of [data, data + end) of a mapped image present and
// writable.  Threads writing a fresh mapping would each fault its pages in,
// one at a time and contending for the mapping; populating it first is
// cheaper, and the kernel's clearing of the fresh pages, the bulk of the
// cost, is split among the pool's threads in slices.
void populate_image(uint8_t *data, uint64_t end) {
#ifdef MADV_POPULATE_WRITE
  constexpr uint64_t SLICE = uint64_t(4) << 20;
  uint32_t slices = uint32_t((end + SLICE - 1) / SLICE);
  parallel_for(slices, 1, [data, end](uint32_t i) {
    uint64_t from = uint64_t(i) * SLICE;
    uint64_t to = end - from > SLICE ? from + SLICE : end;
    madvise(data + from, size_t(to - from), MADV_POPULATE_WRITE);
  });
#else
  (void)data;
  (void)end;
#endif
}

void ring_insert(kest *handle) {
  if (!cache_head) {
    handle->lru_newer = handle->lru_older = handle;
  } else {
    handle->lru_older = cache_head;
    handle->lru_newer = cache_head->lru_newer;
    cache_head->lru_newer->lru_older = handle;
    cache_head->lru_newer = handle;
  }
  cache_head = handle;
}

void ring_unlink(kest *handle) {
  handle->lru_older->lru_newer = handle->lru_newer;
  handle->lru_newer->lru_older = handle->lru_older;
  if (cache_head == handle) cache_head = handle->lru_older == handle ? nullptr : handle->lru_older;
  handle->lru_older = handle->lru_newer = nullptr;
}

// Closes the stream and takes the handle out of the ring (also when the
// close fails).
bool delete_from_cache(kest *handle) {
  bool ok = true;
  if (std::fclose(static_cast<FILE *>(handle->stream)) != 0) {
    kest_set_error(KERR_SYSCALL);
    ok = false;
  }
  ring_unlink(handle);
  handle->stream = nullptr;
  open_count--;
  return ok;
}

// Closes the least recently used cacheable input to make room.
bool close_one() {
  if (!cache_head) return true;
  kest *candidate = cache_head->lru_newer;
  for (;;) {
    if (candidate->cacheable && !writes_output(candidate)) break;
    if (candidate == cache_head) return true; // nothing may be closed
    candidate = candidate->lru_newer;
  }
  FILE *stream = static_cast<FILE *>(candidate->stream);
  off_t where = ftello(stream);
  if (where >= 0) candidate->position = uint64_t(where);
  return delete_from_cache(candidate);
}

FILE *cached_stream(kest *handle, uint32_t flags) {
  kest *owner = stream_owner(handle);
  if (owner == cache_head) return static_cast<FILE *>(owner->stream);
  return _kest_cache_lookup(handle, flags);
}

int64_t cache_read(kest *handle, void *buffer, int64_t count) {
  if (output_image *image = image_of(stream_owner(handle))) {
    uint64_t left = image->size > image->position ? image->size - image->position : 0;
    uint64_t got = uint64_t(count) < left ? uint64_t(count) : left;
    if (got) std::memcpy(buffer, image->data + image->position, size_t(got));
    image->position += got;
    if (got < uint64_t(count)) kest_set_error(KERR_TRUNCATED);
    return int64_t(got);
  }
  int64_t total = 0;
  auto out = static_cast<uint8_t *>(buffer);
  while (total < count) {
    int64_t chunk = count - total < READ_CHUNK ? count - total : READ_CHUNK;
    FILE *stream = cached_stream(handle, 0);
    if (!stream) return total;
    size_t got = std::fread(out + total, 1, size_t(chunk), stream);
    if (int64_t(got) < chunk) {
      if (std::ferror(stream)) {
        kest_set_error(KERR_SYSCALL);
        return total == 0 ? -1 : total;
      }
      kest_set_error(KERR_TRUNCATED);
      return total + int64_t(got);
    }
    total += chunk;
  }
  return total;
}

int64_t cache_write(kest *handle, const void *buffer, int64_t count) {
  FILE *stream = cached_stream(handle, 0);
  if (!stream) return 0;
  output_image *image = image_of(stream_owner(handle));
  if (image && image->position + uint64_t(count) > IMAGE_LIMIT) {
    // A very large or sparse output is left to the file system.
    if (!leave_image(image, stream)) return -1;
    image = nullptr;
  }
  if (image) {
    if (count <= 0) return 0;
    uint64_t end = image->position + uint64_t(count);
    if (!image_reserve(image, end)) return -1;
    // Only [0, size) is ever read; a gap left by a seek past the end reads
    // as zeros, as a hole in the file would (in a mapped image it is one).
    if (image->position > image->size && !image->mapped)
      std::memset(image->data + image->size, 0, size_t(image->position - image->size));
    std::memcpy(image->data + image->position, buffer, size_t(count));
    image->position = end;
    if (end > image->size) image->size = end;
    image->dirty = true;
    return count;
  }
  size_t put = std::fwrite(buffer, 1, size_t(count), stream);
  if (int64_t(put) < count && std::ferror(stream)) {
    kest_set_error(KERR_SYSCALL);
    return -1;
  }
  return int64_t(put);
}

int64_t cache_tell(kest *handle) {
  if (output_image *image = image_of(stream_owner(handle))) return int64_t(image->position);
  FILE *stream = cached_stream(handle, CACHE_NO_OPEN);
  if (!stream) return int64_t(handle->origin + handle->position);
  return ftello(stream);
}

int cache_seek(kest *handle, int64_t position, int whence) {
  FILE *stream = cached_stream(handle, whence == SEEK_SET ? CACHE_NO_SEEK : 0);
  if (!stream) return -1;
  if (output_image *image = image_of(stream_owner(handle))) {
    int64_t target = whence == SEEK_SET ? position : int64_t(image->position) + position;
    if (target < 0) {
      errno = EINVAL;
      return -1;
    }
    image->position = uint64_t(target);
    return 0;
  }
  return fseeko(stream, off_t(position), whence);
}

int cache_close(kest *handle) {
  return _kest_cache_close(handle) ? 1 : 0;
}

int cache_flush(kest *handle) {
  FILE *stream = cached_stream(handle, CACHE_NO_OPEN);
  if (!stream) return 0;
  if (output_image *image = image_of(stream_owner(handle)))
    if (!sync_image(image)) return -1;
  int result = std::fflush(stream);
  if (result < 0) kest_set_error(KERR_SYSCALL);
  return result;
}

int cache_stat(kest *handle, struct stat *status) {
  FILE *stream = cached_stream(handle, CACHE_NO_SEEK_ERROR);
  if (!stream) return -1;
  int result = fstat(fileno(stream), status);
  if (result < 0) kest_set_error(KERR_SYSCALL);
  output_image *image = image_of(stream_owner(handle));
  if (result == 0 && image && (image->mapped || off_t(image->size) > status->st_size))
    status->st_size = off_t(image->size);
  return result;
}

void *cache_map(kest *handle, void *address, size_t length, int protection, int flags,
                int64_t offset) {
  if (handle->file_flags & FILE_IN_MEMORY) KEST_INTERNAL_ERROR();
  FILE *stream = cached_stream(handle, CACHE_NO_SEEK_ERROR);
  if (!stream) return MAP_FAILED;
  if (output_image *image = image_of(stream_owner(handle))) {
    // A mapping shows the file itself: from here on the stream serves.
    if (!leave_image(image, stream)) return MAP_FAILED;
  }
  void *result = mmap(address, length, protection, flags, fileno(stream), off_t(offset));
  if (result == MAP_FAILED) kest_set_error(KERR_SYSCALL);
  return result;
}

} // namespace

const kest_io_vector kest_cache_io = {cache_read,  cache_write, cache_tell, cache_seek,
                                      cache_close, cache_flush, cache_stat, cache_map};

uint32_t _kest_cache_open_count() {
  return open_count;
}

uint8_t *_kest_output_bytes(kest *output, uint64_t end) {
  output_image *image = image_of(output);
  if (!image || end > IMAGE_LIMIT || !image_reserve(image, end)) return nullptr;
  if (end > image->size) {
    if (!image->mapped) std::memset(image->data + image->size, 0, size_t(end - image->size));
    image->size = end;
  }
  image->dirty = true;
  if (image->mapped) populate_image(image->data, end);
  return image->data;
}

namespace {

void drop_pages(const uint8_t *base, uint64_t begin, uint64_t end) {
  if (end > begin) madvise(const_cast<uint8_t *>(base) + begin, size_t(end - begin), MADV_DONTNEED);
}

} // namespace

void _kest_release_input_pages(kest *input, uint64_t keep_begin, uint64_t keep_end) {
  kest *archive = input->containing_archive;
  bool member = archive && !archive->thin_archive && input->member_data;
  kest *owner = member ? archive : input;
  // Only a read-only mapping of the file itself: its pages hold nothing
  // that the file does not, so the next touch brings back the same bytes.
  if (!owner->map_owned || owner->map_size == 0 || owner->direction != DIR_READ ||
      input->direction != DIR_READ)
    return;
  uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  uint64_t origin = member ? input->origin : 0;
  if (origin >= owner->map_size) return;
  uint64_t size = owner->map_size - origin;
  if (member && input->member_size < size) size = input->member_size;
  // Pages that lie wholly inside the member (its neighbours may be in
  // use) and hold no byte of the kept range.
  uint64_t begin = member ? (origin + page - 1) / page * page : 0;
  uint64_t end = member ? (origin + size) / page * page : owner->map_size;
  if (keep_begin >= keep_end || keep_begin >= size) {
    drop_pages(owner->map_base, begin, end);
    return;
  }
  if (keep_end > size) keep_end = size;
  uint64_t kept_from = (origin + keep_begin) / page * page;
  uint64_t kept_to = (origin + keep_end + page - 1) / page * page;
  drop_pages(owner->map_base, begin, kept_from < end ? kept_from : end);
  drop_pages(owner->map_base, kept_to > begin ? kept_to : begin, end);
}

bool _kest_cache_init(kest *handle) {
  if (open_count >= KEST_CACHE_LIMIT && !close_one()) return false;
  handle->io = &kest_cache_io;
  ring_insert(handle);
  open_count++;
  return true;
}

bool _kest_cache_close(kest *handle) {
  if (handle->io != &kest_cache_io || !handle->stream) return true;
  bool synced = true;
  if (output_image *image = image_of(handle)) {
    synced = sync_image(image);
    drop_image(image);
  }
  return delete_from_cache(handle) && synced;
}

bool kest_cache_close_all() {
  bool ok = true;
  while (cache_head) {
    kest *head = cache_head;
    if (!_kest_cache_close(head)) ok = false;
    if (cache_head == head) // not a cached-file handle: take it out anyway
      ring_unlink(head), open_count--;
  }
  return ok;
}

FILE *_kest_cache_lookup(kest *handle, uint32_t flags) {
  if (handle->file_flags & FILE_IN_MEMORY) KEST_INTERNAL_ERROR();
  kest *owner = stream_owner(handle);
  if (owner->stream) {
    if (owner != cache_head) {
      ring_unlink(owner);
      ring_insert(owner);
    }
    return static_cast<FILE *>(owner->stream);
  }
  if (flags & CACHE_NO_OPEN) return nullptr;
  FILE *stream = _kest_open_file(owner);
  if (stream) {
    if (flags & CACHE_NO_SEEK) return stream;
    if (fseeko(stream, off_t(owner->position), SEEK_SET) == 0 || (flags & CACHE_NO_SEEK_ERROR))
      return stream;
    kest_set_error(KERR_SYSCALL);
  }
  kest_get_error_handler()(kest_text("reopening %B: %s\n"), handle,
                           kest_error_message(kest_get_error()));
  return nullptr;
}

FILE *_kest_fopen_cloexec(const char *name, const char *mode) {
  FILE *stream = std::fopen(name, mode);
  if (stream) {
    int fd = fileno(stream);
    int fd_flags = fcntl(fd, F_GETFD, 0);
    if (fd_flags >= 0) fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC);
  }
  return stream;
}

namespace {

// A new output goes to a temporary file that kest_close renames over the
// name; devices and pipes named as output are written themselves.
FILE *create_output_stream(kest *handle) {
  int slot = 0;
  int fd = replacement_open(handle->file_name, 0666, &slot);
  if (fd == REPLACEMENT_DIRECT) return _kest_fopen_cloexec(handle->file_name, "w+");
  if (fd < 0) return nullptr;
  FILE *stream = fdopen(fd, "w+");
  if (!stream) {
    close(fd);
    replacement_abandon(slot);
    return nullptr;
  }
  handle->replacement_slot = slot;
  return stream;
}

} // namespace

FILE *_kest_open_file(kest *handle) {
  handle->cacheable = 1;
  if (open_count >= KEST_CACHE_LIMIT && !close_one()) return nullptr;
  FILE *stream = nullptr;
  switch (handle->direction) {
  case DIR_NONE:
  case DIR_READ:
    stream = _kest_fopen_cloexec(handle->file_name, "r");
    break;
  case DIR_WRITE:
  case DIR_BOTH:
    if (handle->opened_once) {
      // Update mode keeps what was written; recreating the file would lose
      // it, so a failure here is an error.
      const char *name = handle->replacement_slot ? replacement_temporary(handle->replacement_slot)
                                                  : handle->file_name;
      stream = _kest_fopen_cloexec(name, "r+");
    } else {
      stream = create_output_stream(handle);
      if (stream) {
        handle->opened_once = 1;
        start_image(handle, stream);
      }
    }
    break;
  }
  if (!stream) {
    kest_set_error(KERR_SYSCALL);
    return nullptr;
  }
  handle->stream = stream;
  if (!_kest_cache_init(handle)) {
    if (output_image *image = image_of(handle)) drop_image(image);
    std::fclose(stream);
    handle->stream = nullptr;
    return nullptr;
  }
  return stream;
}
