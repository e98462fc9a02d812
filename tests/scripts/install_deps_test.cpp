// scripts/install-deps as `make run` and `make test` use it, against
// stand-ins for dpkg-query, apt-get and sudo, so nothing is installed.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using namespace testing_support;

// Every package is missing; apt-get logs its arguments and, like the real
// one, gives up at once on a held dpkg lock unless told to wait for it.
struct FakeApt {
    TempDir dir;
    std::string log = dir / "apt.log";

    FakeApt() {
        writeFile(dir / "dpkg-query", "#!/bin/sh\nprintf not-installed\n", 0755);
        writeFile(dir / "sudo", "#!/bin/sh\nexec \"$@\"\n", 0755);
        writeFile(dir / "apt-get",
                  "#!/bin/sh\n"
                  "echo \"$*\" >>\"" + log + "\"\n"
                  "case \"$*\" in *DPkg::Lock::Timeout=*) ;; *)\n"
                  "  echo 'E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by "
                  "process 4242 (apt-get)' >&2; exit 100 ;; esac\n"
                  "case \" $* \" in *' install '*) if [ -n \"$APT_FAILS\" ]; then\n"
                  "  echo \"$APT_FAILS\" >&2; exit 100; fi ;; esac\n",
                  0755);
    }

    ProcessResult run(const std::string& failure = {}) const {
        return runProgram({"/bin/sh", std::string(PEEKAROO_SOURCE_DIR) + "/scripts/install-deps",
                           "run"},
                          {{"PATH", dir.path() + ":/usr/bin:/bin"}, {"APT_FAILS", failure}});
    }
};

TEST(InstallDeps, WaitsForTheDpkgLockInsteadOfGivingUp) {
    FakeApt apt;
    ProcessResult r = apt.run();
    EXPECT_EQ(r.status, 0) << r.err;
    auto calls = readFile(apt.log);
    EXPECT_EQ(calls,
              "-o DPkg::Lock::Timeout=900 update -qq\n"
              "-o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "
              "libfribidi0 libnotify-bin libtesseract5 tesseract-ocr-eng wl-clipboard\n");
}

TEST(InstallDeps, NamesAptsOwnReasonWhenItFails) {
    FakeApt apt;
    ProcessResult r = apt.run("E: Unable to locate package wl-clipboard");
    EXPECT_EQ(r.status, 1);
    const std::string ending =
        "Peekaroo could not install the Debian packages it needs: libfribidi0 libnotify-bin "
        "libtesseract5 tesseract-ocr-eng wl-clipboard\n"
        "apt-get says:\n"
        "    E: Unable to locate package wl-clipboard\n";
    ASSERT_GE(r.err.size(), ending.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - ending.size()), ending) << r.err;
}

}  // namespace
