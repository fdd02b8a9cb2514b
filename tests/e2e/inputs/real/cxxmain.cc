// The C++ program: STL containers and algorithms, exceptions thrown in
// another object through several frames, RTTI, iostream formatting,
// std::function and lambdas, static objects with constructors.
#include "shapes.h"
#include <algorithm>
#include <iomanip>
#include <iostream>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <typeinfo>

struct Announce {
  // Only the pointer is kept, so the text must outlive the object; string literals do.
  const char *tag;
  explicit Announce(const char *t) : tag(t) { std::cout << "construct " << tag << "\n"; }
  ~Announce() { std::cout << "destroy " << tag << "\n"; }
};
static Announce global_one("global");

int main() {
  std::vector<int> v{5, 3, 9, 1, 7};
  std::sort(v.begin(), v.end());
  std::map<std::string, int> m{{"b", 2}, {"a", 1}, {"c", 3}};
  std::set<int> s(v.begin(), v.end());
  std::cout << "sorted";
  for (int x : v)
    std::cout << ' ' << x;
  std::cout << "\nsum " << total(v) << " acc " << std::accumulate(v.begin(), v.end(), 0) << " dsum "
            << total(std::vector<double>{0.5, 0.25}) << "\n";
  for (auto &[k, val] : m)
    std::cout << k << '=' << val << ';';
  std::cout << " set " << s.size() << " has7 " << s.count(7) << "\n";
  // fixed, precision and fill stay set on the stream, while setw covers one item: "3.142 ff
  // ****42".
  std::cout << std::fixed << std::setprecision(3) << 3.14159 << ' ' << std::hex << 255 << std::dec
            << ' ' << std::setw(6) << std::setfill('*') << 42 << "\n";

  try {
    // "hexagon" throws after the other two succeed; its length gives code 7, and instances has
    // reached 3.
    parse_all({"square", "circle", "hexagon"});
  } catch (const BadShape &e) {
    std::cout << "caught " << e.what() << " code " << e.code << "\n";
  }
  try {
    throw std::out_of_range("range");
  } catch (const std::exception &e) {
    // typeid of a reference to a polymorphic type gives the thrown object's type, so this prints
    // 1.
    std::cout << "std " << e.what() << " " << (typeid(e) == typeid(std::out_of_range)) << "\n";
  }

  std::vector<std::unique_ptr<Shape>> shapes;
  shapes.push_back(make_shape("square", 3));
  shapes.push_back(make_shape("circle", 2));
  for (auto &p : shapes) {
    auto *sq = dynamic_cast<Square *>(p.get());
    std::cout << p->name() << " area " << p->area() << " square? " << (sq != nullptr) << "\n";
  }
  int calls = 0;
  // calls is captured by reference, so both visits made by for_each_shape count in main's
  // variable.
  std::function<void(const Shape &)> fn = [&calls](const Shape &sh) {
    calls++;
    std::cout << "visit " << sh.name() << "\n";
  };
  for_each_shape(fn);
  std::ostringstream os;
  // instances is 5 by now, and this first registry_count call fixes the count at 500; the
  // increment below makes it 501.
  os << "calls=" << calls << " instances=" << instances << " registry=" << registry_count();
  registry_count()++;
  std::cout << os.str() << " again=" << registry_count() << "\n";
  std::cout << "threads " << run_threads(4) << "\n";
  // Constructed when control gets here and destroyed before global_one, as static objects end in
  // reverse order.
  static Announce local_one("local");
  return calls + 40;
}
