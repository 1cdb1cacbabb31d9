// Object operations end to end against the service emulator: reads with
// their counted, CRC-64-checked body stream, puts, copies, renames,
// metadata, tagging, batch delete and listings.
#include <filesystem>
#include <fstream>
#include <qel_platform/crc64.hpp>

#include "async_test_fixture.hpp"
#include "orb_qel_sdk/asynchronous/object_ops.hpp"

namespace {

using namespace async_test;
using orb_qel_sdk::internal::Result;
namespace obj = orb_qel_sdk::object;
namespace ops = orb_qel_sdk::asynchronous::ops;
using qel_platform::crc64;

std::uint64_t crc_of(std::string_view s) { return qel_platform::crc64(s); }

// The whole body of a GET, or the stream's error text.
std::expected<std::string, std::string> read_all(ops::GetObjectOutput& out) {
  // The lambda captures nothing and takes the output as a parameter. A coroutine's parameters are
  // kept in its frame, while captures live in the closure object and are lost with it.
  return run(
      [](ops::GetObjectOutput& o) -> asio::awaitable<std::expected<std::string, std::string>> {
        std::string text;
        for (;;) {
          auto c = co_await o.next();
          // next() has three outcomes, tested in this order: an error, a null chunk for the end of
          // the body, or a chunk to append. On an error the text gathered so far is dropped.
          if (!c) co_return std::unexpected(c.error());
          if (!*c) co_return text;
          text.append((*c)->view());
        }
      }(out));
}

class OpsObjectTest : public EmulatorClientTest {
 protected:
  // The data is handed over with append_content_nocopy, so it has to outlive the request. It does:
  // run returns only when the operation is done, and the caller's string lives until then.
  Result<obj::PutObjectOutput> put(const std::string& key, const std::string& data,
                                   const std::string& bucket = "bkt") {
    auto in = obj::PutObjectFromBufferInput::new_input(bucket, key);
    in.append_content_nocopy(data);
    return run(ops::put_object_from_buffer(*client, in));
  }
  // The default of -1 for both ends asks for the whole object; the round trip test checks that no
  // content range comes back then.
  Result<ops::GetObjectOutput> get(const std::string& key, std::int64_t start = -1,
                                   std::int64_t end = -1) {
    auto in = obj::GetObjectInput::new_input("bkt", key);
    in.range_start = start;
    in.range_end = end;
    return run(ops::get_object(*client, in));
  }
};

TEST_F(OpsObjectTest, PutGetHeadDeleteRoundTrip) {
  const std::string data = "hello world";
  auto p = put("obj/a.txt", data);
  ASSERT_TRUE(p) << p.error();
  EXPECT_FALSE(p->etag.empty());
  EXPECT_EQ(p->hash_crc64ecma, crc_of(data));
  EXPECT_TRUE(p->callback_result.empty());

  auto g = get("obj/a.txt");
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->head_output.content_length, 11);
  EXPECT_EQ(g->head_output.etag, p->etag);
  EXPECT_TRUE(g->content_range.empty());
  // The cell is present only when the body is going to be checksummed, as in this whole read; the
  // ranged read below has none.
  ASSERT_NE(g->crc64_cell, nullptr);
  EXPECT_EQ(read_all(*g), data);
  // Loaded after read_all has drained the stream, so the value covers all eleven bytes.
  EXPECT_EQ(g->crc64_cell->load(), crc_of(data));

  // Both ends are inclusive: 6 to 10 selects the five bytes of "world", and the 11 after the slash
  // is the size of the whole object.
  auto ranged = get("obj/a.txt", 6, 10);
  ASSERT_TRUE(ranged) << ranged.error();
  EXPECT_EQ(ranged->content_range, "bytes 6-10/11");
  EXPECT_EQ(ranged->crc64_cell, nullptr);
  EXPECT_EQ(read_all(*ranged), "world");

