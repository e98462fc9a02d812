# The quick start: `make run` and `make test` on a fresh Debian or Ubuntu machine.
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
WERROR ?= OFF
FUZZ_SECONDS ?= 60
# ON: AddressSanitizer and UBSan over the whole suite; thread: ThreadSanitizer
# over the tests labelled threads or x11 (the soak aside), in a build of its
# own.
SANITIZE ?= ON

RELEASE := build/release
DEBUG := build/debug

.PHONY: all run test fuzz install uninstall deb bench clean

all: $(RELEASE)/src/entry/peekaroo

$(RELEASE)/src/entry/peekaroo: FORCE
	scripts/install-deps build
	cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DPEEKAROO_TESTS=OFF -DPEEKAROO_WERROR=$(WERROR) \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(RELEASE) -j $(JOBS) --target peekaroo

run: all
	scripts/install-deps run
	scripts/run $(RELEASE)/src/entry/peekaroo

ifeq ($(SANITIZE),thread)
TEST_BUILD := build/tsan
TEST_SELECT := -L 'threads|x11' -LE soak
# ThreadSanitizer needs its fixed memory layout, which a kernel with many
# bits of address randomisation breaks; where the personality may be set,
# the tests run without randomisation.
TEST_PREFIX := $(shell setarch $$(uname -m) -R true 2>/dev/null && echo setarch $$(uname -m) -R)
else
TEST_BUILD := $(DEBUG)
endif

test:
	scripts/install-deps build test desktop
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DPEEKAROO_SANITIZE=$(SANITIZE) -DPEEKAROO_WERROR=$(WERROR)
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && $(TEST_PREFIX) ctest --output-on-failure -j $(JOBS) $(TEST_SELECT)

# The libFuzzer harnesses, built with clang in build/fuzz, each run for
# FUZZ_SECONDS from its seeds in fuzz/corpus.
fuzz:
	scripts/install-deps build fuzz
	WERROR=$(WERROR) FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(JOBS) scripts/fuzz

bench:
	scripts/install-deps build test
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DPEEKAROO_TESTS=OFF -DPEEKAROO_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	build/bench/bench/bench_render
	build/bench/bench/bench_save
	build/bench/bench/bench_typeset
	scripts/install-deps demo
	scripts/bench-x11 build/bench
	scripts/bench-wayland build/bench

# scripts/install notes the folders it makes, for `make uninstall`.
install: all
	scripts/install $(RELEASE)

# Removes what `make install` wrote, as its install manifest lists it, and
# the folders it made that are empty afterwards.
uninstall:
	scripts/uninstall $(RELEASE)/install_manifest.txt

# A Debian package built by debhelper from a copy of the sources, so that
# dpkg-buildpackage writes build/deb/peekaroo_VERSION_ARCH.deb (and its
# -dbgsym package) inside the tree instead of beside the checkout. The
# caller's DEB_BUILD_OPTIONS (noopt, nostrip...) go through.
DEB_SOURCES := CMakeLists.txt LICENSE README.md docs src protocols data debian
deb:
	scripts/install-deps build package
	rm -rf build/deb
	mkdir -p build/deb/peekaroo
	cp -a $(DEB_SOURCES) build/deb/peekaroo/
	cd build/deb/peekaroo && WERROR=$(WERROR) DEB_BUILD_OPTIONS="$(strip $(DEB_BUILD_OPTIONS) parallel=$(JOBS))" \
	  dpkg-buildpackage -b -us -uc

clean:
	rm -rf build

FORCE:
