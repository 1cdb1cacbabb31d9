// What every back end checks in the answer of a ranged GET before handing out its bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "qelnativeclient_core/error.hpp"
#include "qelnativeclient_core/uni_client.hpp"

namespace qelnativeclient_core {

// The answer to a GET that asked for `asked` ("bytes=first-last", "bytes=first-" or
// "bytes=-suffix"; empty: no range) must be that range: status 206 (or any success carrying a
// Content-Range) whose Content-Range starts at the asked start and holds the asked length (cut
// at the object's end), or a success without Content-Range only when the asked range is the whole
// object (`size`: the answer's size, -1 when unknown). Anything else is an error, so a server
// that ignores Range never passes the object's first bytes off as the range. A range text of
// another form is the service's to refuse and is not checked here.
std::optional<QelError> check_range_answer(std::string_view asked, std::int64_t status,
                                           std::string_view content_range, std::int64_t size);

// A GET's answer as a back end hands it on (result, response facts and body) once it is the range
// asked for, judged by check_range_answer from its status, Content-Range and size; else that
// error, and the answer is dropped with its response.
QelResult<GetObjectOutput> range_checked(std::string_view asked, GetObjectOutput answer);

}  // namespace qelnativeclient_core
