#include "filter/dal/schema.h"

#include "filter/dal/watch.h"
#include "platform/text/path.h"
#include "vkcore/jsons/jsons.h"

namespace filter::dal {

using platform::Error;

platform::Result<DBSchema> Load(Store& store, std::string_view dataDir, const std::string& filename,
                                std::vector<std::jthread>* watchers) {
  DBSchema schema;
  if (Error err = vkcore::jsons::Load(filename, schema)) return err;
  std::vector<bool> usable;
  for (Table& t : schema.Tables) {
    usable.push_back(!CreateDDL(t));  // a table without usable definitions gets no watcher
    t.Filename = platform::text::JoinPath(dataDir, t.Filename);
  }
  store.SetNumberColumns(schema.NumberColumns);
  {
    // Protected before the watchers make them, so that no dashboard statement can take a name first.
    dblock::Guard g = store.Lock(dblock::Holder::Load);
    for (size_t i = 0; i < schema.Tables.size(); ++i) {
      if (usable[i]) g.db().Protect(schema.Tables[i].Name);
    }
  }
  for (size_t i = 0; i < schema.Tables.size(); ++i) {
    if (!usable[i]) continue;
    if (watchers != nullptr) {
      watchers->emplace_back([&store, t = schema.Tables[i]](std::stop_token stop) {
        WatchLoad(store, "5s", t, stop);
      });
    } else {
      // Abandoned at exit like every background task of the service; nothing asks it to stop.
      std::thread([&store, t = schema.Tables[i]] { WatchLoad(store, "5s", t); }).detach();
    }
  }
  return schema;
}

}  // namespace filter::dal
