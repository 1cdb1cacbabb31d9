/*
 * Checks how JSON text is read into C++ structs, down to the exact wording and position of errors,
 * and how JSON is written back. The structs in rec each pair with a read_json overload that binds
 * JSON keys to members by reference, and read_document on such a struct yields either the filled
 * value or an error. Later tests drive Reader directly with callbacks and a pull loop, and build
 * text with Writer, whose result comes out through finish. The tests share only the rec types and
 * the nest helper, so they can run in any order.
 */
#include "qel_platform/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace json = qel_platform::json;

namespace rec {

struct Owner {
  std::string id;
};
// The overload sits in the same namespace as its struct so that argument-dependent lookup can find
// it from the reader's templates, including when Owner is nested in Item.
json::Status read_json(json::Reader& r, Owner& out) {
  return r.read_record("Owner", {json::field("ID", out.id)});
}

enum class Storage { Standard, Ia };
json::Status read_json(json::Reader& r, Storage& out) {
  // Matching is exact and case-sensitive: "ia" is refused. The error lists the names in table
  // order, so reordering the rows changes the expected text.
  static constexpr std::pair<std::string_view, Storage> table[] = {{"STANDARD", Storage::Standard},
                                                                   {"IA", Storage::Ia}};
  return json::read_enum(r, out, "Storage", table);
}

// Has one member for each kind of value the reader supports. The initializers matter, because a
// document without a key must still give a defined value: {} yields Size 0 and Flag false.
struct Item {
  std::string key;
  std::optional<std::string> last_modified;
  std::int64_t size = 0;
  // Unsigned 64-bit so that 18446744073709551615 survives exactly; a route through double would
  // round it.
  std::uint64_t crc = 0;
  bool flag = false;
  Owner owner;
  // Optional members accept null and stay empty, whereas null for a plain string, struct or list
  // is an error.
  std::optional<Storage> storage;
  std::vector<Owner> owners;
  std::map<std::string, std::string> meta;
  // The narrower integers have their own range checks: 2147483648 is refused here as i32 and 65536
  // for port as u16, rather than wrapping.
  std::int32_t small = 0;
  std::uint16_t port = 0;
  double weight = 0;
};
// The order of the fields is part of the format, since an array is read by position: ["k", null,
// 7] fills Key, LastModified and Size. Moving an entry changes what such input means. Only Meta
// has null_default, so a null there gives an empty map while a null Owners fails.
json::Status read_json(json::Reader& r, Item& out) {
  return r.read_record("Item", {
                                   json::field("Key", out.key),
                                   json::field("LastModified", out.last_modified),
                                   json::field("Size", out.size),
                                   json::field("Crc", out.crc),
                                   json::field("Flag", out.flag),
                                   json::field("Owner", out.owner),
                                   json::field("StorageClass", out.storage),
                                   json::field("Owners", out.owners),
                                   json::field("Meta", out.meta).null_default(),
                                   json::field("Small", out.small),
                                   json::field("Port", out.port),
                                   json::field("Weight", out.weight),
                               });
}

struct Strict {
  std::string path;
  std::string code;
};
// Both spellings of the code key lead to one field, so using the two together counts as a
// duplicate. An absent FilePath is an error, while an absent Code is not.
json::Status read_json(json::Reader& r, Strict& out) {
  return r.read_record("Strict", {
                                     json::field("FilePath", out.path).required(),
                                     json::field("Code", out.code).alias("code"),
                                 });
}

// A vector of the type still being defined is allowed since C++17. It lets the recursion test
// build records of any depth.
struct Nested {
  std::vector<Nested> kids;
};
json::Status read_json(json::Reader& r, Nested& out) {
  return r.read_record("Nested", {json::field("K", out.kids)});
}

}  // namespace rec

