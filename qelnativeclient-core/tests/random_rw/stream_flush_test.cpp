// The random read-write stream's remote side: write context operations, part front flushes,
// stream flushes and the close of a client's registry, against the object-storage emulator
// (request journal) and, where a fault must pick a part number, the scriptable fake back end.
#include <gtest/gtest.h>

#include <regex>

#include "backends/qel/qel_fixture.hpp"
#include "qelnativeclient_core/logging.hpp"
#include "random_rw/random_rw_fixture.hpp"
#include "random_rw/random_write_stream.hpp"

namespace qelnativeclient_core::testing {
namespace {

using rrw::PartWriteStreamStatus;
using rrw::RandomWriteStream;
using rrw::WriteStreamStatus;

// Returns the operation names in the order they stand in the journal text, so callers can compare
// both the kind and the sequence of requests. The iterators point into journal, which therefore
// has to outlive the loop.
std::vector<std::string> journal_ops(const std::string& journal) {
  static const std::regex op_re(R"re("op": "(\w+)")re");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(journal.begin(), journal.end(), op_re);
       it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

// Stages bytes into a stream the way its write path would: parts made by
// ensure_valid_part_write_streams(true, n), bytes through the part storage under the part lock,
// the part Dirty, size and dirty set.
asio::awaitable<QelResult<void>> stage(std::shared_ptr<RandomWriteStream> stream,
                                       std::int64_t offset, std::string data) {
  // The size has to be raised before the parts are made and clipped. It only grows here: staging 4
  // bytes at offset 0 of a longer stream leaves the size as it was.
  auto ctx = stream->write_context;
  const std::int64_t end = offset + static_cast<std::int64_t>(data.size());
  const std::int64_t ps = ctx->part_size;
  if (end > ctx->size.load()) ctx->size.store(end);
  // Rounds up to the number of parts that hold the last byte. With parts of 100000, end 100000
  // gives 99999 / 100000 + 1 = 1 part and end 100001 gives 2.
  stream->ensure_valid_part_write_streams(true, (end - 1) / ps + 1);
  for (auto& part : stream->part_write_streams_snapshot()) {
    // Clips the data to this part; end_offset is inclusive, hence the + 1. For 250000 bytes at
    // offset 0, part 3 gets s = 200000 and e = 250000, so it stages 50000 bytes. Parts that the
    // data does not touch are skipped without taking their lock.
    const std::int64_t s = std::max(offset, part->start_offset);
    const std::int64_t e = std::min(end, part->end_offset + 1);
    if (s >= e) continue;
    auto lock = co_await part->status_lock.write();
    // The part data is kept in a local because the new Dirty status must carry the same object
    // that received the bytes.
    auto pd = part->status->part_data();
    auto r = co_await stage_bytes(
        pd, ctx, part->start_offset, part->part_number, s - part->start_offset,
        data.substr(static_cast<std::size_t>(s - offset), static_cast<std::size_t>(e - s)));
    // An error stops at this part: earlier parts are already Dirty and the size is already raised,
    // but the stream's dirty flag has not been set by this call.
    if (!r) co_return r;
    part->status =
        PartWriteStreamStatus{PartWriteStreamStatus::Dirty{std::chrono::system_clock::now(), pd}};
  }
  // Set last, once every touched part holds its bytes. Without it a flush of a stream whose object
  // is already known sends no request.
  ctx->dirty.store(true);
  co_return QelResult<void>{};
}

// On success the pair holds the etag of the stored object and its size. The stream's write lock is
// taken first and lives in this coroutine's frame, so it is held until do_async_flush has
// finished.
asio::awaitable<rrw::InternalResult<std::pair<std::string, std::int64_t>>> flush(
    std::shared_ptr<RandomWriteStream> stream) {
  auto lock = co_await stream->write_context->stream_lock.write();
  co_return co_await stream->do_async_flush(lock);
}

// Gives one comparable string, the state name followed by the reason where there is one: "Aborted:
// first", but plain "Attached".
std::string status_name(const std::shared_ptr<rrw::WriteContext>& ctx) {
  // Indexed by the position of the active alternative in the status variant, so the names must
  // keep the order of the variant's alternatives.
  static const char* names[] = {"Normal", "Attached", "Detached", "Aborted", "Invalid"};
  auto s = ctx->load_status();
  std::string n = names[s->value.index()];
  if (!s->reason().empty()) n += ": " + s->reason();
  return n;
}

// "None" stands for an empty status slot, which is what a cancelled front_flush leaves behind. The
// other names are looked up by variant index and must follow the order of the alternatives.
std::string part_status(const rrw::PartWriteStreamPtr& p) {
  static const char* names[] = {"Invalid", "Opened", "Dirty", "Staged", "Uploaded"};
  if (!p->status) return "None";
  return names[p->status->value.index()];
}

// ---------------------------------------------------------------- emulator harness

struct EmuHarness {
  // Declared first, so destroyed last. The destructor body has closed the client before the folder
  // member goes away, so the folder object still exists while the close deals with part files.
  QelClient::Ptr client;
  TempFolder folder{"flush"};
  std::string bucket = qel_fixture().bucket();

  // The fixture is shared between tests, so faults left by an earlier one are deleted before this
  // client is made, and the journal is cleared last so that it starts with the test's own
  // requests.
  EmuHarness() {
    EXPECT_TRUE(qel_fixture().start());
    qel_fixture().control(qel_platform::HttpMethod::Delete, "/__emulator__/faults");
    auto c = qel_fixture().make_client();
    EXPECT_TRUE(c.has_value());
    client = *c;
    qel_fixture().reset_journal();
  }
  // Faults go first: the close may still send requests, and a rule that repeats without limit,
  // such as the delayed PutObject of the cancel test, would otherwise hit them too.
  ~EmuHarness() {
    qel_fixture().control(qel_platform::HttpMethod::Delete, "/__emulator__/faults");
    client->close(false);
  }
  // The tweak runs after all defaults are filled in and before the context is created, so a test
  // can override each of them, for example part_size or permits.
  std::shared_ptr<rrw::WriteContext> context(
      const std::string& key, std::function<void(rrw::WriteContextMembers&)> tweak = {}) {
    rrw::WriteContextMembers m;
    m.client = client;
    m.param.bucket = bucket;
    m.param.key = key;
    m.temp_file_folder = folder.str();
    // Many expected request lists rest on this value: 100000 bytes fit one part and go out as a
    // single put, while 100001 bytes need a multipart upload.
    m.part_size = 100000;
    m.permits = TokenAcquirer::create(2);
    if (tweak) tweak(m);
    return rrw::WriteContext::create(std::move(m));
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    return run_on(client->runtime, std::move(op));
  }
  // Creates a remote object and describes it with the etag, size and crc that the server reports,
  // not with values computed here. The journal is cleared at the end so these setup requests do
  // not appear in a test's expected operations.
  rrw::ObjectInfo put(const std::string& key, const std::string& data) {
    auto r = client->put_object_from_buffer(
        bucket, key, make_chunk_source(std::vector<ByteChunk>{ByteChunk::copy_from(data)}),
        static_cast<std::int64_t>(data.size()), WriteParameters{}, std::nullopt);
    EXPECT_TRUE(r.has_value());
    auto h = client->head_object(bucket, key, std::nullopt);
    EXPECT_TRUE(h.has_value());
    qel_fixture().reset_journal();
    return rrw::ObjectInfo{key, h->first.etag, h->first.size, h->first.crc64};
  }
  // Reading also clears, so each call yields only the operations since the previous one. A bare
  // call whose result is dropped serves to discard setup requests.
  std::vector<std::string> ops() {
    auto o = journal_ops(qel_fixture().journal());
    qel_fixture().reset_journal();
    return o;
  }
  std::optional<std::string> stored(const std::string& key) {
    return qel_fixture().stored_object(bucket, key);
  }
};

using Ops = std::vector<std::string>;

// Equal bytes, or where they first differ (large bodies are not printed).
::testing::AssertionResult same_bytes(const std::optional<std::string>& got,
                                      const std::string& want) {
  if (!got) return ::testing::AssertionFailure() << "no object";
  if (*got == want) return ::testing::AssertionSuccess();
  // If one body is a prefix of the other, the loop stops at the shorter length and that length is
  // reported as the first difference.
  std::size_t i = 0;
  while (i < got->size() && i < want.size() && (*got)[i] == want[i]) ++i;
  return ::testing::AssertionFailure()
         << "sizes " << got->size() << " and " << want.size() << ", first difference at " << i;
}

// ---------------------------------------------------------------- write context

TEST(RandomRwContext, StatusListenerPolicyAndParameters) {
  FakeClientHarness h;
  int calls = 0;
  std::string seen;
  rrw::WriteContextMembers m;
  m.client = h.client;
  m.param.bucket = "b";
  m.param.key = "k";
  m.param.content_type = "text/plain";
  m.stream_id = "sid";
  m.listener_token = 9;
  // Captures calls and seen by reference; both are declared before the context, so they outlive
  // it.
  m.status_listener = [&](const std::string& b, const std::string& k, std::uint64_t t,
                          const std::string& id) {
    ++calls;
    seen = fmt::format("{} {} {} {}", b, k, t, id);
  };
  auto ctx = rrw::WriteContext::create(std::move(m));
  EXPECT_TRUE(ctx->check_status_valid().has_value());
  // Renamed before the first status change, so the listener's report shows whether it gets the
  // current key or the one given at creation.
  ctx->set_key("k2");
  ctx->mark_aborted("first");
  // The first final status wins: neither this call nor the next replaces the reason "first" or
  // calls the listener again.
  ctx->mark_invalid("second");
  ctx->mark_aborted("third");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, "b k2 9 sid");
  EXPECT_EQ(status_name(ctx), "Aborted: first");
  EXPECT_EQ(ctx->check_status_valid().error().message(), "first");
  // store_status replaces the status outright, even a final one, and does not call the listener.
  // That is how the test gets from Aborted to Detached.
  ctx->store_status(WriteStreamStatus{WriteStreamStatus::Detached{"x", 1, {}}});
  // A detached stream cannot be marked invalid either; the check below still reports the detached
  // error instead of "no".
  ctx->mark_invalid("no");
  EXPECT_EQ(ctx->check_status_valid().error().message(),
            "write stream detached from context, please reload from context");
  // Attached counts as valid and, unlike Detached, can still be marked invalid. That transition is
  // the second and last listener call.
  ctx->store_status(WriteStreamStatus{WriteStreamStatus::Attached{"x", 1, {}}});
  EXPECT_TRUE(ctx->check_status_valid().has_value());
  ctx->mark_invalid("from attached");
  EXPECT_EQ(status_name(ctx), "Invalid: from attached");
  EXPECT_EQ(calls, 2);

  // The expected pair is the forbid-overwrite flag and the etag to match. A conditional write with
  // no known object must not overwrite anything, and one with a known object must match its etag
  // e1. A write that is not conditional asks for neither, even though an object is known.
  struct Policy {
    bool conditional;
    std::optional<rrw::ObjectInfo> info;
    std::pair<bool, std::string> expect;
  };
  const std::vector<Policy> policies = {
      {false, rrw::ObjectInfo{"k", "e1", 1, {}}, {false, ""}},
      {true, std::nullopt, {true, ""}},
      {true, rrw::ObjectInfo{"k", "e1", 1, {}}, {false, "e1"}},
  };
  for (const auto& p : policies) {
    rrw::WriteContextMembers pm;
    pm.conditional_write = p.conditional;
    pm.object_info = p.info;
    EXPECT_EQ(rrw::WriteContext::create(std::move(pm))->check_write_policy(), p.expect);
  }
  auto w = ctx->build_write_parameters(false, "");
  EXPECT_FALSE(w.if_match.has_value());
  EXPECT_EQ(w.content_type, "text/plain");
  // Both conditions are passed on as given; the method does not choose between them. Choosing is
  // left to check_write_policy, which in the cases above never returns both at once.
  w = ctx->build_write_parameters(true, "e9");
  EXPECT_EQ(w.if_match, "e9");
  EXPECT_TRUE(w.forbid_overwrite);
}

// Follows one upload id through its life: created once, cleared by the abort, then missing for a
// second abort and for a complete.
TEST(RandomRwContext, MultipartCallsAgainstTheEmulator) {
  EmuHarness h;
  auto ctx = h.context("ctx/mp");
  // Two concurrent creates send one request.
  auto a = h.client->runtime->spawn(ctx->create_multipart_upload("", false));
  auto b = h.client->runtime->spawn(ctx->create_multipart_upload("", false));
  // Two results are nested here: the outer one tells whether the task could be joined, the inner
  // one whether the create succeeded. The second caller must also succeed although only one
  // request was sent.
  EXPECT_TRUE(h.run(a.join()).value().has_value());
  EXPECT_TRUE(h.run(b.join()).value().has_value());
  EXPECT_FALSE(ctx->load_upload_id().empty());
  EXPECT_EQ(h.ops(), Ops{"CreateMultipartUpload"});
  // A successful abort clears the stored id. This is what turns the next abort into a success
  // without a request.
  EXPECT_TRUE(h.run(ctx->abort_multipart_upload()).has_value());
  EXPECT_TRUE(ctx->load_upload_id().empty());
  EXPECT_EQ(h.ops(), Ops{"AbortMultipartUpload"});
  EXPECT_TRUE(h.run(ctx->abort_multipart_upload()).has_value()) << "no id: nothing to abort";
  // The missing id is detected locally: the error comes back and the journal stays empty.
  auto c = h.run(ctx->complete_multipart_upload({}, false, ""));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "upload_id is empty");
  EXPECT_EQ(h.ops(), Ops{});
}

// The key is changed while a copy request is in flight. The copy has to report the key it was
// started with, otherwise its result would be credited to an object that was never written.
TEST(RandomRwContext, KeySwappedDuringACopyKeepsItsSnapshot) {
  FakeClientHarness h;
  auto gate = std::make_shared<qel_platform::Notify>();
  std::atomic<bool> in_copy{false}, open{false};
  h.fake->before_answer = [&](std::string) -> asio::awaitable<void> {
    // Tells the test thread that the copy has built its request and is now parked in the fake
    // client.
    in_copy = true;
    while (!open.load()) {
      // The waiter is registered before open is checked again. With the order reversed, a
      // notification sent between the check and the registration would be lost and the copy would
      // wait forever.
      auto reg = gate->register_waiter();
      if (open.load()) break;
      co_await reg.wait();
    }
  };
  rrw::WriteContextMembers m;
  m.client = h.client;
  m.param.bucket = "b";
  m.param.key = "old";
  auto ctx = rrw::WriteContext::create(std::move(m));
  auto task = h.rt->spawn(ctx->copy_object("", "src"));
  while (!in_copy.load()) std::this_thread::yield();
  ctx->set_key("new");
  // Set before the notification, because a woken waiter goes back to the loop condition and would
  // park again if it still read false.
  open = true;
  gate->notify_waiters();
  auto joined = h.rt->block_on(task.join());
  // Three layers have to hold a value before the dereferences below: block_on, the join of the
  // task, and the copy itself.
  ASSERT_TRUE(joined.has_value() && joined->has_value() && (*joined)->has_value());
  auto r = std::move(***joined);
  EXPECT_EQ(r.first, "old");
  auto calls = h.fake->take_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[1], "old");
}

