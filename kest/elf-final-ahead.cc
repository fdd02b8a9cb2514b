// Relocating input sections ahead of the final link's ordered walk, on the
// thread pool.
//
// The walk (elf_link_input_kest) handles one input after another: its
// local symbols, then each section, relocated in a scratch buffer and
// written at its output offset.  Most of that is independent from section
// to section: each reads its input and the final symbol values and writes
// bytes nobody else writes.  This pass does that part first, for every
// plain section, straight into the output's image.  Work that would have an
// effect outside its own bytes gives up instead (kest_give_up): the walk
// then does that section in its turn, exactly as with one thread.  Dynamic
// relocation records are the one effect kept aside; the walk appends them
// when it reaches the section.  A section that gave up for something that
// may change later sections (a symbol redirected or evaluated) makes the
// walk redo every section after it as well.
//
// So the output and the messages are the same for any number of threads:
// what is done ahead depends only on the link, never on timing.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <unordered_map>
#include <vector>

#include "kest/elf-final.h"
#include "kest/elf32-i386.h"
#include "support/threads.h"

struct elf_ahead_input {
  kest *input;
  elf_sym *syms;           // its local symbols
  kest_section **sections; // the section of each local symbol
  uint32_t first_job;      // its sections' work, in section order
  uint32_t end_job;
  uint32_t next_job; // the walk's place among them
  bool ready;        // locals read
};

struct ahead_job {
  kest_section *section;
  kest_ahead work;
  uint32_t input;
  bool done; // relocated in place, unless work.abandoned
};

struct elf_ahead_plan {
  std::vector<elf_ahead_input> inputs;
  std::vector<ahead_job> jobs;
  std::unordered_map<const kest *, uint32_t> input_index;
  uint8_t *image; // the output's bytes
  bool redo_rest; // a section that gave up changed what later ones see
};

