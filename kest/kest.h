// The object-file layer's public interface: file handles (kest), target
// vectors (kest_target), architecture records, the error state with its
// replaceable handler, sections and symbols with their flags, the standard
// pseudo-sections, positioned byte I/O with the open-file cache, and format
// recognition.
//
// Every format is reached only through its target vector; a kest_* call on a
// handle dispatches to the slot of the handle's target.  Everything that
// belongs to an open file lives on the handle's arena and dies with it.
#ifndef KEST_KEST_H
#define KEST_KEST_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/stat.h>

#include "kest/hash.h"

struct block_arena;
struct link_context;
struct link_hash_table;
struct link_hash_entry;
struct link_order;
struct reloc_howto;
struct kest_reloc_entry;

struct kest;
struct kest_target;
struct kest_section;
struct kest_symbol;
struct arch_record;

// ---------------------------------------------------------------------------
// Error state.

enum kest_error : uint32_t {
  KERR_NONE = 0,
  KERR_SYSCALL = 1,
  KERR_INVALID_TARGET = 2,
  KERR_WRONG_FORMAT = 3,
  KERR_WRONG_MEMBER_FORMAT = 4,
  KERR_INVALID_OPERATION = 5,
  KERR_NO_MEMORY = 6,
  KERR_NO_SYMBOLS = 7,
  KERR_NO_ARCHIVE_INDEX = 8,
  KERR_NO_MORE_MEMBERS = 9,
  KERR_MALFORMED_ARCHIVE = 10,
  KERR_NOT_RECOGNIZED = 11,
  KERR_AMBIGUOUS = 12,
  KERR_NO_CONTENTS = 13,
  KERR_NONREPRESENTABLE = 14,
  KERR_NO_DEBUG_SECTION = 15,
  KERR_BAD_VALUE = 16,
  KERR_TRUNCATED = 17,
  KERR_TOO_BIG = 18,
  KERR_UNKNOWN_TYPE = 19,
  KERR_ON_INPUT = 20,
  KERR_INVALID_CODE = 21,
};

kest_error kest_get_error();
void kest_set_error(kest_error code);
// Records that reading `input` failed with `inner` (an inner code of
// KERR_ON_INPUT or above is an internal error).
void kest_set_input_error(kest *input, kest_error inner);
// The message of a code.  For KERR_ON_INPUT the text is built in a
// process-wide buffer that the next call for KERR_ON_INPUT replaces.
const char *kest_error_message(kest_error code);
// "prefix: message\n" (or "message\n") on standard error.
void kest_print_error(const char *prefix);

// The error handler is printf-like with two extra conversions that must come
// before all others: "%B" takes a kest handle, "%A" a kest_section.
using kest_error_handler_fn = void (*)(const char *format, ...);
kest_error_handler_fn kest_set_error_handler(kest_error_handler_fn handler);
kest_error_handler_fn kest_get_error_handler();
void kest_set_program_name(const char *name);
// The handler installed at start-up.
void kest_default_error_handler(const char *format, ...);

// Reports a failed assertion through the handler and carries on.
void _kest_report_assertion(const char *source, int line);
// Reports an internal error through the handler and ends the process with
// status 1 through the exit hooks (so an unfinished output is removed).
[[noreturn]] void _kest_report_internal_error(const char *source, int line, const char *function);

#define KEST_ASSERT(cond)                                                                          \
  do {                                                                                             \
    if (!(cond)) _kest_report_assertion(__FILE__, __LINE__);                                       \
  } while (0)
#define KEST_INTERNAL_ERROR() _kest_report_internal_error(__FILE__, __LINE__, __func__)

// ---------------------------------------------------------------------------
// Work done ahead of its turn on a worker thread (the parallel final link).
// Such work may only write bytes of its own.  Whatever others could see (a
// report, a shared table entry, a changed symbol) ends it instead: it is
// abandoned and done again, in its turn, on the main thread.  Dynamic
// relocation records are kept aside and appended in turn.  The error code
// and the error handler are per thread for this: while work is ahead, the
// handler prints nothing and abandons the work.
struct kest_ahead_record {
  kest_section *section;
  uint32_t offset;
  uint32_t info;
};
struct kest_ahead {
  bool abandoned;
  bool affects_later; // what ended it may change work after it as well
  kest_ahead_record *records;
  uint32_t record_count;
  uint32_t record_capacity;
};
void kest_ahead_begin(kest_ahead *work);
void kest_ahead_end();
// The work the calling thread is doing ahead, or null.
kest_ahead *kest_working_ahead();
// Abandons the current work ahead; false, for `return kest_give_up()`.
bool kest_give_up(bool affects_later = false);
// Keeps a dynamic relocation record for later; false when out of memory
// (the work is abandoned).
bool kest_ahead_keep(kest_section *section, uint32_t offset, uint32_t info);

// ---------------------------------------------------------------------------
// Architectures.

enum kest_arch : uint32_t {
  ARCH_UNKNOWN = 0,
  ARCH_I386 = 9,
};

// Machine numbers of the i386 family.
enum : uint32_t {
  MACH_I386_I386 = 1,
  MACH_I386_I8086 = 2,
  MACH_I386_INTEL_SYNTAX = 3,
  MACH_X86_64 = 0x40,
  MACH_X86_64_INTEL_SYNTAX = 0x41,
};

struct arch_record {
  uint32_t word_bits;
  uint32_t address_bits;
  uint32_t byte_bits;
  kest_arch arch;
  uint32_t machine;
  const char *arch_name;
  const char *printable_name;
  uint32_t section_align_power;
  bool is_default;
  const arch_record *(*compatible)(const arch_record *a, const arch_record *b);
  bool (*scan)(const arch_record *record, const char *name);
  const arch_record *next;
};

