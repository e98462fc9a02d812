// `make install` and `make uninstall` through their scripts, on this build:
// an uninstall leaves the prefix as the install found it.
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using namespace testing_support;

// Every path under `root`, folders included, relative to it.
std::set<std::string> tree(const std::string& root) {
    std::set<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        paths.insert(std::filesystem::relative(entry.path(), root).string());
    return paths;
}

void installAndUninstall(const std::string& prefix, int installs) {
    for (int i = 0; i < installs; ++i) {
        auto installed =
            runProgram({PEEKAROO_SOURCE_DIR "/scripts/install", PEEKAROO_BUILD_DIR, prefix});
        ASSERT_EQ(installed.status, 0) << installed.err;
    }
    EXPECT_TRUE(exists(prefix + "/bin/peekaroo"));
    EXPECT_TRUE(exists(prefix + "/share/icons/hicolor/scalable/apps/peekaroo.svg"));
    auto removed = runProgram(
        {PEEKAROO_SOURCE_DIR "/scripts/uninstall", PEEKAROO_BUILD_DIR "/install_manifest.txt"});
    ASSERT_EQ(removed.status, 0) << removed.err;
}

// One test, as every install of this build shares its manifest. A prefix
// in use: a folder with another program's file, an empty folder the install
// also writes into, one it never touches; installed once, then twice (an
// install over an earlier one). Then a private prefix the install made,
// which goes whole.
TEST(Install, UninstallLeavesThePrefixAsItWas) {
    TempDir scratch;
    const std::string prefix = scratch / "usr";
    std::filesystem::create_directories(prefix + "/share/man/man1");
    writeFile(prefix + "/share/man/man1/other.1", "");
    std::filesystem::create_directories(prefix + "/share/applications");
    std::filesystem::create_directories(prefix + "/lib/other");
    const auto before = tree(scratch.path());
    for (int installs : {1, 2}) {
        installAndUninstall(prefix, installs);
        EXPECT_EQ(tree(scratch.path()), before) << installs << " install(s)";
    }

    TempDir fresh;
    installAndUninstall(fresh / "opt/peekaroo", 1);
    EXPECT_EQ(tree(fresh.path()), std::set<std::string>{});
}

}  // namespace
