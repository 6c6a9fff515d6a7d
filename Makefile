# Set-up and checks. `make demo` and `make test` each work on a fresh machine.
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
CPP_BUILD := build/cpp
DATA := examples/data/mammals-37taxa-424genes.tre
DEMO_TAXA := Human Chimpanzee Gorilla Mouse Rat

.PHONY: demo test wheel install test-tools cpp-test py-test bench clean

$(VPY):
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install --quiet --upgrade pip

# Builds the wheel (scikit-build-core drives CMake) and installs it in .venv.
wheel: $(VPY)
	rm -rf build/dist
	$(VPY) -m pip wheel --quiet --no-deps --wheel-dir build/dist .

install: wheel
	$(VPY) -m pip install --quiet --force-reinstall --no-deps build/dist/norvane-*.whl

demo: install
	$(VPY) examples/tally.py $(DATA) $(DEMO_TAXA)

# GoogleTest from Debian's archive; pytest and the checkers into .venv.
test-tools: $(VPY)
	@dpkg -s libgtest-dev >/dev/null 2>&1 || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev; }
	$(VPY) -m pip install --quiet -r tests/requirements.txt

cpp-test: test-tools
	cmake -S . -B $(CPP_BUILD) -DNORVANE_BUILD_TESTS=ON -DNORVANE_BUILD_MODULE=OFF -DCMAKE_BUILD_TYPE=Release
	cmake --build $(CPP_BUILD) --parallel 2
	ctest --test-dir $(CPP_BUILD) --output-on-failure --no-tests=error

py-test: install test-tools
	$(VPY) -m pytest tests/python

test: cpp-test py-test

clean:
	rm -rf build $(VENV)