extern const arch_record kest_unknown_arch;

const arch_record *kest_arch_lookup(const char *name);
const arch_record *kest_arch_by_machine(kest_arch arch, uint32_t machine);
const char *kest_arch_printable(kest_arch arch, uint32_t machine);
uint32_t kest_octets_per_byte(const kest *handle);
const arch_record *kest_arch_compatible(const kest *a, const kest *b, bool accept_unknown);
// Heap array of printable names ended by none; the caller frees it.
const char **kest_arch_list();

// ---------------------------------------------------------------------------
// Positioned I/O operations of a handle.

struct kest_io_vector {
  int64_t (*io_read)(kest *handle, void *buffer, int64_t count);
  int64_t (*io_write)(kest *handle, const void *buffer, int64_t count);
  int64_t (*io_tell)(kest *handle);
  int (*io_seek)(kest *handle, int64_t position, int whence);
  int (*io_close)(kest *handle);
  int (*io_flush)(kest *handle);
  int (*io_stat)(kest *handle, struct stat *status);
  void *(*io_map)(kest *handle, void *address, size_t length, int protection, int flags,
                  int64_t offset);
};

// ---------------------------------------------------------------------------
// The file handle.

enum kest_format : uint32_t {
  FORMAT_UNKNOWN = 0,
  FORMAT_OBJECT = 1,
  FORMAT_ARCHIVE = 2,
  FORMAT_CORE = 3,
  FORMAT_KINDS = 4,
};

enum kest_direction : uint32_t {
  DIR_NONE = 0,
  DIR_READ = 1,
  DIR_WRITE = 2,
  DIR_BOTH = 3,
};

enum : uint32_t {
  FILE_HAS_RELOCS = 0x0001,
  FILE_EXECUTABLE = 0x0002,
  FILE_HAS_LINE_NUMBERS = 0x0004,
  FILE_HAS_DEBUG = 0x0008,
  FILE_HAS_SYMBOLS = 0x0010,
  FILE_HAS_LOCALS = 0x0020,
  FILE_DYNAMIC = 0x0040,
  FILE_WRITE_PROTECTED_TEXT = 0x0080,
  FILE_DEMAND_PAGED = 0x0100,
  FILE_RELAXABLE = 0x0200,
  FILE_TRADITIONAL_FORMAT = 0x0400,
  FILE_IN_MEMORY = 0x0800,
  FILE_HAS_LOAD_PAGE = 0x1000,
  FILE_LINKER_CREATED = 0x2000,
  FILE_DETERMINISTIC = 0x4000,
};

struct kest {
  uint32_t serial;
  const char *file_name;
  const kest_target *target;
  void *stream;
  const kest_io_vector *io;
  kest *lru_newer;
  kest *lru_older;
  uint64_t position; // relative to the start of this file or member
  int32_t mtime;
  kest_format format;
  kest_direction direction;
  uint32_t file_flags;
  uint64_t origin;       // a member's data offset inside its containing file
  uint64_t proxy_origin; // a thin-archive member's header offset
  kest_hash_table section_table;
  kest_section *sections;
  kest_section *last_section;
  uint32_t section_count;
  uint32_t entry_address;
  uint32_t symbol_count;
  kest_symbol **output_symbols;
  uint32_t dynamic_symbol_count;
  const arch_record *arch;
  void *member_data; // archive-member header data, owned by the archive code
  // Size of the member's data, valid while member_data is set; reads and
  // views of a member never pass it.
  uint64_t member_size;
  kest *containing_archive;
  kest *next_member;
  kest *first_member;
  kest *nested_archives;
  kest *next_input;
  int32_t archive_pass;
  void *format_data; // per-format private data (ELF: kest/elf.h)
  void *user_data;   // the front end's
  block_arena *arena;
  // Whole-file mapping used by kest_view; for a member, its archive's.
  const uint8_t *map_base;
  uint64_t map_size;
  // A new output is written under a temporary name (support/replace.h) and
  // takes its own name when closed; 0 when the file is written in place.
  int replacement_slot;
  unsigned cacheable : 1;
  unsigned target_defaulted : 1;
  unsigned opened_once : 1;
  unsigned mtime_known : 1;
  unsigned no_export : 1;
  unsigned output_begun : 1;
  unsigned has_index : 1;
  unsigned thin_archive : 1;
  unsigned map_owned : 1;    // map_base is this handle's own mapping
  unsigned just_symbols : 1; // a --just-symbols input: none of its sections is output
  // What kest_recognize_ahead made of the file, kept aside until the
  // handle is checked as an object.
  struct kest_ahead_result *recognized_ahead;
};

// Opening, creating and closing.
kest *kest_open_read(const char *file_name, const char *target_name);
kest *kest_open_read_fd(const char *file_name, const char *target_name, int fd);
kest *kest_open_read_stream(const char *file_name, const char *target_name, FILE *stream);
using kest_custom_open_fn = void *(*)(kest *handle, void *argument);
using kest_custom_pread_fn = int64_t (*)(kest *handle, void *stream, void *buffer, int64_t count,
                                         int64_t position);
using kest_custom_close_fn = int (*)(kest *handle, void *stream);
using kest_custom_stat_fn = int (*)(kest *handle, void *stream, struct stat *status);
kest *kest_open_read_custom(const char *file_name, const char *target_name,
                            kest_custom_open_fn open_fn, void *open_argument,
                            kest_custom_pread_fn pread_fn, kest_custom_close_fn close_fn,
                            kest_custom_stat_fn stat_fn);
// Reads the `size` bytes of the heap block `buffer`, which the handle owns
// from now on (freed at close, or at once when no handle results).
kest *kest_open_read_memory(const char *file_name, const char *target_name, uint8_t *buffer,
                            uint32_t size);
