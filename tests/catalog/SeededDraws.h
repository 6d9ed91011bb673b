// The same sequence of draws on every run, for tests over arbitrary input.
#pragma once

namespace catalog_test {

// next(n): a draw in [0, n) from a linear congruential sequence.
class SeededDraws {
 public:
  explicit SeededDraws(unsigned seed) : seed_(seed) {}
  unsigned operator()(unsigned n) {
    seed_ = seed_ * 1103515245u + 12345u;
    return (seed_ >> 16) % n;
  }

 private:
  unsigned seed_;
};

}  // namespace catalog_test
