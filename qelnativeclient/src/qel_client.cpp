// QelClient: construction, attributes, pickling and close (the methods it shares with
// QelAsyncClient are in client_methods.cpp).
#include "qel_client.hpp"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <variant>

#include "async_bridge.hpp"
#include "blocking.hpp"
#include "client_methods.hpp"
#include "process_exit.hpp"
#include "qel_model.hpp"
#include "qelnativeclient_core/backend_registry.hpp"
#include "qelnativeclient_core/common.hpp"
#include "result_set.hpp"
#include "streams.hpp"

namespace qelnativeclient {

namespace {

PyTypeObject* g_client_type = nullptr;

using Cell = PyCell<ClientRecord>;

ClientRecord& rec(PyObject* self) { return record_of<ClientRecord>(self); }

bool conv_user_agent(PyObject* o, std::pair<std::string, std::string>& out) {
  if (o == nullptr || o == Py_None) {
    out = {kDefaultUserAgentProduct, kDefaultUserAgentVersion};
    return true;
  }
  if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2) {
    raise_arg_type_error("user_agent_conf", "expected None or a tuple of two str");
    return false;
  }
  return conv_str(PyTuple_GET_ITEM(o, 0), "user_agent_conf", out.first) &&
         conv_str(PyTuple_GET_ITEM(o, 1), "user_agent_conf", out.second);
}

// ------------------------------------------------------------ the constructor arguments

// Where an argument lives in ClientArgs; the member's type chooses its conversion, its attribute
// value and its default's text in the signature.
using ClientArgsMember = std::variant<std::string ClientArgs::*, std::int64_t ClientArgs::*,
                                      bool ClientArgs::*, std::optional<std::string> ClientArgs::*,
                                      std::pair<std::string, std::string> ClientArgs::*>;

struct ClientField {
  const char* name;
  ClientArgsMember member;
};

// The constructor's arguments in their order: positions, keywords, attributes and
// __getnewargs__ all follow it.
constexpr std::array<ClientField, 24> kClientFields{{
    {"region", &ClientArgs::region},
    {"endpoint", &ClientArgs::endpoint},
    {"ak", &ClientArgs::ak},
    {"sk", &ClientArgs::sk},
    {"part_size", &ClientArgs::part_size},
    {"max_retry_count", &ClientArgs::max_retry_count},
    {"max_prefetch_tasks", &ClientArgs::max_prefetch_tasks},
    {"shared_prefetch_tasks", &ClientArgs::shared_prefetch_tasks},
    {"enable_crc", &ClientArgs::enable_crc},
    {"max_upload_part_tasks", &ClientArgs::max_upload_part_tasks},
    {"shared_upload_part_tasks", &ClientArgs::shared_upload_part_tasks},
    {"dns_cache_async_refresh", &ClientArgs::dns_cache_async_refresh},
    {"use_global_runtime", &ClientArgs::use_global_runtime},
    {"max_upload_part_copy_tasks", &ClientArgs::max_upload_part_copy_tasks},
    {"shared_upload_part_copy_tasks", &ClientArgs::shared_upload_part_copy_tasks},
    {"connection_timeout", &ClientArgs::connection_timeout},
    {"request_timeout", &ClientArgs::request_timeout},
    {"user_agent_conf", &ClientArgs::user_agent_conf},
    {"security_token", &ClientArgs::security_token},
    {"cloud_type", &ClientArgs::cloud_type},
    {"service_name", &ClientArgs::service_name},
    {"idc", &ClientArgs::idc},
    {"cluster", &ClientArgs::cluster},
    {"addr_family", &ClientArgs::addr_family},
}};

// An argument given (or absent: null) into its member. An absent text, number or flag keeps the
// default; an absent optional is None and an absent user_agent_conf the default pair.
bool convert_field(const ClientField& f, PyObject* o, ClientArgs& c) {
  return std::visit(
      [&](auto member) {
        auto& out = c.*member;
        using T = std::remove_reference_t<decltype(out)>;
        if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          return conv_opt_str(o, f.name, out);
        } else if constexpr (std::is_same_v<T, std::pair<std::string, std::string>>) {
          return conv_user_agent(o, out);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return o == nullptr || conv_str(o, f.name, out);
        } else if constexpr (std::is_same_v<T, bool>) {
          return o == nullptr || conv_bool(o, f.name, out);
        } else {
          return o == nullptr || conv_i64(o, f.name, out);
        }
      },
      f.member);
}

