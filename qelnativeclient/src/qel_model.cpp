#include "qel_model.hpp"

#include <chrono>
#include <cstdio>

namespace qelnativeclient {

namespace core = qelnativeclient_core;

namespace {

PyTypeObject* g_object_type = nullptr;
PyTypeObject* g_inode_type = nullptr;
PyTypeObject* g_bucket_type = nullptr;
PyTypeObject* g_list_result_type = nullptr;

// ------------------------------------------------------------ QelObject

PyObject* object_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const ArgSpec arg_spec{
      "QelObject",
      {"bucket", "key", "size", "etag", "crc64", "last_modified", "object_type", "storage_class"},
      5};
  PyObject* a[8];
  if (!parse_tuple_dict(arg_spec, args, kwargs, a)) return nullptr;
  ObjectRecord r;
  if (!conv_str(a[0], "bucket", r.bucket) || !conv_str(a[1], "key", r.key) ||
      !conv_i64(a[2], "size", r.size) || !conv_str(a[3], "etag", r.etag) ||
      !conv_u64(a[4], "crc64", r.crc64) || !conv_opt_str(a[5], "last_modified", r.last_modified) ||
      (a[6] != nullptr && !conv_str(a[6], "object_type", r.object_type)) ||
      !conv_opt_str(a[7], "storage_class", r.storage_class)) {
    return nullptr;
  }
  return new_instance(type, std::move(r));
}

const ObjectRecord& obj(PyObject* self) { return record_of<ObjectRecord>(self); }
PyObject* object_bucket(PyObject* s) { return to_py_str(obj(s).bucket); }
PyObject* object_key(PyObject* s) { return to_py_str(obj(s).key); }
PyObject* object_size(PyObject* s) { return to_py_i64(obj(s).size); }
PyObject* object_etag(PyObject* s) { return to_py_str(obj(s).etag); }
PyObject* object_crc64(PyObject* s) { return to_py_u64(obj(s).crc64); }
PyObject* object_last_modified(PyObject* s) { return to_py_opt_str(obj(s).last_modified); }
PyObject* object_object_type(PyObject* s) { return to_py_str(obj(s).object_type); }
PyObject* object_storage_class(PyObject* s) { return to_py_opt_str(obj(s).storage_class); }

PyObject* object_getnewargs(PyObject* s) {
  const auto& r = obj(s);
  return tuple_steal({to_py_str(r.bucket), to_py_str(r.key), to_py_i64(r.size), to_py_str(r.etag),
                      to_py_u64(r.crc64), to_py_opt_str(r.last_modified), to_py_str(r.object_type),
                      to_py_opt_str(r.storage_class)});
}

// ------------------------------------------------------------ QelInode

PyObject* inode_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const ArgSpec arg_spec{
      "QelInode", {"bucket", "key", "size", "etag", "crc64", "is_file", "last_modified"}, 6};
  PyObject* a[7];
  if (!parse_tuple_dict(arg_spec, args, kwargs, a)) return nullptr;
  InodeRecord r;
  if (!conv_str(a[0], "bucket", r.bucket) || !conv_str(a[1], "key", r.key) ||
      !conv_i64(a[2], "size", r.size) || !conv_str(a[3], "etag", r.etag) ||
      !conv_u64(a[4], "crc64", r.crc64) || !conv_bool(a[5], "is_file", r.is_file) ||
      !conv_opt_str(a[6], "last_modified", r.last_modified)) {
    return nullptr;
  }
  return new_instance(type, std::move(r));
}

const InodeRecord& ino(PyObject* self) { return record_of<InodeRecord>(self); }
PyObject* inode_bucket(PyObject* s) { return to_py_str(ino(s).bucket); }
PyObject* inode_key(PyObject* s) { return to_py_str(ino(s).key); }
PyObject* inode_size(PyObject* s) { return to_py_i64(ino(s).size); }
PyObject* inode_etag(PyObject* s) { return to_py_str(ino(s).etag); }
PyObject* inode_crc64(PyObject* s) { return to_py_u64(ino(s).crc64); }
PyObject* inode_is_file(PyObject* s) { return to_py_bool(ino(s).is_file); }
PyObject* inode_last_modified(PyObject* s) { return to_py_opt_str(ino(s).last_modified); }

PyObject* inode_getnewargs(PyObject* s) {
  const auto& r = ino(s);
  return tuple_steal({to_py_str(r.bucket), to_py_str(r.key), to_py_i64(r.size), to_py_str(r.etag),
                      to_py_u64(r.crc64), to_py_bool(r.is_file), to_py_opt_str(r.last_modified)});
}

// ------------------------------------------------------------ QelBucket

PyObject* bucket_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const ArgSpec arg_spec{
      "QelBucket", {"name", "bucket_type", "az_redundancy", "project_name"}, 4};
  PyObject* a[4];
  if (!parse_tuple_dict(arg_spec, args, kwargs, a)) return nullptr;
  BucketRecord r;
  if (!conv_str(a[0], "name", r.name) || !conv_str(a[1], "bucket_type", r.bucket_type) ||
      !conv_str(a[2], "az_redundancy", r.az_redundancy) ||
      !conv_str(a[3], "project_name", r.project_name)) {
    return nullptr;
  }
  return new_instance(type, std::move(r));
}

const BucketRecord& bkt(PyObject* self) { return record_of<BucketRecord>(self); }
PyObject* bucket_name(PyObject* s) { return to_py_str(bkt(s).name); }
PyObject* bucket_bucket_type(PyObject* s) { return to_py_str(bkt(s).bucket_type); }
PyObject* bucket_az_redundancy(PyObject* s) { return to_py_str(bkt(s).az_redundancy); }
PyObject* bucket_project_name(PyObject* s) { return to_py_str(bkt(s).project_name); }

PyObject* bucket_getnewargs(PyObject* s) {
  const auto& r = bkt(s);
  return tuple_steal({to_py_str(r.name), to_py_str(r.bucket_type), to_py_str(r.az_redundancy),
                      to_py_str(r.project_name)});
}

// ------------------------------------------------------------ ListObjectsResult

PyObject* result_contents(PyObject* s) {
  const auto& r = record_of<ListResultRecord>(s);
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(r.contents.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < r.contents.size(); ++i) {
    PyObject* o = make_qel_object(r.contents[i]);
    if (o == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), o);
  }
  return list.release();
}

PyObject* result_common_prefixes(PyObject* s) {
  const auto& r = record_of<ListResultRecord>(s);
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(r.common_prefixes.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < r.common_prefixes.size(); ++i) {
    PyObject* o = to_py_str(r.common_prefixes[i]);
    if (o == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), o);
  }
  return list.release();
}

}  // namespace

// ------------------------------------------------------------ conversions

