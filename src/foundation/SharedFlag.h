// Flags and values shared between threads, with the weakest memory order
// that is correct for each use.
//
// Relaxed<T>: a switch, level, stop flag or figure that one thread sets and
// others poll, where nothing else is handed over through it. Every access is
// a relaxed atomic: a reader sees a whole value, sooner or later the last one
// written, and orders nothing else by it.
//
// Published<T>: a flag or pointer that hands over what was written before it
// ("initialized", "loaded", "started", a list made ready): stores release and
// loads acquire, so a reader that sees the flag also sees what it announces.
//
// Both read and assign like the plain value they replace.
#pragma once

#include "foundation/SharedFlag.h"

#include <atomic>

template <class T, std::memory_order Load, std::memory_order Store, std::memory_order Rmw>
class SharedValue {
 public:
  constexpr SharedValue() noexcept : m_v(T()) {}
  constexpr SharedValue(T v) noexcept : m_v(v) {}
  SharedValue(const SharedValue&) = delete;
  SharedValue& operator=(const SharedValue&) = delete;

  operator T() const noexcept { return m_v.load(Load); }
  T load() const noexcept { return m_v.load(Load); }
  T operator=(T x) noexcept {
    m_v.store(x, Store);
    return x;
  }
  void store(T x) noexcept { m_v.store(x, Store); }
  T exchange(T x) noexcept { return m_v.exchange(x, Rmw); }
  // Stores desired only while the value is expected; else expected becomes the value.
  bool compare_exchange_strong(T& expected, T desired) noexcept {
    return m_v.compare_exchange_strong(expected, desired, Rmw, Load);
  }
  // Where one access needs a stronger order than the type's own.
  T load(std::memory_order o) const noexcept { return m_v.load(o); }
  void store(T x, std::memory_order o) noexcept { m_v.store(x, o); }
  T exchange(T x, std::memory_order o) noexcept { return m_v.exchange(x, o); }
  // Read-modify-write: atomic as a whole.
  T operator++() noexcept { return m_v.fetch_add(1, Rmw) + 1; }
  T operator--() noexcept { return m_v.fetch_sub(1, Rmw) - 1; }
  T operator++(int) noexcept { return m_v.fetch_add(1, Rmw); }
  T operator--(int) noexcept { return m_v.fetch_sub(1, Rmw); }
  T operator+=(T x) noexcept { return m_v.fetch_add(x, Rmw) + x; }
  T operator-=(T x) noexcept { return m_v.fetch_sub(x, Rmw) - x; }
  T operator|=(T x) noexcept { return m_v.fetch_or(x, Rmw) | x; }
  T operator&=(T x) noexcept { return m_v.fetch_and(x, Rmw) & x; }

 private:
  std::atomic<T> m_v;
};

template <class T>
using Relaxed = SharedValue<T, std::memory_order_relaxed, std::memory_order_relaxed, std::memory_order_relaxed>;
template <class T>
using Published = SharedValue<T, std::memory_order_acquire, std::memory_order_release, std::memory_order_acq_rel>;
