BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: setup build test bench clean run

setup:
	scripts/setup

build:
	cmake -S . -B $(BUILD_DIR) -G Ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: setup build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

BENCH_TARGETS = nelta_bench nelta_server_bench nelta_service_load_bench nelta_platform_bench nelta_snip_bench

bench: build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target $(BENCH_TARGETS)
	$(BUILD_DIR)/bench/nelta_bench
	$(BUILD_DIR)/bench/server/nelta_server_bench
	$(BUILD_DIR)/bench/server/nelta_service_load_bench
	node bench/views/hub_render.mjs
	QTWEBENGINE_DISABLE_SANDBOX=1 tests/env/desktop-session.sh -- bench/shell/startup.sh $(BUILD_DIR)/src/shell/nelta
	tests/env/desktop-session.sh --atspi -- $(BUILD_DIR)/bench/platform/nelta_platform_bench
	tests/env/desktop-session.sh --screen 1920x1080x24 -- $(BUILD_DIR)/bench/snip/nelta_snip_bench
	NELTA_TEST_PROGRAM=$(BUILD_DIR)/src/shell/nelta NELTA_TEST_SERVER=$(BUILD_DIR)/server/nelta-server \
	NELTA_TEST_TEXT_APP=tests/platform/text_app.py \
	tests/env/desktop-session.sh --atspi --keyring -- node bench/e2e/latency.mjs
	NELTA_TEST_PROGRAM=$(BUILD_DIR)/src/shell/nelta NELTA_TEST_SERVER=$(BUILD_DIR)/server/nelta-server \
	NELTA_TEST_TEXT_APP=tests/platform/text_app.py \
	tests/env/desktop-session.sh --atspi --keyring -- node bench/e2e/system_voice.mjs
	NELTA_TEST_PROGRAM=$(BUILD_DIR)/src/shell/nelta NELTA_TEST_SERVER=$(BUILD_DIR)/server/nelta-server \
	NELTA_TEST_TEXT_APP=tests/platform/text_app.py \
	tests/env/desktop-session.sh --atspi --keyring -- node bench/e2e/hub_open.mjs
	tests/env/desktop-session.sh -- bench/e2e/translate_bench.sh $(BUILD_DIR)/src/shell/nelta $(BUILD_DIR)/server/nelta-server

# Starts the local service unless something already answers on its port, then the program.
# NELTA_USER=you@example.com make run signs that local account in.
run: setup build
	@# The program refuses root (its web views need the browser sandbox): say so before starting anything.
	@if [ "$$(id -u)" -eq 0 ] && [ -z "$$QTWEBENGINE_DISABLE_SANDBOX" ]; then \
		$(BUILD_DIR)/src/shell/nelta; exit 1; \
	fi
	@if bash -c 'exec 3<>/dev/tcp/127.0.0.1/54321' 2>/dev/null; then \
		echo "run: a service already listens on 127.0.0.1:54321; using it"; \
	elif [ -x $(BUILD_DIR)/server/nelta-server ]; then \
		echo "run: starting nelta-server on 127.0.0.1:54321 (log: $(BUILD_DIR)/nelta-server.log)"; \
		nohup $(BUILD_DIR)/server/nelta-server >$(BUILD_DIR)/nelta-server.log 2>&1 & \
	else \
		echo "run: nelta-server was not built ($(BUILD_DIR)/server/nelta-server is missing); the program starts without its service"; \
	fi
	@if [ ! -x $(BUILD_DIR)/src/shell/nelta ]; then \
		echo "run: the nelta program was not built (Qt 6 with WebEngine missing?)"; exit 1; \
	fi
	@# With NELTA_USER set, that local account (created on first use) is signed in at start; the
	@# refresh token goes to the program's environment only, never to the terminal.
	@if [ -n "$$NELTA_USER" ]; then \
		for i in $$(seq 50); do bash -c 'exec 3<>/dev/tcp/127.0.0.1/54321' 2>/dev/null && break; sleep 0.1; done; \
		$(BUILD_DIR)/server/nelta-server admin create-user "$$NELTA_USER" >/dev/null || exit 1; \
		NELTA_DEV_REFRESH_TOKEN="$$($(BUILD_DIR)/server/nelta-server admin refresh-token "$$NELTA_USER")" \
			exec $(BUILD_DIR)/src/shell/nelta; \
	else \
		echo "run: sign in from the hub (left click on the tray icon); the e-mailed codes are in $(BUILD_DIR)/nelta-server.log and '$(BUILD_DIR)/server/nelta-server admin outbox'"; \
		exec $(BUILD_DIR)/src/shell/nelta; \
	fi

clean:
	rm -rf $(BUILD_DIR)

# Further targets, one file per concern (packaging, the Windows build).
include $(wildcard mk/*.mk)
