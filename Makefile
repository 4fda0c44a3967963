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

# pandas 2.2 beside the pinned pandas 3, in a folder of its own: the preprocessing tests run on both.
PANDAS22_DIR := $(VENV)/pandas-2.2
PANDAS22_STAMP := $(PANDAS22_DIR)/.installed-2.2.3
PANDAS22_TESTS := tests/data/test_prep_engine.py tests/data/test_prep_engine_kernels.py \
	tests/data/test_helpers_prep.py tests/core/sklearn_extra/test_weighted_encoders.py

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

$(PANDAS22_STAMP): | $(BIN)/python
	$(BIN)/python -m pip install -q --no-deps --target $(PANDAS22_DIR) pandas==2.2.3 pytz==2026.6
	touch $(PANDAS22_STAMP)

install: $(STAMP) $(AZURITE_STAMP)

test: $(STAMP) $(AZURITE_STAMP) $(PANDAS22_STAMP)
	$(BIN)/python -c "import veltrane.core.array_ops"
	$(BIN)/pytest -q
	PYTHONPATH=$(abspath $(PANDAS22_DIR)) $(BIN)/pytest -q -p no:cacheprovider $(PANDAS22_TESTS)

demo: $(STAMP)
	$(BIN)/python examples/quickstart.py

bench: $(STAMP)
	@set -e; for f in bench/*.py; do echo "== $$f"; $(BIN)/python $$f; done

clean:
	rm -rf $(VENV) build