// ---------------------------------------------------------------- front flush

TEST(RandomRwFrontFlush, SingleObjectMode) {
  EmuHarness h;
  const std::string remote = random_bytes(5000, 1);
  // Each case gives a part a starting state and a length, then lists the requests the flush may
  // send. No upload id exists here, so the part is written as a whole object.
  struct Case {
    const char* what;
    std::int64_t length;
    bool with_remote;
    char start;  // 'O' Opened, 'D' Dirty with bytes "dirty" at 0, 'U' Uploaded (same), 'K' Uploaded
                 // other key, 'I' Invalid
    Ops ops;
    std::string content;  // expected object after the flush ("" = not checked)
  };
  const std::vector<Case> cases = {
      {"opened, empty", 0, true, 'O', {"PutObject"}, "<empty>"},
      {"opened, remote of the length: server copy", 5000, true, 'O', {"CopyObject"}, remote},
      {"opened, remote of another size: prepared and put",
       6000,
       true,
       'O',
       {"GetObject", "PutObject"},
       remote + std::string(1000, '\0')},
      {"opened, no remote: zeros", 10, false, 'O', {"PutObject"}, std::string(10, '\0')},
      {"dirty", 5000, true, 'D', {"GetObject", "PutObject"}, "dirty" + remote.substr(5)},
      {"uploaded, same record", 5000, true, 'U', {}, ""},
      {"uploaded under another key", 5000, true, 'K', {"GetObject", "PutObject"}, remote},
      {"invalid repeats its reason", 5000, true, 'I', {}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string key = fmt::format("ff/single{}", n++);
    std::optional<rrw::ObjectInfo> info;
    // The remote object lives under a different key, so a server copy has a separate source, and
    // finding the content under key proves that the flush wrote it.
    if (c.with_remote) info = h.put(key + "-src", remote);
    auto ctx = h.context(key, [&](auto& m) {
      m.object_info = info;
      // Larger than the longest case of 6000 bytes, so part 1 alone covers the whole object.
      m.part_size = 10000;
    });
    auto part = std::make_shared<rrw::PartWriteStream>(ctx, 1);
    auto pd = part->status->part_data();
    if (c.start == 'D') {
      // Only bytes 0 to 4 are local. The flush has to fetch the rest of the remote object before
      // the put, hence the expected content of "dirty" followed by the remote from byte 5 on.
      ASSERT_TRUE(h.run(stage_bytes(pd, ctx, 0, 1, 0, "dirty")).has_value());
      part->status = PartWriteStreamStatus{PartWriteStreamStatus::Dirty{std::nullopt, pd}};
    } else if (c.start == 'U' || c.start == 'K') {
      // Etag and length are the same in both cases; only the key differs. A record for this key
      // lets the flush skip all requests, while one for "other" does not count and the part is
      // sent again.
      rrw::PartUploadRecord rec{c.start == 'U' ? key : "other", "", "etag", c.length, {}};
      part->status = PartWriteStreamStatus{PartWriteStreamStatus::Uploaded{rec, std::nullopt, pd}};
    } else if (c.start == 'I') {
      part->status = PartWriteStreamStatus{PartWriteStreamStatus::Invalid{"earlier failure", pd}};
    }
    qel_fixture().reset_journal();
    auto r = h.run(part->front_flush(c.length));
    auto ops = h.ops();
    // An already invalid part fails with its stored reason, sends nothing, and also takes the
    // stream down: the context ends as Aborted with that reason.
    if (c.start == 'I') {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(message_of(r.error()), "earlier failure") << c.what;
      EXPECT_EQ(part_status(part), "Invalid") << c.what;
      EXPECT_EQ(status_name(ctx), "Aborted: message: earlier failure") << c.what;
      EXPECT_EQ(ops, Ops{}) << c.what;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().to_string();
    EXPECT_EQ(ops, c.ops) << c.what;
    EXPECT_EQ(part_status(part), "Uploaded") << c.what;
    if (!c.content.empty()) {
      auto stored = h.stored(key);
      ASSERT_TRUE(stored.has_value()) << c.what;
      // An empty expectation means the content is not checked, so a stored object without bytes is
      // compared through a marker text instead.
      EXPECT_TRUE(same_bytes(stored->empty() ? std::string("<empty>") : *stored, c.content))
          << c.what;
      auto oi = ctx->load_object_info();
      ASSERT_TRUE(oi.has_value());
      EXPECT_EQ(oi->size, c.length) << c.what;
      if (c.start == 'O' && c.length == 5000) {
        EXPECT_EQ(oi->crc64, info->crc64) << "a copy keeps the crc";
      }
    }
    // Gives the part's storage back in each case that succeeded; the check after the loop relies
    // on it to find the folder without files.
    h.run(part->front_recycle());
  }
  EXPECT_TRUE(h.folder.files().empty()) << "recycled parts leave no file";
}

TEST(RandomRwFrontFlush, MultipartMode) {
  EmuHarness h;
  // With parts of 100000 this remote fills parts 1 and 2 and covers bytes 200000 to 249999 of part
  // 3, which is 50000 bytes. Asking part 3 for 50001 is therefore one byte more than a part copy
  // could supply.
  const std::string remote = random_bytes(250000, 2);
  auto info = h.put("ff/mp-src", remote);
  struct Case {
    const char* what;
    std::int64_t part_number, length;
    bool uploaded_same;
    Ops ops;
  };
  const std::vector<Case> cases = {
      {"remote covers the part: part copy", 2, 100000, false, {"UploadPartCopy"}},
      {"remote one byte short: prepared and uploaded",
       3,
       50001,
       false,
       {"GetObject", "UploadPart"}},
      {"uploaded with the same id and length", 2, 100000, true, {}},
  };
  auto ctx = h.context("ff/mp", [&](auto& m) { m.object_info = info; });
  // The open upload id makes front_flush send parts instead of whole objects. The create request
  // is then dropped from the journal by the next line.
  ASSERT_TRUE(h.run(ctx->create_multipart_upload("", false)).has_value());
  h.ops();
  for (const auto& c : cases) {
    auto part = std::make_shared<rrw::PartWriteStream>(ctx, c.part_number);
    if (c.uploaded_same) {
      // The etag "e" never came from the server. The flush still sends nothing, as the record's
      // key, upload id and length match what it is asked for.
      rrw::PartUploadRecord rec{"ff/mp", ctx->load_upload_id(), "e", c.length, {}};
      part->status = PartWriteStreamStatus{
          PartWriteStreamStatus::Uploaded{rec, std::nullopt, std::make_shared<rrw::PartData>()}};
    }
    auto r = h.run(part->front_flush(c.length));
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().to_string();
    // Must be read before h.ops(), which clears the journal; the byte range of the copy is looked
    // up in this text afterwards.
    const std::string journal = qel_fixture().journal();
    EXPECT_EQ(h.ops(), c.ops) << c.what;
    if (c.ops == Ops{"UploadPartCopy"}) {
      // Part 2 starts at (2 - 1) * 100000, and the last position of a byte range is inclusive, so
      // it ends at 199999.
      EXPECT_NE(journal.find("bytes=100000-199999"), std::string::npos) << journal.substr(0, 3000);
    }
    // The record is a tuple; element 0 is the upload id and element 3 the part's length.
    auto rec = h.run(part->get_uploaded_part());
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(std::get<3>(*rec), c.length) << c.what;
    EXPECT_EQ(std::get<0>(*rec), ctx->load_upload_id());
    h.run(part->front_recycle());
  }
  h.run(ctx->abort_multipart_upload());
}

// Shows how the kind of failure decides the stream's fate: a failed precondition makes it Invalid,
// a server error makes it Aborted, and a yield leaves part and stream as they were.
TEST(RandomRwFrontFlush, FailuresMarkThePartAndTheStream) {
  EmuHarness h;
  const std::string remote = random_bytes(3000, 3);
  {
    // A stale if-match: 412 invalidates the stream.
    auto info = h.put("ff/stale", remote);
    // Replaces the etag the server just reported, so the if-match sent with the conditional write
    // cannot match the stored object.
    info.etag = "\"0123456789abcdef0123456789abcdef\"";
    auto ctx = h.context("ff/stale", [&](auto& m) {
      m.object_info = info;
      m.conditional_write = true;
    });
    auto part = std::make_shared<rrw::PartWriteStream>(ctx, 1);
    ASSERT_TRUE(h.run(stage_bytes(part->status->part_data(), ctx, 0, 1, 0, "new")).has_value());
    part->status = PartWriteStreamStatus{
        PartWriteStreamStatus::Dirty{std::nullopt, part->status->part_data()}};
    auto r = h.run(part->front_flush(3));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(part_status(part), "Invalid");
    EXPECT_TRUE(ctx->load_status()->is_invalid()) << status_name(ctx);
    // The refused put must leave the remote object unchanged.
    EXPECT_EQ(*h.stored("ff/stale"), remote);
    // The second attempt reports the reason kept in the context, so the stream's status is what
    // ends it.
    auto again = h.run(part->front_flush(3));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(message_of(again.error()), ctx->load_status()->reason())
        << "a finished stream stops at once";
    h.run(part->front_recycle());
  }
  {
    // A 500 on every attempt (the SDK retries 5xx) aborts the stream.
    qel_fixture().add_fault(
        R"({"action": "status", "status": 500, "op": "PutObject", "times": null})");
    auto ctx = h.context("ff/500");
    auto part = std::make_shared<rrw::PartWriteStream>(ctx, 1);
    auto r = h.run(part->front_flush(10));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(part_status(part), "Invalid");
    EXPECT_TRUE(ctx->load_status()->is_aborted()) << status_name(ctx);
    // The rule has no limit on repeats and would otherwise keep failing later puts to the
    // emulator.
    qel_fixture().control(qel_platform::HttpMethod::Delete, "/__emulator__/faults");
    h.run(part->front_recycle());
  }
  {
    // YieldForGC changes nothing.
    auto quota = QuotaLimiter::create(4);
    // Four bytes are staged against a quota of 4 while closing is set, then a flush to length 10
    // is asked for. The flush answers with a yield error, which is not treated as a failure.
    auto ctx = h.context("ff/yield", [&](auto& m) {
      m.temp_file_quota = quota;
      m.closing = true;
      m.buffer_pool = BufferPool(1024, 1024, QuotaLimiter::create(1));  // no memory parts
    });
    auto part = std::make_shared<rrw::PartWriteStream>(ctx, 1);
    auto pd = part->status->part_data();
    ASSERT_TRUE(h.run(stage_bytes(pd, ctx, 0, 1, 0, "abcd")).has_value());
    part->status = PartWriteStreamStatus{PartWriteStreamStatus::Staged{std::nullopt, pd}};
    h.ops();
    auto r = h.run(part->front_flush(10));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_yield());
    // Status, part data and stream status must all survive, so that the same part can be flushed
    // again later without losing its staged bytes.
    EXPECT_EQ(part_status(part), "Staged");
    EXPECT_EQ(part->status->part_data(), pd);
    EXPECT_EQ(status_name(ctx), "Normal");
    EXPECT_EQ(h.ops(), Ops{});
    h.run(part->front_recycle());
    EXPECT_EQ(quota->used(), 0u);
  }
}

// Cancelling a flush in the middle of its request must not leave a stream that looks healthy: the
// stream is aborted, the part slot stays empty, and file and quota are released.
TEST(RandomRwFrontFlush, CancelledFlushAbortsTheStreamAndEmptiesTheSlot) {
  EmuHarness h;
  // The delay keeps the put open long enough for the abort below to arrive while the flush is
  // still waiting for its answer.
  qel_fixture().add_fault(R"({"action": "delay", "delay": 30, "op": "PutObject", "times": null})");
  auto quota = QuotaLimiter::create(1 << 20);
  auto ctx = h.context("ff/cancel", [&](auto& m) {
    m.temp_file_quota = quota;
    m.buffer_pool = BufferPool(1024, 1024, QuotaLimiter::create(1));
  });
  auto part = std::make_shared<rrw::PartWriteStream>(ctx, 1);
  auto pd = part->status->part_data();
  ASSERT_TRUE(h.run(stage_bytes(pd, ctx, 0, 1, 0, "abcdef")).has_value());
  part->status = PartWriteStreamStatus{PartWriteStreamStatus::Dirty{std::nullopt, pd}};
  // Drops the test's own reference. If it were kept, the part data would stay alive after the
  // cancelled flush, and the checks on quota and files below would fail.
  pd.reset();
  auto task = h.client->runtime->spawn(part->front_flush(6));
  // Wait until the put reached the emulator.
  for (;;) {
    // Reads the journal directly instead of through h.ops(), which would clear it on every turn of
    // the loop.
    auto ops = journal_ops(qel_fixture().journal());
    if (std::find(ops.begin(), ops.end(), "PutObject") != ops.end()) break;
    std::this_thread::yield();
  }
  task.abort();
  auto joined = h.run(task.join());
  EXPECT_FALSE(joined.has_value()) << "the flush was cancelled";
  EXPECT_EQ(status_name(ctx), "Aborted: cancel-safety: front_flush was cancelled or panicked");
  EXPECT_EQ(part_status(part), "None");
  EXPECT_EQ(quota->used(), 0u) << "the abandoned part data gave its quota back";
  EXPECT_TRUE(h.folder.files().empty()) << "and removed its file";
  // With an empty slot, later calls on the part return an error; there is no part data left for
  // them to work on.
  auto r = h.run(part->front_recycle());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "PartWriteStream status is None, operation cannot proceed");
  auto rec = h.run(part->get_uploaded_part());
  EXPECT_FALSE(rec.has_value());
}

