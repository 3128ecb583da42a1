"""Coverage-guided fuzzing of the upload readers (atheris, i.e. libFuzzer).

    .venv/bin/python fuzz/run.py pickle --runs 100000 --jobs 8
    .venv/bin/python fuzz/run.py csv --max-time 60
    .venv/bin/python fuzz/run.py pickle build/fuzz/pickle/crash-...   # replay inputs

Each job is a process of its own running libFuzzer over the upload route
(targets.py), seeded with fuzz/corpus/<kind>; what it learns goes to
build/fuzz/<kind>/corpus, which the jobs share. A job stops at its first
finding: an exception other than a refusal (a 500), a crash, an input that
runs longer than --timeout seconds, or a process that grows past
--rss-limit-mb. The input is saved in build/fuzz/<kind>/ and this script exits
non-zero; replaying the saved file shows the fault with its traceback.

Coverage is of Python code: the stdlib's pure-Python unpickler (which the
pickle guard drives), pandas, pyarrow's and dill's Python parts. Where the
extension was built with clang's -fsanitize=fuzzer-no-link (make
fuzz-native), its C++ counts too.
"""
import argparse
import importlib
import math
import os
import pathlib
import re
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
EXTENSIONS = {"pickle": "pickle", "parquet": "parquet", "csv": "csv", "json": "json"}
# Python modules whose code gives coverage, per reader (with their packages).
INSTRUMENT = {
    "pickle": ["pickle", "pandas", "numpy", "dill"],
    "parquet": ["pandas", "pyarrow", "pyarrow.parquet"],
    "csv": ["pandas"],
    "json": ["pandas"],
}


