// Polls a condition until it holds or the time is up.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

// True as soon as the condition holds; false when it still does not after
// ms milliseconds.
inline bool WaitFor(const std::function<bool()>& condition, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