// ---------------------------------------------------------------- stream flush

TEST(RandomRwStreamFlush, SizesAndBranches) {
  EmuHarness h;
  struct Case {
    const char* what;
    std::int64_t size;
    Ops ops;
  };
  const std::vector<Case> cases = {
      {"size 0: one empty put", 0, {"PutObject"}},
      {"exactly one part", 100000, {"PutObject"}},
      {"one byte more: two parts",
       100001,
       {"CreateMultipartUpload", "UploadPart", "UploadPart", "CompleteMultipartUpload"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string key = fmt::format("sf/size{}", n++);
    // With one permit the two uploads of the last case have to take turns, and the flush must
    // still finish.
    auto ctx = h.context(key, [](auto& m) { m.permits = TokenAcquirer::create(1); });
    auto stream = RandomWriteStream::create(ctx);
    const std::string data = random_bytes(static_cast<std::size_t>(c.size), 5);
    if (c.size > 0) {
      ASSERT_TRUE(h.run(stage(stream, 0, data)).has_value());
    } else {
      // There are no bytes to stage for size 0, so the flag is raised by hand to make the flush
      // send its empty put.
      ctx->dirty = true;
    }
    auto r = h.run(flush(stream));
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().to_string();
    auto ops = h.ops();
    // For lists of more than two requests only the middle is sorted: part uploads may finish in
    // either order, but the create must stay first and the complete last.
    std::sort(ops.begin() + (ops.size() > 2 ? 1 : 0), ops.end() - (ops.size() > 2 ? 1 : 0));
    EXPECT_EQ(ops, c.ops) << c.what;
    EXPECT_EQ(r->second, c.size);
    EXPECT_TRUE(same_bytes(h.stored(key), data)) << c.what;
    EXPECT_TRUE(ctx->load_upload_id().empty());
    ASSERT_TRUE(ctx->load_object_info().has_value());
    // The etag returned by the flush and the one kept in the context must agree, since the
    // context's copy answers the repeated flush below.
    EXPECT_EQ(ctx->load_object_info()->etag, r->first);
    // Not dirty any more with a known object: no request at all.
    ctx->dirty = false;
    auto again = h.run(flush(stream));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *r);
    EXPECT_EQ(h.ops(), Ops{});
    h.run(stream->async_close_and_invalid());
  }
}

TEST(RandomRwStreamFlush, ShrinkMissingPartsAndLeftoverUpload) {
  EmuHarness h;
  {
    // Three parts staged, then the size drops to one part's worth.
    auto ctx = h.context("sf/shrink", [](auto& m) {
      m.buffer_pool = BufferPool(1024, 1024, QuotaLimiter::create(1));  // part files
    });
    auto stream = RandomWriteStream::create(ctx);
    const std::string data = random_bytes(250000, 6);
    ASSERT_TRUE(h.run(stage(stream, 0, data)).has_value());
    EXPECT_EQ(h.folder.files().size(), 3u);
    // Set directly, as stage only lets the size grow. At 1000 bytes one part is enough, so the
    // flush must drop parts 2 and 3 and recycle their files before it sends a plain put.
    ctx->size = 1000;
    auto r = h.run(flush(stream));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(stream->part_count(), 1);
    EXPECT_EQ(stream->part_write_streams_snapshot().size(), 1u);
    EXPECT_EQ(h.ops(), Ops{"PutObject"});
    EXPECT_TRUE(same_bytes(h.stored("sf/shrink"), data.substr(0, 1000)));
    EXPECT_EQ(h.folder.files().size(), 1u) << "removed parts were recycled";
    h.run(stream->async_close_and_invalid());
  }
  {
    // The size needs three parts but the write path made only the first: the flush makes the
    // missing ones (zeros) instead of completing a truncated object.
    auto ctx = h.context("sf/missing");
    auto stream = RandomWriteStream::create(ctx);
    ASSERT_TRUE(h.run(stage(stream, 0, "head")).has_value());
    // (250000 - 1) / 100000 + 1 = 3 parts are now needed while only part 1 exists.
    ctx->size = 250000;
    auto r = h.run(flush(stream));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->second, 250000);
    EXPECT_TRUE(same_bytes(h.stored("sf/missing"), "head" + std::string(250000 - 4, '\0')));
    EXPECT_EQ(stream->part_count(), 3);
    h.ops();
    h.run(stream->async_close_and_invalid());
  }
  {
    // An existing upload and one part: the part goes into that upload, which is completed.
    auto ctx = h.context("sf/leftover");
    // An open upload decides the path even where the data would fit a single put; using it up also
    // keeps it from staying open on the server.
    ASSERT_TRUE(h.run(ctx->create_multipart_upload("", false)).has_value());
    h.ops();
    auto stream = RandomWriteStream::create(ctx);
    ASSERT_TRUE(h.run(stage(stream, 0, "one part")).has_value());
    auto r = h.run(flush(stream));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(h.ops(), (Ops{"UploadPart", "CompleteMultipartUpload"}));
    EXPECT_EQ(*h.stored("sf/leftover"), "one part");
    EXPECT_TRUE(ctx->load_upload_id().empty());
    h.run(stream->async_close_and_invalid());
  }
  {
    // Size 0 with a leftover upload: one empty part completes an empty object.
    auto ctx = h.context("sf/empty-mp");
    ASSERT_TRUE(h.run(ctx->create_multipart_upload("", false)).has_value());
    h.ops();
    auto stream = RandomWriteStream::create(ctx);
    ctx->dirty = true;
    auto r = h.run(flush(stream));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(h.ops(), (Ops{"UploadPart", "CompleteMultipartUpload"}));
    EXPECT_EQ(*h.stored("sf/empty-mp"), "");
  }
}

