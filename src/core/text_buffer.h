#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <string_view>

// Memory for values of tens of megabytes. A fresh block is charged one
// page fault per 4 KiB on first touch, which costs more than filling it on
// a virtual machine; a block of at least kLargeBlock bytes is therefore its
// own anonymous mapping, advised for huge pages (one fault per 2 MiB).
inline constexpr std::size_t kLargeBlock = std::size_t{1} << 20;
void* allocateLarge(std::size_t bytes);
void releaseLarge(void* block, std::size_t bytes);
// Advises the whole 2 MiB pages inside a block of at least kLargeBlock
// bytes that came from elsewhere (a list reserved for 100,000 records) for
// huge pages, so that filling it faults once per 2 MiB. Only advice.
void adviseHugePages(const void* block, std::size_t bytes);

// A growable byte string, kept in large-block memory once it is large,
// always followed by kTextPadding readable bytes (parsers that read ahead
// need no copy of it).
class TextBuffer {
 public:
  static constexpr std::size_t kTextPadding = 64;

  TextBuffer() = default;
  // A copy of `bytes`; implicit so that short literal values pass as they are.
  TextBuffer(QByteArrayView bytes);  // NOLINT(google-explicit-constructor)
  ~TextBuffer();
  TextBuffer(TextBuffer&& other) noexcept;
  TextBuffer& operator=(TextBuffer&& other) noexcept;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  void reserve(std::size_t bytes);
  // `bytes` more bytes at the end, to be written by the caller.
  char* extend(std::size_t bytes);
  void append(std::string_view bytes);
  void append(char byte) { *extend(1) = byte; }
  // Keeps the first `bytes` bytes only.
  void shrink(std::size_t bytes) {
    if (bytes < size_) size_ = bytes;
  }

  const char* data() const { return size_ > 0 ? data_ : ""; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data(), size_}; }
  // The same bytes without a copy, valid while this buffer lives unchanged.
  QByteArray bytes() const { return QByteArray::fromRawData(data(), static_cast<qsizetype>(size_)); }

  bool operator==(const TextBuffer& other) const { return view() == other.view(); }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // usable bytes, padding not counted
};
