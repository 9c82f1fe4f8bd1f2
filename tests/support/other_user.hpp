#pragma once
// Runs a piece of a test as another user of the machine, the way a second desktop user would
// meet the files the program or its scripts wrote.
#include <functional>
#include <string>

namespace pv::test {

// Runs `body` in a child process as the user "nobody" (uid and gid 65534) when the test runs as
// root, else as the test's own user, and returns the text the body returned, or a text starting
// with "child failed" when it could not run.
std::string run_as_other_user(const std::function<std::string()>& body);

}  // namespace pv::test
