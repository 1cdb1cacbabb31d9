// Operation records: each input's request (method, operation, headers in order, query, body,
// context) and each output read from canned answers through the response check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <qel_platform/crc64.hpp>

#include "morv_qel_sdk/multipart.hpp"
#include "morv_qel_sdk/object.hpp"
#include "test_support.hpp"

using namespace morv_qel_sdk;
using morv_test::canned;
using morv_test::run;
using reader::Bytes;
using Pairs = std::vector<std::pair<std::string, std::string>>;

namespace {

// Reads a request's body into one string and uses the body up in doing so. No body gives an empty
// string, and a failure stops the loop just as the end does, leaving the text short.
template <class R>
std::string body_of(R& request) {
  std::string s;
  if (!request.body) return s;
  for (;;) {
    auto c = run(request.body->next());
    if (!c || !*c) break;
    s += (*c)->to_string();
  }
  return s;
}

// Looks for a client error first and otherwise takes the server one without a check, so it relies
// on the error being one of the two.
std::string message_of(const QelError& e) {
  return e.client() ? e.client()->message : e.server()->message;
}

// ------------------------------------------------------------ object inputs --

TEST(ObjectTranslation, GetObject) {
  // Headers and query are lists of pairs, so the comparison covers their order as well as their
  // values.
  struct Case {
    object::GetObjectInput in;
    Pairs headers;
    Pairs query;
  };
  // Sets the range in three ways at once. The one in request_header must win, yet it keeps the
  // first position that the range field would have had. The empty value of "x-a" must survive.
  object::GetObjectInput lit;
  lit.key = "k";
  lit.range = "bytes=0-99";
  lit.range_start = 5;
  lit.range_end = 9;
  lit.if_match = "e1";
  lit.request_header = {{"Range", "bytes=1-1"}, {"x-a", ""}};
  lit.version_id = "v1";
  lit.upload_id = "u1";
  lit.part_number = 1;
  lit.request_query = {{"x-q", "1"}};
  // Zero is a real value for the range but not for the part number: 0 to 0 becomes "bytes=0-0",
  // one byte with the end included, while part number 0 is left out of the query.
  object::GetObjectInput nums;
  nums.key = "k";
  nums.range_start = 0;
  nums.range_end = 0;
  nums.part_number = 0;
  // A start after the end (5 to 4) sends no Range header and is not an error.
  object::GetObjectInput backwards = nums;
  backwards.range_start = 5;
  backwards.range_end = 4;
  // The text range beats the numeric bounds inherited from nums. The bare prefix "bytes=" passes,
  // so what follows it is not checked here.
  object::GetObjectInput prefix_only = nums;
  prefix_only.range = "bytes=";
  const Case cases[] = {
      {lit,
       {{"Range", "bytes=1-1"}, {"x-qel-if-match", "e1"}, {"x-a", ""}},
       {{"versionId", "v1"}, {"uploadID", "u1"}, {"partNumber", "1"}, {"x-q", "1"}}},
      {nums, {{"Range", "bytes=0-0"}}, {}},
      {backwards, {}, {}},
      {prefix_only, {{"Range", "bytes="}}, {}},
      {object::GetObjectInput{"k"}, {}, {}},
  };
  for (const auto& c : cases) {
    auto r = c.in.trans();
    ASSERT_TRUE(r) << r.error().error();
    EXPECT_EQ(r->method, http::HttpMethod::Get);
    EXPECT_EQ(r->operation, "GetObject");
    EXPECT_EQ(r->key, "k");
    EXPECT_EQ(r->header.items(), c.headers);
    ASSERT_TRUE(r->query);  // always present
    EXPECT_EQ(r->query->items(), c.query);
    EXPECT_FALSE(r->body);
    EXPECT_FALSE(r->request_context);
  }
  object::GetObjectInput bad;
  bad.key = "k";
  // The text must begin with exactly "bytes=": another letter case, a missing equals sign and a
  // missing unit are each refused before a request is made.
  for (std::string range : {"Bytes=0-9", "bytes", "0-9"}) {
    bad.range = range;
    EXPECT_EQ(message_of(bad.trans().error()), "invalid range format") << range;
  }
  // A limiter is what brings a request context into being here; the plain inputs above have none.
  // The context must hold the very same limiter object, since its token count is shared.
  object::GetObjectInput paced;
  paced.key = "k";
  paced.rate_limiter = std::make_shared<common::RateLimiter>(10, 10);
  auto p = paced.trans();
  ASSERT_TRUE(p && p->request_context);
  EXPECT_EQ(p->request_context->rate_limiter, paced.rate_limiter);
  EXPECT_FALSE(p->request_context->limit_to_length);
}

TEST(ObjectTranslation, HeadDeleteStatusMetaCopyListings) {
  // Without a version there is no query object at all, unlike GetObject, whose query is present
  // even when empty.
  auto head = object::HeadObjectInput{"k", "", {{"x-h", "1"}}}.trans();
  EXPECT_EQ(head->method, http::HttpMethod::Head);
  EXPECT_FALSE(head->query);
  EXPECT_EQ(head->header.items(), (Pairs{{"x-h", "1"}}));
  auto head_v = object::HeadObjectInput{"k", "v", {}}.trans();
  EXPECT_EQ(head_v->query->items(), (Pairs{{"versionId", "v"}}));

  // The if-match field and the extra header share one name. The extra value replaces the field's,
  // and the header is not sent twice.
  auto del = object::DeleteObjectInput{"k", "e", {{"x-qel-if-match", "mine"}}, "v"}.trans();
  EXPECT_EQ(del->method, http::HttpMethod::Delete);
  EXPECT_EQ(del->header.items(), (Pairs{{"x-qel-if-match", "mine"}}));
  EXPECT_EQ(del->query->items(), (Pairs{{"versionId", "v"}}));

  // A query key without a value is kept as a pair with an empty string; here it is what selects
  // the status request.
  auto st = object::GetFileStatusInput{"k"}.trans();
  EXPECT_EQ(st->query->items(), (Pairs{{"stat", ""}}));
  EXPECT_TRUE(st->header.empty());

  object::SetObjectMetaInput meta;
  meta.key = "k";
  // A length of 0 is a set value and must be sent.
  meta.content_length = 0;
  meta.cache_control = "no-cache";
  meta.content_type = "text/plain";
  // U+4E2D is E4 B8 AD in UTF-8, so it goes out as %E4%B8%AD while the ASCII part stays readable.
  // The copy request below sends the same character unencoded.
  meta.content_disposition = "attachment; filename=\u4e2d.txt";
  meta.expires = *qel_platform::UtcDateTime::from_civil(2026, 1, 1);
  // The extra header beats the cache_control field but stays in that field's place in the order.
  meta.request_header = {{"Cache-Control", "max-age=1"}};
  // User metadata is kept apart from the headers. Names get the prefix, and both sides are
  // percent-encoded: the space becomes %20 and the slash %2F.
  meta.meta = {{"a b", "c/d"}};
  auto m = meta.trans();
  EXPECT_EQ(m->method, http::HttpMethod::Post);
  EXPECT_EQ(m->operation, "SetObjectMeta");
  EXPECT_EQ(m->header.items(), (Pairs{{"Content-Length", "0"},
                                      {"Cache-Control", "max-age=1"},
                                      {"Content-Type", "text/plain"},
                                      {"Content-Disposition", "attachment; filename=%E4%B8%AD.txt"},
                                      {"Expires", "Thu, 01 Jan 2026 00:00:00 GMT"}}));
  EXPECT_EQ(m->meta->items(), (Pairs{{"x-qel-meta-a%20b", "c%2Fd"}}));
  EXPECT_EQ(m->query->items(), (Pairs{{"metadata", ""}}));

  // Copy ranks its sources the other way round from the metadata request: the extra headers go in
  // first and the fields overwrite them. Content-Type therefore takes the field's value yet stays
  // in first place, ahead of "x-e".
  object::CopyObjectInput copy;
  copy.key = "dst";
  copy.request_header = {{"Content-Type", "from-extra"}, {"x-e", "1"}};
  copy.content_type = "text/x";
  copy.content_disposition = "\u4e2d";
  copy.forbid_overwrite = true;
  copy.copy_source_if_match = "se";
  copy.tagging = "t=1";
  copy.src_key = "src";
  auto c = copy.trans();
  EXPECT_EQ(c->operation, "CopyObject");
  EXPECT_EQ(c->header.items(), (Pairs{{"Content-Type", "text/x"},
                                      {"x-e", "1"},
                                      {"Content-Disposition", "\u4e2d"},
                                      {"x-qel-forbid-overwrite", "true"},
                                      {"x-qel-copy-source-if-match", "se"},
                                      {"x-qel-tagging", "t=1"}}));
  // The source travels in fields of its own and not as a header at this stage; an unset version is
  // an empty string.
  EXPECT_EQ(c->copy_source_key, "src");
  EXPECT_EQ(c->copy_source_version_id, "");
  EXPECT_EQ(c->query->items(), (Pairs{{"copyobject", ""}}));

  // A fresh input sends nothing but the list type. Setting max_keys to 0 does send it, so unset
  // and zero differ, and single_page must leave no trace in the query.
  auto l2 = object::ListObjectsType2Input::make();
  EXPECT_EQ(l2.trans()->query->items(), (Pairs{{"list-type", "2"}}));
  l2.max_keys = 0;
  l2.start_after = "a";
  l2.prefix = "p/";
  l2.fetch_meta = true;
  l2.single_page = true;
  EXPECT_EQ(l2.trans()->query->items(), (Pairs{{"prefix", "p/"},
                                               {"list-type", "2"},
                                               {"start-after", "a"},
                                               {"max-keys", "0"},
                                               {"fetch-meta", "true"}}));
  auto lv = object::ListObjectVersionsInput::make();
  lv.key_marker = "k";
  lv.max_keys = 5;
  auto lvr = lv.trans();
  EXPECT_EQ(lvr->operation, "ListObjectVersions");
  // Listing works on the bucket, so the key stays empty.
  EXPECT_EQ(lvr->key, "");
  EXPECT_EQ(lvr->query->items(), (Pairs{{"versions", ""}, {"key-marker", "k"}, {"max-keys", "5"}}));
}

TEST(ObjectTranslation, PutAndAppendBodiesAndHeaderOrder) {
  // Both content forms are set to show that the list wins over the single buffer: the length is 3
  // + 4 = 7, not that of "ignored". For Content-Type the extra header beats the field.
  object::PutObjectFromBufferInput put;
  put.key = "k";
  put.content_type = "text/plain";
  put.forbid_overwrite = true;
  put.meta = {{"m", "v"}};
  put.request_header = {{"Content-Type", "from-extra"}};
  auto chunks = std::vector<Bytes>{Bytes::copy_from("abc"), Bytes::copy_from("defg")};
  put.content = Bytes::copy_from("ignored");
  put.content_bytes_list = chunks;
  auto r = put.trans();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, http::HttpMethod::Put);
  EXPECT_FALSE(r->query);
  EXPECT_EQ(r->header.items(), (Pairs{{"Content-Type", "from-extra"},
                                      {"x-qel-forbid-overwrite", "true"},
                                      {"Content-Length", "7"}}));
  EXPECT_EQ(r->meta->items(), (Pairs{{"x-qel-meta-m", "v"}}));
  EXPECT_EQ(chunks[0].use_count(), 3);  // the input's list, ours and the request's: shared
  EXPECT_EQ(body_of(*r), "abcdefg");
  // An explicit length replaces the computed 7, even though the chunks have not changed.
  put.content_length = 5;
  EXPECT_EQ(*put.trans()->header.find("Content-Length"), "5");
  // With neither content form and a length of -1 there is nothing to send or to measure, so both
  // the body and its length header are missing.
  put.content_bytes_list.reset();
  put.content.reset();
  put.content_length = -1;
  auto none = put.trans();
  EXPECT_FALSE(none->body);
  EXPECT_FALSE(none->header.contains("Content-Length"));

