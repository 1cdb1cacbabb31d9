#include "orb_qel_sdk/content_type.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace orb_qel_sdk;

namespace {

std::optional<std::string> guessed(std::string_view op, std::string_view key, bool enabled = true,
                                   http::HeaderMap header = {}) {
  auto r = internal::new_request<int>(op, "bkt", key);
  r.header = std::move(header);
  internal::auto_recognize_content_type(r, enabled);
  auto it = r.header.find("Content-Type");
  if (it == r.header.end()) return std::nullopt;
  return it->second;
}

}  // namespace

TEST(ContentTypeTest, RecognisedByLastExtension) {
  struct Case {
    std::string_view op, key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"PutObject", "images/cat.JPG", "image/jpeg"},
      {"PutObject", "data/archive.tar.gz", "application/gzip"},
      {"PutObject", "README", std::nullopt},
      {"PutObject", "dir.old/file", std::nullopt},
      {"PutObject", "file.", std::nullopt},
      {"PutObject", ".bashrc", std::nullopt},
      {"PutObject", ".json", "application/json"},
      {"PutObject", "clip.webp", std::nullopt},
      {"PutObject", "notes.md", std::nullopt},
      {"PutObject", "a.php", std::nullopt},
      {"PutObject",
       "key.\xE2\x84\xAA"
       "EY",
       "application/pgp-keys"},  // Kelvin sign lower-cases to k
      {"PutObject", "x.\xC3\xA9", std::nullopt},
      {"PutObjectFromBuffer", "s.TS", "video/MP2T"},
      {"PutObjectFromFile", "p.m3u8", "application/x-mpegURL"},
      {"AppendObjectFromBuffer", "log.txt", "text/plain"},
      {"AppendObjectFromFile", "m.c++", "text/x-c++src"},
      {"CreateMultipartUpload", "video.mp4", "video/mp4"},
      {"PutSymlink", "doc.docx",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"GetObject", "a.jpg", std::nullopt},
      {"CopyObject", "a.jpg", std::nullopt},
      {"UploadPart", "a.jpg", std::nullopt},
      {"ModifyObjectFromBuffer", "a.jpg", std::nullopt},
      {"PutObject", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(guessed(c.op, c.key), c.want) << c.op << " " << c.key;
}

TEST(ContentTypeTest, SetTypeWinsAndSwitchOff) {
  EXPECT_EQ(guessed("PutObject", "a.jpg", true, {{"Content-Type", "text/x-custom"}}),
            "text/x-custom");
  EXPECT_EQ(guessed("PutObject", "a.jpg", false), std::nullopt);
  // Only the exact name stops recognition.
  http::HeaderMap other{{"content-type", "x/y"}};
  EXPECT_EQ(guessed("PutObject", "a.jpg", true, other), "image/jpeg");
}

TEST(ContentTypeTest, TableShape) {
  const auto& t = constant::mime_types();
  EXPECT_EQ(t.size(), 528u);
  for (const auto& [ext, type] : t) {
    EXPECT_FALSE(ext.empty());
    EXPECT_FALSE(type.empty());
    EXPECT_NE(type.front(), '#') << ext;
    for (char c : ext) EXPECT_FALSE(c >= 'A' && c <= 'Z') << ext;
  }
  const std::pair<std::string_view, std::string_view> fixed[] = {
      {"jpe", "image/jpeg"},
      {"m4a", "audio/mpeg"},
      {"ttf", "application/font-sfnt"},
      {"key", "application/pgp-keys"},
      {"rar", "application/rar"},
      {"bmp", "image/x-ms-bmp"},
      {"tgz", "application/x-gtar-compressed"},
      {"xsd", "application/xml"},
      {"pot", "text/plain"},
      {"psd", "image/x-photoshop"},
      {"b", "chemical/x-molconn-Z"},
      {"mpv", "video/x-matroska"},
  };
  for (const auto& [ext, type] : fixed) EXPECT_EQ(t.at(ext), type) << ext;
  for (std::string_view none : {"webp", "yaml", "md", "log", "aac", "bz2", "deb"})
    EXPECT_FALSE(t.contains(none));
}
