# The Windows build: the core, the Windows platform layer, nelta-headless.exe and the core's suites,
# cross-compiled with mingw-w64 into build-windows/ (`make windows`); `make windows-test` runs the
# suites under Wine, as `ctest -L windows` does in the main build.
WINDOWS_BUILD_DIR ?= build-windows

.PHONY: windows windows-test

windows:
	tests/windows/build-windows.sh $(CURDIR) $(CURDIR)/$(WINDOWS_BUILD_DIR)

windows-test: windows
	@for suite in util core headless platform; do \
		echo "windows: nelta_$${suite}_tests.exe"; \
		tests/windows/run-under-wine.sh $(CURDIR)/$(WINDOWS_BUILD_DIR) \
			$(CURDIR)/$(WINDOWS_BUILD_DIR)/nelta_$${suite}_tests.exe --gtest_brief=1 || exit 1; \
	done
