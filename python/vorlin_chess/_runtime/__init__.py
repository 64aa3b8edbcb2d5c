"""The runtime that self-play and the PGN converter share: their work handed out to the
calling process, to worker processes of this machine or to a Ray cluster, behind one
interface (:func:`run`), with a progress bar, a stop on SIGINT or SIGTERM that keeps the
complete shards, workers that end with their parent, the folder's manifest that resumes
a run of the same settings or refuses one of others, a dead worker's task done again
once and a worker's error raised here with its own traceback, and no temporary file
left behind.

A front end describes its work as a :class:`Job` (the context every worker is given, the
function that builds a worker's :class:`Handler` from it, its errors and the
:class:`Wording` of its messages), says where it runs with a :class:`Place` and, once
the folder is claimed (:func:`claim_folder`), gives a :class:`Plan`: the tasks for so
many workers, and what to do here with each result. Workers write their own shards and
send back small records; work done in the calling process asks :func:`stop_requested`
between its pieces. :func:`command` ends a command the same way for both front ends.
"""

from vorlin_chess._runtime._errors import (
    Interrupted,
    RemoteTraceback,
    Unpicklable,
    add_run_options,
    command,
    publish,
    raise_remote,
)
from vorlin_chess._runtime._folder import (
    ADDRESS,
    claim_folder,
    library_version,
    remove_temporaries,
    write_manifest,
)
from vorlin_chess._runtime._job import Done, Handler, Job, Lost, Plan, Wording
from vorlin_chess._runtime._progress import Progress
from vorlin_chess._runtime._run import Place, run
from vorlin_chess._runtime._signals import (
    Stopped,
    Stopper,
    die_with_parent,
    stop_requested,
    worker_count,
)

__all__ = [
    "ADDRESS",
    "Done",
    "Handler",
    "Interrupted",
    "Job",
    "Lost",
    "Place",
    "Plan",
    "Progress",
    "RemoteTraceback",
    "Stopped",
    "Stopper",
    "Unpicklable",
    "Wording",
    "add_run_options",
    "claim_folder",
    "command",
    "die_with_parent",
    "library_version",
    "publish",
    "raise_remote",
    "remove_temporaries",
    "run",
    "stop_requested",
    "worker_count",
    "write_manifest",
]