  auto h = run(ops::head_object(*client, obj::HeadObjectInput::new_input("bkt", "obj/a.txt")));
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->content_length, 11);
  // HEAD brings the checksum stored with the object, so it can be compared without reading a body.
  EXPECT_EQ(h->hash_crc64ecma, crc_of(data));

  obj::DeleteObjectInput del;
  del.bucket = "bkt";
  del.key = "obj/a.txt";
  auto d = run(ops::delete_object(*client, del));
  ASSERT_TRUE(d) << d.error();
  EXPECT_FALSE(d->delete_marker);

  auto gone = get("obj/a.txt");
  ASSERT_FALSE(gone);
  const auto* se = gone.error().as_server_error();
  ASSERT_NE(se, nullptr) << gone.error();
  EXPECT_EQ(se->status_code, 404);
  EXPECT_EQ(se->ec, "0017-00000003");
  auto head_gone =
      run(ops::head_object(*client, obj::HeadObjectInput::new_input("bkt", "obj/a.txt")));
  ASSERT_FALSE(head_gone);
  // An answer to HEAD has no body and thus no error document. The message is made from the status
  // alone, unlike the GET above, which has an error code to show.
  EXPECT_EQ(head_gone.error().message(), "unexpected status code: 404");
}

TEST_F(OpsObjectTest, WholeGetComparesCrcOthersDoNot) {
  const std::string data = "checked body";
  ASSERT_TRUE(put("obj/crc.txt", data));
  // Whole read with a wrong service CRC-64: the last chunk becomes the error.
  emulator().add_fault(R"({"op":"GetObject","action":"wrong_crc","crc":7})");
  auto whole = get("obj/crc.txt");
  // The GET itself succeeds: the checksum of the body is known only when its last byte has been
  // read, so the mismatch comes out of the stream and not out of get_object.
  ASSERT_TRUE(whole) << whole.error();
  auto body = read_all(*whole);
  ASSERT_FALSE(body);
  // "expect" holds the service's value from the fault, "actual" the one computed over the bytes
  // received.
  EXPECT_EQ(body.error(), fmt::format("expect crc64 7, actual crc64 {}", crc_of(data)));

  // A ranged read is never compared.
  emulator().add_fault(R"({"op":"GetObject","action":"wrong_crc","crc":7})");
  // Bytes 0 to 3 of "checked body". The service's checksum belongs to the whole object and could
  // not match a slice of it.
  auto ranged = get("obj/crc.txt", 0, 3);
  ASSERT_TRUE(ranged) << ranged.error();
  EXPECT_EQ(read_all(*ranged), "chec");

  // Nor is a whole body sent chunked.
  emulator().add_fault(R"({"op":"GetObject","action":"wrong_crc","crc":7,"chunked":true})");
  auto chunked = get("obj/crc.txt");
  ASSERT_TRUE(chunked) << chunked.error();
  // A chunked answer carries no Content-Length; the null cell shows that no checksum is kept for
  // such a body.
  EXPECT_EQ(chunked->crc64_cell, nullptr);
  EXPECT_EQ(read_all(*chunked), data);

  // Neither is a read of a client built with CRC-64 checking off.
  auto unchecked = make_client(rt, [](aq::QelClientBuilder& b) { b.config.enable_crc = false; });
  emulator().add_fault(R"({"op":"GetObject","action":"wrong_crc","crc":7})");
  auto g = run(ops::get_object(*unchecked, obj::GetObjectInput::new_input("bkt", "obj/crc.txt")));
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(read_all(*g), data);
  // The extra client belongs to this test, which therefore shuts it down itself.
  run(unchecked->shutdown());
}

TEST_F(OpsObjectTest, BodyEndingEarlyIsPrematureEnd) {
  ASSERT_TRUE(put("obj/short.txt", "0123456789"));
  // The answer announces ten bytes, but the body stops after four.
  emulator().add_fault(R"({"op":"GetObject","action":"short_body","cut":4})");
  auto g = get("obj/short.txt");
  ASSERT_TRUE(g) << g.error();
  // The bytes that came are delivered, then the missing six are reported (by
  // the transport or by the counting reader); the body never ends as if whole.
  std::string got;
  // Has its own loop because read_all drops the text gathered before an error, and here those
  // first bytes are checked too.
  auto error = run([](ops::GetObjectOutput& o, std::string& got) -> asio::awaitable<std::string> {
    for (;;) {
      auto c = co_await o.next();
      if (!c) co_return c.error();
      // An ordinary end returns an empty string, which holds neither of the accepted texts, so a
      // body cut short without notice fails the test.
      if (!*c) co_return std::string();
      got.append((*c)->view());
    }
  }(*g, got));
  EXPECT_EQ(got, "0123");
  // Either layer may notice the gap first: the counting reader speaks of 10 expected and 4
  // received, the transport of the 6 bytes left.
  EXPECT_TRUE(error.find("premature end, expected 10, actual 4") != std::string::npos ||
              error.find("6 bytes remaining") != std::string::npos)
      << error;
}

