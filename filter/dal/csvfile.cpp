#include "filter/dal/csvfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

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

platform::Error LoadTable(dblock::Guard& g, const std::string& filename,
                          const std::vector<std::string>& fieldNames, std::string_view statement) {
  vkcore::LogInfo("Loading ", filename);
  const auto start = std::chrono::steady_clock::now();

  auto insert = g.db().Prepare(statement);
  if (!insert.ok()) return insert.error();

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

  std::vector<std::string_view> args(cols.size());
  long long count = 0;
  std::string_view line;
  while (reader.Next(line)) {
    line = platform::text::Trim(line, platform::text::kBlanks);
    if (line.empty()) continue;
    split(line, sep, pieces);
    if (pieces.size() < width) pieces.resize(width);
    for (size_t i = 0; i < cols.size(); ++i) {
      args[i] = platform::text::Trim(pieces[static_cast<size_t>(cols[i].Index)], "\"");
    }
    if (Error err = insert.value().Exec(args)) return err;
    ++count;
  }
  if (reader.err()) return reader.err();

  vkcore::LogInfof("Successfully loaded %v records from file %v in %v.\n", count, filename,
                   std::chrono::duration_cast<platform::text::Duration>(
                       std::chrono::steady_clock::now() - start));
  return {};
}

}  // namespace filter::dal
