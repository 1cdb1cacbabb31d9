#include "orb_qel_sdk/common_records.hpp"

namespace orb_qel_sdk::common {

namespace json = qel_platform::json;

json::Status read_json(json::Reader& r, Owner& out) {
  return r.read_record("Owner", {json::field("ID", out.id)});
}

json::Status read_json(json::Reader& r, ListedCommonPrefix& out) {
  return r.read_record("ListedCommonPrefix", {json::field("Prefix", out.prefix),
                                              json::field("LastModified", out.last_modified)});
}

json::Status read_key_value(json::Reader& r, std::string_view name, std::string& key,
                            std::string& value) {
  return r.read_record(name, {json::field("Key", key), json::field("Value", value)});
}

json::Status read_json(json::Reader& r, Tag& out) {
  return read_key_value(r, "Tag", out.key, out.value);
}

json::Status read_json(json::Reader& r, TagSet& out) {
  out.tags.clear();
  if (r.take_null()) return {};
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != json::Kind::Object) return r.skip();
  return r.read_object("a map", [&](std::string_view key, json::Reader& rr) -> json::Status {
    if (key != "Tags") return rr.skip();
    auto k = rr.peek();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k != json::Kind::Array) {
      out.tags.clear();
      return rr.skip();
    }
    out.tags.clear();
    return rr.read_array("a sequence", [&](json::Reader& er) -> json::Status {
      Tag t;
      if (auto s = read_json(er, t); !s) return s;
      out.tags.push_back(std::move(t));
      return {};
    });
  });
}

json::Status read_json(json::Reader& r, TempCopyResult& out) {
  return r.read_record("TempCopyResult", {
                                             json::field("ETag", out.etag),
                                             json::field("LastModified", out.last_modified),
                                             json::field("Code", out.code),
                                             json::field("Message", out.message),
                                             json::field("HostId", out.host_id),
                                             json::field("Resource", out.resource),
                                             json::field("EC", out.ec),
                                             json::field("Key", out.key),
                                         });
}

}  // namespace orb_qel_sdk::common