  object::PutObjectInput stream;
  stream.key = "k";
  // The cell lets a const translation take the stream out of the input; a stream can be read once,
  // so it cannot be shared as buffers are.
  stream.content = std::make_shared<object::StreamCell>(
      std::make_shared<http::ChunkListBody>(std::vector<std::string>{"x"}));
  EXPECT_TRUE(stream.trans()->body);
  EXPECT_FALSE(stream.trans()->body);  // the stream goes with the first translation only

  // Append ranks headers like copy and unlike put: the content_type field overwrites the extra
  // value. Offset 0 is valid and must appear in the query, since it is where a new object starts.
  object::AppendObjectFromBufferInput app;
  app.key = "k";
  app.offset = 0;
  app.content_type = "text/plain";
  app.request_header = {{"Content-Type", "from-extra"}, {"x-e", ""}};
  app.content = Bytes::copy_from("xyz");
  auto a = app.trans();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->method, http::HttpMethod::Post);
  EXPECT_EQ(a->operation, "AppendObjectFromBuffer");
  EXPECT_EQ(a->header.items(),
            (Pairs{{"Content-Type", "text/plain"}, {"x-e", ""}, {"Content-Length", "3"}}));
  EXPECT_EQ(a->query->items(), (Pairs{{"append", ""}, {"offset", "0"}}));
  EXPECT_FALSE(a->request_context);  // no limiter, no previous CRC
  EXPECT_EQ(body_of(*a), "xyz");
  // The CRC of the earlier content goes into the request context, where it serves as the starting
  // value for the CRC of the appended body.
  app.pre_hash_crc64ecma = 42;
  EXPECT_EQ(app.trans()->request_context->init_crc64, 42u);
  // A negative offset is refused during translation, before a request exists.
  app.offset = -1;
  EXPECT_EQ(message_of(app.trans().error()), "invalid offset for append object");
}