TEST(Json, ReadsEveryFieldKindAndSkipsUnknownKeys) {
  // The input packs in edge cases: an unknown key with nested content, an unknown key inside
  // Owner, one owner in positional form, a repeated map key, integers at the ends of their ranges,
  // and whitespace around the document.
  auto v =
      json::read_document<rec::Item>(R"( {"Key":"a\"b\u00e9","Unknown":{"x":[1,{"y":null}],"z":2.5},
    "LastModified":"2024","Size":-1,"Crc":18446744073709551615,"Flag":true,"Owner":{"ID":"o","DisplayName":"d"},
    "StorageClass":"IA","Owners":[{"ID":"1"},["2"]],"Meta":{"a":"1","a":"2","b":"3"},
    "Small":-2147483648,"Port":65535,"Weight":3} )"
                                     "\r\n\t ");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->key, "a\"b\xc3\xa9");
  EXPECT_EQ(v->last_modified, "2024");
  EXPECT_EQ(v->size, -1);
  EXPECT_EQ(v->crc, 18446744073709551615ull);
  EXPECT_TRUE(v->flag);
  EXPECT_EQ(v->owner.id, "o");
  EXPECT_EQ(v->storage, rec::Storage::Ia);
  ASSERT_EQ(v->owners.size(), 2u);
  EXPECT_EQ(v->owners[1].id, "2");
  // In a map the last value for a repeated key wins, so "a" ends as "2". A repeated record field
  // is an error instead.
  EXPECT_EQ(v->meta, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(v->small, -2147483648);
  EXPECT_EQ(v->port, 65535);
  EXPECT_EQ(v->weight, 3.0);
}

TEST(Json, DefaultsNullsAndPositionalForm) {
  auto v = json::read_document<rec::Item>("{}");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->key, "");
  EXPECT_FALSE(v->last_modified);
  EXPECT_EQ(v->size, 0);
  EXPECT_TRUE(v->owners.empty());

  v = json::read_document<rec::Item>(R"({"LastModified":null,"StorageClass":null,"Meta":null})");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_FALSE(v->last_modified);
  EXPECT_FALSE(v->storage);
  EXPECT_TRUE(v->meta.empty());

  // A positional record may stop early: Crc and the later fields have no element here and keep
  // their defaults.
  v = json::read_document<rec::Item>(R"(["k", null, 7])");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->key, "k");
  EXPECT_EQ(v->size, 7);
  EXPECT_EQ(v->crc, 0u);

  // Owner has a single field, so a second element is too many. The column is that of the extra
  // element: the 1 is the seventh byte.
  auto o = json::read_document<rec::Owner>(R"(["x", 1])");
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message, "trailing characters at line 1 column 7");
}

TEST(Json, ErrorTexts) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Columns follow a pattern. A scalar of the wrong type is reported at its last byte: in
  // {"Size":1.0} the number fills columns 9 to 11, giving 11. A wrong array or object is reported
  // just before its opening bracket: {"Meta":[]} gives 8 though the bracket is at 9. A duplicate
  // key is reported at its closing quote, before its value is read. Newlines start a new line and
  // reset the column.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"Key":"a"} x)", "trailing characters at line 1 column 13"},
      {R"({"Key":"a"}{})", "trailing characters at line 1 column 12"},
      {R"({"Key":"a","Key":"b"})", "duplicate field `Key` at line 1 column 16"},
      {R"({"Key":null,"Key":"b"})", "invalid type: null, expected a string at line 1 column 11"},
      {R"({"Size":1.0})", "invalid type: floating point `1.0`, expected i64 at line 1 column 11"},
      {R"({"Size":1e3})", "invalid type: floating point `1e3`, expected i64 at line 1 column 11"},
      {R"({"Size":"12"})", "invalid type: string \"12\", expected i64 at line 1 column 12"},
      // a text in a message shows its escapes as the SDK errors' debug rendering does
      {R"({"Size":"q\"\n\u0001\u007f\u0000"})",
       "invalid type: string \"q\\\"\\n\\u{1}\\u{7f}\\0\", expected i64 at line 1 column 33"},
      {R"({"Size":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 27"},
      {R"({"Crc":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"Crc":18446744073709551616})",
       "invalid type: floating point `18446744073709551616`, expected u64 at line 1 column 27"},
      {R"({"Small":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 19"},
      {R"({"Port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 13"},
      {R"({"Flag":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 14"},
      {R"({"Owner":5})", "invalid type: integer `5`, expected struct Owner at line 1 column 10"},
      {R"({"Owner":null})", "invalid type: null, expected struct Owner at line 1 column 13"},
      {R"({"Owners":{}})", "invalid type: map, expected a sequence at line 1 column 10"},
      {R"({"Owners":null})", "invalid type: null, expected a sequence at line 1 column 14"},
      {R"({"Owners":[1]})", "invalid type: integer `1`, expected struct Owner at line 1 column 12"},
      {R"({"Meta":{"a":1}})", "invalid type: integer `1`, expected a string at line 1 column 14"},
      {R"({"Meta":[]})", "invalid type: sequence, expected a map at line 1 column 8"},
      {R"({"StorageClass":"ia"})",
       "unknown variant `ia`, expected `STANDARD` or `IA` at line 1 column 20"},
      {R"({"Weight":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 13"},
      {"true", "invalid type: boolean `true`, expected struct Item at line 1 column 4"},
      {"{\n\"Key\":\n 5}", "invalid type: integer `5`, expected a string at line 3 column 2"},
      {R"({"Key":"a",})", "key must be a string at line 1 column 12"},
      {R"({"Key" "a"})", "expected `:` at line 1 column 8"},
      {R"({"Key":"a")", "EOF while parsing an object at line 1 column 10"},
      {R"({"Key":"a" "b"})", "expected `,` or `}` at line 1 column 12"},
      {R"({"Key":"\q"})", "invalid escape at line 1 column 9"},
      {R"({"Key":tru})", "expected value at line 1 column 11"},
      {R"({"Owners":[{"ID":"1"} 2]})", "expected `,` or `]` at line 1 column 23"},
      {"{\"Key\":\"\xff\"}", "invalid unicode code point at line 1 column 9"},
      // escapes of lone surrogates name no character
      {R"({"Key":"\udcff"})", "lone leading surrogate in hex escape at line 1 column 14"},
      {R"({"Key":"ab\u00e9\uDC00"})", "lone leading surrogate in hex escape at line 1 column 22"},
      {R"({"Key":"\ud83d\ude00\udfff"})",
       "lone leading surrogate in hex escape at line 1 column 26"},
      {R"({"Meta":{"\udcff":"v"}})", "lone leading surrogate in hex escape at line 1 column 16"},
      {R"({"Key":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 9"},
      {R"({"Key":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 9"},
  };
  for (const auto& c : cases) {
    auto v = json::read_document<rec::Item>(c.text);
    // Must be an ASSERT, because the next line reads the error, which exists only when reading
    // failed. The text is printed to identify the failing row.
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message, c.message) << c.text;
  }
}