TEST_F(OpsObjectTest, UploadCrcMismatchFailsWithoutRetry) {
  const std::string data = "uploaded bytes";
  emulator().add_fault(R"({"op":"PutObject","action":"wrong_crc","crc":12345})");
  auto p = put("obj/up.txt", data);
  ASSERT_FALSE(p);
  // The service accepted the upload; it is the comparison on this side that fails, hence a client
  // error and not a server error.
  EXPECT_TRUE(p.error().is_client_error());
  EXPECT_EQ(p.error().message(), fmt::format("expect crc64 12345, actual crc64 {}", crc_of(data)));
  // One entry means that a mismatch doesn't lead to another attempt. There is no reset before it,
  // so the count relies on a journal that is empty when the test starts.
  EXPECT_EQ(journal_count("PutObject"), 1u);

  // Without checking the service's value is taken as it is.
  auto unchecked = make_client(rt, [](aq::QelClientBuilder& b) { b.config.enable_crc = false; });
  emulator().add_fault(R"({"op":"PutObject","action":"wrong_crc","crc":12345})");
  auto in = obj::PutObjectFromBufferInput::new_input("bkt", "obj/up.txt");
  in.append_content_nocopy(data);
  auto ok = run(ops::put_object_from_buffer(*unchecked, in));
  ASSERT_TRUE(ok) << ok.error();
  // The false value comes through unchanged, which shows that the result reports the service's
  // header and not a checksum of the data.
  EXPECT_EQ(ok->hash_crc64ecma, 12345u);
  run(unchecked->shutdown());
}

TEST_F(OpsObjectTest, BufferPutTakesTheCallersCrc) {
  const std::string data = "bytes whose crc the caller has";
  // Each row is a checksum to hand in and the error it should cause; an empty text stands for
  // success. In the second row the data is intact and only the given 5 is wrong.
  for (const auto& [given, error] : std::vector<std::pair<std::uint64_t, std::string>>{
           {crc_of(data), ""}, {5, fmt::format("expect crc64 {}, actual crc64 5", crc_of(data))}}) {
    auto in = obj::PutObjectFromBufferInput::new_input("bkt", "obj/known.txt");
    in.append_content_nocopy(data);
    in.content_crc64 = given;
    auto p = run(ops::put_object_from_buffer(*client, in));
    if (error.empty()) {
      ASSERT_TRUE(p) << p.error();
      EXPECT_EQ(p->hash_crc64ecma, crc_of(data));
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), error);
    }
  }
}

TEST_F(OpsObjectTest, StreamPutIsSentOnceBufferPutIsRetried) {
  // The fault is spent on the first request. A second attempt would have stored the object, so the
  // failed put and the single journal entry both show that the stream was sent once.
  emulator().add_fault(R"({"op":"PutObject","action":"status","status":503})");
  auto stream = obj::PutObjectInput::new_input("bkt", "obj/stream.txt");
  stream.set_content(std::make_shared<orb_qel_sdk::reader::StreamVec>("streamed"));
  auto s = run(ops::put_object(*client, stream));
  ASSERT_FALSE(s);
  ASSERT_NE(s.error().as_server_error(), nullptr);
  EXPECT_EQ(s.error().as_server_error()->status_code, 503);
  EXPECT_EQ(journal_count("PutObject"), 1u);

  emulator().reset_journal();
  emulator().add_fault(R"({"op":"PutObject","action":"status","status":503})");
  // The same status for the same key, but the content is a buffer that can be sent again: the
  // first attempt gets the 503, the second stores the object.
  auto b = put("obj/stream.txt", "buffered");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(journal_count("PutObject"), 2u);
  EXPECT_EQ(emulator().object("bkt", "obj/stream.txt").second, "buffered");
}

