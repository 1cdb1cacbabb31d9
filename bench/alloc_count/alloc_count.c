// An allocation counter for the benchmarks, loaded with LD_PRELOAD: counts every call of malloc,
// calloc, realloc and the aligned forms (operator new reaches malloc) in the whole process, all
// threads, and hands the count to the program through qel_alloc_count() (found with dlsym; the
// Python benchmark uses ctypes). With ALLOC_COUNT_EXIT=1 the count is printed to standard error
// when the process exits. Each call goes on to glibc's own allocator (__libc_*), so nothing else
// changes; the count is a relaxed atomic add per call.
//
//   cc -O2 -shared -fPIC -o alloc_count.so alloc_count.c
//   LD_PRELOAD=./alloc_count.so program...
#define _GNU_SOURCE
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <errno.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
extern void __libc_free(void*);

static unsigned long long count;

static inline void counted(void) { __atomic_fetch_add(&count, 1, __ATOMIC_RELAXED); }

unsigned long long qel_alloc_count(void) { return __atomic_load_n(&count, __ATOMIC_RELAXED); }

void* malloc(size_t n) {
  counted();
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  counted();
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
  counted();
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
void* memalign(size_t a, size_t n) {
  counted();
  return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) {
  counted();
  return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
  counted();
  void* p = __libc_memalign(a, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(size_t n) {
  counted();
  return __libc_memalign(4096, n);
}

__attribute__((destructor)) static void report(void) {
  const char* e = getenv("ALLOC_COUNT_EXIT");
  if (e && *e == '1') fprintf(stderr, "alloc_count=%llu\n", qel_alloc_count());
}
