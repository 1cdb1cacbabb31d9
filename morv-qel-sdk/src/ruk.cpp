/*
 * Chooses which kaf entry serves a bucket, from a weighted list that is fetched and cached.
 * `RukTask::allocate` drives everything: it refreshes the list when due, then asks the `Allocator`
 * for an entry. A refresh finds the service through consul, requests the bucket's information, and
 * turns to a static file when there is none. Refresh errors do not reach the caller of `allocate`,
 * who gets an entry from the last list or the default one. `alloc_mu_` guards the list and
 * `refreshed_mu_` the refresh time; neither is held across a suspension.
 */
#include "morv_qel_sdk/ruk.hpp"

#include <cstdlib>
#include <morv_sd/consul.hpp>
#include <qel_platform/json.hpp>

#include "morv_qel_sdk/transport.hpp"

namespace morv_qel_sdk::ruk {

namespace json = qel_platform::json;

namespace {

// Deployment environments and the URL templates of their static answer files. The hosts are
// placeholders of this build: a deployment names its own through RUK_TEMPLATE_ENV. A word comes
// before every shorter word of the table that it contains.
struct Environment {
  // Must be lower case, because the searched text is lowered before the comparison.
  std::string_view word;
  std::string_view url_template;
};
constexpr Environment kEnvironments[] = {
    {"boei18n", "http://ruk-static.boei18n.morv.internal/ruk/static/{idc}/{bucket}"},
    {"boe", "http://ruk-static.boe.morv.internal/ruk/static/{idc}/{bucket}"},
    {"ttpus", "http://ruk-static.ttp.morv.internal/ruk/static/{idc}/{bucket}"},
    {"ttp", "http://ruk-static.ttp.morv.internal/ruk/static/{idc}/{bucket}"},
    {"usgcp", "http://ruk-static.usgcp.morv.internal/ruk/static/{idc}/{bucket}"},
    {"gcp", "http://ruk-static.gcp.morv.internal/ruk/static/{idc}/{bucket}"},
    {"i18n", "http://ruk-static.i18n.morv.internal/ruk/static/{idc}/{bucket}"},
};
constexpr std::string_view kDefaultTemplate =
    "http://ruk-static.morv.internal/ruk/static/{idc}/{bucket}";

// The search resumes behind the inserted text, so a replacement containing `what` is not expanded
// again and the loop ends. `what` must not be empty.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (std::size_t p = text.find(what); p != std::string::npos;
       p = text.find(what, p + with.size()))
    text.replace(p, what.size(), with);
}

// Serves only the error message in `get_kaf_info`. That method handles 404 and the 2xx codes
// before it asks for a phrase, so they have no case here.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "<unknown status code>";
  }
}

// Zero, negative and NaN weights count as 1, so an entry without a usable weight can still be
// chosen.
float effective(float w) { return w > 0 ? w : 1.0f; }

}  // namespace

json::Status read_json(json::Reader& r, KafEntry& out) {
  return r.read_record("KafEntry",
                       {json::field("kaf", out.kaf), json::field("weight", out.weight),
                        json::field("idc", out.idc), json::field("cluster", out.cluster)});
}

json::Status read_json(json::Reader& r, KafInfo& out) {
  return r.read_record(
      "KafInfo", {json::field("kaf", out.kaf), json::field("endpoint_weight", out.endpoint_weight),
                  json::field("update_time", out.update_time)});
}

json::Status read_json(json::Reader& r, KafResult& out) {
  return r.read_record("KafResult", {json::field("kaf_info", out.kaf_info)});
}

// Malformed text is an error, while a document whose `kaf_info` is unset gives an empty optional.
// `refresh_once` treats the two differently.
Result<std::optional<KafInfo>> decode_kaf_info(std::string_view body) {
  auto doc = json::read_document<KafResult>(body);
  if (!doc)
    return std::unexpected(QelError::client_error("decode KAFInfo failed: " + doc.error().message));
  return std::move(doc->kaf_info);
}

// An entry without a kaf is replaced as a whole; otherwise the blanks are filled one by one. An
// entry with a kaf, no idc and weight 0 keeps its kaf, takes the default idc and gets weight 100.
KafEntry fill_blank_info(KafEntry entry, const KafEntry& default_entry) {
  if (entry.kaf.empty()) return default_entry;
  if (entry.idc.empty()) entry.idc = default_entry.idc;
  if (entry.cluster.empty()) entry.cluster = default_entry.cluster;
  if (entry.weight <= 0) entry.weight = 100.0f;
  return entry;
}

