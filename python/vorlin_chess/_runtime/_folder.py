"""The output folder: its manifest, which resumes a run of the same settings or refuses
one of others, and the temporaries of shards that were being written."""

from __future__ import annotations

import contextlib
import importlib.metadata
import json
import re
from pathlib import Path
from typing import IO, Any

# A repr that shows where an object lives in memory: not the same in another run.
ADDRESS = re.compile(r" at 0x[0-9a-fA-F]+")


def library_version() -> str:
    try:
        return importlib.metadata.version("vorlin_chess")
    except importlib.metadata.PackageNotFoundError:
        return "unknown"


def claim_folder(
    folder: Path,
    identity: dict[str, Any],
    manifest_name: str,
    shards_glob: str,
    overwrite: bool,
    failure: type[Exception],
) -> dict[str, Any]:
    """Create the folder, refuse it when its manifest names another identity (or it holds
    shards without one), remove what ``overwrite`` or a killed run left, and write the
    manifest; the manifest written. Keys of an earlier manifest outside the identity are
    kept (the PGN converter records its finished inputs there). Raises ``failure``."""
    if folder.exists() and not folder.is_dir():
        raise failure(f"{folder} is a file, not a folder")
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise failure(f"cannot create {folder}: {error.strerror or error}") from None
    manifest = folder / manifest_name
    shards = sorted(folder.glob(shards_glob))
    theirs: dict[str, Any] = {}
    if overwrite:
        for path in [*shards, manifest]:
            with contextlib.suppress(FileNotFoundError):
                path.unlink()
    elif manifest.exists():
        theirs = _earlier(folder, manifest, identity, failure)
    elif shards:
        raise failure(
            f"{folder} holds shards but no {manifest_name}: choose another folder, or pass "
            "--overwrite"
        )
    remove_temporaries(folder)
    written = {**theirs, **identity}
    write_manifest(folder / manifest_name, written, failure)
    return written


def _earlier(
    folder: Path, manifest: Path, identity: dict[str, Any], failure: type[Exception]
) -> dict[str, Any]:
    """The manifest of the run that wrote the folder, when it has ``identity``."""
    try:
        theirs: dict[str, Any] = json.loads(manifest.read_text())
    except (OSError, ValueError) as error:
        raise failure(f"cannot read {manifest}: {error}") from None
    differences = [
        f"{key} {theirs.get(key)!r} there, {value!r} here"
        for key, value in identity.items()
        if theirs.get(key) != value
    ]
    policy = identity.get("policy")
    if theirs.get("policy") != policy and ADDRESS.search(str(policy or "")):
        differences.append(
            "the policy has no name that stays the same from run to run: give it a `name` attribute"
        )
    if differences:
        raise failure(
            f"{folder} holds shards of another run ("
            + "; ".join(differences)
            + "): choose another folder, or pass --overwrite"
        )
    return theirs


def write_manifest(path: Path, manifest: dict[str, Any], failure: type[Exception]) -> None:
    """Write a folder's manifest atomically (writing it is also the check that the folder
    takes files); raises ``failure`` naming it when it cannot be written."""
    from vorlin_chess.shards import write_atomically

    data = (json.dumps(manifest, indent=2, sort_keys=True) + "\n").encode()

    def write(file: IO[bytes]) -> None:
        file.write(data)

    try:
        write_atomically(path, write)
    except OSError as error:
        raise failure(f"cannot write {path}: {error.strerror or error}") from None


def remove_temporaries(folder: Path, pid: int | None = None) -> None:
    """Remove the files being written in ``folder`` (by the process ``pid`` only, when
    given): what a worker that died or a run that was stopped left."""
    from vorlin_chess.shards import TEMPORARY_SUFFIX

    pattern = f".*.{pid}{TEMPORARY_SUFFIX}" if pid is not None else f".*{TEMPORARY_SUFFIX}"
    for stale in folder.glob(pattern):
        with contextlib.suppress(OSError):
            stale.unlink()
