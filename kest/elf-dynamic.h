#pragma once
// Sizing of the sections the run-time loader reads (.interp, .dynamic,
// .dynsym, .dynstr, the hash tables, the version sections) and of the back
// end's own linker-made sections. The emulation calls the two sizing steps
// before addresses are assigned.

struct kest;
struct kest_section;
struct link_context;
struct version_node;

// Decides the dynamic symbols, versions and .dynamic entries and runs the
// back end's sizing. `interp` receives the .interp section of an executable.
bool elf_size_dynamic_sections(kest *output, const char *soname, const char *rpath,
                               const char *filter_shlib, const char *audit, const char *depaudit,
                               const char **auxiliary_filters, link_context *ctx,
                               kest_section **interp, version_node *versions);

// Numbers the dynamic symbols and sizes .dynsym, .dynstr and the hash tables.
bool kest_elf_size_dynsym_hash_dynstr(kest *output, link_context *ctx);
