"""Benchmarks of the package's hot paths; prints one line per measurement.

Run with `make bench`. Numbers are per call unless said otherwise.
"""
import subprocess
import sys
import time
import timeit
from _common import free_port  # noqa: E402


def per_call(stmt, setup="pass", number=20000, globals=None):
    timer = timeit.Timer(stmt, setup=setup, globals=globals)
    best = min(timer.repeat(repeat=5, number=number))
    return best / number


def report(name, seconds):
    print(f"{name:<44} {seconds * 1e6:10.2f} us")


def import_time():
    runs = []
    for _ in range(3):
        start = time.perf_counter()
        subprocess.run([sys.executable, "-c", "import quorl_shared"], check=True)
        runs.append(time.perf_counter() - start)
    return min(runs)


def main():
    report("import quorl_shared (fresh interpreter)", import_time())

    import quorl_shared as q
    from quorl_shared._utilities import Utilities
    from quorl_shared.types import get_name_slug, get_new_id

    report("Utilities.get_new_id()", per_call(Utilities.get_new_id, number=5000))
    report("types.get_new_id()", per_call(get_new_id, number=5000))
    report("types.get_name_slug()", per_call(get_name_slug, number=2000))
    report("utilities.size_of(obj) (native call)", per_call(lambda: q.utilities.size_of(1)))
    report("python lambda call (reference)", per_call(lambda: (lambda o: o)(1)))

    import requests

    from quorl_shared._app import App
    from quorl_shared._config import Config

    app = App(api=q.app_api, config=Config(APP_HOST="127.0.0.1", APP_PORT=free_port()))
    with app.run_in_thread():
        session = requests.Session()
        url = app.root_url() + "/time/utc"
        session.get(url)
        report("GET /time/utc round trip (keep-alive)", per_call(lambda: session.get(url), number=300))


if __name__ == "__main__":
    main()
