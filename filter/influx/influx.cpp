// The exchange with the InfluxDB server, the fetch of a report call, and the source's settings;
// the copy into tables is in copy.cpp, the time windows in window.cpp.
#include "filter/influx/influx.h"

#include <chrono>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <system_error>

#include "filter/influx/exchange.h"
#include "platform/http/http.h"
#include "platform/text/print.h"
#include "platform/text/size.h"
#include "vkcore/metrics/metrics.h"

namespace filter::influx {

using platform::Error;
using platform::Result;

namespace {

// A present but empty error text counts as no error.
bool HasErrorText(const std::optional<std::string>& e) { return e && !e->empty(); }

// The places of MaxReports: a call holds one from before its first query until its answers are
// gone.
class Places {
 public:
  // Blocks until fewer than MaxReports places are in use, reading MaxReports again on each
  // wake-up. The returned pointer owns nothing: its deleter only gives the place back, so the
  // place is freed when the last copy goes, wherever it has been moved.
  std::shared_ptr<void> Take() {
    std::unique_lock lock(m_);
    freed_.wait(lock, [&] { return inUse_ < MaxReports; });
    ++inUse_;
    return std::shared_ptr<void>(this, [](void* p) { static_cast<Places*>(p)->Give(); });
  }

 private:
  void Give() {
    {
      std::lock_guard lock(m_);
      --inUse_;
    }
    // Notified after the mutex is released; waking one waiter is enough because one place came
    // free.
    freed_.notify_one();
  }
  std::mutex m_;
  std::condition_variable freed_;
  int inUse_ = 0;
};

Places& places() {
  // A function-local static, so every call shares one counter.
  static Places p;
  return p;
}

// Pairs the query with its answer or error; for all but the first query of a Fetch it runs on
// another thread.
Fetched Ask(std::string query) {
  auto answer = Exchange(query);
  return {std::move(query), std::move(answer)};
}

// The start of a body that is not JSON, for the error text: its first line, at most 100 bytes.
std::string Excerpt(std::string_view body) {
  // Cuts at the first CR or LF, then at 100 bytes: "<html>down</html>\r\n" gives
  // "<html>down</html>".
  body = body.substr(0, body.find_first_of("\r\n"));
  return std::string(body.substr(0, 100));
}

}  // namespace

Result<std::uint64_t> ParseSize(std::string_view text) {
  // An empty unit means plain bytes; units are matched exactly, so "10mb" and "10 MiB" fail.
  static constexpr std::pair<std::string_view, int> kUnits[] = {
      {"", 0}, {"B", 0}, {"KiB", 10}, {"MiB", 20}, {"GiB", 30}, {"TiB", 40}};
  std::uint64_t n = 0;
  // from_chars on an unsigned type takes no sign, so "-1" fails here, and a number too large for
  // 64 bits sets an error code.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc() && end != text.data()) {
    std::string_view unit = text.substr(static_cast<std::size_t>(end - text.data()));
    for (auto [name, shift] : kUnits) {
      if (unit != name) continue;
      // n must leave room for the shift: "4KiB" gives 4 << 10 = 4096, while 99999999999999 exceeds
      // the largest value shifted right by 40, so "99999999999999TiB" fails.
      if (shift > 0 && n > (~std::uint64_t(0) >> shift)) break;  // would not fit
      return n << shift;
    }
  }
  return Error("not a size: \"" + std::string(text) + "\" (a whole number, then B, KiB, MiB, GiB or TiB)");
}

