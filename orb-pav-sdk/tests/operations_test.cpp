// The file, multipart, folder and space operations against the emulator:
// the requests they send (read back from the journal) and the answers they read.
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <qel_platform/crc64.hpp>
#include <set>

#include "emulator_fixture.hpp"
#include "orb_pav_sdk/client.hpp"

using namespace orb_pav_sdk;
using namespace std::chrono_literals;
using pav_test::drain;
using pav_test::emulator;
using pav_test::emulator_config;
using pav_test::journal;
using pav_test::journal_of;
using pav_test::make_client;
using pav_test::PavEmulatorTest;
using pav_test::run;
namespace qp = qel_platform;

namespace {

template <class T>
std::string error_text(const std::expected<T, Error>& r) {
  return r ? std::string("(ok)") : r.error().to_string();
}

std::optional<std::uint16_t> api_status(const Error& e) {
  if (auto* a = std::get_if<Error::Api>(&e.kind())) return a->error.status;
  return std::nullopt;
}

std::string url_query(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The stored bytes of a file, or none.
std::optional<std::string> stored(const std::string& space, const std::string& path) {
  auto r = emulator().get("/__emulator__/file?instance=inst-1&space=" + space +
                          "&path=" + url_query(path));
  if (r.first != 200) return std::nullopt;
  return r.second;
}

PutFileInput put_input(std::string path, std::string data, std::string space = "sp-1") {
  PutFileInput in;
  in.instance_id = "inst-1";
  in.space_id = std::move(space);
  in.file_path = std::move(path);
  in.body = Body::bytes(qp::Bytes::copy_from(data));
  return in;
}

std::expected<PutFileOutput, Error> put(const Client& c, std::string path, std::string data,
                                        std::string space = "sp-1") {
  return run(c.put_file(put_input(std::move(path), std::move(data), std::move(space))));
}

GetFileInput get_input(std::string path) {
  GetFileInput in;
  in.instance_id = "inst-1";
  in.space_id = "sp-1";
  in.file_path = std::move(path);
  return in;
}

}  // namespace

TEST_F(PavEmulatorTest, PutFileRequestAndAnswer) {
  auto c = make_client();
  PutFileInput in = put_input("dir/photo.JPG", "hello");
  in.meta = {{"Color", "red"}, {"x-pav-meta-size", "1"}, {"bad", "line\nbreak"}};
  auto out = run(c.put_file(std::move(in)));
  ASSERT_TRUE(out.has_value()) << error_text(out);
  EXPECT_EQ(out->file_path, "dir/photo.JPG");
  EXPECT_EQ(out->size, 5);
  EXPECT_EQ(out->hash_crc64_ecma, qp::crc64("hello"));
  EXPECT_EQ(out->meta.at("color"), "red");
  auto e = journal().at(0);
  EXPECT_EQ(e.method, "POST");
  EXPECT_EQ(e.target, "/v1/instances/inst-1/spaces/sp-1/files/dir/photo.JPG");
  EXPECT_EQ(e.header("content-type"), "image/jpeg");
  EXPECT_EQ(e.header("content-length"), "5");
  EXPECT_EQ(e.header("x-pav-meta-color"), "red");
  EXPECT_EQ(e.header("x-pav-meta-size"), "1");
  EXPECT_FALSE(e.header("x-pav-meta-bad"));
  EXPECT_EQ(stored("sp-1", "dir/photo.JPG"), "hello");

  // autoIndex only when set; no extension gives the pipeline's default type.
  PutFileInput idx = put_input("noext", "x");
  idx.auto_index = false;
  ASSERT_TRUE(run(c.put_file(std::move(idx))).has_value());
  EXPECT_EQ(journal().back().target,
            "/v1/instances/inst-1/spaces/sp-1/files/noext?autoIndex=false");
  EXPECT_EQ(journal().back().header("content-type"), "application/json");

  // An answer with empty ids gets the request's; the version header wins.
  fault(
      R"({"action":"status","status":200,"op":"PutFile","body":{"FilePath":"","InstanceID":"","HashCrc64Ecma":3231342946509354535,"VersionId":"v1"},"headers":{"x-pav-version-id":"v9"}})");
  auto filled = put(c, "f.txt", "abc");
  ASSERT_TRUE(filled.has_value()) << error_text(filled);
  EXPECT_EQ(filled->instance_id, "inst-1");
  EXPECT_EQ(filled->space_id, "sp-1");
  EXPECT_EQ(filled->file_path, "f.txt");
  EXPECT_EQ(filled->version_id, "v9");
}

TEST_F(PavEmulatorTest, ChecksumMismatches) {
  auto c = make_client();
  const auto crc = qp::crc64("payload");
  fault(R"({"action":"wrong_crc","op":"PutFile"})");
  EXPECT_EQ(
      error_text(put(c, "a.bin", "payload")),
      fmt::format("client error: CRC64 checksum mismatch: expected {}, got {}", crc, crc ^ 1));

  auto init = run(
      c.initiate_multipart_upload(InitiateMultipartUploadInput{"inst-1", "sp-1", "m.bin", {}, {}}));
  ASSERT_TRUE(init.has_value()) << error_text(init);
  fault(R"({"action":"wrong_crc","op":"UploadPart","crc":7})");
  UploadPartInput part;
  part.instance_id = "inst-1";
  part.space_id = "sp-1";
  part.file_path = "m.bin";
  part.upload_id = init->upload_id;
  part.part_number = 3;
  part.body = Body::bytes(qp::Bytes::copy_from(std::string_view("payload")));
  EXPECT_EQ(
      error_text(run(c.upload_part(std::move(part)))),
      fmt::format("client error: CRC64 checksum mismatch for part 3: expected {}, got 7", crc));

  // Reads: the whole-file check runs at the end of the body, header value first.
  ASSERT_TRUE(put(c, "r.bin", "payload").has_value());
  fault(R"({"action":"wrong_crc","op":"GetFile","crc":5})");
  auto got = run(c.get_file(get_input("r.bin")));
  ASSERT_TRUE(got.has_value()) << error_text(got);
  EXPECT_TRUE((*got)->checks_crc64());
  auto [bytes, err] = drain(**got);
  EXPECT_EQ(bytes, "payload");
  EXPECT_EQ(err, fmt::format("CRC64 checksum mismatch: expected 5, got {}", crc));
  // Ranged reads, answers with a Content-Range and a zero CRC are not checked.
  for (const char* f : {R"({"action":"wrong_crc","op":"GetFile","crc":5})",
                        R"({"action":"wrong_crc","op":"GetFile","crc":0})"}) {
    fault(f);
    auto whole = run(c.get_file(get_input("r.bin")));
    ASSERT_TRUE(whole.has_value());
    if (std::string(f).find("\"crc\":0") != std::string::npos) {
      EXPECT_EQ(drain(**whole).second, "");
    } else {
      EXPECT_NE(drain(**whole).second, "");
    }
  }
  fault(R"({"action":"wrong_crc","op":"GetFile","crc":5})");
  GetFileInput ranged = get_input("r.bin");
  ranged.range_start = 0;
  ranged.range_end = 99;
  auto part_read = run(c.get_file(std::move(ranged)));
  ASSERT_TRUE(part_read.has_value());
  EXPECT_FALSE((*part_read)->checks_crc64());
  EXPECT_EQ(drain(**part_read), std::make_pair(std::string("payload"), std::string()));
  EXPECT_EQ(journal().back().header("range"), "bytes=0-99");
  fault(
      R"({"action":"wrong_crc","op":"GetFile","crc":5,"headers":{"Content-Range":"bytes 0-6/7"}})");
  auto with_range = run(c.get_file(get_input("r.bin")));
  EXPECT_EQ(drain(**with_range).second, "");
}

TEST_F(PavEmulatorTest, ReadsRangesAndConditions) {
  auto c = make_client();
  auto w = put(c, "data/file.txt", "0123456789");
  ASSERT_TRUE(w.has_value());
  auto g = run(c.get_file(get_input("data/file.txt")));
  ASSERT_TRUE(g.has_value()) << error_text(g);
  EXPECT_EQ(journal().back().target, "/v1/instances/inst-1/spaces/sp-1/files/data/file.txt?");
  EXPECT_EQ((*g)->size, 10);
  EXPECT_EQ((*g)->etag, w->etag);
  EXPECT_EQ((*g)->hash_crc64_ecma, qp::crc64("0123456789"));
  EXPECT_EQ((*g)->content_type, "text/plain");
  EXPECT_EQ(drain(**g).first, "0123456789");

  struct R {
    std::optional<std::uint64_t> start, end;
    std::optional<std::string> text;
    std::string header, body, content_range;
  } ranges[] = {{2, 4, {}, "bytes=2-4", "234", "bytes 2-4/10"},
                {7, {}, {}, "bytes=7-", "789", "bytes 7-9/10"},
                {{}, 3, {}, "bytes=-3", "789", "bytes 7-9/10"},
                {{}, {}, "bytes=0-0", "bytes=0-0", "0", "bytes 0-0/10"}};
  for (const auto& r : ranges) {
    GetFileInput in = get_input("data/file.txt");
    in.range_start = r.start;
    in.range_end = r.end;
    in.range = r.text;
    auto out = run(c.get_file(std::move(in)));
    ASSERT_TRUE(out.has_value()) << r.header;
    EXPECT_EQ(journal().back().header("range"), r.header);
    EXPECT_EQ((*out)->response_info.status, 206);
    EXPECT_EQ((*out)->content_range, r.content_range);
    EXPECT_EQ((*out)->size, 10);
    EXPECT_EQ(drain(**out).first, r.body);
  }
  GetFileInput unsat = get_input("data/file.txt");
  unsat.range_start = 50;
  EXPECT_EQ(api_status(run(c.get_file(std::move(unsat))).error()), 416);

  // A range text that cannot be a header fails before sending (never the whole file).
  emulator().reset_journal();
  GetFileInput bad = get_input("data/file.txt");
  bad.range = "bytes=0-1\r\nx: y";
  EXPECT_EQ(error_text(run(c.get_file(std::move(bad)))),
            "client error: invalid range header: failed to parse header value");
  GetFileInput bad_match = get_input("data/file.txt");
  bad_match.if_match = "a\nb";
  EXPECT_EQ(error_text(run(c.get_file(std::move(bad_match)))),
            "client error: invalid if-match header: failed to parse header value");
  EXPECT_TRUE(journal().empty());
  GetFileInput wrong_match = get_input("data/file.txt");
  wrong_match.if_match = "nope";
  EXPECT_EQ(api_status(run(c.get_file(std::move(wrong_match))).error()), 412);
  GetFileInput right_match = get_input("data/file.txt");
  right_match.if_match = w->etag;
  EXPECT_TRUE(run(c.get_file(std::move(right_match))).has_value());

  // Head: metadata from headers; folders with and without "/"; missing files.
  auto h = run(c.head_file(HeadFileInput{"inst-1", "sp-1", "data/file.txt"}));
  ASSERT_TRUE(h.has_value()) << error_text(h);
  EXPECT_EQ(h->size, 10);
  EXPECT_EQ(h->hash_crc64_ecma, qp::crc64("0123456789"));
  EXPECT_FALSE(h->is_folder);
  EXPECT_GT(h->created_at, 1600000000000);
  for (const char* folder : {"data", "data/"}) {
    auto f = run(c.head_file(HeadFileInput{"inst-1", "sp-1", folder}));
    ASSERT_TRUE(f.has_value()) << folder;
    EXPECT_TRUE(f->is_folder) << folder;
  }
  EXPECT_EQ(api_status(run(c.head_file(HeadFileInput{"inst-1", "sp-1", "none"})).error()), 404);
  // Header rules: "+12" is 12; "TRUE" is not a folder.
  fault(
      R"({"action":"delay","delay":0,"op":"HeadFile","headers":{"x-pav-file-size":"+12","x-pav-is-folder":"TRUE","x-pav-file-created-at":"+12","x-pav-meta-":"empty-key"}})");
  auto odd = run(c.head_file(HeadFileInput{"inst-1", "sp-1", "data/file.txt"}));
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->size, 12);
  EXPECT_FALSE(odd->is_folder);
  EXPECT_EQ(odd->created_at, 12);
  EXPECT_EQ(odd->meta.at(""), "empty-key");
  fault(R"({"action":"delay","delay":0,"op":"GetFile","headers":{"x-pav-file-size":null}})");
  auto by_length = run(c.get_file(get_input("data/file.txt")));
  EXPECT_EQ((*by_length)->size, 10);  // from content-length
}

