/*
 * Collects the README's curl examples. Each "$ curl" command is joined across backslash-continued
 * lines. It is paired with the lines after it, up to the next "$ " line or code fence, and kept as
 * path, POST body and expected answer.
 */
#include "tests/support/readme.h"

#include <fstream>
#include <regex>

namespace testsupport {

std::vector<ReadmeExample> ReadmeExamples() {
  std::ifstream in(README_FILE);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  static const std::regex post(R"(^\$ curl -X POST http://localhost:8080(/\S+) \\ *-d '(.*)'$)");
  static const std::regex get(R"(^\$ curl http://localhost:8080(/\S+)( .*)?$)");
  std::vector<ReadmeExample> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("$ curl")) continue;
    std::string command = lines[i];
    while (command.ends_with("\\") && i + 1 < lines.size()) {
      const std::string& next = lines[++i];
      // Continuation lines lose their leading spaces and are joined with one space.
      command += " " + next.substr(next.find_first_not_of(' '));
    }
    std::string answer;
    while (i + 1 < lines.size() && !lines[i + 1].starts_with("$ ") && !lines[i + 1].starts_with("```")) {
      answer += lines[++i] + "\n";
    }
    while (answer.ends_with("\n")) answer.pop_back();
    std::smatch m;
    // Commands containing Get( are skipped. Commands matching neither pattern are dropped.
    if (command.find("Get(") != std::string::npos) continue;
    if (std::regex_match(command, m, post)) {
      out.push_back({m[1], m[2], answer});
    } else if (std::regex_match(command, m, get)) {
      out.push_back({m[1], "", answer});
    }
  }
  return out;
}

}  // namespace testsupport