kest *kest_open_write(const char *file_name, const char *target_name);
// Like kest_open_write, but the file is created (replacing what was there)
// only when the handle is first read, written or positioned.
kest *kest_open_write_deferred(const char *file_name, const char *target_name);
kest *kest_create(const char *file_name, const kest *template_handle);
bool kest_make_writable(kest *handle);
bool kest_make_readable(kest *handle);
kest *kest_new_member_handle(kest *archive);
bool kest_close(kest *handle);
bool kest_close_all_done(kest *handle);

// Arena allocation on a handle; failure sets KERR_NO_MEMORY.
void *kest_alloc(kest *handle, uint64_t size);
void *kest_zalloc(kest *handle, uint64_t size);
void *kest_alloc2(kest *handle, uint64_t count, uint64_t size);
void *kest_zalloc2(kest *handle, uint64_t count, uint64_t size);
void kest_release(kest *handle, void *block);
// Heap allocation that sets KERR_NO_MEMORY on failure.
void *kest_heap_alloc(uint64_t size);
void *kest_heap_zalloc(uint64_t size);
void *kest_heap_alloc2(uint64_t count, uint64_t size);
void *kest_heap_zalloc2(uint64_t count, uint64_t size);
void *kest_heap_realloc(void *block, uint64_t size);
void *kest_heap_realloc_or_free(void *block, uint64_t size);

// A heap copy of the demangled form of `name`, or none.
char *kest_demangle(const kest *handle, const char *name, int options);

// ---------------------------------------------------------------------------
// Byte I/O (positions relative to the handle; a member reads only its own
// bytes).

int64_t kest_read(void *buffer, int64_t size, kest *handle);
int64_t kest_write(const void *buffer, int64_t size, kest *handle);
int kest_seek(kest *handle, int64_t position, int whence);
int64_t kest_tell(kest *handle);
int kest_flush(kest *handle);
int kest_stat(kest *handle, struct stat *status);
int32_t kest_mtime(kest *handle);
int64_t kest_size(kest *handle);
void *kest_map(kest *handle, void *address, size_t length, int protection, int flags,
               int64_t offset);
// Bytes of this file (or member): the member's own size for a member, the
// file's size otherwise; -1 when unknown (KERR_SYSCALL).
int64_t kest_file_size(kest *handle);
// Read-only view of bytes [offset, offset + length) of the handle's file or
// member.  The range is checked against the file with 64-bit arithmetic; a
// range that leaves the file answers none with KERR_TRUNCATED.  Disk files
// are mapped whole on first use; a member's view is a slice of its
// archive's mapping.  The bytes stay valid until the handle is closed.
const uint8_t *kest_view(kest *handle, uint64_t offset, uint64_t length);

extern const kest_io_vector kest_cache_io;
extern const kest_io_vector kest_memory_io;
extern const kest_io_vector kest_custom_io;

// The stream record of an in-memory handle.
struct kest_memory_buffer {
  uint32_t size; // bytes of valid contents
  uint8_t *buffer;
};

// The open-file cache.
enum : uint32_t {
  CACHE_NO_OPEN = 1,
  CACHE_NO_SEEK = 2,
  CACHE_NO_SEEK_ERROR = 4,
};
constexpr uint32_t KEST_CACHE_LIMIT = 10;

bool _kest_cache_init(kest *handle);
bool _kest_cache_close(kest *handle);
bool kest_cache_close_all();
FILE *_kest_cache_lookup(kest *handle, uint32_t flags);
FILE *_kest_open_file(kest *handle);
FILE *_kest_fopen_cloexec(const char *name, const char *mode);
uint32_t _kest_cache_open_count();
// The bytes [0, end) of an output assembled in an image (kest/cache),
// written in place: the image is made at least `end` bytes long (new bytes
// read as zeros) and its first byte returned, or null when the output has
// no image or it cannot be grown.  Valid until the next write to the handle.
uint8_t *_kest_output_bytes(kest *output, uint64_t end);
// Gives back the memory of the pages of `input`'s file mapping (for an
// archive member, the pages wholly inside it) once the link is done with
// its contents, but for those holding [keep_begin, keep_end) of the input
// (none when empty): a big link's inputs then stop adding up in its
// resident size.  A later read maps the same bytes again from the file, so
// it is only slower.
void _kest_release_input_pages(kest *input, uint64_t keep_begin, uint64_t keep_end);

// ---------------------------------------------------------------------------
// Sections.

enum : uint32_t {
  SF_ALLOC = 0x1,
  SF_LOAD = 0x2,
  SF_RELOC = 0x4,
  SF_READONLY = 0x8,
  SF_CODE = 0x10,
  SF_DATA = 0x20,
  SF_ROM = 0x40,
  SF_CONSTRUCTOR = 0x80,
  SF_CONTENTS = 0x100,
  SF_NEVER_LOAD = 0x200,
  SF_TLS = 0x400,
  SF_GOT_REF = 0x800,
  SF_COMMON = 0x1000,
  SF_DEBUG = 0x2000,
  SF_IN_MEMORY = 0x4000,
  SF_EXCLUDE = 0x8000,
  SF_SORT_ENTRIES = 0x10000,
  SF_LINK_ONCE = 0x20000,
  SF_DUP_MASK = 0xc0000,
  SF_DUP_DISCARD = 0,
  SF_DUP_ONE_ONLY = 0x40000,
  SF_DUP_SAME_SIZE = 0x80000,
  SF_DUP_SAME_CONTENTS = 0xc0000,
  SF_LINKER_CREATED = 0x100000,
  SF_KEEP = 0x200000,
  SF_SMALL_DATA = 0x400000,
  SF_MERGE = 0x800000,
  SF_STRINGS = 0x1000000,
  SF_GROUP = 0x2000000,
  SF_COFF_SHARED_LIBRARY = 0x4000000,
  SF_COFF_SHARED = 0x8000000,
};

