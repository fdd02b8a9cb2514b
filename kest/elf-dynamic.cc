// Dynamic-section sizing. Only the parts that static links need exist so
// far: the back end's sizing of the GOT it may have created for PIC code.
// Creating and filling .dynamic, .dynsym, the hash and version sections
// belongs to dynamic linking, which nothing here creates yet, so a link that
// would need them is refused instead of producing a program the loader
// cannot run.
#include "kest/elf-dynamic.h"

#include "kest/elflink.h"
#include "kest/kest.h"
#include "kest/linkinfo.h"

bool elf_size_dynamic_sections(kest *output, const char *, const char *, const char *, const char *,
                               const char *, const char **, link_context *ctx,
                               kest_section **interp, version_node *) {
  if (interp) *interp = nullptr;
  elf_link_table *table = elf_hash_table(ctx);
  if (!table) return true;
  if (table->dynamic_sections_created) {
    kest_set_error(KERR_INVALID_OPERATION);
    return false;
  }
  const elf_link_backend *backend = table->backend;
  if (backend && backend->size_dynamic_sections) return backend->size_dynamic_sections(output, ctx);
  return true;
}

bool kest_elf_size_dynsym_hash_dynstr(kest *, link_context *ctx) {
  elf_link_table *table = elf_hash_table(ctx);
  if (!table || !table->dynamic_sections_created) return true;
  kest_set_error(KERR_INVALID_OPERATION);
  return false;
}
