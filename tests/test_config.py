"""Settings: fallbacks, settings files, environment variables, validation."""
import json
import os
import pathlib

import pytest

FALLBACKS = {
    "DEBUG_MODE": False,
    "DB_ENGINE_URL": None,
    "DB_ALWAYS_REBUILD": False,
    "DB_USE_TEST_CONFIG": False,
    "DB_ECHO": False,
    "DB_POOL_SIZE": 5,
    "DB_MAX_OVERFLOW": 10,
    "ESTIMATOR_SIZE_LIMIT_BYTES": 30000000,
    "APP_HOST": "localhost",
    "APP_PORT": 8000,
    "APP_AUTH_USER": None,
    "APP_AUTH_PASSWORD": None,
    "APP_ALLOWED_HOSTS": [],
    "APP_ALLOWED_ORIGINS": [],
    "SHOW_CONSOLE_OUTPUT": True,
    "SHOW_CONSOLE_DETAIL": False,
    "SHOW_PROGRESS": True,
    "CAPTURE_DEPENDENCY_LOGGING": False,
    "LOG_LEVEL": "DEBUG",
    "LOG_FILE_RETENTION": "10 days",
    "AVAILABLE_COLOR_PALLETE": ["#AF3D31", "#2C6FBF", "#2A9E35", "#7C308E", "#BCA958",
                                "#3E2599", "#32759B", "#719E10"],
    "GROUP_COLOR_MAPPING": {},
    "H2O_FILE_STORE_PATH": "./.output/.h2o-estimators",
    "SETTINGS_FILE_ID": None,
}

FIELD_ORDER = [
    "DEBUG_MODE", "DB_ENGINE_URL", "DB_ALWAYS_REBUILD", "DB_USE_TEST_CONFIG", "DB_ECHO",
    "DB_POOL_SIZE", "DB_MAX_OVERFLOW",
    "ESTIMATOR_SIZE_LIMIT_BYTES", "APP_HOST", "APP_PORT", "APP_PATH", "APP_AUTH_USER",
    "APP_AUTH_PASSWORD", "APP_ALLOWED_HOSTS", "APP_ALLOWED_ORIGINS", "OUTPUT_PATH", "PICKLE_STORE_PATH", "SHOW_CONSOLE_OUTPUT",
    "SHOW_CONSOLE_DETAIL", "SHOW_PROGRESS", "CAPTURE_DEPENDENCY_LOGGING", "LOG_LEVEL",
    "LOG_FILE", "LOG_FILE_RETENTION", "AVAILABLE_COLOR_PALLETE", "GROUP_COLOR_MAPPING",
    "H2O_FILE_STORE_PATH", "SETTINGS_FILE_ID", "DEMOGRAPHIC_ESTIMATION_DATA_DIR",
]

DUMP = """
import json, pathlib
from quorl_shared._config import Config
c = Config()
out = {}
for k in Config.__fields__:
    v = getattr(c, k)
    out[k] = {"type": type(v).__name__, "value": v if not isinstance(v, pathlib.PurePath) else str(v)}
print(json.dumps(out))
"""


def dump(run_python, **kw):
    return json.loads(run_python(DUMP, **kw).stdout)


def test_fallbacks_without_any_source(run_python):
    import quorl_shared

    pkg = pathlib.Path(quorl_shared.__file__).parent
    got = dump(run_python)
    assert list(got) == FIELD_ORDER
    for key, value in FALLBACKS.items():
        assert got[key]["value"] == value, key
    assert got["APP_PATH"] == {"type": "PosixPath", "value": str(pkg / "resources" / "_app")}
    assert got["OUTPUT_PATH"]["value"] == str(pkg.parent / ".output")
    assert got["PICKLE_STORE_PATH"]["value"] == str(pkg.parent / ".output" / ".store")
    assert got["LOG_FILE"]["value"] == str(pkg.parent / ".output" / "logs" / "quorl_{time}.log")
    assert got["DEMOGRAPHIC_ESTIMATION_DATA_DIR"]["value"] == str(
        pathlib.Path.home() / ".cache" / "quorl_disparity")
    assert got["APP_PORT"]["type"] == "int"


def test_annotations():
    from typing import Optional

    from quorl_shared._config import Config

    types = {k: f.outer_type_ for k, f in Config.__fields__.items()}
    assert types["DB_ENGINE_URL"] is str and not Config.__fields__["DB_ENGINE_URL"].required
    assert Config.__annotations__["DB_ENGINE_URL"] == Optional[str]
    assert Config.__annotations__["APP_PATH"] is str
    assert Config.__annotations__["AVAILABLE_COLOR_PALLETE"] is list
    assert Config.__annotations__["GROUP_COLOR_MAPPING"] is dict