def parse(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("kind", choices=sorted(EXTENSIONS))
    p.add_argument("inputs", nargs="*", help="replay these files instead of fuzzing")
    p.add_argument("--runs", type=int, default=None, help="executions in all (split over the jobs)")
    p.add_argument("--max-time", type=int, default=None, help="seconds each job runs at most")
    p.add_argument("--jobs", type=int, default=1, help="processes run at once")
    p.add_argument("--timeout", type=int, default=10, help="seconds one input may take")
    p.add_argument("--rss-limit-mb", type=int, default=1536)
    p.add_argument("--max-len", type=int, default=16384, help="bytes of the largest input made")
    p.add_argument("--workdir", type=pathlib.Path, default=ROOT / "build" / "fuzz")
    p.add_argument("--no-instrument", action="store_true", help="no Python coverage (faster, blind)")
    p.add_argument("--native", action="store_true",
                   help="fuzz the extension built for native coverage (make fuzz-native)")
    p.add_argument("--worker", type=int, default=None, help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.runs is None and args.max_time is None and not args.inputs:
        p.error("give --runs or --max-time (or inputs to replay)")
    return args


def worker(args):
    import faulthandler

    import atheris

    # A deadly signal in native code then leaves the Python stack in the job's log.
    faulthandler.enable()

    include = [] if args.no_instrument else INSTRUMENT[args.kind]
    sys.path.insert(0, str(HERE))
    with atheris.instrument_imports(include=sorted({n.split(".")[0] for n in include})):
        for name in include:
            importlib.import_module(name)
    extension = EXTENSIONS[args.kind]
    route = None
    # The job ends itself once its runs or its time are used up: libFuzzer's own
    # exit runs the C++ destructors of pyarrow's thread pools, whose threads
    # wait for the interpreter lock that the exiting thread holds.
    done = 0
    deadline = None if args.max_time is None else time.monotonic() + args.max_time

    def one_input(data):
        nonlocal done
        route(data, extension)
        done += 1
        if done == args.runs or (deadline is not None and done % 64 == 0 and time.monotonic() > deadline):
            print(f"Done {done} runs\nstat::number_of_executed_units: {done}", flush=True)
            os._exit(0)

    out = args.workdir / args.kind
    flags = [
        f"-timeout={args.timeout}",
        f"-rss_limit_mb={args.rss_limit_mb}",
        f"-max_len={args.max_len}",
        f"-artifact_prefix={out}/",
        "-print_final_stats=1",
        "-reload=30",
        f"-seed={os.getpid() + args.worker}",
    ]
    if args.runs is not None:
        flags.append(f"-runs={args.runs + 1}")
    mutator = None
    if args.kind == "pickle":
        import mutate

        flags.append(f"-dict={HERE / 'pickle.dict'}")
        mutator = mutate.mutate_pickle
    dirs = [str(out / "corpus"), str(HERE / "corpus" / args.kind)]
    import targets

    route = targets.route()
    import quorl_shared

    print(f"INFO: quorl_shared from {pathlib.Path(quorl_shared.__file__).parent}", flush=True)
    atheris.Setup([sys.argv[0], *flags, *dirs], one_input, custom_mutator=mutator)
    atheris.Fuzz()


def replay(args):
    sys.path.insert(0, str(HERE))
    import traceback

    import targets

    route = targets.route()
    failed = 0
    for name in args.inputs:
        data = pathlib.Path(name).read_bytes()
        try:
            frame = route(data, EXTENSIONS[args.kind])
        except Exception:
            failed += 1
            print(f"{name}: FAULT")
            traceback.print_exc()
            continue
        print(f"{name}: {'refused' if frame is None else 'stored ' + type(frame).__name__}")
    return 1 if failed else 0


def executions(log):
    """Executions a job made, from libFuzzer's final stats or its last status line."""
    text = log.read_text(errors="replace")
    m = re.findall(r"stat::number_of_executed_units: (\d+)", text)
    if m:
        return int(m[-1])
    m = re.findall(r"^#(\d+)\s", text, re.M)
    return int(m[-1]) if m else 0


def main(argv):
    args = parse(argv)
    if args.worker is not None:
        return worker(args)
    if args.inputs:
        return replay(args)
    out = args.workdir / args.kind
    (out / "corpus").mkdir(parents=True, exist_ok=True)
    before = set(out.glob("crash-*")) | set(out.glob("timeout-*")) | set(out.glob("oom-*"))
    jobs = max(1, args.jobs)
    per_job = None if args.runs is None else math.ceil(args.runs / jobs)
    env = dict(os.environ)
    if args.native:
        site = ROOT / "build" / "fuzz-native" / "site"
        if not (site / "quorl_shared").is_dir():
            sys.exit(f"no native-coverage build in {site}: run make fuzz-native")
        env["PYTHONPATH"] = os.pathsep.join(p for p in (str(site), env.get("PYTHONPATH")) if p)
        # The extension calls libFuzzer's hooks as it loads: clang's libFuzzer
        # is preloaded, and atheris then uses that one.
        env["LD_PRELOAD"] = str(site.parent / "libfuzzer.so")
    procs = []
    started = time.monotonic()
    for j in range(jobs):
        cmd = [sys.executable, str(pathlib.Path(__file__).resolve()), args.kind, "--worker", str(j),
               "--timeout", str(args.timeout), "--rss-limit-mb", str(args.rss_limit_mb),
               "--max-len", str(args.max_len), "--workdir", str(args.workdir)]
        if per_job is not None:
            cmd += ["--runs", str(per_job)]
        if args.max_time is not None:
            cmd += ["--max-time", str(args.max_time)]
        if args.no_instrument:
            cmd.append("--no-instrument")
        if args.native:
            cmd.append("--native")
        log = out / f"job-{j}.log"
        with open(log, "w") as f:
            procs.append((subprocess.Popen(cmd, stdout=f, stderr=subprocess.STDOUT, env=env), log))
    print(f"==> fuzzing {args.kind}: {jobs} job(s), logs in {out}/job-*.log", flush=True)
    failed = []
    total = 0
    for j, (proc, log) in enumerate(procs):
        rc = proc.wait()
        n = executions(log)
        total += n
        if rc != 0:
            failed.append((j, rc, log))
    found = sorted((set(out.glob("crash-*")) | set(out.glob("timeout-*")) | set(out.glob("oom-*"))) - before)
    elapsed = time.monotonic() - started
    print(f"==> {args.kind}: {total} executions in {elapsed:.0f} s, {len(found)} finding(s)")
    for j, rc, log in failed:
        print(f"job {j} exited {rc}; its log: {log}")
        tail = log.read_text(errors="replace").splitlines()[-25:]
        print("    " + "\n    ".join(tail))
    for f in found:
        print(f"finding: {f}  (replay: {sys.executable} fuzz/run.py {args.kind} {f})")
    return 1 if failed or found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
