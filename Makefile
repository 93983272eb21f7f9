# Olvarn — developer entry points.
#   make run    set up, build and start the program (under Xvfb when there is no display)
#   make test   set up, build and run every test suite: the front end is bundled first (the program
#               embeds it), then its type check and Vitest suites run beside the native build and
#               native suites; a failure of either fails the target
#   make demo   build and start the program against the tests' stand-in server and a scripted call
BUILD ?= build
WERROR ?= OFF
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DOLVARN_WERROR=$(WERROR) $(CMAKE_FLAGS)

.PHONY: setup web web-bundle configure build run demo test test-native test-web clean web-tests-beside native-tests-beside

setup:
	bash scripts/setup.sh

web: setup
	cd web && npm run build

# The bundle alone, without the type check: `test` checks the types beside the native build.
web-bundle: setup
	cd web && npm run bundle

configure: web
	$(CONFIGURE)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	bash scripts/run.sh $(BUILD)/src/olvarn

demo: build
	bash scripts/demo.sh $(BUILD)

test-web: setup
	cd web && npm test

test-native: build
	bash scripts/test.sh $(BUILD)

# The two halves of `test`, run side by side once the front end is bundled. The type check's and
# Vitest's output is kept apart and shown whole when they end, so that its lines do not interleave
# the build's.
web-tests-beside:
	@log=$$(mktemp); (cd web && npm run typecheck && npm test) >"$$log" 2>&1; rc=$$?; \
	echo "==== Type check and Vitest (cd web && npm run typecheck && npm test): exit status $$rc"; \
	cat "$$log"; rm -f "$$log"; echo "==== Vitest end"; exit $$rc

native-tests-beside:
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS)
	bash scripts/test.sh $(BUILD)

# -k: a failing half does not stop the other one; make still fails when either failed.
test: web-bundle
	@$(MAKE) --no-print-directory -k -j2 web-tests-beside native-tests-beside

clean:
	rm -rf $(BUILD) web/dist web/dist-site
