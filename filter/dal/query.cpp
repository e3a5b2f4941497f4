// Dashboard SQL: pattern-list rewriting, query, search, and the text helpers the reports share.
#include "filter/dal/query.h"

#include "filter/dal/response.h"
#include "platform/json/json.h"
#include "platform/text/print.h"
#include "vkcore/log.h"
#include "vkcore/metrics/metrics.h"

namespace filter::dal {

using platform::Error;

namespace {

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  for (;;) {
    size_t at = s.find(from);
    if (at == std::string_view::npos) break;
    out.append(s.substr(0, at));
    out.append(to);
    s.remove_prefix(at + from.size());
  }
  out.append(s);
  return out;
}

vkcore::metrics::Counter& interrupted =
    vkcore::metrics::Counters("filter_sql_interrupted_total", "Dashboard statements stopped by the SQL time limit.", {})
        .With({});

// A statement's error, saying so when it was interrupted by the time limit.
Error limited(const platform::sql::TimeLimit& limit, Error err) {
  if (!err || !limit.Expired()) return err;
  interrupted.Add();
  return Error(platform::text::Sprintf("%v: the statement ran longer than the SQL time limit of %v", err,
                                       limit.limit()));
}

}  // namespace

// Every "," after the list's start is taken as a separator, and a second list is cut off.
std::string rewriteBraceList(std::string_view p) {
  size_t open = p.find("/{");
  if (open == std::string_view::npos) return std::string(p);
  std::string_view second = p.substr(open + 2);
  second = second.substr(0, second.find("/{"));
  return std::string(p.substr(0, open)) + "('" + replaceAll(replaceAll(second, ",", "|"), "}/", "')");
}

std::string UnQuoteRegEx(std::string_view nsql) {
  if (nsql.empty() || nsql[0] != '!') return std::string(nsql);
  static constexpr std::pair<std::string_view, std::string_view> kSteps[] = {
      {"!", ""},     {"(/(", "('"}, {")/)", "')"}, {"/(", "('"}, {")/", "')"},
      {"(/", "('"},  {"/)", "')"},  {"\\.", "."},  {"\\+", "+"}, {"|", "','"},
  };
  std::string s(nsql);
  for (const auto& [from, to] : kSteps) s = replaceAll(s, from, to);
  vkcore::LogInfof("Rewrote (%v): %v\n", s.size(), Squash(s, 150, 256));
  return s;
}

std::string Inlist(std::string_view list) {
  std::string_view quote = "'";
  if (list.starts_with("i:")) {
    list.remove_prefix(2);
    quote = "";
  }
  if (!list.starts_with("(")) return std::string(quote) + std::string(list) + std::string(quote);
  // The last character is dropped unseen; a lone "(" has nothing inside.
  std::string_view inside = list.size() >= 2 ? list.substr(1, list.size() - 2) : std::string_view();
  std::string out;
  for (;;) {
    size_t bar = inside.find('|');
    if (!out.empty()) out += ',';
    out += quote;
    out += inside.substr(0, bar);
    out += quote;
    if (bar == std::string_view::npos) break;
    inside.remove_prefix(bar + 1);
  }
  return out;
}

std::string Squash(std::string_view line, size_t first, size_t size) {
  if (line.size() <= size) return std::string(line);
  constexpr size_t kLast = 147;
  std::string out(line.substr(0, first));
  out += "...";
  out += line.substr(line.size() > kLast ? line.size() - kLast : 0);
  return out;
}

Error Query(Store& store, std::string_view p, platform::http::ResponseWriter& w) {
  dblock::Guard g = store.Lock(dblock::Holder::Query);
  std::string statement(p);
  if (!p.empty() && p[0] == '!') statement = UnQuoteRegEx(rewriteBraceList(p));
  platform::sql::Restricted dashboard(g.db());
  platform::sql::TimeLimit limit(g.db(), store.SqlTimeLimit());  // compiling counts too
  auto rows = g.db().Query(statement);
  if (!rows.ok()) return limited(limit, rows.error());
  rows.value().Limit(&limit);
  return limited(limit, WriteRows2(g, rows.value(), store.NumberColumns(), w));
}

Error Search(Store& store, std::string_view p, platform::http::ResponseWriter& w) {
  vkcore::LogInfo("Search");
  dblock::Guard g = store.Lock(dblock::Holder::Search);
  platform::sql::Restricted dashboard(g.db());
  platform::sql::TimeLimit limit(g.db(), store.SqlTimeLimit());  // compiling counts too
  auto result = g.db().Query(UnQuoteRegEx(p));
  if (!result.ok()) return limited(limit, result.error());
  platform::sql::Rows& rows = result.value();
  rows.Limit(&limit);
  // As in WriteRows2: the lock is held, so the client is not waited for.
  platform::http::NoWait noWait(w);
  (void)w.Write("[");  // write errors are the client's loss; the answer goes on
  long long count = 0;
  std::vector<std::string> values;
  std::string item;
  while (rows.Next()) {
    if (Error err = rows.Scan(values)) return err;
    if (values.empty() || values[0].empty()) continue;
    item.clear();
    if (count > 0) item += ',';
    item += "{ \"text\" :\"";
    platform::json::AppendEscapedText(item, values[0]);
    item += "\", \"value\": \"";
    platform::json::AppendEscapedText(item, values.size() > 1 ? values[1] : values[0]);
    item += "\"}";
    if (w.Write(item)) break;  // cut or gone: nobody reads the rest (as in WriteRows2)
    ++count;
  }
  if (Error err = rows.Err()) return limited(limit, err);
  (void)w.Write("]");
  g.AfterUnlock([count] { vkcore::LogInfof("Returned %v rows\n", count); });
  return {};
}

}  // namespace filter::dal