// Flag sets that targets can represent.
constexpr uint32_t SF_ELF_SET = SF_ALLOC | SF_LOAD | SF_RELOC | SF_READONLY | SF_CODE | SF_DATA |
                                SF_CONTENTS | SF_DEBUG | SF_EXCLUDE | SF_SORT_ENTRIES |
                                SF_SMALL_DATA | SF_MERGE | SF_STRINGS | SF_GROUP;
constexpr uint32_t SF_HEX_SET =
    SF_ALLOC | SF_LOAD | SF_RELOC | SF_CODE | SF_DATA | SF_ROM | SF_CONTENTS;
constexpr uint32_t SF_RAW_SET =
    SF_ALLOC | SF_LOAD | SF_READONLY | SF_CODE | SF_DATA | SF_ROM | SF_CONTENTS;
constexpr uint32_t SF_IHEX_SET = SF_ALLOC | SF_LOAD | SF_CONTENTS;

// What a section's section_info holds.
enum : uint32_t {
  SEC_INFO_NONE = 0,
  SEC_INFO_STABS = 1,
  SEC_INFO_MERGE = 2,
  SEC_INFO_EH_FRAME = 3,
  SEC_INFO_JUST_SYMBOLS = 4,
};

// One of these lives in every input section's name-table entry, so the
// fields are grouped by width to leave no padding: a large link holds
// hundreds of thousands of them.
struct kest_section {
  const char *name;
  int32_t id;
  int32_t index;
  kest_section *next;
  kest_section *prev;
  uint32_t flags;
  unsigned user_set_address : 1;
  unsigned linker_mark : 1;
  unsigned linker_has_input : 1;
  unsigned gc_mark : 1;
  unsigned segment_mark : 1;
  unsigned info_kind : 3;
  unsigned rela_relocs : 1;
  unsigned has_tls_reloc : 1;
  unsigned has_tls_get_addr_call : 1;
  unsigned has_gp_reloc : 1;
  unsigned needs_relax_finalize : 1;
  unsigned relocs_done : 1;
  uint32_t address;
  uint32_t load_address;
  uint32_t size;
  uint32_t raw_size; // size before relaxation or merging; 0 when equal to size
  uint32_t output_offset;
  uint32_t align_power;
  uint32_t reloc_count;
  uint32_t entry_size;
  int32_t target_index;
  kest_section *output_section;
  kest_reloc_entry *relocs;
  kest_reloc_entry **out_relocs;
  int64_t file_pos;
  int64_t reloc_file_pos;
  void *user_pointer;
  uint8_t *contents;
  kest_section *kept_section;
  void *section_info; // what info_kind says
  void *format_data;  // per-format section data (ELF: kest/elf.h)
  kest *owner;
  kest_symbol *symbol;
  kest_symbol **symbol_slot;
  // Output sections: first and last link_order; during input mapping the
  // chain of input sections.
  union {
    link_order *link_order_head;
    kest_section *map_section_head;
  } map_head;
  union {
    link_order *link_order_tail;
    kest_section *map_section_tail;
  } map_tail;
};
static_assert(sizeof(void *) != 8 || sizeof(kest_section) <= 200,
              "kest_section grew: keep its fields packed");

// The entry of a handle's section name table: the section lives inside it.
struct kest_section_entry {
  kest_hash_entry root;
  kest_section section;
  // In the first entry of a name: the last entry of that name, so that a
  // file with thousands of sections of one name (".group") appends each in
  // constant time.  None while the name has one section.
  kest_hash_entry *run_tail;
};

// The four standard sections, shared by all handles.
extern kest_section kest_com_section;
extern kest_section kest_und_section;
extern kest_section kest_abs_section;
extern kest_section kest_ind_section;
constexpr const char *KEST_COM_SECTION_NAME = "*COM*";
constexpr const char *KEST_UND_SECTION_NAME = "*UND*";
constexpr const char *KEST_ABS_SECTION_NAME = "*ABS*";
constexpr const char *KEST_IND_SECTION_NAME = "*IND*";

inline bool kest_is_com_section(const kest_section *s) {
  return s && (s->flags & SF_COMMON);
}
inline bool kest_is_und_section(const kest_section *s) {
  return s == &kest_und_section;
}
inline bool kest_is_abs_section(const kest_section *s) {
  return s == &kest_abs_section;
}
inline bool kest_is_ind_section(const kest_section *s) {
  return s == &kest_ind_section;
}
bool kest_is_standard_section(const kest_section *s);

using kest_section_predicate = bool (*)(kest *handle, kest_section *section, void *data);
using kest_section_function = void (*)(kest *handle, kest_section *section, void *data);

kest_section *kest_section_by_name(kest *handle, const char *name);
kest_section *kest_section_by_name_if(kest *handle, const char *name,
                                      kest_section_predicate predicate, void *data);
kest_section *kest_find_section_if(kest *handle, kest_section_predicate predicate, void *data);
void kest_for_each_section(kest *handle, kest_section_function function, void *data);
kest_section *kest_make_section(kest *handle, const char *name);
kest_section *kest_make_section_with_flags(kest *handle, const char *name, uint32_t flags);
kest_section *kest_make_section_anyway(kest *handle, const char *name);
kest_section *kest_make_section_anyway_with_flags(kest *handle, const char *name, uint32_t flags);
kest_section *kest_make_section_old_way(kest *handle, const char *name);
// A heap string "template.N", N the first free number from *counter (from 1
// without a counter); *counter receives N + 1.
char *kest_unique_section_name(kest *handle, const char *name_template, int32_t *counter);
bool kest_set_section_flags(kest *handle, kest_section *section, uint32_t flags);
bool kest_set_section_size(kest *handle, kest_section *section, uint32_t size);
void kest_clear_section_list(kest *handle);
// Gives the handle's sections, in list order, the next section numbers:
// sections made ahead of their turn are numbered when their turn comes.
void _kest_number_sections(kest *handle);

