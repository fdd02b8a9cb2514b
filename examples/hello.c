/* A freestanding i386 program: prints through the write system call and
   exits with a status computed from initialised and zero-initialised data. */
static const char message[] = "hello from a program linked by vek\n";
int initialised = 5;
int zeroed;

static long sys_write(int fd, const void *buf, unsigned long n) {
  long r;
  __asm__ volatile("int $0x80" : "=a"(r) : "a"(4), "b"(fd), "c"(buf), "d"(n) : "memory");
  return r;
}

int main(void) {
  sys_write(1, message, sizeof message - 1);
  return initialised + zeroed - 5;
}
