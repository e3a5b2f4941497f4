// Test support: the curl examples of the README with the answers printed under them, so that the
// tests that start the service on the example home check what the README promises.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// One request of the README: a POST with its body, or a plain GET; and the answer printed under it.
struct ReadmeExample {
  std::string path;
  std::string body;  // empty: GET
  std::string answer;
};

// The curl examples of the README's shell blocks that run against the example home, in the
// README's order, without the ones whose answers cannot repeat (headers with -i, Get's refresh
// times).
std::vector<ReadmeExample> ReadmeExamples();

}  // namespace testsupport