bool kest_get_section_contents(kest *handle, kest_section *section, void *buffer, uint64_t offset,
                               uint64_t count);
// On success *buffer is a heap block (or none for an empty section).
bool kest_malloc_and_get_section(kest *handle, kest_section *section, uint8_t **buffer);
bool kest_set_section_contents(kest *handle, kest_section *section, const void *data,
                               uint64_t offset, uint64_t count);

// ---------------------------------------------------------------------------
// Symbols.

enum : uint32_t {
  SYM_LOCAL = 0x000001,
  SYM_GLOBAL = 0x000002,
  SYM_DEBUGGING = 0x000004,
  SYM_FUNCTION = 0x000008,
  SYM_KEEP = 0x000020,
  SYM_KEEP_GLOBAL = 0x000040,
  SYM_WEAK = 0x000080,
  SYM_SECTION = 0x000100,
  SYM_OLD_COMMON = 0x000200,
  SYM_NOT_AT_END = 0x000400,
  SYM_CONSTRUCTOR = 0x000800,
  SYM_WARNING = 0x001000,
  SYM_INDIRECT = 0x002000,
  SYM_FILE = 0x004000,
  SYM_DYNAMIC = 0x008000,
  SYM_OBJECT = 0x010000,
  SYM_DEBUGGING_RELOC = 0x020000,
  SYM_THREAD_LOCAL = 0x040000,
  SYM_RELC = 0x080000,
  SYM_SRELC = 0x100000,
  SYM_SYNTHETIC = 0x200000,
  SYM_INDIRECT_FUNCTION = 0x400000,
  SYM_UNIQUE = 0x800000,
};

struct kest_symbol {
  kest *owner;
  const char *name;
  uint32_t value;
  uint32_t flags;
  kest_section *section;
  union {
    void *pointer;
    uintptr_t integer;
  } user_data;
};

struct kest_symbol_info_record {
  char type; // the class letter
  uint32_t value;
  const char *name;
};

bool kest_set_symbol_table(kest *handle, kest_symbol **symbols, uint32_t count);
// The file's canonical symbol table (null-terminated), read on first use and
// kept with the handle; `symbol_count` holds its length. None on failure,
// with the error code set.
kest_symbol **kest_cached_symbol_table(kest *file);
char kest_symbol_class(const kest_symbol *symbol);
bool kest_is_undefined_class(char letter);
void kest_symbol_info(const kest_symbol *symbol, kest_symbol_info_record *info);
bool kest_is_local_label_name(kest *handle, const kest_symbol *symbol);

// ---------------------------------------------------------------------------
// Byte order.

uint64_t kest_getb64(const void *p);
uint64_t kest_getl64(const void *p);
int64_t kest_getb_signed_64(const void *p);
int64_t kest_getl_signed_64(const void *p);
void kest_putb64(uint64_t value, void *p);
void kest_putl64(uint64_t value, void *p);
uint64_t kest_getb32(const void *p);
uint64_t kest_getl32(const void *p);
int64_t kest_getb_signed_32(const void *p);
int64_t kest_getl_signed_32(const void *p);
void kest_putb32(uint64_t value, void *p);
void kest_putl32(uint64_t value, void *p);
uint64_t kest_getb16(const void *p);
uint64_t kest_getl16(const void *p);
int64_t kest_getb_signed_16(const void *p);
int64_t kest_getl_signed_16(const void *p);
void kest_putb16(uint64_t value, void *p);
void kest_putl16(uint64_t value, void *p);
uint64_t kest_get_bits(const void *p, uint32_t bits, bool big_endian);
void kest_put_bits(uint64_t value, void *p, uint32_t bits, bool big_endian);
// Read a LEB128 number from [p, end); *length receives the number of bytes
// consumed, which stops at `end` for an unterminated number.
uint64_t kest_read_uleb128(const uint8_t *p, const uint8_t *end, uint32_t *length);
int64_t kest_read_sleb128(const uint8_t *p, const uint8_t *end, uint32_t *length);
uint32_t kest_log2(uint64_t value);
bool kest_verify_byte_order_match(kest *input, kest *output);

// ---------------------------------------------------------------------------
// Internal helpers shared by the object layer's own units.

// Entry constructor of a handle's section name table.
kest_hash_entry *_kest_section_entry_new(kest_hash_entry *block, kest_hash_table *table,
                                         const char *key);
// The stream record of a handle read through caller-supplied functions.
void *_kest_custom_stream(kest *handle, void *stream, kest_custom_pread_fn pread_fn,
                          kest_custom_close_fn close_fn, kest_custom_stat_fn stat_fn);
// A new handle with no file: the error code is set when none is answered.
kest *_kest_new_handle();
void _kest_delete_handle(kest *handle);
// For recognisers: reads `count` bytes at the current position; a short
// read is a plain mismatch (KERR_WRONG_FORMAT), a system error stays one.
bool _kest_recognize_read(kest *handle, void *buffer, int64_t count);

// ---------------------------------------------------------------------------
// The target vector.

enum kest_family : uint32_t {
  FAMILY_UNKNOWN = 0,
  FAMILY_COFF = 2,
  FAMILY_ECOFF = 3,
  FAMILY_XCOFF = 4,
  FAMILY_ELF = 5,
  FAMILY_TEKHEX = 9,
  FAMILY_SREC = 10,
  FAMILY_VERILOG = 11,
  FAMILY_IHEX = 12,
};

enum kest_byte_order : uint32_t {
  ORDER_BIG = 0,
  ORDER_LITTLE = 1,
  ORDER_UNKNOWN = 2,
};

