/*
 * Provides a growable byte buffer and the block allocation beneath it. Small blocks come from
 * malloc, large ones from their own mappings in whole huge pages. No block records its size, so
 * the buffer works it out from its capacity plus padding whenever it releases one.
 */
#include "core/text_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t mappedSize(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

// Only advice: without huge pages (or on systems that lack the advice) a
// block works the same, only slower to fill.
void adviseHuge(void* block, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  ::madvise(block, bytes, MADV_HUGEPAGE);
#else
  (void)block;
  (void)bytes;
#endif
}

}  // namespace

void* allocateLarge(std::size_t bytes) {
  // releaseLarge must get the same `bytes`, because that number alone chooses between free and
  // munmap.
  if (bytes < kLargeBlock) return std::malloc(bytes);
  void* block = ::mmap(nullptr, mappedSize(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  adviseHuge(block, mappedSize(bytes));
  return block;
}

void releaseLarge(void* block, std::size_t bytes) {
  if (!block) return;
  if (bytes < kLargeBlock) std::free(block);
  else ::munmap(block, mappedSize(bytes));
}

void adviseHugePages(const void* block, std::size_t bytes) {
  if (bytes < kLargeBlock) return;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  // Rounds inwards so that only whole huge pages are advised: 6 MiB starting at address 1 MiB
  // covers 2 to 6 MiB. A block holding no whole page gives an empty range.
  const std::uintptr_t first = (start + kHugePage - 1) / kHugePage * kHugePage;
  const std::uintptr_t end = (start + bytes) / kHugePage * kHugePage;
  if (first < end) adviseHuge(reinterpret_cast<void*>(first), end - first);
}

TextBuffer::TextBuffer(QByteArrayView bytes) { append(std::string_view(bytes.data(), static_cast<std::size_t>(bytes.size()))); }

TextBuffer::~TextBuffer() { releaseLarge(data_, capacity_ + kTextPadding); }

TextBuffer::TextBuffer(TextBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

TextBuffer& TextBuffer::operator=(TextBuffer&& other) noexcept {
  if (this != &other) {
    releaseLarge(data_, capacity_ + kTextPadding);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void TextBuffer::reserve(std::size_t bytes) {
  if (bytes <= capacity_) return;
  // A large block is rounded up to whole huge pages anyway: use them.
  std::size_t capacity = bytes + kTextPadding < kLargeBlock ? bytes : mappedSize(bytes + kTextPadding) - kTextPadding;
  // For 1,500,000 bytes the capacity becomes 2,097,152 - 64 = 2,097,088, so adding the padding on
  // release gives the mapped size again. A failed allocation throws before the old block is
  // touched.
  auto* grown = static_cast<char*>(allocateLarge(capacity + kTextPadding));
  if (!grown) throw std::bad_alloc();
  if (size_ > 0) std::memcpy(grown, data_, size_);
  releaseLarge(data_, capacity_ + kTextPadding);
  data_ = grown;
  capacity_ = capacity;
}

char* TextBuffer::extend(std::size_t bytes) {
  // Growing by at least half keeps repeated small appends from copying the contents each time.
  if (size_ + bytes > capacity_) reserve(std::max(size_ + bytes, capacity_ + capacity_ / 2));
  char* at = data_ + size_;
  size_ += bytes;
  return at;
}

void TextBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  // `bytes` must not view this buffer, since extend may free the old block before the copy.
  std::memcpy(extend(bytes.size()), bytes.data(), bytes.size());
}
