// The pool of read results: Python `bytes` objects kept for reuse, in size classes (one per
// exact size), and lent to the HTTP engine for the bodies of the read streams' ranges.
//
// A read's `bytes` result of 4 KiB to 8 MiB comes from a class kept per size (8 of them, a new
// size taking the place of the one read least recently), so that a caller reading one length
// over and over gets warm memory, and so that its bytes can be written without the interpreter
// lock: by a finished read copying into a claimed object, or by the HTTP engine receiving a body
// straight into one (lending: the read then hands out the object itself, without a copy). Rules:
//  - A class has a free list (objects only the pool holds; any thread claims from it under the
//    pool's mutex) and an out list (objects handed out; interpreter lock holders and the
//    give-back, under the mutex too). A claimed object is in neither: handed out by a read, it
//    goes to the out list, else back to the free list.
//  - An object handed out is free again once the pool holds its only reference: the interpreter
//    lock holders look at a class's latest ones at each read, at all of them when a claim found
//    none free or the class holds its most.
//  - An object is made only when none of its class is free; a class holds at most 1024 objects
//    and 1 GiB (beyond, results are plain objects). So the pool never holds more memory than the
//    reads and the bodies lent to held at one time. With AddressSanitizer no object is used
//    twice: plain results bypass the pool and a lent one is the caller's alone once handed out,
//    so every result is freed once its holders drop it and a use of its bytes after that is
//    reported; bodies are still lent, each into an object made for it.
//  - Lending: the pool is the read streams' ReadResults (read_results()): a stream reading one
//    length of 256 KiB to 8 MiB names on its ranges' requests a lender that claims an object of
//    that length at each place one of its reads starts (its ranges end at such places). A read
//    of a lent size makes as many as the claims found none free for since the last one (a batch
//    of 128 MiB at the size's first read: an object holds no memory until filled), without the
//    pool's mutex.
//  - Give-back: at the engine's give-back of idle memory (once or twice a second), the free
//    objects of a class no read asked for within the idle grace (qel_platform::kIdleMemoryGrace),
//    and those handed out that their holders dropped since (a caller that lets go of a stream's
//    results after its close), give their pages back to the system (faulted in afresh when used
//    again); at the close of the last client the pool lets go of all but its claimed objects,
//    and the process's trim runs (qel_platform::give_back_idle_memory).
//  - Fork: a forked child starts with an empty pool. Its first interpreter lock holder drops the
//  objects the
//    inherited pool held but those the parent's threads had claimed (memory of the parent's
//    streams, which the child never uses); claims wait until then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "py_support.hpp"
#include "qel_platform/bytes.hpp"
#include "qelnativeclient_core/stream_api.hpp"

namespace qelnativeclient {

// The longest result the pool keeps (and lends for bodies).
inline constexpr std::size_t kPooledResultMost = 8 << 20;

// A new bytes object of `n` bytes for a read's result, whose contents the caller writes at once
// (interpreter lock held; null with an exception set): a free one of the pool when there is one (no
// one else can see it, so it is as good as new; its cached hash is reset).
PyObject* new_result_bytes(std::size_t n);

// A free object of the pool claimed by a thread that may not hold the lock, to write its bytes
// (`data`, `capacity`) without it: the pool hands it to no one else meanwhile. Destroyed untaken,
// it goes back (any thread). The pool lends such claims to the engine as body buffers.
struct ClaimedResult final : qel_platform::LentStorage {
  explicit ClaimedResult(PyObject* o) noexcept;
  ~ClaimedResult() override;
  PyObject* object;                                                  // null once taken
  const std::uint64_t generation = qel_platform::fork_generation();  // the claim's process
};
using ClaimedBytes = std::unique_ptr<ClaimedResult>;

// Any thread: a free object of exactly `n` bytes (garbage until written), or none.
ClaimedBytes claim_result_bytes(std::size_t n) noexcept;

// Any thread: the claim whose object the one view is (all of an object lent to the engine:
// `Bytes::lent_whole`), while it is held; null otherwise.
ClaimedResult* lent_result(std::span<const qel_platform::Bytes> views) noexcept;

// Interpreter lock held: the object of a claim, filled, as a new reference (the claim ends): of a
// claim made here, or lent to the engine (lent_result). Null for a claim taken or one made in
// another process.
PyObject* take_claimed(ClaimedResult* claim) noexcept;

// Interpreter lock held: sets free the latest objects handed out that their holders dropped since;
// all of them when a claim or a lend found none free, or when `all` (the event loop's reader of
// completions before each batch, a stream's close).
void refresh_result_bytes(bool all = false) noexcept;

// Interpreter lock held, before a read of `length` bytes: for a size the streams' lenders claim,
// makes objects of it when none is free.
void stock_result_bytes(std::int64_t length) noexcept;

// A read's own result object as the memory the read fills in place (core::ReadTarget): the
// object's bytes from `skip` on. The target holds a reference to the object until its last holder
// lets go (the read, and the bodies lent parts of it, which may outlive a read that failed or was
// interrupted), on any thread: that reference is dropped by the next interpreter lock holder that
// looks (release_targets, and refresh_result_bytes), never by a thread without the lock.
struct ResultTarget final : qelnativeclient_core::ReadTarget {
  PyObject* object = nullptr;
  ResultTarget* next_released = nullptr;  // in the list of those let go
};
// Interpreter lock held: the target of a result object; null with MemoryError set.
std::shared_ptr<ResultTarget> result_target(PyObject* object, std::size_t skip);
// Interpreter lock held: drops the references of the targets let go since the last look.
void release_targets() noexcept;

// The pool as the read streams' memory for results (set on every client).
std::shared_ptr<qelnativeclient_core::ReadResults> read_results();

// Interpreter lock held: a client was made (`open`), or closed or gone unclosed; at the last one's
// close the pool lets go of its objects.
void count_client(bool open) noexcept;

}  // namespace qelnativeclient
