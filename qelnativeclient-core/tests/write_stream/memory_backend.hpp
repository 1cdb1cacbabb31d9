// An in-memory object store behind UniClient for the write-stream tests: objects, multipart
// uploads and appends with real CRC-64 values, a journal of operations, scripted failures,
// wrong CRC-64 answers and gates that hold an operation until the test opens them.
#pragma once

#include <fmt/format.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qel_platform/crc64.hpp"
#include "qel_platform/http.hpp"
#include "qel_platform/sync.hpp"
#include "qelnativeclient_core/error.hpp"
#include "qelnativeclient_core/uni_client.hpp"

namespace qelnativeclient_core::testing {

// Keeps objects and open uploads in maps and answers the supported operations from them, so a test
// can write through a stream and then look at the bytes that arrived. A supported operation reads
// its body first if it has one, then awaits enter(), which journals it, holds it at a closed gate
// and hands back a scripted failure; after that it works on the maps. One mutex guards the whole
// state and is never held across an await. Tests drive it from outside with the control methods,
// which skip enter() and so leave no trace in the journal.
class MemoryBackend final : public UniClient {
 public:
  struct Object {
    std::string data;
    // Objects from a put or a completed upload are "Normal"; store_append() turns an empty one
    // into "Appendable", and put() lets a test choose.
    std::string object_type = "Normal";
  };
  struct Upload {
    std::string key;
    // Keyed by part number, so sending a part again replaces its earlier bytes.
    std::map<std::int64_t, std::string> parts;
  };

  // ---- test controls
  void set_bucket_type(orb_qel_sdk::enumeration::BucketType t) {
    std::lock_guard lk(mu_);
    bucket_type_ = t;
  }
  // Replaces the object as a whole, content and type, without passing gates or scripted failures.
  void put(const std::string& key, std::string data, std::string type = "Normal") {
    std::lock_guard lk(mu_);
    objects_[key] = Object{std::move(data), std::move(type)};
  }
  // Hands out a copy, or nothing for an unknown key, so an empty object and a missing one can be
  // told apart.
  std::optional<std::string> object(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = objects_.find(key);
    if (it == objects_.end()) return std::nullopt;
    return it->second.data;
  }
  // Counts uploads that were created and neither completed nor aborted, so zero after a test shows
  // that none was left behind.
  std::size_t open_uploads() {
    std::lock_guard lk(mu_);
    return uploads_.size();
  }
  std::vector<std::string> journal() {
    std::lock_guard lk(mu_);
    return journal_;
  }
  // Takes the names passed to enter(), which buffer and file variants share: count("put_object")
  // covers both. Calls that were held or failed are counted as well.
  std::size_t count(const std::string& op) {
    std::lock_guard lk(mu_);
    return static_cast<std::size_t>(std::count(journal_.begin(), journal_.end(), op));
  }
  // The next `times` calls of `op` fail with a server error of `status`.
  void fail(const std::string& op, int times = 1, int status = 500) {
    std::lock_guard lk(mu_);
    // Replaces an earlier script for the op instead of adding to it: fail("put_object", 3)
    // followed by fail("put_object") leaves one failure.
    failures_[op] = {times, status};
  }
  // Bodies that carried their CRC-64: how many matched their bytes, how many did not.
  std::pair<std::size_t, std::size_t> carried_crcs() {
    std::lock_guard lk(mu_);
    return carried_crcs_;
  }
  // Answers of `op` carry a CRC-64 off by one.
  void wrong_crc(const std::string& op) {
    std::lock_guard lk(mu_);
    // Stays in force for the rest of the back end's life. The names that have an effect are
    // "put_object", "append_object", "upload_part" and "complete_multipart_upload".
    wrong_crc_.insert(op);
  }
  // Calls of `op` wait until open() (or their cancellation).
  // The gate's one permit is held here: a semaphore with no permit at all would refuse every
  // wait at once instead of holding it.
  void close_gate(const std::string& op) {
    std::lock_guard lk(mu_);
    auto gate = std::make_shared<qel_platform::Semaphore>(1);
    // The semaphore is new and has its single permit free, so try_acquire() succeeds and can be
    // dereferenced. The permit must stay in the map, for a call at the gate waits precisely
    // because it is taken.
    gate_permits_[op] = std::move(*gate->try_acquire());
    gates_[op] = std::move(gate);
  }
  void open_gate(const std::string& op) {
    std::shared_ptr<qel_platform::Semaphore> g;
    {
      std::lock_guard lk(mu_);
      // For an op without a gate this yields a null pointer, and the entry it creates is erased on
      // the next line, so opening a gate that isn't closed does nothing.
      g = gates_[op];
      gates_.erase(op);
      gate_permits_.erase(op);
    }
    // Done after mu_ is released, since a call that wakes up needs mu_ as it leaves enter(). The
    // local pointer keeps the semaphore alive although the map has let go of it.
    if (g) g->close();
  }
  // Blocks the calling thread until `op` was entered `n` times in all.
  bool wait_entered(const std::string& op, std::size_t n,
                    std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    // The count runs from construction and is never reset, so n is a total, not a number of new
    // calls. A call counts as entered before it waits at its gate. Returns false when the limit
    // passes first. The calling thread must not be the one the coroutines need to run on.
    return cv_.wait_for(lk, limit, [&] { return entered_[op] >= n; });
  }
  // Blocks the calling thread until `n` multipart uploads are open.
  bool wait_open_uploads(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    // The number has to match exactly; more than n open uploads don't satisfy it. The condition is
    // checked again on each notification and once more when the limit runs out.
    return cv_.wait_for(lk, limit, [&] { return uploads_.size() == n; });
  }
  // Counts the calls that are inside enter() at the moment, chiefly those held at a gate. Reading
  // a body and storing data lie outside it.
  std::size_t in_flight() {
    std::lock_guard lk(mu_);
    return in_flight_;
  }
  // The highest value in_flight_ has reached. To measure how many uploads a client runs at once,
  // close the gate first so that the calls pile up in enter().
  std::size_t max_in_flight() {
    std::lock_guard lk(mu_);
    return max_in_flight_;
  }

