// The result objects of reads, kept for reuse and lent to the HTTP engine.
//
// A read's `bytes` result of 4 KiB to 8 MiB comes from a set kept per size (a kind; 8 of them, a
// new size taking the place of the one read least recently), so that a caller reading one length
// over and over gets warm memory, and so that its bytes can be written without the interpreter
// lock: by a finished read copying into a claimed object, or by the HTTP engine receiving a body
// straight into one (lending: the read then hands out the object itself, without a copy). Rules:
//  - A kind has a free list (objects only the set holds; any thread claims from it under the
//    set's mutex) and an out list (objects handed out; lock holders only). A claimed object is in
//    neither: handed out by a read, it goes to the out list, else back to the free list.
//  - An object handed out is free again once the set holds its only reference: the lock holders
//    look at a kind's latest ones at each read, at all of them when a claim or a lend found none
//    free.
//  - An object is made only when none of its kind is free (for the engine, also a batch of
//    128 MiB as the lending starts: an object holds no memory until filled); a kind holds at most
//    1024 objects and 1 GiB (beyond, results are plain objects). So the set never holds more
//    memory than the reads and the bodies lent to held at one time.
//  - Lending: a read at the same place modulo its length (256 KiB to 8 MiB) as the read of that
//    length before, past an object's start, makes the engine take free objects of the kind for
//    the bytes of any body at those places (BodyBufferLender); the next read makes as many as the
//    engine found none free for, when none is. A read at another place stops the lending.
//  - Give-back: at a tick of the engine (once or twice a second), a kind no read asked for in
//    about two seconds stops being lent and its free objects give their pages back to the system
//    (faulted in afresh when used again); at the close of the last client the set lets go of all
//    but its claimed objects.
//  - Fork: a forked child starts with an empty set. Its first lock holder drops the objects the
//    inherited set held but those the parent's threads had claimed (memory of the parent's
//    streams, which the child never uses); claims wait until then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "py_support.hpp"
#include "qel_platform/bytes.hpp"

namespace qelnativeclient {

// A new bytes object of `n` bytes for a read's result, whose contents the caller writes at once
// (lock held; null with an exception set): a free one of the set when there is one (no one else
// can see it, so it is as good as new; its cached hash is reset).
PyObject* new_result_bytes(std::size_t n);

// A free object of the set claimed by a thread that may not hold the lock, to write its bytes
// without it: the set hands it to no one else meanwhile. Ending it without take() gives it back.
class ClaimedBytes {
 public:
  ClaimedBytes() = default;
  ClaimedBytes(PyObject* object, std::size_t kind) noexcept  // the set's (result_set.cpp)
      : object_(object), kind_(kind), generation_(qel_platform::fork_generation()) {}
  ClaimedBytes(ClaimedBytes&& o) noexcept { *this = std::move(o); }
  ClaimedBytes& operator=(ClaimedBytes&& o) noexcept {
    if (this == &o) return *this;
    end();
    object_ = std::exchange(o.object_, nullptr);
    kind_ = o.kind_;
    generation_ = o.generation_;
    return *this;
  }
  ~ClaimedBytes() { end(); }

  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Claimed in this process (not in the parent of a forked child).
  bool of_this_process() const noexcept { return generation_ == qel_platform::fork_generation(); }
  std::uint8_t* data() const noexcept {
    return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(object_));
  }
  std::size_t size() const noexcept { return static_cast<std::size_t>(PyBytes_GET_SIZE(object_)); }
  // The filled object as a new reference (lock held); the claim ends.
  PyObject* take() noexcept;

 private:
  void end() noexcept;  // gives the object back untouched (any thread)
  PyObject* object_ = nullptr;
  std::size_t kind_ = 0;
  std::uint64_t generation_ = 0;
};

// Any thread: a free object of exactly `n` bytes (garbage until written), or none.
ClaimedBytes claim_result_bytes(std::size_t n) noexcept;

// Lock held: sets free the latest objects handed out that their holders dropped since; all of
// them when a claim or a lend found none free, or when `all` (the event loop's reader of
// completions before each batch, a stream's close).
void refresh_result_bytes(bool all = false) noexcept;

// Lock held, before a read of `length` bytes at `offset`: may make the length lent, and make
// objects for the engine.
void note_large_read(std::int64_t offset, std::int64_t length) noexcept;

// Lock held: the object `piece` lies in when the piece is all of a lent object and its only
// holder (the piece is emptied; a new reference), else null (the piece unchanged).
PyObject* take_lent_result(qel_platform::Bytes& piece) noexcept;

// Installs the set as the engine's lender (at the module's start).
void install_result_lender() noexcept;

// Lock held: a client was made (`open`), or closed or gone unclosed; at the last one's close the
// set lets go of its objects.
void count_client(bool open) noexcept;

}  // namespace qelnativeclient
