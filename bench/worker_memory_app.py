"""The REST application as an ASGI target for bench/worker_memory.py, where the
package has no `quorl_shared.asgi` module of its own."""
import quorl_shared
import quorl_shared._api  # noqa: F401  (registers the routes)

app = quorl_shared.app_api
