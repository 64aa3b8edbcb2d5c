#!/usr/bin/env bash
# Checks the release configuration that cannot run here (the forge's workflow and
# cibuildwheel need containers): pyproject.toml against the packaging, scikit-build and
# cibuildwheel schemas (classifiers included), the build identifiers that each workflow
# job would build, and the workflow files with a linter and the workflow schema.
# Seconds, no network beyond the package installs.
EXTRA_PIP_PACKAGES="cibuildwheel validate-pyproject[all] zizmor check-jsonschema ${EXTRA_PIP_PACKAGES:-}"
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

echo "== pyproject.toml"
validate-pyproject pyproject.toml

echo "== wheels each workflow job builds"
status=0
for arch in x86_64 aarch64; do
    found=$(CIBW_ARCHS=$arch cibuildwheel --print-build-identifiers --platform linux | xargs)
    wanted="cp312-manylinux_$arch cp313-manylinux_$arch"
    echo "   $arch: $found"
    if [ "$found" != "$wanted" ]; then
        echo "   expected: $wanted"
        status=1
    fi
done

echo "== workflows"
zizmor --offline --persona=pedantic --quiet .github/workflows || status=1
check-jsonschema --builtin-schema vendor.github-workflows .github/workflows/*.yml || status=1
exit $status
