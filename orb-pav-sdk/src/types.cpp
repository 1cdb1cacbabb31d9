/*
 * Translates between the SDK's records and the service's wire format. Answers come in through
 * read_json overloads, which bind JSON keys to members and call one another for nested records;
 * requests go out through to_json for bodies and to_query_pairs for query strings. Failures are
 * returned as values, and the first one stops the read. The JSON keys and query names are the
 * contract with the service, so renaming a member is harmless but changing a quoted name is not.
 */
#include "orb_pav_sdk/types.hpp"

#include <fmt/format.h>

#include <charconv>

namespace orb_pav_sdk {

// Returns a copy of the value. An absent header gives nullopt, which a caller can tell from a
// header that is present but empty.
std::optional<std::string> ResponseInfo::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// Reads a value of unknown shape by peeking at its kind and then consuming it with the matching
// call. Arrays and objects recurse, so call depth follows the nesting of the input. The result is
// assigned to out after its part has been read, so a failed read leaves out as it was.
json::Status read_json(json::Reader& r, JsonValue& out) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  switch (*kind) {
    case json::Kind::Null:
      r.take_null();
      out.v = nullptr;
      return {};
    case json::Kind::Bool: {
      bool b = false;
      if (auto s = r.read(b); !s) return s;
      out.v = b;
      return {};
    }
    case json::Kind::Integer: {
      // The digits are taken as text so that whole numbers keep all 64 bits; a double is exact
      // just up to 2^53.
      std::string raw;
      if (auto s = r.read_raw(raw); !s) return s;
      // The sign picks the stored type: "-5" becomes an int64_t and "5" a uint64_t. Code that
      // inspects out.v must expect the unsigned type even for small positive numbers.
      if (!raw.empty() && raw[0] == '-') {
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
        if (ec == std::errc()) {
          out.v = v;
          return {};
        }
      } else {
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
        // Fails when the number does not fit: 18446744073709551615 is accepted, one more is out of
        // range and drops to the double below.
        if (ec == std::errc()) {
          out.v = v;
          return {};
        }
      }
      // Integers beyond 64 bits are kept as the nearest double, losing low digits, rather than
      // failing the whole answer.
      out.v = std::strtod(raw.c_str(), nullptr);
      return {};
    }
    case json::Kind::Float: {
      double d = 0;
      if (auto s = r.read(d); !s) return s;
      out.v = d;
      return {};
    }
    case json::Kind::String: {
      std::string s;
      if (auto st = r.read(s); !st) return st;
      out.v = std::move(s);
      return {};
    }
    case json::Kind::Array: {
      JsonValue::Array a;
      auto s = r.read_array("a sequence", [&](json::Reader& rr) -> json::Status {
        // The element is appended first and filled in place, which saves a move. If its read
        // fails, the half-filled array is a local and is thrown away.
        a.emplace_back();
        return read_json(rr, a.back());
      });
      if (!s) return s;
      out.v = std::move(a);
      return {};
    }
    case json::Kind::Object: {
      JsonValue::Object o;
      auto s = r.read_object("a map", [&](std::string_view key, json::Reader& rr) -> json::Status {
        JsonValue v;
        if (auto st = read_json(rr, v); !st) return st;
        // Members are appended in document order and repeated keys are all kept: {"a":1,"a":2}
        // gives two entries.
        o.emplace_back(std::string(key), std::move(v));
        return {};
      });
      if (!s) return s;
      out.v = std::move(o);
      return {};
    }
  }
  return {};
}

using json::field;

namespace {

// A size read from an answer is a number of bytes: a negative one is as
// malformed as a size that is no integer.
json::Status size_of_record(json::Reader& r, json::Status read, std::int64_t size) {
  if (!read || size >= 0) return read;
  return std::unexpected(
      r.error_here(fmt::format("invalid value: integer `{}`, expected a non-negative size", size)));
}

}  // namespace

