// The Content-Type guessed from a path's extension: a 43-entry table first,
// then the system's mime.types for other extensions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orb_pav_sdk {

std::optional<std::string> recognize_content_type(std::string_view path);

// The first type the system's MIME table (/etc/mime.types) gives for an
// extension, matched as written; none when there is no table or no entry.
std::optional<std::string> system_mime_type(std::string_view extension);

}  // namespace orb_pav_sdk