TEST_F(OpsObjectTest, PutFromFile) {
  // The process id keeps parallel test processes from writing to the same file.
  const auto path =
      std::filesystem::temp_directory_path() / ("ops_put_" + std::to_string(::getpid()) + ".bin");
  const std::string data(100000, 'z');
  // The temporary stream closes the file at the end of this statement, so all 100000 bytes are on
  // disk before the upload reads them.
  std::ofstream(path, std::ios::binary) << data;
  auto in = obj::PutObjectFromFileInput::new_input("bkt", "obj/file.bin");
  in.file_path = path.string();
  auto p = run(ops::put_object_from_file(*client, in));
  // Comes before the assertions, since a failing ASSERT leaves the test at once and would skip the
  // removal.
  std::filesystem::remove(path);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->hash_crc64ecma, crc_of(data));
  EXPECT_EQ(emulator().object("bkt", "obj/file.bin").second, data);
}

TEST_F(OpsObjectTest, FailedConditionIsServerError) {
  ASSERT_TRUE(put("obj/cond.bin", "conditional"));
  auto g = obj::GetObjectInput::new_input("bkt", "obj/cond.bin");
  // An ETag is quoted in HTTP, so the quotes are part of the value. It matches no stored object,
  // and the unmet condition gives 412.
  g.if_match = "\"not-the-etag\"";
  auto r = run(ops::get_object(*client, g));
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().as_server_error(), nullptr) << r.error();
  EXPECT_EQ(r.error().as_server_error()->status_code, 412);
}

// The steps build on each other: src.txt is copied to dst.txt, dst.txt is renamed to renamed.txt,
// and that object then gets the metadata and the tags. Changing the order or a key breaks the
// later steps.
TEST_F(OpsObjectTest, CopyRenameMetadataAndTagging) {
  ASSERT_TRUE(put("obj/src.txt", "copy me"));
  auto copy = obj::CopyObjectInput::new_input("bkt", "obj/dst.txt", "bkt", "obj/src.txt");
  auto c = run(ops::copy_object(*client, copy));
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->etag.empty());
  EXPECT_TRUE(c->last_modified.has_value());
  EXPECT_EQ(emulator().object("bkt", "obj/dst.txt").second, "copy me");

  // An error document in the body of a failed status.
  auto missing = obj::CopyObjectInput::new_input("bkt", "obj/dst2.txt", "bkt", "obj/none.txt");
  auto m = run(ops::copy_object(*client, missing));
  ASSERT_FALSE(m);
  ASSERT_NE(m.error().as_server_error(), nullptr) << m.error();
  EXPECT_EQ(m.error().as_server_error()->status_code, 404);
  EXPECT_EQ(m.error().as_server_error()->code, "NoSuchKey");

  // A success status whose copy result has no ETag: a server error with that
  // status, not sent again.
  emulator().reset_journal();
  emulator().add_fault(
      R"({"op":"CopyObject","action":"status","status":200,"body":{"Code":"InternalError","Message":"boom","EC":"0001-1"}})");
  // The fault answers instead of the service, so dst.txt keeps the content of the first copy,
  // which the rename below relies on.
  auto bad = run(ops::copy_object(*client, copy));
  ASSERT_FALSE(bad);
  const auto* se = bad.error().as_server_error();
  ASSERT_NE(se, nullptr) << bad.error();
  EXPECT_EQ(se->status_code, 200);
  EXPECT_EQ(se->code, "InternalError");
  EXPECT_EQ(se->message, "boom");
  EXPECT_EQ(se->ec, "0001-1");
  // The injected document has no request id, so the one found here must come from another part of
  // the answer.
  EXPECT_FALSE(se->request_id.empty());
  EXPECT_EQ(journal_count("CopyObject"), 1u);

  obj::RenameObjectInput rename;
  rename.bucket = "bkt";
  rename.key = "obj/dst.txt";
  rename.new_key = "obj/renamed.txt";
  auto rn = run(ops::rename_object(*client, rename));
  ASSERT_TRUE(rn) << rn.error();
  EXPECT_EQ(emulator().object("bkt", "obj/renamed.txt").second, "copy me");
  // With the new key emptied the rename is refused for that reason, before the source, which the
  // first rename has moved away, can matter.
  rename.new_key.clear();
  auto no_key = run(ops::rename_object(*client, rename));
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message(), "empty new key");

  auto meta = obj::SetObjectMetaInput::new_input("bkt", "obj/renamed.txt");
  meta.content_type = "text/x-test";
  // The name is given without a prefix and is looked up the same way in the HEAD answer below.
  meta.meta["colour"] = "blue";
  ASSERT_TRUE(run(ops::set_object_meta(*client, meta)));
  auto h =
      run(ops::head_object(*client, obj::HeadObjectInput::new_input("bkt", "obj/renamed.txt")));
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->content_type, "text/x-test");
  EXPECT_EQ(h->meta["colour"], "blue");

  obj::PutObjectTaggingInput tag;
  tag.bucket = "bkt";
  tag.key = "obj/renamed.txt";
  tag.tag_set.tags = {{"b", "2"}, {"a", "1"}};
  ASSERT_TRUE(run(ops::put_object_tagging(*client, tag)));
  obj::GetObjectTaggingInput get_tags;
  get_tags.bucket = "bkt";
  get_tags.key = "obj/renamed.txt";
  auto tags = run(ops::get_object_tagging(*client, get_tags));
  ASSERT_TRUE(tags) << tags.error();
  EXPECT_EQ(tags->tag_set.tags, tag.tag_set.tags);
  obj::DeleteObjectTaggingInput del_tags;
  del_tags.bucket = "bkt";
  del_tags.key = "obj/renamed.txt";
  ASSERT_TRUE(run(ops::delete_object_tagging(*client, del_tags)));
  // Reading the tags of an object that has none succeeds with an empty set; it isn't an error.
  tags = run(ops::get_object_tagging(*client, get_tags));
  ASSERT_TRUE(tags) << tags.error();
  EXPECT_TRUE(tags->tag_set.tags.empty());
}

