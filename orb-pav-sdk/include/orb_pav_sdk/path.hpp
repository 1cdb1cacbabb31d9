// Request paths of the file-service operations. Every placeholder is
// percent-encoded ("/" kept in file and folder paths, encoded in ids) so that
// a name can only ever address itself; operation suffixes (":rename") are
// added as they are. A "." or ".." segment is refused.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "orb_pav_sdk/error.hpp"

namespace orb_pav_sdk {

class PathBuilder {
 public:
  // "/v1/instances/{instance}".
  explicit PathBuilder(std::string_view instance_id);
  // Appends "/{literal}" (a fixed word such as "spaces" or "files").
  PathBuilder& word(std::string_view literal);
  // Appends "/{id}" with "/" encoded.
  PathBuilder& id(std::string_view id);
  // Appends "/{path}" with "/" kept; "." and ".." segments are refused.
  PathBuilder& path(std::string_view path);
  // Appends a suffix as it is (":rename").
  PathBuilder& suffix(std::string_view s);
  std::expected<std::string, Error> build() &&;

 private:
  std::string out_;
  std::optional<Error> error_;
};

// "/v1/instances/{i}/spaces/{s}/files/{p}{suffix}".
std::expected<std::string, Error> file_path_text(std::string_view instance_id,
                                                 std::string_view space_id,
                                                 std::string_view file_path,
                                                 std::string_view suffix = {});
// "/v1/instances/{i}/spaces/{s}/folders/{p}".
std::expected<std::string, Error> folder_path_text(std::string_view instance_id,
                                                   std::string_view space_id,
                                                   std::string_view folder_path);

}  // namespace orb_pav_sdk
