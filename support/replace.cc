// Temporary output files renamed over their final names when complete.
#include "support/replace.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The signal handler reads this table, so it holds plain arrays: a name is
// complete before its slot is marked in use, and the mark is cleared only
// after the file is gone or renamed.
struct replacement_slot {
  volatile sig_atomic_t in_use;
  char temporary[PATH_MAX];
  char final_name[PATH_MAX];
};

constexpr int SLOT_COUNT = 8;
replacement_slot slots[SLOT_COUNT];

replacement_slot *slot_of(int slot) {
  return slot >= 1 && slot <= SLOT_COUNT && slots[slot - 1].in_use ? &slots[slot - 1] : nullptr;
}

// "<name>.vekXXXXXX" keeps the temporary recognisable next to its output;
// when that name would be too long, "vekXXXXXX" in the same directory.
bool temporary_pattern(const char *name, char *pattern) {
  static const char suffix[] = ".vekXXXXXX";
  size_t length = std::strlen(name);
  if (length + sizeof suffix > PATH_MAX) return false;
  const char *slash = std::strrchr(name, '/');
  size_t base_length = slash ? length - size_t(slash + 1 - name) : length;
  std::memcpy(pattern, name, length);
  if (base_length + sizeof suffix - 1 <= NAME_MAX) {
    std::memcpy(pattern + length, suffix, sizeof suffix);
  } else {
    size_t dir_length = slash ? size_t(slash + 1 - name) : 0;
    std::memcpy(pattern + dir_length, suffix + 1, sizeof suffix - 1);
  }
  return true;
}

void remove_temporaries_on_signal(int signal_number) {
  for (replacement_slot &slot : slots)
    if (slot.in_use) unlink(slot.temporary);
  // End by the same signal, so that the parent sees why.
  std::signal(signal_number, SIG_DFL);
  raise(signal_number);
}

} // namespace

int replacement_open(const char *name, unsigned mode, int *slot) {
  struct stat status;
  if (stat(name, &status) == 0 && !S_ISREG(status.st_mode)) {
    if (S_ISDIR(status.st_mode)) {
      errno = EISDIR;
      return REPLACEMENT_FAILED;
    }
    return REPLACEMENT_DIRECT;
  }
  int free_slot = 0;
  while (free_slot < SLOT_COUNT && slots[free_slot].in_use)
    ++free_slot;
  if (free_slot == SLOT_COUNT) {
    errno = EMFILE;
    return REPLACEMENT_FAILED;
  }
  replacement_slot &entry = slots[free_slot];
  if (!temporary_pattern(name, entry.temporary)) {
    errno = ENAMETOOLONG;
    return REPLACEMENT_FAILED;
  }
  std::strcpy(entry.final_name, name);
  // Block the catchable signals while the file exists without a slot mark.
  sigset_t all, previous;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &previous);
  int fd = mkostemp(entry.temporary, O_CLOEXEC);
  if (fd >= 0) entry.in_use = 1;
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (fd < 0) return REPLACEMENT_FAILED;
  mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd, mode_t(mode) & ~mask & 07777) != 0) {
    int error = errno;
    close(fd);
    replacement_abandon(free_slot + 1);
    errno = error;
    return REPLACEMENT_FAILED;
  }
  *slot = free_slot + 1;
  return fd;
}

const char *replacement_temporary(int slot) {
  replacement_slot *entry = slot_of(slot);
  return entry ? entry->temporary : nullptr;
}

bool replacement_commit(int slot) {
  replacement_slot *entry = slot_of(slot);
  if (!entry) {
    errno = EINVAL;
    return false;
  }
  if (rename(entry->temporary, entry->final_name) == 0) {
    entry->in_use = 0;
    return true;
  }
  int error = errno;
  replacement_abandon(slot);
  errno = error;
  return false;
}

void replacement_abandon(int slot) {
  replacement_slot *entry = slot_of(slot);
  if (!entry) return;
  int error = errno;
  unlink(entry->temporary);
  entry->in_use = 0;
  errno = error;
}

void replacement_abandon_all() {
  for (int slot = 1; slot <= SLOT_COUNT; ++slot)
    replacement_abandon(slot);
}

void replacement_catch_signals() {
  static const int caught[] = {SIGINT, SIGTERM, SIGHUP};
  for (int signal_number : caught) {
    struct sigaction action, previous;
    if (sigaction(signal_number, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN)
      continue;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = remove_temporaries_on_signal;
    sigfillset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
  }
}