// The tag's key is "Etag" here, in FileInfo and in the multipart completion answer, but "ETag" in
// the two part answers. The spellings belong to the service and must not be unified.
json::Status read_json(json::Reader& r, PutFileOutput& o) {
  auto read = r.read_record("PutFileOutput", {
                                                 field("InstanceID", o.instance_id),
                                                 field("SpaceID", o.space_id),
                                                 field("FilePath", o.file_path).required(),
                                                 field("Size", o.size),
                                                 field("Etag", o.etag),
                                                 field("Meta", o.meta).null_default(),
                                                 field("HashCrc64Ecma", o.hash_crc64_ecma),
                                                 field("CreatedAt", o.created_at),
                                                 field("UpdatedAt", o.updated_at),
                                                 field("VersionId", o.version_id),
                                             });
  return size_of_record(r, std::move(read), o.size);
}

// The part number and tag are marked required because completing the upload has to send both back
// for each part.
json::Status read_json(json::Reader& r, UploadPartOutput& o) {
  return r.read_record("UploadPartOutput", {
                                               field("InstanceID", o.instance_id),
                                               field("SpaceID", o.space_id),
                                               field("FilePath", o.file_path).required(),
                                               field("PartNumber", o.part_number).required(),
                                               field("ETag", o.etag).required(),
                                               field("HashCrc64Ecma", o.hash_crc64_ecma),
                                           });
}

// UploadId is required: part copy, completion and abort all name the upload by it, so an answer
// without it would be of no use.
json::Status read_json(json::Reader& r, InitiateMultipartUploadOutput& o) {
  return r.read_record("InitiateMultipartUploadOutput",
                       {
                           field("InstanceID", o.instance_id),
                           field("SpaceID", o.space_id),
                           field("FilePath", o.file_path).required(),
                           field("UploadId", o.upload_id).required(),
                       });
}

// Unlike the answers for single parts, this one describes the whole file, so it has a size and
// goes through the same negative-size check as PutFileOutput.
json::Status read_json(json::Reader& r, CompleteMultipartUploadOutput& o) {
  auto read =
      r.read_record("CompleteMultipartUploadOutput", {
                                                         field("InstanceID", o.instance_id),
                                                         field("SpaceID", o.space_id),
                                                         field("FilePath", o.file_path).required(),
                                                         field("Size", o.size),
                                                         field("Etag", o.etag),
                                                         field("Meta", o.meta).null_default(),
                                                         field("HashCrc64Ecma", o.hash_crc64_ecma),
                                                         field("CreatedAt", o.created_at),
                                                         field("UpdatedAt", o.updated_at),
                                                     });
  return size_of_record(r, std::move(read), o.size);
}

// No field is marked required here, in contrast to the other multipart answers.
json::Status read_json(json::Reader& r, AbortMultipartUploadOutput& o) {
  return r.read_record("AbortMultipartUploadOutput", {
                                                         field("InstanceID", o.instance_id),
                                                         field("SpaceID", o.space_id),
                                                         field("FilePath", o.file_path),
                                                     });
}

// ETag is not marked required, unlike in UploadPartOutput, so a caller should check it before
// using it in a completion request.
json::Status read_json(json::Reader& r, UploadPartCopyOutput& o) {
  return r.read_record("UploadPartCopyOutput",
                       {
                           field("InstanceID", o.instance_id),
                           field("SpaceID", o.space_id),
                           field("FilePath", o.file_path).required(),
                           field("PartNumber", o.part_number).required(),
                           field("ETag", o.etag),
                           field("UpdatedAt", o.updated_at),
                           field("CopySourceVersionID", o.copy_source_version_id),
                       });
}

