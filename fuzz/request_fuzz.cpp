// Fuzzes the decoding of request bodies into the request records of the query and search routes,
// as the handlers do it: BodyToObject, then the record's JSON form for the log. A record that
// decoded must read back from its own JSON form unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "filter/model/model.h"
#include "fuzz/fuzz.h"
#include "platform/http/http.h"
#include "vkcore/jsons/jsons.h"
#include "vkcore/rests/rests.h"

namespace {

template <class T>
void DecodeBody(const platform::http::Request& r) {
  T record;
  if (vkcore::rests::BodyToObject(r, record)) return;
  (void)vkcore::jsons::View(record);
  auto encoded = platform::json::Encode(record);
  FUZZ_CHECK(encoded.ok());
  T again;
  FUZZ_CHECK(!vkcore::jsons::ReaderToObject(encoded.value(), again));
  auto reencoded = platform::json::Encode(again);
  FUZZ_CHECK(reencoded.ok() && reencoded.value() == encoded.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::http::Request r;
  r.method = "POST";
  r.body = std::string(fuzz::Text(data, size));
  DecodeBody<filter::model::QueryRequest>(r);
  DecodeBody<filter::model::SearchRequest>(r);
  return 0;
}
