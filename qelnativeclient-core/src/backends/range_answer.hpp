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

// The number of bytes the body of an answer that check_range_answer accepted must hold: the length
// of its Content-Range, or for a whole-object answer without one the object's `size`; none when
// no range of the checked forms was asked for or the size is unknown.
std::optional<std::int64_t> range_answer_length(std::string_view asked,
                                                std::string_view content_range, std::int64_t size);

// The client asks for no content coding, so an answer in one (`content_encoding`: its
// Content-Encoding, empty when absent) does not hold the object's bytes: an error unless every
// coding it names is "identity".
std::optional<QelError> check_content_coding(std::string_view content_encoding);

// The body of an answer that declares no length (chunked), held to the `length` bytes of its
// range: more bytes, or an end before the range is complete, are an error of the body. Where the
// range's bytes start is only known once the body has ended (junk in front of them shows as an
// overrun at the end), so the body is taken in whole, at most `length` bytes (the range the
// client asked for), before its first piece is handed on.
ByteChunkStreamPtr range_bounded_body(ByteChunkStreamPtr body, std::int64_t length);

// A ranged GET (`asked` not empty) is answered 206, or 200 for the whole object; any other status
// (a 204 without a body, say) is the service error "unexpected status code: N" with the answer's
// facts, as the SDKs word an answer they do not take.
std::optional<QelError> check_range_status(std::string_view asked, const ResponseInfo& info);

// A GET sent with the condition If-Match `if_match` (empty: none) must answer that version of the
// object: an answer whose ETag is another one (quotes aside) comes from a server or cache that
// ignored the condition, and fails as the condition does, as a service error of status 412 with
// the answer's facts. An answer without an ETag is not judged here.
std::optional<QelError> check_if_match_answer(std::string_view if_match, std::string_view etag,
                                              const ResponseInfo& info);

// A GET's answer as a back end hands it on (result, response facts and body) once it is the range
// asked for, of the version asked for: its status judged by check_range_status, its ETag by
// check_if_match_answer against `if_match`, its Content-Range and size by check_range_answer, in
// no content coding, and with a body of the range's length (its Content-Length; a body of
// undeclared length goes through range_bounded_body); else that error, and the answer is dropped
// with its response.
QelResult<GetObjectOutput> range_checked(std::string_view asked, GetObjectOutput answer,
                                         std::string_view if_match = {});

}  // namespace qelnativeclient_core