TEST(RandomRwStreamFlush, FailedPartEndsTheFlushAfterAllTasks) {
  FakeClientHarness h;
  TempFolder folder("fake");
  // Part 2 is the only one to fail, so the parts before and after it show that the flush waits for
  // every task.
  h.fake->failing_parts = {2};
  // The three part uploads answer together, once all of them have started (a failed part aborts
  // the stream, and a part flush that starts after that stops before its request).
  auto gate = std::make_shared<qel_platform::Notify>();
  std::atomic<int> arrived{0};
  h.fake->before_answer = [&](std::string) -> asio::awaitable<void> {
    if (++arrived >= 3) gate->notify_waiters();
    while (arrived.load() < 3) {
      // Registered before the counter is read again, so an arrival between the two steps cannot be
      // missed.
      auto reg = gate->register_waiter();
      if (arrived.load() >= 3) break;
      co_await reg.wait();
    }
  };
  rrw::WriteContextMembers m;
  m.client = h.client;
  m.param.bucket = "b";
  m.param.key = "k";
  m.temp_file_folder = folder.str();
  m.part_size = 1000;
  // Two own permits and one shared permit allow three uploads at once, which is exactly what the
  // gate waits for. With fewer, the third upload would never start and the first two would wait
  // forever.
  m.permits = TokenAcquirer::create(2);
  m.shared_permits = TokenAcquirer::create(1);
  auto ctx = rrw::WriteContext::create(std::move(m));
  auto stream = RandomWriteStream::create(ctx);
  // 2500 bytes in parts of 1000 make three parts, the last with 500 bytes.
  ASSERT_TRUE(run_on(h.rt, stage(stream, 0, random_bytes(2500, 7))).has_value());
  h.fake->take_calls();
  auto r = run_on(h.rt, flush(stream));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), FakeUniClient::failure().error());
  std::vector<std::string> ops;
  // Adds the part number, argument 3, to part uploads so that the three calls can be told apart
  // after sorting.
  for (auto& c : h.fake->take_calls())
    ops.push_back(c.op + (c.op.starts_with("upload_part") ? c.args[3] : ""));
  // The create must come first and is left in place; the three uploads may have been recorded in
  // any order.
  std::sort(ops.begin() + 1, ops.end());
  EXPECT_EQ(ops, (std::vector<std::string>{"create_multipart_upload", "upload_part_from_buffer1",
                                           "upload_part_from_buffer2", "upload_part_from_buffer3"}))
      << "all three ran; nothing completed or aborted";
  // A failed flush aborts the stream's status but not the remote upload, so its id is still there
  // for a later abort.
  EXPECT_EQ(ctx->load_upload_id(), "upload-1") << "the upload stays open";
  auto parts = stream->part_write_streams_snapshot();
  EXPECT_EQ(part_status(parts[0]), "Uploaded");
  EXPECT_EQ(part_status(parts[1]), "Invalid");
  EXPECT_EQ(part_status(parts[2]), "Uploaded");
  EXPECT_TRUE(ctx->load_status()->is_aborted());
  run_on(h.rt, stream->async_close_and_invalid());
}

