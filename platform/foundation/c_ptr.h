// The one owner of an object of a C library (OpenSSL's certificates, keys, numbers): a
// std::unique_ptr that frees it with the library's own function, so that it is move-only and
// freed exactly once, on every way out.
#pragma once

#include <memory>

namespace tavlen::platform {

template <typename T, void (*Free)(T*)>
struct FreeWith {
  void operator()(T* p) const { Free(p); }
};

template <typename T, void (*Free)(T*)>
using CPtr = std::unique_ptr<T, FreeWith<T, Free>>;

}  // namespace tavlen::platform
