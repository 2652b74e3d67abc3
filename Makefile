# Every target installs what is missing, configures and builds first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps configure build test demo install clean sanitize sanitize-asan sanitize-tsan \
	sanitize-tsan-window

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) > /dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The builds that CI runs stop on any compiler warning.
test sanitize-asan sanitize-tsan: CMAKE_FLAGS += -DVISTRUE_WERROR=ON

# Every run of ctest fails when it finds no tests (a build configured without them).
# The real-window tests (label window) judge what a real screen shows against the
# clock; one that fails is run once more, with a line that names it, so a loaded
# machine's stall is not taken for a fault. No other test is run again.
test: build
	@cd $(BUILD_DIR) && SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy \
		$(CURDIR)/scripts/ctest-window-retry --output-on-failure --no-tests=error -j $(JOBS)

demo: build
	@scripts/demo $(BUILD_DIR)

# The programs into PREFIX/bin, their man pages into PREFIX/share/man/man1: the
# README's hand build, in its folder, without the tests.
PREFIX ?= /usr/local
RELEASE_DIR := build-release
install: deps
	@cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF > /dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS)
	@cmake --install $(RELEASE_DIR) --prefix $(PREFIX)

# Sanitizer builds, each in its own directory: build-asan (address and undefined
# behaviour) and build-tsan (threads) each run every test, the real-window ones
# included (the tests' time-outs grow by the sanitizer's slowdown,
# tests/support/run_program.h). ThreadSanitizer writes its reports into
# build-tsan/tsan-reports, so a race in a player fails the run even where its test does
# not look at the player's exit status. Both run even
# when the first fails, so one call reports both; the status says whether either failed.
# The eye-trace store's 1 GB reservation is untouched memory, which ASan accepts as is.
# gcc 12 with the sanitizers warns of "maybe uninitialized" members inside std::regex
# and std::function (a known false alarm); the plain build keeps that warning.
ASAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=undefined \
	-fno-omit-frame-pointer -Wno-maybe-uninitialized
TSAN_FLAGS := -fsanitize=thread -Wno-maybe-uninitialized
HEADLESS := SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy
UBSAN_ENV := UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The real-window tests start the players through stdbuf, whose preloaded library
# comes before the ASan runtime (harmless, but ASan refuses it unless told), and SDL's
# X11 driver leaves allocations of libdbus and of the X libraries it unloads at exit,
# which leak checking cannot tell from ours: those tests run without it. They are the
# tests labelled window (tests/CMakeLists.txt).
ASAN_ENV := ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp
ASAN_ENV_WINDOW := ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0
TSAN_REPORTS := $(CURDIR)/build-tsan/tsan-reports
TSAN_ENV := TSAN_OPTIONS="halt_on_error=0 suppressions=$(CURDIR)/tests/tsan.supp \
	log_path=$(TSAN_REPORTS)/report"
# Runs ctest in build-tsan with the arguments in $(1); fails on a failed test or a report.
define run-tsan
	@rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	@cd build-tsan && status=0; \
	$(HEADLESS) $(TSAN_ENV) ctest --output-on-failure --no-tests=error -j $(JOBS) $(1) \
		|| status=1; \
	if [ -n "$$(ls -A $(TSAN_REPORTS))" ]; then \
		cat $(TSAN_REPORTS)/*; echo "ThreadSanitizer reports in $(TSAN_REPORTS)"; status=1; \
	fi; exit $$status
endef

sanitize:
	@status=0; \
	$(MAKE) --no-print-directory sanitize-asan || status=1; \
	$(MAKE) --no-print-directory sanitize-tsan || status=1; \
	exit $$status

sanitize-asan: deps
	@cmake -S . -B build-asan $(CMAKE_FLAGS) -DCMAKE_C_FLAGS="$(ASAN_FLAGS)" \
		-DCMAKE_CXX_FLAGS="$(ASAN_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(ASAN_FLAGS)" > /dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && status=0; \
	$(HEADLESS) $(UBSAN_ENV) $(ASAN_ENV) ctest --output-on-failure -j $(JOBS) \
		--no-tests=error -LE window || status=1; \
	$(HEADLESS) $(UBSAN_ENV) $(ASAN_ENV_WINDOW) ctest --output-on-failure -j $(JOBS) \
		--no-tests=error -L window || status=1; \
	exit $$status

sanitize-tsan: deps
	@cmake -S . -B build-tsan $(CMAKE_FLAGS) -DCMAKE_C_FLAGS="$(TSAN_FLAGS)" \
		-DCMAKE_CXX_FLAGS="$(TSAN_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(TSAN_FLAGS)" > /dev/null
	@cmake --build build-tsan -j $(JOBS)
	$(call run-tsan,)
# Only the real-window tests, in the build above.
sanitize-tsan-window:
	$(call run-tsan,-L window)

# Every build folder the targets here and the scripts they run make.
clean:
	rm -rf $(BUILD_DIR) $(RELEASE_DIR) build-asan build-tsan build-fuzz build-install build-clang
