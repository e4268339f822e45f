// Bytes that hold a secret: wiped when they go away, never copied behind our back (the storage
// is allocated once at its final size; growing means a new, wiped-after copy). The storage is
// pages of its own, left out of core files and locked in memory where the limit allows
// (process_protection.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavlen::secure {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const uint8_t> bytes);
  explicit SecretBytes(std::string_view bytes)
      : SecretBytes(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) {}
  // Room for capacity bytes, none used yet.
  static SecretBytes withCapacity(size_t capacity);

  SecretBytes(const SecretBytes& other);
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  const uint8_t* data() const { return data_; }
  uint8_t* data() { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  // Marks n more bytes, written straight into data() + size(), as used.
  void grow(size_t n) { size_ += n; }

  bool operator==(const SecretBytes& other) const;

 private:
  void wipe();
  void release();

  uint8_t* data_ = nullptr;
  size_t mapped_ = 0;  // whole pages
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Wipes memory in a way the compiler may not drop.
void wipe(void* p, size_t n);

}  // namespace tavlen::secure
