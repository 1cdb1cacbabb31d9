// What the module does when the interpreter exits, and the write streams it must see to then.
//
// The exit hook (an atexit function, registered by the first client, asyncio bridge or write
// stream of the process) runs before the interpreter finalizes:
// 1. the asyncio bridge's runtime is shut down (its awaitables are cancelled);
// 2. every write stream of this process that is still open gives its upload up as a dropped
//    stream does (reason "dropped by user"; the open multipart upload is aborted): unclosed data
//    is never completed at exit. All streams are given up at once and waited for 2 s in all;
//    when the service has not answered by then, the hook stops waiting and logs one warning line;
// 3. every runtime, connection driver and lookup thread of the process is stopped, so that no
//    thread of ours takes the interpreter lock while the interpreter finalizes.
// With nothing open the hook only stops the threads.
#pragma once

#include <memory>

#include "py_support.hpp"
#include "qel_platform/runtime.hpp"
#include "qelnativeclient_core/stream_api.hpp"

namespace qelnativeclient {

// Registers the exit hook once per process (the lock must be held); false with an exception set
// when the interpreter refuses it.
bool register_exit_hook();

// Remembers a write stream until it is gone, so that the exit hook can give it up; `runtime` is
// the client runtime its work runs on. The lock must be held.
void track_write_stream(const std::shared_ptr<qelnativeclient_core::WriteStreamApi>& stream,
                        const std::shared_ptr<qel_platform::Runtime>& runtime);

// Gives a stream's upload up with `reason` in the background (after an interrupted blocking
// call); returns at once.
void give_up_in_background(const std::shared_ptr<qelnativeclient_core::WriteStreamApi>& stream,
                           const std::shared_ptr<qel_platform::Runtime>& runtime,
                           const char* reason);

}  // namespace qelnativeclient
