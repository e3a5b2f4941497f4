/*
 * Registers the datasource's HTTP routes and handles them. Each handler decodes its JSON body into
 * a model record, logs it, and passes the work and the response writer to the store-side code. A
 * returned error becomes the reply status; on success the reply is whatever the called code wrote.
 * The route lambdas capture the store by reference, so it must outlive the server.
 */
#include "filter/rest/rest.h"

#include "filter/dal/query.h"
#include "filter/function/function.h"
#include "filter/model/model.h"
#include "vkcore/jsons/jsons.h"
#include "vkcore/log.h"
#include "vkcore/metrics/metrics.h"
#include "vkcore/rests/rests.h"

namespace filter::rest {

void AddRoutes(dal::Store& store, vkcore::Server& server) {
  // The dashboard's connection test succeeds without writing a body.
  server.AddRoute("GET", "/filter", TestConnection);
  server.AddRoute("POST", "/filter/query",
                  [&store](platform::http::ResponseWriter& w, platform::http::Request& r, const vkcore::Params& p) {
                    return Query(store, w, r, p);
                  });
  server.AddRoute("POST", "/filter/search",
                  [&store](platform::http::ResponseWriter& w, platform::http::Request& r, const vkcore::Params& p) {
                    return Search(store, w, r, p);
                  });
  server.AddRoute("GET", "/metrics",
                  [](platform::http::ResponseWriter& w, platform::http::Request&,
                     const vkcore::Params&) -> std::optional<vkcore::rstatus::Error> {
                    w.Header().Set("Content-Type", vkcore::metrics::kContentType);
                    (void)w.Write(vkcore::metrics::Page());
                    return std::nullopt;
                  });
}

std::optional<vkcore::rstatus::Error> TestConnection(platform::http::ResponseWriter&, platform::http::Request&,
                                                     const vkcore::Params&) {
  return std::nullopt;
}

std::optional<vkcore::rstatus::Error> Query(dal::Store& store, platform::http::ResponseWriter& w,
                                            platform::http::Request& r, const vkcore::Params&) {
  model::QueryRequest req;
  // A body that fails to decode is answered with the decoder's error before anything is logged.
  if (auto err = vkcore::rests::BodyToObject(r, req)) return err;
  vkcore::LogInfo(vkcore::jsons::View(req));
  // A request without targets has nothing to run: answered like a failed statement.
  if (req.Targets.empty()) {
    return vkcore::rstatus::New(500, platform::Error("the request has no targets"), "error execution query");
  }
  // Only the first target runs; any others are logged with the request but not run.
  const std::string& text = req.Targets.front().Target;
  vkcore::LogInfof("Request:%v\n", dal::Squash(text, 150, 256));
  // RunTarget writes the answer to w itself, so success returns nothing here; its error is carried
  // by the 500.
  if (platform::Error err = function::RunTarget(store, text, w)) {
    return vkcore::rstatus::New(500, err, "error execution query");
  }
  return std::nullopt;
}

std::optional<vkcore::rstatus::Error> Search(dal::Store& store, platform::http::ResponseWriter& w,
                                             platform::http::Request& r, const vkcore::Params&) {
  model::SearchRequest req;
  if (auto err = vkcore::rests::BodyToObject(r, req)) return err;
  vkcore::LogInfo("Request: ", dal::Squash(req.Target, 150, 256));
  // bars + 1 counts the |-separated items: "a|b|c" has two bars and logs 3 items, and a text with
  // no bar logs no count.
  size_t bars = 0;
  for (char c : req.Target) bars += c == '|';
  if (bars > 0) vkcore::LogInfof("%v items in clause ", bars + 1);
  // dal::Search writes its own reply to w; only its failure is turned into a status here.
  if (platform::Error err = dal::Search(store, req.Target, w)) {
    return vkcore::rstatus::New(500, err, "Search failed");
  }
  return std::nullopt;
}

}  // namespace filter::rest