// The choice is sticky: random numbers are drawn once per list, and later calls return the same
// entry until `set_kaf_info` clears `chosen`. An empty list yields the default without marking a
// choice. The caller must hold the lock, as this changes the allocator.
KafEntry Allocator::allocate(const KafEntry& default_entry, Random& random) {
  if (entries.empty()) return default_entry;
  if (!(chosen && last_index < entries.size())) {
    chosen = true;
    std::size_t index = 0;
    if (entries.size() > 1) {
      float total = 0;
      for (const auto& e : entries) total += effective(e.weight);
      // The top 24 bits fit a float exactly, so `u` is at least 0 and strictly below 1.
      const float u = static_cast<float>(random.next_u32() >> 8) * 0x1.0p-24f;
      // With weights 1 and 3 and `u` 0.5, `t` starts at 2, drops to 1 after the first entry and to
      // -2 after the second, so the second is chosen.
      float t = total * u;
      // The last entry stands if rounding keeps `t` from going below zero.
      index = entries.size() - 1;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        t -= effective(entries[i].weight);
        if (t < 0) {
          index = i;
          break;
        }
      }
    }
    last_index = index;
  }
  return fill_blank_info(entries[last_index], default_entry);
}

RukTask::RukTask(std::string bucket, std::string service_name, std::string idc, std::string zone,
                 std::string cluster, std::string remote_kaf, std::string url_template,
                 std::string addr_family, std::shared_ptr<qel_platform::HttpClient> http,
                 RukOptions options)
    : bucket_(std::move(bucket)),
      service_name_(std::move(service_name)),
      idc_(std::move(idc)),
      zone_(std::move(zone)),
      cluster_(std::move(cluster)),
      remote_kaf_(std::move(remote_kaf)),
      url_template_(std::move(url_template)),
      addr_family_(std::move(addr_family)),
      http_(std::move(http)),
      options_(std::move(options)) {
  // The refresh period is counted from construction; the first fetch does not depend on it, having
  // its own flag in `allocate`.
  refreshed_at_ = now();
}

// Can fail only while building the HTTP client; no request is sent before the first `allocate`.
Result<std::shared_ptr<RukTask>> RukTask::create(std::string bucket, std::string service_name,
                                                 std::string idc, std::string zone,
                                                 std::string cluster, std::string remote_kaf,
                                                 std::optional<std::string> url_template,
                                                 std::string addr_family, RukOptions options) {
  qel_platform::HttpSettings settings;
  settings.request_timeout = kRequestTimeout;
  settings.proxy_from_environment = true;
  auto http = qel_platform::HttpClient::create(std::move(settings));
  if (!http)
    return std::unexpected(
        QelError::client_error("build ruk http client failed: " + http.error().message));
  std::string tmpl;
  // An explicit template wins, even an empty one. Next comes the environment variable if it is not
  // empty, then the built-in table.
  if (url_template) {
    tmpl = std::move(*url_template);
  } else if (const char* env = std::getenv(RUK_TEMPLATE_ENV); env && *env) {
    tmpl = env;
  } else {
    // The zone outranks the idc. Both are read here, before they are moved into the task below.
    tmpl = choose_qel_endpoint(zone.empty() ? idc : zone);
  }
  return std::make_shared<RukTask>(std::move(bucket), std::move(service_name), std::move(idc),
                                   std::move(zone), std::move(cluster), std::move(remote_kaf),
                                   std::move(tmpl), std::move(addr_family), std::move(*http),
                                   std::move(options));
}

// Matches by substring, ignoring ASCII case, and the first table row that fits wins. `BOEI18N-a`
// contains `boei18n`, `boe` and `i18n`, and gets the `boei18n` template because that row comes
// first.
std::string RukTask::choose_qel_endpoint(std::string_view environment) {
  std::string lower(environment);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (const auto& e : kEnvironments)
    if (lower.find(e.word) != std::string::npos) return std::string(e.url_template);
  return std::string(kDefaultTemplate);
}

// The service name stands in as the kaf, so `allocate` has an answer before any list has arrived.
KafEntry RukTask::default_entry() const { return {service_name_, 100.0f, idc_, cluster_}; }

// Both values are encoded with no character exempted. A template that lacks a placeholder is used
// as it stands.
std::string RukTask::static_file_url() const {
  std::string url = url_template_;
  replace_all(url, "{idc}", common::url_encode_with_safe(idc_, ""));
  replace_all(url, "{bucket}", common::url_encode_with_safe(bucket_, ""));
  return url;
}

// Returns a copy, so the caller can look at it without holding the lock.
Allocator RukTask::snapshot() const {
  std::lock_guard lk(alloc_mu_);
  return allocator_;
}