TEST_F(PavEmulatorTest, MultipartUploadAndPartCopy) {
  auto c = make_client();
  ASSERT_TRUE(put(c, "src.bin", "ABCDEFGHIJ").has_value());
  auto init = run(c.initiate_multipart_upload(
      InitiateMultipartUploadInput{"inst-1", "sp-1", "big.txt", {}, {}}));
  ASSERT_TRUE(init.has_value()) << error_text(init);
  EXPECT_EQ(journal().back().target,
            "/v1/instances/inst-1/spaces/sp-1/files/big.txt:initiateMultipart");
  EXPECT_EQ(journal().back().body, R"({"ContentType":"text/plain"})");

  UploadPartInput p1;
  p1.instance_id = "inst-1";
  p1.space_id = "sp-1";
  p1.file_path = "big.txt";
  p1.upload_id = init->upload_id;
  p1.part_number = 1;
  p1.body = Body::bytes_list({qp::Bytes::copy_from(std::string_view("hello ")),
                              qp::Bytes::copy_from(std::string_view("world"))});
  auto up = run(c.upload_part(std::move(p1)));
  ASSERT_TRUE(up.has_value()) << error_text(up);
  auto e = journal().back();
  EXPECT_EQ(e.method, "PUT");
  EXPECT_EQ(e.target, "/v1/instances/inst-1/spaces/sp-1/files/big.txt:uploadPart?uploadId=" +
                          init->upload_id + "&partNumber=1");
  EXPECT_EQ(e.header("content-type"), "application/octet-stream");
  EXPECT_EQ(e.body_length, 11);

  UploadPartCopyInput cp;
  cp.instance_id = "inst-1";
  cp.space_id = "sp-1";
  cp.file_path = "big.txt";
  cp.upload_id = init->upload_id;
  cp.part_number = 2;
  cp.from_path = "src.bin";
  cp.range = "bytes=2-4";
  auto copied = run(c.upload_part_copy(cp));
  ASSERT_TRUE(copied.has_value()) << error_text(copied);
  EXPECT_EQ(copied->part_number, 2);
  EXPECT_FALSE(copied->etag.empty());
  cp.copy_source_if_match = "\tnot-it";
  EXPECT_EQ(api_status(run(c.upload_part_copy(cp)).error()), 412);
  EXPECT_EQ(journal().back().header("x-pav-copy-source-if-match"), "not-it");
  cp.copy_source_if_match = "a\nb";
  EXPECT_EQ(error_text(run(c.upload_part_copy(cp))),
            "client error: invalid copy-source-if-match header: failed to parse header value");
  cp.copy_source_if_match.reset();
  fault(
      R"({"action":"status","status":200,"op":"UploadPartCopy","body":{"FilePath":"big.txt","PartNumber":2,"ETag":"  "}})");
  EXPECT_EQ(error_text(run(c.upload_part_copy(cp))),
            "invalid response: upload_part_copy response missing ETag");

  // Parts out of order are refused by the service; in order they join.
  CompleteMultipartUploadInput done{
      "inst-1", "sp-1", "big.txt", init->upload_id, {{2, copied->etag}, {1, up->etag}}};
  EXPECT_EQ(api_status(run(c.complete_multipart_upload(done)).error()), 400);
  done.parts = {{1, up->etag}, {2, copied->etag}};
  auto finished = run(c.complete_multipart_upload(done));
  EXPECT_EQ(journal().back().body, R"({"UploadId":")" + init->upload_id +
                                       R"(","Parts":[{"PartNumber":1,"ETag":")" + up->etag +
                                       R"("},{"PartNumber":2,"ETag":")" + copied->etag + R"("}]})");
  ASSERT_TRUE(finished.has_value()) << error_text(finished);
  EXPECT_EQ(finished->size, 14);
  EXPECT_EQ(finished->hash_crc64_ecma, qp::crc64("hello worldCDE"));
  EXPECT_EQ(stored("sp-1", "big.txt"), "hello worldCDE");
  auto h = run(c.head_file(HeadFileInput{"inst-1", "sp-1", "big.txt"}));
  EXPECT_EQ(h->content_type, "text/plain");  // guessed at initiation

  // Abort: the answer is JSON; an empty success answer is an error.
  auto again = run(c.initiate_multipart_upload(
      InitiateMultipartUploadInput{"inst-1", "sp-1", "gone", std::string(), {}}));
  ASSERT_TRUE(again.has_value());
  auto aborted = run(c.abort_multipart_upload(
      AbortMultipartUploadInput{"inst-1", "sp-1", "gone", again->upload_id}));
  ASSERT_TRUE(aborted.has_value()) << error_text(aborted);
  EXPECT_EQ(aborted->file_path, "gone");
  EXPECT_EQ(
      journal().back().target,
      "/v1/instances/inst-1/spaces/sp-1/files/gone:abortMultipart?uploadId=" + again->upload_id);
  fault(R"({"action":"status","status":204,"op":"AbortMultipartUpload","body":""})");
  EXPECT_EQ(error_text(run(c.abort_multipart_upload(
                AbortMultipartUploadInput{"inst-1", "sp-1", "gone", "x"}))),
            "invalid response: empty response body");

  // A stored part can be read back by upload id and part number.
  auto third =
      run(c.initiate_multipart_upload(InitiateMultipartUploadInput{"inst-1", "sp-1", "p", {}, {}}));
  UploadPartInput p3;
  p3.instance_id = "inst-1";
  p3.space_id = "sp-1";
  p3.file_path = "p";
  p3.upload_id = third->upload_id;
  p3.part_number = 1;
  p3.body = Body::bytes(qp::Bytes::copy_from(std::string_view("part-data")));
  ASSERT_TRUE(run(c.upload_part(std::move(p3))).has_value());
  GetFileInput read_part = get_input("p");
  read_part.upload_id = third->upload_id;
  read_part.part_number = 1;
  auto pr = run(c.get_file(std::move(read_part)));
  ASSERT_TRUE(pr.has_value()) << error_text(pr);
  EXPECT_EQ(drain(**pr).first, "part-data");
  EXPECT_EQ(journal().back().target, "/v1/instances/inst-1/spaces/sp-1/files/p?uploadId=" +
                                         third->upload_id + "&partNumber=1");
}

