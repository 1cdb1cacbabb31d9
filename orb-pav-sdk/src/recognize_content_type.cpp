/*
 * Picks a content type from a file name's extension. A built-in table is tried first and the
 * system's /etc/mime.types second, so a built-in entry wins over a system one. Both tables are
 * built on first use and then shared by all callers without change.
 */
#include "orb_pav_sdk/recognize_content_type.hpp"

#include <fstream>
#include <qel_platform/utf8.hpp>
#include <sstream>
#include <unordered_map>

namespace orb_pav_sdk {

namespace {

// Keys must be lower case, because the caller lowers the extension before looking it up. The views
// point at string literals, so they stay valid for the whole run.
const std::unordered_map<std::string_view, std::string_view>& table() {
  static const std::unordered_map<std::string_view, std::string_view> t = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"txt", "text/plain"},
      {"text", "text/plain"},
      {"conf", "text/plain"},
      {"def", "text/plain"},
      {"list", "text/plain"},
      {"log", "text/plain"},
      {"in", "text/plain"},
      {"ini", "text/plain"},
      {"css", "text/css"},
      {"csv", "text/csv"},
      {"xml", "application/xml"},
      {"json", "application/json"},
      {"js", "application/javascript"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"webp", "image/webp"},
      {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"mkv", "video/x-matroska"},
      {"flv", "video/x-flv"},
      {"mov", "video/quicktime"},
      {"avi", "video/x-msvideo"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/x-wav"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"apk", "application/vnd.android.package-archive"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"rtf", "application/rtf"},
  };
  return t;
}

const std::unordered_map<std::string, std::string>& system_table() {
  // The file is read once, during the thread-safe initialization of this static; later edits to it
  // go unseen until the process restarts. If it cannot be opened the table is simply empty.
  static const std::unordered_map<std::string, std::string> t = [] {
    std::unordered_map<std::string, std::string> out;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      // A line of blanks has no type to read. A line with a type but no extensions gets past this
      // and adds nothing.
      if (!(words >> type)) continue;
      while (words >> ext) out.emplace(ext, type);  // the first type named for an extension wins
    }
    return out;
  }();
  return t;
}

}  // namespace

std::optional<std::string> system_mime_type(std::string_view extension) {
  const auto& t = system_table();
  // The match is exact on case, unlike the built-in lookup.
  auto it = t.find(std::string(extension));
  if (it == t.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> recognize_content_type(std::string_view path) {
  // Cutting at the last slash keeps a dot in a folder name out of it: "v1.2/readme" has no
  // extension.
  std::string_view name =
      path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  auto dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension, so ".conf" gives nothing. With several
  // dots the last one counts: "a.tar.gz" yields "gz".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || !qel_platform::is_valid_utf8(ext)) return std::nullopt;
  std::string lower(ext);
  // Lowers ASCII letters by hand, so the result does not depend on the locale.
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (auto it = table().find(lower); it != table().end()) return std::string(it->second);
  // The extension goes on as the caller wrote it, not lowered.
  return system_mime_type(ext);
}

}  // namespace orb_pav_sdk