Error ConfigureFromEnv() {
  // All four are parsed into locals and stored only after every check passes, so one bad variable
  // leaves every setting unchanged.
  std::string url = URL;
  platform::text::Duration timeout = Timeout;
  std::uint64_t maxAnswer = MaxAnswer;
  int maxReports = MaxReports;
  if (const char* u = std::getenv("VARNOK_INFLUX_URL"); u && *u) url = u;
  if (const char* m = std::getenv("VARNOK_INFLUX_MAX_ANSWER"); m && *m) {
    auto size = ParseSize(m);
    if (!size.ok()) return Error("VARNOK_INFLUX_MAX_ANSWER: " + size.error().message());
    maxAnswer = size.value();
  }
  if (const char* r = std::getenv("VARNOK_INFLUX_MAX_REPORTS"); r && *r) {
    std::string_view t = r;
    // Parsed straight into int: trailing text, overflow and values below 1 all fail.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), maxReports);
    if (ec != std::errc() || end != t.data() + t.size() || maxReports < 1) {
      return Error("VARNOK_INFLUX_MAX_REPORTS: not a whole number of 1 or more: \"" + std::string(t) + "\"");
    }
  }
  if (const char* t = std::getenv("VARNOK_INFLUX_TIMEOUT"); t && *t) {
    auto d = platform::text::ParseDuration(t);
    if (!d.ok()) return Error("VARNOK_INFLUX_TIMEOUT: " + d.error().message());
    if (d.value() < platform::text::Duration::zero()) {
      return Error("VARNOK_INFLUX_TIMEOUT: negative duration \"" + std::string(t) + "\"");
    }
    timeout = d.value();
  }
  // The client is built only to check the address, then dropped.
  if (auto c = platform::http::Client::New(url); !c.ok()) {
    return Error("VARNOK_INFLUX_URL: " + c.error().message());
  }
  URL = url;
  Timeout = timeout;
  MaxAnswer = maxAnswer;
  MaxReports = maxReports;
  return {};
}

std::string Describe() {
  return "InfluxDB source " + URL + ", database " + std::string(Database) + ", time limit " +
         (Timeout == platform::text::Duration::zero() ? std::string("none")
                                                       : platform::text::FormatDuration(Timeout)) +
         ", answers up to " + (MaxAnswer == 0 ? std::string("any size") : platform::text::FormatSize(MaxAnswer)) + ", " +
         std::to_string(MaxReports) + " report calls at once";
}

platform::Result<Response> queryDB(const platform::http::Client& clnt, std::string_view cmd) {
  // No bound parameters; no "epoch", so that times come back as RFC 3339 text.
  std::string target = "/query?" + platform::http::EncodeQuery({{"db", Database}, {"params", "{}"}, {"q", cmd}});
  ResponseDecoder decoder;
  std::string start;
  // Read once, so a change during the exchange does not move this query's bound.
  const std::uint64_t limit = MaxAnswer;
  std::uint64_t received = 0;
  auto answer = clnt.Post(target, "", "",
                          [&](const platform::http::ClientResponse&, std::string_view piece) -> Error {
                            // Bounded before it is decoded: the answer takes about as much memory as its text.
                            received += piece.size();
                            if (limit != 0 && received > limit) {
                              return Error("influx answer larger than " + platform::text::FormatSize(limit) +
                                           " (VARNOK_INFLUX_MAX_ANSWER)");
                            }
                            decoder.Feed(piece);
                            // The first 200 bytes are kept only for the excerpt shown when an
                            // error answer does not decode.
                            if (start.size() < 200) start.append(piece.substr(0, 200 - start.size()));
                            return {};
                          });
  if (!answer.ok()) return answer.error();
  const int status = answer.value().status;
  std::string statusText = std::to_string(status) + " " + std::string(platform::http::StatusText(status));
  // Only 2xx is success; a non-2xx body that does not decode becomes a status error with its first
  // line, so 502 with "<html>upstream is down</html>" gives "influx server answered 502 Bad
  // Gateway: <html>upstream is down</html>".
  const bool success = status >= 200 && status < 300;
  auto decoded = decoder.Finish();
  if (!decoded.ok()) {
    if (success) return Error("influx answer " + decoded.error().message());
    std::string excerpt = Excerpt(start);
    return Error("influx server answered " + statusText + (excerpt.empty() ? "" : ": " + excerpt));
  }
  const Response& r = decoded.value();
  bool carriesError = HasErrorText(r.error);
  // Any result with error text counts, not only the first.
  for (const auto& res : r.results) carriesError = carriesError || HasErrorText(res.error);
  // The server answers a statement it cannot parse with 400 and a JSON error: that text is the
  // one worth showing, so only an error status without one is reported as a status.
  if (!success && !carriesError) return Error("influx server answered " + statusText);
  // A non-2xx answer that carries error text returns as a value here; Exchange then turns that
  // text into the error.
  return decoded;
}

namespace {

// The kinds of failure counted by filter_influx_errors_total: a fixed set.
constexpr const char* kErrorKinds[] = {"client", "transport", "too_large", "status", "decode", "query"};

struct ExchangeMetrics {
  vkcore::metrics::Histogram& duration = vkcore::metrics::Histograms(
      "filter_influx_query_duration_seconds", "Time of one InfluxDB query, from connect to the answer's end.", {})
                                             .With({});
  vkcore::metrics::Family<vkcore::metrics::Counter>& errors = vkcore::metrics::Counters(
      "filter_influx_errors_total", "Failed InfluxDB queries, by kind.", {"kind"});
  ExchangeMetrics() {
    // Touching each kind creates its series, so it is exported at zero before any failure happens.
    for (const char* kind : kErrorKinds) errors.With({kind});
  }
  void Failed(const char* kind) { errors.With({kind}).Add(); }
};
ExchangeMetrics& exchangeMetrics() {
  static ExchangeMetrics m;
  return m;
}
// Forces the metrics to be built during static initialisation.
const bool exchangeSeries = (exchangeMetrics(), true);  // the series exist from the start, at zero

// Which kind of failure queryDB's error is.
const char* queryFailure(const std::string& text) {
  // Checked first because the too-large text also starts with "influx answer" and would otherwise
  // count as a decode failure.
  if (text.find("(VARNOK_INFLUX_MAX_ANSWER)") != std::string::npos) return "too_large";
  if (text.starts_with("influx server answered")) return "status";
  if (text.starts_with("influx answer")) return "decode";
  return "transport";  // refused, not resolved, time limit, cut short
}

}  // namespace

platform::Result<Response> Exchange(std::string_view query) {
  ExchangeMetrics& metrics = exchangeMetrics();
  const auto start = std::chrono::steady_clock::now();
  // The destructor records the duration on every return path, failures included.
  struct Timed {
    vkcore::metrics::Histogram& h;
    std::chrono::steady_clock::time_point start;
    ~Timed() { h.Observe(std::chrono::steady_clock::now() - start); }
  } timed{metrics.duration, start};
  platform::http::ClientOptions options;
  options.ConnectTimeout = ConnectTimeout;
  options.Timeout = Timeout;
  // A new client for each call, so each query has a connection of its own.
  auto clnt = platform::http::Client::New(URL, options);
  if (!clnt.ok()) {
    metrics.Failed("client");
    return clnt.error();
  }
  auto answer = queryDB(clnt.value(), query);
  if (!answer.ok()) {
    metrics.Failed(queryFailure(answer.error().message()));
    return answer.error();
  }
  const Response& r = answer.value();
  // The top-level error wins over the results' errors, and among the results only the first with
  // text is reported.
  if (HasErrorText(r.error)) {
    metrics.Failed("query");
    return Error(*r.error);
  }
  for (const auto& res : r.results) {
    if (HasErrorText(res.error)) {
      metrics.Failed("query");
      return Error(*res.error);
    }
  }
  return answer;
}

Answers Fetch(std::vector<std::string> queries) {
  // With no query no place is taken: the empty Answers holds a null place.
  if (queries.empty()) return Answers(nullptr, {});
  std::shared_ptr<void> place = places().Take();
  std::vector<std::future<Fetched>> others;
  // Each query after the first gets a thread; the first runs on the caller's thread, so a call of
  // n queries uses n - 1 extra threads.
  for (std::size_t i = 1; i < queries.size(); ++i) {
    try {
      others.push_back(std::async(std::launch::async, Ask, queries[i]));
    } catch (const std::system_error&) {
      // No thread to be had: this one is asked here, after the first.
      others.push_back(std::async(std::launch::deferred, Ask, queries[i]));
    }
  }
  std::vector<Fetched> all;
  all.reserve(queries.size());
  all.push_back(Ask(std::move(queries[0])));
  // get() waits for each async answer in turn and runs a deferred one right here; either way the
  // answers stay in query order.
  for (auto& f : others) all.push_back(f.get());
  // The place moves into Answers and is given back when those Answers are destroyed.
  return Answers(std::move(place), std::move(all));
}

Fetched Answers::Take(std::size_t i) {
  // Each answer can be taken once; a second take, or an index past the end, gives an error
  // numbered from 1, so index 1 reads "answer number 2".
  if (i >= all_.size() || taken_[i]) {
    return {"", Error(platform::text::Sprintf("no InfluxDB answer number %v was fetched for this call", i + 1))};
  }
  taken_[i] = true;
  return std::move(all_[i]);
}

// Returns int so that -1 can mean not found; callers check for it before casting back.
int find(std::string_view name, const std::vector<std::string>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// The text is not escaped: "a|b" gives "/a|b/".
std::string Inlist(std::string_view list) { return "/" + std::string(list) + "/"; }

}  // namespace filter::influx