TEST_F(PavEmulatorTest, FileAndFolderOperations) {
  auto c = make_client();
  for (const char* p : {"t/a.txt", "t/b.txt", "t/sub/c.txt", "u.txt"})
    ASSERT_TRUE(put(c, p, p).has_value());

  ListFilesInput all{"inst-1", "sp-1", "t/", "/", std::nullopt, std::nullopt};
  auto page = run(c.list_files(all));
  ASSERT_TRUE(page.has_value()) << error_text(page);
  ASSERT_EQ(page->files.size(), 2u);
  EXPECT_EQ(page->files[0].file_path, "t/a.txt");
  ASSERT_EQ(page->folders.size(), 1u);
  EXPECT_EQ(page->folders[0].folder, "t/sub/");
  EXPECT_EQ(journal().back().target,
            "/v1/instances/inst-1/spaces/sp-1/files?prefix=t%2F&delimiter=%2F");
  ListFilesInput paged{"inst-1", "sp-1", "t/", std::nullopt, 1, std::nullopt};
  auto p1 = run(c.list_files(paged));
  EXPECT_TRUE(p1->is_truncated);
  paged.marker = p1->next_marker;
  auto p2 = run(c.list_files(paged));
  EXPECT_EQ(p2->files.at(0).file_path, "t/b.txt");
  EXPECT_EQ(journal().back().target,
            "/v1/instances/inst-1/spaces/sp-1/files?prefix=t%2F&limit=1&marker=t%2Fa.txt");
  ASSERT_TRUE(run(c.list_files(ListFilesInput{"inst-1", "sp-1", {}, {}, {}, {}})).has_value());
  EXPECT_EQ(journal().back().target, "/v1/instances/inst-1/spaces/sp-1/files");

  // Rename: both keys always sent; an existing target refused when asked.
  auto ren = run(c.rename_file(RenameFileInput{"inst-1", "sp-1", "t/a.txt", "t/b.txt", true}));
  EXPECT_EQ(api_status(ren.error()), 409);
  auto moved = run(c.rename_file(RenameFileInput{"inst-1", "sp-1", "t/a.txt", "v/a.txt", false}));
  ASSERT_TRUE(moved.has_value()) << error_text(moved);
  EXPECT_EQ(journal().back().target, "/v1/instances/inst-1/spaces/sp-1/files/t/a.txt:rename");
  EXPECT_EQ(journal().back().body, R"({"NewFilePath":"v/a.txt","ForbidOverwrite":false})");
  EXPECT_EQ(journal().back().header("content-length"), "49");
  EXPECT_EQ(journal().back().header("content-type"), "application/json");
  EXPECT_EQ(stored("sp-1", "v/a.txt"), "t/a.txt");
  EXPECT_FALSE(stored("sp-1", "t/a.txt"));

  // Copy with its status check.
  auto copy = run(c.copy_file(
      CopyFileInput{"inst-1", "sp-1", "u.txt", "sp-2", "copied.txt", false, std::nullopt}));
  ASSERT_TRUE(copy.has_value()) << error_text(copy);
  EXPECT_EQ(copy->copy_to_file_path, "copied.txt");
  EXPECT_EQ(journal().back().body,
            R"({"CopyToSpaceId":"sp-2","CopyToPath":"copied.txt","AutoRename":false})");
  EXPECT_EQ(stored("sp-2", "copied.txt"), "u.txt");
  fault(R"({"action":"status","status":200,"op":"CopyFile","body":{"Status":"succeeded"}})");
  EXPECT_EQ(error_text(run(c.copy_file(
                CopyFileInput{"inst-1", "sp-1", "u.txt", "sp-2", "x", false, std::nullopt}))),
            "invalid response: copy_file response status is not Success: succeeded");
  EXPECT_EQ(api_status(run(c.copy_file(CopyFileInput{"inst-1", "sp-1", "u.txt", "sp-2", "y", false,
                                                     "\"other\""}))
                           .error()),
            412);

  // Metadata.
  SetMetaInput meta{"inst-1", "sp-1", "u.txt", "text/x-test", StringMap{{"k", "v"}}, 1234};
  auto sm = run(c.set_meta(meta));
  ASSERT_TRUE(sm.has_value()) << error_text(sm);
  EXPECT_EQ(sm->updated_at, 1234);
  EXPECT_EQ(journal().back().method, "PUT");
  EXPECT_EQ(journal().back().body,
            R"({"ContentType":"text/x-test","Meta":{"k":"v"},"ModifyTime":1234})");
  auto h = run(c.head_file(HeadFileInput{"inst-1", "sp-1", "u.txt"}));
  EXPECT_EQ(h->content_type, "text/x-test");
  EXPECT_EQ(h->meta.at("k"), "v");

  // Folder rename (POST to the folder path) and delete (DELETE, with content).
  auto rf = run(c.rename_folder(RenameFolderInput{"inst-1", "sp-1", "t", "w", false}));
  ASSERT_TRUE(rf.has_value()) << error_text(rf);
  EXPECT_EQ(journal().back().target, "/v1/instances/inst-1/spaces/sp-1/folders/t");
  EXPECT_EQ(stored("sp-1", "w/sub/c.txt"), "t/sub/c.txt");
  auto df = run(c.delete_folder("inst-1", "sp-1", "w"));
  ASSERT_TRUE(df.has_value()) << error_text(df);
  EXPECT_EQ(df->folder_path, "w");
  EXPECT_EQ(journal().back().method, "DELETE");
  EXPECT_EQ(journal().back().target, "/v1/instances/inst-1/spaces/sp-1/folders/w");
  EXPECT_FALSE(stored("sp-1", "w/b.txt"));

  // Delete with If-Match: a mismatch refused, an invalid value never sent.
  EXPECT_EQ(
      api_status(run(c.delete_file(DeleteFileInput{"inst-1", "sp-1", "u.txt", "zzz"})).error()),
      412);
  EXPECT_EQ(error_text(run(c.delete_file(DeleteFileInput{"inst-1", "sp-1", "u.txt", "a\x01"}))),
            "client error: invalid if-match header: failed to parse header value");
  auto del = run(c.delete_file(DeleteFileInput{"inst-1", "sp-1", "u.txt", std::nullopt}));
  ASSERT_TRUE(del.has_value()) << error_text(del);
  EXPECT_EQ(del->status, 204);
  EXPECT_TRUE(del->header("x-pav-version-id").has_value());
  EXPECT_FALSE(stored("sp-1", "u.txt"));
}