// ---------------------------------------------------------------- close through the client

// The process's log files (logging is set up once per process); removed at exit.
struct LogCapture {
  // The process id keeps test processes that run at the same time out of each other's folders.
  fs::path dir = fs::temp_directory_path() / ("qel_rrw_logs_" + std::to_string(::getpid()));
  bool ready = false;
  static LogCapture& get() {
    static LogCapture* capture = [] {
      auto* c = new LogCapture();
      // atexit takes a plain function pointer, so the lambda can capture nothing and builds the
      // path again. The error_code overload keeps a failed removal from throwing during exit.
      std::atexit([] {
        std::error_code ec;
        fs::remove_all(fs::temp_directory_path() / ("qel_rrw_logs_" + std::to_string(::getpid())),
                       ec);
      });
      return c;
    }();
    return *capture;
  }
  LogCapture() {
    fs::create_directories(dir);
    // Stays false if logging could not be set up with these names, for example because it was
    // already initialised in this process. The test then skips its log checks instead of failing.
    ready = init_tracing_logs(dir.string(), "rrwcommon", "debug", "rrwaudit", "info").has_value() &&
            get_audit_log() == "rrwaudit";
  }
  std::string text(const std::string& prefix) {
    // Flushed first, as lines still buffered in the logger would be missing from the files.
    if (auto l = target_logger(prefix)) l->flush();
    std::string all;
    // Directory order is unspecified, so the joined text is fit for searching but not for checking
    // the order of lines across files.
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(prefix)) all += read_file(e.path().string());
    return all;
  }
};

