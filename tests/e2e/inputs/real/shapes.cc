/*
 * Builds shapes by kind and runs recursion, callbacks and threads for the main program. parse_all
 * reaches make_shape through deeper, so an unknown kind unwinds several frames. The count that
 * make_shape keeps in instances seeds registry_count on its first call.
 */
#include "shapes.h"
#include <mutex>
#include <thread>

std::unique_ptr<Shape> make_shape(const std::string &kind, double size) {
  // Counted before the kind is checked, so a failed request counts too.
  ++instances;
  if (kind == "square") return std::make_unique<Square>(size);
  if (kind == "circle") return std::make_unique<Circle>(size);
  throw BadShape("unknown shape " + kind, (int)kind.size());
}

static int deeper(const std::string &k, int depth) {
  if (depth == 0) return (int)make_shape(k, 1)->area();
  return deeper(k, depth - 1) + 1;
}

int parse_all(const std::vector<std::string> &kinds) {
  int n = 0;
  for (const auto &k : kinds)
    n += deeper(k, 3);
  return n;
}

int &registry_count() {
  static int count = [] { return instances * 100; }(); // guarded static local
  return count;
}

void for_each_shape(const std::function<void(const Shape &)> &fn) {
  Square a(2);
  Circle b(1);
  fn(a);
  fn(b);
}

int run_threads(int n) {
  std::mutex m;
  long sum = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < n; i++)
    ts.emplace_back([&, i] {
      for (int j = 0; j < 1000; j++) {
        std::lock_guard<std::mutex> g(m);
        sum += i;
      }
    });
  for (auto &t : ts)
    t.join();
  // Each thread adds its i 1000 times, so four threads give 0 + 1 + 2 + 3 = 6.
  return (int)(sum / 1000);
}