TEST_F(PavEmulatorTest, NamesOnlyEverAddressThemselves) {
  auto c = make_client();
  ASSERT_TRUE(put(c, "x", "plain-x").has_value());
  ASSERT_TRUE(put(c, "a", "plain-a").has_value());
  const char* names[] = {"x:rename", "a?b=c",   "a#frag", "a%2Fb",     "a b",
                         "a+b",      "ü/ñ.txt", "a\\b",   "dir/x:copy"};
  for (const char* n : names) {
    auto w = put(c, n, std::string("data of ") + n);
    ASSERT_TRUE(w.has_value()) << n << ": " << error_text(w);
    EXPECT_EQ(w->file_path, n);
    EXPECT_EQ(stored("sp-1", n), std::string("data of ") + n) << n;
    auto g = run(c.get_file(get_input(n)));
    ASSERT_TRUE(g.has_value()) << n;
    EXPECT_EQ(drain(**g).first, std::string("data of ") + n);
    auto h = run(c.head_file(HeadFileInput{"inst-1", "sp-1", n}));
    EXPECT_EQ(h->size, static_cast<std::int64_t>(std::strlen(n) + 8)) << n;
  }
  EXPECT_EQ(stored("sp-1", "x"), "plain-x");
  EXPECT_EQ(stored("sp-1", "a"), "plain-a");
  ASSERT_TRUE(
      run(c.delete_file(DeleteFileInput{"inst-1", "sp-1", "a?b=c", std::nullopt})).has_value());
  EXPECT_EQ(stored("sp-1", "a"), "plain-a");
  // Dot segments are refused before sending.
  emulator().reset_journal();
  for (const char* n : {"../sp-2/x", "a/./b", ".."}) {
    auto r = put(c, n, "x");
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_TRUE(std::holds_alternative<Error::Client>(r.error().kind())) << n;
  }
  EXPECT_FALSE(
      run(c.rename_file(RenameFileInput{"inst-1", "sp-1", "a/..", "b", false})).has_value());
  EXPECT_TRUE(journal().empty());
}

