# Olvarn — developer entry points.
#   make run    set up, build and start the program (under Xvfb when there is no display)
#   make test   set up, build and run every test suite
#   make demo   build and start the program against the tests' stand-in server and a scripted call
BUILD ?= build
WERROR ?= OFF
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: setup web configure build run demo test test-native test-web clean

setup:
	bash scripts/setup.sh

web: setup
	cd web && npm run build

configure: web
	cmake -S . -B $(BUILD) -G Ninja -DOLVARN_WERROR=$(WERROR) $(CMAKE_FLAGS)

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

test: test-web test-native

clean:
	rm -rf $(BUILD) web/dist web/dist-site
