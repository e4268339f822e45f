#include "platform/secure/secret_bytes.h"

#include <string.h>

#include <algorithm>
#include <utility>

namespace tavlen::secure {

void wipe(void* p, size_t n) {
  if (p && n)
    explicit_bzero(p, n);
}

SecretBytes::SecretBytes(std::span<const uint8_t> bytes) : SecretBytes(withCapacity(bytes.size())) {
  std::copy(bytes.begin(), bytes.end(), data_.get());
  size_ = bytes.size();
}

SecretBytes SecretBytes::withCapacity(size_t capacity) {
  SecretBytes s;
  s.data_.reset(new uint8_t[capacity > 0 ? capacity : 1]);
  s.capacity_ = capacity;
  return s;
}

SecretBytes::SecretBytes(const SecretBytes& other) : SecretBytes(other.bytes()) {}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other)
    *this = SecretBytes(other);
  return *this;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretBytes::~SecretBytes() {
  wipe();
}

void SecretBytes::wipe() {
  secure::wipe(data_.get(), capacity_);
  size_ = 0;
}

bool SecretBytes::operator==(const SecretBytes& other) const {
  return size_ == other.size_ && std::equal(data(), data() + size_, other.data());
}

}  // namespace tavlen::secure