namespace {

// Fewer sections than this are not worth waking the pool for.
constexpr uint32_t MINIMUM_JOBS = 16;

bool is_elf_object(const kest *handle) {
  return handle && handle->target && handle->target->family == FAMILY_ELF && handle->format_data &&
         handle->format == FORMAT_OBJECT;
}

// The inputs in the order the walk reaches them.
void collect_inputs(elf_ahead_plan *plan, kest *output) {
  for (kest_section *os = output->sections; os; os = os->next)
    for (link_order *lo = os->map_head.link_order_head; lo; lo = lo->next) {
      if (lo->kind != LINK_ORDER_INDIRECT || !lo->u.indirect.section) continue;
      kest *input = lo->u.indirect.section->owner;
      if (!is_elf_object(input) || (input->file_flags & FILE_DYNAMIC)) continue;
      if (plan->input_index.count(input)) continue;
      plan->input_index.emplace(input, (uint32_t)plan->inputs.size());
      plan->inputs.push_back(elf_ahead_input{input, nullptr, nullptr, 0, 0, 0, false});
    }
}

// Whether `s` is a plain copy with relocations applied in place, whose
// bytes can be read from the input's view and written into the image
// without anyone else's help.
bool can_go_ahead(kest *input, kest_section *s) {
  if (s->info_kind != SEC_INFO_NONE || (s->flags & SF_EXCLUDE) || s->size == 0 || s->contents)
    return false;
  if (s->raw_size && s->raw_size != s->size) return false;
  const elf_section_data *esd = elf_section_data_of(s);
  if (!esd || (esd->compressed && !esd->compressed->inflated) || s->file_pos < 0) return false;
  const elf_file_data *tdata = elf_tdata(input);
  if (!tdata || !tdata->image) return false;
  if (!esd->compressed && !elf_image_span(tdata, s->file_pos, s->size)) return false;
  kest_section *os = s->output_section;
  const elf_section_data *out = elf_section_data_of(os);
  if (os->contents || !out || out->this_hdr.sh_type == SHT_NOBITS || out->this_hdr.sh_offset < 0 ||
      os->file_pos < 0)
    return false;
  return (uint64_t)s->output_offset + s->size <= os->size;
}

// The jobs of every input, in input order and section order; the end of
// the image they write.
uint64_t collect_jobs(elf_ahead_plan *plan) {
  uint64_t end = 0;
  // Room for every section at once: growing the vector would copy it and
  // touch twice its pages, while the unused tail of the reservation is
  // never touched.
  size_t sections = 0;
  for (const elf_ahead_input &in : plan->inputs)
    sections += in.input->section_count;
  plan->jobs.reserve(sections);
  for (uint32_t i = 0; i < plan->inputs.size(); i++) {
    elf_ahead_input &in = plan->inputs[i];
    in.first_job = in.next_job = (uint32_t)plan->jobs.size();
    for (kest_section *s = in.input->sections; s; s = s->next) {
      if (!elf_input_section_is_linked(s) || !can_go_ahead(in.input, s)) continue;
      plan->jobs.push_back(ahead_job{s, kest_ahead{}, i, false});
      uint64_t last = (uint64_t)s->output_section->file_pos + s->output_offset + s->size;
      if (last > end) end = last;
    }
    in.end_job = (uint32_t)plan->jobs.size();
  }
  return end;
}

// Reads the local symbols of one input and the section of each.
void read_locals(elf_ahead_input *in) {
  elf_file_data *tdata = elf_tdata(in->input);
  uint32_t locals = tdata->symtab_section ? tdata->symtab_hdr.sh_info : 0;
  uint32_t total = tdata->symtab_section ? tdata->symtab_hdr.sh_size / ELF32_SIZEOF_SYM : 0;
  if (locals > total) return;
  uint32_t room = locals ? locals : 1;
  in->syms = static_cast<elf_sym *>(std::calloc(room, sizeof(elf_sym)));
  in->sections = static_cast<kest_section **>(std::calloc(room, sizeof(kest_section *)));
  if (!in->syms || !in->sections) return;
  kest_ahead work{};
  kest_ahead_begin(&work);
  bool ok = !locals || elf_read_elf_symbols(in->input, &tdata->symtab_hdr, locals, 0, in->syms);
  kest_ahead_end();
  std::free(work.records);
  if (!ok || work.abandoned) return;
  for (uint32_t i = 0; i < locals; i++)
    in->sections[i] = elf_symbol_section(in->input, &in->syms[i]);
  in->ready = true;
}

// Copies one section into its place in the image and relocates it there.
void run_job(final_link_state *state, elf_ahead_plan *plan, ahead_job *job) {
  elf_ahead_input *in = &plan->inputs[job->input];
  if (!in->ready) {
    job->work.abandoned = true;
    return;
  }
  kest *input = in->input;
  kest_section *s = job->section;
  kest_section *os = s->output_section;
  uint8_t *contents = plan->image + os->file_pos + s->output_offset;
  const elf_section_data *esd = elf_section_data_of(s);
  const uint8_t *from = esd->compressed ? esd->compressed->inflated
                                        : elf_image_span(elf_tdata(input), s->file_pos, s->size);
  std::memcpy(contents, from, s->size);

  kest_ahead_begin(&job->work);
  // The records are rewritten where they lie (a reference into a discarded
  // section loses its symbol): records cached on the section are copied.
  elf_internal_rela *relocs = nullptr;
  bool owned = false;
  bool ok = true;
  if ((s->flags & SF_RELOC) && s->reloc_count) {
    relocs = elf_read_link_relocs(input, s, false);
    ok = relocs != nullptr;
    owned = ok && relocs != esd->relocs;
    if (ok && !owned) {
      size_t bytes = (size_t)s->reloc_count * sizeof *relocs;
      auto copy = static_cast<elf_internal_rela *>(std::malloc(bytes));
      if (copy) std::memcpy(copy, relocs, bytes);
      relocs = copy;
      owned = ok = copy != nullptr;
    }
  }
  final_link_state view = *state;
  view.local_syms = in->syms;
  view.local_sections = in->sections;
  if (ok && relocs) ok = elf_check_reloc_targets(&view, input, s, relocs);
  if (ok && state->backend->relocate_section) {
    int result = state->backend->relocate_section(state->output, state->ctx, input, s, contents,
                                                  relocs, in->syms, in->sections);
    // Records to emit are written in order by the walk.
    ok = result == 1;
  }
  kest_ahead_end();
  if (owned) std::free(relocs);
  if (!ok) job->work.abandoned = true;
  job->done = !job->work.abandoned;
}

} // namespace

