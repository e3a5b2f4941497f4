// The partner overview report: for every billed and activated member, its sites and servers, the
// loss and gain of its server count against the highest and lowest count InfluxDB recorded over
// the last N days, and its success percentages of VM verification and data-protection tasks over
// one day. Called as PartnerOverview(members, days).
#pragma once

#include <memory>
#include <string>
#include <vector>
#include <string_view>

#include "filter/function/fill.h"
#include "filter/function/function.h"

namespace filter::function {

class PartnerOverview : public Action {
 public:
  std::unique_ptr<Action> New() const override;
  void Register() {}
  // Four queries: server count highs and lows over the days, and the day's siteRates of both tasks.
  std::vector<std::string> Queries(const FuncStruct& f) const override;
  [[nodiscard]] platform::Error Run(dblock::Guard& g, dal::Store& store, FuncStruct& f, influx::Answers answers,
                                    platform::http::ResponseWriter& w) override;
};

// The column fills of the report's target table `table`, keyed by MemberID: servers on the
// member's sites, and its VM verification and backup success percentages from `points` (SiteTVQuery,
// SiteBackupQuery).
[[nodiscard]] platform::Error AquireServerCountForPartner(dblock::Guard& g, FuncStruct& f, std::string_view table);
[[nodiscard]] platform::Error AquireTVForPartner(dblock::Guard& g, FuncStruct& f, std::string_view table,
                                                 influx::Fetched points);
[[nodiscard]] platform::Error AquireBackForPartner(dblock::Guard& g, FuncStruct& f, std::string_view table,
                                                   influx::Fetched points);

}  // namespace filter::function