TEST(ObjectTranslation, FileBodies) {
  const auto path =
      std::filesystem::temp_directory_path() / ("morv-records-" + std::to_string(::getpid()));
  // The temporary stream closes with this statement, so the translation below sees the full 100
  // bytes.
  std::ofstream(path, std::ios::binary) << std::string(100, 'z');
  config::ConfigHolder cfg;
  object::PutObjectFromFileInput put;
  put.key = "k";
  put.file_path = path.string();
  auto r = run(put.trans(cfg));
  ASSERT_TRUE(r) << r.error().error();
  // No length was given, so it comes from the size of the file.
  EXPECT_EQ(*r->header.find("Content-Length"), "100");
  EXPECT_EQ(body_of(*r), std::string(100, 'z'));
  put.file_path = (path.string() + ".missing");
  EXPECT_EQ(run(put.trans(cfg)).error().client()->message, "open file error");
  // An empty path means a request without a body, whereas a path to a missing file is an error.
  put.file_path.clear();
  EXPECT_FALSE(run(put.trans(cfg))->body);

  // The part covers bytes 10 to 14 of the file. The opened file would run on to byte 99, so the
  // context has to ask for the body to be cut at the announced length of 5.
  auto part = multipart::UploadPartFromFileInput::make("k", "u");
  part.file_path = path.string();
  part.offset = 10;
  part.part_size = 5;
  auto p = run(part.trans(cfg));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->operation, "UploadPartFromFile");
  EXPECT_EQ(*p->header.find("Content-Length"), "5");
  EXPECT_TRUE(p->request_context->limit_to_length);
  // A part size of -1 takes the rest of the file, 100 - 10 = 90 bytes. Nothing has to be cut then,
  // so no context is made.
  part.part_size = -1;
  auto whole = run(part.trans(cfg));
  EXPECT_EQ(*whole->header.find("Content-Length"), "90");
  EXPECT_FALSE(whole->request_context);
  // The file has 100 bytes, so 101 lies past its end. This can only be found once the file is
  // open, unlike the negative offset below.
  part.offset = 101;
  EXPECT_EQ(message_of(run(part.trans(cfg)).error()), "offset exceeds file size");
  part.offset = -1;
  EXPECT_EQ(message_of(run(part.trans(cfg)).error()), "invalid offset for upload part");
  part.basic.upload_id.clear();  // the upload id is checked before the offset
  EXPECT_EQ(message_of(run(part.trans(cfg)).error()), "empty upload id");
  std::filesystem::remove(path);
}