json::Status read_json(json::Reader& r, FileInfo& o) {
  auto read = r.read_record("FileInfo", {
                                            field("InstanceID", o.instance_id),
                                            field("SpaceID", o.space_id),
                                            field("FilePath", o.file_path).required(),
                                            field("FileType", o.file_type),
                                            field("Size", o.size),
                                            field("Etag", o.etag),
                                            field("HashCrc64Ecma", o.hash_crc64_ecma),
                                            field("StorageClass", o.storage_class),
                                            field("Meta", o.meta).null_default(),
                                            field("CreatedAt", o.created_at),
                                            field("UpdatedAt", o.updated_at),
                                        });
  // The size check runs last, so a missing FilePath is reported ahead of a negative size.
  return size_of_record(r, std::move(read), o.size);
}

json::Status read_json(json::Reader& r, FolderInfo& o) {
  return r.read_record("FolderInfo", {field("Folder", o.folder), field("UpdatedAt", o.updated_at)});
}

// Folders and Files are separate lists in the answer.
json::Status read_json(json::Reader& r, ListFilesOutput& o) {
  return r.read_record("ListFilesOutput", {
                                              field("Prefix", o.prefix),
                                              field("Marker", o.marker),
                                              field("MaxKeys", o.max_keys),
                                              field("NextMarker", o.next_marker),
                                              field("Delimiter", o.delimiter),
                                              field("IsTruncated", o.is_truncated),
                                              field("Folders", o.folders),
                                              field("Files", o.files),
                                          });
}

json::Status read_json(json::Reader& r, DeleteFolderOutput& o) {
  return r.read_record("DeleteFolderOutput",
                       {field("InstanceID", o.instance_id), field("SpaceID", o.space_id),
                        field("FolderPath", o.folder_path)});
}

json::Status read_json(json::Reader& r, RenameFileOutput& o) {
  return r.read_record("RenameFileOutput",
                       {field("InstanceID", o.instance_id), field("SpaceID", o.space_id),
                        field("FilePath", o.file_path), field("UpdatedAt", o.updated_at)});
}

json::Status read_json(json::Reader& r, RenameFolderOutput& o) {
  return r.read_record("RenameFolderOutput",
                       {field("InstanceID", o.instance_id), field("SpaceID", o.space_id),
                        field("FolderPath", o.folder_path), field("UpdatedAt", o.updated_at)});
}

// The wire key "Status" fills copy_status; the other members follow their keys.
json::Status read_json(json::Reader& r, CopyFileOutput& o) {
  return r.read_record("CopyFileOutput", {
                                             field("CopyToInstanceId", o.copy_to_instance_id),
                                             field("CopyToSpaceId", o.copy_to_space_id),
                                             field("CopyToFilePath", o.copy_to_file_path),
                                             field("Status", o.copy_status),
                                             field("CopyAt", o.copy_at),
                                         });
}

// FilePath is marked required here, while the rename answers leave their path optional.
json::Status read_json(json::Reader& r, SetMetaOutput& o) {
  return r.read_record(
      "SetMetaOutput",
      {field("InstanceID", o.instance_id), field("SpaceID", o.space_id),
       field("FilePath", o.file_path).required(), field("UpdatedAt", o.updated_at)});
}

