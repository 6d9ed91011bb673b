// Counters that are written under a module's lock and read without it (the
// show tables, the statistics): relaxed atomic loads and stores, so that an
// unlocked reader sees a whole value and the race is well defined.
#pragma once

template <class T>
static inline T Ld(const T& v) {
  return __atomic_load_n(&v, __ATOMIC_RELAXED);
}

template <class T>
static inline void St(T& v, T x) {
  __atomic_store_n(&v, x, __ATOMIC_RELAXED);
}
