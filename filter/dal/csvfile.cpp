#include "filter/dal/csvfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "platform/io/io.h"
#include "platform/text/print.h"
#include "platform/text/trim.h"
#include "vkcore/log.h"

namespace filter::dal {

namespace {

using platform::Error;
using platform::text::Sprintf;

constexpr size_t kMaxLine = 65535;

// Reads a file line by line through one fixed buffer; a line is a view into that buffer, valid
// until the next call.
class LineReader {
 public:
  LineReader(int fd, const std::string& name) : fd_(fd), name_(name), buf_(new char[kBufSize]) {}

  // The next line without its line feed and a carriage return before it. False at the end of
  // the file or at a failure, which err() then holds.
  bool Next(std::string_view& line) {
    if (err_) return false;
    for (;;) {
      const char* from = buf_.get() + start_;
      size_t avail = end_ - start_;
      size_t scan = avail < kMaxLine + 1 ? avail : kMaxLine + 1;
      const void* lf = std::memchr(from, '\n', scan);
      if (lf != nullptr) {
        size_t len = static_cast<size_t>(static_cast<const char*>(lf) - from);
        start_ += len + 1;
        line = trimCR(std::string_view(from, len));
        return true;
      }
      if (avail > kMaxLine) {
        err_ = Error(Sprintf("line too long in %v: more than %v bytes", name_, kMaxLine));
        return false;
      }
      if (eof_) {
        if (avail == 0) return false;
        start_ = end_;
        line = trimCR(std::string_view(from, avail));
        return true;
      }
      if (!fill()) return false;
    }
  }

  Error err() const { return err_; }

 private:
  // Room for the longest line and its line feed, with plenty to spare so that most reads
  // bring many lines.
  static constexpr size_t kBufSize = 256 * 1024;

  static std::string_view trimCR(std::string_view s) {
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
  }

  // Moves the unread rest to the front and reads behind it.
  bool fill() {
    if (start_ > 0) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    for (;;) {
      ssize_t n = ::read(fd_, buf_.get() + end_, kBufSize - end_);
      if (n < 0) {
        if (errno == EINTR) continue;
        err_ = platform::io::FileError("read", name_, errno);
        return false;
      }
      if (n == 0) eof_ = true;
      end_ += static_cast<size_t>(n);
      return true;
    }
  }

  int fd_;
  const std::string& name_;
  std::unique_ptr<char[]> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  Error err_;
};

// Splits at every separator into `out` (views into `s`).
void split(std::string_view s, char sep, std::vector<std::string_view>& out) {
  out.clear();
  for (;;) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) {
      out.push_back(s);
      return;
    }
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
}


// See LastLoadedRows.
thread_local long long lastLoadedRows = 0;

}  // namespace

int findCol(std::string_view target, const std::vector<std::string>& headers) {
  for (size_t i = 0; i < headers.size(); ++i) {
    if (headers[i] == target) return static_cast<int>(i);
  }
  return -1;
}

platform::Result<std::vector<ColInfo>> colToMap(const std::vector<std::string>& targets,
                                                const std::vector<std::string>& headers) {
  std::vector<ColInfo> cols;
  if (targets.empty()) {
    for (size_t i = 0; i < headers.size(); ++i) cols.push_back({static_cast<int>(i), headers[i]});
    return cols;
  }
  for (const std::string& t : targets) {
    int at = findCol(t, headers);
    if (at < 0) return Error("Could not find column " + t + " in header");
    cols.push_back({at, headers[static_cast<size_t>(at)]});
  }
  return cols;
}

namespace {

// How a load reaches the database: under a lock its caller holds throughout, or taking the lock
// for each step.
class Access {
 public:
  virtual ~Access() = default;
  // Runs `work` under the database lock; `rows` is what the load has inserted by then.
  virtual Error Locked(Store::ReloadHold::Phase phase, const long long& rows,
                       const std::function<Error(dblock::Guard&)>& work) = 0;
};

class HeldThroughout : public Access {
 public:
  explicit HeldThroughout(dblock::Guard& g) : g_(g) {}
  Error Locked(Store::ReloadHold::Phase, const long long&, const std::function<Error(dblock::Guard&)>& work) override {
    return work(g_);
  }

 private:
  dblock::Guard& g_;
};

class PerStep : public Access {
 public:
  explicit PerStep(Store& store) : store_(store) {}
  Error Locked(Store::ReloadHold::Phase phase, const long long& rows,
               const std::function<Error(dblock::Guard&)>& work) override {
    return store_.HoldForReload(phase, rows, work);
  }

 private:
  Store& store_;
};

// Rows read from the file, copied out of the reader's buffer so that the lock is taken only for
// their inserts.
class Batch {
 public:
  void Clear() {
    text_.clear();
    ends_.clear();
  }
  void Add(std::string_view value) {
    text_.append(value);
    ends_.push_back(text_.size());
  }
  std::string_view Value(size_t i) const {
    size_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(from, ends_[i] - from);
  }

