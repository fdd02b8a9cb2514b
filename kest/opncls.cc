// Opening, creating and closing handles.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kest/kest.h"
#include "support/arena.h"
#include "support/replace.h"

namespace {

// Builds handles on one shared constructor and takes them apart again. An open starts from a
// zeroed record with its own arena and section table, then adds target, name, direction and a
// stream, and a failed step deletes the half-built handle. Closing runs in a fixed order: write
// pending contents, close nested archives, let the target release its data, close the stream, set
// execute bits, delete. The name lives on the arena, so whatever needs it must run before the
// delete.
uint32_t next_serial = 0;

constexpr uint32_t SECTION_TABLE_SIZE = 251;

// Keeps the handle's own copy of its name on its arena: callers pass
// temporaries, and the name is printed long after the open.
bool set_file_name(kest *handle, const char *file_name) {
  // A handle may have no name; make_executable checks for that before it touches the file system.
  if (!file_name) {
    handle->file_name = nullptr;
    return true;
  }
  size_t length = std::strlen(file_name) + 1;
  auto copy = static_cast<char *>(kest_alloc(handle, length));
  if (!copy) return false;
  std::memcpy(copy, file_name, length);
  handle->file_name = copy;
  return true;
}

// A new handle bound to the named target, or none (KERR_INVALID_TARGET).
kest *new_handle_for(const char *file_name, const char *target_name) {
  kest *handle = _kest_new_handle();
  if (!handle) return nullptr;
  // A failure of either step deletes the handle, so callers get a handle with both target and name
  // or none at all.
  if (!kest_find_target(target_name, handle) || !set_file_name(handle, file_name)) {
    _kest_delete_handle(handle);
    return nullptr;
  }
  return handle;
}

// Gives execute permission to a finished executable where the file-creation
// mask allows it.  Devices given as output keep their mode.
void make_executable(const char *file_name) {
  struct stat status;
  if (!file_name || stat(file_name, &status) != 0 || !S_ISREG(status.st_mode)) return;
  // POSIX umask can only be read by setting it, so the second call puts the old mask back at once.
  mode_t mask = umask(0);
  umask(mask);
  // With mode 0640 and mask 027, 0111 & ~027 is 0110 and the file becomes 0750. The & 0777 drops
  // set-id and sticky bits.
  chmod(file_name, (status.st_mode & 0777) | (0111 & ~mask));
}

// DIR_BOTH does not qualify, so a file reached through a caller's writable descriptor keeps its
// mode.
bool wants_execute_bits(const kest *handle) {
  return handle->direction == DIR_WRITE && (handle->file_flags & (FILE_EXECUTABLE | FILE_DYNAMIC));
}

// The last step of a close, once the stream is closed: a complete new
// output takes its name (with its execute bits); an incomplete one leaves
// what had that name untouched.
bool finish_close(kest *handle, bool ok) {
  int slot = handle->replacement_slot;
  const char *written = slot ? replacement_temporary(slot) : handle->file_name;
  if (ok && wants_execute_bits(handle)) make_executable(written);
  if (slot && ok && !replacement_commit(slot)) {
    kest_set_error(KERR_SYSCALL);
    ok = false;
  }
  if (slot && !ok) replacement_abandon(slot);
  _kest_delete_handle(handle);
  return ok;
}

// A member of an ordinary archive reads through the archive's stream and
// never closes it.
bool close_stream(kest *handle) {
  kest *archive = handle->containing_archive;
  // A handle that never got a stream, such as a deferred output nobody used, counts as closed
  // successfully. Members of a thin archive do not take this exit and close their own stream.
  if (!handle->io || !handle->stream || (archive && !archive->thin_archive)) return true;
  return handle->io->io_close(handle) != 0;
}

void close_nested_archives(kest *handle) {
  for (kest *archive = handle->nested_archives; archive;) {
    // The link is read before kest_close, which frees the archive that holds it.
    kest *next = archive->next_member;
    kest_close(archive);
    archive = next;
  }
  handle->nested_archives = nullptr;
}

// A caller's stream or descriptor may be anywhere in its file; knowing
// where keeps the seek short-cut of equal positions honest.
uint64_t stream_position(FILE *stream) {
  // ftello answers -1 on a stream that cannot seek, such as a pipe; that becomes position 0.
  off_t where = ftello(stream);
  return where > 0 ? uint64_t(where) : 0;
}

} // namespace

// calloc leaves the fields not set here null or zero, and the openers rely on that. A failure
// releases what was built so far.
kest *_kest_new_handle() {
  auto handle = static_cast<kest *>(std::calloc(1, sizeof(kest)));
  if (!handle) {
    kest_set_error(KERR_NO_MEMORY);
    return nullptr;
  }
  handle->arena = arena_create();
  if (!handle->arena) {
    kest_set_error(KERR_NO_MEMORY);
    std::free(handle);
    return nullptr;
  }
  // The number is spent even if the table below fails, so serials can have gaps.
  handle->serial = next_serial++;
  handle->arch = &kest_unknown_arch;
  handle->direction = DIR_NONE;
  handle->format = FORMAT_UNKNOWN;
  if (!hash_table_init_n(&handle->section_table, _kest_section_entry_new,
                         sizeof(kest_section_entry), SECTION_TABLE_SIZE)) {
    arena_delete(handle->arena);
    std::free(handle);
    return nullptr;
  }
  return handle;
}

