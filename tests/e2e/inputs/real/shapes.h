// Shared declarations of the C++ program: a class hierarchy used across
// objects, an inline variable and a template every file instantiates.
#pragma once
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct Shape {
  virtual ~Shape() = default;
  virtual double area() const = 0;
  virtual std::string name() const = 0;
};
struct Square : Shape {
  double side;
  explicit Square(double s) : side(s) {}
  double area() const override { return side * side; }
  std::string name() const override { return "square"; }
};
struct Circle : Shape {
  double r;
  explicit Circle(double x) : r(x) {}
  double area() const override { return 3.25 * r * r; }
  std::string name() const override { return "circle"; }
};

struct BadShape : std::runtime_error {
  int code;
  BadShape(const std::string &what, int c) : std::runtime_error(what), code(c) {}
};

inline int instances = 0; // one object across all files

template <typename T> T total(const std::vector<T> &v) {
  T s{};
  for (const T &x : v)
    s += x;
  return s;
}

std::unique_ptr<Shape> make_shape(const std::string &kind, double size);
int parse_all(const std::vector<std::string> &kinds);
int &registry_count();
void for_each_shape(const std::function<void(const Shape &)> &fn);
int run_threads(int n);
