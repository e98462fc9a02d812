// The programs the tests start: a missing one fails its test at once by
// name, and every one of them is installed by `make test` from scripts/deps,
// so that a fresh machine runs the whole suite.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using namespace testing_support;

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string word; in >> word;) result.push_back(word);
    return result;
}

// The groups of scripts/deps that the Makefile's test target installs.
std::vector<std::string> makeTestGroups() {
    const std::string makefile = readFile(PEEKAROO_SOURCE_DIR "/Makefile");
    const std::string recipe = "\ntest:\n\tscripts/install-deps ";
    auto at = makefile.find(recipe);
    if (at == std::string::npos) return {};
    at += recipe.size();
    return words(makefile.substr(at, makefile.find('\n', at) - at));
}

std::vector<std::string> packagesOf(const std::vector<std::string>& groups) {
    std::vector<std::string> result;
    std::istringstream deps(readFile(PEEKAROO_SOURCE_DIR "/scripts/deps"));
    std::string group;
    for (std::string line; std::getline(deps, line);) {
        auto first = words(line);
        if (first.empty() || first[0].starts_with("#")) continue;
        if (first[0].starts_with("[")) {
            group = first[0].substr(1, first[0].size() - 2);
        } else if (std::find(groups.begin(), groups.end(), group) != groups.end()) {
            result.push_back(first[0]);
        }
    }
    return result;
}

// The packages apt installs for `packages`: they and all they depend on.
std::set<std::string> withDependencies(const std::vector<std::string>& packages) {
    std::vector<std::string> argv = {"apt-cache",       "depends",       "--recurse",
                                     "--no-recommends", "--no-suggests", "--no-conflicts",
                                     "--no-breaks",     "--no-replaces", "--no-enhances"};
    argv.insert(argv.end(), packages.begin(), packages.end());
    ProcessResult r = runProgram(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> result;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) {
        if (line.empty() || line[0] == ' ') continue;
        if (line.front() == '<' && line.back() == '>') line = line.substr(1, line.size() - 2);
        result.insert(line.substr(0, line.find(':')));
    }
    return result;
}

// Where dpkg may know a file: usr-merged systems run /usr/bin/x where the
// package lists /bin/x, and links lead to the file a package holds.
std::vector<std::string> namesOf(const std::string& path) {
    std::vector<std::string> names = {path};
    std::error_code ec;
    std::string real = std::filesystem::canonical(path, ec).string();
    if (!ec && real != path) names.push_back(real);
    for (std::size_t i = 0, n = names.size(); i < n; ++i)
        if (names[i].starts_with("/usr/")) names.push_back(names[i].substr(4));
    return names;
}

// The package that holds each file dpkg knows among `names`, in one
// question to dpkg (each asks it to read every package's file list).
std::map<std::string, std::string> owners(const std::vector<std::string>& names) {
    std::vector<std::string> argv = {"dpkg-query", "-S"};
    argv.insert(argv.end(), names.begin(), names.end());
    ProcessResult r = runProgram(argv);
    std::map<std::string, std::string> result;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) {
        if (line.starts_with("diversion by ")) continue;
        auto colon = line.rfind(": ");
        if (colon == std::string::npos) continue;
        std::string package = line.substr(0, std::min(colon, line.find(',')));
        result.emplace(line.substr(colon + 2), package.substr(0, package.find(':')));
    }
    return result;
}

// Every Debian system has the essential and required packages.
bool onEveryDebian(const std::string& package) {
    ProcessResult r = runProgram({"dpkg-query", "-W", "-f=${Essential} ${Priority}", package});
    return r.out.starts_with("yes ") || r.out.ends_with(" required");
}

TEST(TestPrograms, EachComesFromThePackagesMakeTestInstalls) {
    const auto groups = makeTestGroups();
    ASSERT_FALSE(groups.empty()) << "no `scripts/install-deps GROUP...` under the Makefile's test:";
    const auto installed = withDependencies(packagesOf(groups));
    ASSERT_FALSE(installed.empty());
    const char* searchPath = std::getenv("PATH");
    std::vector<std::pair<std::string, std::string>> found;  // program, path
    std::vector<std::string> names;
    for (const auto& program : testPrograms()) {
        try {
            found.emplace_back(program, requireProgram(program, searchPath ? searchPath : ""));
        } catch (const std::runtime_error& missing) {
            ADD_FAILURE() << missing.what();
            continue;
        }
        for (const auto& name : namesOf(found.back().second)) names.push_back(name);
    }
    const auto known = owners(names);
    for (const auto& [program, path] : found) {
        std::string package;
        for (const auto& name : namesOf(path))
            if (package.empty() && known.contains(name)) package = known.at(name);
        if (package.empty()) {
            ADD_FAILURE() << program << " (" << path << ") is in no Debian package";
        } else if (!installed.contains(package) && !onEveryDebian(package)) {
            ADD_FAILURE() << program << " (" << path << ") comes from the package " << package
                          << ", which scripts/deps' groups for `make test` do not bring in";
        }
    }
}

// The fixtures' own check, before anything is started: a missing program
// is named, and one of the system's that testPrograms leaves out is refused.
TEST(TestPrograms, AMissingOrUnlistedProgramFailsAtOnceByName) {
    auto message = [](auto start) -> std::string {
        try {
            start();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "started";
    };
    EXPECT_EQ(message([] {
                  runProgram({"peekaroo-no-such-program", "x"});
              }),
              "peekaroo-no-such-program is not installed");
    EXPECT_EQ(message([] { Background({"/usr/bin/peekaroo-no-such-program"}); }),
              "/usr/bin/peekaroo-no-such-program is not installed");
    // The program setpriv would run, as the sway fixture starts sway.
    EXPECT_EQ(
        message([] {
            Background({"/usr/bin/setpriv", "--reuid=nobody", "--", "peekaroo-no-such-program"});
        }),
        "peekaroo-no-such-program is not installed");
    EXPECT_EQ(message([] { runProgram({"true"}); }),
              "true is started by a test but not named in testPrograms "
              "(tests/support/support.cpp), nor its package in scripts/deps");
}

}  // namespace
