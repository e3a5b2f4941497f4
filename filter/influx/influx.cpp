// The exchange with the InfluxDB server and the source's settings; the copy into tables is in
// copy.cpp, the time windows in window.cpp.
#include "filter/influx/influx.h"

#include <cstdlib>

#include "platform/http/http.h"

namespace filter::influx {

using platform::Error;

namespace {

bool HasErrorText(const std::optional<std::string>& e) { return e && !e->empty(); }

// The start of a body that is not JSON, for the error text: its first line, at most 100 bytes.
std::string Excerpt(std::string_view body) {
  body = body.substr(0, body.find_first_of("\r\n"));
  return std::string(body.substr(0, 100));
}

}  // namespace

Error ConfigureFromEnv() {
  std::string url = URL;
  platform::text::Duration timeout = Timeout;
  if (const char* u = std::getenv("VARNOK_INFLUX_URL"); u && *u) url = u;
  if (const char* t = std::getenv("VARNOK_INFLUX_TIMEOUT"); t && *t) {
    auto d = platform::text::ParseDuration(t);
    if (!d.ok()) return Error("VARNOK_INFLUX_TIMEOUT: " + d.error().message());
    if (d.value() < platform::text::Duration::zero()) {
      return Error("VARNOK_INFLUX_TIMEOUT: negative duration \"" + std::string(t) + "\"");
    }
    timeout = d.value();
  }
  if (auto c = platform::http::Client::New(url); !c.ok()) {
    return Error("VARNOK_INFLUX_URL: " + c.error().message());
  }
  URL = url;
  Timeout = timeout;
  return {};
}

std::string Describe() {
  return "InfluxDB source " + URL + ", database " + std::string(Database) + ", time limit " +
         (Timeout == platform::text::Duration::zero() ? std::string("none")
                                                       : platform::text::FormatDuration(Timeout));
}

platform::Result<Response> queryDB(const platform::http::Client& clnt, std::string_view cmd) {
  // No bound parameters; no "epoch", so that times come back as RFC 3339 text.
  std::string target = "/query?" + platform::http::EncodeQuery({{"db", Database}, {"params", "{}"}, {"q", cmd}});
  ResponseDecoder decoder;
  std::string start;
  auto answer = clnt.Post(target, "", "",
                          [&](const platform::http::ClientResponse&, std::string_view piece) {
                            decoder.Feed(piece);
                            if (start.size() < 200) start.append(piece.substr(0, 200 - start.size()));
                          });
  if (!answer.ok()) return answer.error();
  const int status = answer.value().status;
  std::string statusText = std::to_string(status) + " " + std::string(platform::http::StatusText(status));
  const bool success = status >= 200 && status < 300;
  auto decoded = decoder.Finish();
  if (!decoded.ok()) {
    if (success) return Error("influx answer " + decoded.error().message());
    std::string excerpt = Excerpt(start);
    return Error("influx server answered " + statusText + (excerpt.empty() ? "" : ": " + excerpt));
  }
  const Response& r = decoded.value();
  bool carriesError = HasErrorText(r.error);
  for (const auto& res : r.results) carriesError = carriesError || HasErrorText(res.error);
  // The server answers a statement it cannot parse with 400 and a JSON error: that text is the
  // one worth showing, so only an error status without one is reported as a status.
  if (!success && !carriesError) return Error("influx server answered " + statusText);
  return decoded;
}

platform::Result<Response> Exchange(std::string_view query) {
  platform::http::ClientOptions options;
  options.ConnectTimeout = ConnectTimeout;
  options.Timeout = Timeout;
  auto clnt = platform::http::Client::New(URL, options);
  if (!clnt.ok()) return clnt.error();
  auto answer = queryDB(clnt.value(), query);
  if (!answer.ok()) return answer.error();
  const Response& r = answer.value();
  if (HasErrorText(r.error)) return Error(*r.error);
  for (const auto& res : r.results) {
    if (HasErrorText(res.error)) return Error(*res.error);
  }
  return answer;
}

int find(std::string_view name, const std::vector<std::string>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == name) return static_cast<int>(i);
  }
  return -1;
}

std::string Inlist(std::string_view list) { return "/" + std::string(list) + "/"; }

}  // namespace filter::influx
