#pragma once

// Replaces the global allocation functions of a test binary with malloc-backed ones that first
// call OnAllocation(n), which the including test defines. Include it in exactly one source of a
// binary of its own. Every form that frees what these return is replaced too, the nothrow one
// included (a stable sort's buffer takes it), so that none pairs with a sanitizer's own.

#include <cstddef>
#include <cstdlib>
#include <new>

void OnAllocation(std::size_t n) noexcept;

void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  OnAllocation(n);
  return std::malloc(n);
}
void* operator new(std::size_t n) {
  if (void* p = operator new(n, std::nothrow)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
