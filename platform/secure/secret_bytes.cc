/*
 * Keeps each secret in an anonymous mapping of its own, protected before the first byte is
 * written. The constructors that take bytes go through withCapacity, a copy gets new pages, and a
 * move hands the mapping over and leaves the source empty. Giving storage back wipes it first,
 * then unlocks and unmaps it.
 */
#include "platform/secure/secret_bytes.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>

#include "platform/secure/process_protection.h"

namespace tavlen::secure {

void wipe(void* p, size_t n) {
  if (p && n)
    explicit_bzero(p, n);
}

SecretBytes::SecretBytes(std::span<const uint8_t> bytes) : SecretBytes(withCapacity(bytes.size())) {
  std::copy(bytes.begin(), bytes.end(), data_);
  size_ = bytes.size();
}

SecretBytes SecretBytes::withCapacity(size_t capacity) {
  SecretBytes s;
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages, at least one, since mmap refuses a length of 0: with 4096-byte
  // pages, 0 gives 4096 and 4097 gives 8192.
  size_t mapped = (std::max<size_t>(capacity, 1) + page - 1) / page * page;
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED)
    throw std::bad_alloc();
  protectPages(p, mapped);
  s.data_ = static_cast<uint8_t*>(p);
  s.mapped_ = mapped;
  s.capacity_ = capacity;
  return s;
}

SecretBytes::SecretBytes(const SecretBytes& other) : SecretBytes(other.bytes()) {}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  // The copy is complete before the move assignment releases the old storage, so a failed
  // allocation leaves this value as it was.
  if (this != &other)
    *this = SecretBytes(other);
  return *this;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretBytes::~SecretBytes() {
  release();
}

void SecretBytes::release() {
  wipe();
  if (data_) {
    unprotectPages(data_, mapped_);
    munmap(data_, mapped_);
  }
  data_ = nullptr;
  mapped_ = capacity_ = 0;
}

void SecretBytes::wipe() {
  // Clears the full capacity, not just size_, because bytes may have been written that grow has
  // not counted yet.
  secure::wipe(data_, capacity_);
  size_ = 0;
}

bool SecretBytes::operator==(const SecretBytes& other) const {
  return size_ == other.size_ && std::equal(data(), data() + size_, other.data());
}

}  // namespace tavlen::secure
