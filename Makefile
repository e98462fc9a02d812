# The quick start: `make run` and `make test` on a fresh Debian or Ubuntu machine.
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
WERROR ?= OFF

RELEASE := build/release
DEBUG := build/debug

.PHONY: all run test install deb bench clean

all: $(RELEASE)/src/entry/peekaroo

$(RELEASE)/src/entry/peekaroo: FORCE
	scripts/install-deps build
	cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DPEEKAROO_TESTS=OFF -DPEEKAROO_WERROR=$(WERROR) \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(RELEASE) -j $(JOBS) --target peekaroo

run: all
	scripts/install-deps run
	scripts/run $(RELEASE)/src/entry/peekaroo

test:
	scripts/install-deps build test desktop
	cmake -S . -B $(DEBUG) -DCMAKE_BUILD_TYPE=Debug -DPEEKAROO_SANITIZE=ON -DPEEKAROO_WERROR=$(WERROR)
	cmake --build $(DEBUG) -j $(JOBS)
	cd $(DEBUG) && ctest --output-on-failure -j $(JOBS)

bench:
	scripts/install-deps build test
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DPEEKAROO_TESTS=OFF -DPEEKAROO_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	build/bench/bench/bench_render
	build/bench/bench/bench_save
	scripts/install-deps demo
	scripts/bench-x11 build/bench
	scripts/bench-wayland build/bench

install: all
	cmake --install $(RELEASE)

# A Debian package (build/deb/peekaroo_VERSION_ARCH.deb), installed under /usr.
deb:
	scripts/install-deps build package
	cmake -S . -B build/deb -DCMAKE_BUILD_TYPE=Release -DPEEKAROO_TESTS=OFF -DPEEKAROO_WERROR=$(WERROR) \
	  -DCMAKE_INSTALL_PREFIX=/usr
	cmake --build build/deb -j $(JOBS) --target peekaroo
	cd build/deb && cpack -G DEB

clean:
	rm -rf build

FORCE:
