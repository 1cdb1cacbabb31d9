#include "morv_qel_sdk/constant.hpp"

namespace morv_qel_sdk::constant {

const NameSet& STREAM_UPLOAD_OPERATIONS() {
  static const NameSet s{"AppendObject", "PutObject", "UploadPart"};
  return s;
}

const NameSet& NO_IDEMPOTENT_OPERATIONS() {
  static const NameSet s{
      "CreateBucket",         "DeleteBucket", "CreateMultipartUpload",  "CompleteMultipartUpload",
      "AbortMultipartUpload", "AppendObject", "AppendObjectFromBuffer", "AppendObjectFromFile",
      "RenameObject"};
  return s;
}

const NameSet& ALL_UPLOAD_OPERATIONS() {
  static const NameSet s{"AppendObject", "AppendObjectFromFile", "AppendObjectFromBuffer",
                         "PutObject",    "PutObjectFromFile",    "PutObjectFromBuffer",
                         "UploadPart",   "UploadPartFromFile",   "UploadPartFromBuffer"};
  return s;
}

}  // namespace morv_qel_sdk::constant
