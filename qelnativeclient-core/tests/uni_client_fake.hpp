// A scriptable in-memory back end and a recording metrics sink for the core client's tests.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qel_platform/runtime.hpp"
#include "qelnativeclient_core/error.hpp"
#include "qelnativeclient_core/metrics.hpp"
#include "qelnativeclient_core/uni_client.hpp"

namespace qelnativeclient_core::testing {

// Turns back-end calls into text that a test can compare, and answers them from settings the test
// made beforehand. An override hands its arguments to record(), which renders them with the show()
// overloads, appends a Call and tells whether the op may succeed; pair(), plain() or a hook then
// builds the answer. One mutex guards the recorded calls and the lookup tables, while the hooks,
// the delay and the upload id are read without it, so a test sets those before it lets calls run.
// The metrics sink follows the same pattern with formatted lines in place of Calls.
inline std::string show(const std::string& s) { return s; }
inline std::string show(const std::optional<std::string>& s) { return s ? *s : "<none>"; }
inline std::string show(bool b) { return b ? "true" : "false"; }
// A plain int or size_t argument would be ambiguous between this overload and the bool one, so
// callers convert to std::int64_t first.
inline std::string show(std::int64_t v) { return std::to_string(v); }
inline std::string show(const std::optional<std::int64_t>& v) {
  return v ? std::to_string(*v) : "<none>";
}
inline std::string show(const std::optional<std::uint64_t>& v) {
  return v ? std::to_string(*v) : "<none>";
}
// The variant's index picks the name, so the table must follow the order of RateLimiter's
// alternatives and grow with them; index 3, for example, shows as "none".
inline std::string show(const RateLimiter& r) {
  static const char* names[] = {"qel", "pav", "morv", "none"};
  return names[r.index()];
}
// Shows which alternative is held and leaves out its contents, so two values of the same kind with
// different keys look alike in a recorded call. The names follow the order of SSEType's
// alternatives.
inline std::string show(const std::optional<SSEType>& s) {
  if (!s) return "<none>";
  static const char* names[] = {"customer", "kms", "service"};
  return names[s->index()];
}
// Reads the source until next() yields nothing, so recording a body uses it up. Chunks "ab" and
// "cd" show as "[abcd]", a source without chunks as "[]", and a null pointer as "<absent>".
inline std::string show(const ByteChunkSourcePtr& c) {
  if (!c) return "<absent>";
  std::string all;
  while (auto chunk = c->next()) all += chunk->to_string();
  return "[" + all + "]";
}
// Tells just whether meta parameters were passed; their values never reach the recorded call.
inline std::string show(const std::optional<MetaParameters>& m) { return m ? "meta" : "<none>"; }
// The content type stands for the whole structure here. A test that cares about another field of
// WriteParameters can't see it through the recorded arguments.
inline std::string show(const WriteParameters& w) { return "wp:" + show(w.content_type); }

// The arguments keep the order of the method's parameters, but parameters an override doesn't
// record are left out and later ones move up. For put_object_from_stream the stream is skipped, so
// the size is args[2] rather than args[3].
struct Call {
  std::string op;
  std::vector<std::string> args;
};

// Records every call; answers success with request id "rid-<op>" unless the op is listed in
// `failures`, then with a server error (status 503, request id "rid-fail").
class FakeUniClient final : public UniClient {
 public:
  // Not recursive, and released before anything is awaited, because a coroutine may resume on
  // another thread. The hooks run without it, so a hook may itself call ops() or take_calls().
  std::mutex mu;
  std::vector<Call> calls;
  // An op stays in the set after it has failed, so its calls go on failing until the test removes
  // it. The names are the ones passed to record(), which for get_object_into is "get_object".
  std::set<std::string> failures;
  // A key that isn't listed still succeeds, with a default QelObject instead of a 404. The bucket
  // plays no part in the lookup.
  std::map<std::string, QelObject> heads;  // head_object answers by key
  // Zero skips the sleep altogether.
  std::chrono::milliseconds shutdown_delay{0};
  // When set, answers get_object (key, if-match, range) instead of the empty default.
  std::function<asio::awaitable<QelResult<GetObjectOutput>>(std::string, std::optional<std::string>,
                                                            std::optional<std::string>)>
      get_hook;
  // When set, answers list_objects (prefix, delimiter, continuation token) instead of an empty
  // page.
  std::function<ObjectList(const std::string&, const std::string&, const std::string&)> list_hook;
  // Raised before the delay starts, so a test can see that a shutdown has begun while it is still
  // pending.
  int shutdowns = 0;
  // Part numbers whose part uploads fail (as `failures` does for whole ops).
  std::set<std::int64_t> failing_parts;
  // When set, awaited by copy_object and the part uploads before they answer.
  std::function<asio::awaitable<void>(std::string)> before_answer;
  // The upload id create_multipart_upload answers with.
  std::string created_upload_id = "upload-1";