  // ---- the interface
  asio::awaitable<QelResult<std::pair<orb_qel_sdk::enumeration::BucketType, ResponseInfo>>>
  get_bucket_type(std::string) override {
    // A value from enter() is the scripted error, an empty optional means go on. It has to be
    // awaited before mu_ is locked, because enter() locks the same non-recursive mutex.
    if (auto e = co_await enter("get_bucket_type")) co_return std::unexpected(*e);
    std::lock_guard lk(mu_);
    co_return std::pair{bucket_type_, ResponseInfo{}};
  }
  asio::awaitable<QelResult<std::pair<QelObject, ResponseInfo>>> head_object(
      std::string b, std::string k, std::optional<std::string>, std::optional<SSEType>) override {
    if (auto e = co_await enter("head_object")) co_return std::unexpected(*e);
    std::lock_guard lk(mu_);
    auto it = objects_.find(k);
    if (it == objects_.end()) co_return std::unexpected(status_error(404));
    QelObject o;
    o.bucket = b;
    o.key = k;
    o.size = static_cast<std::int64_t>(it->second.data.size());
    // Computed from the stored bytes on each call and not affected by wrong_crc(), so a test can
    // use it to check what really arrived.
    o.crc64 = qel_platform::crc64(it->second.data);
    o.object_type = it->second.object_type;
    co_return std::pair{o, ResponseInfo{}};
  }
  asio::awaitable<QelResult<GetObjectOutput>> get_object(
      std::string, std::string k, std::optional<std::string>, std::optional<std::string>,
      std::optional<std::string> range, RateLimiter, std::optional<SSEType>) override {
    if (auto e = co_await enter("get_object")) co_return std::unexpected(*e);
    std::lock_guard lk(mu_);
    auto it = objects_.find(k);
    if (it == objects_.end()) co_return std::unexpected(status_error(404));
    // A copy, so that cutting out a range leaves the stored object alone.
    std::string data = it->second.data;
    if (range) {
      long long first = 0, last = 0;
      // Expects both ends, and both are inclusive: "bytes=2-5" gives first 2 and last 5, hence
      // substr(2, 4). An end past the data is cut off by substr, while a start beyond the size
      // makes it throw std::out_of_range.
      std::sscanf(range->c_str(), "bytes=%lld-%lld", &first, &last);
      data =
          data.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1));
    }
    std::vector<qel_platform::Bytes> chunks;
    // Splits the data into chunks of at most 64 KiB, so readers meet more than one chunk: 150000
    // bytes become 65536, 65536 and 18928. Empty data gives no chunk at all.
    for (std::size_t i = 0; i < data.size(); i += 65536)
      chunks.push_back(qel_platform::Bytes::copy_from(data.substr(i, 65536)));
    GetObjectOutput out;
    out.body = std::make_unique<qel_platform::BufferBodySource>(std::move(chunks));
    // The length of what is returned, which for a ranged read is the slice and not the whole
    // object.
    out.result.size = static_cast<std::int64_t>(data.size());
    co_return out;
  }
  asio::awaitable<QelResult<std::pair<PutResult, ResponseInfo>>> put_object_from_buffer(
      std::string, std::string k, ByteChunkSourcePtr c, std::int64_t, WriteParameters,
      std::optional<MetaParameters>, RateLimiter) override {
    // Read before enter(), so the body is consumed and its CRC-64 counted even when the call is
    // then held or fails. A retry has to bring a fresh body.
    std::string data = drain(c);
    if (auto e = co_await enter("put_object")) co_return std::unexpected(*e);
    co_return store_put(k, std::move(data), "put_object");
  }
  asio::awaitable<QelResult<std::pair<PutResult, ResponseInfo>>> put_object_from_file(
      std::string, std::string k, std::string f, std::int64_t, std::optional<std::string>,
      WriteParameters, std::optional<MetaParameters>, RateLimiter) override {
    // Read before the gate, so a test that holds this call gets the content as it was at the
    // start, even if the file is changed or removed meanwhile.
    std::string data = read_file(f);
    if (auto e = co_await enter("put_object")) co_return std::unexpected(*e);
    co_return store_put(k, std::move(data), "put_object");
  }
  asio::awaitable<QelResult<std::pair<AppendResult, ResponseInfo>>> append_object_from_buffer(
      std::string, std::string k, ByteChunkSourcePtr c, std::int64_t, std::optional<std::int64_t> o,
      std::optional<std::uint64_t>, WriteParameters, RateLimiter) override {
    std::string data = drain(c);
    if (auto e = co_await enter("append_object")) co_return std::unexpected(*e);
    // A missing offset counts as 0, which store_append() accepts just for a new or empty object.
    co_return store_append(k, std::move(data), o.value_or(0));
  }
  asio::awaitable<QelResult<std::pair<AppendResult, ResponseInfo>>> append_object_from_file(
      std::string, std::string k, std::string f, std::int64_t, std::optional<std::int64_t> o,
      std::optional<std::uint64_t>, WriteParameters, RateLimiter) override {
    std::string data = read_file(f);
    if (auto e = co_await enter("append_object")) co_return std::unexpected(*e);
    co_return store_append(k, std::move(data), o.value_or(0));
  }
  asio::awaitable<QelResult<std::pair<std::string, ResponseInfo>>> create_multipart_upload(
      std::string, std::string k, WriteParameters, std::optional<MetaParameters>) override {
    if (auto e = co_await enter("create_multipart_upload")) co_return std::unexpected(*e);
    std::lock_guard lk(mu_);
    // Ids run "upload-1", "upload-2" and so on. A create that fails by script returns earlier and
    // uses up no number.
    std::string id = fmt::format("upload-{}", ++next_upload_);
    uploads_[id] = Upload{k, {}};
    co_return std::pair{id, ResponseInfo{}};
  }
  asio::awaitable<QelResult<std::pair<UploadPartResult, ResponseInfo>>> upload_part_from_buffer(
      std::string, std::string, std::string u, std::int64_t p, ByteChunkSourcePtr c, std::int64_t,
      RateLimiter, std::optional<SSEType>) override {
    std::string data = drain(c);
    if (auto e = co_await enter("upload_part")) co_return std::unexpected(*e);
    // The upload is looked up after the gate, so a part that was held while its upload was aborted
    // gets a 404.
    co_return store_part(u, p, std::move(data));
  }
  asio::awaitable<QelResult<std::pair<UploadPartResult, ResponseInfo>>> upload_part_from_file(
      std::string, std::string, std::string u, std::int64_t p, std::string f, std::int64_t,
      std::optional<std::string>, RateLimiter, std::optional<SSEType>) override {
    std::string data = read_file(f);
    if (auto e = co_await enter("upload_part")) co_return std::unexpected(*e);
    co_return store_part(u, p, std::move(data));
  }
  asio::awaitable<QelResult<std::pair<UploadPartCopyResult, ResponseInfo>>> upload_part_copy(
      std::string, std::string, std::string, std::string sk, std::string u, std::int64_t p,
      std::optional<std::string> r, std::optional<std::string>, std::optional<SSEType>,
      std::optional<SSEType>) override {
    if (auto e = co_await enter("upload_part_copy")) co_return std::unexpected(*e);
    std::string data;
    {
      std::lock_guard lk(mu_);
      auto it = objects_.find(sk);
      if (it == objects_.end()) co_return std::unexpected(status_error(404));
      long long first = 0, last = 0;
      std::sscanf(r.value_or("").c_str(), "bytes=%lld-%lld", &first, &last);
      data = it->second.data.substr(static_cast<std::size_t>(first),
                                    static_cast<std::size_t>(last - first + 1));
    }
    // The copied bytes go the same way as an uploaded part, so completing the upload treats both
    // alike.
    auto stored = store_part(u, p, std::move(data));
    if (!stored) co_return std::unexpected(stored.error());
    // Passes on the etag but not the CRC-64, so wrong_crc("upload_part") can't be noticed through
    // a copied part.
    co_return std::pair{UploadPartCopyResult{p, stored->first.etag}, ResponseInfo{}};
  }
  asio::awaitable<QelResult<std::pair<CompleteUploadResult, ResponseInfo>>>
  complete_multipart_upload(std::string, std::string k, std::string u,
                            std::vector<CompletedPart> parts, bool,
                            std::optional<std::string>) override {
    if (auto e = co_await enter("complete_multipart_upload")) co_return std::unexpected(*e);
    std::lock_guard lk(mu_);
    auto it = uploads_.find(u);
    if (it == uploads_.end()) co_return std::unexpected(status_error(404));
    std::string data;
    // Joins the parts in the order of the caller's list, not by number: "ab" as part 1 and "cd" as
    // part 2, listed 2, 1, give "cdab". The etags aren't compared, and a number that was never
    // stored makes at() throw.
    for (auto& [n, etag] : parts) data += it->second.parts.at(n);
    // Comes after the loop because it invalidates the iterator. From here on the id is unknown, so
    // completing or aborting the upload again gives a 404.
    uploads_.erase(it);
    std::uint64_t crc = qel_platform::crc64(data);
    // Flips the lowest bit of the answer alone; the object stored below keeps its right bytes. The
    // CRC-64 has to be computed before data is moved away.
    if (wrong_crc_.contains("complete_multipart_upload")) crc ^= 1;
    objects_[k] = Object{std::move(data), "Normal"};
    co_return std::pair{CompleteUploadResult{"etag-complete", crc}, ResponseInfo{}};
  }
  asio::awaitable<QelResult<ResponseInfo>> abort_multipart_upload(std::string, std::string,
                                                                  std::string u) override {
    if (auto e = co_await enter("abort_multipart_upload")) co_return std::unexpected(*e);
    // A unique_lock, so that it can be released before the notification.
    std::unique_lock lk(mu_);
    // Covers ids that never existed as well as uploads already completed or aborted.
    if (uploads_.erase(u) == 0) co_return std::unexpected(status_error(404));
    lk.unlock();
    // Wakes wait_open_uploads(), whose condition depends on the number just reduced.
    cv_.notify_all();
    co_return ResponseInfo{};
  }

  // ---- not used by the write stream
  template <class T>
  static asio::awaitable<QelResult<T>> unsupported() {
    // The error comes when the awaitable is awaited. It doesn't pass through enter(), so such a
    // call isn't journaled and can't be gated or scripted.
    co_return std::unexpected(new_qel_error("not supported by the memory back end"));
  }
  // A plain function that hands on the awaitable of unsupported(), as the following overrides do.
  // The type has to be named because there is no argument to deduce it from.
  asio::awaitable<QelResult<ResponseInfo>> create_bucket(std::string, std::string) override {
    return unsupported<ResponseInfo>();
  }
  asio::awaitable<QelResult<ResponseInfo>> delete_bucket(std::string) override {
    return unsupported<ResponseInfo>();
  }
  asio::awaitable<QelResult<std::pair<QelBucket, ResponseInfo>>> head_bucket(std::string) override {
    return unsupported<std::pair<QelBucket, ResponseInfo>>();
  }
  asio::awaitable<QelResult<BucketQuota>> get_bucket_quota(std::string) override {
    return unsupported<BucketQuota>();
  }
  asio::awaitable<QelResult<std::pair<std::vector<QelBucket>, ResponseInfo>>> list_buckets(
      std::optional<std::string>, std::optional<std::string>) override {
    return unsupported<std::pair<std::vector<QelBucket>, ResponseInfo>>();
  }
  asio::awaitable<QelResult<NamespaceList>> list_namespaces(std::string, std::int64_t, std::string,
                                                            std::string, std::string) override {
    return unsupported<NamespaceList>();
  }
  asio::awaitable<QelResult<std::pair<ObjectList, ResponseInfo>>> list_objects(
      std::string, std::string, std::int64_t, std::string, std::string, std::string) override {
    return unsupported<std::pair<ObjectList, ResponseInfo>>();
  }
  asio::awaitable<QelResult<std::pair<VersionList, ResponseInfo>>> list_versions(
      std::string, std::string, std::int64_t, std::string, std::string, std::string) override {
    return unsupported<std::pair<VersionList, ResponseInfo>>();
  }
  asio::awaitable<QelResult<std::pair<FileStatus, ResponseInfo>>> get_file_status(
      std::string, std::string) override {
    return unsupported<std::pair<FileStatus, ResponseInfo>>();
  }
  asio::awaitable<QelResult<ResponseInfo>> delete_object(std::string, std::string,
                                                         std::optional<std::string>,
                                                         std::optional<std::string>,
                                                         bool) override {
    return unsupported<ResponseInfo>();
  }
  asio::awaitable<QelResult<ResponseInfo>> delete_multi_objects(std::string,
                                                                std::vector<std::string>) override {
    return unsupported<ResponseInfo>();
  }
  asio::awaitable<QelResult<std::pair<PutResult, ResponseInfo>>> put_object_from_stream(
      std::string, std::string, ByteChunkStreamPtr, std::int64_t, WriteParameters,
      std::optional<MetaParameters>, RateLimiter) override {
    return unsupported<std::pair<PutResult, ResponseInfo>>();
  }
  asio::awaitable<QelResult<ResponseInfo>> rename_object(std::string, std::string, std::string,
                                                         bool, bool) override {
    return unsupported<ResponseInfo>();
  }
  asio::awaitable<QelResult<ResponseInfo>> rename_folder(std::string, std::string, std::string,
                                                         bool, bool) override {
    return unsupported<ResponseInfo>();
  }
  asio::awaitable<QelResult<std::pair<CopyResult, ResponseInfo>>> copy_object(
      std::string, std::string, std::string, std::string, std::optional<std::string>,
      std::optional<std::string>, WriteParameters, std::optional<MetaParameters>,
      std::optional<SSEType>) override {
    return unsupported<std::pair<CopyResult, ResponseInfo>>();
  }
  asio::awaitable<QelResult<ResponseInfo>> set_object_meta(std::string, std::string,
                                                           std::optional<std::string>,
                                                           MetaParameters) override {
    return unsupported<ResponseInfo>();
  }
  asio::awaitable<QelResult<std::pair<UploadPartResult, ResponseInfo>>> upload_part_from_stream(
      std::string, std::string, std::string, std::int64_t, ByteChunkStreamPtr, std::int64_t,
      RateLimiter, std::optional<SSEType>) override {
    return unsupported<std::pair<UploadPartResult, ResponseInfo>>();
  }
  asio::awaitable<QelResult<GetObjectOutput>> do_get_uploaded_part(
      std::string, std::string, std::string, std::int64_t, std::optional<std::string>, RateLimiter,
      std::optional<SSEType>) override {
    return unsupported<GetObjectOutput>();
  }
  asio::awaitable<QelResult<std::pair<MultipartUploadList, ResponseInfo>>> list_multipart_uploads(
      std::string, std::string, std::string, std::string, std::int64_t) override {
    return unsupported<std::pair<MultipartUploadList, ResponseInfo>>();
  }
  asio::awaitable<QelResult<ResponseInfo>> put_object_tags(
      std::string, std::string, std::map<std::string, std::string>) override {
    return unsupported<ResponseInfo>();
  }
  asio::awaitable<QelResult<std::pair<std::map<std::string, std::string>, ResponseInfo>>>
  get_object_tags(std::string, std::string) override {
    return unsupported<std::pair<std::map<std::string, std::string>, ResponseInfo>>();
  }
  asio::awaitable<QelResult<ResponseInfo>> delete_object_tags(std::string, std::string) override {
    return unsupported<ResponseInfo>();
  }
  asio::awaitable<QelResult<std::string>> pre_signed_url(std::string, std::string, std::string,
                                                         std::int64_t,
                                                         std::map<std::string, std::string>,
                                                         std::map<std::string, std::string>,
                                                         std::string, TriState, bool) override {
    return unsupported<std::string>();
  }
  // Finishes at once and clears nothing, so a test can still look at objects and the journal after
  // the client has shut down.
  asio::awaitable<void> shutdown() override { co_return; }
  // Succeeds without looking at its arguments and without a journal entry.
  asio::awaitable<QelResult<void>> refresh_credential(std::string, std::string,
                                                      std::string) override {
    co_return QelResult<void>{};
  }
  std::string_view folder_key() const override { return "x-qel-directory"; }
  std::uint8_t cloud_type() const override { return 0; }

  // Sets the message and the status and leaves the other fields at their defaults: 404 for a
  // missing key or upload, 409 for a wrong append offset, or whatever fail() was given.
  static QelError status_error(int status) {
    orb_qel_sdk::error::QelServerError e;
    e.message = fmt::format("status {}", status);
    e.status_code = status;
    return e;
  }

 private:
  // Journals the call, waits at its gate, and answers a scripted failure if one is due.
  asio::awaitable<std::optional<QelError>> enter(const std::string& op) {
    // A shared copy, because open_gate() drops the map's pointer while calls are still waiting on
    // the semaphore.
    std::shared_ptr<qel_platform::Semaphore> gate;
    std::optional<QelError> failure;
    {
      // Everything is decided in one locked step and the lock is gone before the wait. A gate
      // closed or a failure scripted after this point affects later calls, not one that is already
      // inside.
      std::lock_guard lk(mu_);
      journal_.push_back(op);
      ++entered_[op];
      ++in_flight_;
      max_in_flight_ = std::max(max_in_flight_, in_flight_);
      if (auto it = gates_.find(op); it != gates_.end()) gate = it->second;
      if (auto it = failures_.find(op); it != failures_.end() && it->second.first > 0) {
        // Used up on entry, before the gate. With fail("upload_part", 2, 503) the first two calls
        // to arrive get 503 and the third passes; the entry stays in the map with a count of zero.
        --it->second.first;
        failure = status_error(it->second.second);
      }
    }
    // Comes before the wait at the gate, so wait_entered() can return while the call is still
    // being held.
    cv_.notify_all();
    // Lowers the count in a destructor, so it also happens when the wait ends by an exception or
    // the coroutine is destroyed. It locks mu_, which therefore must not be held where this object
    // goes out of scope.
    struct Leave {
      MemoryBackend* b;
      ~Leave() {
        std::lock_guard lk(b->mu_);
        --b->in_flight_;
      }
    } leave{this};
    // The outcome is ignored: open_gate() ends the wait by closing the semaphore, and the call
    // goes on without needing a permit.
    if (gate) (void)co_await gate->acquire();
    co_return failure;
  }
  // The body's bytes; a CRC-64 the body carries is counted as matching them or not.
  std::string drain(const ByteChunkSourcePtr& c) {
    std::string all;
    // A null source counts as an empty body, and no CRC-64 is tallied for it.
    if (!c) return all;
    // Asked for before the chunks are taken, so the value belongs to the complete body.
    const std::optional<std::uint64_t> carried = c->crc64();
    while (auto chunk = c->next()) all.append(chunk->view());
    if (carried) {
      std::lock_guard lk(mu_);
      // The conditional picks which counter to raise. Two bodies that match and one that doesn't
      // give {2, 1}; a body without a CRC-64 changes neither.
      ++(*carried == qel_platform::crc64(all) ? carried_crcs_.first : carried_crcs_.second);
    }
    return all;
  }
  static std::string read_file(const std::string& path) {
    // Binary mode keeps the bytes exact, on which size and CRC-64 depend. A file that can't be
    // opened reads as empty rather than raising an error.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Overwrites an existing object of whatever type. The op name serves just to look up wrong_crc_;
  // journaling has been done by enter().
  QelResult<std::pair<PutResult, ResponseInfo>> store_put(const std::string& k, std::string data,
                                                          const std::string& op) {
    std::lock_guard lk(mu_);
    std::uint64_t crc = qel_platform::crc64(data);
    if (wrong_crc_.contains(op)) crc ^= 1;
    objects_[k] = Object{std::move(data), "Normal"};
    return std::pair{PutResult{"etag-put", crc}, ResponseInfo{}};
  }
  QelResult<std::pair<AppendResult, ResponseInfo>> store_append(const std::string& k,
                                                                std::string data,
                                                                std::int64_t offset) {
    std::lock_guard lk(mu_);
    // Creates the object if the key is new, so a first append at offset 0 needs no separate step.
    auto& o = objects_[k];
    // An object that already has data keeps its type, and a "Normal" one isn't refused.
    if (o.data.empty()) o.object_type = "Appendable";
    // The offset must equal the present size: with 10 bytes stored, 10 is accepted and 4 or 12
    // gives 409. Checked and extended under one lock, so of two appends at the same offset that
    // carry data one wins and the other gets 409.
    if (static_cast<std::int64_t>(o.data.size()) != offset)
      return std::unexpected(status_error(409));
    o.data += data;
    // Covers the whole object after the append, not just the new bytes. The size returned with it
    // is the offset the next append has to use.
    std::uint64_t crc = qel_platform::crc64(o.data);
    if (wrong_crc_.contains("append_object")) crc ^= 1;
    return std::pair{AppendResult{static_cast<std::int64_t>(o.data.size()), crc}, ResponseInfo{}};
  }
  QelResult<std::pair<UploadPartResult, ResponseInfo>> store_part(const std::string& u,
                                                                  std::int64_t p,
                                                                  std::string data) {
    std::lock_guard lk(mu_);
    auto it = uploads_.find(u);
    if (it == uploads_.end()) return std::unexpected(status_error(404));
    // Covers this part alone and must be taken before the bytes are moved into the map.
    std::uint64_t crc = qel_platform::crc64(data);
    if (wrong_crc_.contains("upload_part")) crc ^= 1;
    it->second.parts[p] = std::move(data);
    return std::pair{UploadPartResult{p, fmt::format("etag-{}", p), crc}, ResponseInfo{}};
  }

  // Guards all the members below except the condition variable that waits on it. Helpers such as
  // store_part() and drain() lock it themselves, so they are called without it.
  std::mutex mu_;
  std::condition_variable cv_;
  orb_qel_sdk::enumeration::BucketType bucket_type_ = orb_qel_sdk::enumeration::BucketType::Fns;
  std::map<std::string, Object> objects_;
  std::map<std::string, Upload> uploads_;
  std::vector<std::string> journal_;
  // Kept apart from the journal so that wait_entered() can test a number instead of counting names
  // at each wake-up.
  std::map<std::string, std::size_t> entered_;
  // Per op, the failures still to come and the status they carry.
  std::map<std::string, std::pair<int, int>> failures_;
  std::set<std::string> wrong_crc_;
  // First the matching bodies, then the mismatched ones; a pair of integers starts at zero.
  std::pair<std::size_t, std::size_t> carried_crcs_;
  std::map<std::string, std::shared_ptr<qel_platform::Semaphore>> gates_;
  // Declared after gates_, so it is destroyed before it and the permits go ahead of their
  // semaphores.
  std::map<std::string, qel_platform::SemaphorePermit> gate_permits_;
  std::size_t in_flight_ = 0;
  std::size_t max_in_flight_ = 0;
  int next_upload_ = 0;
};

}  // namespace qelnativeclient_core::testing