// --------------------------------------------------------- multipart inputs --

TEST(MultipartTranslation, Requests) {
  // As with put, the extra Content-Type beats the field. The upload starts with a bare "uploads"
  // key in the query.
  auto create = multipart::CreateMultipartUploadInput::make("k");
  create.content_type = "t";
  create.if_match = "e";
  create.forbid_overwrite = true;
  create.request_header = {{"Content-Type", "x"}};
  auto c = create.trans();
  EXPECT_EQ(c->method, http::HttpMethod::Post);
  EXPECT_EQ(
      c->header.items(),
      (Pairs{{"Content-Type", "x"}, {"x-qel-forbid-overwrite", "true"}, {"x-qel-if-match", "e"}}));
  EXPECT_EQ(c->query->items(), (Pairs{{"uploads", ""}}));

  // Part number 0 passes and is sent; -1 is the value refused further down.
  auto buf = multipart::UploadPartFromBufferInput::make("k", "u", 0);
  buf.basic.content_md5 = "md5";
  // The header from the basic part loses to the length worked out from the chunks, 3 + 5 = 8.
  buf.basic.request_header = {{"Content-Length", "1"}};
  auto list = std::vector<Bytes>{Bytes::copy_from("abc"), Bytes::copy_from("defgh")};
  buf.content = Bytes::copy_from("no");
  // Setting the list drops the single buffer, so an input never holds two contents when it is
  // filled through the setter.
  buf.set_content_with_bytes_list(list.begin(), list.end());
  EXPECT_FALSE(buf.content);
  auto b = buf.trans();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->header.items(), (Pairs{{"Content-MD5", "md5"}, {"Content-Length", "8"}}));
  EXPECT_EQ(b->query->items(), (Pairs{{"uploadID", "u"}, {"partNumber", "0"}}));
  EXPECT_EQ(body_of(*b), "abcdefgh");
  buf.request_header = {{"Content-Length", "2"}};  // the part's own headers come last
  EXPECT_EQ(*buf.trans()->header.find("Content-Length"), "2");
  // The next two checks show the order: with the part number still at -1, an empty upload id is
  // what gets reported.
  buf.basic.part_number = -1;
  EXPECT_EQ(message_of(buf.trans().error()), "invalid part number");
  buf.basic.upload_id.clear();
  EXPECT_EQ(message_of(buf.trans().error()), "empty upload id");

  auto stream = multipart::UploadPartInput::make("k", "u");
  stream.content_length = 3;
  // The first translation takes the stream away. The second has no body left but still announces
  // length 3, since the length is a plain field of the input.
  stream.set_content(std::make_shared<http::ChunkListBody>(std::vector<std::string>{"abc"}));
  EXPECT_TRUE(stream.trans()->body);
  auto again = stream.trans();
  EXPECT_FALSE(again->body);
  EXPECT_EQ(*again->header.find("Content-Length"), "3");

  // The last two arguments are start offset and part size. Both are 0 and both are sent, so zero
  // is not treated as unset.
  auto copy = multipart::UploadPartCopyInput::make("k", "src", "u", 2, 0, 0);
  copy.copy_source_if_match = "e";
  auto cp = copy.trans();
  EXPECT_EQ(
      cp->query->items(),
      (Pairs{{"uploadID", "u"}, {"partNumber", "2"}, {"startOffset", "0"}, {"partSize", "0"}}));
  EXPECT_EQ(cp->header.items(), (Pairs{{"x-qel-copy-source-if-match", "e"}}));
  EXPECT_EQ(cp->copy_source_key, "src");

  // Parts are written in the order given and not sorted. Quotes in an etag are kept, and a part
  // with an empty etag is its number alone, without a colon. That makes 5 + 1 + 1 + 1 + 4 = 12
  // bytes, the Content-Length below.
  multipart::CompleteMultipartUploadInput done{
      "k", "u", {{3, "\"x\""}, {1, ""}, {2, "c3"}}, "", true};
  auto d = done.trans();
  ASSERT_TRUE(d);
  EXPECT_EQ(body_of(*d), "3:\"x\",1,2:c3");
  EXPECT_EQ(d->header.items(),
            (Pairs{{"Content-Length", "12"}, {"x-qel-forbid-overwrite", "true"}}));
  EXPECT_EQ(d->query->items(), (Pairs{{"uploadID", "u"}}));
  // Both the parts and the upload id are empty, which shows that the parts are checked first.
  multipart::CompleteMultipartUploadInput empty{"k", "", {}, "", false};
  EXPECT_EQ(message_of(empty.trans().error()), "empty parts for complete multipart upload");

  auto abort = multipart::AbortMultipartUploadInput{"k", "u"}.trans();
  EXPECT_EQ(abort->method, http::HttpMethod::Delete);
  EXPECT_EQ(abort->query->items(), (Pairs{{"uploadID", "u"}}));

  // As in the object listing, a fresh input sends only its marker key, and max_uploads set to 0 is
  // sent.
  auto lu = multipart::ListMultipartUploadsInput::make();
  EXPECT_EQ(lu.trans()->query->items(), (Pairs{{"uploads", ""}}));
  lu.max_uploads = 0;
  lu.encoding_type = "url";
  EXPECT_EQ(lu.trans()->query->items(),
            (Pairs{{"uploads", ""}, {"max-uploads", "0"}, {"encoding-type", "url"}}));
}