// Resolves the service name to the address text of one endpoint. A zone `z1` appends `.service.z1`
// to the name.
asio::awaitable<Result<std::string>> RukTask::lookup_ruk_endpoint() {
  std::string name(RUK_SERVICE_NAME);
  if (!zone_.empty()) name += ".service." + zone_;
  Result<std::vector<std::shared_ptr<const morv_sd::consul::Endpoint>>> found;
  // A lookup supplied in the options replaces the shared consul one entirely.
  if (options_.consul_lookup) {
    found = co_await options_.consul_lookup(std::move(name), "", std::nullopt, std::nullopt);
  } else {
    found = co_await common::consul_lookup(std::move(name), "", std::nullopt, std::nullopt);
  }
  if (!found) co_return std::unexpected(std::move(found.error()));
  const auto& eps = *found;
  if (eps.empty())
    co_return std::unexpected(
        QelError::client_error("ruk endpoints: the list of consul endpoints is empty"));
  std::size_t index = 0;
  // Weighted choice in which weight 0 counts as 1. Weights 0 and 3 give a total of 4, so a draw of
  // 0.5 picks the first and 2 the second. A single endpoint needs no draw.
  if (eps.size() > 1) {
    double total = 0;
    for (const auto& e : eps) total += e->weight == 0 ? 1.0 : static_cast<double>(e->weight);
    const double u = random_or_thread(options_.random).unit_f64() * total;
    double cum = 0;
    for (std::size_t i = 0; i < eps.size(); ++i) {
      cum += eps[i]->weight == 0 ? 1.0 : static_cast<double>(eps[i]->weight);
      if (u < cum) {
        index = i;
        break;
      }
    }
  }
  co_return transport::address_text(eps[index]->address);
}

// An empty optional means there is no information for the bucket; a failed lookup, transfer,
// status or decode is an error.
asio::awaitable<Result<std::optional<KafInfo>>> RukTask::get_kaf_info(bool static_file) {
  std::string url;
  if (static_file) {
    url = static_file_url();
  } else {
    auto addr = co_await lookup_ruk_endpoint();
    if (!addr) co_return std::unexpected(std::move(addr.error()));
    common::TextMap query;
    query.insert("bucket", bucket_);
    query.insert("idc", idc_);
    url = "http://" + *addr + "/ruk/GetKAFInfo?" + transport::form_encode_query(query);
  }
  qel_platform::HttpRequest rq(qel_platform::HttpMethod::Get, std::move(url),
                               {{"x-qel-remote-kaf", remote_kaf_}});
  auto sent = co_await http_->send(std::move(rq));
  if (!sent)
    co_return std::unexpected(
        QelError::client_error("ruk request failed: " + sent.error().message));
  const int status = sent->status();
  // Not an error: the empty result is what sends `refresh_once` on to the static file.
  if (status == 404) co_return std::optional<KafInfo>{};
  if (status < 200 || status > 299)
    co_return std::unexpected(QelError::client_error(
        fmt::format("ruk request returned status {} {}", status, reason_phrase(status))));
  std::string body;
  for (;;) {
    auto chunk = co_await sent->next_chunk();
    if (!chunk)
      co_return std::unexpected(
          QelError::client_error("read ruk body failed: " + chunk.error().message));
    // An empty optional marks the end of the body. Decoding waits for it, since the document may
    // be split across chunks.
    if (!*chunk) break;
    body.append((*chunk)->view());
  }
  co_return decode_kaf_info(body);
}

// The static file is asked only when the service answered without information; a service error
// returns at once. If both have none, the refresh succeeds and the current list stays.
asio::awaitable<Result<void>> RukTask::refresh_once() {
  auto info = co_await get_kaf_info(false);
  if (!info) co_return std::unexpected(std::move(info.error()));
  if (*info) {
    set_kaf_info(std::move(**info));
    co_return Result<void>{};
  }
  auto file = co_await get_kaf_info(true);
  if (!file) co_return std::unexpected(std::move(file.error()));
  if (*file) set_kaf_info(std::move(**file));
  co_return Result<void>{};
}

void RukTask::set_kaf_info(KafInfo info) {
  std::lock_guard lk(alloc_mu_);
  // An answer of the same or an older time is ignored, so repeated refreshes do not disturb the
  // sticky choice and a late answer cannot replace a newer list.
  if (info.update_time <= allocator_.update_time) return;
  allocator_.entries = std::move(info.kaf);
  allocator_.endpoint_weight = info.endpoint_weight;
  allocator_.update_time = info.update_time;
  allocator_.last_index = 0;
  // The old index refers to the replaced list, so the next `allocate` has to choose again.
  allocator_.chosen = false;
}

asio::awaitable<KafEntry> RukTask::allocate() {
  // The exchange lets exactly one caller run the first refresh. Others arriving meanwhile do not
  // wait for it and may get the default entry.
  if (!first_refresh_started_.exchange(true)) (void)co_await refresh_once();
  bool due = false;
  {
    std::lock_guard lk(refreshed_mu_);
    const auto t = now();
    if (t - refreshed_at_ > kRefreshPeriod) {
      // The time is stamped under the lock before the refresh starts, so concurrent callers see it
      // as done. A failed refresh is thus not repeated until another period has passed.
      refreshed_at_ = t;
      due = true;
    }
  }
  // Runs after the lock is released, because a mutex must not be held while the coroutine is
  // suspended.
  if (due) (void)co_await refresh_once();
  const auto def = default_entry();
  KafEntry chosen;
  {
    // The lock covers the whole choice, since `Allocator::allocate` writes `chosen` and
    // `last_index`.
    std::lock_guard lk(alloc_mu_);
    chosen = allocator_.allocate(def, random_or_thread(options_.random));
  }
  co_return chosen;
}

}  // namespace morv_qel_sdk::ruk
