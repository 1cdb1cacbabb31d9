// The result objects of reads, kept for reuse and lent to the HTTP engine.
//
// A read hands out a `bytes` object of its length. Those of 4 KiB to 8 MiB come from a set kept
// per size (a kind, at most 8 sizes, the least recently read one giving its place to a new one),
// so that a caller reading one length over and over gets warm memory instead of fresh pages, and
// so that two writes into them need no interpreter lock: a finished read copies its bytes into a
// claimed object, and the HTTP engine receives a body straight into one (lending: the read then
// hands out the object itself, no copy at all). The rules:
//  - A kind has a free list (objects only the set holds: any thread may claim one, under the
//    set's mutex) and an out list (objects handed out, that the set holds too: lock holders
//    only). A claimed object is in neither: a read that hands it out puts it in the out list, a
//    claim that ends otherwise puts it back in the free list.
//  - An object handed out goes back to the free list once the set holds its only reference: the
//    lock holders look at a kind's latest ones at each read, at all of them when a claim found
//    none free or the list is full (64).
//  - An object is made only when none of its kind is free (and, for the engine, a batch of
//    128 MiB when a kind starts to be lent: an object holds no memory until it is filled), and
//    kept while the set's objects stay within 256 MiB (a result beyond is a plain object): the
//    memory the set holds never exceeds what the reads and the bodies lent to held at one time.
//  - Lending: once a read past an object's start repeats the length of the read before at the
//    same place modulo the length (256 KiB to 8 MiB), the engine takes free objects of that kind
//    for the bytes of any body at those places of its object (BodyBufferLender); a read of the
//    kind makes as many as the engine found none free for since, when none is free. A read at
//    another place stops the lending.
//  - Give-back: at a tick of the engine (once or twice a second), a kind that no read has asked
//    for in about two seconds stops being lent and its free objects give their pages back to the
//    system (they are faulted in afresh when used again); at the close of the last client the
//    set lets go of every object that is not claimed.
//  - Fork: a forked child starts with an empty set. Its first lock holder drops the free objects
//    it inherited and the references to those handed out, and leaves those the parent's threads
//    had claimed alone (they lie in memory of the parent's streams, which the child never uses);
//    claims wait until then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "py_support.hpp"
#include "qel_platform/bytes.hpp"

namespace qelnativeclient {

// A new bytes object of `n` bytes whose contents the caller writes at once, for a read's result
// (the lock must be held; null with an exception set): a free one of the set when there is one
// (no one else can see it, so it is as good as new; its cached hash is reset).
PyObject* new_result_bytes(std::size_t n);

// A free object of the set, claimed by a thread that may not hold the lock so that it writes the
// object's bytes without it; the set keeps its reference and hands the object to no one else
// meanwhile. Moves only; ending it without take() gives the object back.
class ClaimedBytes {
 public:
  ClaimedBytes() noexcept = default;
  ClaimedBytes(ClaimedBytes&& o) noexcept
      : object_(std::exchange(o.object_, nullptr)), kind_(o.kind_), generation_(o.generation_) {}
  ClaimedBytes& operator=(ClaimedBytes&& o) noexcept {
    if (this != &o) {
      end();
      object_ = std::exchange(o.object_, nullptr);
      kind_ = o.kind_;
      generation_ = o.generation_;
    }
    return *this;
  }
  ClaimedBytes(const ClaimedBytes&) = delete;
  ClaimedBytes& operator=(const ClaimedBytes&) = delete;
  ~ClaimedBytes() { end(); }

  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Claimed by this process (not by the parent of a forked child).
  bool of_this_process() const noexcept { return generation_ == qel_platform::fork_generation(); }
  // The object's bytes, to be written in full.
  std::uint8_t* data() const noexcept {
    return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(object_));
  }
  std::size_t size() const noexcept { return static_cast<std::size_t>(PyBytes_GET_SIZE(object_)); }
  // The filled object as a new reference (the lock must be held); the claim ends.
  PyObject* take() noexcept;

 private:
  friend struct ResultSetAccess;
  ClaimedBytes(PyObject* object, std::size_t kind, std::uint64_t generation) noexcept
      : object_(object), kind_(kind), generation_(generation) {}
  void end() noexcept;  // gives the object back untouched (any thread)

  PyObject* object_ = nullptr;  // held by the set
  std::size_t kind_ = 0;
  std::uint64_t generation_ = 0;  // the process that claimed it
};

// Any thread, the lock not needed: a free object of exactly `n` bytes; empty when there is none.
// Its contents are garbage until the claimer writes them.
ClaimedBytes claim_result_bytes(std::size_t n) noexcept;

// Sets free the latest objects handed out that their holders have dropped since (the lock must
// be held); all of those handed out when a claim found none free since, or when `all` (the event
// loop's reader of completions, before each batch it delivers).
void refresh_result_bytes(bool all = false) noexcept;

// A read of `length` bytes at `offset` (lock held): from 256 KiB on, it makes its length lent
// once it repeats it at the same place modulo the length, and makes objects for the engine when
// it found none free.
void note_large_read(std::int64_t offset, std::int64_t length) noexcept;

// The object `piece` lies in, when the piece is all of a lent object and its only holder (lock
// held): the piece is emptied and the object comes back as a new reference. Null (the piece
// unchanged) otherwise.
PyObject* take_lent_result(qel_platform::Bytes& piece) noexcept;

// Installs the set as the engine's lender (at the module's start).
void install_result_lender() noexcept;

// Counts the open clients of the process (lock held): `open` when one is made, not when one is
// closed or goes unclosed; at the close of the last one the set lets go of its objects.
void count_client(bool open) noexcept;

}  // namespace qelnativeclient