TEST_F(PavEmulatorTest, Spaces) {
  emulator().post(
      "/__emulator__/spaces",
      R"({"instance":"inst-9","space":"s1","OwnerType":"user","OwnerId":"u1","Quota":{"Quota":"10","StorageSizeQuota":"20","QuotaBypass":true},"Search":{"x":[1,{"y":null}]}})");
  emulator().post("/__emulator__/spaces",
                  R"({"instance":"inst-9","space":"s2","OwnerType":"group"})");
  auto c = make_client();
  auto all = run(c.list_spaces(ListSpacesInput{"inst-9", {}, {}, {}, {}}));
  ASSERT_TRUE(all.has_value()) << error_text(all);
  ASSERT_EQ(all->spaces.size(), 2u);
  EXPECT_EQ(journal().back().target, "/v1/instances/inst-9/spaces");
  auto one = run(c.list_spaces(ListSpacesInput{"inst-9", 1, std::string(), "user", "u1"}));
  ASSERT_TRUE(one.has_value()) << error_text(one);
  EXPECT_EQ(journal().back().target,
            "/v1/instances/inst-9/spaces?limit=1&marker=&ownerType=user&ownerId=u1");
  ASSERT_EQ(one->spaces.size(), 1u);
  EXPECT_EQ(one->spaces[0].quota->storage_size_quota, "20");
  EXPECT_TRUE(one->spaces[0].quota->quota_bypass);
  auto g = run(c.get_space("inst-9", "s1"));
  ASSERT_TRUE(g.has_value()) << error_text(g);
  EXPECT_EQ(g->space.owner_id, "u1");
  EXPECT_EQ(g->space.search->fields.count("x"), 1u);
  EXPECT_EQ(api_status(run(c.get_space("inst-9", "nope")).error()), 404);
}