std::string format_last_modified(const core::DateTime& t) {
  using namespace std::chrono;
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  weekday wd{day};
  hh_mm_ss<seconds> hms{secs - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

std::optional<std::string> format_last_modified(const core::OptDateTime& t) {
  if (!t) return std::nullopt;
  return format_last_modified(*t);
}

ObjectRecord ObjectRecord::inner_new(core::QelObject o) {
  ObjectRecord r;
  r.bucket = std::move(o.bucket);
  r.key = std::move(o.key);
  r.etag = std::move(o.etag);
  r.object_type = std::move(o.object_type);
  r.size = o.size;
  r.crc64 = o.crc64;
  r.last_modified = format_last_modified(o.last_modified);
  if (auto name = core::storage_class_name(o.storage_class)) r.storage_class = std::string(*name);
  return r;
}

InodeRecord InodeRecord::inner_new(core::QelInode i) {
  InodeRecord r;
  r.bucket = std::move(i.bucket);
  r.key = std::move(i.key);
  r.etag = std::move(i.etag);
  r.size = i.size;
  r.crc64 = i.crc64;
  r.is_file = i.is_file;
  r.last_modified = format_last_modified(i.last_modified);
  return r;
}

namespace {

template <class Objects>
ListResultRecord list_result_of(Objects objects,
                                std::optional<std::vector<std::string>> common_prefixes) {
  ListResultRecord r;
  r.contents.reserve(objects.size());
  for (auto& o : objects) r.contents.push_back(ObjectRecord::inner_new(std::move(o)));
  if (common_prefixes) r.common_prefixes = std::move(*common_prefixes);
  return r;
}

}  // namespace

ListResultRecord ListResultRecord::create(std::deque<core::QelObject> objects,
                                          std::optional<std::vector<std::string>> common_prefixes) {
  return list_result_of(std::move(objects), std::move(common_prefixes));
}

ListResultRecord ListResultRecord::create(std::vector<core::QelObject> objects,
                                          std::optional<std::vector<std::string>> common_prefixes) {
  return list_result_of(std::move(objects), std::move(common_prefixes));
}

PyObject* make_qel_object(ObjectRecord r) { return new_instance(g_object_type, std::move(r)); }
PyObject* make_qel_inode(InodeRecord r) { return new_instance(g_inode_type, std::move(r)); }
PyObject* make_qel_bucket(BucketRecord r) { return new_instance(g_bucket_type, std::move(r)); }
PyObject* make_list_objects_result(ListResultRecord r) {
  return new_instance(g_list_result_type, std::move(r));
}

// ------------------------------------------------------------ types

namespace {

// A picklable record type: made from Python with `signature`, rebuilt from __getnewargs__.
template <class R>
ClassSpec record_type_spec(const char* name, const char* signature, newfunc tp_new,
                           PyCFunction getnewargs, std::vector<PyGetSetDef> getset) {
  ClassSpec class_spec;
  class_spec.name = name;
  class_spec.doc = "";
  class_spec.signature = signature;
  class_spec.basicsize = sizeof(PyCell<R>);
  class_spec.dealloc = dealloc_cell<R>;
  class_spec.tp_new = tp_new;
  class_spec.methods = {method_noargs("__getnewargs__", getnewargs, nullptr)};
  class_spec.getset = std::move(getset);
  return class_spec;
}

}  // namespace

PyTypeObject* build_qel_object_type() {
  g_object_type = build_type(record_type_spec<ObjectRecord>(
      "QelObject",
      "(bucket, key, size, etag, crc64, last_modified=None, object_type=..., storage_class=None)",
      new_slot<object_new>, noargs_method<object_getnewargs>,
      {attribute("bucket", attr_getter<object_bucket>), attribute("key", attr_getter<object_key>),
       attribute("size", attr_getter<object_size>), attribute("etag", attr_getter<object_etag>),
       attribute("crc64", attr_getter<object_crc64>),
       attribute("last_modified", attr_getter<object_last_modified>),
       attribute("object_type", attr_getter<object_object_type>),
       attribute("storage_class", attr_getter<object_storage_class>)}));
  return g_object_type;
}

PyTypeObject* build_qel_inode_type() {
  g_inode_type = build_type(record_type_spec<InodeRecord>(
      "QelInode", "(bucket, key, size, etag, crc64, is_file, last_modified=None)",
      new_slot<inode_new>, noargs_method<inode_getnewargs>,
      {attribute("bucket", attr_getter<inode_bucket>), attribute("key", attr_getter<inode_key>),
       attribute("size", attr_getter<inode_size>), attribute("etag", attr_getter<inode_etag>),
       attribute("crc64", attr_getter<inode_crc64>),
       attribute("is_file", attr_getter<inode_is_file>),
       attribute("last_modified", attr_getter<inode_last_modified>)}));
  return g_inode_type;
}

PyTypeObject* build_qel_bucket_type() {
  g_bucket_type = build_type(record_type_spec<BucketRecord>(
      "QelBucket", "(name, bucket_type, az_redundancy, project_name)", new_slot<bucket_new>,
      noargs_method<bucket_getnewargs>,
      {attribute("name", attr_getter<bucket_name>),
       attribute("bucket_type", attr_getter<bucket_bucket_type>),
       attribute("az_redundancy", attr_getter<bucket_az_redundancy>),
       attribute("project_name", attr_getter<bucket_project_name>)}));
  return g_bucket_type;
}

PyTypeObject* build_list_objects_result_type() {
  ClassSpec class_spec;
  class_spec.name = "ListObjectsResult";
  class_spec.basicsize = sizeof(PyCell<ListResultRecord>);
  class_spec.dealloc = dealloc_cell<ListResultRecord>;
  class_spec.getset = {attribute("contents", attr_getter<result_contents>),
                       attribute("common_prefixes", attr_getter<result_common_prefixes>)};
  g_list_result_type = build_type(std::move(class_spec));
  return g_list_result_type;
}

}  // namespace qelnativeclient
