#include "filter/rest/rest.h"

#include "filter/dal/dal.h"
#include "filter/function/function.h"
#include "filter/model/model.h"
#include "vkcore/jsons/jsons.h"
#include "vkcore/log.h"
#include "vkcore/rests/rests.h"

namespace filter::rest {

std::shared_ptr<platform::sql::Database> db;

void AddRoutes(std::shared_ptr<platform::sql::Database> thisDb, vkcore::Server& server) {
  db = std::move(thisDb);
  server.AddRoute("GET", "/filter", TestConnection);
  server.AddRoute("POST", "/filter/query", Query);
  server.AddRoute("POST", "/filter/search", Search);
}

std::optional<vkcore::rstatus::Error> TestConnection(platform::http::ResponseWriter&, platform::http::Request&,
                                                     const vkcore::Params&) {
  return std::nullopt;
}

std::optional<vkcore::rstatus::Error> Query(platform::http::ResponseWriter& w, platform::http::Request& r,
                                            const vkcore::Params&) {
  model::QueryRequest req;
  if (auto err = vkcore::rests::BodyToObject(r, req)) return err;
  vkcore::LogInfo(vkcore::jsons::View(req));
  // A request without targets has nothing to run: answered like a failed statement.
  if (req.Targets.empty()) {
    return vkcore::rstatus::New(500, platform::Error("the request has no targets"), "error execution query");
  }
  const std::string& text = req.Targets.front().Target;
  vkcore::LogInfof("Request:%v\n", dal::Squash(text, 150, 256));
  platform::Error err = text.find("!<<") != std::string::npos ? process(*db, text, w) : dal::Query(*db, text, w);
  if (err) return vkcore::rstatus::New(500, err, "error execution query");
  return std::nullopt;
}

platform::Error process(platform::sql::Database& db, std::string_view query, platform::http::ResponseWriter& w) {
  size_t from = 0;
  for (;;) {
    size_t semi = query.find(';', from);
    std::string_view piece = query.substr(from, semi == std::string_view::npos ? std::string_view::npos : semi - from);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    if (!piece.empty()) {
      platform::Error err = piece.substr(0, 3) == "!<<" ? function::Call(db, piece, w) : dal::Query(db, piece, w);
      if (err) return err;
    }
    if (semi == std::string_view::npos) return {};
    from = semi + 1;
  }
}

std::optional<vkcore::rstatus::Error> Search(platform::http::ResponseWriter& w, platform::http::Request& r,
                                             const vkcore::Params&) {
  model::SearchRequest req;
  if (auto err = vkcore::rests::BodyToObject(r, req)) return err;
  vkcore::LogInfo("Request: ", dal::Squash(req.Target, 150, 256));
  size_t bars = 0;
  for (char c : req.Target) bars += c == '|';
  if (bars > 0) vkcore::LogInfof("%v items in clause ", bars + 1);
  if (platform::Error err = dal::Search(*db, req.Target, w)) {
    return vkcore::rstatus::New(500, err, "Search failed");
  }
  return std::nullopt;
}

}  // namespace filter::rest
