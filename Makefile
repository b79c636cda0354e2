# The two commands of the README: `make run` and `make test`. `make bench` runs the benchmarks.
.PHONY: run test bench tsan fuzz fuzz-run lint

# Installs what building and running need, builds the executable alone and starts it.
run:
	scripts/setup.sh release
	exec build/release/desktop/cmd/quorvin-desktop/quorvin-desktop

# No test may hold up the run: one that has not ended after ten minutes fails with its output.
# The skipped tests and their reasons are listed at the end (scripts/testreport.py).
test:
	scripts/setup.sh asan
	scripts/pkggraph.py --quiet
	rm -rf build/asan/test-results
	rc=0; (cd build/asan && ctest --output-on-failure --timeout 600 -j$$(nproc)) || rc=$$?; \
	  scripts/testreport.py build/asan || rc=1; exit $$rc

bench:
	scripts/setup.sh bench
	@for b in $$(find build/bench/bench -maxdepth 1 -type f -executable -name '*_bench'); do echo "== $$b"; $$b || exit 1; done

tsan:
	scripts/setup.sh tsan
	rm -rf build/tsan/test-results
	rc=0; (cd build/tsan && ctest --output-on-failure -j$$(nproc)) || rc=$$?; \
	  scripts/testreport.py build/tsan || rc=1; exit $$rc

fuzz:
	scripts/setup.sh fuzz

# Every fuzz target for FUZZ_SECONDS each (default 15 minutes); not part of CI.
FUZZ_SECONDS ?= 900
fuzz-run: fuzz
	scripts/fuzz-run.sh $(FUZZ_SECONDS)

# clang's checks over every file of the asan build (lock annotations, ignored errors).
lint:
	scripts/setup.sh asan
	scripts/clangcheck.py build/asan
