// The partner licence churn report: for every billed and activated member, restricted to the
// given licence types and locations, its sites, its servers now, and the servers it lost and gained
// since InfluxDB recorded them on the first day of the month. Called as
// PartnerLicenseChurn(members, licence types, locations).
#pragma once

#include <memory>
#include <string>
#include <vector>
#include <string_view>

#include "filter/function/fill.h"
#include "filter/function/function.h"

namespace filter::function {

class PartnerLicenseChurn : public Action {
 public:
  std::unique_ptr<Action> New() const override;
  void Register() {}
  // One query: the servers InfluxDB recorded on the first day of the month, of the call's types
  // and locations.
  std::vector<std::string> Queries(const FuncStruct& f) const override;
  [[nodiscard]] platform::Error Run(dblock::Guard& g, dal::Store& store, FuncStruct& f, influx::Answers answers,
                                    platform::http::ResponseWriter& w) override;

  // Builds and fills TempPartnerLicenseChurn from the call's licence types and locations and
  // the answer to the query.
  [[nodiscard]] platform::Error ComputePartner(dblock::Guard& g, FuncStruct& f, influx::Fetched firstServers);
  // Column fills of `table`, keyed by MemberID: sites of `types`; servers of `types` in `locations`.
  [[nodiscard]] platform::Error AquireSiteCounts(dblock::Guard& g, FuncStruct& f, std::string_view table,
                                                 std::string_view types);
  [[nodiscard]] platform::Error AquireServerCounts(dblock::Guard& g, FuncStruct& f, std::string_view table,
                                                   std::string_view types, std::string_view locations);
};

}  // namespace filter::function
