// The value classes QelObject, QelInode, QelBucket and ListObjectsResult, and their conversion
// from the core's records (done without the interpreter lock; Python objects are made after).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "py_support.hpp"
#include "qelnativeclient_core/qel_model.hpp"

namespace qelnativeclient {

struct ObjectRecord {
  std::string bucket;
  std::string key;
  std::int64_t size = 0;
  std::string etag;
  std::uint64_t crc64 = 0;
  std::optional<std::string> last_modified;
  std::string object_type;
  std::optional<std::string> storage_class;

  static ObjectRecord inner_new(qelnativeclient_core::QelObject object);
};

struct InodeRecord {
  std::string bucket;
  std::string key;
  std::int64_t size = 0;
  std::string etag;
  std::uint64_t crc64 = 0;
  bool is_file = true;
  std::optional<std::string> last_modified;

  static InodeRecord inner_new(qelnativeclient_core::QelInode inode);
};

struct BucketRecord {
  std::string name;
  std::string bucket_type;
  std::string az_redundancy;
  std::string project_name;
};

struct ListResultRecord {
  std::vector<ObjectRecord> contents;
  std::vector<std::string> common_prefixes;

  static ListResultRecord create(std::deque<qelnativeclient_core::QelObject> objects,
                                 std::optional<std::vector<std::string>> common_prefixes);
  static ListResultRecord create(std::vector<qelnativeclient_core::QelObject> objects,
                                 std::optional<std::vector<std::string>> common_prefixes);
};

// "%a, %d %b %Y %H:%M:%S GMT" in English, fractions of a second dropped.
std::string format_last_modified(const qelnativeclient_core::DateTime& t);
std::optional<std::string> format_last_modified(const qelnativeclient_core::OptDateTime& t);

PyTypeObject* build_qel_object_type();
PyTypeObject* build_qel_inode_type();
PyTypeObject* build_qel_bucket_type();
PyTypeObject* build_list_objects_result_type();

// New Python objects (the lock must be held).
PyObject* make_qel_object(ObjectRecord r);
PyObject* make_qel_inode(InodeRecord r);
PyObject* make_qel_bucket(BucketRecord r);
PyObject* make_list_objects_result(ListResultRecord r);

}  // namespace qelnativeclient