TEST(RandomRwClose, ClientCloseEndsEveryTrackedStream) {
  LogCapture& logs = LogCapture::get();
  EmuHarness h;
  auto registry =
      rrw::RandomWriteStreamContext<RandomWriteStream>::create(h.folder.str(), h.client->runtime);
  // Ties the registry to the client, which is why the plain client->close below reaches all
  // streams registered here.
  h.run(rrw::install_random_write_stream_context(h.client, registry));

  auto make = [&](const std::string& key, std::string data) {
    auto stream = RandomWriteStream::create(h.context(key));
    EXPECT_TRUE(h.run(stage(stream, 0, std::move(data))).has_value());
    return stream;
  };
  // Aborted at close: a normal stream with an open upload, and an attached one.
  auto with_upload = make("cl/abort-upload", "aaa");
  ASSERT_TRUE(h.run(with_upload->write_context->create_multipart_upload("", false)).has_value());
  auto attached = make("cl/attached", "bbb");
  ASSERT_TRUE(h.run(attached->write_context->create_multipart_upload("", false)).has_value());
  attached->write_context->store_status(WriteStreamStatus{WriteStreamStatus::Attached{"t", 1, {}}});
  // Flushed at close: a normal dirty stream, an aborted one and one whose flush fails.
  auto normal = make("cl/flush", random_bytes(150000, 8));
  auto aborted = make("cl/aborted", "ccc");
  aborted->write_context->store_status(WriteStreamStatus{WriteStreamStatus::Aborted{"gave up"}});
  auto failing = make("cl/failing", "ddd");
  // An invalid stream with an open upload (aborted at close) and a detached one (flushed at close).
  auto invalid = make("cl/invalid", "eee");
  ASSERT_TRUE(h.run(invalid->write_context->create_multipart_upload("", false)).has_value());
  invalid->write_context->store_status(WriteStreamStatus{WriteStreamStatus::Invalid{"stale"}});
  auto detached = make("cl/detached", "fff");
  detached->write_context->store_status(WriteStreamStatus{WriteStreamStatus::Detached{"t", 2, {}}});
  // Limited to one key, so the other streams' requests are untouched.
  qel_fixture().add_fault(
      R"({"action": "status", "status": 403, "op": "PutObject", "key": "cl/failing", "times": null})");
  h.ops();

  registry->insert_abort_on_close("1", "x", "y", with_upload);
  registry->insert_abort_on_close("2", "x", "y", attached);
  registry->insert_flush_on_close("3", normal);
  registry->insert_flush_on_close("4", aborted);
  registry->insert_flush_on_close("5", failing);
  registry->insert_abort_on_close("6", "x", "y", invalid);
  registry->insert_flush_on_close("7", detached);
  // Only the contexts are kept. They allow the final states to be checked without keeping the
  // streams alive; the order of this list fixes the indices 0 to 6 used below.
  std::vector<std::shared_ptr<rrw::WriteContext>> ctxs;
  for (auto& s : {with_upload, attached, normal, aborted, failing, invalid, detached})
    ctxs.push_back(s->write_context);
  const std::string attached_upload = attached->write_context->load_upload_id();
  // After these resets the test holds no stream any more, so the close can really drop them; the
  // check for the "write stream dropped" audit lines depends on it.
  with_upload.reset();
  attached.reset();
  normal.reset();
  aborted.reset();
  failing.reset();
  invalid.reset();
  detached.reset();

  h.client->close(false);
  EXPECT_EQ(registry->tracked(), 0u);
  auto ops = h.ops();
  // The order in which the streams are closed is not part of the expectation, so only the set of
  // requests is compared. The two aborts belong to cl/abort-upload and cl/invalid.
  std::sort(ops.begin(), ops.end());
  EXPECT_EQ(ops, (Ops{"AbortMultipartUpload", "AbortMultipartUpload", "CompleteMultipartUpload",
                      "CreateMultipartUpload", "PutObject", "UploadPart", "UploadPart"}))
      << "two aborts (not the attached stream's upload), the normal stream's multipart flush and "
         "the failing put";
  EXPECT_TRUE(same_bytes(h.stored("cl/flush"), random_bytes(150000, 8)));
  EXPECT_FALSE(h.stored("cl/failing").has_value());
  EXPECT_EQ(status_name(ctxs[0]), "Aborted: invoke async_abort");
  EXPECT_EQ(status_name(ctxs[1]), "Attached");
  // An attached stream keeps its upload through the close: its id is unchanged and its status
  // remains Attached.
  EXPECT_EQ(ctxs[1]->load_upload_id(), attached_upload);
  EXPECT_EQ(status_name(ctxs[2]), "Invalid: invoke async_invalid due to context closed");
  EXPECT_FALSE(ctxs[2]->dirty.load());
  // A stream that was already aborted keeps its old reason and is not flushed, although it was
  // registered for flushing.
  EXPECT_EQ(status_name(ctxs[3]), "Aborted: gave up");
  EXPECT_TRUE(ctxs[4]->load_status()->is_aborted()) << status_name(ctxs[4]);
  // The failed flush leaves the dirty flag up, so the unsaved data is still recorded as such, in
  // contrast to cl/flush, whose flag is down.
  EXPECT_TRUE(ctxs[4]->dirty.load());
  EXPECT_EQ(status_name(ctxs[5]), "Invalid: stale");
  EXPECT_TRUE(ctxs[5]->load_upload_id().empty());
  EXPECT_EQ(status_name(ctxs[6]), "Invalid: invoke async_invalid due to context closed");
  EXPECT_TRUE(ctxs[6]->dirty.load()) << "a detached stream is not flushed";
  for (auto& c : ctxs) EXPECT_FALSE(c->closing.load());
  EXPECT_TRUE(h.folder.files().empty()) << "every part file is gone";
  EXPECT_TRUE(fs::exists(h.folder.path)) << "the client's close keeps the folder";

  // Passing true would remove the folder on a first close, as the next test shows. A registry that
  // is already closed ignores it.
  h.run(registry->async_close(true));  // second close: nothing
  EXPECT_TRUE(fs::exists(h.folder.path));

  if (logs.ready) {
    const std::string common = logs.text("rrwcommon");
    EXPECT_NE(common.find("[random_read_write_stream] try to flush failed, bucket: " + h.bucket +
                          ", key: cl/failing, "),
              std::string::npos);
    const std::string audit = logs.text("rrwaudit");
    for (const char* key :
         {"cl/abort-upload", "cl/attached", "cl/flush", "cl/aborted", "cl/failing"}) {
      EXPECT_NE(audit.find(fmt::format("[random_read_write_stream] write stream dropped, bucket: "
                                       "{}, key: {}, request count: ",
                                       h.bucket, key)),
                std::string::npos)
          << key;
    }
  }
}