json::Status read_json(json::Reader& r, MetadataConfiguration& o) {
  return r.read_record("MetadataConfiguration",
                       {field("KeyWordsMetadataKeys", o.key_words_metadata_keys)});
}
json::Status read_json(json::Reader& r, SpaceIndex& o) {
  return r.read_record("SpaceIndex", {field("IndexEnabled", o.index_enabled),
                                      field("MetadataConfiguration", o.metadata_configuration)});
}
json::Status read_json(json::Reader& r, SpaceQuota& o) {
  return r.read_record("SpaceQuota",
                       {field("Quota", o.quota), field("StorageSizeQuota", o.storage_size_quota),
                        field("QuotaBypass", o.quota_bypass)});
}
json::Status read_json(json::Reader& r, SourceSpace& o) {
  return r.read_record("SourceSpace", {field("SpaceID", o.space_id), field("Name", o.name),
                                       field("Description", o.description)});
}
json::Status read_json(json::Reader& r, RecycleBinInfo& o) {
  return r.read_record("RecycleBinInfo",
                       {field("Enabled", o.enabled), field("TrashPrefix", o.trash_prefix)});
}
json::Status read_json(json::Reader& r, SpaceUsageInfo& o) {
  return r.read_record("SpaceUsageInfo", {field("StorageSizeUsed", o.storage_size_used)});
}
json::Status read_json(json::Reader& r, SpaceSearchInfo& o) {
  // Cleared first so that reading into a used object does not mix old entries with new ones.
  o.fields.clear();
  return r.read_object("struct SpaceSearchInfo",
                       [&](std::string_view key, json::Reader& rr) -> json::Status {
                         JsonValue v;
                         if (auto s = read_json(rr, v); !s) return s;
                         // Any key is accepted and kept as a generic value. A repeated key
                         // overwrites the earlier one, so {"a":1,"a":2} leaves 2, whereas a
                         // JsonValue object keeps both. Entries stored before a failure stay in
                         // o.fields.
                         o.fields.insert_or_assign(std::string(key), std::move(v));
                         return {};
                       });
}
// The nested members are themselves records, so an error in one of them fails the whole space.
// SpaceIndex has the alias "Index", which lets either key fill space_index.
json::Status read_json(json::Reader& r, SpaceInfo& o) {
  return r.read_record("SpaceInfo", {
                                        field("InstanceID", o.instance_id),
                                        field("SpaceID", o.space_id),
                                        field("Name", o.name),
                                        field("DisplayName", o.display_name),
                                        field("Description", o.description),
                                        field("OwnerType", o.owner_type),
                                        field("OwnerId", o.owner_id),
                                        field("Meta", o.meta).null_default(),
                                        field("SpaceIndex", o.space_index).alias("Index"),
                                        field("Quota", o.quota),
                                        field("SourceSpace", o.source_space),
                                        field("RecycleBin", o.recycle_bin),
                                        field("Usage", o.usage),
                                        field("Search", o.search),
                                        field("CreatedAt", o.created_at),
                                        field("UpdatedAt", o.updated_at),
                                    });
}
json::Status read_json(json::Reader& r, ListSpacesOutput& o) {
  return r.read_record("ListSpacesOutput",
                       {field("Spaces", o.spaces), field("NextMarker", o.next_marker),
                        field("IsTruncated", o.is_truncated)});
}
// The space sits one level down, under "Space". The key is required, so an answer without it is an
// error rather than a blank space.
json::Status read_json(json::Reader& r, GetSpaceOutput& o) {
  return r.read_record("GetSpaceOutput", {field("Space", o.space).required()});
}

// Pairs are added in a fixed order and unset fields add nothing. A field set to an empty string
// still adds a pair, so "unset" and "empty" look different to the service.
QueryPairs ListFilesInput::to_query_pairs() const {
  QueryPairs q;
  if (prefix) q.emplace_back("prefix", *prefix);
  if (delimiter) q.emplace_back("delimiter", *delimiter);
  if (limit) q.emplace_back("limit", std::to_string(*limit));
  if (marker) q.emplace_back("marker", *marker);
  return q;
}

// Returns an empty list when no field is set, which list_spaces relies on to leave out the query.
// The instance id is missing here because it is part of the path.
QueryPairs ListSpacesInput::to_query_pairs() const {
  QueryPairs q;
  if (limit) q.emplace_back("limit", std::to_string(*limit));
  if (marker) q.emplace_back("marker", *marker);
  if (owner_type) q.emplace_back("ownerType", *owner_type);
  if (owner_id) q.emplace_back("ownerId", *owner_id);
  return q;
}