// The arena goes after the section table, and the record itself last, since the earlier steps
// still read its fields. A mapping is undone only when the handle owns it.
void _kest_delete_handle(kest *handle) {
  _kest_cache_close(handle);
  if (handle->map_owned) munmap(const_cast<uint8_t *>(handle->map_base), handle->map_size);
  hash_table_free(&handle->section_table);
  arena_delete(handle->arena);
  std::free(handle);
}

// The file is opened by name, so the handle is marked cacheable; the descriptor, stream and custom
// opens do not set that mark.
kest *kest_open_read(const char *file_name, const char *target_name) {
  kest *handle = new_handle_for(file_name, target_name);
  if (!handle) return nullptr;
  handle->direction = DIR_READ;
  if (!_kest_open_file(handle)) {
    kest_set_error(KERR_SYSCALL);
    _kest_delete_handle(handle);
    return nullptr;
  }
  handle->opened_once = 1;
  handle->cacheable = 1;
  return handle;
}

// The descriptor's own access mode picks both the stdio mode and the direction. Until fdopen
// succeeds the descriptor stays with the caller; afterwards it belongs to the stream, and closing
// the stream closes it.
kest *kest_open_read_fd(const char *file_name, const char *target_name, int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1) {
    kest_set_error(KERR_SYSCALL);
    return nullptr;
  }
  const char *mode;
  kest_direction direction;
  switch (flags & O_ACCMODE) {
  case O_RDONLY:
    mode = "r";
    direction = DIR_READ;
    break;
  case O_WRONLY:
    // fdopen refuses "r+" for a write-only descriptor; "w" does not
    // truncate what the descriptor refers to.
    mode = "w";
    // With DIR_BOTH, kest_close still writes the contents.
    direction = DIR_BOTH;
    break;
  case O_RDWR:
    mode = "r+";
    direction = DIR_BOTH;
    break;
  default:
    KEST_INTERNAL_ERROR();
  }
  kest *handle = new_handle_for(file_name, target_name);
  if (!handle) return nullptr;
  FILE *stream = fdopen(fd, mode);
  if (!stream) {
    kest_set_error(KERR_SYSCALL);
    _kest_delete_handle(handle);
    return nullptr;
  }
  handle->stream = stream;
  handle->position = stream_position(stream);
  handle->direction = direction;
  if (!_kest_cache_init(handle)) {
    std::fclose(stream);
    _kest_delete_handle(handle);
    return nullptr;
  }
  handle->opened_once = 1;
  return handle;
}

// The stream comes from the caller, so this function does not close it when set-up fails.
kest *kest_open_read_stream(const char *file_name, const char *target_name, FILE *stream) {
  kest *handle = new_handle_for(file_name, target_name);
  if (!handle) return nullptr;
  handle->stream = stream;
  handle->position = stream_position(stream);
  handle->direction = DIR_READ;
  if (!_kest_cache_init(handle)) {
    _kest_delete_handle(handle);
    return nullptr;
  }
  handle->opened_once = 1;
  return handle;
}

kest *kest_open_read_custom(const char *file_name, const char *target_name,
                            kest_custom_open_fn open_fn, void *open_argument,
                            kest_custom_pread_fn pread_fn, kest_custom_close_fn close_fn,
                            kest_custom_stat_fn stat_fn) {
  kest *handle = new_handle_for(file_name, target_name);
  if (!handle) return nullptr;
  handle->direction = DIR_READ;
  // open_fn receives a handle that already has its name, target and direction.
  void *stream = open_fn(handle, open_argument);
  if (!stream) {
    kest_set_error(KERR_SYSCALL);
    _kest_delete_handle(handle);
    return nullptr;
  }
  handle->stream = _kest_custom_stream(handle, stream, pread_fn, close_fn, stat_fn);
  if (!handle->stream) {
    // No stream record exists yet to close the caller's stream through, so close_fn, which may be
    // null, is called directly.
    if (close_fn) close_fn(handle, stream);
    _kest_delete_handle(handle);
    return nullptr;
  }
  handle->io = &kest_custom_io;
  handle->opened_once = 1;
  return handle;
}

kest *kest_open_read_memory(const char *file_name, const char *target_name, uint8_t *buffer,
                            uint32_t size) {
  kest *handle = new_handle_for(file_name, target_name);
  auto memory = static_cast<kest_memory_buffer *>(std::calloc(1, sizeof(kest_memory_buffer)));
  if (!handle || !memory) {
    if (handle) _kest_delete_handle(handle);
    std::free(memory);
    std::free(buffer);
    kest_set_error(KERR_NO_MEMORY);
    return nullptr;
  }
  memory->buffer = buffer;
  memory->size = size;
  handle->stream = memory;
  handle->io = &kest_memory_io;
  handle->file_flags |= FILE_IN_MEMORY;
  handle->direction = DIR_READ;
  handle->opened_once = 1;
  return handle;
}

