// Strict JSON reading and compact JSON writing for request and response bodies.
//
// Reading
// -------
// A `json::Reader` reads one JSON text. Records describe their fields and let
// the reader do the rest:
//
//     struct Owner { std::string id; };
//     json::Status read_json(json::Reader& r, Owner& out) {       // found by ADL
//       return r.read_record("Owner", {json::field("ID", out.id)});
//     }
//
//     struct Page {
//       std::string name;
//       std::int64_t max_keys = 0;
//       bool is_truncated = false;
//       std::optional<std::string> last_modified;   // JSON null -> none
//       std::vector<Owner> owners;
//       std::map<std::string, std::string> meta;
//     };
//     json::Status read_json(json::Reader& r, Page& out) {
//       return r.read_record("Page", {
//           json::field("Name", out.name),
//           json::field("MaxKeys", out.max_keys),
//           json::field("IsTruncated", out.is_truncated),
//           json::field("LastModified", out.last_modified),
//           json::field("Owners", out.owners),
//           json::field("Meta", out.meta).null_default(),
//       });
//     }
//
//     std::expected<Page, json::Error> page = json::read_document<Page>(body);
//
// Rules applied by `read_document` and `Reader::read_record`:
//  - the text is exactly one JSON value; only space, tab, line feed and carriage
//    return may follow it ("trailing characters");
//  - a record is a JSON object whose keys are matched byte for byte; unknown
//    keys are skipped with their value, whatever it holds; a field whose key
//    does not come keeps the value it had before reading (so a default-
//    constructed record gives the empty text, 0, false, empty list, none);
//  - a described key given twice in one object fails ("duplicate field `Key`"),
//    also when the first value was null; a field's alias counts as the same
//    field and the error names the field's first key;
//  - `.required()` fields that did not come fail ("missing field `Key`");
//  - a record may also be given as a JSON array of its field values in the
//    order of the field list; missing trailing elements keep their value (a
//    missing required one fails with "invalid length ..."), an element beyond
//    the last field fails ("trailing characters");
//  - anything but an object or an array where a record is expected fails with
//    "invalid type: <found>, expected struct <Name>";
//  - a JSON null is accepted only by `std::optional` fields (none) and by
//    fields marked `.null_default()` (the type's default value);
//  - integers must be JSON numbers without fraction or exponent inside the
//    target's range: "1.0" for an integer fails with
//    "invalid type: floating point `1.0`, expected i64", a quoted number fails
//    with "invalid type: string \"12\", expected u64", a negative number for an
//    unsigned field fails with "invalid value: integer `-1`, expected u64";
//  - other wrong types fail with "invalid type: <found>, expected <what>"
//    where <found> is null, "boolean `true`", "integer `5`",
//    "floating point `1.5`", "string \"x\"", "sequence" or "map" and <what> is
//    "a string", "a boolean", the integer type ("i64", "u64", "i32", "u16"...),
//    "f64"/"f32", "a sequence", "a map" or "struct <Name>";
//  - arrays and objects nest at most `Options::max_depth` (127) levels, the
//    outermost value being level 1 ("recursion limit exceeded"); with
//    `Options::limit_skipped == false` values skipped under unknown keys are not
//    counted;
//  - maps (`std::map`/`std::unordered_map` of text to T) keep the later value of
//    a repeated member key;
//  - malformed text gives a syntax message such as "EOF while parsing a value",
//    "expected value", "expected `,` or `}`", "invalid escape".
// Every error message ends with " at line L column C", the place where reading
// stopped. Errors are reported in reading order: a record error that comes
// before a syntax error later in the text is the one reported.
//
// Values of other types are read by an overload
// `json::Status read_json(json::Reader&, T&)` found by argument-dependent
// lookup (records, enumerations: see `read_enum`).
//
// Writing
// -------
// `json::Writer` writes compact JSON (no white space between tokens), members in
// the order they are written:
//
//     json::Writer w;
//     w.begin_object().key("Parts").begin_array();
//     for (auto& p : parts) w.begin_object().member("PartNumber", p.number).member("ETag",
//     p.etag).end_object(); w.end_array().end_object(); std::expected<std::string, json::Error>
//     body = std::move(w).finish();
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qel_platform::json {

// A reader or writer failure. `message` is the complete text, position
// included for reader errors ("duplicate field `Name` at line 1 column 17").
struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
};

using Status = std::expected<void, Error>;

struct Options {
  // Deepest accepted nesting of arrays and objects; the outermost value is 1.
  std::uint32_t max_depth = 127;
  // Whether values skipped under unknown keys count against `max_depth`.
  bool limit_skipped = true;
};

// Kind of the next JSON value.
enum class Kind : std::uint8_t { Null, Bool, Integer, Float, String, Array, Object };

class Reader;