TEST_F(PavEmulatorTest, LimitedUploadTakesItsShareOfTime) {
  auto c = make_client();
  auto limiter = RateLimiter::create(1000, 1000);
  PutFileInput in =
      PutFileInput::with_rate_limiter(put_input("slow.bin", std::string(3000, 's')), limiter);
  auto w = run(c.put_file(std::move(in)));
  ASSERT_TRUE(w.has_value()) << error_text(w);
  auto e = pav_test::journal_of("PutFile").at(0);
  ASSERT_TRUE(e.body_start && e.body_end);
  // Pieces of 1000 bytes granted about a second apart: the first arrives
  // after about 1 s, the last about 2 s after the first.
  EXPECT_GE(*e.body_end - *e.body_start, 1.8);
  EXPECT_EQ(e.body_length, 3000);
  EXPECT_EQ(stored("sp-1", "slow.bin"), std::string(3000, 's'));

  // A file body, read in chunks, arrives whole; a stream body is sent once.
  std::string path = ::testing::TempDir() + "pav_upload.bin";
  {
    std::ofstream f(path, std::ios::binary);
    f << std::string(200000, 'f');
  }
  PutFileInput file_in = put_input("from-file.bin", "");
  file_in.body = Body::file(path);
  auto fw = run(c.put_file(std::move(file_in)));
  ASSERT_TRUE(fw.has_value()) << error_text(fw);
  EXPECT_EQ(fw->size, 200000);
  std::remove(path.c_str());
  std::vector<ChunkItem> items;
  items.emplace_back(std::optional<qp::Bytes>(qp::Bytes::copy_from(std::string_view("stream-"))));
  items.emplace_back(std::optional<qp::Bytes>(qp::Bytes::copy_from(std::string_view("body"))));
  PutFileInput stream_in = put_input("from-stream.bin", "");
  stream_in.body = Body::stream(chunks_stream(std::move(items)));
  auto sw = run(c.put_file(std::move(stream_in)));
  ASSERT_TRUE(sw.has_value()) << error_text(sw);
  EXPECT_EQ(stored("sp-1", "from-stream.bin"), "stream-body");
  EXPECT_EQ(
      pav_test::log_sink()->count(
          "request completed method=POST "
          "path=/v1/instances/inst-1/spaces/sp-1/files/from-stream.bin status=200 request_id="),
      1u);
}

