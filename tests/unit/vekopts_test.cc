/*
 * Hands whole command lines to parse_command_line and checks what they leave in config, link_info,
 * statement_requests and plugin_requests. parse() restores the defaults before it runs a line, so
 * a case depends only on its own words. Options that change a setting are checked by predicates
 * that read the globals; those whose place on the line matters are checked as an ordered list of
 * requests. The OutputKind tests then call check_output_kind(), which settles combinations that
 * can only be judged once the whole line is read and exits on conflicts.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "vek/vekmain.h"
#include "vek/vekopts.h"

namespace {

// Parses `words` (after the program name) from freshly defaulted settings,
// as the driver would once the emulation has prepared the parse.
void parse(std::vector<std::string> words) {
  // The reset has to come before the assignments below, or it would undo them. Tests that count
  // requests also rely on the list being emptied between two parses.
  set_default_settings();
  config.program_name = "vek";
  config.shared_libs_supported = 1;
  config.search_shared_libs = 1;
  // Settings and requests may point into these words, so they outlive the call and are replaced
  // only by the next parse. Results of one parse must be read before the next begins.
  static std::vector<std::string> storage;
  storage = std::move(words);
  storage.insert(storage.begin(), "vek");
  static std::vector<char *> argv;
  // Pointers are taken only after the program name was inserted, because the insertion moves the
  // strings and short ones may carry their text inside the object. The closing null is left out of
  // the count passed on.
  argv.clear();
  for (std::string &word : storage)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  parse_command_line(static_cast<int>(argv.size() - 1), argv.data());
}

struct effect_case {
  std::vector<std::string> words;
  std::function<bool()> holds;
  const char *what;
};

// Dashes and order decide several rows. --omagic is the long form of -N, while -omagic is -o with
// the file name magic. In -static -dy and -N --no-omagic the later word wins. relax_state is no
// plain on switch: --relax leaves 0 and --no-relax 1.
TEST(Options, EffectsOnSettings) {
  // -G has two meanings, chosen by the next word: a number is a size, so 0x10 gives 16, while a
  // file name or the end of the line makes it --shared. --reduce-memory-overheads picks a hash
  // size of 1021 only if none was given, so an earlier 5 stays.
  const effect_case cases[] = {
      {{"-G", "8"}, [] { return config.small_data_size == 8 && !link_info.build_shared; }, "-G 8"},
      {{"-G", "0x10"}, [] { return config.small_data_size == 16; }, "-G hex"},
      {{"-G", "a.o"}, [] { return link_info.build_shared == 1; }, "-G file means --shared"},
      {{"-G"}, [] { return link_info.build_shared == 1; }, "-G at the end means --shared"},
      {{"-N"}, [] { return !config.text_readonly && !config.demand_paged_output; }, "-N"},
      {{"--omagic"}, [] { return !config.text_readonly; }, "--omagic is -N"},
      {{"-omagic"},
       [] { return std::strcmp(config.output_file_name, "magic") == 0 && config.text_readonly; },
       "-omagic is -o magic"},
      {{"-N", "--no-omagic"},
       [] { return config.text_readonly && config.demand_paged_output; },
       "--no-omagic"},
      {{"-r"},
       [] {
         // -r turns off constructor tables and the search for shared libraries; with -Ur, two rows
         // on, the tables are on.
         return link_info.emit_relocatable && !config.build_ctor_tables &&
                !config.search_shared_libs;
       },
       "-r"},
      {{"-i"}, [] { return link_info.emit_relocatable == 1; }, "-i"},
      {{"-Ur"}, [] { return link_info.emit_relocatable && config.build_ctor_tables; }, "-Ur"},
      {{"--task-link", "sym"},
       [] { return link_info.task_level_link && config.build_ctor_tables; },
       "--task-link"},
      {{"-s"}, [] { return link_info.strip_mode == STRIP_ALL; }, "-s"},
      {{"-x"}, [] { return link_info.discard_mode == DISCARD_ALL; }, "-x"},
      {{"--discard-none"}, [] { return link_info.discard_mode == DISCARD_NONE; }, "--discard-none"},
      {{"-d"}, [] { return config.define_commons == 1; }, "-d"},
      {{"-dp"}, [] { return config.define_commons == 1; }, "-dp alias"},
      {{"-pie"}, [] { return link_info.build_shared && link_info.build_pie; }, "-pie"},
      {{"--pic-executable"}, [] { return link_info.build_pie == 1; }, "--pic-executable alias"},
      {{"-shared"},
       [] {
         return link_info.build_shared && link_info.undefined_in_objects == REPORT_IGNORE &&
                link_info.undefined_in_shared_libs == REPORT_IGNORE;
       },
       "-shared leaves unresolved symbols ignored"},
      {{"-Bshareable"}, [] { return link_info.build_shared == 1; }, "-Bshareable alias"},
      {{"-static"}, [] { return config.search_shared_libs == 0; }, "-static"},
      {{"-static", "-dy"}, [] { return config.search_shared_libs == 1; }, "-dy"},
      {{"--cref"}, [] { return config.want_cref && link_info.report_all_notices; }, "--cref"},
      {{"--verbose"},
       [] {
         return config.trace_search && config.overflow_report_limit == -2 &&
                config.version_was_printed;
       },
       "--verbose"},
      {{"--sort-common"},
       [] { return config.common_sort_order == SORT_COMMON_DESCENDING; },
       "--sort-common"},
      {{"--sort-common=ascending"},
       [] { return config.common_sort_order == SORT_COMMON_ASCENDING; },
       "--sort-common=ascending"},
      {{"--split-by-reloc"}, [] { return config.split_reloc_limit == 32768; }, "--split-by-reloc"},
      {{"--split-by-file=100"}, [] { return config.split_size_limit == 100; }, "--split-by-file"},
      {{"--hash-size=99"}, [] { return config.hash_size_hint == 99; }, "--hash-size"},
      {{"--reduce-memory-overheads"},
       [] { return config.hash_size_hint == 1021 && link_info.low_memory_mode; },
       "low memory"},
      {{"--hash-size=5", "--reduce-memory-overheads"},
       [] { return config.hash_size_hint == 5; },
       "--reduce-memory-overheads keeps a given hash size"},
      {{"--relax"}, [] { return config.relax_state == 0; }, "--relax"},
      {{"--no-relax"}, [] { return config.relax_state == 1; }, "--no-relax"},
      {{"-O", "0"}, [] { return link_info.optimize_output == 0; }, "-O 0"},
      {{"-O2"}, [] { return link_info.optimize_output == 1; }, "-O2"},
      {{"-Bsymbolic", "--dynamic-list-data"},
       [] {
         // The later option resets the symbolic mode. In the next row the data mode stays although
         // the C++ option comes last: asking for an explicit list does not replace it.
         return config.symbolic_mode == SYMBOLIC_UNSET &&
                config.dynamic_list_mode == DYNAMIC_LIST_DATA;
       },
       "--dynamic-list-data cancels -Bsymbolic"},
      {{"--dynamic-list-data", "--dynamic-list-cpp-new"},
       [] { return config.dynamic_list_mode == DYNAMIC_LIST_DATA; },
       "data mode stays"},
      {{"--dynamic-list-cpp-typeinfo"},
       [] { return config.dynamic_list_mode == DYNAMIC_LIST_EXPLICIT; },
       "explicit list"},
      {{"--spare-dynamic-tags", "9"},
       [] { return link_info.reserved_dynamic_tags == 9; },
       "--spare-dynamic-tags"},
      {{"-init", "ini", "-fini", "fin"},
       [] {
         // -i is an option of its own, so -init must be recognised as a whole word and not as -i
         // with text attached.
         return std::strcmp(link_info.init_symbol_name, "ini") == 0 &&
                std::strcmp(link_info.fini_symbol_name, "fin") == 0;
       },
       "-init/-fini"},
      {{"-M"}, [] { return std::strcmp(config.map_file_name, "-") == 0; }, "-M"},
      {{"-Map", "m.map"}, [] { return std::strcmp(config.map_file_name, "m.map") == 0; }, "-Map"},
      {{"-EB"}, [] { return config.input_endian == ENDIAN_BIG; }, "-EB"},
      {{"--no-undefined-version"},
       [] { return link_info.permit_undefined_version == 0; },
       "--no-undefined-version"},
      {{"--no-keep-memory"}, [] { return link_info.keep_memory_cache == 0; }, "--no-keep-memory"},
      {{"--hash-style=both"},
       [] { return link_info.want_sysv_hash && link_info.want_kiv_hash; },
       "--hash-style=both"},
      {{"--hash-style=kiv"},
       [] { return !link_info.want_sysv_hash && link_info.want_kiv_hash; },
       "--hash-style=kiv"},
      {{"--build-id"},
       [] { return std::strcmp(link_info.build_id_style, "sha1") == 0; },
       "--build-id"},
      {{"--build-id=md5", "--build-id=none"},
       [] { return link_info.build_id_style == nullptr; },
       "--build-id=none"},
      {{"-Bgroup"},
       [] {
         return (link_info.dt_flags_1_value & 0x4) &&
                link_info.undefined_in_objects == REPORT_ERROR;
       },
       "-Bgroup"},
      {{"--eh-frame-hdr", "--enable-new-dtags"},
       [] { return link_info.make_eh_frame_hdr && link_info.use_new_dtags; },
       "eh-frame-hdr"},
      {{"-h", "libx.so.1"}, [] { return std::strcmp(config.shared_name, "libx.so.1") == 0; }, "-h"},
      {{"-soname=liby.so"},
       [] { return std::strcmp(config.shared_name, "liby.so") == 0; },
       "-soname="},
      {{"--dynamic-linker", "/lib/ld.so"},
       [] { return std::strcmp(config.interp_path, "/lib/ld.so") == 0; },
       "--dynamic-linker"},
      {{"-f", "a.so", "-f", "b.so"},
       [] {
         // Repeated options extend the list instead of replacing it, and a null entry marks its
         // end.
         return config.aux_filter_libs && std::strcmp(config.aux_filter_libs[0], "a.so") == 0 &&
                std::strcmp(config.aux_filter_libs[1], "b.so") == 0 &&
                config.aux_filter_libs[2] == nullptr;
       },
       "-f accumulates"},
  };
  for (const effect_case &c : cases) {
    parse(c.words);
    EXPECT_TRUE(c.holds()) << c.what;
  }
}

// Only whole entries count as duplicates: the second /a is dropped, but /a/b stays although it
// begins with /a. -rpath-link joins what it is given.
TEST(Options, RunPathDropsDuplicatesLinkPathDoesNot) {
  parse({"-rpath", "/a", "-rpath", "/b", "-rpath", "/a", "-rpath", "/a/b"});
  EXPECT_STREQ(config.run_path, "/a:/b:/a/b");
  parse({"-rpath-link", "/a", "-rpath-link", "/a"});
  EXPECT_STREQ(config.link_path, "/a:/a");
}

TEST(Options, JustSymbolsOfDirectoryOrMissingFileIsRunPath) {
  char file[] = "/tmp/vekopts-XXXXXX";
  int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  close(fd);
  // What is on disk decides the meaning of -R: a directory or a path that does not exist goes to
  // the run path, while an existing file becomes a request for its symbols. That is why the
  // temporary file is created first.
  parse({"-R", "/tmp", "-R", "/nonexistent/x", "-R", file});
  EXPECT_STREQ(config.run_path, "/tmp:/nonexistent/x");
  ASSERT_EQ(statement_requests.requests.size(), 1u);
  EXPECT_EQ(statement_requests.requests[0].kind, REQ_SYMBOLS_ONLY);
  EXPECT_STREQ(statement_requests.requests[0].name, file);
  unlink(file);
}

TEST(Options, UnresolvedSymbolPolicies) {
  struct policy_case {
    std::vector<std::string> words;
    int objects, shared_libs;
  };
  // Two things combine: the level, warn or error, and which side is ignored. The level holds
  // whether it stands before or after --no-undefined, so the second and third rows agree. Ignoring
  // one side leaves the other at the level in force. -shared fills in ignore only where nothing
  // else was asked for: with -z defs, objects stay at error.
  const policy_case cases[] = {
      {{}, REPORT_ERROR, REPORT_ERROR},
      {{"--warn-unresolved-symbols", "--no-undefined"}, REPORT_WARN, REPORT_WARN},
      {{"--no-undefined", "--warn-unresolved-symbols"}, REPORT_WARN, REPORT_WARN},
      {{"--no-undefined", "--error-unresolved-symbols"}, REPORT_ERROR, REPORT_ERROR},
      {{"--warn-unresolved-symbols", "--no-undefined", "--error-unresolved-symbols"},
       REPORT_ERROR,
       REPORT_ERROR},
      {{"--unresolved-symbols=ignore-all"}, REPORT_IGNORE, REPORT_IGNORE},
      {{"--unresolved-symbols=ignore-in-object-files"}, REPORT_IGNORE, REPORT_ERROR},
      {{"--warn-unresolved-symbols", "--unresolved-symbols=ignore-in-shared-libs"},
       REPORT_WARN,
       REPORT_IGNORE},
      {{"--allow-shlib-undefined"}, REPORT_ERROR, REPORT_IGNORE},
      {{"-shared", "--no-allow-shlib-undefined"}, REPORT_IGNORE, REPORT_ERROR},
      {{"-z", "defs", "-shared"}, REPORT_ERROR, REPORT_IGNORE},
  };
  for (const policy_case &c : cases) {
    parse(c.words);
    EXPECT_EQ(link_info.undefined_in_objects, c.objects) << c.words.size();
    EXPECT_EQ(link_info.undefined_in_shared_libs, c.shared_libs) << c.words.size();
  }
}

TEST(Options, ZKeywords) {
  struct z_case {
    std::vector<std::string> keywords;
    uint32_t flags, flags_1;
  };
  // One keyword may touch both masks: now sets 0x8 in the first and 0x1 in the second, and lazy
  // takes both back. Whole masks are compared, so a stray bit fails too; an unknown keyword must
  // change neither.
  const z_case cases[] = {
      {{"now"}, 0x8, 0x1},
      {{"now", "lazy"}, 0, 0},
      {{"origin", "nodelete", "nodlopen"}, 0x1, 0x80 | 0x8 | 0x40},
      {{"initfirst", "interpose", "loadfltr", "nodefaultlib", "nodump"},
       0,
       0x20 | 0x400 | 0x10 | 0x800 | 0x1000},
      {{"frobnicate"}, 0, 0},
  };
  for (const z_case &c : cases) {
    std::vector<std::string> words;
    for (const std::string &k : c.keywords)
      words.insert(words.end(), {"-z", k});
    parse(words);
    EXPECT_EQ(link_info.dt_flags_value, c.flags) << c.keywords[0];
    EXPECT_EQ(link_info.dt_flags_1_value, c.flags_1) << c.keywords[0];
  }
  // execstack and noexecstack have a flag each, so the later keyword must clear the other's flag
  // as well as set its own.
  parse({"-z", "execstack", "-z", "noexecstack", "-z", "norelro", "-z", "nocombreloc", "-z",
         "muldefs", "-z", "max-page-size=0x200000", "-z", "common-page-size=0x1000"});
  EXPECT_FALSE(link_info.stack_exec_required);
  EXPECT_TRUE(link_info.stack_noexec_required);
  EXPECT_FALSE(link_info.make_relro);
  EXPECT_FALSE(link_info.combine_dyn_relocs);
  EXPECT_TRUE(link_info.permit_multiple_defs);
  EXPECT_EQ(config.max_page_size, 0x200000u);
  EXPECT_EQ(config.common_page_size, 0x1000u);
}

// Position-dependent options become requests in command-line order, each
// carrying the state in effect where it stood.
TEST(Options, RequestsKeepOrderAndPositionState) {
  parse({"a.o",
         "-lc",
         "--whole-archive",
         "--as-needed",
         "-b",
         "binary",
         "b.o",
         "-(",
         "-l",
         "m",
         "-Bstatic",
         "--no-copy-dt-needed-entries",
         "-lz",
         "-)",
         "-L",
         "dir",
         "-T",
         "s.ld",
         "--defsym",
         "x=1",
         "-u",
         "sym",
         "-e",
         "start",
         "--no-whole-archive",
         "c.o",
         "-("});
  // Switches such as --whole-archive or -Bstatic make no request of their own, so 16 remain. The
  // last group is left open on the command line, yet the list ends with REQ_END_GROUP: the parser
  // closes it.
  const auto &r = statement_requests.requests;
  const statement_request_kind kinds[] = {
      REQ_INPUT_FILE,  REQ_LIBRARY,       REQ_FORMAT,      REQ_INPUT_FILE,
      REQ_START_GROUP, REQ_LIBRARY,       REQ_LIBRARY,     REQ_END_GROUP,
      REQ_SEARCH_DIR,  REQ_LINKER_SCRIPT, REQ_DEFSYM,      REQ_UNDEFINED,
      REQ_ENTRY,       REQ_INPUT_FILE,    REQ_START_GROUP, REQ_END_GROUP};
  ASSERT_EQ(r.size(), std::size(kinds));
  for (size_t i = 0; i < r.size(); ++i)
    EXPECT_EQ(r[i].kind, kinds[i]) << i;
  EXPECT_STREQ(r[1].name, "c");
  // a.o stood before --whole-archive and b.o after it, so only b.o carries the switch. The same
  // goes for m and z around -Bstatic, and c.o shows that --no-whole-archive ends the effect.
  EXPECT_EQ(r[0].state.include_whole_archives, 0);
  EXPECT_EQ(r[3].state.include_whole_archives, 1);
  EXPECT_EQ(r[3].state.needed_only_if_used, 1);
  EXPECT_STREQ(r[3].state.input_target, "binary");
  EXPECT_EQ(r[0].state.input_target, nullptr);
  EXPECT_STREQ(r[5].name, "m");
  EXPECT_EQ(r[5].state.search_shared_libs, 1);
  EXPECT_EQ(r[6].state.search_shared_libs, 0);
  EXPECT_EQ(r[6].state.copy_needed_entries, 0);
  EXPECT_EQ(r[5].state.copy_needed_entries, 1);
  EXPECT_STREQ(r[10].name, "x=1");
  EXPECT_EQ(r[13].state.include_whole_archives, 0);
  // final_state holds the switches as they stand when the words run out: whole archives off again,
  // shared libraries still off from -Bstatic.
  EXPECT_EQ(statement_requests.final_state.include_whole_archives, 0);
  EXPECT_EQ(statement_requests.final_state.search_shared_libs, 0);
}

TEST(Options, SegmentStartsAreUpdatedInPlace) {
  // Addresses are read as hex with or without 0x, so 2000 is 0x2000. The second -Ttext overwrites
  // the value in the first request, which keeps its place, so four options give three requests.
  parse({"-Ttext", "0x1000", "-Tbss=2000", "--section-start", ".foo=0x30", "-Ttext", "4000"});
  const auto &r = statement_requests.requests;
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].kind, REQ_SEGMENT_START);
  EXPECT_STREQ(r[0].name, ".text");
  EXPECT_STREQ(r[0].segment, "text");
  EXPECT_EQ(r[0].value, 0x4000u);
  EXPECT_STREQ(r[1].segment, "bss");
  EXPECT_EQ(r[1].value, 0x2000u);
  EXPECT_EQ(r[2].kind, REQ_SECTION_START);
  EXPECT_STREQ(r[2].name, ".foo");
  EXPECT_EQ(r[2].value, 0x30u);
}

TEST(Options, DefaultSearchPathIsAddedAtTheEnd) {
  // Only the last -Y counts, so /x does not appear. Its "P," prefix is dropped, the rest is split
  // at colons and empty pieces are skipped: /a::/b: gives /a and /b. Both come after first,
  // although a -Y stood before it.
  parse({"-Y", "P,/x", "-L", "first", "-Y", "P,/a::/b:"});
  const auto &r = statement_requests.requests;
  ASSERT_EQ(r.size(), 3u);
  EXPECT_STREQ(r[0].name, "first");
  EXPECT_STREQ(r[1].name, "/a");
  EXPECT_STREQ(r[2].name, "/b");
  EXPECT_EQ(r[2].kind, REQ_SEARCH_DIR);
}

TEST(Options, LibraryWordsAreNeverAbbreviatedLongOptions) {
  // "-lpthread" must not be read as an abbreviation of a long option.
  parse({"-lpthread", "--library=m", "-l", "dl"});
  // The joined, = and separate forms must all end up as the bare library name.
  const auto &r = statement_requests.requests;
  ASSERT_EQ(r.size(), 3u);
  EXPECT_STREQ(r[0].name, "pthread");
  EXPECT_STREQ(r[1].name, "m");
  EXPECT_STREQ(r[2].name, "dl");
}

TEST(Options, PluginOptionsFollowTheirPlugin) {
  // Plugin options are gathered in the plugin's own entry in the order given, so these three
  // options make one request.
  parse({"-plugin", "p.so", "-plugin-opt", "a", "-plugin-opt", "b"});
  ASSERT_EQ(plugin_requests.size(), 1u);
  EXPECT_STREQ(plugin_requests[0].path, "p.so");
  ASSERT_EQ(plugin_requests[0].options.size(), 2u);
  EXPECT_STREQ(plugin_requests[0].options[1], "b");
}

TEST(Options, HashSizeErrorFailsTheLinkWithoutStopping) {
  testing::internal::CaptureStderr();
  // The bad number is reported and clears link_ok, but parsing goes on: a.o still becomes a
  // request, and the hash size stays 0.
  parse({"--hash-size=zero", "a.o"});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "vek: --hash-size needs a numeric argument\n");
  EXPECT_EQ(config.link_ok, 0);
  EXPECT_EQ(config.hash_size_hint, 0u);
  EXPECT_EQ(statement_requests.requests.size(), 1u);
}

} // namespace

namespace {

TEST(OutputKind, SettledAfterTheOptions) {
  const effect_case cases[] = {
      {{"-r", "-s"},
       [] {
         // Relocations in a relocatable output still need symbols, so -s is reduced to
         // STRIP_DEBUGGER and the discard mode becomes DISCARD_ALL. In the next case -X has
         // already chosen a discard mode, and that choice is kept.
         return link_info.strip_mode == STRIP_DEBUGGER && link_info.discard_mode == DISCARD_ALL;
       },
       "-r -s"},
      {{"-r", "-s", "-X"},
       [] {
         return link_info.strip_mode == STRIP_DEBUGGER &&
                link_info.discard_mode == DISCARD_TEMPORARY;
       },
       "-r -s -X"},
      {{"-s"}, [] { return link_info.strip_mode == STRIP_ALL; }, "-s alone"},
      {{"-r"}, [] { return config.check_overlaps == 0 && link_info.build_executable; }, "-r"},
      {{"-r", "--check-sections"}, [] { return config.check_overlaps == 1; }, "-r keeps a request"},
      {{"-Bsymbolic", "-shared"},
       [] {
         // -Bsymbolic binds locally only together with -shared, as the next row shows, and needs
         // no dynamic list.
         return link_info.bind_locally && config.dynamic_list_mode == DYNAMIC_LIST_UNSET &&
                !link_info.dynamic_list_in_use;
       },
       "-Bsymbolic -shared"},
      {{"-Bsymbolic"}, [] { return !link_info.bind_locally; }, "-Bsymbolic without -shared"},
      {{"-Bsymbolic-functions", "-shared"},
       [] {
         // This form works through the dynamic list instead, so bind_locally stays off even with
         // -shared.
         return link_info.dynamic_list_data_syms && link_info.dynamic_list_in_use &&
                !link_info.bind_locally;
       },
       "-Bsymbolic-functions is --dynamic-list-data"},
      {{"--dynamic-list-cpp-new"},
       [] { return link_info.dynamic_list_in_use && !link_info.dynamic_list_data_syms; },
       "explicit"},
      {{"-shared"}, [] { return !link_info.build_executable; }, "shared is no executable"},
      {{"-pie"}, [] { return link_info.build_executable && link_info.build_pie; }, "pie"},
      {{}, [] { return link_info.build_executable == 1; }, "plain executable"},
  };
  for (const effect_case &c : cases) {
    parse(c.words);
    check_output_kind();
    EXPECT_TRUE(c.holds()) << c.what;
  }
}

TEST(OutputKind, ConflictsStopTheProgram) {
  // -Ur counts as -r, and -pie turns on the shared setting too, so the second row ends with the
  // same message as the first.
  const std::pair<std::vector<std::string>, const char *> cases[] = {
      {{"-r", "-shared"}, "-r and -shared may not be used together"},
      {{"-Ur", "-pie"}, "-r and -shared may not be used together"},
      {{"-F", "f.so"}, "-F may not be used without -shared"},
      {{"-f", "f.so", "-r"}, "-f may not be used without -shared"},
  };
  for (const auto &[words, message] : cases) {
    // Parsing runs in the parent and only the check in the child process, so an exit during
    // parsing cannot pass for the expected one.
    parse(words);
    EXPECT_EXIT(check_output_kind(), testing::ExitedWithCode(1), message) << message;
  }
}

} // namespace