TEST_F(OpsObjectTest, DeleteManyReportsPerObjectOutcome) {
  ASSERT_TRUE(put("many/1", "1"));
  ASSERT_TRUE(put("many/2", "2"));
  obj::DeleteMultiObjectsInput in;
  in.bucket = "bkt";
  in.objects = {{"many/1", ""}, {"many/2", ""}};
  auto d = run(ops::delete_multi_objects(*client, in));
  ASSERT_TRUE(d) << d.error();
  // An ASSERT and not an EXPECT, because the next check indexes the vector.
  ASSERT_EQ(d->deleted.size(), 2u);
  EXPECT_EQ(d->deleted[0].key, "many/1");
  EXPECT_TRUE(d->error.empty());
  // The first member of the pair is the status and the second the body, so 404 shows that the
  // object is really gone and not just reported as deleted.
  EXPECT_EQ(emulator().object("bkt", "many/1").first, 404);

  in.objects.clear();
  auto empty = run(ops::delete_multi_objects(*client, in));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty objects for delete");
}

TEST_F(OpsObjectTest, ListingPagesAndMerging) {
  // Each key is also its own content, which makes every object six bytes long, the size that the
  // injected page gives too.
  for (const char* k : {"list/a", "list/b", "list/c", "list/d"}) ASSERT_TRUE(put(k, k));
  obj::ListObjectsType2Input in;
  in.bucket = "bkt";
  in.prefix = "list/";
  in.max_keys = 2;
  // With true as the last argument the operation returns one page as the service sent it; with
  // false, further down, it gathers pages into one result.
  auto first = run(ops::list_objects_type2(*client, in, true));
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->contents.size(), 2u);
  EXPECT_TRUE(first->is_truncated);
  // The date text of an entry has been parsed into last_modified_time, and the raw field is left
  // empty.
  EXPECT_TRUE(first->contents[0].last_modified_time.has_value());
  EXPECT_FALSE(first->contents[0].last_modified.has_value());
  // The token makes the next request go on after list/b, so the second page holds list/c and
  // list/d and the listing is complete.
  in.continuation_token = first->next_continuation_token;
  auto second = run(ops::list_objects_type2(*client, in, true));
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(second->contents.size(), 2u);
  EXPECT_EQ(second->contents[1].key, "list/d");
  EXPECT_FALSE(second->is_truncated);

  // Merged listing: a short first page (served by the fault) makes the
  // operation ask for the rest, lowering the page size by the keys counted.
  const std::string token = "bGlzdC9i";  // base64url of "list/b"
  // The JSON is put together from two raw strings around the token. The quote just before the
  // closing parenthesis of the first one opens the token's JSON string, and the second begins by
  // closing it.
  const std::string page =
      R"({"op":"ListObjectsType2","action":"status","status":200,"body":{"Name":"bkt","Prefix":"list/","MaxKeys":1000,"IsTruncated":true,"KeyCount":2,"NextContinuationToken":")" +
      token + R"(","Contents":[{"Key":"list/a","Size":6},{"Key":"list/b","Size":6}]}})";
  emulator().reset_journal();
  emulator().add_fault(page);
  obj::ListObjectsType2Input merged_in;
  merged_in.bucket = "bkt";
  merged_in.prefix = "list/";
  auto merged = run(ops::list_objects_type2(*client, merged_in, false));
  ASSERT_TRUE(merged) << merged.error();
  // Two keys come from the injected page and two from the emulator's own answer to the follow-up
  // request, which starts after list/b.
  ASSERT_EQ(merged->contents.size(), 4u);
  EXPECT_EQ(merged->key_count, 4);
  // The merged result shows the page size of the whole listing, not the lowered one of the last
  // request.
  EXPECT_EQ(merged->max_keys, 1000);
  EXPECT_FALSE(merged->is_truncated);
  EXPECT_EQ(merged->contents[2].key, "list/c");
  auto j = emulator().journal();
  // The journal shows the two requests: 1000 at first, then 1000 - 2 = 998 after the two keys of
  // the first page.
  EXPECT_EQ(count_of(j, R"(["max-keys", "1000"])"), 1u);
  EXPECT_EQ(count_of(j, R"(["max-keys", "998"])"), 1u);

  // Stops once the page size is reached, still truncated.
  emulator().add_fault(page);
  // Two keys come from the injected page, so the next request asks for 3 - 2 = 1 and gets list/c.
  // The limit is reached with list/d left over, hence still truncated. The limit follows the
  // input, not the MaxKeys of 1000 in the page.
  merged_in.max_keys = 3;
  auto capped = run(ops::list_objects_type2(*client, merged_in, false));
  ASSERT_TRUE(capped) << capped.error();
  ASSERT_EQ(capped->contents.size(), 3u);
  EXPECT_TRUE(capped->is_truncated);
  EXPECT_EQ(capped->key_count, 3);

  // A failing later page fails the whole listing with that page's error.
  emulator().reset_journal();
  emulator().add_fault(page);
  // Faults for one operation are served in the order they were added: the short page first, then
  // the 404. The input still asks for three keys, so two are not enough and a second request goes
  // out.
  emulator().add_fault(R"({"op":"ListObjectsType2","action":"status","status":404})");
  auto failed = run(ops::list_objects_type2(*client, merged_in, false));
  // The two keys already received are not returned; the caller gets only the error.
  ASSERT_FALSE(failed);
  const auto* page_error = failed.error().as_server_error();
  ASSERT_NE(page_error, nullptr) << failed.error();
  EXPECT_EQ(page_error->status_code, 404);
  EXPECT_EQ(journal_count("ListObjectsType2"), 2u) << "the first page, then the failing one";

  obj::ListObjectVersionsInput versions;
  versions.bucket = "bkt";
  versions.prefix = "list/";
  auto v = run(ops::list_object_versions(*client, versions));
  ASSERT_TRUE(v) << v.error();
  // One version for each of the four keys, as each was put once.
  ASSERT_EQ(v->versions.size(), 4u);
  EXPECT_TRUE(v->versions[0].last_modified_time.has_value());
}