// Requests that must not be sent twice go out on connections of their own, which nothing uses
// after them, so the HTTP client never resends one on a kept-alive connection found closed; the
// other requests share kept-alive connections.
TEST_F(PavEmulatorTest, RequestsNotToRepeatGoOutOnConnectionsOfTheirOwn) {
  auto c = make_client();
  ASSERT_TRUE(put(c, "fc/a.txt", "a").has_value());
  ASSERT_TRUE(put(c, "fc/b.txt", "b").has_value());
  auto init = run(c.initiate_multipart_upload({"inst-1", "sp-1", "fc/m.txt", {}, {}}));
  ASSERT_TRUE(init.has_value()) << error_text(init);
  UploadPartInput part;
  part.instance_id = "inst-1";
  part.space_id = "sp-1";
  part.file_path = "fc/m.txt";
  part.upload_id = init->upload_id;
  part.part_number = 1;
  part.body = Body::bytes_list({qp::Bytes::copy_from(std::string_view("part"))});
  auto up = run(c.upload_part(std::move(part)));
  ASSERT_TRUE(up.has_value()) << error_text(up);
  ASSERT_TRUE(run(c.complete_multipart_upload(
                      {"inst-1", "sp-1", "fc/m.txt", init->upload_id, {{1, up->etag}}}))
                  .has_value());
  auto other = run(c.initiate_multipart_upload({"inst-1", "sp-1", "fc/n.txt", {}, {}}));
  ASSERT_TRUE(other.has_value()) << error_text(other);
  ASSERT_TRUE(
      run(c.abort_multipart_upload({"inst-1", "sp-1", "fc/n.txt", other->upload_id})).has_value());
  ASSERT_TRUE(run(c.rename_file({"inst-1", "sp-1", "fc/a.txt", "fc/c.txt", false})).has_value());
  ASSERT_TRUE(run(c.rename_folder({"inst-1", "sp-1", "fc/", "fd/", false})).has_value());
  ASSERT_TRUE(
      run(c.copy_file({"inst-1", "sp-1", "fd/b.txt", "sp-1", "fd/b.txt", true, std::nullopt}))
          .has_value());
  ASSERT_TRUE(
      run(c.copy_file({"inst-1", "sp-1", "fd/b.txt", "sp-1", "fd/d.txt", false, std::nullopt}))
          .has_value());
  ASSERT_TRUE(put(c, "fd/e.txt", "e").has_value());

  std::map<std::string, std::vector<std::string>> by_peer;
  std::vector<pav_test::JournalEntry> entries = journal();
  for (const auto& e : entries) by_peer[e.peer].push_back(e.op);
  const std::set<std::string> once = {"InitiateMultipartUpload", "CompleteMultipartUpload",
                                      "AbortMultipartUpload", "RenameFile", "RenameFolder"};
  int alone = 0, copies = 0;
  for (const auto& e : entries) {
    ASSERT_FALSE(e.peer.empty());
    const bool auto_rename =
        e.op == "CopyFile" && e.body.find(R"("AutoRename":true)") != std::string::npos;
    if (once.contains(e.op) || auto_rename) {
      EXPECT_EQ(by_peer[e.peer], std::vector<std::string>{e.op}) << e.op;
      ++alone;
      copies += auto_rename;
    }
  }
  EXPECT_EQ(alone, 7);
  EXPECT_EQ(copies, 1);
  // The puts, the part upload and the plain copy kept their connections.
  EXPECT_TRUE(std::any_of(by_peer.begin(), by_peer.end(),
                          [](const auto& p) { return p.second.size() > 1; }));
}

// A numeric header that is present but no number of its kind fails the read,
// never a default: a size is a non-negative signed 64-bit decimal, a CRC-64 an
// unsigned one, times signed ones; "content-length" stands for a missing size.
TEST_F(PavEmulatorTest, NumericHeadersThatAreNoNumbersAreErrors) {
  auto c = make_client();
  ASSERT_TRUE(put(c, "n.txt", "0123456789").has_value());
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"x-pav-file-size", "abc"},
      {"x-pav-file-size", ""},
      {"x-pav-file-size", "1e6"},
      {"x-pav-file-size", "0x300000"},
      {"x-pav-file-size", "10x"},
      {"x-pav-file-size", "+"},
      {"x-pav-file-size", "+-1"},
      {"x-pav-file-size", "9223372036854775808"},
      {"x-pav-file-size", "18446744073709551621"},
      {"x-pav-file-size", "-1"},
      {"x-pav-file-size", "-10"},
      {"x-pav-file-hash-crc64-ecma", "-1"},
      {"x-pav-file-hash-crc64-ecma", "18446744073709551616"},
      {"x-pav-file-hash-crc64-ecma", "12ab"},
      {"x-pav-file-created-at", "1.5"},
      {"x-pav-file-updated-at", "yesterday"},
  };
  for (const auto& [name, value] : bad) {
    for (const char* op : {"HeadFile", "GetFile"}) {
      fault(fmt::format(R"({{"action":"delay","delay":0,"op":"{}","headers":{{"{}":"{}"}}}})", op,
                        name, value));
      const std::string want = "invalid response: parse value error with input " + value;
      if (std::string_view(op) == "HeadFile")
        EXPECT_EQ(error_text(run(c.head_file(HeadFileInput{"inst-1", "sp-1", "n.txt"}))), want)
            << name << "=" << value;
      else
        EXPECT_EQ(error_text(run(c.get_file(get_input("n.txt")))), want) << name << "=" << value;
      emulator().clear_faults();
    }
  }
  // A size from "content-length" when "x-pav-file-size" is absent; negative times are times.
  fault(
      R"({"action":"delay","delay":0,"op":"GetFile","headers":{"x-pav-file-size":null,"x-pav-file-created-at":"-5","x-pav-file-updated-at":"+7"}})");
  auto g = run(c.get_file(get_input("n.txt")));
  ASSERT_TRUE(g.has_value()) << error_text(g);
  EXPECT_EQ((*g)->size, 10);
  EXPECT_EQ((*g)->created_at, -5);
  EXPECT_EQ((*g)->updated_at, 7);
  EXPECT_EQ(drain(**g).first, "0123456789");
}