// One described field of a record: its JSON key, where the value goes and how
// it is read. Build with `json::field(...)`.
class Field {
 public:
  using ReadFn = Status (*)(Reader&, void* target, const void* custom);
  using ResetFn = void (*)(void* target);

  Field(std::string_view key, void* target, ReadFn read, ResetFn reset,
        const void* custom = nullptr)
      : key_(key), target_(target), read_(read), reset_(reset), custom_(custom) {}

  // A second key that fills the same field; a record holding both keys fails
  // as a duplicate of the first key.
  Field alias(std::string_view other) && {
    alias_ = other;
    return std::move(*this);
  }
  // The record fails with "missing field `key`" when the key does not come.
  Field required() && {
    required_ = true;
    return std::move(*this);
  }
  // A JSON null gives the field's default value (T{}) instead of an error.
  Field null_default() && {
    null_default_ = true;
    return std::move(*this);
  }

  std::string_view key() const { return key_; }
  std::string_view alias_key() const { return alias_; }
  bool is_required() const { return required_; }

 private:
  friend class Reader;
  std::string_view key_;
  std::string_view alias_;
  void* target_;
  ReadFn read_;
  ResetFn reset_;
  const void* custom_;
  bool required_ = false;
  bool null_default_ = false;
};

template <class T>
Field field(std::string_view key, T& target);
// A field read by a custom function instead of `Reader::read`.
template <class T>
Field field(std::string_view key, T& target, Status (*read)(Reader&, T&));

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class V, class C, class A>
struct is_string_map<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct is_string_map<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};
}  // namespace detail

// A cursor over one JSON text. Reading functions consume exactly one value.
// The text must outlive the reader.
class Reader {
 public:
  explicit Reader(std::string_view text, Options options = {});
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  // Kind of the next value (nothing consumed); the syntax error when the text
  // is malformed there.
  std::expected<Kind, Error> peek() const;
  // Consumes a null when one comes next; otherwise leaves the value.
  bool take_null();
  // Skips one value of any kind.
  Status skip();

  // Scalars.
  Status read(std::string& out);
  Status read(bool& out);
  Status read(double& out);
  Status read(float& out);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Status read(T& out) {
    if constexpr (std::is_signed_v<T>) {
      auto v =
          read_signed(int_name<T>(), std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
      if (!v) return std::unexpected(std::move(v.error()));
      out = static_cast<T>(*v);
    } else {
      auto v = read_unsigned(int_name<T>(), std::numeric_limits<T>::max());
      if (!v) return std::unexpected(std::move(v.error()));
      out = static_cast<T>(*v);
    }
    return {};
  }
  // std::optional<T>: null gives none, otherwise the value read as T.
  template <class T>
  Status read(std::optional<T>& out) {
    if (take_null()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return read(*out);
  }
  // std::vector<T>: a JSON array ("a sequence").
  template <class T, class A>
  Status read(std::vector<T, A>& out) {
    out.clear();
    return read_array("a sequence", [&](Reader& r) -> Status {
      out.emplace_back();
      return r.read(out.back());
    });
  }
  // Map of text to T: a JSON object ("a map"); a repeated key keeps the later value.
  template <class M>
    requires detail::is_string_map<M>::value
  Status read(M& out) {
    out.clear();
    return read_object("a map", [&](std::string_view key, Reader& r) -> Status {
      typename M::mapped_type v{};
      if (auto s = r.read(v); !s) return s;
      out.insert_or_assign(std::string(key), std::move(v));
      return {};
    });
  }
  // Anything else: `read_json(Reader&, T&)` found by argument-dependent lookup.
  template <class T>
    requires(!std::integral<T> && !detail::is_optional<T>::value && !detail::is_vector<T>::value &&
             !detail::is_string_map<T>::value)
  Status read(T& out) {
    return read_json(*this, out);
  }

  // Reads a record named `name` ("struct <name>" in errors) by its fields.
  Status read_record(std::string_view name, std::span<const Field> fields);
  Status read_record(std::string_view name, std::initializer_list<Field> fields) {
    return read_record(name, std::span<const Field>(fields.begin(), fields.size()));
  }

  // Reads a JSON array, calling `each(Reader&) -> Status` once per element;
  // each call must consume exactly one value. `expecting` names the value in
  // an invalid-type error ("a sequence").
  template <class F>
  Status read_array(std::string_view expecting, F&& each) {
    if (auto s = begin_array(expecting); !s) return s;
    for (;;) {
      auto more = next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      if (auto s = each(*this); !s) return s;
    }
  }
  // Reads a JSON object, calling `each(std::string_view key, Reader&) -> Status`
  // once per member, repeated keys included; each call must consume exactly one
  // value. `expecting` names the value in an invalid-type error ("a map").
  template <class F>
  Status read_object(std::string_view expecting, F&& each) {
    if (auto s = begin_object(expecting); !s) return s;
    for (;;) {
      auto key = next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) return {};
      if (auto s = each(**key, *this); !s) return s;
    }
  }

  // Lower-level container steps used by `read_array` and `read_object`.
  Status begin_array(std::string_view expecting);
  // True when another element follows; false after consuming the closing "]".
  std::expected<bool, Error> next_element();
  Status begin_object(std::string_view expecting);
  // The next member key (valid until the reader is destroyed), or none after
  // consuming the closing "}".
  std::expected<std::optional<std::string_view>, Error> next_key();

  // The next value as compact JSON text (numbers as written).
  Status read_raw(std::string& out);

  // "invalid type: <next value>, expected <expected>" at the next value.
  Error invalid_type(std::string_view expected) const;
  // A message placed after the last consumed value (the place a reading
  // failure is reported at), e.g. for values of a custom reader.
  Error error_here(std::string_view message) const;
  // Checks that only white space follows the value read; the syntax error if
  // the text is malformed. `read_document` calls it.
  Status finish();

  // Implementation details.
  struct Token;
  struct Impl;

 private:
  template <class T>
  static constexpr std::string_view int_name() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
      case 1:
        return s ? "i8" : "u8";
      case 2:
        return s ? "i16" : "u16";
      case 4:
        return s ? "i32" : "u32";
      default:
        return s ? "i64" : "u64";
    }
  }
  std::expected<std::int64_t, Error> read_signed(std::string_view name, std::int64_t min,
                                                 std::int64_t max);
  std::expected<std::uint64_t, Error> read_unsigned(std::string_view name, std::uint64_t max);
  std::unique_ptr<Impl> impl_;
};