TEST_F(OpsObjectTest, CallbackAnswersAndUnreadableBodies) {
  auto in = obj::PutObjectFromBufferInput::new_input("bkt", "obj/callback.txt");
  in.append_content_nocopy("cb");
  in.basic_input.callback = "eyJ1cmwiOiJodHRwOi8vZXhhbXBsZS5pbnZhbGlkIn0=";
  // A callback error document under status 203 is a server error.
  // (The CRC-64 is compared first, so the answer carries the right one.)
  emulator().add_fault(fmt::format(
      R"({{"op":"PutObject","action":"status","status":203,"headers":{{"x-qel-hash-crc64ecma":"{}"}},"body":{{"Code":"CallbackFailed","Message":"no answer"}}}})",
      crc_of("cb")));
  auto failed = run(ops::put_object_from_buffer(*client, in));
  ASSERT_FALSE(failed);
  const auto* se = failed.error().as_server_error();
  ASSERT_NE(se, nullptr) << failed.error();
  EXPECT_EQ(se->status_code, 203);
  EXPECT_EQ(se->code, "CallbackFailed");
  EXPECT_EQ(se->message, "no answer");
  // Otherwise the body is the callback's result.
  auto ok = run(ops::put_object_from_buffer(*client, in));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->hash_crc64ecma, crc_of("cb"));

  // A success answer whose JSON cannot be read is a client error, not retried.
  emulator().reset_journal();
  // The status is a success and the body a plain text, so only the parsing can fail. The message
  // and the single journal entry show that this isn't treated as a passing fault of the service.
  emulator().add_fault(
      R"({"op":"ListObjectsType2","action":"status","status":200,"body":"not json"})");
  obj::ListObjectsType2Input list;
  list.bucket = "bkt";
  auto bad = run(ops::list_objects_type2(*client, list, true));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse json error");
  EXPECT_EQ(journal_count("ListObjectsType2"), 1u);

  // A listing date that is no date fails the page.
  emulator().add_fault(
      R"({"op":"ListObjectsType2","action":"status","status":200,"body":{"Contents":[{"Key":"k","LastModified":"yesterday"}]}})");
  auto bad_date = run(ops::list_objects_type2(*client, list, true));
  ASSERT_FALSE(bad_date);
  // The message quotes the text that could not be parsed, and a single bad entry is enough to fail
  // the page.
  EXPECT_EQ(bad_date.error().message(), "parse date time error with input yesterday");

  // Listed user metadata: prefix dropped, names and values decoded, later wins.
  emulator().add_fault(
      R"({"op":"ListObjectsType2","action":"status","status":200,"body":{"Contents":[{"Key":"k","UserMeta":[{"Key":"x-qel-meta-a%20b","Value":"c%2Fd"},{"Key":"short","Value":"%FF"},{"Key":"X-QEL-META-z","Value":"1"},{"Key":"x-qel-meta-a%20b","Value":"e"}]}]}})");
  auto meta = run(ops::list_objects_type2(*client, list, true));
  ASSERT_TRUE(meta) << meta.error();
  ASSERT_EQ(meta->contents.size(), 1u);
  const auto& m = meta->contents[0].meta;
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("a b"), "e");
  EXPECT_EQ(m.at("X-QEL-META-z"), "1");
  // The raw list is cleared once it has been turned into the map, as with the raw date field
  // above.
  EXPECT_FALSE(meta->contents[0].user_meta.has_value());
}