// ------------------------------------------------------------------- outputs --

template <class Out, class Req = object::VecRequest>
Result<Out> parse(std::uint16_t status, qel_platform::HttpHeaders headers, std::string body = {},
                  Req request = {}) {
  // Adds the length a server would announce, unless the test sets its own. The name is compared as
  // exact lower-case text, so a test that gives a body and its own length must write it that way.
  if (!body.empty() && std::none_of(headers.begin(), headers.end(),
                                    [](auto& h) { return h.first == "content-length"; }))
    headers.emplace_back("content-length", std::to_string(body.size()));
  std::vector<std::string> chunks;
  // An empty body becomes no chunk at all, not one chunk of zero bytes.
  if (!body.empty()) chunks.push_back(std::move(body));
  return run(internal::check_and_parse<Out>(
      std::move(request), canned(status, std::move(headers), std::move(chunks)), 0));
}

TEST(ObjectAnswers, HeadGetPutAppend) {
  // Header names match in any letter case, but the delete marker's value must be exactly "true",
  // so "True" does not count. User metadata is keyed without its prefix.
  auto h = parse<object::HeadObjectOutput>(200, {{"ETag", "\"e\""},
                                                 {"Last-Modified", "Tue, 01 Jul 2025 10:00:00 GMT"},
                                                 {"x-qel-delete-marker", "True"},
                                                 {"x-qel-version-id", "v"},
                                                 {"Content-Length", "12"},
                                                 {"Content-Type", "text/plain"},
                                                 {"x-qel-meta-a", "1"}});
  ASSERT_TRUE(h) << h.error().error();
  EXPECT_EQ(h->etag, "\"e\"");
  EXPECT_EQ(h->last_modified->seconds, 1751364000);
  EXPECT_FALSE(h->delete_marker);
  EXPECT_EQ(h->content_length, 12);
  EXPECT_EQ(h->meta.at("a"), "1");
  // A missing length is -1, which keeps it apart from a real 0. A value holding a control
  // character also counts as missing, while readable text that is not a number, such as "abc",
  // fails the whole answer.
  EXPECT_EQ(parse<object::HeadObjectOutput>(200, {})->content_length, -1);
  EXPECT_EQ(parse<object::HeadObjectOutput>(200, {{"content-length", "\x7f"}})->content_length, -1);
  EXPECT_EQ(parse<object::HeadObjectOutput>(200, {{"x-qel-delete-marker", "true"}})->delete_marker,
            true);
  EXPECT_EQ(message_of(parse<object::HeadObjectOutput>(200, {{"content-length", "abc"}}).error()),
            "parse value error with input abc");
  // A header date must be in the HTTP form; the ISO form used in JSON bodies is refused, and the
  // message quotes the input.
  auto bad_date = parse<object::HeadObjectOutput>(200, {{"Last-Modified", "2025-07-01"}});
  EXPECT_EQ(message_of(bad_date.error()), "parse date time error with input 2025-07-01");

  // The get body is handed on as a stream that must not end early.
  auto g = run(internal::check_and_parse<object::GetObjectOutput>(
      object::VecRequest{}, canned(200, {{"content-length", "6"}}, {"abc"}), 0));
  ASSERT_TRUE(g);
  // The three bytes that did arrive are still handed out; the gap to the announced six only shows
  // on the next pull.
  auto c1 = run(g->next());
  EXPECT_EQ((*c1)->to_string(), "abc");
  auto c2 = run(g->next());
  ASSERT_FALSE(c2);
  EXPECT_EQ(c2.error().message, "premature end, expected 6, actual 3");
  // An output that was never filled has no stream and must act as an empty body: the first pull is
  // the end.
  object::GetObjectOutput empty;
  EXPECT_FALSE(*run(empty.next()));

  // Stands for a request whose body was sent with CRC checking on. The sent CRC is compared with
  // the one in the answer: 7 against 7 passes, and an answer without the header counts as 0 and
  // fails.
  object::VecRequest sent;
  sent.request_context.emplace();
  sent.request_context->body_crc64 = 7;
  auto ok =
      parse<object::PutObjectOutput>(200, {{"x-qel-hash-crc64ecma", "7"}, {"ETag", "e"}}, "", sent);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->hash_crc64ecma, 7u);
  EXPECT_EQ(message_of(parse<object::PutObjectOutput>(200, {}, "", sent).error()),
            "expect crc64 0, actual crc64 7");
  EXPECT_EQ(parse<object::PutObjectOutput>(200, {{"x-qel-hash-crc64ecma", "9"}})->hash_crc64ecma,
            9u);  // CRC off
  // Append makes the same CRC comparison as put. A missing next offset reads as 0 and is not an
  // error.
  auto app = parse<object::AppendObjectOutput>(200, {{"x-qel-hash-crc64ecma", "7"}}, "", sent);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->next_append_offset, 0);
  EXPECT_EQ(
      message_of(parse<object::AppendObjectOutput>(200, {{"x-qel-hash-crc64ecma", "8"}}, "", sent)
                     .error()),
      "expect crc64 8, actual crc64 7");
  auto del = parse<object::DeleteObjectOutput>(
      204, {{"x-qel-version-id", "v"}, {"x-qel-delete-marker", "true"}});
  EXPECT_TRUE(del->delete_marker);
  EXPECT_EQ(del->version_id, "v");
}