TEST(Json, RequiredAliasAndReadingOrder) {
  auto s = json::read_document<rec::Strict>(R"({"Code":"x"})");
  ASSERT_FALSE(s);
  // A missing field is known only once the object ends, so the column is that of the closing
  // brace, 12.
  EXPECT_EQ(s.error().message, "missing field `FilePath` at line 1 column 12");
  s = json::read_document<rec::Strict>(R"({"FilePath":"p","code":"c"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->code, "c");
  s = json::read_document<rec::Strict>(R"({"FilePath":"p","code":"c","Code":"d"})");
  ASSERT_FALSE(s);
  // The duplicate is found although the first use was the alias; column 33 is the end of the
  // second key.
  EXPECT_EQ(s.error().message, "duplicate field `Code` at line 1 column 33");
  // Positional form: a missing required element.
  s = json::read_document<rec::Strict>("[]");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message,
            "invalid length 0, expected struct Strict with 2 elements at line 1 column 2");
  // A record error met before a later syntax error wins, as with a streaming reader.
  auto v = json::read_document<rec::Item>(R"({"Key":"a","Key":"b", oops)");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "duplicate field `Key` at line 1 column 16");
  v = json::read_document<rec::Item>(R"({"Key":"a"} trailing)");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "trailing characters at line 1 column 13");
}

// Repeats the opening text and then the closing text, so nest(2, "[", "]") gives [[]].
std::string nest(int levels, const char* open, const char* close) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

TEST(Json, RecursionLimit) {
  // Records nested through lists: {"K":[ ... ]} adds two levels per record.
  auto deep = [](int records) {
    std::string s;
    for (int i = 0; i < records; ++i) s += "{\"K\":[";
    for (int i = 0; i < records; ++i) s += "]}";
    return s;
  };
  EXPECT_TRUE(json::read_document<rec::Nested>(deep(63)));  // 126 levels
  auto v = json::read_document<rec::Nested>(deep(64));      // 128 levels
  ASSERT_FALSE(v);
  // Compares only the first 24 characters, the length of this phrase, leaving the position out.
  EXPECT_EQ(v.error().message.substr(0, 24), "recursion limit exceeded");

  // A skipped value: 127 levels in all is fine, 128 fails unless skipped values are not counted.
  std::string ok = "{\"x\":" + nest(126, "[", "]") + "}";
  std::string bad = "{\"x\":" + nest(127, "[", "]") + "}";
  EXPECT_TRUE(json::read_document<rec::Owner>(ok));
  auto b = json::read_document<rec::Owner>(bad);
  ASSERT_FALSE(b);
  // Five bytes precede the brackets and the 127th bracket opens level 128, the object being level
  // 1, so the error falls at column 5 + 127 = 132.
  EXPECT_EQ(b.error().message, "recursion limit exceeded at line 1 column 132");
  EXPECT_TRUE(json::read_document<rec::Owner>(bad, {.limit_skipped = false}));
  // Far past the limit, to show that with limit_skipped off a skipped value may nest this deeply,
  // while the default still refuses it.
  std::string huge = "{\"x\":" + nest(100000, "[", "]") + "}";
  EXPECT_TRUE(json::read_document<rec::Owner>(huge, {.limit_skipped = false}));
  EXPECT_FALSE(json::read_document<rec::Owner>(huge));
}

TEST(Json, LowLevelReadingAndRawValues) {
  std::string text =
      R"({"Tags":[{"Key":"k","Value":"v"}], "open": {"a": [1, 2.50, "x\n"], "b": null}})";
  json::Reader r(text);
  std::vector<std::pair<std::string, std::string>> tags;
  std::string raw;
  // The callback runs for each key and has to consume that key's value before returning. Any key
  // but "open" is taken as the list of tags.
  auto s = r.read_object("a map", [&](std::string_view key, json::Reader& in) -> json::Status {
    if (key == "open") return in.read_raw(raw);
    return in.read_array("a sequence", [&](json::Reader& e) -> json::Status {
      std::string k, v;
      // The fields refer to the locals k and v, so they are copied into tags before these go out
      // of scope. The status is returned afterwards so that a failure ends the outer read.
      auto st = e.read_record("Tag", {json::field("Key", k), json::field("Value", v)});
      tags.emplace_back(k, v);
      return st;
    });
  });
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(r.finish());
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].second, "v");
  // The raw text drops whitespace between tokens but keeps each token as written: 2.50 keeps its
  // zero and \n stays an escape.
  EXPECT_EQ(raw, R"({"a":[1,2.50,"x\n"],"b":null})");

  json::Reader p("[null, 1, -1, 1.5, \"s\", [], {}, false]");
  ASSERT_TRUE(p.begin_array("a sequence"));
  std::vector<json::Kind> kinds;
  // The order matters: next_element moves to a value or reports the end, peek tells its kind
  // without consuming it, and skip steps over it so that the next round can advance.
  while (*p.next_element()) {
    kinds.push_back(*p.peek());
    ASSERT_TRUE(p.skip());
  }
  EXPECT_EQ(kinds,
            (std::vector<json::Kind>{json::Kind::Null, json::Kind::Integer, json::Kind::Integer,
                                     json::Kind::Float, json::Kind::String, json::Kind::Array,
                                     json::Kind::Object, json::Kind::Bool}));
  EXPECT_TRUE(p.finish());
}

TEST(Json, WriterIsCompactAndOrdered) {
  json::Writer w;
  w.begin_object().key("Parts").begin_array();
  // The ETag holds quotes, a backslash followed by the letter t, a newline and byte 1. The
  // backslash must be doubled, or the output would read back as a tab.
  w.begin_object().member("PartNumber", 2).member("ETag", "\"e\\t\"\n\x01").end_object();
  w.begin_object()
      .member("PartNumber", std::uint64_t{18446744073709551615ull})
      .member("Big", std::int64_t{-5})
      .end_object();
  w.end_array().member("Quiet", false).key("N").null().end_object();
  // finish is called on an rvalue: it ends the writer's use, and w must not be written to
  // afterwards.
  auto body = std::move(w).finish();
  ASSERT_TRUE(body);
  EXPECT_EQ(
      *body,
      R"({"Parts":[{"PartNumber":2,"ETag":"\"e\\t\"\n\u0001"},{"PartNumber":18446744073709551615,"Big":-5}],"Quiet":false,"N":null})");

  json::Writer empty;
  empty.begin_object().end_object();
  EXPECT_EQ(*std::move(empty).finish(), "{}");

  json::Writer bad;
  bad.begin_object().member("K", std::string_view("\xff"));
  EXPECT_FALSE(std::move(bad).finish());
  json::Writer open;
  // With an array still open the text is incomplete, so finish returns an error instead of a body.
  open.begin_array();
  EXPECT_FALSE(std::move(open).finish());
}