using kest_get_fn = uint64_t (*)(const void *p);
using kest_get_signed_fn = int64_t (*)(const void *p);
using kest_put_fn = void (*)(uint64_t value, void *p);

struct kest_target {
  const char *name;
  kest_family family;
  kest_byte_order data_byte_order;
  kest_byte_order header_byte_order;
  uint32_t allowed_file_flags;
  uint32_t allowed_section_flags;
  char symbol_prefix;
  char archive_name_pad;
  uint16_t archive_name_max;

  // Section data in the data byte order.
  kest_get_fn get64;
  kest_get_signed_fn get_signed64;
  kest_put_fn put64;
  kest_get_fn get32;
  kest_get_signed_fn get_signed32;
  kest_put_fn put32;
  kest_get_fn get16;
  kest_get_signed_fn get_signed16;
  kest_put_fn put16;
  // Header fields in the header byte order.
  kest_get_fn header_get64;
  kest_get_signed_fn header_get_signed64;
  kest_put_fn header_put64;
  kest_get_fn header_get32;
  kest_get_signed_fn header_get_signed32;
  kest_put_fn header_put32;
  kest_get_fn header_get16;
  kest_get_signed_fn header_get_signed16;
  kest_put_fn header_put16;

  // Indexed by kest_format.  A recogniser examines the file at position 0;
  // on success it fills in the handle's private data and answers the target
  // that matched, otherwise none with an error code set.
  const kest_target *(*recognize[FORMAT_KINDS])(kest *handle);
  bool (*set_format[FORMAT_KINDS])(kest *handle);
  bool (*write_contents[FORMAT_KINDS])(kest *handle);

  bool (*close_and_release)(kest *handle);
  bool (*release_cached_info)(kest *handle);
  bool (*new_section_hook)(kest *handle, kest_section *section);
  bool (*read_section_contents)(kest *handle, kest_section *section, void *buffer, uint64_t offset,
                                uint64_t count);
  bool (*read_section_window)(kest *handle, kest_section *section, void *window, uint64_t offset,
                              uint64_t count);

  bool (*copy_file_private)(kest *input, kest *output);
  bool (*merge_file_private)(kest *input, kest *output);
  bool (*init_section_private)(kest *input, kest_section *input_section, kest *output,
                               kest_section *output_section, link_context *context);
  bool (*copy_section_private)(kest *input, kest_section *input_section, kest *output,
                               kest_section *output_section);
  bool (*copy_symbol_private)(kest *input, kest_symbol *input_symbol, kest *output,
                              kest_symbol *output_symbol);
  bool (*copy_header_private)(kest *input, kest *output);
  bool (*set_private_flags)(kest *handle, uint32_t flags);
  bool (*print_private)(kest *handle, FILE *stream);

  const char *(*core_failing_command)(kest *handle);
  int (*core_failing_signal)(kest *handle);
  bool (*core_matches_executable)(kest *core, kest *executable);
  int (*core_pid)(kest *handle);

  bool (*read_archive_index)(kest *archive);
  bool (*read_long_names)(kest *archive);
  bool (*build_long_names)(kest *archive, char **table, uint32_t *table_size, const char **name);
  void (*truncate_member_name)(kest *archive, const char *path, char *header);
  bool (*write_archive_index)(kest *archive, uint32_t names_length, void *map, uint32_t count,
                              int32_t string_index);
  void *(*read_member_header)(kest *archive);
  bool (*write_member_header)(kest *archive, kest *member);
  kest *(*open_next_member)(kest *archive, kest *previous);
  kest *(*member_at_index)(kest *archive, uint32_t index);
  int (*stat_member)(kest *member, struct stat *status);
  bool (*update_index_timestamp)(kest *archive);

  // Sizes and counts answer -1 on failure.
  int64_t (*symtab_size_bound)(kest *handle);
  int64_t (*read_symbols)(kest *handle, kest_symbol **table);
  kest_symbol *(*new_symbol)(kest *handle);
  void (*print_symbol)(kest *handle, FILE *stream, kest_symbol *symbol, int how);
  void (*symbol_info)(kest *handle, kest_symbol *symbol, kest_symbol_info_record *info);
  bool (*is_local_label)(kest *handle, const char *name);
  bool (*is_special_symbol)(kest *handle, kest_symbol *symbol);
  void *(*line_numbers)(kest *handle, kest_symbol *symbol);
  bool (*find_nearest_line)(kest *handle, kest_section *section, kest_symbol **symbols,
                            uint32_t offset, const char **file, const char **function,
                            uint32_t *line);
  bool (*find_line)(kest *handle, kest_symbol **symbols, kest_symbol *symbol, const char **file,
                    uint32_t *line);
  bool (*find_inliner_info)(kest *handle, const char **file, const char **function, uint32_t *line);
  kest_symbol *(*make_debug_symbol)(kest *handle, void *data, uint32_t size);
  int64_t (*read_mini_symbols)(kest *handle, bool dynamic, void **symbols, uint32_t *element_size);
  kest_symbol *(*mini_symbol_to_symbol)(kest *handle, bool dynamic, const void *mini_symbol,
                                        kest_symbol *symbol);

  int64_t (*reloc_size_bound)(kest *handle, kest_section *section);
  int64_t (*read_relocs)(kest *handle, kest_section *section, kest_reloc_entry **relocs,
                         kest_symbol **symbols);
  const reloc_howto *(*howto_by_code)(kest *handle, uint32_t code);
  const reloc_howto *(*howto_by_name)(kest *handle, const char *name);

  bool (*set_arch_mach)(kest *handle, kest_arch arch, uint32_t machine);
  bool (*write_section_contents)(kest *handle, kest_section *section, const void *data,
                                 uint64_t offset, uint64_t count);

