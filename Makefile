# Entry points for people and CI; CMake + Ninja do the real work.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
JOBS       ?= $(shell nproc)

CMAKE_FLAGS ?=

# make install: DESTDIR for staging, PREFIX for the executables, SYSCONFDIR
# for the configuration, UNITDIR for the systemd unit.
DESTDIR    ?=
PREFIX     ?= /usr/local
SYSCONFDIR ?= /etc
UNITDIR    ?= /etc/systemd/system

.PHONY: all setup build demo test test-asan test-tsan bench fuzz install clean

all: build

setup:
	@scripts/setup

$(BUILD)/build.ninja: | setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The whole system on this machine (as root): see scripts/demo.
demo:
	BUILD=$(BUILD) scripts/demo

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELNO_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure

test-tsan: setup
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELNO_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS=suppressions=$(CURDIR)/tests/tsan.supp ctest --test-dir $(TSAN_BUILD) -j $(JOBS) --output-on-failure

# Every benchmark, then one table of the results.
bench: build
	$(BUILD)/bench/qel_bench
	BUILD=$(BUILD) bench/all

# libFuzzer targets of the parsers (clang-14, AddressSanitizer and
# UndefinedBehaviorSanitizer), each run for FUZZ_SECONDS. A target is named
# by its source directory and name; its seeds are in seeds/<name> beside it
# and its corpus grows in $(FUZZ_BUILD)/corpus/<name>.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= net/fuzz/fuzz_query net/fuzz/fuzz_cookies net/fuzz/fuzz_media_type \
  net/fuzz/fuzz_urlencoded_form net/fuzz/fuzz_multipart \
  fuzz/fuzz_request_head fuzz/fuzz_reply fuzz/fuzz_accept_language fuzz/fuzz_traceparent fuzz/fuzz_upload_args \
  fuzz/fuzz_config fuzz/fuzz_tcp_table fuzz/fuzz_proxy_header fuzz/fuzz_recordings
fuzz: setup
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DZELNO_FUZZ=ON -DZELNO_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(notdir $(FUZZ_TARGETS))
	set -e; for p in $(FUZZ_TARGETS); do \
	  t=$$(basename $$p); d=$$(dirname $$p); \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	  $(FUZZ_BUILD)/$$d/$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_BUILD)/$$t- $(FUZZ_BUILD)/corpus/$$t $$d/seeds/$$t; \
	done

# zelno and our ttyd, the systemd unit, and an example configuration
# unless one exists already.
SUBST = sed -e 's|@PREFIX@|$(PREFIX)|g' -e 's|@SYSCONFDIR@|$(SYSCONFDIR)|g'
install: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target zelno ttyd
	install -d $(DESTDIR)$(PREFIX)/bin $(DESTDIR)$(PREFIX)/lib/zelno $(DESTDIR)$(UNITDIR) $(DESTDIR)$(SYSCONFDIR)/zelno
	install -m 0755 $(BUILD)/zelno/zelno $(DESTDIR)$(PREFIX)/bin/zelno
	install -m 0755 $(BUILD)/ttyd/ttyd $(DESTDIR)$(PREFIX)/lib/zelno/ttyd
	$(SUBST) dist/zelno.service > $(DESTDIR)$(UNITDIR)/zelno.service
	chmod 0644 $(DESTDIR)$(UNITDIR)/zelno.service
	@if [ -e $(DESTDIR)$(SYSCONFDIR)/zelno/zelno.yaml ]; then \
	  echo "keeping $(DESTDIR)$(SYSCONFDIR)/zelno/zelno.yaml"; \
	else \
	  $(SUBST) dist/zelno.yaml > $(DESTDIR)$(SYSCONFDIR)/zelno/zelno.yaml && \
	  chmod 0644 $(DESTDIR)$(SYSCONFDIR)/zelno/zelno.yaml && \
	  echo "wrote $(DESTDIR)$(SYSCONFDIR)/zelno/zelno.yaml: set ums and hosts"; \
	fi

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