 private:
  std::string text_;
  std::vector<size_t> ends_;
};

// Everything of a load up to its last row: prepares `insert`, reads the file and inserts its rows,
// counting them in `count`.
Error fill(Access& access, size_t batchRows, const std::string& filename, const std::vector<std::string>& fieldNames,
           std::string_view statement, std::optional<platform::sql::Statement>& insert, long long& count) {
  using Phase = Store::ReloadHold::Phase;
  if (Error err = access.Locked(Phase::Load, count, [&](dblock::Guard& g) {
        auto prepared = g.db().Prepare(statement);
        if (!prepared.ok()) return prepared.error();
        insert.emplace(std::move(prepared).value());
        return Error();
      })) {
    return err;
  }

  platform::io::Fd file(::open(filename.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return platform::io::FileError("open", filename, errno);
  LineReader reader(file.get(), filename);

  // The header is taken as read; an empty file has one empty name. A header that cannot be
  // read ends the load here, before any column is mapped.
  std::string_view first;
  if (!reader.Next(first)) {
    if (reader.err()) return reader.err();
    first = {};
  }
  const char sep = first.size() > 1 && first.find('\t', 1) != std::string_view::npos ? '\t' : ',';
  std::vector<std::string_view> pieces;
  split(first, sep, pieces);
  const std::vector<std::string> headers(pieces.begin(), pieces.end());
  const size_t width = headers.size();

  auto mapped = colToMap(fieldNames, headers);
  static const std::vector<ColInfo> kNone;
  vkcore::LogInfo("Column filter:", mapped.ok() ? mapped.value() : kNone);
  if (!mapped.ok()) return mapped.error();
  const std::vector<ColInfo>& cols = mapped.value();

  // The rows read before a failure to read are inserted all the same.
  std::vector<std::string_view> args(cols.size());
  Batch batch;
  std::string_view line;
  for (bool more = true; more;) {
    batch.Clear();
    size_t rows = 0;
    while (rows < batchRows && (more = reader.Next(line))) {
      line = platform::text::Trim(line, platform::text::kBlanks);
      if (line.empty()) continue;
      split(line, sep, pieces);
      if (pieces.size() < width) pieces.resize(width);
      for (const ColInfo& c : cols) batch.Add(platform::text::Trim(pieces[static_cast<size_t>(c.Index)], "\""));
      ++rows;
    }
    if (rows == 0) break;
    if (Error err = access.Locked(Phase::Load, count, [&](dblock::Guard&) {
          for (size_t r = 0, v = 0; r < rows; ++r, ++count) {
            for (std::string_view& a : args) a = batch.Value(v++);
            if (Error e = insert->Exec(args)) return e;
          }
          return Error();
        })) {
      return err;
    }
  }
  return reader.err();
}

Error load(Access& access, size_t batchRows, const std::string& filename, const std::vector<std::string>& fieldNames,
           std::string_view statement, const LoadFinish& finish) {
  vkcore::LogInfo("Loading ", filename);
  const auto start = std::chrono::steady_clock::now();
  std::optional<platform::sql::Statement> insert;
  long long count = 0;
  const Error err = fill(access, batchRows, filename, fieldNames, statement, insert, count);
  lastLoadedRows = count;
  // The statement is finalized under the lock, as every use of the connection is made; the
  // finish, in the same hold, comes before the success line, so that whoever reads that line
  // finds the table as the load left it.
  (void)access.Locked(finish ? Store::ReloadHold::Phase::Swap : Store::ReloadHold::Phase::Load, count,
                      [&](dblock::Guard& g) {
                        insert.reset();
                        if (finish) finish(g, err);
                        return Error();
                      });
  if (err) return err;
  vkcore::LogInfof("Successfully loaded %v records from file %v in %v.\n", count, filename,
                   std::chrono::duration_cast<platform::text::Duration>(
                       std::chrono::steady_clock::now() - start));
  return {};
}

// Rows read per batch when the lock is held throughout: enough that a batch costs little, few
// enough that it stays in the caches.
constexpr size_t kHeldBatchRows = 1024;

}  // namespace

long long LastLoadedRows() { return lastLoadedRows; }

platform::Error LoadTable(dblock::Guard& g, const std::string& filename,
                          const std::vector<std::string>& fieldNames, std::string_view statement) {
  HeldThroughout access(g);
  return load(access, kHeldBatchRows, filename, fieldNames, statement, nullptr);
}

platform::Error LoadTableInBatches(Store& store, const std::string& filename,
                                   const std::vector<std::string>& fieldNames, std::string_view statement,
                                   const LoadFinish& finish) {
  PerStep access(store);
  return load(access, store.ReloadBatchRows(), filename, fieldNames, statement, finish);
}

}  // namespace filter::dal
