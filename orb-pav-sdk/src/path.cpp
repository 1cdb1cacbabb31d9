/*
 * Builds the request paths under "/v1/instances" by chaining segments onto one growing string. A
 * chained step cannot return a failure, so the builder remembers the first error, goes on
 * appending, and hands that error back from build().
 */
#include "orb_pav_sdk/path.hpp"

#include "orb_pav_sdk/auth.hpp"

namespace orb_pav_sdk {

PathBuilder::PathBuilder(std::string_view instance_id) : out_("/v1/instances") { id(instance_id); }

PathBuilder& PathBuilder::word(std::string_view literal) {
  out_ += "/";
  out_ += literal;
  return *this;
}

PathBuilder& PathBuilder::id(std::string_view id) {
  // The first error is kept, so a later bad segment does not replace the message.
  if (!error_ && (id == "." || id == ".."))
    error_ =
        Error::client(fmt::format("invalid path segment \"{}\": dot segments are not allowed", id));
  out_ += "/";
  out_ += auth::uri_encode(id, true);
  return *this;
}

PathBuilder& PathBuilder::path(std::string_view p) {
  // Each piece between slashes is tested, then the path is appended whole: "a/../b" is refused at
  // its second piece, while "a..b" and "a//b" pass.
  std::string_view rest = p;
  for (;;) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (!error_ && (seg == "." || seg == ".."))
      error_ = Error::client(fmt::format("invalid path \"{}\": dot segments are not allowed", p));
    // Leaving after the test, not before it, means the last piece is checked too.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  out_ += "/";
  out_ += auth::uri_encode(p, false);
  return *this;
}

PathBuilder& PathBuilder::suffix(std::string_view s) {
  // No slash and no encoding here, so ":abortMultipart" keeps its colon and sticks to the file
  // name.
  out_ += s;
  return *this;
}

// Moves the text or error out, so a builder is spent afterwards; callers need std::move because
// chained steps return an lvalue reference.
std::expected<std::string, Error> PathBuilder::build() && {
  if (error_) return std::unexpected(std::move(*error_));
  return std::move(out_);
}

std::expected<std::string, Error> file_path_text(std::string_view instance_id,
                                                 std::string_view space_id,
                                                 std::string_view file_path,
                                                 std::string_view suffix) {
  return std::move(PathBuilder(instance_id)
                       .word("spaces")
                       .id(space_id)
                       .word("files")
                       .path(file_path)
                       .suffix(suffix))
      .build();
}

std::expected<std::string, Error> folder_path_text(std::string_view instance_id,
                                                   std::string_view space_id,
                                                   std::string_view folder_path) {
  return std::move(
             PathBuilder(instance_id).word("spaces").id(space_id).word("folders").path(folder_path))
      .build();
}

}  // namespace orb_pav_sdk