elf_ahead_plan *elf_relocate_ahead(final_link_state *state) {
  if (threads_count() <= 1 || state->emit_relocs || state->ctx->emit_relocatable) return nullptr;
  auto *plan = new elf_ahead_plan{};
  collect_inputs(plan, state->output);
  uint64_t end = collect_jobs(plan);
  if (plan->jobs.size() < MINIMUM_JOBS || end == 0) {
    elf_ahead_free(plan);
    return nullptr;
  }
  parallel_for((uint32_t)plan->inputs.size(), 4,
               [plan](uint32_t i) { read_locals(&plan->inputs[i]); });
  // The whole output is about to become resident: the inputs' pages, all
  // mapped by now, are given back first, each brought back by its jobs and
  // given back again when they are done, rather than all of them staying
  // beside the output until the walk reaches them.
  parallel_for((uint32_t)plan->inputs.size(), 16,
               [plan](uint32_t i) { elf_release_input_pages(plan->inputs[i].input); });
  if (!(plan->image = _kest_output_bytes(state->output, end))) {
    elf_ahead_free(plan);
    return nullptr;
  }
  std::unique_ptr<std::atomic<uint32_t>[]> pending(new std::atomic<uint32_t>[plan->inputs.size()]);
  for (uint32_t i = 0; i < plan->inputs.size(); i++)
    pending[i] = plan->inputs[i].end_job - plan->inputs[i].first_job;
  parallel_for((uint32_t)plan->jobs.size(), 16, [state, plan, &pending](uint32_t i) {
    ahead_job *job = &plan->jobs[i];
    run_job(state, plan, job);
    if (pending[job->input].fetch_sub(1, std::memory_order_acq_rel) == 1)
      elf_release_input_pages(plan->inputs[job->input].input);
  });
  state->output->output_begun = 1;
  return plan;
}

void elf_ahead_free(elf_ahead_plan *plan) {
  if (!plan) return;
  for (elf_ahead_input &in : plan->inputs) {
    std::free(in.syms);
    std::free(in.sections);
  }
  for (ahead_job &job : plan->jobs)
    std::free(job.work.records);
  delete plan;
}

elf_ahead_input *elf_ahead_input_of(elf_ahead_plan *plan, kest *input) {
  auto found = plan->input_index.find(input);
  if (found == plan->input_index.end()) return nullptr;
  elf_ahead_input *in = &plan->inputs[found->second];
  return in->ready ? in : nullptr;
}

void elf_ahead_locals(elf_ahead_input *input, elf_sym **syms, kest_section ***sections) {
  *syms = input->syms;
  *sections = input->sections;
}

bool elf_ahead_done(elf_ahead_plan *plan, elf_ahead_input *input, kest_section *s) {
  if (input->next_job == input->end_job || plan->jobs[input->next_job].section != s) return false;
  ahead_job &job = plan->jobs[input->next_job++];
  if (plan->redo_rest) return false;
  if (!job.done) {
    if (job.work.affects_later) plan->redo_rest = true;
    return false;
  }
  for (uint32_t i = 0; i < job.work.record_count; i++) {
    const kest_ahead_record &r = job.work.records[i];
    elf_append_dynamic_reloc(r.section, r.offset, r.info);
  }
  // Reading the records cleared the error code, as it does in the walk.
  if ((s->flags & SF_RELOC) && s->reloc_count) kest_set_error(KERR_NONE);
  return true;
}
