// UUIDs of version 4 (random) and version 7 (Unix-millisecond time, then
// random), as 16 bytes or in the lower-case hyphenated text form
// ("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"). Safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace qel_platform {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Uuid new_v4();
  static Uuid new_v7();
  // Version 7 for the given Unix time in milliseconds (the low 48 bits are kept).
  static Uuid new_v7_at(std::uint64_t unix_millis);

  int version() const { return bytes[6] >> 4; }
  // The 48-bit timestamp of a version-7 UUID.
  std::uint64_t v7_unix_millis() const;
  std::string to_string() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// Fresh UUIDs in text form.
inline std::string uuid_v4() { return Uuid::new_v4().to_string(); }
inline std::string uuid_v7() { return Uuid::new_v7().to_string(); }

}  // namespace qel_platform