namespace {
// Writes the map as a JSON object value. Inside an object the caller must write the key first, as
// both users do with "Meta".
void write_map(json::Writer& w, const StringMap& m) {
  w.begin_object();
  for (const auto& [k, v] : m) w.member(k, v);
  w.end_object();
}
}  // namespace

// Instance, space and file path are left out because they are in the URL. With neither optional
// set the body is still a valid empty object, "{}".
std::expected<std::string, json::Error> to_json(const InitiateMultipartUploadInput& in) {
  json::Writer w;
  w.begin_object();
  if (in.content_type) w.member("ContentType", *in.content_type);
  // An unset map writes no key, while a set but empty one writes "Meta":{}.
  if (in.meta) {
    w.key("Meta");
    write_map(w, *in.meta);
  }
  w.end_object();
  // finish() is called on an rvalue, so the writer is used up here. It may return an error, which
  // body_of turns into the SDK's own error type.
  return std::move(w).finish();
}

// Upload "u" with part 1 tagged "e" gives {"UploadId":"u","Parts":[{"PartNumber":1,"ETag":"e"}]}.
// Parts are written in the caller's order, with no sorting, and an empty list gives "Parts":[].
std::expected<std::string, json::Error> to_json(const CompleteMultipartUploadInput& in) {
  json::Writer w;
  w.begin_object().member("UploadId", in.upload_id).key("Parts").begin_array();
  for (const auto& p : in.parts)
    w.begin_object().member("PartNumber", p.part_number).member("ETag", p.etag).end_object();
  w.end_array().end_object();
  return std::move(w).finish();
}

// The upload id, part number and match condition are not in this body, because upload_part_copy
// sends them as query and header.
std::expected<std::string, json::Error> to_json(const UploadPartCopyInput& in) {
  json::Writer w;
  w.begin_object().member("FromPath", in.from_path);
  // Each range field is written on its own if set, so a caller who fills both the start/end pair
  // and Range sends all of them.
  if (in.range_start) w.member("RangeStart", *in.range_start);
  if (in.range_end) w.member("RangeEnd", *in.range_end);
  if (in.range) w.member("Range", *in.range);
  w.end_object();
  return std::move(w).finish();
}

// ForbidOverwrite is written even when false, so the request states the choice instead of leaving
// it to a default of the service.
std::expected<std::string, json::Error> to_json(const RenameFileInput& in) {
  json::Writer w;
  w.begin_object()
      .member("NewFilePath", in.new_file_path)
      .member("ForbidOverwrite", in.forbid_overwrite)
      .end_object();
  return std::move(w).finish();
}

// Has the same shape as the file rename, but its key is NewFolderPath, so the two bodies are not
// interchangeable.
std::expected<std::string, json::Error> to_json(const RenameFolderInput& in) {
  json::Writer w;
  w.begin_object()
      .member("NewFolderPath", in.new_folder_path)
      .member("ForbidOverwrite", in.forbid_overwrite)
      .end_object();
  return std::move(w).finish();
}

// Describes just the destination; the source is not part of the body. AutoRename is sent whether
// true or false.
std::expected<std::string, json::Error> to_json(const CopyFileInput& in) {
  json::Writer w;
  w.begin_object()
      .member("CopyToSpaceId", in.copy_to_space_id)
      .member("CopyToPath", in.copy_to_path)
      .member("AutoRename", in.auto_rename)
      .end_object();
  return std::move(w).finish();
}

// Each of the three fields is left out when unset, so a call can send a new content type without
// mentioning Meta or ModifyTime.
std::expected<std::string, json::Error> to_json(const SetMetaInput& in) {
  json::Writer w;
  w.begin_object();
  if (in.content_type) w.member("ContentType", *in.content_type);
  if (in.meta) {
    w.key("Meta");
    write_map(w, *in.meta);
  }
  if (in.modify_time) w.member("ModifyTime", *in.modify_time);
  w.end_object();
  return std::move(w).finish();
}

}  // namespace orb_pav_sdk
