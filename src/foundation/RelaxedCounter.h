// Fields of records that are written under a module's lock (or by its one
// thread) and read without it (the show tables, the statistics, look-ups from
// other threads): atomic loads and stores on the plain field, so that an
// unlocked reader sees a whole value and the race is well defined.
#pragma once

// Counters and flags: relaxed, nothing else is handed over through them.
template <class T>
static inline T Ld(const T& v) {
  return __atomic_load_n(&v, __ATOMIC_RELAXED);
}

template <class T>
static inline void St(T& v, T x) {
  __atomic_store_n(&v, x, __ATOMIC_RELAXED);
}

// Links of a list walked without its lock: the store releases and the load
// acquires, so that a walker that meets a record sees what was written in it
// before it was linked.
template <class T>
static inline T LdAcq(const T& v) {
  return __atomic_load_n(&v, __ATOMIC_ACQUIRE);
}

template <class T>
static inline void StRel(T& v, T x) {
  __atomic_store_n(&v, x, __ATOMIC_RELEASE);
}
