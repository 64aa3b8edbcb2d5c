#!/usr/bin/env bash
# Builds the documentation site (mkdocs.yml, docs/) into build/site with MkDocs, strictly:
# any warning (a broken link or anchor, a page left out of the navigation, a docstring
# that mkdocstrings cannot read) fails the build. The tools are the `docs` extra of
# pyproject.toml, installed into the project's .venv beside the package.
#
#   bash scripts/docs.sh               # build into build/site
#   bash scripts/docs.sh serve         # serve it on localhost:8000, rebuilt on each edit
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

# The docs extra's requirements, as pyproject.toml lists them; installing them alone
# leaves the package (and the stamp of what it was built from) as it is.
mapfile -t DOCS_REQUIREMENTS < <("$PY" -c '
import tomllib
with open("pyproject.toml", "rb") as file:
    print("\n".join(tomllib.load(file)["project"]["optional-dependencies"]["docs"]))')
"$PY" -m pip install -q --disable-pip-version-check "${DOCS_REQUIREMENTS[@]}"

# Material prints a banner about its successor on every build; the build is the same.
export NO_MKDOCS_2_WARNING=1
if [ "${1:-}" = serve ]; then
    exec "$PY" -m mkdocs serve --strict
fi
echo "== building the documentation site into build/site"
"$PY" -m mkdocs build --strict --clean
