# Packaging and the README/metainfo screenshot.
#   make package     the Debian package, in $(BUILD)/quillet_<version>_<arch>.deb
#   make screenshot  docs/screenshot.png, the real window under Xvfb

.PHONY: package screenshot

package: build
	cd $(BUILD) && cpack -G DEB

screenshot: build
	scripts/screenshot $(BUILD)/src/app/quillet docs/screenshot.png
