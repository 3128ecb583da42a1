"""Serve the whole local web service until Ctrl-C: the REST routes, /app and /apidocs.

Run by `make serve`; the address comes from the settings (QUORL_APP_HOST,
QUORL_APP_PORT). The database is the configured one, by default a SQLite file
in the working directory.
"""
import sys
import threading


def stop(app):
    try:
        app.stop()
    except KeyboardInterrupt:
        # A second Ctrl-C: stop waiting for open connections.
        app.force_exit = True
        app.stop()


def main():
    import quorl_shared
    import quorl_shared._api  # noqa: F401  (registers the REST routes, opens the database)

    app = quorl_shared.app
    try:
        app.start()
    except RuntimeError as error:  # the address is taken, or the application refused to start
        print(f"{error}; choose another address with QUORL_APP_HOST / QUORL_APP_PORT",
              file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        stop(app)
        return 0
    try:
        print(f"QuorlAI service: open {app.root_url()}/app  "
              "(API pages: /apidocs, /docs). Ctrl-C stops it.", flush=True)
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    finally:
        stop(app)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:  # Ctrl-C while the package was still loading
        sys.exit(0)