TEST(RandomRwClose, RegistryCloseWithoutStreamsRemovesTheFolderWhenAsked) {
  FakeClientHarness h;
  TempFolder folder("reg");
  // A subfolder makes the folder non-empty, so it can only disappear through a recursive removal.
  fs::create_directories(folder.path / "sub");
  auto registry = rrw::RandomWriteStreamContext<RandomWriteStream>::create(folder.str(), h.rt);
  bool ran = false;
  // The lambda object dies at the end of this statement while the coroutine may still run. A
  // capture would then dangle, so the pointer is passed as a parameter, which is copied into the
  // coroutine's frame.
  registry->first_background_task = h.rt->spawn([](bool* r) -> asio::awaitable<void> {
    *r = true;
    co_return;
  }(&ran));
  run_on(h.rt, registry->async_close(true));
  // async_close has to wait for the background task before it returns; otherwise ran could still
  // be false here.
  EXPECT_TRUE(ran);
  EXPECT_TRUE(registry->cancellation_token.is_cancelled());
  EXPECT_FALSE(registry->first_background_task.has_value());
  EXPECT_FALSE(fs::exists(folder.path));
  EXPECT_TRUE(h.fake->take_calls().empty());
}

TEST(RandomRwClose, BackgroundAbortRecyclesNowAndAbortsTheUploadLater) {
  FakeClientHarness h;
  TempFolder folder("bg");
  rrw::WriteContextMembers m;
  m.client = h.client;
  m.param.bucket = "b";
  m.param.key = "k";
  m.temp_file_folder = folder.str();
  m.part_size = 1000;
  // Gives the context an open upload from the start, without a create call on the fake client.
  m.upload_id = "upload-9";
  auto ctx = rrw::WriteContext::create(std::move(m));
  auto stream = RandomWriteStream::create(ctx);
  ASSERT_TRUE(run_on(h.rt, stage(stream, 0, "abc")).has_value());
  h.fake->take_calls();
  // With true the local work is finished on return, that is the status and the part storage, while
  // the request to the server is left to a task.
  auto r = run_on(h.rt, stream->do_async_abort("background reason", true));
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(status_name(ctx), "Aborted: background reason");
  auto part = stream->part_write_streams_snapshot().at(0);
  // Only the storage behind the part is released; its status still says Dirty, so the status alone
  // does not prove that the bytes exist.
  EXPECT_EQ(part_status(part), "Dirty");
  {
    // Holds the part data's read lock while inner is inspected.
    auto g = run_on(h.rt, part->status->part_data()->read());
    EXPECT_FALSE(part->status->part_data()->inner.has_value()) << "the part was recycled at once";
  }
  // The upload is aborted by a background task.
  while (!ctx->load_upload_id().empty()) std::this_thread::yield();
  auto calls = h.fake->take_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "abort_multipart_upload");
  EXPECT_EQ(calls[0].args[2], "upload-9");
}

}  // namespace
}  // namespace qelnativeclient_core::testing