@pytest.mark.parametrize(
    "settings, secrets, env, expected",
    [
        ("APP_HOST = 'from-settings'", None, {}, "from-settings"),
        ("APP_HOST = 'from-settings'", "APP_HOST = 'from-secrets'", {}, "from-secrets"),
        ("APP_HOST = 'from-settings'", "APP_HOST = 'from-secrets'",
         {"QUORL_APP_HOST": "from-env"}, "from-env"),
        (None, None, {"QUORL_APP_HOST": "from-env"}, "from-env"),
    ],
)
def test_source_precedence(run_python, tmp_path, settings, secrets, env, expected):
    if settings:
        (tmp_path / "settings.toml").write_text("[default]\n" + settings + "\n")
    if secrets:
        (tmp_path / ".secrets.toml").write_text("[default]\n" + secrets + "\n")
    assert dump(run_python, env=env)["APP_HOST"]["value"] == expected


def test_environment_sections(run_python, tmp_path):
    (tmp_path / "settings.toml").write_text(
        "[default]\nAPP_PORT = 8100\nLOG_LEVEL = 'INFO'\n[development]\nAPP_PORT = 8200\n"
        "[production]\nAPP_PORT = 8300\n"
    )
    got = dump(run_python)
    assert got["APP_PORT"]["value"] == 8200
    assert got["LOG_LEVEL"]["value"] == "INFO"
    got = dump(run_python, env={"ENV_FOR_DYNACONF": "production"})
    assert got["APP_PORT"]["value"] == 8300


@pytest.mark.parametrize(
    "raw, value, kind",
    [("9000", 9000, "int"), ("not-a-number", "not-a-number", "str"), ("true", True, "bool")],
)
def test_environment_values_are_typed_by_the_settings_library(run_python, raw, value, kind):
    got = dump(run_python, env={"QUORL_APP_PORT": raw})
    assert got["APP_PORT"] == {"type": kind, "value": value}


def test_source_values_are_not_validated(run_python, tmp_path):
    (tmp_path / "settings.toml").write_text(
        "[default]\nESTIMATOR_SIZE_LIMIT_BYTES = 50000000\nAPP_PATH = '%s'\nNOT_A_FIELD = 1\n" % tmp_path
    )
    out = run_python(
        """
        import json
        from quorl_shared._config import Config
        c = Config()
        print(json.dumps([c.ESTIMATOR_SIZE_LIMIT_BYTES, c.APP_PATH, type(c.APP_PATH).__name__,
                          hasattr(c, "NOT_A_FIELD")]))
        """
    ).stdout
    assert json.loads(out) == [50000000, str(tmp_path), "str", False]


class TestConstruction:
    def test_validation_and_conversion(self):
        from pydantic import ValidationError

        from quorl_shared._config import Config

        assert Config(APP_PORT="8001").APP_PORT == 8001
        assert Config(ESTIMATOR_SIZE_LIMIT_BYTES=40000000).ESTIMATOR_SIZE_LIMIT_BYTES == 40000000
        with pytest.raises(ValidationError) as err:
            Config(ESTIMATOR_SIZE_LIMIT_BYTES=40000001, APP_PORT="x")
        assert {e["loc"][0] for e in err.value.errors()} == {"ESTIMATOR_SIZE_LIMIT_BYTES", "APP_PORT"}
        with pytest.raises(ValidationError):
            Config(APP_PATH=pathlib.Path("/tmp"))

    def test_unknown_keyword_is_ignored(self):
        from quorl_shared._config import Config

        assert not hasattr(Config(NO_SUCH_SETTING=1), "NO_SUCH_SETTING")

    def test_instances_do_not_share_containers(self):
        from quorl_shared._config import Config

        a, b = Config(), Config()
        a.AVAILABLE_COLOR_PALLETE.append("#000000")
        a.GROUP_COLOR_MAPPING["g"] = "#111111"
        assert len(b.AVAILABLE_COLOR_PALLETE) == 8 and b.GROUP_COLOR_MAPPING == {}
        assert len(Config().AVAILABLE_COLOR_PALLETE) == 8

    def test_assignment_is_not_validated(self):
        from quorl_shared._config import Config

        c = Config()
        c.APP_PORT = "anything"
        assert c.APP_PORT == "anything"


def test_estimator_limit_is_looked_up_per_instance(run_python):
    out = run_python(
        """
        import json
        from quorl_shared import _config
        first = _config.Config()
        _config._settings.set("ESTIMATOR_SIZE_LIMIT_BYTES", 123)
        _config._settings.set("APP_PORT", 9999)
        second = _config.Config()
        print(json.dumps([first.ESTIMATOR_SIZE_LIMIT_BYTES, second.ESTIMATOR_SIZE_LIMIT_BYTES,
                          second.APP_PORT]))
        """
    ).stdout
    assert json.loads(out) == [30000000, 123, 8000]


def test_malformed_settings_file_fails_the_import(run_python, tmp_path):
    (tmp_path / "settings.toml").write_text("[default\nAPP_PORT = = 1\n")
    proc = run_python("import quorl_shared", check=False)
    assert proc.returncode != 0
    assert "settings.toml" in proc.stderr or "toml" in proc.stderr.lower()


def test_module_names():
    from quorl_shared import _config

    names = [n for n in vars(_config) if not n.startswith("__")]
    assert names == ["Path", "Optional", "Dynaconf", "BaseModel", "Field", "_settings", "Config"]
    assert _config.__doc__ is None
    assert os.path.dirname(_config.__file__) == os.path.dirname(
        __import__("quorl_shared").__file__)