// Every operation answers 2xx on success. Any other status, a redirect of a
// front end or a "not modified" included, is an error naming it: its page is
// neither the file, nor its metadata, nor an outcome.
TEST_F(PavEmulatorTest, AnswersOutside2xxAreErrors) {
  auto c = make_client();
  using Outcome = std::optional<Error>;
  auto outcome = [](auto r) -> Outcome {
    if (r) return std::nullopt;
    return std::move(r.error());
  };
  auto part = [] {
    UploadPartInput p;
    p.instance_id = "inst-1";
    p.space_id = "sp-1";
    p.file_path = "m.bin";
    p.upload_id = "u1";
    p.part_number = 1;
    p.body = Body::bytes(qp::Bytes::copy_from(std::string_view("part")));
    return p;
  };
  auto part_copy = [] {
    UploadPartCopyInput p;
    p.instance_id = "inst-1";
    p.space_id = "sp-1";
    p.file_path = "m.bin";
    p.upload_id = "u1";
    p.part_number = 1;
    p.from_path = "f.txt";
    return p;
  };
  const std::vector<std::pair<std::string, std::function<Outcome()>>> ops = {
      {"PutFile", [&] { return outcome(put(c, "f.txt", "data")); }},
      {"UploadPart", [&] { return outcome(run(c.upload_part(part()))); }},
      {"GetFile", [&] { return outcome(run(c.get_file(get_input("f.txt")))); }},
      {"HeadFile",
       [&] { return outcome(run(c.head_file(HeadFileInput{"inst-1", "sp-1", "f.txt"}))); }},
      {"DeleteFile",
       [&] {
         return outcome(
             run(c.delete_file(DeleteFileInput{"inst-1", "sp-1", "f.txt", std::nullopt})));
       }},
      {"ListFiles",
       [&] {
         return outcome(run(c.list_files(ListFilesInput{"inst-1", "sp-1", {}, {}, {}, {}})));
       }},
      {"DeleteFolder", [&] { return outcome(run(c.delete_folder("inst-1", "sp-1", "d"))); }},
      {"RenameFile",
       [&] {
         return outcome(
             run(c.rename_file(RenameFileInput{"inst-1", "sp-1", "f.txt", "g.txt", false})));
       }},
      {"RenameFolder",
       [&] {
         return outcome(run(c.rename_folder(RenameFolderInput{"inst-1", "sp-1", "d", "e", false})));
       }},
      {"CopyFile",
       [&] {
         return outcome(run(c.copy_file(
             CopyFileInput{"inst-1", "sp-1", "f.txt", "sp-1", "h.txt", false, std::nullopt})));
       }},
      {"SetMeta",
       [&] {
         return outcome(run(
             c.set_meta(SetMetaInput{"inst-1", "sp-1", "f.txt", "text/plain", StringMap{}, 1})));
       }},
      {"InitiateMultipartUpload",
       [&] {
         return outcome(run(c.initiate_multipart_upload(
             InitiateMultipartUploadInput{"inst-1", "sp-1", "m.bin", {}, {}})));
       }},
      {"UploadPartCopy", [&] { return outcome(run(c.upload_part_copy(part_copy()))); }},
      {"CompleteMultipartUpload",
       [&] {
         return outcome(run(c.complete_multipart_upload(
             CompleteMultipartUploadInput{"inst-1", "sp-1", "m.bin", "u1", {{1, "e"}}})));
       }},
      {"AbortMultipartUpload",
       [&] {
         return outcome(run(
             c.abort_multipart_upload(AbortMultipartUploadInput{"inst-1", "sp-1", "m.bin", "u1"})));
       }},
      {"ListSpaces",
       [&] { return outcome(run(c.list_spaces(ListSpacesInput{"inst-1", {}, {}, {}, {}}))); }},
      {"GetSpace", [&] { return outcome(run(c.get_space("inst-1", "sp-1"))); }},
  };
  for (const auto& [op, call] : ops) {
    for (int status : {301, 302, 303, 304, 307, 308}) {
      // A 304 has no body; the redirects carry a page and where to go.
      fault(fmt::format(
          R"({{"action":"status","status":{},"op":"{}","headers":{{"Location":"http://elsewhere.invalid/x","x-pav-request-id":"rid-3"}},"body":"{}"}})",
          status, op, status == 304 ? "" : "<html>moved</html>"));
      Outcome got = call();
      ASSERT_TRUE(got.has_value()) << op << " answered " << status << " succeeded";
      auto* api = std::get_if<Error::Api>(&got->kind());
      ASSERT_NE(api, nullptr) << op << " " << status << ": " << got->to_string();
      EXPECT_EQ(api->error.status, status) << op;
      EXPECT_EQ(api->error.code, "UnknownError") << op;
      EXPECT_EQ(api->error.message, fmt::format("unexpected status code: {}", status)) << op;
      EXPECT_EQ(api->error.request_id, "rid-3") << op;
      EXPECT_EQ(api->error.headers.at("location"), "http://elsewhere.invalid/x") << op;
      emulator().clear_faults();
    }
  }
  // Never followed: each answer was the one request of its call.
  for (const auto& e : journal())
    EXPECT_EQ(e.target.find("elsewhere"), std::string::npos) << e.target;
}
