# The two commands of the suite: `make run` and `make test` (see README.md).
SHELL := /bin/bash
JOBS  ?= $(shell nproc)
BUILD ?= build
SAN   ?= build-san

# Debian packages the build, the tests and `make run` need. python3-spf ships the public
# RFC 7208 SPF test suite (rfc7208-tests.yml) that the SPF test reads with python3-yaml.
PACKAGES := cmake g++ make libgtest-dev libgmock-dev libssl-dev openssl python3 \
            clang libclang-rt-14-dev python3-yaml python3-spf swaks
# fetchmail: a real POP3 client that the POP3 server's end-to-end test runs.
PACKAGES += fetchmail
# Dovecot: a POP3 and IMAP4 server we did not write, for the collectors' tests; faketime ages mails for the purger's test.
PACKAGES += dovecot-pop3d dovecot-imapd faketime
# bsdutils: util-linux logger, the syslog sender of the syslog server's end-to-end tests.
PACKAGES += bsdutils
# IMAP4 clients of the end-to-end tests.
PACKAGES += isync mutt

.PHONY: all deps build build-san run test test-unit test-san clean

all: build

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# Unit tests and fuzz targets again under AddressSanitizer and UndefinedBehaviorSanitizer (clang).
build-san: deps
	CC=clang CXX=clang++ cmake -S . -B $(SAN) -DCMAKE_BUILD_TYPE=Debug \
	  -DTOLVANE_UNIT_ONLY=ON -DTOLVANE_SANITIZE=ON -DTOLVANE_FUZZ=ON >/dev/null
	cmake --build $(SAN) -j $(JOBS)

test: build build-san
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(SAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

run: build
	@./tools/run-suite.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(SAN)