  int (*header_size)(kest *handle, link_context *context);
  uint8_t *(*relocated_section_contents)(kest *handle, link_context *context, link_order *order,
                                         uint8_t *data, bool relocatable, kest_symbol **symbols);
  bool (*relax_section)(kest *handle, kest_section *section, link_context *context, bool *again);
  link_hash_table *(*create_link_table)(kest *handle);
  void (*free_link_table)(kest *handle);
  bool (*add_symbols)(kest *handle, link_context *context);
  void (*just_symbols)(kest *handle, link_context *context);
  void (*copy_symbol_type)(kest *handle, link_hash_entry *from, link_hash_entry *to);
  bool (*final_link)(kest *handle, link_context *context);
  bool (*split_section)(kest *handle, kest_section *section);
  bool (*sweep_sections)(kest *handle, link_context *context);
  bool (*merge_sections)(kest *handle, link_context *context);
  bool (*is_group_section)(kest *handle, const kest_section *section);
  bool (*discard_group)(kest *handle, kest_section *section);
  bool (*section_already_linked)(kest *handle, kest_section *section, link_context *context);
  bool (*define_common_symbol)(kest *handle, link_context *context, link_hash_entry *entry);

  int64_t (*dynamic_symtab_size_bound)(kest *handle);
  int64_t (*read_dynamic_symbols)(kest *handle, kest_symbol **table);
  int64_t (*synthetic_symbols)(kest *handle, int64_t symbol_count, kest_symbol **symbols,
                               int64_t dynamic_count, kest_symbol **dynamic_symbols,
                               kest_symbol **result);
  int64_t (*dynamic_reloc_size_bound)(kest *handle);
  int64_t (*read_dynamic_relocs)(kest *handle, kest_reloc_entry **relocs, kest_symbol **symbols);

  const kest_target *opposite_order_target;
  const void *format_private; // the format's constant back-end record
};

// Stand-alone slot fillers for formats that lack a facility.  The argument
// and result types are deduced from the slot they initialise.
template <class R, class... A> R kest_slot_fail(A...) {
  kest_set_error(KERR_INVALID_OPERATION);
  return R{};
}
template <class R, class... A> R kest_slot_fail_count(A...) {
  kest_set_error(KERR_INVALID_OPERATION);
  return R(-1);
}
template <class... A> const kest_target *kest_slot_wrong_format(A...) {
  kest_set_error(KERR_WRONG_FORMAT);
  return nullptr;
}
template <class... A> bool kest_slot_true(A...) {
  return true;
}
template <class R, class... A> R kest_slot_zero(A...) {
  return R{};
}
template <class... A> void kest_slot_nothing(A...) {}

// Generic implementations.
bool _kest_generic_new_section_hook(kest *handle, kest_section *section);
bool _kest_generic_read_section_contents(kest *handle, kest_section *section, void *buffer,
                                         uint64_t offset, uint64_t count);
bool _kest_generic_read_section_window(kest *handle, kest_section *section, void *window,
                                       uint64_t offset, uint64_t count);
bool _kest_generic_write_section_contents(kest *handle, kest_section *section, const void *data,
                                          uint64_t offset, uint64_t count);
kest_symbol *_kest_generic_new_symbol(kest *handle);
bool _kest_generic_is_local_label(kest *handle, const char *name);
int64_t _kest_generic_read_mini_symbols(kest *handle, bool dynamic, void **symbols,
                                        uint32_t *element_size);
kest_symbol *_kest_generic_mini_symbol_to_symbol(kest *handle, bool dynamic,
                                                 const void *mini_symbol, kest_symbol *symbol);
void _kest_generic_symbol_info(kest *handle, kest_symbol *symbol, kest_symbol_info_record *info);
bool _kest_generic_set_arch_mach(kest *handle, kest_arch arch, uint32_t machine);
int64_t _kest_no_relocs_size_bound(kest *handle, kest_section *section);
int64_t _kest_no_relocs_read(kest *handle, kest_section *section, kest_reloc_entry **relocs,
                             kest_symbol **symbols);
int64_t _kest_no_symbols_size_bound(kest *handle);
int64_t _kest_no_symbols_read(kest *handle, kest_symbol **table);
// Turns a common entry into a definition at the end of its common section,
// aligned as the entry asks; the section becomes an ordinary allocated one.
bool _kest_generic_define_common_symbol(kest *handle, link_context *context,
                                        link_hash_entry *entry);

// A vector with every slot set to its stand-alone filler or generic
// implementation and every data field zero; formats start from it and set
// what they implement.
constexpr kest_target kest_filler_target() {
  kest_target t{};
  t.get64 = kest_getl64;
  t.get_signed64 = kest_getl_signed_64;
  t.put64 = kest_putl64;
  t.get32 = kest_getl32;
  t.get_signed32 = kest_getl_signed_32;
  t.put32 = kest_putl32;
  t.get16 = kest_getl16;
  t.get_signed16 = kest_getl_signed_16;
  t.put16 = kest_putl16;
  t.header_get64 = kest_getl64;
  t.header_get_signed64 = kest_getl_signed_64;
  t.header_put64 = kest_putl64;
  t.header_get32 = kest_getl32;
  t.header_get_signed32 = kest_getl_signed_32;
  t.header_put32 = kest_putl32;
  t.header_get16 = kest_getl16;
  t.header_get_signed16 = kest_getl_signed_16;
  t.header_put16 = kest_putl16;
  for (uint32_t kind = 0; kind < FORMAT_KINDS; kind++) {
    t.recognize[kind] = kest_slot_wrong_format;
    t.set_format[kind] = kest_slot_fail;
    t.write_contents[kind] = kest_slot_fail;
  }
  t.close_and_release = kest_slot_true;
  t.release_cached_info = kest_slot_true;
  t.new_section_hook = _kest_generic_new_section_hook;
  t.read_section_contents = _kest_generic_read_section_contents;
  t.read_section_window = _kest_generic_read_section_window;
  t.copy_file_private = kest_slot_true;
  t.merge_file_private = kest_slot_true;
  t.init_section_private = kest_slot_true;
  t.copy_section_private = kest_slot_true;
  t.copy_symbol_private = kest_slot_true;
  t.copy_header_private = kest_slot_true;
  t.set_private_flags = kest_slot_true;
  t.print_private = kest_slot_true;
  t.core_failing_command = kest_slot_fail;
  t.core_failing_signal = kest_slot_fail;
  t.core_matches_executable = kest_slot_fail;
  t.core_pid = kest_slot_fail;
  t.read_archive_index = kest_slot_fail;
  t.read_long_names = kest_slot_fail;
  t.build_long_names = kest_slot_fail;
  t.truncate_member_name = kest_slot_nothing;
  t.write_archive_index = kest_slot_fail;
  t.read_member_header = kest_slot_fail;
  t.write_member_header = kest_slot_fail;
  t.open_next_member = kest_slot_fail;
  t.member_at_index = kest_slot_fail;
  t.stat_member = kest_slot_fail_count;
  t.update_index_timestamp = kest_slot_true;
  t.symtab_size_bound = _kest_no_symbols_size_bound;
  t.read_symbols = _kest_no_symbols_read;
  t.new_symbol = _kest_generic_new_symbol;
  t.print_symbol = kest_slot_nothing;
  t.symbol_info = _kest_generic_symbol_info;
  t.is_local_label = _kest_generic_is_local_label;
  t.is_special_symbol = kest_slot_zero;
  t.line_numbers = kest_slot_zero;
  t.find_nearest_line = kest_slot_zero;
  t.find_line = kest_slot_zero;
  t.find_inliner_info = kest_slot_zero;
  t.make_debug_symbol = kest_slot_fail;
  t.read_mini_symbols = _kest_generic_read_mini_symbols;
  t.mini_symbol_to_symbol = _kest_generic_mini_symbol_to_symbol;
  t.reloc_size_bound = _kest_no_relocs_size_bound;
  t.read_relocs = _kest_no_relocs_read;
  t.howto_by_code = kest_slot_zero;
  t.howto_by_name = kest_slot_zero;
  t.set_arch_mach = _kest_generic_set_arch_mach;
  t.write_section_contents = _kest_generic_write_section_contents;
  t.header_size = kest_slot_zero;
  t.relocated_section_contents = kest_slot_fail;
  t.relax_section = kest_slot_fail;
  t.create_link_table = kest_slot_fail;
  t.free_link_table = kest_slot_nothing;
  t.add_symbols = kest_slot_fail;
  t.just_symbols = kest_slot_nothing;
  t.copy_symbol_type = kest_slot_nothing;
  t.final_link = kest_slot_fail;
  t.split_section = kest_slot_true;
  t.sweep_sections = kest_slot_true;
  t.merge_sections = kest_slot_true;
  t.is_group_section = kest_slot_zero;
  t.discard_group = kest_slot_true;
  t.section_already_linked = kest_slot_zero;
  t.define_common_symbol = _kest_generic_define_common_symbol;
  t.dynamic_symtab_size_bound = kest_slot_fail_count;
  t.read_dynamic_symbols = kest_slot_fail_count;
  t.synthetic_symbols = kest_slot_zero;
  t.dynamic_reloc_size_bound = kest_slot_fail_count;
  t.read_dynamic_relocs = kest_slot_fail_count;
  return t;
}

// The compiled-in targets, in list order, ended by none.
extern const kest_target *const kest_target_vectors[];
extern const kest_target elf32_i386_vec;
extern const kest_target elf32_little_vec;
extern const kest_target elf32_big_vec;
extern const kest_target srec_vec;
extern const kest_target symbolsrec_vec;
extern const kest_target verilog_vec;
extern const kest_target tekhex_vec;
extern const kest_target binary_vec;
extern const kest_target ihex_vec;

// Binds the named target (none or "default": $KIVTARGET, then the default
// target) to the handle when one is given.  KERR_INVALID_TARGET if unknown.
const kest_target *kest_find_target(const char *name, kest *handle);
bool kest_set_default_target(const char *name);
const kest_target *kest_default_target();
// Heap array of target names ended by none; the caller frees it.
const char **kest_target_list();
const kest_target *kest_search_for_target(bool (*predicate)(const kest_target *, void *),
                                          void *data);
bool kest_check_format(kest *handle, kest_format kind);
// On KERR_AMBIGUOUS with `names` given, *names receives a heap array of the
// candidates' names ended by none; the caller frees it.
bool kest_check_format_matches(kest *handle, kest_format kind, const char ***names);
bool kest_set_format(kest *handle, kest_format kind);
// Recognition ahead of its turn, for files that are known before the
// ordered walk reaches them.  kest_prepare_recognition_ahead (main thread)
// maps a plain file opened with a named ELF target; kest_recognize_ahead
// (any thread, one handle per thread) then runs that target's recogniser
// over the mapping alone, as the first trial of kest_check_format_matches
// would.  It succeeds only when the file is accepted without a report.
// The result is kept aside: until the handle is checked as an object on
// the main thread it looks freshly opened (a check for another format runs
// as usual); that check takes the result, numbers the sections as a
// recognition in turn would and leaves the error code the recogniser left.
// A handle that failed either step is closed and opened again in turn.
bool kest_prepare_recognition_ahead(kest *handle);
bool kest_recognize_ahead(kest *handle, kest_format kind);
const char *kest_format_name(kest_format kind);

#endif