TEST(ObjectAnswers, FileStatusAndListings) {
  // The CRC is given as text, and the unknown field "X" is skipped along with everything nested in
  // it.
  auto fs = parse<object::GetFileStatusOutput>(
      200, {{"x-qel-request-id", "r"}},
      R"({"Key":"k","Size":3,"LastModified":"2025-07-01T10:00:00Z","CRC64":"5","Type":"File","X":{"y":[1]}})");
  ASSERT_TRUE(fs) << fs.error().error();
  EXPECT_EQ(fs->size, 3);
  EXPECT_EQ(fs->last_modified->seconds, 1751364000);
  EXPECT_EQ(fs->file_type, "File");
  EXPECT_EQ(fs->request_info.request_id, "r");
  // Every field may be missing; a missing date stays unset.
  EXPECT_FALSE(parse<object::GetFileStatusOutput>(200, {}, "{}")->last_modified);
  // A fractional size, text after the value, a repeated field and an empty body each fail, all
  // with the same message; the detail is in the cause.
  for (std::string bad : {R"({"Size":1.5})", "{} x", R"({"Key":"a","Key":"b"})", ""}) {
    auto r = parse<object::GetFileStatusOutput>(200, {}, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(message_of(r.error()), "parse json error") << bad;
  }

  const std::string page =
      R"({"success": 1, "payload": {"isTruncated": true, "nextContinuationToken": "t",
      "keyCount": 1, "prefix": {"nested": [1]}, "objects": [{"key": "a", "size": -5, "etag": "e",
      "hashCrc64ecma": "123", "lastModified": null,
      "userMeta": [{"key": "x-qel-meta-Color", "Value": "red"}, {"Key": "color", "value": "blue"},
                   {"Key": "x-qel-meta-", "Value": "e"}, {"Key": "%FF", "Value": "skip"}]}]}})";
  // Metadata names lose the prefix and are lowered, so the first two entries both become "color"
  // and the later "blue" wins. A bare prefix leaves an empty name. "%FF" does not decode to valid
  // UTF-8, so that entry is dropped and the listing still succeeds.
  auto l = parse<object::ListObjectsType2Output>(200, {{"x-qel-request-id", "r"}}, page);
  ASSERT_TRUE(l) << l.error().error();
  EXPECT_TRUE(l->is_truncated);
  EXPECT_EQ(l->next_continuation_token, "t");
  // A missing prefix list is unset, while an empty one in the answer is a set, empty list, as the
  // check after the table shows.
  EXPECT_FALSE(l->common_prefix);
  ASSERT_EQ(l->objects.size(), 1u);
  const auto& o = l->objects[0];
  EXPECT_EQ(o.size, -5);
  EXPECT_EQ(o.hash_crc64ecma(), 123u);
  EXPECT_FALSE(o.last_modified);
  // The raw metadata list only serves the parsing; once it has been turned into meta it is
  // cleared.
  EXPECT_FALSE(o.user_meta);
  EXPECT_EQ(o.meta, (internal::UserMeta{{"color", "blue"}, {"", "e"}}));
  EXPECT_EQ(l->request_info.request_id, "r");

  struct Case {
    std::string body;
    bool ok;
  };
  // Marks what the parser takes and what it refuses. Numbers must fit their type: 2147483648 is
  // one above the 32-bit maximum and 9223372036854775808 one above the 64-bit one. Null is fine
  // for the objects but not for the payload or startAfter. "Key" and "key" are one field, so both
  // together are a duplicate. A struct may also come as an array of its fields in order.
  const Case cases[] = {
      {"{}", true},
      {R"({"success": -1})", true},
      {R"({"success": true})", false},
      {R"({"success": 2147483648})", false},
      {R"({"payload": null})", false},
      {R"({"payload": {"commonPrefix": []}})", true},
      {R"({"payload": {"commonPrefix": [null]}})", false},
      {R"({"payload": {"objects": null}})", true},
      {R"({"payload": {"objects": {}}})", false},
      {R"({"payload": {"startAfter": null}})", false},
      {R"({"payload": {"isTruncated": 1}})", false},
      {R"({"payload": {"objects": [], "objects": []}})", false},
      {R"({"payload": {"objects": [{"userMeta": [{"Key": "a", "key": "b"}]}]}})", false},
      {R"({"payload": {"objects": [{"size": 9223372036854775808}]}})", false},
      {R"([1, {"keyCount": 2}])", true},
      {"{}\n", true},
      {"{} {}", false},
  };
  for (const auto& c : cases) {
    auto r = parse<object::ListObjectsType2Output>(200, {}, c.body);
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    if (!c.ok && !r) {
      EXPECT_EQ(message_of(r.error()), "parse json error");
    }
  }
  EXPECT_EQ(parse<object::ListObjectsType2Output>(200, {}, R"({"payload": {"commonPrefix": []}})")
                ->common_prefix,
            std::vector<std::string>{});

  const std::string versions = R"({"success":0,"payload":{"commonPrefix":null,"objects":[
      {"key":"a","versionId":"v1","deleteMarker":true,"owner":{"ID":"x"},"userMeta":[{"Key":"K","Value":"%41"}]}],
      "deleteMarkers":[{"key":"b","etag":"skip","owner":{"ID":"o"}}],"maxKeys":10,"name":"skip"}})";
  // Here a null prefix list reads as an empty one, unlike the optional list of the other listing.
  // The metadata value is percent-decoded, %41 to "A", and the name lowered from "K" to "k".
  auto v = parse<object::ListObjectVersionsOutput>(200, {}, versions);
  ASSERT_TRUE(v) << v.error().error();
  EXPECT_TRUE(v->common_prefix.empty());
  ASSERT_EQ(v->objects.size(), 1u);
  EXPECT_EQ(v->objects[0].delete_marker, true);
  EXPECT_EQ(v->objects[0].meta, (internal::UserMeta{{"k", "A"}}));
  EXPECT_EQ(v->delete_markers[0].owner.id, "o");
  EXPECT_EQ(v->max_keys, 10);
  // Null is accepted for commonPrefix but not for deleteMarkers, so the rule is set field by
  // field.
  auto dm_null =
      parse<object::ListObjectVersionsOutput>(200, {}, R"({"payload":{"deleteMarkers":null}})");
  ASSERT_FALSE(dm_null);
  // The outer message is the same for every JSON failure, so the test looks in the cause, which
  // names the type or field that went wrong.
  auto payload_null = parse<object::ListObjectVersionsOutput>(200, {}, R"({"payload":null})");
  EXPECT_NE(payload_null.error().client()->cause->text().find("struct ListObjectVersionsOutput"),
            std::string::npos);
  auto dup = parse<object::ListObjectVersionsOutput>(200, {},
                                                     R"({"payload":{"objects":[],"objects":[]}})");
  EXPECT_NE(dup.error().client()->cause->text().find("duplicate field `objects`"),
            std::string::npos);
  EXPECT_FALSE(
      parse<object::ListObjectVersionsOutput>(200, {}, R"({"payload":{"maxKeys":2147483648}})"));
}

// A copy answered with a success status fails when its body says the copy did not happen.
TEST(ObjectAnswers, CopyAnswerThatReportsAFailure) {
  // Holds a code of its own, 500, which must not end up in the error: status and code both come
  // from the HTTP answer, as 200 and "200".
  const std::string failed =
      R"({"Success":0,"error":{"code":500,"message":"copy went wrong","ec":"0001-7"}})";
  // Three ways to report a failure: a numeric 0, a false, and an error with no success field at
  // all.
  const std::string failures[] = {
      failed,
      R"({"Success":false,"error":{"message":"copy went wrong","ec":"0001-7"}})",
      R"({"error":{"message":"copy went wrong","ec":"0001-7"}})",
  };
  for (const auto& body : failures) {
    auto r = parse<object::CopyObjectOutput>(200, {{"x-qel-request-id", "r"}}, body);
    ASSERT_FALSE(r) << body;
    const auto* e = r.error().server();
    ASSERT_NE(e, nullptr) << body;
    EXPECT_EQ(e->status_code, 200) << body;
    EXPECT_EQ(e->code, "200") << body;
    EXPECT_EQ(e->message, "copy went wrong") << body;
    EXPECT_EQ(e->ec, "0001-7") << body;
    EXPECT_EQ(e->request_id, "r") << body;
  }
  // Without an error object there is no message to pass on, so a fixed one is used; the result is
  // still a server error.
  EXPECT_EQ(parse<object::CopyObjectOutput>(200, {}, R"({"Success":0})").error().server()->message,
            "the copy answer reports no success");
  // Bodies that report no failure leave the status's success standing.
  for (std::string body : {"", " ", R"({"Success":1})", R"({"Success":true,"error":{}})",
                           R"({"success":0,"payload":{}})", "<html/>"}) {
    auto r = parse<object::CopyObjectOutput>(200, {{"x-qel-version-id", "v"}}, body);
    ASSERT_TRUE(r) << body << ": " << r.error().error();
    EXPECT_EQ(r->version_id, "v");
  }
}

