// File and folder operations that move no data.
#include "ops_support.hpp"
#include "orb_pav_sdk/path.hpp"

namespace orb_pav_sdk {

using detail::body_of;
using detail::header_value_ok;

// ---------------------------------------------------------------- files and folders

Result<ListFilesOutput> Client::list_files(ListFilesInput in) const {
  auto path =
      std::move(PathBuilder(in.instance_id).word("spaces").id(in.space_id).word("files")).build();
  if (!path) co_return std::unexpected(std::move(path.error()));
  QueryPairs q = in.to_query_pairs();
  std::optional<QueryPairs> query;
  if (!q.empty()) query = std::move(q);
  co_return co_await do_request_json<ListFilesOutput>(HttpMethod::Get, std::move(*path),
                                                      std::move(query), std::nullopt);
}

Result<ResponseInfo> Client::delete_file(DeleteFileInput in) const {
  HeaderMap headers;
  if (in.if_match) {
    if (auto ok = header_value_ok(*in.if_match, "if-match"); !ok)
      co_return std::unexpected(std::move(ok.error()));
    headers.set("if-match", *in.if_match);
  }
  auto path = file_path_text(in.instance_id, in.space_id, in.file_path);
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return co_await do_request_no_content(HttpMethod::Delete, std::move(*path), std::nullopt,
                                           std::move(headers));
}

Result<DeleteFolderOutput> Client::delete_folder(std::string instance_id, std::string space_id,
                                                 std::string folder_path) const {
  auto path = folder_path_text(instance_id, space_id, folder_path);
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return co_await do_request_json<DeleteFolderOutput>(HttpMethod::Delete, std::move(*path),
                                                         std::nullopt, std::nullopt);
}

Result<RenameFileOutput> Client::rename_file(RenameFileInput in) const {
  auto path = file_path_text(in.instance_id, in.space_id, in.file_path, ":rename");
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto body = body_of(in);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return co_await do_request_json<RenameFileOutput>(HttpMethod::Post, std::move(*path),
                                                       std::nullopt, std::move(*body), true);
}

Result<RenameFolderOutput> Client::rename_folder(RenameFolderInput in) const {
  auto path = folder_path_text(in.instance_id, in.space_id, in.folder_path);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto body = body_of(in);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return co_await do_request_json<RenameFolderOutput>(HttpMethod::Post, std::move(*path),
                                                         std::nullopt, std::move(*body), true);
}

Result<CopyFileOutput> Client::copy_file(CopyFileInput in) const {
  HeaderMap headers;
  if (in.copy_source_if_match) {
    if (auto ok = header_value_ok(*in.copy_source_if_match, "copy-source-if-match"); !ok)
      co_return std::unexpected(std::move(ok.error()));
    headers.set("x-pav-copy-source-if-match", *in.copy_source_if_match);
  }
  auto path = file_path_text(in.instance_id, in.space_id, in.file_path, ":copy");
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto body = body_of(in);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // With auto-rename a second copy would make a second file.
  const bool once = in.auto_rename;
  co_return co_await do_request_json_with_headers<CopyFileOutput>(
      HttpMethod::Post, std::move(*path), std::nullopt, std::move(*body), std::move(headers), once);
}

Result<SetMetaOutput> Client::set_meta(SetMetaInput in) const {
  auto path = file_path_text(in.instance_id, in.space_id, in.file_path, ":meta");
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto body = body_of(in);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return co_await do_request_json<SetMetaOutput>(HttpMethod::Put, std::move(*path), std::nullopt,
                                                    std::move(*body));
}

}  // namespace orb_pav_sdk
