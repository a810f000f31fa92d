// Produces overlay files: list ('+'), remove and allow ('-') and tag ('T')
// entries over exact value texts, a string pool and a CRC32C trailer.
//
// Entries are written in the order they were added. The reader keeps the
// earliest entry of a key, so a producer normally adds one entry per key; the
// writer does not refuse duplicates, because tests need them.
#ifndef ZAVOZER_WRITER_OVERLAY_WRITER_H
#define ZAVOZER_WRITER_OVERLAY_WRITER_H

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

struct overlay_write_entry {
  std::string key;  // the value text, byte for byte; not empty, no 0 byte
  uint8_t op = '+';
  uint8_t remove = 0;  // '-' only: 1 removes, anything else allows
  uint8_t confidence = 0;
  uint8_t part_flags = 0;
  uint16_t categories = 0;
  std::string tags;  // JSON text; empty = no tags; no 0 byte
};

class overlay_writer {
 public:
  void list(std::string_view key, uint8_t confidence, uint8_t part_flags,
            uint16_t categories);
  void remove(std::string_view key);
  void allow(std::string_view key);
  void tag(std::string_view key, uint8_t part_flags, std::string_view tags);
  void add(overlay_write_entry e) { entries_.push_back(std::move(e)); }

  size_t size() const { return entries_.size(); }

  // The whole file. False (with *error) for an empty key, a 0 byte in a key
  // or tags text, an unknown op, or more entries than a reader accepts.
  bool bytes(std::vector<uint8_t>* out, std::string* error) const;
  // bytes(), then an atomic replace of `path`.
  bool write(const std::string& path, std::string* error) const;

 private:
  std::vector<overlay_write_entry> entries_;
};

#endif  // ZAVOZER_WRITER_OVERLAY_WRITER_H