// A member as its Python value (a new reference).
PyObject* field_value(const ClientField& f, const ClientArgs& c) {
  return std::visit(
      [&](auto member) -> PyObject* {
        const auto& v = c.*member;
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          return to_py_opt_str(v);
        } else if constexpr (std::is_same_v<T, std::pair<std::string, std::string>>) {
          return tuple_steal({to_py_str(v.first), to_py_str(v.second)});
        } else if constexpr (std::is_same_v<T, std::string>) {
          return to_py_str(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return to_py_bool(v);
        } else {
          return to_py_i64(v);
        }
      },
      f.member);
}

// A default as the text signature shows it: "..." for a text, None for an optional and for
// user_agent_conf (whose default pair stands for None), the value itself otherwise.
std::string default_text(const ClientField& f) {
  static const ClientArgs defaults;
  return std::visit(
      [&](auto member) -> std::string {
        const auto& v = defaults.*member;
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return "...";
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "True" : "False";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(v);
        } else {
          return "None";
        }
      },
      f.member);
}

// "(region=..., endpoint=..., ..., addr_family=None)"; lives for the process.
const char* client_signature() {
  static const std::string text = [] {
    std::string t = "(";
    for (const auto& f : kClientFields) {
      if (t.size() > 1) t += ", ";
      t += f.name;
      t += "=";
      t += default_text(f);
    }
    return t + ")";
  }();
  return text.c_str();
}

bool parse_client_args(PyObject* args, PyObject* kwargs, ClientArgs& c) {
  static const ArgSpec arg_spec = [] {
    ArgSpec table{"QelClient", {}, 0};
    for (const auto& f : kClientFields) table.names.push_back(f.name);
    return table;
  }();
  PyObject* a[kClientFields.size()];
  if (!parse_tuple_dict(arg_spec, args, kwargs, a)) return false;
  for (std::size_t i = 0; i < kClientFields.size(); ++i) {
    if (!convert_field(kClientFields[i], a[i], c)) return false;
  }
  return true;
}

// ------------------------------------------------------------ attributes

// The getter of one argument's attribute; `closure` is its ClientField.
PyObject* field_getter(PyObject* self, void* closure) {
  return guarded(
      [&] { return field_value(*static_cast<const ClientField*>(closure), rec(self).args); });
}

// ------------------------------------------------------------ close

asio::awaitable<bool> close_body(std::shared_ptr<core::QelClient> client) {
  co_await client->async_close(std::nullopt, true);
  co_return true;
}

PyObject* m_close(PyObject* self) {
  SharedBorrow borrow(reinterpret_cast<Cell*>(self));
  if (!borrow) return nullptr;
  if (rec(self).address_error) Py_RETURN_NONE;  // nothing was built, nothing to close
  std::shared_ptr<core::QelClient> client = core_for_call(self);
  if (!client) return nullptr;
  auto done = block_interruptible(client->runtime, close_body(client));
  if (!done && done.error().interrupted()) return nullptr;
  uncount_client(rec(self));
  Py_RETURN_NONE;  // the close's own failures are the core's to log
}

}  // namespace

// ------------------------------------------------------------ construction

core::ClientConfig make_client_config(const ClientArgs& a) {
  core::ClientConfig c;
  c.cloud_type = core::cloud_type_code(a.cloud_type);
  c.auth_type = core::KeyPair{a.ak, a.sk, a.security_token};
  if (a.service_name) {
    core::Kaf kaf;
    kaf.service_name = *a.service_name;
    kaf.idc = a.idc;
    kaf.cluster = a.cluster;
    kaf.addr_family = a.addr_family;
    kaf.service_flag = true;
    c.service_domain_type = std::move(kaf);
  } else {
    c.service_domain_type = core::Endpoint{a.region, a.endpoint};
  }
  c.part_sizes = core::PartSizes{a.part_size, a.part_size, a.part_size};
  c.max_retry_count = a.max_retry_count;
  c.max_prefetch_tasks = a.max_prefetch_tasks;
  c.shared_prefetch_tasks = a.shared_prefetch_tasks;
  c.enable_crc = a.enable_crc;
  c.max_upload_part_tasks = a.max_upload_part_tasks;
  c.shared_upload_part_tasks = a.shared_upload_part_tasks;
  c.max_upload_part_copy_tasks = a.max_upload_part_copy_tasks;
  c.shared_upload_part_copy_tasks = a.shared_upload_part_copy_tasks;
  c.runtime_threads = 0;
  c.dns_cache_async_refresh = a.dns_cache_async_refresh;
  // Values below 1 take the back end's default time-outs; the idle time-out is always its own.
  const core::BackendRegistration* backend =
      core::find_backend(core::default_backends(), c.cloud_type);
  const core::Timeouts d = backend ? backend->default_timeouts : core::kDefaultTimeouts;
  c.timeouts =
      core::Timeouts{a.connection_timeout < 1 ? d.connection_timeout : a.connection_timeout,
                     a.request_timeout < 1 ? d.request_timeout : a.request_timeout, d.idle_timeout};
  c.user_agent_conf = core::UserAgentConf{a.user_agent_conf.first, a.user_agent_conf.second};
  c.buffer_quota = 0;
  c.rate_limit = 0;
  c.rate_limit_burst = 0;
  return c;
}

namespace {

// Lines of a component whose log target was never set up fall back to the process's default
// logger, which writes to stdout; inside Python nothing is logged before init_tracing_log(s).
void silence_default_logger() {
  static std::once_flag once;
  std::call_once(once, [] {
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::null_sink_mt>()));
  });
}

}  // namespace

std::expected<std::shared_ptr<core::QelClient>, ErrorRecord> build_core_client(
    const ClientArgs& args) {
  silence_default_logger();
  if (!args.endpoint.empty() && args.service_name) {
    return std::unexpected(map_string_to_error("both endpoint and service_name are set"));
  }
  core::ClientConfig config = make_client_config(args);
  if (args.use_global_runtime) {
    auto rt = core::init_global_runtime();
    if (!rt) return std::unexpected(map_qel_error(std::move(rt.error())));
    config.runtime = std::move(*rt);
  }
  auto client = core::QelClient::with_cloud_type(std::move(config));
  if (!client) return std::unexpected(map_qel_error(std::move(client.error())));
  (*client)->read_results = read_results();  // before any stream is made
  return std::move(*client);
}

namespace {

// The back end's refusals of an empty region or endpoint. A client may be made without them
// (QelClient() gives an unconfigured public-cloud client); its operations fail with the error.
bool is_missing_address(const ErrorRecord& e) {
  return !e.status_code &&
         (e.message == "no region specified" || e.message == "no endpoint specified");
}

}  // namespace

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  ClientArgs c;
  if (!parse_client_args(args, kwargs, c)) return nullptr;
  if (!register_exit_hook()) return nullptr;
  auto built = without_gil([&] { return build_core_client(c); });
  if (!built && !is_missing_address(built.error())) return raise_error(std::move(built.error()));
  ClientRecord r{std::move(c), nullptr, this_process()};
  if (built) {
    r.core = std::move(*built);
    r.counted = true;
    count_client(true);
  } else {
    r.address_error = std::move(built.error());
  }
  return new_instance(type, std::move(r));
}

void uncount_client(ClientRecord& r) {
  if (std::exchange(r.counted, false)) count_client(false);
}

void client_dealloc(PyObject* self) {
  auto& r = rec(self);
  uncount_client(r);
  drop_core(r.core, r.process);
  dealloc_cell<ClientRecord>(self);
}

std::shared_ptr<core::QelClient> core_for_call(PyObject* self) {
  auto& r = rec(self);
  if (r.address_error) {
    raise_error(*r.address_error);
    return nullptr;
  }
  ProcessTag now = this_process();
  if (r.process == now && r.core) return r.core;
  // First use in a forked child: the parent's core client is kept as it is (never touched or
  // destroyed here) and a new one is built from the stored arguments. The interpreter lock is
  // held throughout, so threads of the child agree on one new client.
  auto built = build_core_client(r.args);
  if (!built) {
    raise_error(std::move(built.error()));
    return nullptr;
  }
  if (r.core) new std::shared_ptr<core::QelClient>(std::move(r.core));
  r.core = std::move(*built);
  r.process = now;
  return r.core;
}

std::vector<PyGetSetDef> client_attributes() {
  std::vector<PyGetSetDef> out;
  for (const auto& f : kClientFields) {
    out.push_back(
        PyGetSetDef{f.name, field_getter, nullptr, nullptr, const_cast<ClientField*>(&f)});
  }
  return out;
}

PyObject* client_getnewargs(PyObject* self) {
  const auto& c = rec(self).args;
  PyRef out = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(kClientFields.size())));
  if (!out) return nullptr;
  for (std::size_t i = 0; i < kClientFields.size(); ++i) {
    PyObject* v = field_value(kClientFields[i], c);
    if (v == nullptr) return nullptr;
    PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), v);
  }
  return out.release();
}

// ------------------------------------------------------------ argument forms

bool conv_object_entries(PyObject* o, const char* name, std::vector<core::ObjectEntry>& out) {
  if (PyUnicode_Check(o)) {
    raise_arg_type_error(name, "a str cannot be taken as a list of object entries");
    return false;
  }
  PyRef seq = PyRef::steal(PySequence_Fast(o, "expected a sequence of tuples"));
  if (!seq) {
    prefix_pending_error(name);
    return false;
  }
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  out.clear();
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* t = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) != 5) {
      raise_arg_type_error(name, "each entry must be a tuple (bucket, key, etag, size, crc64)");
      return false;
    }
    core::ObjectEntry e;
    if (!conv_str(PyTuple_GET_ITEM(t, 0), name, e.bucket) ||
        !conv_str(PyTuple_GET_ITEM(t, 1), name, e.key) ||
        !conv_opt_str(PyTuple_GET_ITEM(t, 2), name, e.etag) ||
        !conv_opt_i64(PyTuple_GET_ITEM(t, 3), name, e.size) ||
        !conv_opt_u64(PyTuple_GET_ITEM(t, 4), name, e.crc64)) {
      return false;
    }
    out.push_back(std::move(e));
  }
  return true;
}

bool conv_distributed_info(PyObject* o, const char* name,
                           std::optional<core::DistributedInfo>& out) {
  out.reset();
  if (o == nullptr || o == Py_None) return true;
  if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 4) {
    raise_arg_type_error(name, "expected None or a tuple of four int");
    return false;
  }
  core::DistributedInfo d{};
  for (Py_ssize_t i = 0; i < 4; ++i) {
    if (!conv_i64(PyTuple_GET_ITEM(o, i), name, d[static_cast<std::size_t>(i)])) return false;
  }
  out = d;
  return true;
}

core::WriteParameters build_write_parameters(std::optional<std::int64_t> write_part_size,
                                             std::optional<std::string> content_type,
                                             std::optional<std::string> storage_class,
                                             bool forbid_overwrite) {
  core::WriteParameters wp;
  wp.write_part_size = write_part_size;
  if (content_type) wp.set_content_type(std::move(*content_type));
  if (storage_class) wp.set_storage_class(std::move(*storage_class));
  wp.forbid_overwrite = forbid_overwrite;
  return wp;
}

bool parse_get_object_args(PyObject* const* a, GetObjectArgs& g) {
  return conv_str(a[0], "bucket", g.bucket) && conv_str(a[1], "key", g.key) &&
         conv_opt_str(a[2], "etag", g.etag) && conv_opt_i64(a[3], "size", g.size) &&
         conv_opt_u64(a[4], "crc64", g.crc64) && (!a[5] || conv_bool(a[5], "preload", g.preload)) &&
         (!a[6] || conv_bool(a[6], "fixed_part_size", g.fixed_part_size)) &&
         (!a[7] || conv_bool(a[7], "with_sliding_window", g.with_sliding_window)) &&
         conv_opt_i64(a[8], "read_part_size", g.read_part_size);
}

bool parse_batch_get_args(PyObject* const* a, BatchGetArgs& g) {
  return conv_object_entries(a[0], "objects", g.entries) &&
         (!a[1] || conv_i64(a[1], "prefetch_concurrency", g.prefetch_concurrency)) &&
         (!a[2] || conv_bool(a[2], "fetch_etag_size", g.fetch_etag_size)) &&
         (!a[3] || conv_bool(a[3], "fixed_part_size", g.fixed_part_size)) &&
         conv_opt_i64(a[4], "read_part_size", g.read_part_size);
}

bool parse_put_args(PyObject* const* a, bool append, PutArgs& p) {
  if (!conv_str(a[0], "bucket", p.bucket) || !conv_str(a[1], "key", p.key)) return false;
  int o = 2;
  if (append) {
    core::EtagSize es;
    if (!conv_str(a[2], "etag", es.etag) || !conv_i64(a[3], "size", es.size) ||
        !conv_u64(a[4], "crc64", es.crc64)) {
      return false;
    }
    p.etag_size = std::move(es);
    o = 5;
  }
  return conv_opt_str(a[o], "storage_class", p.storage_class) &&
         conv_opt_i64(a[o + 1], "write_part_size", p.write_part_size) &&
         conv_opt_str(a[o + 2], "content_type", p.content_type) &&
         (!a[o + 3] || conv_bool(a[o + 3], "forbid_overwrite", p.forbid_overwrite));
}

bool parse_list_objects_args(PyObject* const* a, ListObjectsArgs& l) {
  auto& r = l.record;
  r.max_keys = 1000;
  r.list_background_buffer_count = 1;
  if (!conv_str(a[0], "bucket", r.bucket) || (a[1] && !conv_str(a[1], "prefix", r.prefix)) ||
      (a[2] && !conv_i64(a[2], "max_keys", r.max_keys)) ||
      (a[3] && !conv_str(a[3], "delimiter", r.delimiter)) ||
      (a[4] && !conv_str(a[4], "continuation_token", r.continuation_token)) ||
      (a[5] && !conv_str(a[5], "start_after", r.start_after)) ||
      (a[6] && !conv_i64(a[6], "list_background_buffer_count", r.list_background_buffer_count)) ||
      (a[7] && !conv_i64(a[7], "prefetch_concurrency", r.prefetch_concurrency)) ||
      !conv_distributed_info(a[8], "distributed_info", l.options.distributed_info) ||
      (a[9] && !conv_bool(a[9], "fixed_part_size", l.options.fixed_part_size)) ||
      (a[10] && !conv_bool(a[10], "delimiter_recursive", r.delimiter_recursive))) {
    return false;
  }
  l.options.list_background_buffer_count = r.list_background_buffer_count;
  l.options.prefetch_concurrency = r.prefetch_concurrency;
  return true;
}

bool parse_local_files_args(PyObject* const* a, LocalFilesArgs& l) {
  auto& r = l.record;
  r.max_keys = 1000;
  r.list_background_buffer_count = 1;
  if (!conv_str_list(a[0], "local_files", r.local_files) ||
      (a[1] && !conv_i64(a[1], "max_keys", r.max_keys)) ||
      (a[2] && !conv_i64(a[2], "list_background_buffer_count", r.list_background_buffer_count)) ||
      (a[3] && !conv_i64(a[3], "prefetch_concurrency", r.prefetch_concurrency)) ||
      !conv_distributed_info(a[4], "distributed_info", l.options.distributed_info) ||
      (a[5] && !conv_bool(a[5], "fixed_part_size", l.options.fixed_part_size))) {
    return false;
  }
  l.options.list_background_buffer_count = r.list_background_buffer_count;
  l.options.prefetch_concurrency = r.prefetch_concurrency;
  return true;
}

const char* bucket_type_text(orb_qel_sdk::enumeration::BucketType t) noexcept {
  return t == orb_qel_sdk::enumeration::BucketType::Hns ? "hns" : "fns";
}

ClassSpec client_class_spec(const char* name, const char* doc, bool async, PyCFunction close) {
  ClassSpec class_spec;
  class_spec.name = name;
  class_spec.doc = doc;
  class_spec.signature = client_signature();
  class_spec.basicsize = sizeof(Cell);
  class_spec.dealloc = client_dealloc;
  class_spec.tp_new = new_slot<client_new>;
  class_spec.methods = client_methods(async, close);
  class_spec.getset = client_attributes();
  return class_spec;
}

PyTypeObject* build_qel_client_type() {
  g_client_type = build_type(client_class_spec("QelClient", "", false, noargs_method<m_close>));
  return g_client_type;
}

}  // namespace qelnativeclient
