// Strict JSON reader over RapidJSON's SAX parser, and the compact writer.
//
// The text is tokenised once (in place, on a private copy) into a flat token
// list; the typed reading functions then walk the list. A syntax error stops
// tokenising and is reported only when reading reaches it, so errors come out
// in the order a streaming reader would meet them.
#include "qel_platform/json.hpp"

#include <fmt/format.h>
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "qel_platform/utf8.hpp"

namespace qel_platform::json {

// `data` points into Impl::buffer, where strings have already been decoded in place, so a token's
// text is usable only while that buffer exists and is not reallocated. It carries no terminator to
// rely on; read it together with `len`.
struct Reader::Token {
  enum Type : std::uint8_t {
    Null,
    True,
    False,
    Number,
    String,
    Key,
    BeginObject,
    EndObject,
    BeginArray,
    EndArray
  };
  Type type;
  std::uint32_t len = 0;
  std::size_t end = 0;         // offset just past the token in the text
  const char* data = nullptr;  // string, key or number text
  // Zero can mean "open" because a closing token is always stored after its opener and so never
  // has index 0. In `[1]` the tokens are 0 `[`, 1 the number and 2 `]`, and tokens[0].match
  // becomes 2.
  std::size_t match = 0;       // BeginObject/BeginArray: index of the closing token, 0 while open
};

namespace {

enum class NumberClass { Unsigned, Signed, Float };

// Writes `u` when the result is Unsigned and `i` when it is Signed. Integers that fit neither
// 64-bit type count as Float: 18446744073709551615 is Unsigned, but 18446744073709551616 makes
// from_chars fail and is Float. Text with a point or exponent is Float even when its value is
// whole, such as 1.0 or 1e2.
NumberClass classify(std::string_view text, std::uint64_t& u, std::int64_t& i) {
  if (text.find_first_of(".eE") != std::string_view::npos) return NumberClass::Float;
  const char* b = text.data();
  const char* e = b + text.size();
  if (!text.empty() && text.front() == '-') {
    auto r = std::from_chars(b, e, i);
    if (r.ec != std::errc() || r.ptr != e) return NumberClass::Float;
    // Folding minus zero into Unsigned means that Signed implies a value below zero. read_unsigned
    // relies on this: it refuses every Signed number, yet takes "-0" as 0.
    if (i == 0) {  // "-0"
      u = 0;
      return NumberClass::Unsigned;
    }
    return NumberClass::Signed;
  }
  auto r = std::from_chars(b, e, u);
  if (r.ec != std::errc() || r.ptr != e) return NumberClass::Float;
  return NumberClass::Unsigned;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

struct Reader::Impl {
  // A view of the caller's text, not a copy. Error positions, the lone surrogate search and
  // finish() go back to it, so it has to outlive the reader. It also keeps the original bytes that
  // in-place decoding overwrites in `buffer`.
  std::string_view text;
  Options options;
  std::string buffer;  // in-place tokenised copy of `text`
  std::vector<Token> tokens;
  // Set at most once, by the constructor. The tokens gathered before the error stay readable;
  // pending() hands the error out when they are used up.
  std::optional<Error> parse_error;
  std::size_t pos = 0;
  // Containers entered by the reading functions and not yet left. skip() and read_raw() pass over
  // whole containers without touching it.
  std::uint32_t depth = 0;
  // End offset of the token consumed last, which places errors that are noticed after the reader
  // has moved on.
  std::size_t last_end = 0;

  Error make_error(std::string message, std::size_t index) const {
    index = std::min(index, text.size());
    std::size_t line = 1, column = 0;
    for (std::size_t k = 0; k < index; ++k) {
      if (text[k] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    message += fmt::format(" at line {} column {}", line, column);
    return Error{std::move(message), line, column};
  }

  const Token* next() const { return pos < tokens.size() ? &tokens[pos] : nullptr; }
  // Meant for the moment next() returns null. Without a stored syntax error the document simply
  // had no more values, which is reported as an early end of text.
  Error pending() const {
    if (parse_error) return *parse_error;
    return make_error("EOF while parsing a value", text.size());
  }
  void consume() {
    last_end = tokens[pos].end;
    ++pos;
  }
  // Start offset of the value token at `index` (after separators).
  std::size_t value_start(std::size_t from) const {
    // Commas and colons leave no tokens, so the gap between two values has to be walked in the
    // text itself.
    while (from < text.size() && (is_ws(text[from]) || text[from] == ',' || text[from] == ':'))
      ++from;
    return from;
  }

  std::string describe(const Token& t) const {
    switch (t.type) {
      case Token::Null:
        return "null";
      case Token::True:
        return "boolean `true`";
      case Token::False:
        return "boolean `false`";
      case Token::Number: {
        std::uint64_t u;
        std::int64_t i;
        std::string_view s(t.data, t.len);
        if (classify(s, u, i) == NumberClass::Float) return fmt::format("floating point `{}`", s);
        return fmt::format("integer `{}`", s);
      }
      case Token::String:
      case Token::Key: {
        std::string text = "string ";
        append_debug_quoted(text, std::string_view(t.data, t.len));
        return text;
      }
      case Token::BeginArray:
        return "sequence";
      case Token::BeginObject:
        return "map";
      default:
        return "value";
    }
  }
  Error invalid_type(const Token& t, std::string_view expected) const {
    bool container = t.type == Token::BeginArray || t.type == Token::BeginObject;
    // For a container the position is just before its opening bracket, for other tokens just after
    // their last character.
    return make_error(fmt::format("invalid type: {}, expected {}", describe(t), expected),
                      container ? t.end - 1 : t.end);
  }

  Status enter(const Token& t) {
    // With max_depth 2, the third bracket of `[[[` is refused because depth is already 2. The
    // check comes before any change, so a refused container is neither counted nor consumed.
    // Whoever consumes the closing token must decrement `depth` again.
    if (depth + 1 > options.max_depth)
      return std::unexpected(make_error("recursion limit exceeded", t.end));
    ++depth;
    consume();
    return {};
  }
};

namespace {

// In-place string stream without RapidJSON's local-copy optimisation, so that
// the handler sees the position just past each token.
struct InsituStream {
  using Ch = char;
  char* src;
  char* head;
  char* dst = nullptr;
  Ch Peek() const { return *src; }
  Ch Take() { return *src++; }
  std::size_t Tell() const { return static_cast<std::size_t>(src - head); }
  Ch* PutBegin() { return dst = src; }
  void Put(Ch c) { *dst++ = c; }
  std::size_t PutEnd(Ch* begin) { return static_cast<std::size_t>(dst - begin); }
  Ch* Push(std::size_t count) {
    Ch* b = dst;
    dst += count;
    return b;
  }
  void Pop(std::size_t count) { dst -= count; }
  void Flush() {}
};

// SAX handler building the token list.
struct Tokeniser {
  Reader::Impl* impl;
  InsituStream* stream;
  // Token indices of the containers still open, innermost last. finish() uses the last one to fill
  // in `match`.
  std::vector<std::size_t> open;
  // When a handler method returns false, RapidJSON reports just that parsing was terminated. The
  // real reason is kept here, and the constructor prefers it to the parser's code.
  std::optional<Error> own_error;

  using Token = Reader::Token;

  // The iterative parser reports brackets before taking them from the stream,
  // every other token after.
  bool push(Token::Type type, const char* data = nullptr, std::size_t len = 0) {
    Token t{type};
    bool bracket = type == Token::BeginObject || type == Token::EndObject ||
                   type == Token::BeginArray || type == Token::EndArray;
    // Adding one for brackets makes `end` mean the same for all tokens: the offset just past the
    // last character.
    t.end = stream->Tell() + (bracket ? 1 : 0);
    t.data = data;
    t.len = static_cast<std::uint32_t>(len);
    impl->tokens.push_back(t);
    return true;
  }
  bool begin(Token::Type type) {
    // With limit_skipped the nesting limit applies to the whole text while it is tokenised,
    // including parts that are later skipped. Otherwise enter() applies it to the containers
    // actually read.
    if (impl->options.limit_skipped && open.size() + 1 > impl->options.max_depth) {
      own_error = impl->make_error("recursion limit exceeded", stream->Tell() + 1);
      return false;
    }
    open.push_back(impl->tokens.size());
    return push(type);
  }
  bool finish(Token::Type type) {
    push(type);
    // The closing token was pushed just before, so it is the last in the list. The opener is found
    // by index, because pushing may have moved the vector's storage.
    impl->tokens[open.back()].match = impl->tokens.size() - 1;
    open.pop_back();
    return true;
  }

  bool Null() { return push(Token::Null); }
  bool Bool(bool b) { return push(b ? Token::True : Token::False); }
  // Numbers arrive as text (kParseNumbersAsStringsFlag); these are unused.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  // The number's characters stay in place just before the current position.
  bool RawNumber(const char*, rapidjson::SizeType len, bool) {
    // The pointer passed by RapidJSON is ignored and the start is worked out from the stream. In
    // `[123]` the position after the number is 4 and the length 3, so the text starts at offset 1.
    return push(Token::Number, stream->head + stream->Tell() - len, len);
  }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    return whole_code_points(s, len) && push(Token::String, s, len);
  }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    return whole_code_points(s, len) && push(Token::Key, s, len);
  }

  // RapidJSON pairs a leading surrogate escape with its trailing one but takes a trailing one
  // alone (the escape of U+DCFF, say) as a code point of its own, which is no character: refuse it,
  // as the validation refuses raw text that is not UTF-8. Its UTF-8 form (ED followed by A0..BF)
  // can only have come from such an escape.
  bool whole_code_points(const char* s, std::size_t len) {
    // Looking at bytes without decoding is enough, because 0xED cannot be a continuation byte in
    // UTF-8. U+D7FF (ED 9F BF) passes, while U+DCFF (ED B3 BF) is refused.
    for (std::size_t i = 0; i + 1 < len; ++i) {
      if (static_cast<unsigned char>(s[i]) == 0xED &&
          static_cast<unsigned char>(s[i + 1]) >= 0xA0) {
        own_error = impl->make_error("lone leading surrogate in hex escape", lone_escape_end(s));
        return false;
      }
    }
    return true;
  }
  // Position just past the first lone trailing surrogate escape of the string whose decoded text
  // starts at `s` (decoded in place: the original text from there still holds the escapes).
  std::size_t lone_escape_end(const char* s) const {
    const std::string_view text = impl->text;
    // The copy and the original have the same length and layout, so an offset into one is valid in
    // the other. The original must be searched because the escapes in the copy have been
    // overwritten.
    std::size_t i = static_cast<std::size_t>(s - stream->head);
    const std::size_t end = std::min(stream->Tell(), text.size());
    auto hex4 = [&](std::size_t at) {
      unsigned v = 0;
      for (std::size_t k = at; k < at + 4; ++k) {
        const char c = text[k];
        // Setting bit 0x20 turns an upper-case letter into lower case: 'F' becomes 'f', and 'f' -
        // 'a' + 10 is 15. Digits sort before letters, so the comparison with '9' separates the
        // two. The parser has already checked that these are hex digits.
        v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
      }
      return v;
    };
    while (i + 6 <= end) {
      if (text[i] != '\\') {
        ++i;
        continue;
      }
      if (text[i + 1] != 'u') {
        // Stepping over both characters keeps an escaped backslash followed by the letters uDCFF
        // from being read as a surrogate escape.
        i += 2;
        continue;
      }
      const unsigned cp = hex4(i + 2);
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        i += 12;  // a pair (RapidJSON refused a leading one without its trailing one)
        continue;
      }
      if (cp >= 0xDC00 && cp <= 0xDFFF) return i + 6;
      i += 6;
    }
    return end;
  }
  bool StartObject() { return begin(Token::BeginObject); }
  bool EndObject(rapidjson::SizeType) { return finish(Token::EndObject); }
  bool StartArray() { return begin(Token::BeginArray); }
  bool EndArray(rapidjson::SizeType) { return finish(Token::EndArray); }
};

// Turns a RapidJSON error code into the reader's own wording. `c` is the byte at the error offset,
// or 0 at the end of the text; `at_eof` distinguishes "the text stopped" from "something else
// stood there".
std::string syntax_message(rapidjson::ParseErrorCode code, bool at_eof, unsigned char c) {
  using namespace rapidjson;
  switch (code) {
    case kParseErrorDocumentEmpty:
      return "EOF while parsing a value";
    case kParseErrorDocumentRootNotSingular:
      return "trailing characters";
    case kParseErrorObjectMissName:
      return at_eof ? "EOF while parsing an object" : "key must be a string";
    case kParseErrorObjectMissColon:
      return at_eof ? "EOF while parsing an object" : "expected `:`";
    case kParseErrorObjectMissCommaOrCurlyBracket:
      return at_eof ? "EOF while parsing an object" : "expected `,` or `}`";
    case kParseErrorArrayMissCommaOrSquareBracket:
      return at_eof ? "EOF while parsing a list" : "expected `,` or `]`";
    case kParseErrorStringUnicodeEscapeInvalidHex:
      return "invalid escape";
    case kParseErrorStringUnicodeSurrogateInvalid:
      return "lone leading surrogate in hex escape";
    case kParseErrorStringEscapeInvalid:
      // `c` is also 0 at the end of the text, so without the at_eof test a text that ends here
      // would be reported as holding a control character.
      if (c < 0x20 && !at_eof)
        return "control character (\\u0000-\\u001F) found while parsing a string";
      return "invalid escape";
    case kParseErrorStringMissQuotationMark:
      return "EOF while parsing a string";
    case kParseErrorStringInvalidEncoding:
      return "invalid unicode code point";
    case kParseErrorNumberTooBig:
      return "number out of range";
    case kParseErrorNumberMissFraction:
    case kParseErrorNumberMissExponent:
      return "invalid number";
    default:
      return at_eof ? "EOF while parsing a value" : "expected value";
  }
}

}  // namespace

Reader::Reader(std::string_view text, Options options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.text = text;
  m.options = options;
  // The in-place parser writes into this copy. The string's own terminating NUL also marks the end
  // of input for the stream, which has no length of its own.
  m.buffer.assign(text);
  // A starting guess that saves reallocations, not a limit: 1600 bytes of text reserve 104 tokens.
  // The cap of 65536 keeps a huge text from reserving memory in proportion before it is parsed.
  m.tokens.reserve(std::min<std::size_t>(text.size() / 16 + 4, 1 << 16));
  InsituStream stream{m.buffer.data(), m.buffer.data()};
  Tokeniser handler{&m, &stream, {}, {}};
  rapidjson::Reader parser;
  // The iterative parser keeps deep nesting off the call stack. Stopping when the first value is
  // done leaves whatever follows it to finish(). Numbers arrive as text so that their exact digits
  // survive for classify() and read_raw().
  constexpr unsigned flags = rapidjson::kParseInsituFlag | rapidjson::kParseValidateEncodingFlag |
                             rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
                             rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult result = parser.Parse<flags>(stream, handler);
  if (result.IsError()) {
    if (handler.own_error) {
      m.parse_error = std::move(handler.own_error);
    } else {
      std::size_t offset = result.Offset();
      // Separates the true end from a NUL byte inside the text; both look like the end of input to
      // the stream.
      bool at_eof = offset >= text.size();
      unsigned char c = at_eof ? 0 : static_cast<unsigned char>(text[offset]);
      std::string msg = syntax_message(result.Code(), at_eof, c);
      // An embedded NUL ends the tokeniser's view of the text.
      if (!at_eof && c == 0)
        msg = result.Code() == rapidjson::kParseErrorStringMissQuotationMark
                  ? "control character (\\u0000-\\u001F) found while parsing a string"
                  : "expected value";
      // One past the offset makes the column name the offending character: a bad character at
      // offset 3 of a one-line text is reported at column 4.
      m.parse_error = m.make_error(std::move(msg), offset + 1);
    }
  }
}

// Defined here, where Impl is a complete type, as the unique_ptr needs to delete it.
Reader::~Reader() = default;

// Looks without consuming, so repeated calls give the same answer. An integer too large for 64
// bits reports Kind::Float, in line with classify(). A closing bracket or a key is an error here,
// since neither starts a value.
std::expected<Kind, Error> Reader::peek() const {
  const Token* t = impl_->next();
  if (!t) return std::unexpected(impl_->pending());
  switch (t->type) {
    case Token::Null:
      return Kind::Null;
    case Token::True:
    case Token::False:
      return Kind::Bool;
    case Token::Number: {
      std::uint64_t u;
      std::int64_t i;
      return classify(std::string_view(t->data, t->len), u, i) == NumberClass::Float
                 ? Kind::Float
                 : Kind::Integer;
    }
    case Token::String:
      return Kind::String;
    case Token::BeginArray:
      return Kind::Array;
    case Token::BeginObject:
      return Kind::Object;
    default:
      return std::unexpected(impl_->make_error("expected value", t->end));
  }
}

bool Reader::take_null() {
  const Token* t = impl_->next();
  // Running out of tokens also returns false; the read that follows then reports the pending
  // error.
  if (!t || t->type != Token::Null) return false;
  impl_->consume();
  return true;
}

// Passes over one whole value. A container costs one jump through `match`, whatever its size, and
// depth stays as it was because the container is never entered.
Status Reader::skip() {
  Impl& m = *impl_;
  const Token* t = m.next();
  if (!t) return std::unexpected(m.pending());
  if (t->type == Token::BeginArray || t->type == Token::BeginObject) {
    if (t->match == 0)
      return std::unexpected(m.pending());  // never closed: the syntax error follows
    m.pos = t->match;
  }
  m.consume();
  return {};
}

Status Reader::read(std::string& out) {
  Impl& m = *impl_;
  const Token* t = m.next();
  if (!t) return std::unexpected(m.pending());
  if (t->type != Token::String) return std::unexpected(m.invalid_type(*t, "a string"));
  // Copies by length, so a string holding an escaped NUL is kept whole. Type errors leave both
  // `out` and the position unchanged.
  out.assign(t->data, t->len);
  m.consume();
  return {};
}

Status Reader::read(bool& out) {
  Impl& m = *impl_;
  const Token* t = m.next();
  if (!t) return std::unexpected(m.pending());
  if (t->type != Token::True && t->type != Token::False)
    return std::unexpected(m.invalid_type(*t, "a boolean"));
  out = t->type == Token::True;
  m.consume();
  return {};
}

Status Reader::read(double& out) {
  Impl& m = *impl_;
  const Token* t = m.next();
  if (!t) return std::unexpected(m.pending());
  if (t->type != Token::Number) return std::unexpected(m.invalid_type(*t, "f64"));
  // from_chars does not touch `out` when the result is out of range, so the zero has to be stored
  // explicitly.
  auto r = std::from_chars(t->data, t->data + t->len, out);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow cannot pass the tokeniser's range check.
    out = 0.0;
  }
  m.consume();
  return {};
}

Status Reader::read(float& out) {
  Impl& m = *impl_;
  const Token* t = m.next();
  if (!t) return std::unexpected(m.pending());
  if (t->type != Token::Number) return std::unexpected(m.invalid_type(*t, "f32"));
  double d = 0;
  auto r = std::from_chars(t->data, t->data + t->len, d);
  // Concerns the range of double. A number such as 1e-60 is a valid double and becomes zero in the
  // narrowing below instead.
  if (r.ec == std::errc::result_out_of_range) d = 0.0;
  out = static_cast<float>(d);
  m.consume();
  return {};
}

// `name` appears in the messages as the expected type. `max` must not be negative, since it is
// compared as an unsigned value. With the limits -128 and 127, 200 fails the Unsigned case and
// -129 the Signed one, both as invalid values, while 1.0 is refused as the wrong type.
std::expected<std::int64_t, Error> Reader::read_signed(std::string_view name, std::int64_t min,
                                                       std::int64_t max) {
  Impl& m = *impl_;
  const Token* t = m.next();
  if (!t) return std::unexpected(m.pending());
  if (t->type != Token::Number) return std::unexpected(m.invalid_type(*t, name));
  std::uint64_t u = 0;
  std::int64_t i = 0;
  std::string_view s(t->data, t->len);
  switch (classify(s, u, i)) {
    case NumberClass::Float:
      return std::unexpected(m.invalid_type(*t, name));
    case NumberClass::Unsigned:
      if (u > static_cast<std::uint64_t>(max))
        return std::unexpected(
            m.make_error(fmt::format("invalid value: integer `{}`, expected {}", s, name), t->end));
      i = static_cast<std::int64_t>(u);
      break;
    case NumberClass::Signed:
      // No comparison with `max` is needed: a Signed number is below zero.
      if (i < min)
        return std::unexpected(
            m.make_error(fmt::format("invalid value: integer `{}`, expected {}", s, name), t->end));
      break;
  }
  m.consume();
  return i;
}

std::expected<std::uint64_t, Error> Reader::read_unsigned(std::string_view name,
                                                          std::uint64_t max) {
  Impl& m = *impl_;
  const Token* t = m.next();
  if (!t) return std::unexpected(m.pending());
  if (t->type != Token::Number) return std::unexpected(m.invalid_type(*t, name));
  std::uint64_t u = 0;
  std::int64_t i = 0;
  std::string_view s(t->data, t->len);
  switch (classify(s, u, i)) {
    case NumberClass::Float:
      return std::unexpected(m.invalid_type(*t, name));
    case NumberClass::Signed:
      return std::unexpected(
          m.make_error(fmt::format("invalid value: integer `{}`, expected {}", s, name), t->end));
    case NumberClass::Unsigned:
      if (u > max)
        return std::unexpected(
            m.make_error(fmt::format("invalid value: integer `{}`, expected {}", s, name), t->end));
      break;
  }
  m.consume();
  return u;
}

Status Reader::begin_array(std::string_view expecting) {
  Impl& m = *impl_;
  const Token* t = m.next();
  if (!t) return std::unexpected(m.pending());
  if (t->type != Token::BeginArray) return std::unexpected(m.invalid_type(*t, expecting));
  return m.enter(*t);
}

// Call after begin_array, and before each element. True leaves the element unconsumed, so the
// caller must read or skip it; otherwise the next call finds the same token and returns true
// again. False means the closing bracket was consumed and the array left.
std::expected<bool, Error> Reader::next_element() {
  Impl& m = *impl_;
  const Token* t = m.next();
  if (!t) return std::unexpected(m.pending());
  if (t->type == Token::EndArray) {
    m.consume();
    --m.depth;
    return false;
  }
  return true;
}

Status Reader::begin_object(std::string_view expecting) {
  Impl& m = *impl_;
  const Token* t = m.next();
  if (!t) return std::unexpected(m.pending());
  if (t->type != Token::BeginObject) return std::unexpected(m.invalid_type(*t, expecting));
  return m.enter(*t);
}

// Consumes the key, or the closing brace when it returns an empty optional. The value must be read
// or skipped before the next call, because the token found here is taken as a key without a check.
// The view points into the reader's buffer and must not outlive the reader.
std::expected<std::optional<std::string_view>, Error> Reader::next_key() {
  Impl& m = *impl_;
  const Token* t = m.next();
  if (!t) return std::unexpected(m.pending());
  if (t->type == Token::EndObject) {
    m.consume();
    --m.depth;
    return std::optional<std::string_view>();
  }
  std::string_view key(t->data, t->len);
  m.consume();
  return std::optional<std::string_view>(key);
}

// Accepts a record as an object keyed by name or as an array in the order of `fields`. Optional
// fields that are absent are not touched, so their targets keep the values they had before the
// call. On an error, fields already read stay written.
Status Reader::read_record(std::string_view name, std::span<const Field> fields) {
  Impl& m = *impl_;
  const Token* t = m.next();
  if (!t) return std::unexpected(m.pending());
  const std::size_t n = fields.size();

  auto read_field = [&](const Field& f) -> Status {
    // take_null consumes the null, so the field's own reader must not run after it. Fields without
    // this flag see the null themselves.
    if (f.null_default_ && take_null()) {
      f.reset_(f.target_);
      return {};
    }
    return f.read_(*this, f.target_, f.custom_);
  };

  if (t->type == Token::BeginObject) {
    if (auto s = m.enter(*t); !s) return s;
    std::vector<bool> seen(n, false);
    for (;;) {
      t = m.next();
      if (!t) return std::unexpected(m.pending());
      if (t->type == Token::EndObject) {
        m.consume();
        --m.depth;
        // Checked in declaration order, so the first missing required field is the one reported.
        // The position is just past the closing brace.
        for (std::size_t k = 0; k < n; ++k) {
          if (fields[k].required_ && !seen[k])
            return std::unexpected(
                m.make_error(fmt::format("missing field `{}`", fields[k].key_), m.last_end));
        }
        return {};
      }
      std::string_view key(t->data, t->len);
      m.consume();
      std::size_t k = 0;
      for (; k < n; ++k) {
        // The empty test matters because an empty JSON key would otherwise match a field that has
        // no alias.
        if (fields[k].key_ == key || (!fields[k].alias_.empty() && fields[k].alias_ == key)) break;
      }
      if (k == n) {
        // Unknown keys are ignored, but their value must be passed over so that the next token is
        // again a key or the closing brace.
        if (auto s = skip(); !s) return s;
        continue;
      }
      // `seen` is indexed by field, so a key and its alias in the same object count as duplicates,
      // and the message uses the main key.
      if (seen[k])
        return std::unexpected(
            m.make_error(fmt::format("duplicate field `{}`", fields[k].key_), m.last_end));
      seen[k] = true;
      if (auto s = read_field(fields[k]); !s) return s;
    }
  }

  if (t->type == Token::BeginArray) {
    if (auto s = m.enter(*t); !s) return s;
    std::size_t k = 0;
    for (; k < n; ++k) {
      t = m.next();
      if (!t) return std::unexpected(m.pending());
      if (t->type == Token::EndArray) break;
      if (auto s = read_field(fields[k]); !s) return s;
    }
    // The loop ends either at the closing bracket or with the fields used up, so the token is
    // fetched anew to tell the two apart. For `[1,2, 3]` and two fields, last_end is 4,
    // value_start moves to 6 and the error names column 7, where the 3 stands.
    t = m.next();
    if (!t) return std::unexpected(m.pending());
    if (t->type != Token::EndArray)
      return std::unexpected(m.make_error("trailing characters", m.value_start(m.last_end) + 1));
    m.consume();
    --m.depth;
    // Here `k` is the number of elements found. A short array is accepted as long as the fields
    // from `k` on are all optional; their targets are left alone.
    for (std::size_t j = k; j < n; ++j) {
      if (fields[j].required_)
        return std::unexpected(m.make_error(
            fmt::format("invalid length {}, expected struct {} with {} elements", k, name, n),
            m.last_end));
    }
    return {};
  }

  return std::unexpected(m.invalid_type(*t, fmt::format("struct {}", name)));
}

// Writes one value back out from its tokens, so `out` is compact JSON and not a slice of the text:
// whitespace goes and string escapes take the writer's form. Key order and repeated keys are kept.
Status Reader::read_raw(std::string& out) {
  Impl& m = *impl_;
  const Token* t = m.next();
  if (!t) return std::unexpected(m.pending());
  std::size_t last = m.pos;
  if (t->type == Token::BeginArray || t->type == Token::BeginObject) {
    if (t->match == 0) return std::unexpected(m.pending());
    last = t->match;
  }
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  for (std::size_t k = m.pos; k <= last; ++k) {
    const Token& x = m.tokens[k];
    switch (x.type) {
      case Token::Null:
        w.Null();
        break;
      case Token::True:
        w.Bool(true);
        break;
      case Token::False:
        w.Bool(false);
        break;
      case Token::Number:
        // The original characters are passed through, so 1.50 stays 1.50 and an integer of any
        // length loses no digits.
        w.RawValue(x.data, x.len, rapidjson::kNumberType);
        break;
      case Token::String:
        w.String(x.data, x.len);
        break;
      case Token::Key:
        w.Key(x.data, x.len);
        break;
      case Token::BeginObject:
        w.StartObject();
        break;
      case Token::EndObject:
        w.EndObject();
        break;
      case Token::BeginArray:
        w.StartArray();
        break;
      case Token::EndArray:
        w.EndArray();
        break;
    }
  }
  out.assign(buf.GetString(), buf.GetSize());
  // The position moves to the value's last token, so that consume() steps past it and sets
  // last_end to the end of the whole value.
  m.pos = last;
  m.consume();
  return {};
}

// Describes the token that comes next, so use it before that token is consumed. For a value
// already read, error_here gives the position just past it.
Error Reader::invalid_type(std::string_view expected) const {
  const Token* t = impl_->next();
  if (!t) return impl_->pending();
  return impl_->invalid_type(*t, expected);
}

Error Reader::error_here(std::string_view message) const {
  return impl_->make_error(std::string(message), impl_->last_end);
}

// Call after the top-level value has been read. Unread tokens are reported first, since they stand
// before a syntax error in the text. With neither, the rest of the text is checked by hand because
// tokenising stopped after the first value: in `1 x` it finds the x at offset 2 and reports column
// 3.
Status Reader::finish() {
  Impl& m = *impl_;
  if (m.pos < m.tokens.size())
    return std::unexpected(m.make_error("trailing characters", m.last_end + 1));
  if (m.parse_error) return std::unexpected(*m.parse_error);
  std::size_t k = m.last_end;
  while (k < m.text.size() && is_ws(m.text[k])) ++k;
  if (k < m.text.size()) return std::unexpected(m.make_error("trailing characters", k + 1));
  return {};
}

// Expects the variant's name to have been consumed already, as the position comes from the last
// token read. Two variants give "`a` or `b`", three give "one of `a`, `b`, `c`".
Error unknown_variant(const Reader& r, std::string_view text,
                      std::span<const std::string_view> variants) {
  std::string expected;
  if (variants.empty()) {
    return r.error_here(fmt::format("unknown variant `{}`, there are no variants", text));
  } else if (variants.size() == 1) {
    expected = fmt::format("`{}`", variants[0]);
  } else if (variants.size() == 2) {
    expected = fmt::format("`{}` or `{}`", variants[0], variants[1]);
  } else {
    expected = "one of ";
    for (std::size_t k = 0; k < variants.size(); ++k) {
      if (k) expected += ", ";
      expected += fmt::format("`{}`", variants[k]);
    }
  }
  return r.error_here(fmt::format("unknown variant `{}`, expected {}", text, expected));
}

// ---- Writer ----

struct Writer::Impl {
  // Must be declared before `writer`, which keeps a pointer to it. Moving a Writer hands over the
  // Impl pointer and leaves this object in place, so that pointer stays valid.
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                    rapidjson::CrtAllocator, rapidjson::kWriteValidateEncodingFlag>
      writer{buffer};
  // Once set it stays set. The calls can be chained without checks, and finish() reports the
  // failure at the end.
  bool failed = false;
  void check(bool ok) {
    if (!ok) failed = true;
  }
};

Writer::Writer() : impl_(std::make_unique<Impl>()) {}
// Leaves the source without an Impl, so it may then be destroyed or assigned to, but not written
// to.
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

Writer& Writer::begin_object() {
  impl_->check(impl_->writer.StartObject());
  return *this;
}
Writer& Writer::end_object() {
  impl_->check(impl_->writer.EndObject());
  return *this;
}
Writer& Writer::begin_array() {
  impl_->check(impl_->writer.StartArray());
  return *this;
}
Writer& Writer::end_array() {
  impl_->check(impl_->writer.EndArray());
  return *this;
}
Writer& Writer::key(std::string_view k) {
  impl_->check(impl_->writer.Key(k.data(), static_cast<rapidjson::SizeType>(k.size())));
  return *this;
}
Writer& Writer::null() {
  impl_->check(impl_->writer.Null());
  return *this;
}
Writer& Writer::value(std::string_view s) {
  // The encoding flag makes the writer return false for text that is not valid UTF-8; check()
  // records that, here and for keys.
  impl_->check(impl_->writer.String(s.data(), static_cast<rapidjson::SizeType>(s.size())));
  return *this;
}
Writer& Writer::value(bool b) {
  impl_->check(impl_->writer.Bool(b));
  return *this;
}
Writer& Writer::write_signed(std::int64_t v) {
  impl_->check(impl_->writer.Int64(v));
  return *this;
}
Writer& Writer::write_unsigned(std::uint64_t v) {
  impl_->check(impl_->writer.Uint64(v));
  return *this;
}

// Gives up the text when one complete root value was written. A writer that received nothing, or
// still has a container open, yields an error. An encoding failure is tested first, so it is the
// one reported when both apply.
std::expected<std::string, Error> Writer::finish() && {
  if (impl_->failed)
    return std::unexpected(Error{"invalid JSON text: a string is not valid UTF-8"});
  if (!impl_->writer.IsComplete())
    return std::unexpected(Error{"invalid JSON text: the document is not complete"});
  // The size is passed explicitly, so the copy does not depend on a terminator.
  return std::string(impl_->buffer.GetString(), impl_->buffer.GetSize());
}

}  // namespace qel_platform::json
