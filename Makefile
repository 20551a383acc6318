# The two commands of the suite: `make run` and `make test` (see README.md).
SHELL := /bin/bash
JOBS  ?= $(shell nproc)
BUILD ?= build
SAN   ?= build-san

# Debian packages the build and `make run` need: the compiler and libraries (GoogleTest too,
# since the build is configured with its tests), lighttpd for the web administration, and
# the clients of README.md's first examples (swaks, fetchmail, mutt, mbsync of isync, and
# util-linux logger of bsdutils).
RUN_PACKAGES := cmake g++ make libgtest-dev libgmock-dev libssl-dev openssl python3 lighttpd \
                swaks fetchmail mutt isync bsdutils

# Debian packages only the tests need besides. clang and its runtime: the sanitizer build.
# python3-spf ships the public RFC 7208 SPF test suite (rfc7208-tests.yml) that the SPF test
# reads with python3-yaml.
PACKAGES := $(RUN_PACKAGES) clang libclang-rt-14-dev python3-yaml python3-spf
# Dovecot: a POP3 and IMAP4 server we did not write, for the collectors' tests; faketime ages mails for the purger's test.
PACKAGES += dovecot-pop3d dovecot-imapd faketime
# The web administration's tests drive headless Chromium through Selenium.
PACKAGES += chromium chromium-driver python3-selenium
# python3-dkim: signs and verifies the mails whose header values must survive storage.
PACKAGES += python3-dkim
# python3-aiosmtpd: the SMTP sink that the sending client's and the list tools' tests send to.
PACKAGES += python3-aiosmtpd
# GNU time: the peak memory of one run of a tool (a child forked from the test process would
# count the test's own memory as its peak).
PACKAGES += time

# Peers the benchmarks compare with, not needed by the tests (see docs/performance.md):
# Postfix (a private instance, and its smtp-source client), rsyslog, bogofilter; GNU time
# (installed for the tests too) measures the peak memory of short program runs.
BENCH_PACKAGES := postfix rsyslog bogofilter dovecot-pop3d dovecot-imapd time

.PHONY: all deps run-deps build programs build-san run test test-unit test-san clean bench-deps bench bench-table

all: build

# Installs the Debian packages of the list $(1) that are missing.
define install_missing
	@missing=""; for p in $(1); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi
endef

deps:
	$(call install_missing,$(PACKAGES))

run-deps:
	$(call install_missing,$(RUN_PACKAGES))

configure = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: deps
	$(configure)
	cmake --build $(BUILD) -j $(JOBS)

# The suite's programs alone, no test program: what `make run` starts, and what those start.
programs: run-deps
	$(configure)
	cmake --build $(BUILD) -j $(JOBS) --target programs

# Unit tests and fuzz targets again under AddressSanitizer and UndefinedBehaviorSanitizer (clang).
build-san: deps
	CC=clang CXX=clang++ cmake -S . -B $(SAN) -DCMAKE_BUILD_TYPE=Debug \
	  -DTOLVANE_UNIT_ONLY=ON -DTOLVANE_SANITIZE=ON -DTOLVANE_FUZZ=ON >/dev/null
	cmake --build $(SAN) -j $(JOBS)

# Both stages run even when the first fails, so one run shows every failure; the end of
# each failed test's output is printed again last, where a long log is read first.
test: build build-san
	@rc=0; \
	(cd $(BUILD) && ctest --output-on-failure -j $(JOBS)) || rc=1; \
	(cd $(SAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)) || rc=1; \
	if [ $$rc != 0 ]; then python3 tools/failed-tests.py $(BUILD) $(SAN); fi; \
	exit $$rc

run: programs
	@./tools/run-suite.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(SAN)

# The benchmarks' peers; Postfix is installed without a configuration of its own (no
# system mail service), the benchmarks run private instances.
bench-deps:
	@missing=""; for p in $(BENCH_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  echo "postfix postfix/main_mailer_type select No configuration" | $$SUDO debconf-set-selections; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi

# Every side-by-side benchmark once with small sizes, and the servers' reply latency (a few
# minutes); `make bench-table` runs the sizes of the table in docs/performance.md (half an
# hour or more).
bench: build bench-deps
	python3 bench/smtp_accept.py --build $(BUILD) --sessions 20 --mails 200 --rounds 3
	python3 bench/smtp_to_mailbox.py --build $(BUILD) --mails 200 --rounds 3
	python3 bench/pop3_login.py --build $(BUILD) --mails 2000 --rounds 3
	python3 bench/imap_fetch.py --build $(BUILD) --mails 200 --rounds 3 --idle 100
	python3 bench/reply_latency.py --build $(BUILD) --rounds 1

bench-table: build bench-deps
	python3 bench/smtp_accept.py --build $(BUILD) --sessions 16,20,100,128 --mails 2000
	python3 bench/smtp_to_mailbox.py --build $(BUILD) --mails 2000 --sessions 20
	python3 bench/pop3_login.py --build $(BUILD) --mails 2000,20000
	python3 bench/imap_fetch.py --build $(BUILD) --mails 2000 --idle 1000
	python3 bench/mailbox_growth.py --build $(BUILD)