TEST_F(OpsObjectTest, RetryClassesFollowTheOperationName) {
  ASSERT_TRUE(put("obj/retry.txt", "r"));
  // attempts is the number of journal entries expected when the first request gets the given
  // status and later ones are answered normally.
  struct Case {
    std::string op;
    int status;
    std::size_t attempts;
  };
  // A rename is sent again after 503 but not after 408, while HEAD and copy are repeated after 408
  // as well. A new operation whose retry class matters can be added as a row, along with a branch
  // below that calls it.
  const std::vector<Case> cases = {{"RenameObject", 408, 1},
                                   {"RenameObject", 503, 2},
                                   {"HeadObject", 408, 2},
                                   {"CopyObject", 408, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + std::to_string(c.status));
    emulator().reset_journal();
    emulator().add_fault(
        fmt::format(R"({{"op":"{}","action":"status","status":{}}})", c.op, c.status));
    if (c.op == "RenameObject") {
      obj::RenameObjectInput in;
      in.bucket = "bkt";
      in.key = "obj/retry.txt";
      // Renamed onto itself, so that the object is still there for the later cases after the
      // repeated rename has gone through.
      in.new_key = "obj/retry.txt";
      (void)run(ops::rename_object(*client, in));
    } else if (c.op == "HeadObject") {
      (void)run(ops::head_object(*client, obj::HeadObjectInput::new_input("bkt", "obj/retry.txt")));
    } else {
      (void)run(ops::copy_object(
          *client, obj::CopyObjectInput::new_input("bkt", "obj/copy.txt", "bkt", "obj/retry.txt")));
    }
    // The results were discarded above because only the number of requests sent counts here,
    // whether the last one succeeded or not.
    EXPECT_EQ(journal_count(c.op), c.attempts);
    // Keeps a fault that was not used up from reaching the next case.
    emulator().clear_faults();
  }
}

}  // namespace
