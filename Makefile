# Set-up is two commands: `make demo` and `make test`. Both create .venv when it is absent.
PYTHON ?= python3
VENV := .venv
BIN := $(VENV)/bin
CONSTRAINTS := requirements/constraints.txt
STAMP := $(VENV)/.veltrane-installed
export PATH := $(abspath $(BIN)):$(PATH)
export CYTHON := $(abspath $(BIN))/cython
BUILD_DIR := build/editable
# Azurite (the Azure blob emulator the storage tests start) from npm, in a project-local folder.
AZURITE_VERSION := 3.35.0
AZURITE_DIR := $(VENV)/azurite
AZURITE_STAMP := $(AZURITE_DIR)/.installed-$(AZURITE_VERSION)

.PHONY: install test demo bench clean

$(BIN)/python:
	$(PYTHON) -m venv $(VENV)

# Editable install: compiled modules are rebuilt incrementally when sources change.
$(STAMP): pyproject.toml $(CONSTRAINTS) | $(BIN)/python
	$(BIN)/python -m pip install -q -c $(CONSTRAINTS) meson-python meson ninja cython
	$(BIN)/python -m pip install -q --no-build-isolation -c $(CONSTRAINTS) \
		-Cbuild-dir=$(BUILD_DIR) -e '.[test]'
	touch $(STAMP)

$(AZURITE_STAMP): | $(BIN)/python
	npm install --no-audit --no-fund --loglevel=error --prefix $(AZURITE_DIR) azurite@$(AZURITE_VERSION)
	touch $(AZURITE_STAMP)

install: $(STAMP) $(AZURITE_STAMP)

test: $(STAMP) $(AZURITE_STAMP)
	$(BIN)/python -c "import veltrane.core.array_ops"
	$(BIN)/pytest -q

demo: $(STAMP)
	$(BIN)/python examples/quickstart.py

bench: $(STAMP)
	@set -e; for f in bench/*.py; do echo "== $$f"; $(BIN)/python $$f; done

clean:
	rm -rf $(VENV) build
