// The partner sites report: one row per site of the listed members with its server count, its VM
// verification and backup success percentages of one day, and the figures of its server software;
// the query type picks every site (1) or only those whose active agent count is above (2) or below
// (3) their server count. Called as PartnerSites(query type, members).
#pragma once

#include <memory>
#include <string>
#include <vector>
#include <string_view>

#include "filter/function/fill.h"
#include "filter/function/function.h"

namespace filter::function {

class PartnerSites : public Action {
 public:
  std::unique_ptr<Action> New() const override;
  void Register() {}
  // Two queries, the day's siteRates of both tasks, for a call whose arguments the report takes.
  std::vector<std::string> Queries(const FuncStruct& f) const override;
  [[nodiscard]] platform::Error Run(dblock::Guard& g, dal::Store& store, FuncStruct& f, influx::Answers answers,
                                    platform::http::ResponseWriter& w) override;
};

// The column fills of the report's target table `table`, keyed by SiteID: the site's servers, and
// its VM verification and backup success percentages from `points` (SiteTVQuery, SiteBackupQuery).
[[nodiscard]] platform::Error AquireServerCount(dblock::Guard& g, FuncStruct& f, std::string_view table);
[[nodiscard]] platform::Error AquireTV(dblock::Guard& g, FuncStruct& f, std::string_view table,
                                       influx::Fetched points);
[[nodiscard]] platform::Error AquireBackup(dblock::Guard& g, FuncStruct& f, std::string_view table,
                                           influx::Fetched points);

}  // namespace filter::function
