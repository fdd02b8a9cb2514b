// Thread-local objects with constructors and destructors, in every thread,
// and over-aligned thread-local and global data.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>
// Each thread that uses counter gets its own object, whose destructor prints as that thread ends.
struct Counter {
  std::string name;
  int n = 0;
  Counter() : name("tl") {}
  ~Counter() { std::printf("bye %s %d\n", name.c_str(), n); }
};
thread_local Counter counter;
thread_local int plain = 7;
alignas(64) thread_local char aligned[64] = "x";
alignas(64) char global_aligned[128];
int main() {
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; i++)
    ts.emplace_back([i] {
      counter.n += i + 10;
      // Changes only this thread's copy; main's plain stays 7.
      plain += i;
      // The low six address bits are zero exactly when the address is a multiple of 64.
      if ((reinterpret_cast<unsigned long>(aligned) & 63) != 0) std::puts("misaligned");
    });
  for (auto &t : ts)
    t.join();
  counter.n = plain;
  std::printf("main %d %d %d\n", counter.n,
              (int)(reinterpret_cast<unsigned long>(global_aligned) & 63),
              (int)(reinterpret_cast<unsigned long>(aligned) & 63));
  return 0;
}