kest *kest_open_write(const char *file_name, const char *target_name) {
  kest *handle = new_handle_for(file_name, target_name);
  if (!handle) return nullptr;
  handle->direction = DIR_WRITE;
  if (!_kest_open_file(handle)) {
    kest_set_error(KERR_SYSCALL);
    _kest_delete_handle(handle);
    return nullptr;
  }
  return handle;
}

// A null answer means a bad target or no memory; trouble with the file itself shows only at first
// use.
kest *kest_open_write_deferred(const char *file_name, const char *target_name) {
  kest *handle = new_handle_for(file_name, target_name);
  if (!handle) return nullptr;
  // No stream yet: the cache creates the file on the handle's first use.
  handle->direction = DIR_WRITE;
  handle->io = &kest_cache_io;
  handle->cacheable = 1;
  return handle;
}

kest *kest_create(const char *file_name, const kest *template_handle) {
  // With a template the target look-up is skipped and its target pointer is copied below; without
  // one, the look-up gets a null name.
  kest *handle = template_handle ? _kest_new_handle() : new_handle_for(file_name, nullptr);
  if (!handle) return nullptr;
  if (!set_file_name(handle, file_name)) {
    _kest_delete_handle(handle);
    return nullptr;
  }
  if (template_handle) handle->target = template_handle->target;
  // DIR_NONE is the state kest_make_writable insists on, so a created handle can become an
  // in-memory output.
  handle->direction = DIR_NONE;
  if (!kest_set_format(handle, FORMAT_OBJECT)) {
    _kest_delete_handle(handle);
    return nullptr;
  }
  return handle;
}

bool kest_make_writable(kest *handle) {
  if (handle->direction != DIR_NONE) {
    kest_set_error(KERR_INVALID_OPERATION);
    return false;
  }
  auto memory = static_cast<kest_memory_buffer *>(std::calloc(1, sizeof(kest_memory_buffer)));
  if (!memory) {
    kest_set_error(KERR_NO_MEMORY);
    return false;
  }
  handle->stream = memory;
  handle->io = &kest_memory_io;
  // This flag is what kest_make_readable tests for and what archive members inherit.
  handle->file_flags |= FILE_IN_MEMORY;
  handle->origin = 0;
  handle->position = 0;
  handle->direction = DIR_WRITE;
  return true;
}

// Turns a finished in-memory output into an input: the contents are written to the buffer, the
// writer's state is dropped, and the same stream is then recognised afresh as an object.
bool kest_make_readable(kest *handle) {
  if (handle->direction != DIR_WRITE || !(handle->file_flags & FILE_IN_MEMORY)) {
    kest_set_error(KERR_INVALID_OPERATION);
    return false;
  }
  // The writer is chosen by format, so this must run before format is reset below.
  if (!handle->target->write_contents[handle->format](handle)) return false;
  if (!handle->target->close_and_release(handle)) return false;
  handle->arch = &kest_unknown_arch;
  handle->position = 0;
  handle->format = FORMAT_UNKNOWN;
  handle->containing_archive = nullptr;
  handle->origin = 0;
  handle->opened_once = 0;
  handle->output_begun = 0;
  handle->cacheable = 0;
  handle->mtime_known = 0;
  handle->target_defaulted = 1;
  handle->user_data = nullptr;
  // Plain assignment, so flags of the written object such as FILE_EXECUTABLE do not survive into
  // the read.
  handle->file_flags = FILE_IN_MEMORY;
  handle->direction = DIR_READ;
  kest_clear_section_list(handle);
  handle->output_symbols = nullptr;
  handle->symbol_count = 0;
  handle->format_data = nullptr;
  return kest_check_format(handle, FORMAT_OBJECT);
}

// The member starts without a name and takes target, io and stream sharing from its archive.
kest *kest_new_member_handle(kest *archive) {
  kest *member = _kest_new_handle();
  if (!member) return nullptr;
  member->target = archive->target;
  member->io = archive->io;
  // Members of an in-memory archive or of one read through caller-supplied
  // functions share its stream record; a disk archive's members reach its
  // stream through the cache.
  if (archive->io != &kest_cache_io) member->stream = archive->stream;
  member->containing_archive = archive;
  member->direction = DIR_READ;
  member->target_defaulted = archive->target_defaulted;
  if (archive->file_flags & FILE_IN_MEMORY) member->file_flags |= FILE_IN_MEMORY;
  return member;
}

bool kest_close(kest *handle) {
  if (handle->direction == DIR_WRITE || handle->direction == DIR_BOTH) {
    if (!handle->target->write_contents[handle->format](handle)) return false;
  }
  close_nested_archives(handle);
  if (!handle->target->close_and_release(handle)) return false;
  return finish_close(handle, close_stream(handle));
}

bool kest_close_all_done(kest *handle) {
  close_nested_archives(handle);
  handle->target->close_and_release(handle);
  return finish_close(handle, close_stream(handle));
}
