// UTF-8 helpers shared by the SDKs and the core: decoding one character,
// validity, lossy decoding that replaces invalid sequences with U+FFFD, and
// the quoted debug rendering of a text that error messages show.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel_platform {

// Decodes the UTF-8 character starting at `s[0]`; returns its length in
// bytes, or 0 when the bytes are not a well-formed character.
std::size_t decode_utf8(std::string_view s, char32_t& out) noexcept;

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;

// `bytes` read as UTF-8, each maximal invalid subsequence (a character cut
// short included) replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of `cp`.
void append_utf8(std::string& out, char32_t cp);

// Appends `s` in double quotes with the escapes of a debug rendering (\", \\, \n, \r, \t,
// \0, other control bytes and DEL as \u{..} in lower-case hex); every other byte as it is.
void append_debug_quoted(std::string& out, std::string_view s);

}  // namespace qel_platform
