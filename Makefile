# Thin wrapper over CMake. `make run` and `make test` work on a fresh machine.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

# Debian packages the build, the tests and `make run` need.
DEPS = build-essential cmake libgtest-dev libcrypt-dev perl libperl-dev \
       libtie-ixhash-perl libcgi-pm-perl curl media-types \
       libcgi-application-perl awstats gitweb git
# The PSGI adapter's tests: Plack (its server test suite), Test::TCP, and
# the two frameworks they run.
DEPS += libplack-perl libtest-tcp-perl libhttp-message-perl libdancer2-perl \
        libmojolicious-perl
# TLS: the library, the openssl tool (test and `make run` certificates) and
# the TLS client of the tests.
DEPS += libssl-dev openssl libio-socket-ssl-perl
# HTTP/2: the library, and h2load/nghttp for the tests and the benchmark.
DEPS += libnghttp2-dev nghttp2-client pkg-config

.PHONY: all deps build test sanitize run bench fuzz clean tls-cert

all: build

deps:
	@missing=""; for p in $(DEPS); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -z "$$missing" ]; then exit 0; fi; \
	if [ "$$(id -u)" = 0 ]; then \
	  echo "installing:$$missing"; \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing >/dev/null \
	    || { apt-get update >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; }; \
	else \
	  echo "missing packages; run: sudo apt-get install -y$$missing"; exit 1; \
	fi

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The unit and end-to-end tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, in build-sanitize. A report from any process
# (the master, a worker) is a failure: the test helper gives every server
# its own log_path under its root and fails the test that finds a report
# there; the directory below catches processes started outside it.
SAN_BUILD ?= build-sanitize
SAN_REPORTS = $(CURDIR)/$(SAN_BUILD)/sanitizer-reports
SAN_OPTIONS = halt_on_error=1:abort_on_error=1:print_summary=1
# ostrel-perl, which has the Perl module linked in and exports its symbols,
# opens a mod_tolvane.so given to LoadModule only to refuse it: every global
# of the library then binds to the executable's and is registered twice at
# one address. Level 1 still reports two definitions of different sizes.
SAN_ASAN = detect_leaks=0:detect_odr_violation=1
sanitize: deps
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_SANITIZE=ON
	cmake --build $(SAN_BUILD) -j $(JOBS)
	@rm -rf $(SAN_REPORTS) && mkdir -p $(SAN_REPORTS)
	cd $(SAN_BUILD) && \
	  ASAN_OPTIONS=$(SAN_ASAN):$(SAN_OPTIONS):suppressions=$(CURDIR)/tests/asan.supp:log_path=$(SAN_REPORTS)/asan \
	  UBSAN_OPTIONS=print_stacktrace=1:$(SAN_OPTIONS):suppressions=$(CURDIR)/tests/ubsan.supp:log_path=$(SAN_REPORTS)/ubsan \
	  ctest --output-on-failure -j $(JOBS)
	@if ls $(SAN_REPORTS)/* >/dev/null 2>&1; then \
	  echo "sanitizer reports in $(SAN_REPORTS):"; cat $(SAN_REPORTS)/*; exit 1; fi

run: build tls-cert
	@mkdir -p logs
	$(BUILD)/bin/ostrel -f conf/ostrel.conf -d $(CURDIR) -D HTTPS

# The example configuration's HTTPS listener: a self-signed certificate for
# localhost, made once into the build directory (never committed); its key
# is readable by its owner only.
TLS_DIR = build/tls
tls-cert: $(TLS_DIR)/localhost.pem

$(TLS_DIR)/localhost.pem:
	@mkdir -p $(TLS_DIR)
	umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
	  -days 365 -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
	  -keyout $(TLS_DIR)/localhost.key -out $@ 2>/dev/null

bench: build
	bench/run.sh

fuzz:
	cmake -S . -B $(BUILD)-fuzz -DOSTREL_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(BUILD)-fuzz -j $(JOBS)

clean:
	rm -rf $(BUILD) $(BUILD)-fuzz $(SAN_BUILD)