  // Takes mu itself, so it may be called once record() has returned but not from code that already
  // holds the lock.
  bool part_fails(std::int64_t p) {
    std::lock_guard lk(mu);
    return failing_parts.contains(p);
  }
  // Swaps in an empty vector under the lock, so a call is handed out once: a second take_calls()
  // returns just what was recorded in between.
  std::vector<Call> take_calls() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
  // Copies the op names and leaves the recorded calls in place, unlike take_calls().
  std::vector<std::string> ops() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& c : calls) out.push_back(c.op);
    return out;
  }
  // Gives the same field values each time, so a test can compare the error it gets back exactly.
  // The server error converts to QelError on return.
  static QelError failure() {
    orb_qel_sdk::error::QelServerError e;
    e.message = "scripted failure";
    e.code = "SlowDown";
    e.status_code = 503;
    e.request_id = "rid-fail";
    e.ec = "0001-00000001";
    return e;
  }
  // The op name is part of the request id, so a test can tell which call an answer came from:
  // info("get_object") carries "rid-get_object" and status 200.
  static ResponseInfo info(std::string_view op) {
    return ResponseInfo{fmt::format("rid-{}", op), {}, 200};
  }

  template <class... A>
  bool record(std::string op, const A&... args) {
    // Held while show() renders the arguments, which includes reading a body to its end. A chunk
    // source that called back into this fake from next() would deadlock.
    std::lock_guard lk(mu);
    // Elements of a braced list are evaluated left to right, so the texts come out in argument
    // order. Overloads of show() for standard or built-in types must be declared above this class,
    // since the template finds them by ordinary lookup from here.
    calls.push_back(Call{op, {show(args)...}});
    // Decided after the push, so a call that is going to fail is recorded too.
    return !failures.contains(op);
  }
  // T can't be deduced from the default value, so callers without an answer of their own name it,
  // as in pair<FileStatus>(...), and get a value-initialized T. Callers that pass a value may let
  // it be deduced.
  template <class T>
  QelResult<std::pair<T, ResponseInfo>> pair(bool ok, std::string_view op, T value = {}) {
    // The value argument has already been built by the time ok is looked at, so whatever the
    // caller ran to make it has happened even for a failing op.
    if (!ok) return std::unexpected(failure());
    return std::pair<T, ResponseInfo>{std::move(value), info(op)};
  }
  // The counterpart of pair() for ops whose answer is nothing but the response info.
  QelResult<ResponseInfo> plain(bool ok, std::string_view op) {
    if (!ok) return std::unexpected(failure());
    return info(op);
  }

  // An asio awaitable starts when it is awaited, so the call is recorded then and not when the
  // method is called. This holds for the other coroutine overrides as well. Parameters taken by
  // value live in the coroutine frame until it ends.
  asio::awaitable<QelResult<ResponseInfo>> create_bucket(std::string b, std::string t) override {
    co_return plain(record("create_bucket", b, t), "create_bucket");
  }
  asio::awaitable<QelResult<ResponseInfo>> delete_bucket(std::string b) override {
    co_return plain(record("delete_bucket", b), "delete_bucket");
  }
  // Echoes the requested name with fixed text in the other fields, so a bucket exists under
  // whatever name a test picks.
  asio::awaitable<QelResult<std::pair<QelBucket, ResponseInfo>>> head_bucket(
      std::string b) override {
    co_return pair<QelBucket>(record("head_bucket", b), "head_bucket",
                              QelBucket{b, "", "single-az", "fns", ""});
  }
  // Answers Hns for any bucket name; the answer isn't tied to the text head_bucket returns.
  asio::awaitable<QelResult<std::pair<orb_qel_sdk::enumeration::BucketType, ResponseInfo>>>
  get_bucket_type(std::string b) override {
    co_return pair(record("get_bucket_type", b), "get_bucket_type",
                   orb_qel_sdk::enumeration::BucketType::Hns);
  }
  // BucketQuota holds its own response info, so pair() doesn't fit and the failure check is
  // written out. list_namespaces does the same.
  asio::awaitable<QelResult<BucketQuota>> get_bucket_quota(std::string b) override {
    if (!record("get_bucket_quota", b)) co_return std::unexpected(failure());
    co_return BucketQuota{std::nullopt, std::nullopt, info("get_bucket_quota")};
  }
  asio::awaitable<QelResult<std::pair<std::vector<QelBucket>, ResponseInfo>>> list_buckets(
      std::optional<std::string> p, std::optional<std::string> t) override {
    co_return pair<std::vector<QelBucket>>(record("list_buckets", p, t), "list_buckets");
  }
  asio::awaitable<QelResult<NamespaceList>> list_namespaces(std::string i, std::int64_t m,
                                                            std::string mk, std::string ot,
                                                            std::string oi) override {
    if (!record("list_namespaces", i, m, mk, ot, oi)) co_return std::unexpected(failure());
    co_return NamespaceList{{}, "", false, info("list_namespaces")};
  }
  asio::awaitable<QelResult<std::pair<ObjectList, ResponseInfo>>> list_objects(
      std::string b, std::string p, std::int64_t m, std::string d, std::string c,
      std::string s) override {
    // Recorded in a statement of its own because the order in which function arguments are
    // evaluated is unspecified; this way the call is in the list before list_hook runs.
    const bool ok = record("list_objects", b, p, m, d, c, s);
    // The hook runs even when the op is set to fail, and its page is then dropped. A hook that
    // counts its calls or hands out pages in turn moves on with failed calls too.
    co_return pair<ObjectList>(ok, "list_objects", list_hook ? list_hook(p, d, c) : ObjectList{});
  }
  asio::awaitable<QelResult<std::pair<VersionList, ResponseInfo>>> list_versions(
      std::string b, std::string p, std::int64_t m, std::string d, std::string k,
      std::string v) override {
    co_return pair<VersionList>(record("list_versions", b, p, m, d, k, v), "list_versions");
  }
  asio::awaitable<QelResult<std::pair<QelObject, ResponseInfo>>> head_object(
      std::string b, std::string k, std::optional<std::string> v,
      std::optional<SSEType> sse) override {
    // A name in `failures` wins over an entry in heads: the object is looked up either way, but
    // pair() then answers with the error.
    bool ok = record("head_object", b, k, v, sse);
    QelObject obj;
    {
      std::lock_guard lk(mu);
      if (auto it = heads.find(k); it != heads.end()) obj = it->second;
    }
    co_return pair(ok, "head_object", obj);
  }
  asio::awaitable<QelResult<std::pair<FileStatus, ResponseInfo>>> get_file_status(
      std::string b, std::string k) override {
    co_return pair<FileStatus>(record("get_file_status", b, k), "get_file_status");
  }
  asio::awaitable<QelResult<ResponseInfo>> delete_object(std::string b, std::string k,
                                                         std::optional<std::string> v,
                                                         std::optional<std::string> m,
                                                         bool r) override {
    co_return plain(record("delete_object", b, k, v, m, r), "delete_object");
  }
  asio::awaitable<QelResult<ResponseInfo>> delete_multi_objects(
      std::string b, std::vector<std::string> keys) override {
    // The keys become a single argument: {"a", "b"} is recorded as "a,b".
    co_return plain(record("delete_multi_objects", b, fmt::format("{}", fmt::join(keys, ","))),
                    "delete_multi_objects");
  }
  asio::awaitable<QelResult<GetObjectOutput>> get_object(
      std::string b, std::string k, std::optional<std::string> v, std::optional<std::string> m,
      std::optional<std::string> range, RateLimiter rl, std::optional<SSEType> sse) override {
    // Scripted failure comes first, then get_hook, then the default. A hook is therefore not
    // called for an op that is set to fail.
    if (!record("get_object", b, k, v, m, range, rl, sse)) co_return std::unexpected(failure());
    // Moving is fine here because record() has already made text copies of the arguments.
    if (get_hook) co_return co_await get_hook(std::move(k), std::move(m), std::move(range));
    // The default answer has a null body, so a test whose code reads the body needs a hook.
    co_return GetObjectOutput{nullptr, GetResult{}, info("get_object")};
  }
  // Answers get_object_into when set (with the lender its caller named), else get_object does.
  std::function<asio::awaitable<QelResult<GetObjectOutput>>(std::string, std::optional<std::string>,
                                                            std::optional<std::string>,
                                                            qel_platform::BodyLenderPtr)>
      get_into_hook;
  asio::awaitable<QelResult<GetObjectOutput>> get_object_into(
      std::string b, std::string k, std::optional<std::string> v, std::optional<std::string> m,
      std::optional<std::string> range, RateLimiter rl, std::optional<SSEType> sse,
      qel_platform::BodyLenderPtr body_lender) override {
    // Exactly one branch records the call. With the hook it is recorded here; without it
    // get_object does so, and recording in both places would count one request twice.
    if (get_into_hook) {
      // Uses the name "get_object", so recorded calls and `failures` look the same whichever of
      // the two entry points the client took.
      if (!record("get_object", b, k, v, m, range, rl, sse)) co_return std::unexpected(failure());
      co_return co_await get_into_hook(std::move(k), std::move(m), std::move(range),
                                       std::move(body_lender));
    }
    // Without a hook the lender is dropped and the answer is the same as for a plain get_object,
    // including a set get_hook.
    co_return co_await get_object(std::move(b), std::move(k), std::move(v), std::move(m),
                                  std::move(range), std::move(rl), std::move(sse));
  }
  // The body's content ends up in args[2], in brackets, because show() reads the source while
  // recording.
  asio::awaitable<QelResult<std::pair<PutResult, ResponseInfo>>> put_object_from_buffer(
      std::string b, std::string k, ByteChunkSourcePtr c, std::int64_t n, WriteParameters w,
      std::optional<MetaParameters> m, RateLimiter rl) override {
    co_return pair<PutResult>(record("put_object_from_buffer", b, k, c, n, w, m, rl),
                              "put_object_from_buffer");
  }
  // The stream is neither read nor recorded, so a test can't learn its content from the call.
  asio::awaitable<QelResult<std::pair<PutResult, ResponseInfo>>> put_object_from_stream(
      std::string b, std::string k, ByteChunkStreamPtr, std::int64_t n, WriteParameters w,
      std::optional<MetaParameters> m, RateLimiter rl) override {
    co_return pair<PutResult>(record("put_object_from_stream", b, k, n, w, m, rl),
                              "put_object_from_stream");
  }
  // The path is recorded as text and the file is never opened, so it needn't exist.
  asio::awaitable<QelResult<std::pair<PutResult, ResponseInfo>>> put_object_from_file(
      std::string b, std::string k, std::string f, std::int64_t n, std::optional<std::string> md5,
      WriteParameters w, std::optional<MetaParameters> m, RateLimiter rl) override {
    co_return pair<PutResult>(record("put_object_from_file", b, k, f, n, md5, w, m, rl),
                              "put_object_from_file");
  }
  asio::awaitable<QelResult<std::pair<AppendResult, ResponseInfo>>> append_object_from_file(
      std::string b, std::string k, std::string f, std::int64_t n, std::optional<std::int64_t> o,
      std::optional<std::uint64_t> crc, WriteParameters w, RateLimiter rl) override {
    co_return pair<AppendResult>(record("append_object_from_file", b, k, f, n, o, crc, w, rl),
                                 "append_object_from_file");
  }
  asio::awaitable<QelResult<std::pair<AppendResult, ResponseInfo>>> append_object_from_buffer(
      std::string b, std::string k, ByteChunkSourcePtr c, std::int64_t n,
      std::optional<std::int64_t> o, std::optional<std::uint64_t> crc, WriteParameters w,
      RateLimiter rl) override {
    co_return pair<AppendResult>(record("append_object_from_buffer", b, k, c, n, o, crc, w, rl),
                                 "append_object_from_buffer");
  }
  asio::awaitable<QelResult<ResponseInfo>> rename_object(std::string b, std::string s,
                                                         std::string d, bool r, bool f) override {
    co_return plain(record("rename_object", b, s, d, r, f), "rename_object");
  }
  asio::awaitable<QelResult<ResponseInfo>> rename_folder(std::string b, std::string s,
                                                         std::string d, bool r, bool f) override {
    co_return plain(record("rename_folder", b, s, d, r, f), "rename_folder");
  }
  asio::awaitable<QelResult<std::pair<CopyResult, ResponseInfo>>> copy_object(
      std::string b, std::string k, std::string sb, std::string sk, std::optional<std::string> im,
      std::optional<std::string> md, WriteParameters w, std::optional<MetaParameters> m,
      std::optional<SSEType> ss) override {
    // Awaited before record(), so a held call isn't in `calls` yet, and `failures` is consulted
    // after the wait. A test that must know the call has arrived has to signal it from the hook.
    if (before_answer) co_await before_answer("copy_object");
    co_return pair<CopyResult>(record("copy_object", b, k, sb, sk, im, md, w, m, ss),
                               "copy_object");
  }
  // The meta parameters aren't recorded; the call shows just the bucket, key and v.
  asio::awaitable<QelResult<ResponseInfo>> set_object_meta(std::string b, std::string k,
                                                           std::optional<std::string> v,
                                                           MetaParameters) override {
    co_return plain(record("set_object_meta", b, k, v), "set_object_meta");
  }
  // Repeated calls get the same id unless the test changes created_upload_id in between.
  asio::awaitable<QelResult<std::pair<std::string, ResponseInfo>>> create_multipart_upload(
      std::string b, std::string k, WriteParameters w, std::optional<MetaParameters> m) override {
    co_return pair<std::string>(record("create_multipart_upload", b, k, w, m),
                                "create_multipart_upload", created_upload_id);
  }
  asio::awaitable<QelResult<std::pair<UploadPartResult, ResponseInfo>>> upload_part_from_buffer(
      std::string b, std::string k, std::string u, std::int64_t p, ByteChunkSourcePtr c,
      std::int64_t n, RateLimiter rl, std::optional<SSEType> sse) override {
    if (before_answer) co_await before_answer("upload_part_from_buffer");
    const bool ok = record("upload_part_from_buffer", b, k, u, p, c, n, rl, sse);
    // A part can fail by op name or by number. With failing_parts = {2}, part 1 answers "etag-1"
    // and part 2 gets the scripted failure, yet both calls are recorded.
    co_return pair<UploadPartResult>(ok && !part_fails(p), "upload_part_from_buffer",
                                     UploadPartResult{p, fmt::format("etag-{}", p), 0});
  }
  // Answers right after recording, with a default result: before_answer and failing_parts have no
  // effect here, and the part number isn't echoed.
  asio::awaitable<QelResult<std::pair<UploadPartResult, ResponseInfo>>> upload_part_from_stream(
      std::string b, std::string k, std::string u, std::int64_t p, ByteChunkStreamPtr,
      std::int64_t n, RateLimiter rl, std::optional<SSEType> sse) override {
    co_return pair<UploadPartResult>(record("upload_part_from_stream", b, k, u, p, n, rl, sse),
                                     "upload_part_from_stream");
  }
  asio::awaitable<QelResult<std::pair<UploadPartResult, ResponseInfo>>> upload_part_from_file(
      std::string b, std::string k, std::string u, std::int64_t p, std::string f, std::int64_t n,
      std::optional<std::string> md5, RateLimiter rl, std::optional<SSEType> sse) override {
    // The hook receives the op name, so one hook can hold file parts and let buffer parts or
    // copies pass.
    if (before_answer) co_await before_answer("upload_part_from_file");
    const bool ok = record("upload_part_from_file", b, k, u, p, f, n, md5, rl, sse);
    co_return pair<UploadPartResult>(ok && !part_fails(p), "upload_part_from_file",
                                     UploadPartResult{p, fmt::format("etag-{}", p), 0});
  }
  // Just `failures` steers this op; the result is a default one that carries neither the part
  // number nor an etag.
  asio::awaitable<QelResult<std::pair<UploadPartCopyResult, ResponseInfo>>> upload_part_copy(
      std::string b, std::string k, std::string sb, std::string sk, std::string u, std::int64_t p,
      std::optional<std::string> r, std::optional<std::string> im, std::optional<SSEType> sse,
      std::optional<SSEType> ss) override {
    co_return pair<UploadPartCopyResult>(
        record("upload_part_copy", b, k, sb, sk, u, p, r, im, sse, ss), "upload_part_copy");
  }
  asio::awaitable<QelResult<GetObjectOutput>> do_get_uploaded_part(
      std::string b, std::string k, std::string u, std::int64_t p, std::optional<std::string> r,
      RateLimiter rl, std::optional<SSEType> sse) override {
    if (!record("do_get_uploaded_part", b, k, u, p, r, rl, sse))
      co_return std::unexpected(failure());
    // The answer is fixed and has no body, whatever part or range was asked for.
    co_return GetObjectOutput{nullptr, GetResult{"bytes 0-1/2", "e", 7, 2},
                              info("do_get_uploaded_part")};
  }
  asio::awaitable<QelResult<std::pair<CompleteUploadResult, ResponseInfo>>>
  complete_multipart_upload(std::string b, std::string k, std::string u,
                            std::vector<CompletedPart> parts, bool f,
                            std::optional<std::string> im) override {
    // Records how many parts were listed, not which ones. The cast picks the std::int64_t overload
    // of show(); a bare size_t would be ambiguous with bool.
    co_return pair<CompleteUploadResult>(
        record("complete_multipart_upload", b, k, u, std::int64_t(parts.size()), f, im),
        "complete_multipart_upload");
  }
  asio::awaitable<QelResult<ResponseInfo>> abort_multipart_upload(std::string b, std::string k,
                                                                  std::string u) override {
    co_return plain(record("abort_multipart_upload", b, k, u), "abort_multipart_upload");
  }
  asio::awaitable<QelResult<std::pair<MultipartUploadList, ResponseInfo>>> list_multipart_uploads(
      std::string b, std::string p, std::string km, std::string um, std::int64_t m) override {
    co_return pair<MultipartUploadList>(record("list_multipart_uploads", b, p, km, um, m),
                                        "list_multipart_uploads");
  }
  // The tags themselves aren't recorded, just the bucket and key.
  asio::awaitable<QelResult<ResponseInfo>> put_object_tags(
      std::string b, std::string k, std::map<std::string, std::string>) override {
    co_return plain(record("put_object_tags", b, k), "put_object_tags");
  }
  asio::awaitable<QelResult<std::pair<std::map<std::string, std::string>, ResponseInfo>>>
  get_object_tags(std::string b, std::string k) override {
    co_return pair<std::map<std::string, std::string>>(record("get_object_tags", b, k),
                                                       "get_object_tags");
  }
  asio::awaitable<QelResult<ResponseInfo>> delete_object_tags(std::string b,
                                                              std::string k) override {
    co_return plain(record("delete_object_tags", b, k), "delete_object_tags");
  }
  asio::awaitable<QelResult<std::string>> pre_signed_url(std::string m, std::string b,
                                                         std::string k, std::int64_t e,
                                                         std::map<std::string, std::string>,
                                                         std::map<std::string, std::string>,
                                                         std::string a, TriState, bool) override {
    // The result of record() is ignored, so listing this op in `failures` changes nothing. The two
    // maps and the last two parameters leave no trace in the call.
    record("pre_signed_url", m, b, k, e, a);
    co_return std::string("https://signed");
  }
  asio::awaitable<void> shutdown() override {
    record("shutdown");
    {
      // The lock's block closes before the sleep, so other calls can go on while a shutdown is
      // being delayed.
      std::lock_guard lk(mu);
      ++shutdowns;
    }
    if (shutdown_delay.count() > 0) co_await qel_platform::sleep(shutdown_delay);
  }
  asio::awaitable<QelResult<void>> refresh_credential(std::string a, std::string s,
                                                      std::string t) override {
    // Recorded for inspection but not failable: the answer is success even when the op is in
    // `failures`.
    record("refresh_credential", a, s, t);
    co_return QelResult<void>{};
  }
  std::string_view folder_key() const override { return "x-qel-directory"; }
  std::uint8_t cloud_type() const override { return 0; }
};

// Keeps every emission as one text line: "counter <name> <value> <tags>", "timer <name> <tags>",
// "store <name> <value>".
class RecordingMClient final : public MClient {
 public:
  // Returns a copy taken under the lock, so a test may walk through it while emissions go on.
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }
  // The name is a view and the body starts when awaited, so the caller's text must live until
  // then. Awaiting the call directly, as one expression, is enough.
  asio::awaitable<void> emit_counter(std::string_view name, std::int64_t value,
                                     MetricTags tags) override {
    add(fmt::format("counter {} {} {}", name, value, show_tags(tags)));
    co_return;
  }
  // The measured value is left out of the line, so a test can compare timer lines exactly although
  // durations vary.
  asio::awaitable<void> emit_timer(std::string_view name, std::int64_t, MetricTags tags) override {
    add(fmt::format("timer {} {}", name, show_tags(tags)));
    co_return;
  }
  // The tags are dropped here, unlike for counters and timers.
  asio::awaitable<void> emit_store(std::string_view name, std::string_view value,
                                   MetricTags) override {
    add(fmt::format("store {} {}", name, value));
    co_return;
  }

 private:
  // Each tag ends with a semicolon, as in "op=get;code=200;". Without tags the text is empty and
  // the line keeps the blank before it: "counter hits 1 ".
  static std::string show_tags(MetricTags tags) {
    std::string s;
    for (auto& [k, v] : tags) s += fmt::format("{}={};", k, v);
    return s;
  }
  // Takes a finished line, so the formatting is done before the lock is held.
  void add(std::string line) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace qelnativeclient_core::testing
