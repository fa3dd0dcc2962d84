# Installing Nelta, from a Release build of its own (PACKAGE_BUILD_DIR) beside the main build:
#   make package        the Debian packages nelta_<V>_amd64.deb and nelta-server_<V>_amd64.deb
#   make user-tarball   the user-level tarball nelta-<V>-linux-x86_64.tar.gz
#   make install-user   that tarball installed for you under PREFIX (default ~/.local), no root
# Everything lands in PACKAGE_BUILD_DIR. `packaging/install-user.sh --rollback` goes back to the
# version installed before.
PACKAGE_BUILD_DIR ?= build-release
PREFIX ?= $(HOME)/.local

.PHONY: package user-tarball install-user package-configure

# The usual hardening of Debian's own packages: fortified string functions, stack protection,
# read-only relocations bound at start.
PACKAGE_HARDENING = -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection -fcf-protection

package-configure: setup
	cmake -S . -B $(PACKAGE_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_C_FLAGS="$(PACKAGE_HARDENING)" -DCMAKE_CXX_FLAGS="$(PACKAGE_HARDENING)" \
		-DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro -Wl,-z,now"

# Only the two programs are built, not the test suites; cpack and the tarball install what is
# built without building anything more.
package: package-configure
	cmake --build $(PACKAGE_BUILD_DIR) -j $(JOBS) --target nelta nelta-server nelta_packaging_files
	cd $(PACKAGE_BUILD_DIR) && cpack -G DEB
	@ls -l $(PACKAGE_BUILD_DIR)/*.deb

user-tarball: package-configure
	cmake --build $(PACKAGE_BUILD_DIR) -j $(JOBS) --target user_tarball

install-user: user-tarball
	packaging/install-user.sh \
		$(PACKAGE_BUILD_DIR)/nelta-$$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' $(PACKAGE_BUILD_DIR)/CMakeCache.txt)-linux-x86_64.tar.gz \
		--prefix "$(PREFIX)"
