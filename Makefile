# Olvarn — developer entry points.
#   make run    set up, build and start the program (under Xvfb when there is no display)
#   make test   set up, build and run every test suite: the front end is bundled first (the program
#               embeds it), then its type check and Vitest suites run beside the native build and
#               native suites; a failure of either fails the target
#   make demo   build what the demo runs (the program, the window tests' host and stand-in server) and
#               start it against that stand-in and a scripted call; the front end is bundled again only
#               when one of its sources is newer than the bundle, so a second run starts at once
BUILD ?= build
WERROR ?= OFF
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DOLVARN_WERROR=$(WERROR) $(CMAKE_FLAGS)

.PHONY: setup web web-bundle configure build run demo demo-build test test-native test-web clean web-tests-beside native-tests-beside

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

# What the bundle is made of (the front end's tests are not in it).
WEB_INPUTS := $(shell find web/src web/brand web/public web/scripts -type f ! -name '*.test.ts' ! -name '*.test.tsx' 2>/dev/null) \
	web/index.html web/package.json web/package-lock.json web/vite.config.ts web/tsconfig.json
DEMO_TARGETS = olvarn olvarn_e2e_host olvarn_e2e_server

# The bundle's page is written last, and a failed bundle leaves none (the folder is emptied first).
web/dist/index.html: $(WEB_INPUTS) | setup
	cd web && npm run bundle

# Configured once; the build configures itself again when a CMake file changes.
$(BUILD)/build.ninja: | setup web/dist/index.html
	$(CONFIGURE)

demo-build: setup web/dist/index.html $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)

demo: demo-build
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