TEST(ObjectAnswers, Crc64Texts) {
  // One bad character makes the whole text 0, so "12a" is not read as 12. A leading plus and
  // leading zeros are fine. The largest value, 18446744073709551615, is kept, and one more gives 0
  // instead of wrapping round.
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"-12", 0},
      {" 12", 0},
      {"12a", 0},
      {"+12", 12},
      {"0018446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(object::parse_crc64_text(text), want) << text;
}

TEST(MultipartAnswers, StartPartsAndListing) {
  EXPECT_EQ(parse<multipart::CreateMultipartUploadOutput>(
                200, {}, R"({"success":1,"payload":{"uploadID":"u1"}})")
                ->upload_id,
            "u1");
  // An answer without a payload leaves the upload id empty; a success of 0 alone is not an error
  // here, unlike in the copy answer.
  EXPECT_EQ(parse<multipart::CreateMultipartUploadOutput>(200, {}, R"({"success":0})")->upload_id,
            "");
  // 4294967296 is 2 to the power of 32, too large for the field, so the body fails to parse.
  EXPECT_FALSE(parse<multipart::CreateMultipartUploadOutput>(200, {}, R"({"success":4294967296})"));

  auto buf = multipart::UploadPartFromBufferInput::make("k", "u", 4);
  // The answer does not hold the part number, so it is taken from the request that was sent: 4 in,
  // 4 out. The default request has no such number, and the output then says 1.
  auto sent = *buf.trans();
  auto part = parse<multipart::UploadPartOutput>(200, {{"X-Qel-ETag", "\"q\""}, {"ETag", "other"}},
                                                 "", std::move(sent));
  ASSERT_TRUE(part);
  EXPECT_EQ(part->part_number, 4);
  EXPECT_EQ(part->etag, "\"q\"");
  // The etag is read from the service's own header alone; a plain ETag is not a fallback.
  EXPECT_EQ(parse<multipart::UploadPartOutput>(200, {{"ETag", "only"}})->etag, "");
  EXPECT_EQ(parse<multipart::UploadPartOutput>(200, {})->part_number, 1);
  auto copy = parse<multipart::UploadPartCopyOutput>(200, {{"x-qel-copy-source-version-id", "sv"}});
  EXPECT_EQ(copy->copy_source_version_id, "sv");

  const std::string page = R"({"Bucket":"b","MaxUploads":2,"IsTruncated":true,"EncodingType":null,
      "CommonPrefixes":[{"Prefix":"p/"}],"Upload":[{"Key":"a","UploadId":"u","Owner":{"ID":"o"},
      "Initiated":"2025-07-01T10:00:00Z","Extra":{"x":1}},{"Key":"b","Initiated":""}]})";
  // Initiated arrives as text and is turned into a time, after which the raw text is cleared. An
  // empty text leaves the time unset without an error, and the second upload may lack its id and
  // owner.
  auto l = parse<multipart::ListMultipartUploadsOutput>(200, {}, page);
  ASSERT_TRUE(l) << l.error().error();
  EXPECT_FALSE(l->encoding_type);
  EXPECT_EQ(l->common_prefixes[0].prefix, "p/");
  ASSERT_EQ(l->uploads.size(), 2u);
  EXPECT_EQ(l->uploads[0].initiated_time->seconds, 1751364000);
  EXPECT_FALSE(l->uploads[0].initiated);
  EXPECT_FALSE(l->uploads[1].initiated_time);
  EXPECT_TRUE(parse<multipart::ListMultipartUploadsOutput>(200, {}, "{}")->uploads.empty());
  // A missing list is an empty one, but an explicit null is refused, for the list as well as for a
  // plain text field. EncodingType is optional, so null is allowed there.
  EXPECT_FALSE(parse<multipart::ListMultipartUploadsOutput>(200, {}, R"({"Upload":null})"));
  EXPECT_FALSE(parse<multipart::ListMultipartUploadsOutput>(200, {}, R"({"Prefix":null})"));
  // The JSON itself is valid, so the failure comes from the later date step and has its message.
  // One bad date fails the whole listing, even with another entry beside it.
  auto bad =
      parse<multipart::ListMultipartUploadsOutput>(200, {}, R"({"Upload":[{"Initiated":"x"},{}]})");
  EXPECT_EQ(message_of(bad.error()), "parse date time error with input x");
  // A number where an upload should be fails in the parser, and the cause names the type that was
  // expected.
  auto wrong = parse<multipart::ListMultipartUploadsOutput>(200, {}, R"({"Upload":[7]})");
  EXPECT_NE(wrong.error().client()->cause->text().find("struct ListedUpload"), std::string::npos);
}

}  // namespace
