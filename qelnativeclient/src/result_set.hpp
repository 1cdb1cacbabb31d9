// The result objects of reads, kept for reuse and lent to the HTTP engine.
//
// A read's `bytes` result of 4 KiB to 8 MiB comes from a set kept per size (a kind; 8 of them, a
// new size taking the place of the one read least recently), so that a caller reading one length
// over and over gets warm memory, and so that its bytes can be written without the interpreter
// lock: by a finished read copying into a claimed object, or by the HTTP engine receiving a body
// straight into one (lending: the read then hands out the object itself, without a copy; the set is
// the engine's lender from its first use). Rules:
//  - A kind has a free list (objects only the set holds; any thread claims from it under the
//    set's mutex) and an out list (objects handed out; lock holders and the give-back, under the
//    mutex too). A claimed object is in neither: handed out by a read, it goes to the out list,
//    else back to the free list.
//  - An object handed out is free again once the set holds its only reference: the lock holders
//    look at a kind's latest ones at each read, at all of them when a claim or a lend found none
//    free or the kind holds its most.
//  - An object is made only when none of its kind is free (for the engine, also a batch of
//    128 MiB as the lending starts: an object holds no memory until filled); a kind holds at most
//    1024 objects and 1 GiB (beyond, results are plain objects). So the set never holds more
//    memory than the reads and the bodies lent to held at one time.
//  - Lending: a read at the same place modulo its length (256 KiB to 8 MiB) as the read of that
//    length before, past an object's start, makes the engine take free objects of the kind for
//    the bytes of any body at those places (BodyBufferLender); the next read makes as many as the
//    engine found none free for, when none is. A read at another place stops the lending.
//    With several lengths lent, a body goes to the places of the length its request names (its
//    stream's latest read), else starts on those of the one read last and keeps to them.
//  - A read across the end of one body and the start of the next (the read stream's ranges need
//    not end where reads do) gets one object too: the end of the first body fills its first part
//    and the start of the next its second, in either order (a body that asks for the part of one
//    the other started takes it: the set keeps the last 32 such objects waiting for their other
//    part, by place, and lets go of one once its filled part is gone). The read hands the object
//    out only when its own pieces are all of it, part after part, so bodies of other streams
//    that took a part by the same place only cost a copy.
//  - Give-back: at the engine's give-back of idle memory (once or twice a second), a kind no read
//    asked for within the idle grace (qel_platform::kIdleMemoryGrace) stops being lent, and its
//    free objects and those handed out that their holders dropped since (a caller that lets go of
//    a stream's results after its close) give their pages back to the system (faulted in afresh
//    when used again); at the close of the last client the set lets go of all but its claimed
//    objects, and the process's trim runs (qel_platform::give_back_idle_memory).
//  - Fork: a forked child starts with an empty set. Its first lock holder drops the objects the
//    inherited set held but those the parent's threads had claimed (memory of the parent's
//    streams, which the child never uses); claims wait until then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "py_support.hpp"
#include "qel_platform/bytes.hpp"

namespace qelnativeclient {

// A new bytes object of `n` bytes for a read's result, whose contents the caller writes at once
// (lock held; null with an exception set): a free one of the set when there is one (no one else
// can see it, so it is as good as new; its cached hash is reset).
PyObject* new_result_bytes(std::size_t n);

// A free object of the set claimed by a thread that may not hold the lock, to write its bytes
// (`data`, `capacity`) without it: the set hands it to no one else meanwhile. Destroyed untaken,
// it goes back (any thread). The set lends such claims to the engine as body buffers.
struct ClaimedResult final : qel_platform::LentStorage {
  explicit ClaimedResult(PyObject* o) noexcept;
  ~ClaimedResult() override;
  PyObject* object;                                                  // null once taken
  const std::uint64_t generation = qel_platform::fork_generation();  // the claim's process
};
using ClaimedBytes = std::unique_ptr<ClaimedResult>;

// Any thread: a free object of exactly `n` bytes (garbage until written), or none.
ClaimedBytes claim_result_bytes(std::size_t n) noexcept;

// Any thread: the claim whose object the views are, in order (one view that is all of an object
// lent to the engine, or views of its lent parts, each all of its part, one after another from
// the object's start to its end: `Bytes::lent_whole`), while they are held; null otherwise.
ClaimedResult* lent_result(std::span<const qel_platform::Bytes> views) noexcept;

// Lock held: the object of a claim, filled, as a new reference (the claim ends): of a claim made
// here, or lent to the engine (lent_result). Null for a claim taken or one made in another
// process.
PyObject* take_claimed(ClaimedResult* claim) noexcept;

// Lock held: sets free the latest objects handed out that their holders dropped since; all of
// them when a claim or a lend found none free, or when `all` (the event loop's reader of
// completions before each batch, a stream's close).
void refresh_result_bytes(bool all = false) noexcept;

// Lock held, before a read of `length` bytes (256 KiB or more) at `offset`: may make the length
// lent, and make objects for the engine.
void note_large_read(std::int64_t offset, std::int64_t length) noexcept;

// Lock held: a client was made (`open`), or closed or gone unclosed; at the last one's close the
// set lets go of its objects.
void count_client(bool open) noexcept;

}  // namespace qelnativeclient