template <class T>
Field field(std::string_view key, T& target) {
  return Field(
      key, &target,
      [](Reader& r, void* p, const void*) -> Status { return r.read(*static_cast<T*>(p)); },
      [](void* p) { *static_cast<T*>(p) = T{}; });
}

template <class T>
Field field(std::string_view key, T& target, Status (*read)(Reader&, T&)) {
  return Field(
      key, &target,
      [](Reader& r, void* p, const void* fn) -> Status {
        return reinterpret_cast<Status (*)(Reader&, T&)>(const_cast<void*>(fn))(
            r, *static_cast<T*>(p));
      },
      [](void* p) { *static_cast<T*>(p) = T{}; }, reinterpret_cast<const void*>(read));
}

// "unknown variant `text`, expected one of `A`, `B`" after the string just read.
Error unknown_variant(const Reader& r, std::string_view text,
                      std::span<const std::string_view> variants);

// Reads a JSON string that must be one of the texts of `table` (exact match)
// into `out`. Anything but a string fails with an invalid-type error naming
// "enum <name>".
template <class E, std::size_t N>
Status read_enum(Reader& r, E& out, std::string_view name,
                 const std::pair<std::string_view, E> (&table)[N]) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != Kind::String)
    return std::unexpected(r.invalid_type(std::string("enum ").append(name)));
  std::string text;
  if (auto s = r.read(text); !s) return s;
  for (const auto& [t, v] : table) {
    if (t == text) {
      out = v;
      return {};
    }
  }
  std::string_view names[N];
  for (std::size_t i = 0; i < N; ++i) names[i] = table[i].first;
  return std::unexpected(unknown_variant(r, text, names));
}

// Reads `text` as one JSON document into a value-initialised T (plus the
// trailing-characters check).
template <class T>
std::expected<T, Error> read_document(std::string_view text, Options options = {}) {
  Reader r(text, options);
  T out{};
  if (auto s = r.read(out); !s) return std::unexpected(std::move(s.error()));
  if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
  return out;
}

// Same, reading into an existing value (fields not in the text keep their value).
template <class T>
Status read_document_into(std::string_view text, T& out, Options options = {}) {
  Reader r(text, options);
  if (auto s = r.read(out); !s) return s;
  return r.finish();
}

// Compact JSON writer. Strings must be valid UTF-8; `finish` fails otherwise
// and when the document is not complete. Tokens must be well placed (a value
// inside an object follows its key): misplacing one is a programming error.
class Writer {
 public:
  Writer();
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& null();
  Writer& value(std::string_view s);
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(bool b);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Writer& value(T v) {
    if constexpr (std::is_signed_v<T>)
      return write_signed(static_cast<std::int64_t>(v));
    else
      return write_unsigned(static_cast<std::uint64_t>(v));
  }
  // key(k) followed by value(v).
  template <class T>
  Writer& member(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }

  // The written text.
  std::expected<std::string, Error> finish() &&;

 private:
  Writer& write_signed(std::int64_t v);
  Writer& write_unsigned(std::uint64_t v);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel_platform::json
