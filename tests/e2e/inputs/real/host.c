/* Loads the plugin, calls it from two threads (each has its own copy of the
   plugin's thread-local data) and reads the program's own thread-local
   variables (initial-exec and local-exec access). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
__thread int host_tls = 5;
__thread char host_buf[16] = "tls";
int host_value(void) { return host_tls; }
static int (*run)(int);
static int (*count)(void);
static void *worker(void *arg) {
  int x = (int)(long)arg;
  host_tls = x;
  int r = run(x);
  r = run(x);
  return (void *)(long)(r * 100 + count());
}
int main(void) {
  void *h = dlopen("libplugin.so", RTLD_NOW);
  if (!h) { printf("dlopen: %s\n", dlerror()); return 1; }
  run = (int (*)(int))dlvsym(h, "plugin_run", "PLUG_2");
  int (*old)(int) = (int (*)(int))dlvsym(h, "plugin_run", "PLUG_1");
  count = (int (*)(void))dlsym(h, "plugin_count");
  if (!run || !old || !count) { printf("dlsym: %s\n", dlerror()); return 2; }
  printf("old %d default %d\n", old(1), ((int (*)(int))dlsym(h, "plugin_run"))(1));
  pthread_t t[2];
  for (int i = 0; i < 2; i++) pthread_create(&t[i], 0, worker, (void *)(long)(i + 1));
  for (int i = 0; i < 2; i++) {
    void *r;
    pthread_join(t[i], &r);
    printf("thread %d -> %ld\n", i, (long)r);
  }
  printf("main tls %d %s count %d\n", host_tls, host_buf, count());
  dlclose(h);
  return 0;
}
